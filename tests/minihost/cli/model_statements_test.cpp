// Model statements that fit what they name. A uniform takes the bounds its statement
// leaves out from the data and fits the noise component beside a normal; the truncated
// normal, lognormal and exponential take their bounds, and the power link its exponent,
// from the model file; each fit is checked against a maximum of its likelihood found
// here, by an EM or a Newton iteration over a density written in the test. Beside them,
// the statements that cannot fit what they name, refused with exit status 2 and a
// message that says why.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using commandtest::column;
using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

// A fixed stream of uniform and normal draws.
class Draws {
public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    double uniform()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal()
    {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(2.0 * M_PI * uniform());
    }

private:
    uint64_t state_;
};

struct Point {
    double y, x;
};

std::string csvText(const std::vector<Point>& rows)
{
    std::string text = "y,x\n";
    char line[80];
    for (const Point& p : rows) {
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", p.y, p.x);
        text += line;
    }
    return text;
}

double normalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

constexpr double kLogTwoPi = 1.8378770664093456;

// Solves (A + lambda I) d = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b, double lambda)
{
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) a[i][i] += lambda;
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (size_t r = c + 1; r < n; ++r) {
            const double m = a[r][c] / a[c][c];
            for (size_t j = c; j < n; ++j) a[r][j] -= m * a[c][j];
            b[r] -= m * b[c];
        }
    }
    std::vector<double> d(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * d[j];
        d[i] = s / a[i][i];
    }
    return d;
}

// The maximum of a smooth log likelihood by Newton's method on central differences,
// damped (Levenberg-Marquardt) wherever the Newton step does not raise it: the point,
// from `start`.
std::vector<double> maximize(const std::function<double(const std::vector<double>&)>& logLik, std::vector<double> at)
{
    const size_t n = at.size();
    const auto shifted = [&](std::vector<double> p, size_t i, double h, size_t j = 0, double k = 0) {
        p[i] += h;
        p[j] += k;
        return logLik(p);
    };
    double lambda = 0.0;
    for (int iteration = 0; iteration < 500; ++iteration) {
        const double f = logLik(at);
        std::vector<double> g(n), step(n);
        std::vector<std::vector<double>> minusH(n, std::vector<double>(n));
        for (size_t i = 0; i < n; ++i) step[i] = 1e-5 * std::max(1.0, std::fabs(at[i]));
        for (size_t i = 0; i < n; ++i) {
            const double h = step[i];
            g[i] = (shifted(at, i, h) - shifted(at, i, -h)) / (2 * h);
            minusH[i][i] = -(shifted(at, i, h) - 2 * f + shifted(at, i, -h)) / (h * h);
            for (size_t j = 0; j < i; ++j) {
                const double k = step[j];
                minusH[i][j] = minusH[j][i] = -(shifted(at, i, h, j, k) - shifted(at, i, h, j, -k) -
                                                shifted(at, i, -h, j, k) + shifted(at, i, -h, j, -k)) /
                                              (4 * h * k);
            }
        }
        double scale = 0.0;
        for (size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(minusH[i][i]));
        bool raised = false;
        std::vector<double> next(n);
        for (int tries = 0; tries < 60 && !raised; ++tries) {
            const std::vector<double> d = solve(minusH, g, lambda * scale);
            for (size_t i = 0; i < n; ++i) next[i] = at[i] + d[i];
            const double value = logLik(next);
            raised = std::isfinite(value) && value >= f;
            lambda = raised ? lambda / 10 : std::max(1e-6, 10 * lambda);
        }
        if (!raised) break;
        double moved = 0.0;
        for (size_t i = 0; i < n; ++i) moved = std::max(moved, std::fabs(next[i] - at[i]) / std::max(1.0, std::fabs(at[i])));
        at = next;
        if (moved < 1e-10) break;
    }
    return at;
}

class CliModelStatements : public TemporaryFolderTest {
protected:
    // Fits the model file's statements to the rows; the tables of its JSON output.
    json fit(const std::vector<Point>& rows, const std::string& modelFile, std::vector<std::string> more = {})
    {
        const std::string json = (dir_ / "tables.json").string();
        std::vector<std::string> args{"fit", write("d.csv", csvText(rows)), "--model-file", write("m.toml", modelFile),
                                      "--json", json, "-q"};
        args.insert(args.end(), more.begin(), more.end());
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return json::parse(readFile(json), nullptr, false);
    }
};

double fitStatistic(const json& tables, const std::string& name)
{
    return commandtest::rowValue(tables, "FitStatistics", "Descr", name, "Value");
}

double estimate(const json& tables, const std::string& parameter)
{
    return commandtest::rowValue(tables, "ParameterEstimates", "Parameter", parameter, "Estimate");
}

// A number of the Model Information (a text cell there), NaN without the row.
double modelInfoNumber(const json& tables, const std::string& description)
{
    const json* info = findTable(tables, "ModelInfo");
    if (!info) return NAN;
    for (const json& row : (*info)["rows"])
        if (row["Descr"] == description) return row["Value"].is_number() ? row["Value"].get<double>()
                                                                           : std::stod(row["Value"].get<std::string>());
    return NAN;
}

