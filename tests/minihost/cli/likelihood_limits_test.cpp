// Fits whose likelihood meets the limits of its formulas, through the command, against
// maxima written here (Newton's method on each model's log likelihood in long double):
// - counts near 1e15, whose log probabilities' terms each lose every digit of their sum:
//   the Poisson, binomial and multinomial regressions' -2 log L is the 50-digit value at
//   the independent maximum to 1e-8, their estimates and standard errors those of that
//   maximum; the Poisson's mass function is drawn (--plots), its counts lying within the
//   doubles' integers; counts up to 1e20, whose integers no double holds, get a note and
//   the histogram alone;
// - scales whose maximum lies at the limit where the distribution becomes another (the
//   truncated negative binomial's and the negative binomial's scale at 0, the generalized
//   Poisson's at 0, the beta-binomial's and the Dirichlet-multinomial's precision at
//   infinity) on data less dispersed than the limit's: each fit ends at or just above
//   the limit's -2 log L, never below it, on 1, 2 and 3 threads alike;
// - truncation bounds that no probability reaches (1e16, -1e155 deviations away; a
//   truncated exponential's 1e305) and a uniform noise component over +-1.7e308 fit as
//   the model without them: the normal's and exponential's closed-form maxima.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"
#include "tests/support/reference_functions.h"

namespace {

namespace fs = std::filesystem;
using commandtest::findTable;
using commandtest::minusTwoLogL;
using commandtest::runFitWithTables;
using commandtest::TablesRun;
using nlohmann::json;
using Real = long double;

// The maximum of a concave log likelihood in p parameters: its estimates and covariance
// (the inverse of its information there).
struct Maximum {
    std::vector<Real> beta;
    std::vector<Real> covariance;  // p x p, row by row
    double standardError(size_t j) const
    {
        return static_cast<double>(std::sqrt(covariance[j * beta.size() + j]));
    }
};

// x solving a x = b for a p x p matrix (row by row), by elimination with partial pivoting.
std::vector<Real> solve(std::vector<Real> a, std::vector<Real> b)
{
    const size_t p = b.size();
    for (size_t c = 0; c < p; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < p; ++r)
            if (std::fabs(a[r * p + c]) > std::fabs(a[pivot * p + c])) pivot = r;
        for (size_t k = 0; k < p; ++k) std::swap(a[c * p + k], a[pivot * p + k]);
        std::swap(b[c], b[pivot]);
        for (size_t r = c + 1; r < p; ++r) {
            const Real f = a[r * p + c] / a[c * p + c];
            for (size_t k = c; k < p; ++k) a[r * p + k] -= f * a[c * p + k];
            b[r] -= f * b[c];
        }
    }
    std::vector<Real> x(p);
    for (size_t c = p; c-- > 0;) {
        Real s = b[c];
        for (size_t k = c + 1; k < p; ++k) s -= a[c * p + k] * x[k];
        x[c] = s / a[c * p + c];
    }
    return x;
}

// Newton's method from `beta`: scoreAndInformation(beta, score, information) adds each
// row's score and information (the negative Hessian) into the zeroed arrays.
using ScoreAndInformation = std::function<void(const std::vector<Real>&, std::vector<Real>&, std::vector<Real>&)>;
Maximum newton(std::vector<Real> beta, const ScoreAndInformation& rows)
{
    const size_t p = beta.size();
    std::vector<Real> score(p), information(p * p);
    for (int iteration = 0; iteration < 200; ++iteration) {
        std::fill(score.begin(), score.end(), 0.0L);
        std::fill(information.begin(), information.end(), 0.0L);
        rows(beta, score, information);
        const std::vector<Real> step = solve(information, score);
        Real largest = 0;
        for (size_t j = 0; j < p; ++j) {
            beta[j] += step[j];
            largest = std::max(largest, std::fabs(step[j]) / (1 + std::fabs(beta[j])));
        }
        if (largest < 1e-17L) break;
    }
    Maximum m{beta, std::vector<Real>(p * p)};
    for (size_t j = 0; j < p; ++j) {
        std::vector<Real> unit(p);
        unit[j] = 1;
        const std::vector<Real> column = solve(information, unit);
        for (size_t k = 0; k < p; ++k) m.covariance[k * p + j] = column[k];
    }
    return m;
}

