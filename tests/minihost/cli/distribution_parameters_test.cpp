// The parameters of every distribution as the README's table maps them to the usual
// parameters (R's, where R has the density): one data set per distribution, drawn here
// with known parameters in those terms, fitted with one component, and the parameters
// worked out from the printed estimates by the table's formulas; each lies within three
// standard errors (the delta method over the estimates' covariance) of the value drawn
// with. A table that named the printed parameters wrongly (a variance read as a
// standard deviation, a dispersion as its inverse) misses by far more.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using nlohmann::json;

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The draws of the data sets, each from its own seeded generator.
class Draws {
public:
    explicit Draws(uint64_t seed) : random_(seed) {}
    std::mt19937_64& engine() { return random_; }
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
    double normal(double mean, double sd) { return std::normal_distribution<double>(mean, sd)(random_); }
    double gamma(double shape, double scale) { return std::gamma_distribution<double>(shape, scale)(random_); }
    int poisson(double mean) { return std::poisson_distribution<int>(mean)(random_); }
    int binomial(int n, double p) { return std::binomial_distribution<int>(n, p)(random_); }
    double beta(double a, double b)
    {
        const double x = gamma(a, 1.0);
        return x / (x + gamma(b, 1.0));
    }
    // A negative binomial count of R's size and mean mu: a Poisson of a gamma mean.
    int negativeBinomial(double size, double mu) { return poisson(gamma(size, mu / size)); }
    // An inverse Gaussian of mean mu and shape lambda (the transformation with two roots
    // of Michael, Schucany and Haas, 1976).
    double inverseGaussian(double mu, double lambda)
    {
        const double z = normal(0.0, 1.0), y = z * z;
        const double x =
            mu + mu * mu * y / (2 * lambda) - mu / (2 * lambda) * std::sqrt(4 * mu * lambda * y + mu * mu * y * y);
        return uniform() <= mu / (mu + x) ? x : mu * mu / x;
    }
    // A generalized Poisson count of theta and lambda, by inversion of its mass function
    // P(y) = theta (theta + lambda y)^(y - 1) e^-(theta + lambda y) / y!.
    int generalizedPoisson(double theta, double lambda)
    {
        const double u = uniform();
        double cdf = 0.0;
        for (int y = 0; y < 10000; ++y) {
            cdf += std::exp(std::log(theta) + (y - 1) * std::log(theta + lambda * y) - theta - lambda * y -
                            std::lgamma(y + 1.0));
            if (u <= cdf) return y;
        }
        return 10000;
    }
    // Category counts of `n` trials with probabilities p.
    std::vector<int> multinomial(int n, const std::vector<double>& p)
    {
        std::vector<int> counts(p.size(), 0);
        for (int i = 0; i < n; ++i) {
            double u = uniform(), sum = 0.0;
            size_t k = 0;
            while (k + 1 < p.size() && u > (sum += p[k])) ++k;
            counts[k] += 1;
        }
        return counts;
    }

private:
    std::mt19937_64 random_;
};

// One distribution's case: its data (CSV text), the options of the fit, the values of the
// usual parameters drawn with, and the table's map from the printed estimates (mean
// parameters in their rows' order, then the scale parameter, then any mixing logits) to
// those parameters. The scale parameter's name as the table prints it and the README's
// table names it (none without a scale) is checked too.
struct Case {
    std::string name;
    std::string csv;
    std::vector<std::string> options;
    std::string modelFile;  // a [[model]] block's bounds, when the distribution needs them
    std::vector<double> truth;
    std::function<std::vector<double>(const std::vector<double>&)> usual;
    std::string scale = "";
};

constexpr int kRows = 400;

std::string countsCsv(const std::vector<std::vector<int>>& rows, const std::string& header)
{
    std::string csv = header + "\n";
    for (const std::vector<int>& r : rows) {
        for (size_t k = 0; k < r.size(); ++k) csv += (k ? "," : "") + std::to_string(r[k]);
        csv += "\n";
    }
    return csv;
}

template <typename Draw>
std::string valuesCsv(Draw draw)
{
    std::string csv = "y\n";
    char line[40];
    for (int i = 0; i < kRows; ++i) {
        std::snprintf(line, sizeof line, "%.17g\n", static_cast<double>(draw()));
        csv += line;
    }
    return csv;
}

using Estimates = std::vector<double>;