// A uniform beside a normal: the noise component of a mixture. Its bounds, left out,
// are the smallest and largest response (its label shows them); given in part, the
// other comes from the data. Each fit is the maximum of the likelihood with the
// uniform's density 1 / (upper - lower), found here by EM.
TEST_F(CliModelStatements, AUniformBesideANormalFitsTheNoiseMixture)
{
    Draws draw(41);
    std::vector<Point> rows;
    for (int i = 0; i < 300; ++i) {
        const double y = draw.uniform() < 0.2 ? 20.0 * draw.uniform() : 10.0 + draw.normal();
        rows.push_back({y, 0.0});
    }
    double smallest = rows[0].y, largest = rows[0].y;
    for (const Point& p : rows) {
        smallest = std::min(smallest, p.y);
        largest = std::max(largest, p.y);
    }
    const struct {
        const char* name;
        const char* bounds;
        double lower, upper;
    } cases[] = {{"bounds from the data", "", smallest, largest},
                 {"the lower bound given", "lower = -5\n", -5.0, largest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json tables = fit(rows,
                                std::string("[[model]]\nformula = 'y ~ 1'\ndist = 'uniform'\n") + c.bounds +
                                    "[[model]]\nformula = 'y ~ 1'\ndist = 'normal'\n",
                                {"--table", "component-info"});
        // EM of the mixing probability, mean and variance; the uniform's density is fixed.
        const double u = 1.0 / (c.upper - c.lower);
        double noise = 0.5, mean = 9.0, variance = 4.0, logLik = 0.0;
        for (int iteration = 0; iteration < 5000; ++iteration) {
            double weight = 0, sum = 0, squares = 0;
            logLik = 0.0;
            for (const Point& p : rows) {
                const double normal = std::exp(-0.5 * ((p.y - mean) * (p.y - mean) / variance + kLogTwoPi + std::log(variance)));
                const double mixture = noise * u + (1 - noise) * normal;
                const double r = (1 - noise) * normal / mixture;
                logLik += std::log(mixture);
                weight += r;
                sum += r * p.y;
                squares += r * p.y * p.y;
            }
            noise = 1.0 - weight / static_cast<double>(rows.size());
            mean = sum / weight;
            variance = squares / weight - mean * mean;
        }
        EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2 * logLik, 1e-7 * std::fabs(logLik));
        EXPECT_NEAR(estimate(tables, "Intercept"), mean, 1e-5 * mean);
        EXPECT_NEAR(estimate(tables, "Variance"), variance, 1e-4 * variance);
        const json* mixing = findTable(tables, "MixingProbs");
        ASSERT_NE(mixing, nullptr);
        EXPECT_NEAR(column(*mixing, "Prob")[0], noise, 1e-5);

        // The label of the uniform's component shows its bounds.
        const json* info = findTable(tables, "CompInfo");
        ASSERT_NE(info, nullptr);
        const std::string label = (*info)["rows"][0]["Label"];
        double lower = NAN, upper = NAN;
        ASSERT_EQ(std::sscanf(label.c_str(), "Uniform(%lf,%lf)", &lower, &upper), 2) << label;
        EXPECT_NEAR(lower, c.lower, 1e-3 * std::fabs(c.lower));
        EXPECT_NEAR(upper, c.upper, 1e-3 * std::fabs(c.upper));
    }
}