// Adds w x x' (x = (1, x1)) into the information's block at (row, column) of a matrix of
// p columns, and w x into the score at `at`.
void addRow(std::vector<Real>& score, std::vector<Real>& information, size_t p, size_t at, size_t at2, Real x1,
            Real residual, Real w)
{
    const Real x[2] = {1, x1};
    for (size_t a = 0; a < 2; ++a) {
        if (at == at2) score[at + a] += residual * x[a];
        for (size_t b = 0; b < 2; ++b) information[(at + a) * p + at2 + b] += w * x[a] * x[b];
    }
}

// A data set of one covariate x and count columns.
struct Data {
    std::vector<Real> x;
    std::vector<std::vector<double>> columns;  // each a response column (counts, trials)
    std::string csv(const std::vector<std::string>& names) const
    {
        std::string text = "x";
        for (const std::string& n : names) text += "," + n;
        text += "\n";
        char cell[64];
        for (size_t i = 0; i < x.size(); ++i) {
            std::snprintf(cell, sizeof cell, "%.17g", static_cast<double>(x[i]));
            text += cell;
            for (const std::vector<double>& c : columns) {
                std::snprintf(cell, sizeof cell, ",%.17g", c[i]);
                text += cell;
            }
            text += "\n";
        }
        return text;
    }
};

// `rows` standard normal values of x (written with 17 digits, they read back exactly).
std::vector<Real> covariate(std::mt19937_64& gen, int rows)
{
    std::normal_distribution<double> z;
    std::vector<Real> x;
    for (int i = 0; i < rows; ++i) x.push_back(z(gen));
    return x;
}

// The Poisson regression's maximum (log link) of counts y at x.
Maximum poissonMaximum(const std::vector<Real>& x, const std::vector<double>& y, Real intercept)
{
    return newton({intercept, 0}, [&](const std::vector<Real>& b, std::vector<Real>& s, std::vector<Real>& h) {
        for (size_t i = 0; i < x.size(); ++i) {
            const Real mu = std::exp(b[0] + b[1] * x[i]);
            addRow(s, h, 2, 0, 0, x[i], y[i] - mu, mu);
        }
    });
}

// The logistic regression's maximum of y successes in n trials at x.
Maximum binomialMaximum(const std::vector<Real>& x, const std::vector<double>& y, const std::vector<double>& n)
{
    return newton({0, 0}, [&](const std::vector<Real>& b, std::vector<Real>& s, std::vector<Real>& h) {
        for (size_t i = 0; i < x.size(); ++i) {
            const Real p = 1 / (1 + std::exp(-(b[0] + b[1] * x[i])));
            addRow(s, h, 2, 0, 0, x[i], y[i] - n[i] * p, n[i] * p * (1 - p));
        }
    });
}

// The multinomial regression's maximum of three categories (generalized logits of the
// first two against the last): (intercept, slope) of the first, then of the second.
Maximum multinomialMaximum(const std::vector<Real>& x, const std::vector<std::vector<double>>& y)
{
    return newton({0, 0, 0, 0}, [&](const std::vector<Real>& b, std::vector<Real>& s, std::vector<Real>& h) {
        for (size_t i = 0; i < x.size(); ++i) {
            const Real e1 = std::exp(b[0] + b[1] * x[i]), e2 = std::exp(b[2] + b[3] * x[i]), sum = 1 + e1 + e2;
            const Real p[2] = {e1 / sum, e2 / sum}, total = y[0][i] + y[1][i] + y[2][i];
            for (size_t j = 0; j < 2; ++j)
                for (size_t k = 0; k < 2; ++k) {
                    const Real w = total * (p[j] * (j == k ? 1 : 0) - p[j] * p[k]);
                    addRow(s, h, 4, 2 * j, 2 * k, x[i], y[j][i] - total * p[j], w);
                }
        }
    });
}

// The linear predictors of the rows at (intercept, slope) b from `at`.
Real eta(const std::vector<Real>& b, size_t at, Real x)
{
    return b[at] + b[at + 1] * x;
}

Real logistic(Real eta)
{
    return 1 / (1 + std::exp(-eta));
}

