// Poisson regressions on the power link, mu^p = b0 + b1 x, over a wide range of
// exponents, through the command. The link has a mean only where its predictor is
// positive (above the tolerance epsilon, where the engine continues it so that a search
// never fails); a fit that ends with predictors there is no fit of the model. Each fit
// either reaches the maximum of the likelihood written here, or fails with the warning
// that says its predictors left the link's range and exit status 1: never exit 0 at a
// value that is not the maximum.
//
// The reference maximizes the likelihood over the means at the two ends of x (their
// logarithms free): the predictor at every x is a convex combination of the two end
// predictors, so every parameter of the reference has all its means positive, and every
// model whose means are all positive is one of them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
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

constexpr const char* kOutsideWarning = "outside the range in which the power link gives a mean";

struct Count {
    double y, x;
};

// 120 Poisson counts whose means run from 2.5 to 8 over x in [0, 1], log-linear in x.
std::vector<Count> counts()
{
    uint64_t state = 83;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::vector<Count> rows;
    for (int i = 0; i < 120; ++i) {
        const double x = i / 119.0;
        const double mu = 2.5 * std::pow(8.0 / 2.5, x);
        // Poisson draw by inversion.
        double u = uniform(), p = std::exp(-mu), c = p;
        int y = 0;
        while (u > c && y < 200) {
            ++y;
            p *= mu / y;
            c += p;
        }
        rows.push_back({static_cast<double>(y), x});
    }
    return rows;
}

std::string csvText(const std::vector<Count>& rows)
{
    std::string text = "y,x\n";
    char line[64];
    for (const Count& r : rows) {
        std::snprintf(line, sizeof line, "%.0f,%.17g\n", r.y, r.x);
        text += line;
    }
    return text;
}

// The Poisson log likelihood (with its log y! terms) of the model whose means at x = 0
// and x = 1 are e^a and e^b: log mu = log(eta) / p with eta = (1 - x) e^(pa) + x e^(pb),
// formed as a sum of logarithms of exponentials so that no power over- or underflows.
double logLikelihood(const std::vector<Count>& rows, double power, double a, double b)
{
    double l = 0.0;
    for (const Count& r : rows) {
        const double s = power * a, t = power * b, top = std::max(s, t);
        const double logEta = top + std::log((1.0 - r.x) * std::exp(s - top) + r.x * std::exp(t - top));
        const double logMu = logEta / power;
        l += r.y * logMu - std::exp(logMu) - std::lgamma(r.y + 1.0);
    }
    return l;
}

// Nelder-Mead over (a, b), restarted from its end until a restart no longer improves.
double maximumLogLikelihood(const std::vector<Count>& rows, double power)
{
    const auto f = [&](const std::array<double, 2>& v) { return -logLikelihood(rows, power, v[0], v[1]); };
    std::array<double, 2> start{std::log(2.5), std::log(8.0)};
    double best = f(start);
    for (int restart = 0; restart < 20; ++restart) {
        std::array<std::array<double, 2>, 3> s{start, start, start};
        s[1][0] += 0.1;
        s[2][1] += 0.1;
        std::array<double, 3> v{f(s[0]), f(s[1]), f(s[2])};
        for (int it = 0; it < 2000; ++it) {
            std::array<int, 3> o{0, 1, 2};
            std::sort(o.begin(), o.end(), [&](int i, int j) { return v[i] < v[j]; });
            const auto lo = o[0], mid = o[1], hi = o[2];
            if (v[hi] - v[lo] < 1e-13 * (1.0 + std::fabs(v[lo]))) break;
            std::array<double, 2> c{(s[lo][0] + s[mid][0]) / 2, (s[lo][1] + s[mid][1]) / 2};
            const auto along = [&](double k) {
                return std::array<double, 2>{c[0] + k * (s[hi][0] - c[0]), c[1] + k * (s[hi][1] - c[1])};
            };
            const std::array<double, 2> r = along(-1.0);
            const double fr = f(r);
            if (fr < v[lo]) {
                const std::array<double, 2> e = along(-2.0);
                const double fe = f(e);
                s[hi] = fe < fr ? e : r;
                v[hi] = std::min(fe, fr);
            } else if (fr < v[mid]) {
                s[hi] = r;
                v[hi] = fr;
            } else {
                const std::array<double, 2> k = along(fr < v[hi] ? -0.5 : 0.5);
                const double fk = f(k);
                if (fk < std::min(fr, v[hi])) {
                    s[hi] = k;
                    v[hi] = fk;
                } else {
                    for (int i : {mid, hi}) {
                        s[i] = {(s[i][0] + s[lo][0]) / 2, (s[i][1] + s[lo][1]) / 2};
                        v[i] = f(s[i]);
                    }
                }
            }
        }
        const int lo = static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
        const bool improved = v[lo] < best - 1e-12;
        start = s[lo];
        best = std::min(best, v[lo]);
        if (!improved && restart > 0) break;
    }
    return -best;
}

// The table's Status of the fit's convergence, -1 without the table.
int convergenceStatus(const json& tables)
{
    const json* t = findTable(tables, "ConvergenceStatus");
    if (!t || (*t)["rows"].empty()) return -1;
    return (*t)["rows"][0]["Status"].get<int>();
}

class CliPowerLinkFits : public TemporaryFolderTest {};

// Exponents whose maximum the search reaches, and negative ones whose maximum lies
// where the predictor is at or below epsilon (means above epsilon^(1/p): 4.5 at p = -20),
// which the link cannot give: the default search ends with a predictor there and fails
// with the warning; Newton-Raphson's starts all fail.
TEST_F(CliPowerLinkFits, EachFitIsTheMaximumOrFailsOutsideTheLinkRange)
{
    const std::vector<Count> rows = counts();
    const std::string data = write("d.csv", csvText(rows));
    const std::string output = (dir_ / "tables.json").string();
    constexpr const char* kNoStart = "No starting sets converged";
    const struct {
        double power;
        const char* technique;
        const char* failure;  // the failure's message when the fit fails, null when it must reach the maximum
    } cases[] = {{2.0, nullptr, nullptr},           {15.0, nullptr, nullptr},  {20.0, nullptr, nullptr},
                 {-20.0, nullptr, kOutsideWarning}, {-50.0, nullptr, kOutsideWarning},
                 {-20.0, "newton-raphson", kNoStart}};
    for (const auto& c : cases) {
        char model[160];
        std::snprintf(model, sizeof model, "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\nlink = 'power'\npower = %g\n",
                      c.power);
        SCOPED_TRACE(model + std::string(c.technique ? c.technique : ""));
        std::filesystem::remove(output);
        std::vector<std::string> args{"fit", data, "--model-file", write("m.toml", model), "--json", output, "-q"};
        if (c.technique) args.insert(args.end(), {"--technique", c.technique});
        const CommandRun run = runVarnix(args);
        if (run.status == 0) {
            const json tables = json::parse(readFile(output), nullptr, false);
            const double reference = -2.0 * maximumLogLikelihood(rows, c.power);
            EXPECT_NEAR(commandtest::rowValue(tables, "FitStatistics", "Descr", "-2 Log Likelihood", "Value"), reference,
                        1e-4);
            EXPECT_EQ(convergenceStatus(tables), 0);
            EXPECT_EQ(c.failure, nullptr) << "the fit was expected to fail";
        } else {
            EXPECT_EQ(run.status, 1) << run.err;
            ASSERT_NE(c.failure, nullptr) << run.err;
            EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
        }
    }
}

}  // namespace