// A uniform on [-5, 5] beside a normal, with data from -8 to 8: the rows outside the
// uniform's bounds are the normal's to explain, and the default rule keeps every row
// (the rule that drops a row outside any support, given by name, drops them with a
// warning that counts them). -2 log L is the mixture likelihood at the estimates the
// tables give, the uniform's density 1/10 inside its bounds and 0 outside, and it is
// the maximum that an EM of the same likelihood reaches.
TEST_F(CliModelStatements, ABoundedUniformBesideANormalKeepsTheRowsOutsideItsBounds)
{
    Draws draw(53);
    std::vector<Point> rows;
    while (rows.size() < 240) {
        const double y = 0.5 + 3.0 * draw.normal();
        if (std::fabs(y) <= 8.0) rows.push_back({y, 0.0});
    }
    for (int i = 0; i < 60; ++i) rows.push_back({-5.0 + 10.0 * draw.uniform(), 0.0});
    const auto outside = static_cast<size_t>(
        std::count_if(rows.begin(), rows.end(), [](const Point& p) { return std::fabs(p.y) > 5.0; }));
    ASSERT_GT(outside, 10u);
    const std::string models = "[[model]]\nformula = 'y ~ 1'\ndist = 'normal'\n"
                               "[[model]]\nformula = 'y ~ 1'\ndist = 'uniform'\nlower = -5\nupper = 5\n";
    const std::string data = write("d.csv", csvText(rows)), modelFile = write("m.toml", models);
    const std::string jsonPath = (dir_ / "tables.json").string();
    const CommandRun run = runVarnix({"fit", data, "--model-file", modelFile, "--json", jsonPath, "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("outside the support"), std::string::npos) << run.err;
    const json tables = json::parse(readFile(jsonPath), nullptr, false);
    EXPECT_EQ(commandtest::rowValue(tables, "NObs", "Label", "Number of Observations Used", "N"),
              static_cast<double>(rows.size()));

    // The mixture's log likelihood: the normal's share p, mean and variance.
    const auto logLik = [&](double p, double mean, double variance) {
        double l = 0.0;
        for (const Point& r : rows) {
            const double normal =
                std::exp(-0.5 * ((r.y - mean) * (r.y - mean) / variance + kLogTwoPi + std::log(variance)));
            l += std::log(p * normal + (1 - p) * (std::fabs(r.y) <= 5.0 ? 0.1 : 0.0));
        }
        return l;
    };
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_NE(mixing, nullptr);
    const double p = column(*mixing, "Prob")[0], mean = estimate(tables, "Intercept"),
                 variance = estimate(tables, "Variance");
    const double fitted = fitStatistic(tables, "-2 Log Likelihood");
    EXPECT_NEAR(fitted, -2 * logLik(p, mean, variance), 1e-9 * std::fabs(fitted));

    // EM of the normal's share, mean and variance; the uniform's density is fixed.
    double share = 0.5, m = 0.0, v = 1.0;
    for (int iteration = 0; iteration < 5000; ++iteration) {
        double weight = 0, sum = 0, squares = 0;
        for (const Point& r : rows) {
            const double normal = share * std::exp(-0.5 * ((r.y - m) * (r.y - m) / v + kLogTwoPi + std::log(v)));
            const double post = normal / (normal + (1 - share) * (std::fabs(r.y) <= 5.0 ? 0.1 : 0.0));
            weight += post;
            sum += post * r.y;
            squares += post * r.y * r.y;
        }
        share = weight / static_cast<double>(rows.size());
        m = sum / weight;
        v = squares / weight - m * m;
    }
    EXPECT_NEAR(fitted, -2 * logLik(share, m, v), 1e-7 * std::fabs(fitted));
    EXPECT_NEAR(p, share, 1e-4);
    EXPECT_NEAR(mean, m, 1e-4 * std::max(1.0, std::fabs(m)));
    EXPECT_NEAR(variance, v, 1e-4 * v);

    const CommandRun dropping = runVarnix({"fit", data, "--model-file", modelFile, "--observation-rule",
                                           "any-outside", "-q"});
    ASSERT_EQ(dropping.status, 0) << dropping.err;
    EXPECT_NE(dropping.err.find("WARNING: " + std::to_string(outside) + " rows of '" + data +
                                "' have a response outside the support of the Uniform distribution"),
              std::string::npos)
        << dropping.err;
}

// A regression truncated to [lower, upper] (the exponential's and lognormal's means on
// the log link): its estimates are the maximum of the truncated likelihood written here.
TEST_F(CliModelStatements, TruncatedDistributionsFitTheirBoundsLikelihood)
{
    const double A = 0.1, B = 4.0;
    std::vector<Point> normalRows, positiveRows;
    Draws draw(43);
    while (normalRows.size() < 300) {
        const double x = 2.0 * draw.uniform();
        const double y = 0.5 + x + draw.normal();
        if (y >= 0.0 && y <= 3.0) normalRows.push_back({y, x});
    }
    while (positiveRows.size() < 300) {
        const double x = draw.uniform();
        const double y = -std::exp(0.2 + 0.8 * x) * std::log(draw.uniform());
        if (y >= A && y <= B) positiveRows.push_back({y, x});
    }
    using LogLik = std::function<double(const std::vector<double>&)>;
    const auto truncatedNormal = [&](const std::vector<double>& t) {
        const double v = std::exp(t[2]), s = std::sqrt(v);
        double l = 0.0;
        for (const Point& p : normalRows) {
            const double mu = t[0] + t[1] * p.x;
            l += -0.5 * (kLogTwoPi + std::log(v) + (p.y - mu) * (p.y - mu) / v) -
                 std::log(normalCdf((3.0 - mu) / s) - normalCdf((0.0 - mu) / s));
        }
        return l;
    };
    const auto truncatedLognormal = [&](const std::vector<double>& t) {
        const double v = std::exp(t[2]), s = std::sqrt(v);
        double l = 0.0;
        for (const Point& p : positiveRows) {
            const double mu = t[0] + t[1] * p.x, z = std::log(p.y);
            l += -0.5 * (kLogTwoPi + std::log(v) + (z - mu) * (z - mu) / v) - z -
                 std::log(normalCdf((std::log(B) - mu) / s) - normalCdf((std::log(A) - mu) / s));
        }
        return l;
    };
    const auto truncatedExponential = [&](const std::vector<double>& t) {
        double l = 0.0;
        for (const Point& p : positiveRows) {
            const double mu = std::exp(t[0] + t[1] * p.x);
            l += -std::log(mu) - p.y / mu - std::log(std::exp(-A / mu) - std::exp(-B / mu));
        }
        return l;
    };
    const struct {
        const char* dist;
        const std::vector<Point>* rows;
        LogLik logLik;
        std::vector<double> start;  // intercept, slope and, with a scale, the log variance
        const char* scale;          // the scale's parameter in the table, or null
    } cases[] = {
        {"truncated normal", &normalRows, truncatedNormal, {0.0, 0.0, 0.0}, "Scale Squared"},
        {"truncated lognormal", &positiveRows, truncatedLognormal, {0.0, 0.0, 0.0}, "Scale Squared"},
        {"truncated exponential", &positiveRows, truncatedExponential, {0.0, 0.0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dist);
        const std::string bounds = std::string(c.dist) == "truncated normal" ? "lower = 0\nupper = 3\n"
                                                                            : "lower = 0.1\nupper = 4\n";
        const json tables =
            fit(*c.rows, std::string("[[model]]\nformula = 'y ~ x'\ndist = '") + c.dist + "'\n" + bounds);
        const std::vector<double> best = maximize(c.logLik, c.start);
        EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2 * c.logLik(best), 1e-8 * std::fabs(c.logLik(best)));
        EXPECT_NEAR(estimate(tables, "Intercept"), best[0], 1e-4 * std::max(1.0, std::fabs(best[0])));
        EXPECT_NEAR(estimate(tables, "x"), best[1], 1e-4 * std::max(1.0, std::fabs(best[1])));
        if (c.scale) {
            EXPECT_NEAR(estimate(tables, c.scale), std::exp(best[2]), 1e-4 * std::exp(best[2]));
        }
        // The Model Information shows the bounds the distribution is truncated to.
        const double lower = std::string(c.dist) == "truncated normal" ? 0.0 : 0.1;
        const double upper = std::string(c.dist) == "truncated normal" ? 3.0 : 4.0;
        EXPECT_EQ(modelInfoNumber(tables, "Lower Truncation Bound"), lower);
        EXPECT_EQ(modelInfoNumber(tables, "Upper Truncation Bound"), upper);
    }
}

// Rows outside the truncation bounds are left out of the fit, and the warning that
// counts them names the bounds.
TEST_F(CliModelStatements, RowsOutsideTheTruncationBoundsAreCountedWithTheBounds)
{
    std::vector<Point> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({0.5 + 0.05 * i, 0.1 * (i % 7)});
    rows.push_back({-0.5, 0.3});
    rows.push_back({3.5, 0.4});
    const CommandRun run = runVarnix({"fit", write("d.csv", csvText(rows)), "--model-file",
                                      write("m.toml", "[[model]]\nformula = 'y ~ x'\ndist = 'truncated normal'\n"
                                                      "lower = 0\nupper = 3\n"),
                                      "--random-starts", "1", "-q"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("WARNING: 2 rows of '" + (dir_ / "d.csv").string() +
                           "' have a response outside the support of the Truncated Normal distribution of the model "
                           "'y ~ x' (0 <= y <= 3) and are left out of the fit."),
              std::string::npos)
        << run.err;
}

// The power link takes its exponent from the statement: a normal response whose mean
// is the square of the linear predictor (power 0.5), fitted as the maximum of that
// likelihood found here.
TEST_F(CliModelStatements, ThePowerLinkTakesItsExponent)
{
    Draws draw(47);
    std::vector<Point> rows;
    for (int i = 0; i < 300; ++i) {
        const double x = 2.0 * draw.uniform();
        rows.push_back({(1.0 + 0.8 * x) * (1.0 + 0.8 * x) + 0.5 * draw.normal(), x});
    }
    const auto logLik = [&](const std::vector<double>& t) {
        const double v = std::exp(t[2]);
        double l = 0.0;
        for (const Point& p : rows) {
            const double eta = t[0] + t[1] * p.x, mu = eta * eta;
            l += -0.5 * (kLogTwoPi + std::log(v) + (p.y - mu) * (p.y - mu) / v);
        }
        return l;
    };
    const json tables = fit(rows, "[[model]]\nformula = 'y ~ x'\nlink = 'power'\npower = 0.5\n");
    const std::vector<double> best = maximize(logLik, {1.0, 0.5, 0.0});
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2 * logLik(best), 1e-8 * std::fabs(logLik(best)));
    EXPECT_NEAR(estimate(tables, "Intercept"), best[0], 1e-5);
    EXPECT_NEAR(estimate(tables, "x"), best[1], 1e-5);
    EXPECT_NEAR(estimate(tables, "Variance"), std::exp(best[2]), 1e-4 * std::exp(best[2]));
    EXPECT_EQ(modelInfoNumber(tables, "Link Power"), 0.5);
}

// Responses of the power link: a gamma and an inverse Gaussian regression whose mean is
// (1 + 0.6 x)^2 (power 0.5), and two Poisson regressions whose means are (1 + 0.5 x)^2
// and (3.5 + 0.2 x)^2, each fitted with the derivatives checked at every start and at
// the end. A random start whose predictor leaves the link's range (a negative
// predictor has no mean) cannot have its derivatives checked: once such a start ended
// the whole fit with a generic error; it is now noted and left to its optimization,
// as without the check. Each fit is the maximum of its likelihood, written here.
TEST_F(CliModelStatements, ThePowerLinkPassesTheDerivativeCheck)
{
    Draws draw(61);
    std::vector<Point> gammaRows, inverseGaussianRows, poissonRows;
    for (int i = 0; i < 200; ++i) {
        const double x = 2.0 * draw.uniform();
        const double mu = (1.0 + 0.6 * x) * (1.0 + 0.6 * x);
        // A gamma of shape 4 (the sum of four exponentials of mean mu / 4).
        double y = 0.0;
        for (int k = 0; k < 4; ++k) y -= 0.25 * mu * std::log(draw.uniform());
        gammaRows.push_back({y, x});
        // An inverse Gaussian of mean mu and shape 6 (Michael, Schucany and Haas).
        const double n = draw.normal(), shape = 6.0, v = n * n;
        const double w = mu + mu * mu * v / (2 * shape) -
                         mu / (2 * shape) * std::sqrt(4 * mu * shape * v + mu * mu * v * v);
        inverseGaussianRows.push_back({draw.uniform() <= mu / (mu + w) ? w : mu * mu / w, x});
        // Poisson counts by inversion of the distribution function.
        const double root = draw.uniform() < 0.5 ? 1.0 + 0.5 * x : 3.5 + 0.2 * x, lambda = root * root;
        double u = draw.uniform(), p = std::exp(-lambda), c = p;
        int count = 0;
        while (u > c && count < 1000) c += p *= lambda / ++count;
        poissonRows.push_back({static_cast<double>(count), x});
    }
    using LogLik = std::function<double(const std::vector<double>&)>;
    const auto mean = [](const std::vector<double>& t, size_t at, double x) {
        const double eta = t[at] + t[at + 1] * x;
        return eta > 0.0 ? eta * eta : NAN;
    };
    // Shape a = exp(t[2]).
    const LogLik gamma = [&](const std::vector<double>& t) {
        const double a = std::exp(t[2]);
        double l = 0.0;
        for (const Point& p : gammaRows) {
            const double mu = mean(t, 0, p.x);
            l += a * std::log(a * p.y / mu) - a * p.y / mu - std::lgamma(a) - std::log(p.y);
        }
        return l;
    };
    // Dispersion phi = exp(t[2]): the density sqrt(1 / (2 pi phi y^3)) exp(-(y - mu)^2 / (2 phi mu^2 y)).
    const LogLik inverseGaussian = [&](const std::vector<double>& t) {
        const double phi = std::exp(t[2]);
        double l = 0.0;
        for (const Point& p : inverseGaussianRows) {
            const double mu = mean(t, 0, p.x);
            l += -0.5 * (kLogTwoPi + std::log(phi) + 3 * std::log(p.y)) -
                 (p.y - mu) * (p.y - mu) / (2 * phi * mu * mu * p.y);
        }
        return l;
    };
    // The first component's probability 1 / (1 + exp(-t[4])).
    const LogLik poissons = [&](const std::vector<double>& t) {
        const double first = 1.0 / (1.0 + std::exp(-t[4]));
        double l = 0.0;
        for (const Point& p : poissonRows) {
            const double m1 = mean(t, 0, p.x), m2 = mean(t, 2, p.x);
            const double f = std::lgamma(p.y + 1);
            l += std::log(first * std::exp(p.y * std::log(m1) - m1 - f) +
                          (1 - first) * std::exp(p.y * std::log(m2) - m2 - f));
        }
        return l;
    };
    const struct {
        const char* name;
        const std::vector<Point>* rows;
        const char* model;
        LogLik logLik;
        std::vector<double> start;
    } cases[] = {
        {"gamma", &gammaRows, "dist = 'gamma'\n", gamma, {1.0, 0.6, std::log(4.0)}},
        {"inverse Gaussian", &inverseGaussianRows, "dist = 'inverse gaussian'\n", inverseGaussian,
         {1.0, 0.6, std::log(1.0 / 6.0)}},
        {"two Poisson components", &poissonRows, "dist = 'poisson'\ncomponents = 2\n", poissons,
         {1.0, 0.5, 3.5, 0.2, 0.0}},
    };
    bool noted = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jsonPath = (dir_ / "tables.json").string();
        const CommandRun run = runVarnix({"fit", write("d.csv", csvText(*c.rows)), "--model-file",
                                          write("m.toml", std::string("[[model]]\nformula = 'y ~ x'\nlink = 'power'\n"
                                                                      "power = 0.5\n") + c.model),
                                          "--check-derivatives", "--json", jsonPath, "-q", "--threads", "1"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        noted = noted || run.err.find("NOTE: The analytic derivatives could not be evaluated at these parameters") !=
                             std::string::npos;
        const json tables = json::parse(readFile(jsonPath), nullptr, false);
        EXPECT_NE(findTable(tables, "GradientCheck"), nullptr);
        const std::vector<double> best = maximize(c.logLik, c.start);
        const double reference = -2 * c.logLik(best);
        EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), reference, 1e-7 * std::fabs(reference));
    }
    // The data hold a start the check cannot evaluate, which once failed the fit.
    EXPECT_TRUE(noted);
}

// The maximum of a weighted Poisson regression (log link), by Newton's method from
// `beta`: the rows' design (a leading 1 with an intercept), counts and weights.
std::vector<double> poissonRegression(const std::vector<std::vector<double>>& design, const std::vector<double>& y,
                                      const std::vector<double>& weight, std::vector<double> beta)
{
    const size_t p = beta.size();
    for (int iteration = 0; iteration < 100; ++iteration) {
        std::vector<double> g(p, 0.0);
        std::vector<std::vector<double>> h(p, std::vector<double>(p, 0.0));
        for (size_t i = 0; i < y.size(); ++i) {
            double eta = 0.0;
            for (size_t j = 0; j < p; ++j) eta += design[i][j] * beta[j];
            const double mu = std::exp(eta);
            for (size_t j = 0; j < p; ++j) {
                g[j] += weight[i] * (y[i] - mu) * design[i][j];
                for (size_t k = 0; k < p; ++k) h[j][k] += weight[i] * mu * design[i][j] * design[i][k];
            }
        }
        const std::vector<double> step = solve(h, g, 0.0);
        double moved = 0.0;
        for (size_t j = 0; j < p; ++j) {
            beta[j] += step[j];
            moved = std::max(moved, std::fabs(step[j]));
        }
        if (moved < 1e-13) break;
    }
    return beta;
}

// Two Poisson statements of counts about log means 0.2 + 0.9 x and 1.6 + 0.3 x, the
// second restricted to no intercept: a restriction of the second statement once named
// its first component as the first statement's, was left out with a note of "too many
// values" and the fit ran free. It holds now, on the second statement's component: the
// fit is the maximum of the restricted mixture, which an EM written here reaches (its
// second regression without an intercept), the constraints table names it, and the
// intercept is 0. A statement after one with a range of counts cannot name its
// components by number: refused.
TEST_F(CliModelStatements, TheRestrictionOfASecondStatementHoldsOnItsComponents)
{
    Draws draw(67);
    std::vector<Point> rows;
    for (int i = 0; i < 240; ++i) {
        const double x = 2.0 * draw.uniform();
        const double lambda = draw.uniform() < 0.4 ? std::exp(0.2 + 0.9 * x) : std::exp(1.6 + 0.3 * x);
        double u = draw.uniform(), p = std::exp(-lambda), c = p;
        int count = 0;
        while (u > c && count < 1000) c += p *= lambda / ++count;
        rows.push_back({static_cast<double>(count), x});
    }
    const std::string models = "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\n"
                               "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\nrestrict = ['Intercept = 0']\n";
    const std::string jsonPath = (dir_ / "tables.json").string();
    const std::string data = write("d.csv", csvText(rows));
    const CommandRun run =
        runVarnix({"fit", data, "--model-file", write("m.toml", models), "--json", jsonPath, "-q", "--threads", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Too many values"), std::string::npos) << run.err;
    const json tables = json::parse(readFile(jsonPath), nullptr, false);

    // EM: the posterior weights, then each regression and the mixing probability.
    std::vector<std::vector<double>> withIntercept, withoutIntercept;
    std::vector<double> y;
    for (const Point& p : rows) {
        withIntercept.push_back({1.0, p.x});
        withoutIntercept.push_back({p.x});
        y.push_back(p.y);
    }
    std::vector<double> first{0.0, 1.0}, second{0.8};
    double share = 0.5, logLik = 0.0, previous = -HUGE_VAL;
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::vector<double> r(rows.size());
        logLik = 0.0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double m1 = std::exp(first[0] + first[1] * rows[i].x), m2 = std::exp(second[0] * rows[i].x);
            const double f = std::lgamma(y[i] + 1);
            const double a = share * std::exp(y[i] * std::log(m1) - m1 - f);
            const double b = (1 - share) * std::exp(y[i] * std::log(m2) - m2 - f);
            r[i] = a / (a + b);
            logLik += std::log(a + b);
        }
        std::vector<double> q(r.size());
        for (size_t i = 0; i < r.size(); ++i) q[i] = 1.0 - r[i];
        first = poissonRegression(withIntercept, y, r, first);
        second = poissonRegression(withoutIntercept, y, q, second);
        double sum = 0.0;
        for (const double w : r) sum += w;
        share = sum / static_cast<double>(r.size());
        if (logLik - previous < 1e-12 * std::fabs(logLik)) break;
        previous = logLik;
    }
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2 * logLik, 1e-7 * std::fabs(logLik));

    // The second statement's estimates: its intercept held at 0, its slope the EM's.
    double intercept = NAN, slope = NAN;
    for (const json& t : tables) {
        if (t["name"] != "ParameterEstimates") continue;
        for (const json& row : t["rows"]) {
            if (row["ModelNo"] != 2.0 || row["Component"] != 2.0) continue;
            if (row["Parameter"] == "Intercept") intercept = row["Estimate"];
            if (row["Parameter"] == "x") slope = row["Estimate"];
        }
    }
    EXPECT_EQ(intercept, 0.0);
    EXPECT_NEAR(slope, second[0], 1e-4 * std::fabs(second[0]));
    // The constraints table names the restriction on component 2, active.
    const json* constraints = findTable(tables, "Constraints");
    ASSERT_NE(constraints, nullptr);
    ASSERT_EQ((*constraints)["rows"].size(), 1u);
    const json& row = (*constraints)["rows"][0];
    EXPECT_EQ(row["Label"], "Intercept = 0") << *constraints;
    EXPECT_EQ(row["Component"], "") << *constraints;
    EXPECT_EQ(row["Component_2"], "Intercept") << *constraints;
    EXPECT_EQ(row["Active"], "Yes") << *constraints;

    const CommandRun ranged =
        runVarnix({"fit", data, "--model-file",
                   write("m.toml", "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\ncomponents = '1:2'\n"
                                   "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\nrestrict = ['Intercept = 0']\n"),
                   "-q"});
    EXPECT_EQ(ranged.status, 2) << ranged.err;
    EXPECT_NE(ranged.err.find("ERROR: the restrictions of the model 'y ~ x' name its components, whose numbers follow "
                              "the 1 to 2 components of the model 'y ~ x' before it"),
              std::string::npos)
        << ranged.err;
}