// The estimates and standard errors of the ParameterEstimates table, in its order.
std::vector<std::pair<double, double>> estimates(const json& tables)
{
    std::vector<std::pair<double, double>> out;
    const json* t = findTable(tables, "ParameterEstimates");
    if (!t) return out;
    for (const json& row : (*t)["rows"])
        out.emplace_back(row["Estimate"].get<double>(), row["StdErr"].is_number() ? row["StdErr"].get<double>() : NAN);
    return out;
}

void expectTheMaximum(const TablesRun& run, const Maximum& m, double minusTwoLogLikelihood)
{
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NEAR(minusTwoLogL(run.tables), minusTwoLogLikelihood, 1e-8 * std::fabs(minusTwoLogLikelihood));
    const auto got = estimates(run.tables);
    ASSERT_EQ(got.size(), m.beta.size());
    for (size_t j = 0; j < got.size(); ++j) {
        const double se = m.standardError(j);
        EXPECT_NEAR(got[j].first, static_cast<double>(m.beta[j]), 1e-2 * se) << j;
        EXPECT_NEAR(got[j].second, se, 1e-4 * se) << j;
    }
}

class LikelihoodLimitsTest : public TemporaryFolderTest {};

// 40 rows of counts near 1e15 (normal approximations to the Poisson, binomial and
// multinomial draws): the plain sums once gave -2 log L 1536, 1312 and 2688 where the
// values are 1491.05, 1450.57 and 2935.47.
TEST_F(LikelihoodLimitsTest, CountsNear1e15KeepTheirLogLikelihood)
{
    std::mt19937_64 gen(83);
    std::normal_distribution<double> z;
    Data d;
    d.x = covariate(gen, 40);
    std::vector<double> y, n, r, c1, c2, c3;
    constexpr double trials = 2e15;
    for (const Real x : d.x) {
        const double mu = std::exp(34.5 + 0.1 * static_cast<double>(x));
        y.push_back(std::round(mu + std::sqrt(mu) * z(gen)));
        const double p = 1 / (1 + std::exp(-(0.1 + 0.2 * static_cast<double>(x))));
        n.push_back(trials);
        r.push_back(std::round(trials * p + std::sqrt(trials * p * (1 - p)) * z(gen)));
        const double e1 = std::exp(0.2 + 0.3 * static_cast<double>(x)), e2 = std::exp(-0.1 + 0.1 * static_cast<double>(x));
        const double p1 = e1 / (1 + e1 + e2), p2 = e2 / (1 + e1 + e2);
        c1.push_back(std::round(trials * p1 + std::sqrt(trials * p1 * (1 - p1)) * z(gen)));
        c2.push_back(std::round(trials * p2 + std::sqrt(trials * p2 * (1 - p2)) * z(gen)));
        c3.push_back(trials - c1.back() - c2.back());
    }
    d.columns = {y, n, r, c1, c2, c3};
    const std::string data = write("counts_1e15.csv", d.csv({"y", "n", "r", "c1", "c2", "c3"}));

    {
        SCOPED_TRACE("Poisson");
        const Maximum m = poissonMaximum(d.x, y, 34.5);
        double reference = 0;
        for (size_t i = 0; i < y.size(); ++i) reference -= 2 * ref::precisePoissonLogMass(y[i], std::exp(eta(m.beta, 0, d.x[i])));
        const std::string plots = (dir_ / "plots").string();
        const TablesRun run = runFitWithTables(data, {"--formula", "y ~ x", "--dist", "poisson", "--plots", plots});
        expectTheMaximum(run, m, reference);
        // The counts lie within the doubles' integers: their mass function is drawn.
        const std::string density = commandtest::readFile(plots + "/density.csv");
        EXPECT_NE(density.find("Mixture"), std::string::npos);
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    }
    {
        SCOPED_TRACE("binomial");
        const Maximum m = binomialMaximum(d.x, r, n);
        double reference = 0;
        for (size_t i = 0; i < r.size(); ++i)
            reference -= 2 * ref::preciseBinomialLogMass(r[i], n[i], logistic(eta(m.beta, 0, d.x[i])));
        expectTheMaximum(runFitWithTables(data, {"--formula", "r ~ x", "--trials", "n", "--dist", "binomial"}), m,
                         reference);
    }
    {
        SCOPED_TRACE("multinomial");
        const Maximum m = multinomialMaximum(d.x, {c1, c2, c3});
        double reference = 0;
        for (size_t i = 0; i < c1.size(); ++i)
            reference -= 2 * ref::preciseMultinomialLogMass({c1[i], c2[i], c3[i]},
                                                            {eta(m.beta, 0, d.x[i]), eta(m.beta, 2, d.x[i])});
        expectTheMaximum(runFitWithTables(data, {"--formula", "cbind(c1, c2, c3) ~ x", "--dist", "multinomial"}), m,
                         reference);
    }
}