// The maps of the README's table that several distributions share.
Estimates meanAndScale(const Estimates& t) { return {t[0], std::sqrt(t[1])}; }  // location, sqrt(phi)
Estimates exponentOfFirst(const Estimates& t) { return {std::exp(t[0])}; }       // the log link's mean
Estimates rateOfMean(const Estimates& t) { return {1 / std::exp(t[0])}; }
Estimates sizeAndMean(const Estimates& t) { return {1 / t[1], std::exp(t[0])}; }  // R's size = 1/phi, mu
Estimates probability(const Estimates& t) { return {logistic(t[0])}; }
Estimates shapesOfMeanAndPrecision(const Estimates& t) { return {t[1] * logistic(t[0]), t[1] * (1 - logistic(t[0]))}; }
// The category probabilities of the generalized logit, the last category the reference.
Estimates softmax(const Estimates& t)
{
    const double a = std::exp(t[0]), b = std::exp(t[1]), s = 1 + a + b;
    return {a / s, b / s, 1 / s};
}

std::vector<Case> cases()
{
    std::vector<Case> c;
    Draws d(20240611);
    const auto values = [&](std::function<double()> draw) { return valuesCsv(draw); };
    // Draws kept within [lower, upper]: a truncated distribution's.
    const auto within = [&](std::function<double()> draw, double lower, double upper) {
        return valuesCsv([&] {
            for (;;)
                if (const double y = draw(); y >= lower && y <= upper) return y;
        });
    };
    const auto dist = [](const char* name) { return std::vector<std::string>{"--dist", name}; };

    // Continuous responses: R's dnorm, dgamma, the inverse Gaussian's mean and shape,
    // dexp, dlnorm, dbeta, dt scaled, dweibull, |X| of dnorm's X, and the truncated ones.
    c.push_back({"normal", values([&] { return d.normal(2.0, 1.5); }), dist("normal"), "", {2.0, 1.5}, meanAndScale,
                 "Variance"});
    c.push_back({"gamma", values([&] { return d.gamma(2.5, 1 / 0.8); }), dist("gamma"), "", {2.5, 0.8},
                 [](const Estimates& t) { return Estimates{t[1], t[1] / std::exp(t[0])}; }, "Shape"});
    c.push_back({"inverse gaussian", values([&] { return d.inverseGaussian(2.0, 3.0); }), dist("inverse gaussian"), "",
                 {2.0, 3.0}, [](const Estimates& t) { return Estimates{std::exp(t[0]), 1 / t[1]}; }, "Dispersion"});
    c.push_back({"exponential", values([&] { return d.gamma(1.0, 2.0); }), dist("exponential"), "", {0.5}, rateOfMean});
    c.push_back({"lognormal", values([&] { return std::exp(d.normal(1.0, 0.6)); }), dist("lognormal"), "", {1.0, 0.6},
                 meanAndScale, "Variance of Log"});
    c.push_back({"beta", values([&] { return d.beta(2.0, 5.0); }), dist("beta"), "", {2.0, 5.0},
                 shapesOfMeanAndPrecision, "Precision"});
    const auto t4 = [&] { return 1.0 + 0.5 * d.normal(0, 1) / std::sqrt(2 * d.gamma(2.0, 1.0) / 4); };
    c.push_back({"t", values(t4), {"--dist", "t", "--df", "4"}, "", {1.0, 0.5}, meanAndScale, "Scale Squared"});
    c.push_back({"weibull", values([&] { return 3.0 * std::pow(-std::log(1 - d.uniform()), 1 / 2.0); }),
                 dist("weibull"), "", {2.0, 3.0},
                 [](const Estimates& t) { return Estimates{1 / t[1], std::exp(t[0])}; },
                 "1/Shape"});
    c.push_back({"folded normal", values([&] { return std::fabs(d.normal(1.0, 1.5)); }), dist("folded normal"), "",
                 {1.0, 1.5}, meanAndScale, "Scale Squared"});
    c.push_back({"truncated normal", within([&] { return d.normal(1.0, 1.0); }, 0.0, 3.0), {}, "lower = 0\nupper = 3\n",
                 {1.0, 1.0}, meanAndScale, "Scale Squared"});
    c.push_back({"truncated exponential", within([&] { return d.gamma(1.0, 2.0); }, 0.5, 6.0), {},
                 "lower = 0.5\nupper = 6\n", {0.5}, rateOfMean});
    c.push_back({"truncated lognormal", within([&] { return std::exp(d.normal(0.5, 0.7)); }, 0.5, 5.0), {},
                 "lower = 0.5\nupper = 5\n", {0.5, 0.7}, meanAndScale, "Scale Squared"});

    // Counts: R's dpois, dnbinom (size, mu), dgeom (prob), the generalized Poisson's
    // theta and lambda, the zero-truncated ones, dbinom, the beta-binomial's shapes.
    c.push_back({"poisson", values([&] { return d.poisson(3.5); }), dist("poisson"), "", {3.5}, exponentOfFirst});
    c.push_back({"negative binomial", values([&] { return d.negativeBinomial(1.875, 4.0); }), dist("negative binomial"),
                 "", {1.875, 4.0}, sizeAndMean, "Dispersion"});
    c.push_back({"geometric", values([&] { return std::geometric_distribution<int>(0.25)(d.engine()); }),
                 dist("geometric"), "", {0.25},
                 [](const Estimates& t) { return Estimates{1 / (1 + std::exp(t[0]))}; }});
    const double theta = 3.0 * std::exp(-0.3), lambda = 1 - std::exp(-0.3);  // mean 3, phi 0.3
    c.push_back({"generalized poisson", values([&] { return d.generalizedPoisson(theta, lambda); }),
                 dist("generalized poisson"), "", {theta, lambda},
                 [](const Estimates& t) { return Estimates{std::exp(t[0] - t[1]), 1 - std::exp(-t[1])}; }, "Scale"});
    c.push_back({"truncated poisson", within([&] { return d.poisson(2.0); }, 1, 1e9), dist("truncated poisson"), "",
                 {2.0}, exponentOfFirst});
    c.push_back({"truncated negative binomial", within([&] { return d.negativeBinomial(2.0, 3.0); }, 1, 1e9),
                 dist("truncated negative binomial"), "", {2.0, 3.0}, sizeAndMean, "Dispersion"});
    {
        std::vector<std::vector<int>> rows, beta, binary;
        for (int i = 0; i < kRows; ++i) {
            rows.push_back({d.binomial(10, 0.3), 10});
            beta.push_back({d.binomial(10, d.beta(2.0, 3.0)), 10});
            binary.push_back({d.uniform() < 0.35 ? 1 : 0});
        }
        c.push_back({"binomial", countsCsv(rows, "y,n"), {"--dist", "binomial", "--trials", "n"}, "", {0.3},
                     probability});
        c.push_back({"beta-binomial", countsCsv(beta, "y,n"), {"--dist", "beta-binomial", "--trials", "n"}, "",
                     {2.0, 3.0}, shapesOfMeanAndPrecision, "Precision"});
        c.push_back({"binary", countsCsv(binary, "y"), dist("binary"), "", {0.35}, probability});
    }
    {
        // Two components that share mu: the first of success probability mu + (1 - mu) pi,
        // the second (1 - mu) pi, pi the first's mixing probability (its logit follows).
        std::vector<std::vector<int>> rows;
        const double mu = 0.3, pi = 0.4;
        for (int i = 0; i < kRows; ++i)
            rows.push_back({d.binomial(10, d.uniform() < pi ? mu + (1 - mu) * pi : (1 - mu) * pi), 10});
        c.push_back({"binomial cluster", countsCsv(rows, "y,n"), {"--dist", "binomial cluster", "--trials", "n"}, "",
                     {mu, pi}, [](const Estimates& t) { return Estimates{logistic(t[0]), logistic(t[1])}; }});
    }

    // Category counts: R's dmultinom (prob), the Dirichlet-multinomial's probabilities
    // and precision, the multinomial cluster's shared rho.
    {
        std::vector<std::vector<int>> multinomial, dirichlet, cluster;
        const std::vector<double> p{0.2, 0.5, 0.3}, pi{0.3, 0.3, 0.4};
        const double rho = 0.5;
        for (int i = 0; i < kRows; ++i) {
            multinomial.push_back(d.multinomial(5, p));
            const double g[3] = {d.gamma(8 * p[0], 1), d.gamma(8 * p[1], 1), d.gamma(8 * p[2], 1)};
            const double s = g[0] + g[1] + g[2];
            dirichlet.push_back(d.multinomial(10, {g[0] / s, g[1] / s, g[2] / s}));
            const double u = d.uniform();
            const size_t own = u < pi[0] ? 0 : u < pi[0] + pi[1] ? 1 : 2;
            std::vector<double> q(3);
            for (size_t k = 0; k < 3; ++k) q[k] = (1 - rho) * pi[k] + (k == own ? rho : 0.0);
            cluster.push_back(d.multinomial(10, q));
        }
        c.push_back({"multinomial", countsCsv(multinomial, "a,b,c"), dist("multinomial"), "", p, softmax});
        c.push_back({"dirichlet-multinomial", countsCsv(dirichlet, "a,b,c"), dist("dirichlet-multinomial"), "",
                     {0.2, 0.5, 0.3, 8.0},
                     [](const Estimates& t) {
                         Estimates u = softmax(t);
                         u.push_back(t[2]);
                         return u;
                     },
                     "Precision"});
        c.push_back({"multinomial cluster", countsCsv(cluster, "a,b,c"), dist("multinomial cluster"), "", {rho},
                     probability});
    }
    return c;
}