// Statements that cannot fit what they name: exit status 2, no table, and an error
// line that says why.
TEST_F(CliModelStatements, StatementsThatCannotFitWhatTheyNameAreRefused)
{
    // Three categories, each row one of them: as a classification response, and as
    // counts of one trial; a binary response with trials of 1.
    Draws draw(53);
    std::string categories = "g,a,b,c,x,r,n\n";
    for (int i = 0; i < 60; ++i) {
        const int k = static_cast<int>(3 * draw.uniform());
        char line[80];
        std::snprintf(line, sizeof line, "%c,%d,%d,%d,%.6f,%d,1\n", "pqs"[k], k == 0, k == 1, k == 2, draw.normal(),
                      draw.uniform() < 0.4 ? 1 : 0);
        categories += line;
    }
    // Two rows of a value each: the value 2, and the largest, 9.
    categories += "p,1,0,0,2,0,1\nq,0,1,0,9,1,1\n";
    const std::string data = write("c.csv", categories);
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* modelFile;  // given with --model-file when not empty
        const char* message;    // a fragment of the error line
    } cases[] = {
        {"a truncated normal without bounds", {"-f", "x ~ 1", "-d", "truncated normal"}, "",
         "the Truncated Normal distribution of model 'x' needs its truncation bounds: give 'lower', 'upper' or both in "
         "its [[model]] block of a model file (--model-file); without them it is the Normal distribution"},
        {"a truncated lognormal without bounds", {}, "[[model]]\nformula = 'n ~ x'\ndist = 'truncated lognormal'\n",
         "without them it is the Lognormal distribution"},
        {"bounds of no interval", {},
         "[[model]]\nformula = 'x ~ 1'\ndist = 'truncated normal'\nlower = 2\nupper = 1\n",
         "the bounds of model 'x' leave no interval: 'lower' (2) must be below 'upper' (1)"},
        {"a bound that is not finite", {}, "[[model]]\nformula = 'x ~ 1'\ndist = 'uniform'\nupper = inf\n",
         "the bound 'upper' of model 'x' is inf: give a finite number"},
        {"an exponential's bound below 0", {},
         "[[model]]\nformula = 'n ~ x'\ndist = 'truncated exponential'\nlower = -1\n",
         "the bound 'lower' of model 'n' is -1, outside the Truncated Exponential distribution's responses, which are 0 "
         "or more"},
        {"a lognormal's bound of 0", {}, "[[model]]\nformula = 'n ~ x'\ndist = 'truncated lognormal'\nlower = 0\n",
         "outside the Truncated Lognormal distribution's responses, which are above 0"},
        {"bounds of a normal", {}, "[[model]]\nformula = 'x ~ 1'\nlower = 0\n",
         "bounds ('lower', 'upper') apply to the Uniform and to the Truncated Normal, Truncated Lognormal and "
         "Truncated Exponential distributions, not to the Normal distribution of model 'x'"},
        {"bounds of a zero-truncated Poisson", {}, "[[model]]\nformula = 'n ~ x'\ndist = 'truncated poisson'\nupper = 5\n",
         "not to the Truncated Poisson distribution"},
        {"a uniform alone", {"-f", "x ~ 1", "-d", "uniform"}, "",
         "the model 'x ~ 1' is a uniform alone, which has no parameter to fit"},
        {"a uniform of two components", {}, "[[model]]\nformula = 'x ~ 1'\ndist = 'uniform'\ncomponents = 2\n"
         "[[model]]\nformula = 'x ~ 1'\n",
         "the uniform of model 'x' is one density: give it no components but 1"},
        {"a uniform of a regression", {}, "[[model]]\nformula = 'x ~ n'\ndist = 'uniform'\n[[model]]\nformula = 'x ~ 1'\n",
         "the uniform of model 'x' has no mean to model: it takes no effects; write 'y ~ 1'"},
        {"a power link without its exponent", {"-f", "n ~ x", "-l", "power"}, "",
         "the power link of model 'n' needs its exponent: give 'power' in its [[model]] block"},
        {"an exponent without the power link", {}, "[[model]]\nformula = 'n ~ x'\npower = 2\n",
         "the exponent ('power') applies to the power link only (link = \"power\"), not to the Identity link"},
        {"an exponent that is not a number", {}, "[[model]]\nformula = 'n ~ x'\nlink = 'power'\npower = nan\n",
         "the exponent of the power link of model 'n' is nan: give a finite number"},
        {"an exponent of a million", {}, "[[model]]\nformula = 'n ~ x'\nlink = 'power'\npower = 1e6\n",
         "the exponent of the power link of model 'n' is 1e+06: the link takes exponents from -100 to 100 (0 is the "
         "log link)"},
        {"an exponent just beyond -100", {}, "[[model]]\nformula = 'n ~ x'\nlink = 'power'\npower = -100.5\n",
         "the exponent of the power link of model 'n' is -100.5: the link takes exponents from -100 to 100"},
        {"a uniform's bounds beyond every row", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'noise'\nformula = 'x ~ 1'\ndist = 'uniform'\n"
         "lower = 10\nupper = 20\n",
         "no row of '{data}' has the response x within the bounds of the Uniform 'noise' (10 <= x <= 20): a statement "
         "that holds no row has nothing to model"},
        {"a uniform's one bound beyond every row", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'noise'\nformula = 'x ~ 1'\ndist = 'uniform'\n"
         "lower = 10\n",
         "no row of '{data}' has the response x within the bounds of the Uniform 'noise' (x >= 10)"},
        {"a truncated normal's bounds beyond every row beside a normal", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'far'\nformula = 'x ~ 1'\ndist = 'truncated normal'\n"
         "upper = -50\n",
         "no row of '{data}' has the response x within the bounds of the Truncated Normal 'far' (x <= -50)"},
        {"a uniform too narrow for a density", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'noise'\nformula = 'x ~ 1'\ndist = 'uniform'\n"
         "lower = 2\nupper = 2.000000000001\n",
         "the Uniform 'noise' spans 2 to 2.000000000001, an interval too narrow to hold a density"},
        {"a uniform whose bound from the data leaves no width", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'noise'\nformula = 'x ~ 1'\ndist = 'uniform'\n"
         "lower = 9\n",
         "the Uniform 'noise' spans 9 to 9 (a bound from the rows inside the other), an interval too narrow to hold a "
         "density"},
        {"two uniforms of one interval", {},
         "[[model]]\nformula = 'x ~ 1'\n[[model]]\nname = 'u1'\nformula = 'x ~ 1'\ndist = 'uniform'\nupper = 9\n"
         "[[model]]\nname = 'u2'\nformula = 'x ~ 1'\ndist = 'uniform'\n",
         "the Uniforms 'u1' and 'u2' both span"},
        {"a multinomial cluster on a classification response", {"-f", "g ~ x", "-c", "g", "-d", "multinomial cluster"},
         "",
         "the multinomial cluster 'g ~ x' takes the counts of the categories as numeric responses (cbind(a, b, c)), and "
         "its response g is a classification variable (--class)"},
        {"a multinomial cluster of single trials", {"-f", "cbind(a, b, c) ~ x", "-d", "multinomial cluster"}, "",
         "Every usable observation of the Multinomial Cluster model counts a single trial. The likelihood of a "
         "cluster model does not depend on its mean parameters"},
        {"a binomial cluster without trials", {"-f", "r ~ x", "-d", "binomial cluster"}, "",
         "Every usable observation of the Binomial Cluster model counts a single trial."},
        {"a beta-binomial of single trials", {"-f", "r ~ x", "-d", "beta-binomial", "--trials", "n"}, "",
         "Every usable observation of the Beta-Binomial model counts a single trial. The likelihood of single trials "
         "does not depend on the scale parameter"},
        {"a Dirichlet-multinomial of single trials", {"-f", "cbind(a, b, c) ~ x", "-d", "dirichlet-multinomial"}, "",
         "Every usable observation of the Dirichlet-Multinomial model counts a single trial."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"fit", data, "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (*c.modelFile) {
            args.push_back("--model-file");
            args.push_back(write("m.toml", c.modelFile));
        }
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << run.err;
        std::string message = c.message;
        if (const size_t at = message.find("{data}"); at != std::string::npos) message.replace(at, 6, data);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Parameter Estimates"), std::string::npos) << run.out;
    }
}

}  // namespace