// Poisson counts near 1e19 and 1e20: the fit is made, and its mass function, whose
// integers no double holds past 2^53, is not drawn: a note says so, with exit 0, beside
// the histogram (density.svg, histogram.csv) and without density.csv.
TEST_F(LikelihoodLimitsTest, CountsPastTheDoublesIntegersGetANoteAndTheHistogram)
{
    std::string text = "y\n";
    for (int i = 0; i < 30; ++i) text += std::to_string(i % 3 == 0 ? 1e20 : i % 3 == 1 ? 5e19 : 1e19) + "\n";
    const std::string data = write("counts_1e20.csv", text);
    const std::string plots = (dir_ / "plots").string();
    const TablesRun run = runFitWithTables(data, {"--formula", "y ~ 1", "--dist", "poisson", "--plots", plots});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NOTE: The mass function of the counts is not formed: the responses reach beyond "
                           "9007199254740992 (2^53)"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(plots + "/density.svg"));
    EXPECT_TRUE(fs::exists(plots + "/histogram.csv"));
    EXPECT_FALSE(fs::exists(plots + "/density.csv"));
}

// -2 log L of the limits' maxima, every constant included: the Poisson, the truncated
// Poisson (without 0), the binomial and the multinomial regressions.
double poissonDeviance(const std::vector<Real>& x, const std::vector<double>& y, const Maximum& m, bool truncated)
{
    Real l = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const Real e = eta(m.beta, 0, x[i]), mu = std::exp(e);
        l += y[i] * e - mu - std::lgamma(Real(y[i]) + 1) - (truncated ? std::log(-std::expm1(-mu)) : 0);
    }
    return static_cast<double>(-2 * l);
}

// The truncated Poisson regression's maximum (log link) of counts y >= 1 at x.
Maximum truncatedPoissonMaximum(const std::vector<Real>& x, const std::vector<double>& y)
{
    return newton({0.5, 0}, [&](const std::vector<Real>& b, std::vector<Real>& s, std::vector<Real>& h) {
        for (size_t i = 0; i < x.size(); ++i) {
            const Real mu = std::exp(b[0] + b[1] * x[i]), kept = -std::expm1(-mu);
            // d/deta of mu / (1 - e^-mu), the truncated mean, and the score y - that mean.
            const Real mean = mu / kept, slope = mu * (kept - mu * std::exp(-mu)) / (kept * kept);
            addRow(s, h, 2, 0, 0, x[i], y[i] - mean, slope);
        }
    });
}

double binomialDeviance(const std::vector<Real>& x, const std::vector<double>& y, const std::vector<double>& n,
                        const Maximum& m)
{
    double l = 0;
    for (size_t i = 0; i < y.size(); ++i) l += ref::preciseBinomialLogMass(y[i], n[i], logistic(eta(m.beta, 0, x[i])));
    return -2 * l;
}

double multinomialDeviance(const std::vector<Real>& x, const std::vector<std::vector<double>>& y, const Maximum& m)
{
    double l = 0;
    for (size_t i = 0; i < x.size(); ++i)
        l += ref::preciseMultinomialLogMass({y[0][i], y[1][i], y[2][i]}, {eta(m.beta, 0, x[i]), eta(m.beta, 2, x[i])});
    return -2 * l;
}

// The negative binomials' scale parameter (the first row named Dispersion), NaN without one.
double dispersion(const json& tables)
{
    return commandtest::rowValue(tables, "ParameterEstimates", "Parameter", "Dispersion", "Estimate");
}

