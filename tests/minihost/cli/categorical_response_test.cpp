// A classification response of three levels fitted by the varnix command as a
// multinomial: one component against the multinomial logit that this test maximizes
// itself (Newton's method on its own log likelihood, the last level the reference),
// estimates, standard errors and -2 log L; the levels named in the tables; a row of
// missing level left out; the cumulative logit over the same levels, and the
// multinomial cluster refused them (one category in each row leaves its coefficients out
// of its likelihood).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

constexpr int kLevels = 3;
constexpr int kSlopes = 2;                        // intercept and x, per level but the last
constexpr int kParameters = (kLevels - 1) * kSlopes;
const std::array<const char*, kLevels> kLevelNames = {"a", "b", "c"};

struct Row {
    double x;
    int level;  // 0 .. kLevels - 1, -1 missing
};

// Draws of a multinomial logit with logits (0.3 + 0.8 x, 0.8 + 1.8 x) against the last
// level, by a fixed recurrence.
std::vector<Row> drawRows(int n)
{
    uint64_t state = 20231;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
        const double x = 4.0 * uniform() - 2.0;
        const double e0 = std::exp(0.3 + 0.8 * x), e1 = std::exp(0.8 + 1.8 * x);
        const double u = uniform() * (1.0 + e0 + e1);
        rows.push_back({x, u < e0 ? 0 : u < e0 + e1 ? 1 : 2});
    }
    return rows;
}

std::string csvOf(const std::vector<Row>& rows)
{
    std::string text = "x,cat\n";
    for (const Row& r : rows) {
        char line[64];
        std::snprintf(line, sizeof line, "%.17g,%s\n", r.x, r.level < 0 ? "" : kLevelNames[static_cast<size_t>(r.level)]);
        text += line;
    }
    return text;
}

// The multinomial logit maximized by Newton's method: theta holds (intercept, slope)
// of each level but the last; the log likelihood, its gradient and the inverse of its
// negative Hessian (the covariance of the estimates) are written out here.
struct MultinomialLogit {
    std::array<double, kParameters> theta{};
    double logLikelihood = 0;
    std::array<std::array<double, kParameters>, kParameters> covariance{};
};

// The inverse of the symmetric positive definite a, by Gauss-Jordan elimination.
void invert(std::array<std::array<double, kParameters>, kParameters> a,
            std::array<std::array<double, kParameters>, kParameters>& inverse)
{
    for (int i = 0; i < kParameters; ++i)
        for (int j = 0; j < kParameters; ++j) inverse[i][j] = i == j ? 1.0 : 0.0;
    for (int c = 0; c < kParameters; ++c) {
        const double pivot = a[c][c];
        for (int j = 0; j < kParameters; ++j) {
            a[c][j] /= pivot;
            inverse[c][j] /= pivot;
        }
        for (int r = 0; r < kParameters; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (int j = 0; j < kParameters; ++j) {
                a[r][j] -= f * a[c][j];
                inverse[r][j] -= f * inverse[c][j];
            }
        }
    }
}

MultinomialLogit newtonFit(const std::vector<Row>& rows)
{
    MultinomialLogit fit;
    for (int iteration = 0; iteration < 50; ++iteration) {
        std::array<double, kParameters> gradient{};
        std::array<std::array<double, kParameters>, kParameters> information{};
        double logLikelihood = 0;
        for (const Row& r : rows) {
            if (r.level < 0) continue;
            const std::array<double, kSlopes> design = {1.0, r.x};
            std::array<double, kLevels> p{};
            double total = 1.0;
            for (int k = 0; k < kLevels - 1; ++k) {
                p[k] = std::exp(fit.theta[k * kSlopes] + fit.theta[k * kSlopes + 1] * r.x);
                total += p[k];
            }
            p[kLevels - 1] = 1.0;
            for (double& v : p) v /= total;
            logLikelihood += std::log(p[static_cast<size_t>(r.level)]);
            for (int k = 0; k < kLevels - 1; ++k) {
                const double residual = (r.level == k ? 1.0 : 0.0) - p[k];
                for (int a = 0; a < kSlopes; ++a) gradient[k * kSlopes + a] += residual * design[a];
                for (int l = 0; l < kLevels - 1; ++l) {
                    const double w = (k == l ? p[k] : 0.0) - p[k] * p[l];
                    for (int a = 0; a < kSlopes; ++a)
                        for (int b = 0; b < kSlopes; ++b) information[k * kSlopes + a][l * kSlopes + b] += w * design[a] * design[b];
                }
            }
        }
        fit.logLikelihood = logLikelihood;
        invert(information, fit.covariance);
        for (int i = 0; i < kParameters; ++i)
            for (int j = 0; j < kParameters; ++j) fit.theta[i] += fit.covariance[i][j] * gradient[j];
    }
    return fit;
}

