// Runs of rows of truncated exponential regressions (log, identity and power links), a
// family without a scale, read in place from a block of stored rows, in both builds of
// their kernel.
//
// For a table of blocks (windows bounded on both sides or one, responses at and near the
// bounds, weights, which make each component the gamma of shape w restricted to the
// window, frequencies, zero and missing weights, invalid rows, responses outside the
// window and missing values in the middle of a group of four, K = 2 and 3) the worker's
// way of taking a block gives the sums the general path gives, within ulps of their
// magnitude, and fails at the same row. The objective is the mixture log likelihood
// written here from the closed-form densities (the window's mass from the exponential's
// tails, and from Boost.Math's regularized incomplete gamma function with weights), the
// gradient its central differences and the Hessian the central differences of the
// gradient.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/count_runs_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/support/variant_agreement.h"

namespace {

using countrun::CountRow;
using countrun::CountRuns;
using countrun::Link;
using countrun::row;
using runtest::Design;
using runtest::withRows;
constexpr int64_t kWidth = countrun::kWidth;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A link with its components' coefficients and the window [lower, upper] (MISSING_DOT: no
// bound).
struct Window {
    const char* name;
    Link link;
    double means[6];
    double lower, upper;
};

const double kLogits[] = {0.3, -0.2};

const Window kWindows[] = {
    {"log_both_bounds", {LINK_LOG, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, 0.3, 4.0},
    {"log_lower_bound", {LINK_LOG, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, 0.5, MISSING_DOT},
    {"log_upper_bound", {LINK_LOG, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, MISSING_DOT, 3.0},
    {"identity", {LINK_IDENTITY, 0.0}, {1.5, 0.3, 0.8, 0.2, 2.5, -0.1}, 0.2, 5.0},
    {"sqrt", {LINK_POWER, 0.5}, {1.2, 0.2, 0.9, 0.1, 1.5, -0.1}, 0.2, 5.0},
    {"reciprocal", {LINK_RECIPROCAL, 0.0}, {1.5, 0.3, 0.8, 0.2, 2.5, -0.1}, 0.2, 5.0},
    // Means below 1 through the links of a probability, a cumulative code as its ordinary link.
    {"logit", {LINK_LOGIT, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, 0.3, 4.0},
    {"cumulative_cloglog", {LINK_CUMULATIVE_CLOGLOG, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, 0.3, MISSING_DOT},
    {"probit", {LINK_PROBIT, 0.0}, {0.4, 0.3, -0.2, 0.2, 0.9, -0.1}, MISSING_DOT, 2.0},
};

// The log of the mass of the window under the gamma of shape w and mean mu: 1 - e^-x
// differences at w = 1, the regularized incomplete gamma function otherwise.
double logMass(const Window& t, double mu, double w)
{
    const double xa = engIsMissing(t.lower) ? 0.0 : w * t.lower / mu;
    const double xb = engIsMissing(t.upper) ? HUGE_VAL : w * t.upper / mu;
    if (w == 1.0) return std::log(std::exp(-xa) - (std::isinf(xb) ? 0.0 : std::exp(-xb)));
    const double pb = std::isinf(xb) ? 1.0 : boost::math::gamma_p(w, xb);
    return std::log(pb - boost::math::gamma_p(w, xa));
}

// The gamma of shape w and mean mu restricted to the window: at w = 1 the exponential
// e^(-y / mu) / mu over the mass.
double closedFormLogDensity(const Window& t, double y, double mu, double w)
{
    const double lg = w == 1.0 ? -std::log(mu) - y / mu
                               : w * std::log(w / mu) + (w - 1.0) * std::log(y) - w * y / mu - std::lgamma(w);
    return lg - logMass(t, mu, w);
}

class ExponentialRuns : public CountRuns {
public:
    ExponentialRuns(const Window& t, int32_t K, bool withConstant = true, Design design = Design::NONE)
        : CountRuns(DIST_TRUNCATED_EXPONENTIAL, K, withConstant, t.link, t.means, kLogits, design), window_(t), K_(K)
    {
        model().spec.truncLower = t.lower;
        model().spec.truncUpper = t.upper;
    }

    // The mixture log likelihood of the rows at the fixture's parameters.
    double closedFormLogLik(const std::vector<CountRow>& rows)
    {
        double total = 0.0;
        for (const CountRow& r : rows) {
            double mixture = 0.0;
            for (int32_t k = 0; k < K_; ++k) {
                const double mu = countrun::inverseLink(window_.link, theta()[2 * k] + theta()[2 * k + 1] * r.x);
                mixture += priors()[k] * std::exp(closedFormLogDensity(window_, r.y, mu, r.w));
            }
            total += r.f * std::log(mixture);
        }
        return total;
    }

private:
    Window window_;
    int32_t K_;
};

// n ordinary rows: x from -1.5 to 1.5 in steps of 0.3, responses spread over the window
// and held inside it (so that some lie on its bounds).
std::vector<CountRow> ordinaryRows(const Window& t, int32_t n)
{
    const double lower = engIsMissing(t.lower) ? 0.0 : t.lower;
    const double upper = engIsMissing(t.upper) ? HUGE_VAL : t.upper;
    std::vector<CountRow> rows;
    for (int32_t i = 0; i < n; ++i) rows.push_back(row(std::clamp(0.1 + 0.55 * ((i * 7) % 9), lower, upper), -1.5 + 0.3 * (i % 11)));
    return rows;
}

// The rows with weights 0.5 to 2.0 in turn.
std::vector<CountRow> weightedRows(std::vector<CountRow> rows)
{
    for (size_t i = 0; i < rows.size(); ++i) rows[i].w = 0.5 + 0.5 * static_cast<double>(i % 4);
    return rows;
}

struct ExponentialCase {
    std::string name;
    Window window;
    int32_t K;
    std::vector<CountRow> rows;
    Design design = Design::NONE;
};

void PrintTo(const ExponentialCase& c, std::ostream* out) { *out << c.name; }

std::vector<ExponentialCase> cases()
{
    std::vector<ExponentialCase> all;
    for (const Window& t : kWindows) {
        const auto add = [&](const std::string& name, int32_t K, std::vector<CountRow> rows, Design design = Design::NONE) {
            all.push_back({std::string(t.name) + "_" + name, t, K, std::move(rows), design});
        };
        const double y = 1.0;
        const double outside = engIsMissing(t.upper) ? t.lower / 2.0 : t.upper + 1.0;
        add("ordinary", 2, ordinaryRows(t, 23));
        add("one_component", 1, ordinaryRows(t, 23));
        add("one_component_weights_and_frequencies", 1,
            withRows(ordinaryRows(t, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)}}));
        add("one_component_responses_outside_the_window", 1,
            withRows(ordinaryRows(t, 15), {{5, row(outside, 0.5)}, {10, row(-1.0, 0.2)}}));
        add("three_components", 3, ordinaryRows(t, 23));
        add("long_block", 2, ordinaryRows(t, 203));
        add("weights_in_a_long_block", 3, weightedRows(ordinaryRows(t, 131)));
        add("weights_and_frequencies", 3,
            withRows(ordinaryRows(t, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)}}));
        add("zero_and_missing_weights", 2,
            withRows(ordinaryRows(t, 17), {{0, row(y, 0.5, 0.0)}, {5, row(y, 0.1, -1.0)}, {16, row(y, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 3,
            withRows(ordinaryRows(t, 13), {{1, row(y, 0.5, 1.0, 1.0, 1.0, 0)}, {10, row(y, 0.5, 1.0, 1.0, 1.0, 0)}}));
        add("responses_outside_the_window", 2, withRows(ordinaryRows(t, 15), {{5, row(outside, 0.5)}, {10, row(-1.0, 0.2)}}));
        add("missing_response_fails", 2, withRows(ordinaryRows(t, 12), {{6, row(MISSING_DOT, 0.5)}}));
        add("missing_design_fails", 2, withRows(ordinaryRows(t, 11), {{6, row(y, kNaN)}}));
        add("intercept", 3, ordinaryRows(t, 21), Design::INTERCEPT);
    }
    return all;
}

constexpr double kUlps = 16;
constexpr double kHessianUlps = 32;

class ExponentialRunCases : public ::testing::TestWithParam<ExponentialCase> {};

TEST_P(ExponentialRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const ExponentialCase& c = GetParam();
    ExponentialRuns runs(c.window, c.K, true, c.design);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(ExponentialRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const ExponentialCase& c = GetParam();
    ExponentialRuns runs(c.window, c.K, true, c.design);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), kHessianUlps);
}

TEST_P(ExponentialRunCases, LastRowValuesAndPackedRowsAreTheGeneralPaths)
{
    const ExponentialCase& c = GetParam();
    ExponentialRuns runs(c.window, c.K, true, c.design);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExponentialRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ExponentialCase>& info) { return info.param.name; });

// The objective of a pass in runs is the closed-form mixture log likelihood, its
// gradient the central differences of the objective and its Hessian those of the
// gradient: in both builds, with and without weights, K = 1 to 3.
TEST(TruncatedExponentialRuns, ObjectiveGradientAndHessianAreTheClosedFormAndItsDerivatives)
{
    for (const Window& t : kWindows) {
        for (const int32_t K : {1, 2, 3}) {
            for (const bool weighted : {false, true}) {
                SCOPED_TRACE(::testing::Message() << t.name << ", K " << K << (weighted ? ", weighted" : ""));
                ExponentialRuns runs(t, K);
                std::vector<CountRow> rows = ordinaryRows(t, 27);
                if (weighted) rows = weightedRows(rows);
                rows[4].f = 3.0;
                const double logLik = runs.closedFormLogLik(rows);
                for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
                    if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
                    FeatureWordScope scope(word);
                    const CountRuns::Sums at = runs.pass(rows, true);
                    ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
                    EXPECT_NEAR(at.objective, -logLik, 1e-12 * std::fabs(logLik));
                }
                runtest::expectGradientIsTheDerivative(runs, rows);
                runtest::expectHessianIsTheDerivative(runs, rows);
            }
        }
    }
}

// Passes of other shapes take nothing in runs: links the runs do not take, components
// whose windows differ.
TEST(TruncatedExponentialRuns, TakeNothingInPassesOfOtherShapes)
{
    const auto taken = [](ExponentialRuns& runs, const std::vector<CountRow>& rows) {
        likPreparePass(&runs.worker());
        return likPlainRowRun(&runs.worker(), reinterpret_cast<const uint8_t*>(rows.data()), 8, kWidth);
    };
    for (const Window& t : kWindows) {
        ExponentialRuns runs(t, 2);
        EXPECT_EQ(taken(runs, ordinaryRows(t, 8)), 8) << t.name;
    }
    for (const uint32_t link : {LINK_GENERALIZED_LOGIT}) {
        ExponentialRuns runs(kWindows[0], 2);
        runs.model().spec.link = link;
        EXPECT_EQ(taken(runs, ordinaryRows(kWindows[0], 8)), 0) << link;
    }
    ExponentialRuns runs(kWindows[0], 2);
    ModelRecord other = runs.model();
    other.spec.truncLower = 0.1;
    runs.worker().workspace->blocks[1].model = &other;
    EXPECT_EQ(taken(runs, ordinaryRows(kWindows[0], 8)), 0);
}

}  // namespace