// 150 rows each, less dispersed than each family's limit: counts of six trials for the
// Poisson's family, one more than a count of four trials for the truncated Poisson's (the
// truncated negative binomial's scale once fell to 1e-16, where its log gammas kept no
// digit: -2 log L of -106,983, a different end on each number of threads), successes and
// category counts of eight trials rounded from their expectations for the binomial's and
// the multinomial's. Each fit ends at or just above its limit's -2 log L and never below
// it, the same on 1, 2 and 3 threads; a scale falling to 0 stops at the negative
// binomials' bound with the warning of a scale at its bound.
TEST_F(LikelihoodLimitsTest, ScalesEachEndAtTheirLimit)
{
    std::mt19937_64 gen(19);
    std::uniform_real_distribution<double> u;
    Data d;
    d.x = covariate(gen, 150);
    std::vector<double> counts, shifted, r, n, c1, c2, c3;
    for (const Real x : d.x) {
        const double p = 1 / (1 + std::exp(-(0.2 + 0.5 * static_cast<double>(x))));
        double six = 0, four = 0;
        for (int t = 0; t < 6; ++t) six += u(gen) < p;
        for (int t = 0; t < 4; ++t) four += u(gen) < p;
        counts.push_back(six);
        shifted.push_back(1 + four);
        n.push_back(8);
        r.push_back(std::round(8 * p + u(gen) - 0.5));
        const double e1 = std::exp(0.3 * static_cast<double>(x)), e2 = std::exp(-0.2 + 0.4 * static_cast<double>(x));
        c1.push_back(std::round(8 * e1 / (1 + e1 + e2)));
        c2.push_back(std::min(8 - c1.back(), std::round(8 * e2 / (1 + e1 + e2))));
        c3.push_back(8 - c1.back() - c2.back());
    }
    d.columns = {counts, shifted, r, n, c1, c2, c3};
    const std::string data = write("limits.csv", d.csv({"y", "z", "r", "n", "c1", "c2", "c3"}));

    const double poisson = poissonDeviance(d.x, counts, poissonMaximum(d.x, counts, 1.0), false);
    const double truncated = poissonDeviance(d.x, shifted, truncatedPoissonMaximum(d.x, shifted), true);
    const double binomial = binomialDeviance(d.x, r, n, binomialMaximum(d.x, r, n));
    const double multinomial = multinomialDeviance(d.x, {c1, c2, c3}, multinomialMaximum(d.x, {c1, c2, c3}));
    const struct {
        const char* dist;
        std::vector<std::string> model;
        double limit;
        double above;    // how far above the limit the fit may end
        bool scaleBound;  // the scale stops at its bound of 1e-8
    } cases[] = {
        {"truncated negative binomial", {"--formula", "z ~ x"}, truncated, 1e-3, true},
        {"negative binomial", {"--formula", "y ~ x"}, poisson, 1e-3, true},
        {"generalized poisson", {"--formula", "y ~ x"}, poisson, 1e-3, false},
        // Precisions growing without end: the fits stop where the likelihood no longer rises.
        {"beta-binomial", {"--formula", "r ~ x", "--trials", "n"}, binomial, 0.05, false},
        {"dirichlet-multinomial", {"--formula", "cbind(c1, c2, c3) ~ x"}, multinomial, 0.05, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dist);
        std::vector<std::string> options = c.model;
        options.insert(options.end(), {"--dist", c.dist});
        std::vector<double> ends;
        for (const int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            const TablesRun run = runFitWithTables(data, options, threads);
            ASSERT_EQ(run.status, 0) << run.err;
            const double value = minusTwoLogL(run.tables);
            EXPECT_GE(value, c.limit - 1e-7 * c.limit);
            EXPECT_LE(value, c.limit + c.above);
            ends.push_back(value);
            if (!c.scaleBound) continue;
            EXPECT_LE(dispersion(run.tables), 1.01e-8);
            EXPECT_NE(run.err.find("(a scale at its lower bound)"), std::string::npos) << run.err;
        }
        // A fit held at its bound ends at one point whatever the threads; a precision
        // growing without end stops where the likelihood flattens, which the threads' order
        // of summing may move within the reach allowed above the limit.
        EXPECT_LE(*std::max_element(ends.begin(), ends.end()) - *std::min_element(ends.begin(), ends.end()),
                  c.scaleBound ? 1e-7 * c.limit : c.above);
    }
}

// A model file of one statement (and a uniform beside it) over `data`, with the file's
// other settings (a weight variable) before the statements.
std::string modelFile(const std::string& data, const std::string& statement, const std::string& settings = "")
{
    return "data = \"" + data + "\"\n" + settings + "\n[[model]]\n" + statement;
}