double fitStatistic(const json& tables, const std::string& description)
{
    const json* t = findTable(tables, "FitStatistics");
    if (!t) return NAN;
    for (const json& row : (*t)["rows"])
        if (row["Descr"].get<std::string>().find(description) == 0) return row["Value"].get<double>();
    return NAN;
}

class CliCategoricalResponse : public TemporaryFolderTest {
protected:
    json fit(const std::vector<Row>& rows, const std::vector<std::string>& extra, CommandRun& run)
    {
        const std::string data = (dir_ / "levels.csv").string();
        const std::string tables = (dir_ / "tables.json").string();
        std::ofstream(data) << csvOf(rows);
        std::vector<std::string> args = {"fit", data, "-f", "cat ~ x", "--class", "cat", "--json", tables, "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        run = runVarnix(args);
        return json::parse(readFile(tables), nullptr, false);
    }
};

TEST_F(CliCategoricalResponse, ThreeLevelsFitAsTheMultinomialLogitMaximizedHere)
{
    std::vector<Row> rows = drawRows(400);
    rows[7].level = -1;  // a row without a level is left out
    const MultinomialLogit reference = newtonFit(rows);

    CommandRun run;
    const json tables = fit(rows, {"--dist", "multinomial"}, run);
    ASSERT_EQ(run.status, 0) << run.err;

    const json* info = findTable(tables, "ModelInfo");
    ASSERT_NE(info, nullptr);
    std::vector<std::string> responses;
    for (const json& row : (*info)["rows"])
        if (row["Descr"] == "Response Variable") responses.push_back(row["Value"].get<std::string>());
    EXPECT_EQ(responses, (std::vector<std::string>{"cat=a", "cat=b", "cat=c"}));
    const json* counts = findTable(tables, "NObs");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ((*counts)["rows"][1]["N"].get<double>(), 399.0);

    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2.0 * reference.logLikelihood,
                1e-7 * std::fabs(reference.logLikelihood));
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    ASSERT_EQ((*estimates)["rows"].size(), static_cast<size_t>(kParameters));
    for (const json& row : (*estimates)["rows"]) {
        const int level = static_cast<int>(row["Response"].get<double>()) - 1;
        const int slope = row["Parameter"] == "x" ? 1 : 0;
        ASSERT_TRUE(level >= 0 && level < kLevels - 1) << row;
        const int k = level * kSlopes + slope;
        SCOPED_TRACE(row.dump());
        EXPECT_NEAR(row["Estimate"].get<double>(), reference.theta[k], 1e-4 * (1.0 + std::fabs(reference.theta[k])));
        EXPECT_NEAR(row["StdErr"].get<double>(), std::sqrt(reference.covariance[k][k]),
                    1e-3 * std::sqrt(reference.covariance[k][k]));
    }
}

TEST_F(CliCategoricalResponse, OtherCategoryDistributionsTakeTheLevels)
{
    const std::vector<Row> rows = drawRows(150);
    CommandRun run;
    // The cumulative logit of ordered levels.
    json tables = fit(rows, {"--dist", "multinomial", "--link", "cumulative logit", "--random-starts", "1"}, run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::isfinite(fitStatistic(tables, "-2 Log Likelihood")));

    // The multinomial cluster's likelihood of one category per row is the mixing
    // probabilities' alone: refused, with the multinomial named as the model that takes
    // the levels.
    tables = fit(rows, {"--dist", "multinomial cluster", "--random-starts", "1"}, run);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("ERROR: the multinomial cluster ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Fit cat by --dist multinomial"), std::string::npos) << run.err;

    // A binary model of its levels is refused as one the multinomial takes.
    tables = fit(rows, {"--dist", "binary", "--random-starts", "1"}, run);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find("not supported"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("HINT: a classification response of more than two levels is fitted by --dist multinomial"),
              std::string::npos)
        << run.err;
}

}  // namespace