// The estimates in the order of the covariance matrix's rows: the estimable rows of the
// parameter estimates, then the mixing logits that have a standard error.
std::vector<double> estimates(const json& tables)
{
    std::vector<double> t;
    if (const json* p = commandtest::findTable(tables, "ParameterEstimates"))
        for (const json& row : (*p)["rows"])
            if (row["StdErr"].is_number()) t.push_back(row["Estimate"].get<double>());
    if (const json* m = commandtest::findTable(tables, "MixingProbs"))
        for (const json& row : (*m)["rows"])
            if (row["StdErr"].is_number()) t.push_back(row["Estimate"].get<double>());
    return t;
}

std::vector<std::vector<double>> covariance(const json& tables, size_t n)
{
    std::vector<std::vector<double>> v;
    const json* c = commandtest::findTable(tables, "Cov");
    if (!c) return v;
    for (const json& row : (*c)["rows"]) {
        std::vector<double> r;
        for (size_t j = 1; j <= n; ++j) {
            const json& cell = row["Col" + std::to_string(j)];
            r.push_back(cell.is_number() ? cell.get<double>() : NAN);
        }
        v.push_back(r);
    }
    return v;
}

class CliDistributionParameters : public TemporaryFolderTest {};

TEST_F(CliDistributionParameters, TheReadmesMapRecoversTheParametersDrawnWith)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string data = write("data.csv", c.csv);
        const bool responses = c.csv.rfind("a,b,c", 0) == 0;
        std::vector<std::string> options{"--formula", responses ? "cbind(a, b, c) ~ 1" : "y ~ 1", "--random-starts",
                                         "1", "--table", "covariance"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        if (!c.modelFile.empty()) {
            options.push_back("--model-file");
            options.push_back(
                write("model.toml", "[[model]]\nformula = 'y ~ 1'\ndist = '" + c.name + "'\n" + c.modelFile));
            options.erase(options.begin(), options.begin() + 2);
        }
        const commandtest::TablesRun run = commandtest::runFitWithTables(data, options);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<double> theta = estimates(run.tables);
        const json* parameters = commandtest::findTable(run.tables, "ParameterEstimates");
        ASSERT_NE(parameters, nullptr);
        const json& last = parameters->at("rows").back();  // the scale's row, where there is one
        EXPECT_EQ(last["Effect"] == "Intercept" ? std::string() : last["Parameter"].get<std::string>(), c.scale);
        const std::vector<std::vector<double>> v = covariance(run.tables, theta.size());
        ASSERT_EQ(v.size(), theta.size()) << run.out;
        const std::vector<double> fitted = c.usual(theta);
        ASSERT_EQ(fitted.size(), c.truth.size());
        for (size_t i = 0; i < fitted.size(); ++i) {
            // The delta method: the gradient of the map by central differences.
            std::vector<double> gradient(theta.size());
            for (size_t j = 0; j < theta.size(); ++j) {
                const double h = 1e-6 * std::max(1.0, std::fabs(theta[j]));
                std::vector<double> up = theta, down = theta;
                up[j] += h;
                down[j] -= h;
                gradient[j] = (c.usual(up)[i] - c.usual(down)[i]) / (2 * h);
            }
            double variance = 0.0;
            for (size_t j = 0; j < theta.size(); ++j)
                for (size_t k = 0; k < theta.size(); ++k) variance += gradient[j] * v[j][k] * gradient[k];
            const double se = std::sqrt(variance);
            ASSERT_TRUE(std::isfinite(se) && se > 0) << i;
            EXPECT_LE(std::fabs(fitted[i] - c.truth[i]), 3 * se)
                << "parameter " << i << ": " << fitted[i] << " against " << c.truth[i] << " (standard error " << se
                << ")";
        }
    }
}

}  // namespace