// 60 rows of y = 2 + 0.5 x + e (e standard normal) and of exponential responses of mean
// 3: truncation bounds no probability reaches, and a uniform of bounds +-1.7e308 beside
// a normal, once failed ("No starting sets converged") or ended at another maximum; they
// fit as the models without them, whose maxima are closed forms: least squares' -2 log L
// n (log(2 pi RSS / n) + 1) and the exponential's 2 n (log(mean) + 1); at weights w of 1,
// 2 and 5000 (each row a gamma of shape w and mean mu, the weight times the bound past the
// largest double) -2 sum((w - 1) log t - lgamma(w) + w (log w - log m - t / m)) at the
// weighted mean m.
TEST_F(LikelihoodLimitsTest, BoundsNoProbabilityReachesFitAsNone)
{
    std::mt19937_64 gen(5);
    std::normal_distribution<double> z;
    std::exponential_distribution<double> e(1.0 / 3.0);
    std::vector<Real> x = covariate(gen, 60);
    std::vector<double> y, t, w;
    std::string text = "x,y,t,w\n";
    for (const Real xi : x) {
        y.push_back(std::round((2 + 0.5 * static_cast<double>(xi) + z(gen)) * 1e6) / 1e6);
        t.push_back(std::round(e(gen) * 1e6) / 1e6 + 1e-6);
        const double weights[] = {5000.0, 1.0, 2.0};
        w.push_back(weights[y.size() % 3]);
        char line[128];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%g\n", static_cast<double>(xi), y.back(), t.back(),
                      w.back());
        text += line;
    }
    const std::string data = write("far_bounds.csv", text);
    // Least squares of y on (1, x), and of y on 1.
    Real sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, st = 0;
    const Real rows = static_cast<Real>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i], syy += Real(y[i]) * y[i], st += t[i];
    }
    const Real slope = (sxy - sx * sy / rows) / (sxx - sx * sx / rows);
    const Real rss = syy - sy * sy / rows - slope * (sxy - sx * sy / rows);
    const Real spread = syy - sy * sy / rows;
    const auto normal = [rows](Real sum) { return static_cast<double>(rows * (std::log(2 * std::numbers::pi_v<Real> * sum / rows) + 1)); };
    const double regression = normal(rss), intercept = normal(spread);
    const double exponential = static_cast<double>(2 * rows * (std::log(st / rows) + 1));
    Real sw = 0, swt = 0;
    for (size_t i = 0; i < t.size(); ++i) sw += w[i], swt += w[i] * t[i];
    Real weightedLogL = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const Real W = w[i], T = t[i], m = swt / sw;
        weightedLogL += (W - 1) * std::log(T) - std::lgamma(W) + W * (std::log(W) - std::log(m) - T / m);
    }
    const double weighted = static_cast<double>(-2 * weightedLogL);

    const struct {
        const char* name;
        std::string statement;
        double expected;
        bool weighted = false;
    } cases[] = {
        {"upper 1e16", "formula = \"y ~ x\"\ndist = \"truncated normal\"\nupper = 1e16\n", regression},
        {"lower -1e155", "formula = \"y ~ x\"\ndist = \"truncated normal\"\nlower = -1e155\n", regression},
        {"both far", "formula = \"y ~ x\"\ndist = \"truncated normal\"\nlower = -1e300\nupper = 1.7e308\n", regression},
        {"exponential upper 1e305", "formula = \"t ~ 1\"\ndist = \"truncated exponential\"\nupper = 1e305\n",
         exponential},
        {"weighted exponential upper 1e305",
         "formula = \"t ~ 1\"\ndist = \"truncated exponential\"\nupper = 1e305\n", weighted, true},
        {"uniform noise", "formula = \"y ~ 1\"\n\n[[model]]\nformula = \"y ~ 1\"\ndist = \"uniform\"\n"
                          "lower = -1.7e308\nupper = 1.7e308\n",
         intercept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            write("far_bounds.toml", modelFile(data, c.statement, c.weighted ? "weight = \"w\"\n" : ""));
        const TablesRun run = runFitWithTables(data, {"--model-file", file});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(minusTwoLogL(run.tables), c.expected, 1e-6 * std::fabs(c.expected));
    }
}

}  // namespace
