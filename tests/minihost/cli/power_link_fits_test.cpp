// Poisson regressions on the power link, mu^p = b0 + b1 x, over a wide range of
// exponents, through the command. The link has a mean only where its predictor lies
// above the tolerance epsilon (below it the engine continues the link so that a search
// never fails); a fit that ends with predictors there is no fit of the model. With a
// large exponent the predictor's scale is far from that of the optimizer's gradient,
// which can stop far from the maximum. Each fit either reaches the maximum of the
// likelihood written here, or fails with the warning that says which of the two it met,
// and exit status 1: never exit 0 at a value that is not the maximum.
//
// The reference maximizes the likelihood over the means at the two ends of x (their
// logarithms free) by Nelder-Mead: the predictor at every x is a convex combination of
// the two end predictors, so every parameter of the reference has all its means
// positive, and every model whose means are all positive is one of them.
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

// 200 Poisson counts whose means run from 2.5 to 8 over x drawn in [0, 10], linear in x,
// from the stream of seed `seed`.
std::vector<Count> counts(uint64_t seed)
{
    uint64_t state = seed;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::vector<Count> rows;
    for (int i = 0; i < 200; ++i) {
        const double x = 10.0 * uniform();
        const double mu = 2.5 + 0.55 * x;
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

// The Poisson log likelihood (with its log y! terms) of the model whose means at the
// smallest and the largest x are e^a and e^b: log mu = log(eta) / p with
// eta = (1 - t) e^(pa) + t e^(pb), t the row's x placed in [0, 1] between the two, formed
// as a sum of logarithms of exponentials so that no power over- or underflows.
double logLikelihood(const std::vector<Count>& rows, double power, double a, double b)
{
    double lo = rows[0].x, hi = rows[0].x;
    for (const Count& r : rows) {
        lo = std::min(lo, r.x);
        hi = std::max(hi, r.x);
    }
    double l = 0.0;
    for (const Count& r : rows) {
        const double t = (r.x - lo) / (hi - lo);
        const double s = power * a, u = power * b, top = std::max(s, u);
        const double logEta = top + std::log((1.0 - t) * std::exp(s - top) + t * std::exp(u - top));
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

// Exponents whose maximum the search reaches; an exponent of 15 or 20 on other draws,
// where the search stops far from the maximum (the predictor near 1e17, the gradient in
// its coefficients tiny) and the likelihood still rises along the predictor's scale; and
// negative exponents, whose maximum lies where the predictor is at or below epsilon
// (means above epsilon^(1/p): 4.5 at p = -20), which the link cannot give, so that the
// search ends with predictors there.
TEST_F(CliPowerLinkFits, EachFitIsTheMaximumOrFailsWithAWarning)
{
    constexpr const char* kRises = "the likelihood still rises as the linear predictor of component 1 is scaled";
    const std::string output = (dir_ / "tables.json").string();
    const struct {
        uint64_t seed;
        double power;
        const char* technique;
        const char* failure;  // the failure's message when the fit fails, null when it must reach the maximum
    } cases[] = {{83, 2.0, nullptr, nullptr},          {83, 15.0, nullptr, nullptr},
                 {83, 20.0, nullptr, nullptr},         {7, 15.0, nullptr, kRises},
                 {7, 20.0, nullptr, kRises},           {83, -20.0, nullptr, kOutsideWarning},
                 {83, -50.0, nullptr, kOutsideWarning}, {83, -20.0, "Newton-Raphson", kOutsideWarning}};
    for (const auto& c : cases) {
        char model[160];
        std::snprintf(model, sizeof model, "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\nlink = 'power'\npower = %g\n",
                      c.power);
        SCOPED_TRACE(std::to_string(c.seed) + " " + model + (c.technique ? c.technique : ""));
        const std::vector<Count> rows = counts(c.seed);
        std::filesystem::remove(output);
        std::vector<std::string> args{"fit", write("d.csv", csvText(rows)), "--model-file", write("m.toml", model),
                                      "--json", output, "-q"};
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
            // A failure is never at the maximum the search could have reported.
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(c.failure, nullptr) << run.err;
            if (c.failure) {
                EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
            }
        }
    }
}

}  // namespace
