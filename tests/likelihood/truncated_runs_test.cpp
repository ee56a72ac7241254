// Runs of rows of truncated normal and lognormal regressions (on the identity and log
// links and through the logit, probit, complementary log-log, log-log, power, reciprocal
// and reciprocal-square links, and the cumulative links as their ordinary counterparts)
// and zero-truncated negative binomial regressions (log
// link), read in place from a block of stored rows, in both builds of their kernel.
//
// For a table of blocks (ordinary rows with responses at and near the bounds, windows
// bounded on one side or both, on the centre's side and beyond it, weights, frequencies,
// zero and missing weights, invalid rows, responses outside the window and missing
// values in the middle of a group of four, K = 2 and 3) the worker's way of taking a
// block gives the objective, gradient, component log likelihoods and packed Hessian that
// evaluating every row the general way gives, within ulps of the sums' magnitude, and
// fails at the same row. The objective is the mixture log likelihood written here from
// the closed-form densities (the window's mass from std::erfc), the gradient its central
// differences and the Hessian the central differences of the gradient.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/scaled_runs_fixture.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Row = runtest::RegressionRow;
using runtest::row;
using Family = runtest::ScaledFamily;
using runtest::ScaledTerms;
constexpr int64_t kWidth = sizeof(Row);

// A family with the window [lower, upper] of its statement (MISSING_DOT: no bound).
struct Truncated {
    Family family;
    double lower, upper;
};

const Truncated kFamilies[] = {
    {{"normal", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, {0.8, 1.5, 0.5}}, -1.0, 2.5},
    // Only a lower bound, above most means: the window lies on the upper side.
    {{"normal_lower_bound", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, {0.6, 1.2, 0.4}}, 1.2, MISSING_DOT},
    {{"normal_upper_bound", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, {0.6, 1.2, 0.4}}, MISSING_DOT, 0.3},
    {{"normal_log", DIST_TRUNCATED_NORMAL, LINK_LOG, {0.5, 1.1, 0.7}}, 0.2, 6.0},
    {{"lognormal", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, {0.5, 0.9, 0.4}}, 0.4, 5.0},
    {{"negative_binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG, {0.5, 1.0, 0.3}}, MISSING_DOT, MISSING_DOT},
    // Through the other links.
    {{"normal_logit", DIST_TRUNCATED_NORMAL, LINK_LOGIT, {0.8, 1.5, 0.5}}, -1.0, 2.5},
    {{"normal_probit", DIST_TRUNCATED_NORMAL, LINK_PROBIT, {0.6, 1.2, 0.4}}, 0.2, MISSING_DOT},
    {{"normal_cloglog", DIST_TRUNCATED_NORMAL, LINK_CLOGLOG, {0.8, 1.5, 0.5}}, MISSING_DOT, 1.5},
    {{"normal_power", DIST_TRUNCATED_NORMAL, LINK_POWER, {0.8, 1.5, 0.5}, 0.5}, -1.0, 4.0},
    {{"normal_reciprocal", DIST_TRUNCATED_NORMAL, LINK_RECIPROCAL, {0.8, 1.5, 0.5}}, 0.0, 2.5},
    {{"lognormal_log", DIST_TRUNCATED_LOGNORMAL, LINK_LOG, {0.5, 0.9, 0.4}}, 0.4, 5.0},
    {{"lognormal_loglog", DIST_TRUNCATED_LOGNORMAL, LINK_LOGLOG, {0.5, 0.9, 0.4}}, 0.4, 5.0},
    {{"lognormal_reciprocal_square", DIST_TRUNCATED_LOGNORMAL, LINK_RECIPROCAL_SQUARE, {0.5, 0.9, 0.4}}, 0.4, 5.0},
    {{"normal_cumulative_logit", DIST_TRUNCATED_NORMAL, LINK_CUMULATIVE_LOGIT, {0.8, 1.5, 0.5}}, -1.0, 2.5},
    {{"negative_binomial_logit", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOGIT, {0.5, 1.0, 0.3}}, MISSING_DOT, MISSING_DOT},
    {{"negative_binomial_cumulative_probit", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_CUMULATIVE_PROBIT, {0.5, 1.0, 0.3}},
     MISSING_DOT, MISSING_DOT},
    {{"negative_binomial_cloglog", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_CLOGLOG, {0.5, 1.0, 0.3}}, MISSING_DOT, MISSING_DOT},
};

const Truncated& truncatedOf(const Family& family)
{
    for (const Truncated& t : kFamilies)
        if (t.family.name == family.name) return t;
    return kFamilies[0];
}

// Phi(z) and 1 - Phi(z) from the complementary error function.
double lowerTail(double z)
{
    return 0.5 * std::erfc(-z / std::numbers::sqrt2);
}
double upperTail(double z)
{
    return 0.5 * std::erfc(z / std::numbers::sqrt2);
}

// log(1 - Phi(z)): beyond z = 30, where the tail leaves the doubles, from the
// asymptotic series phi(z) / z (1 - 1 / z^2 + 3 / z^4 - 15 / z^6).
double logUpperTail(double z)
{
    if (z < 30.0) return std::log(upperTail(z));
    const double u = 1.0 / (z * z);
    return -0.5 * z * z - std::log(z * std::sqrt(2.0 * std::numbers::pi)) + std::log1p(u * (-1.0 + u * (3.0 - 15.0 * u)));
}

// The standardized bounds of a normal of mean mu and deviation s on the scale t (the
// logarithm for the lognormal), an absent bound at -/+ infinity, and the log of the
// window's mass from the tails on the window's side.
struct Window {
    double za, zb, logMass;
};
Window windowOf(const Truncated& t, double mu, double s, bool logScale)
{
    const auto scaled = [&](double b) { return logScale ? std::log(b) : b; };
    Window w;
    w.za = engIsMissing(t.lower) ? -HUGE_VAL : (scaled(t.lower) - mu) / s;
    w.zb = engIsMissing(t.upper) ? HUGE_VAL : (scaled(t.upper) - mu) / s;
    w.logMass = w.za > 0.0 ? logUpperTail(w.za) + std::log1p(-std::exp(logUpperTail(w.zb) - logUpperTail(w.za)))
                           : std::log(lowerTail(w.zb) - lowerTail(w.za));
    return w;
}

// The closed-form log densities: the normal of mean mu and variance v = phi / w
// restricted to the window, log y of the lognormal alike (with the Jacobian -log y);
// the negative binomial of mean mu and k = w / phi without its zero,
// Gamma(y + k) / (Gamma(k) y!) (mu / (mu + k))^y (k / (mu + k))^k / (1 - (k / (mu + k))^k),
// whose lgamma(y + 1) the engine leaves out unless asked (`constant`).
double closedFormLogDensity(const Family& family, double y, double mu, double phi, double w, bool constant)
{
    if (family.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL) {
        const double k = w / phi;
        const double p0 = std::pow(k / (mu + k), k);
        return std::lgamma(y + k) - std::lgamma(k) - (constant ? std::lgamma(y + 1.0) : 0.0) +
               y * std::log(mu / (mu + k)) + k * std::log(k / (mu + k)) - std::log1p(-p0);
    }
    const bool logScale = family.dist == DIST_TRUNCATED_LOGNORMAL;
    const double v = phi / w, s = std::sqrt(v), t = logScale ? std::log(y) : y;
    const Window win = windowOf(truncatedOf(family), mu, s, logScale);
    return -0.5 * std::log(2.0 * std::numbers::pi * v) - (t - mu) * (t - mu) / (2.0 * v) - win.logMass -
           (logScale ? t : 0.0);
}

// The absolute values of a component's terms in a row, and its log density.
ScaledTerms absoluteTerms(const Family& family, double y, double eta, double mu, double phi, double w)
{
    const double slope = runtest::slopeOf(family, eta, mu);
    if (family.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL) {
        const double k = w / phi;
        const auto psi = [](double x) { return std::fabs(boost::math::digamma(x)); };
        const double tail = 1.0 / -std::expm1(k * -std::log1p(mu / k));
        const double lg = std::fabs(std::lgamma(y + k)) + std::fabs(std::lgamma(k)) + std::lgamma(y + 1.0) +
                          y * std::fabs(std::log(mu / (mu + k))) + k * std::fabs(std::log(k / (mu + k))) + tail;
        return {lg, slope * (y / mu + (k + y) / (k + mu) + tail), (k / phi) * (psi(y + k) + psi(k) + std::log1p(mu / k) + 1.0 + tail),
                closedFormLogDensity(family, y, mu, phi, w, true)};
    }
    const bool logScale = family.dist == DIST_TRUNCATED_LOGNORMAL;
    const double v = phi / w, s = std::sqrt(v), t = logScale ? std::log(y) : y;
    // A mean so far out that its squared distance leaves the doubles: the log of zero.
    if (!std::isfinite((t - mu) * (t - mu))) return {0.0, 0.0, 0.0, TOL_LOG_ZERO};
    const Window win = windowOf(truncatedOf(family), mu, s, logScale);
    // Each bound's density over the mass, and its standardized value.
    const auto ratio = [&](double z) { return std::isfinite(z) ? std::exp(-0.5 * z * z - win.logMass) : 0.0; };
    const auto zTerm = [&](double z) { return std::isfinite(z) ? std::fabs(z) * ratio(z) : 0.0; };
    const double ends = ratio(win.za) + ratio(win.zb), zEnds = zTerm(win.za) + zTerm(win.zb);
    const double e = std::fabs(t) + std::fabs(mu);
    return {1.0 + 0.5 * std::fabs(std::log(v)) + e * e / (2.0 * v) + std::fabs(win.logMass) + std::fabs(t),
            slope * (e / v + ends / s + 1.0), (1.0 + e * e / v + zEnds) / phi,
            closedFormLogDensity(family, y, mu, phi, w, true)};
}

double meanAt(const Family& family, double eta)
{
    return static_cast<double>(closedform::inverseLink(family.link, family.power, eta));
}
// The components' coefficients: on the log link gentler slopes, which keep every mean
// of the rows near the window (a mean far beyond it makes the Hessian so sensitive to
// the last bit of the mean that the vector exponential's rounding alone moves its sums
// by more than the ulps the test allows); on the power, reciprocal and
// reciprocal-square links predictors that stay positive over the rows' x in [-2, 6.2];
// the lognormal's means on the log link inside its window's logarithms.
const double kLogLinkMeans[] = {0.4, 0.15, -0.3, 0.25, 0.8, -0.1};
const double kLogLinkLogMeans[] = {-0.5, 0.1, 0.0, 0.05, -0.3, -0.05};
const double kPositiveMeans[] = {1.5, 0.1, 1.0, 0.05, 2.0, -0.15};
const double* coefficientsOf(const Family& family)
{
    if (family.link == LINK_POWER || family.link == LINK_RECIPROCAL || family.link == LINK_RECIPROCAL_SQUARE)
        return kPositiveMeans;
    if (family.link == LINK_LOG && family.dist == DIST_TRUNCATED_LOGNORMAL) return kLogLinkLogMeans;
    return family.link == LINK_LOG && family.dist != DIST_TRUNCATED_NEGATIVE_BINOMIAL ? kLogLinkMeans
                                                                                      : runtest::kScaledMeans;
}

using runtest::Design;

// The fixture of runtest::ScaledRuns with the statement's window.
class TruncatedRuns : public runtest::ScaledRuns {
public:
    TruncatedRuns(const Truncated& t, int32_t K, bool withConstant, Design design = Design::NONE, bool offsets = false)
        : ScaledRuns(t.family, K, withConstant, design, {closedFormLogDensity, absoluteTerms, meanAt, coefficientsOf},
                     offsets)
    {
        model().spec.truncLower = t.lower;
        model().spec.truncUpper = t.upper;
    }
};

// n ordinary rows: x from -2 up in steps of 0.37 over a cycle of 23 and responses around
// the components' means, z itself on the identity link and e^z on the log link (e^(z / 2)
// for the lognormal), held inside the window (so that some lie on its bounds); the
// negative binomial's counts 1 + 2 e^z rounded down.
std::vector<Row> ordinaryRows(const Truncated& t, int32_t n)
{
    std::vector<Row> rows;
    const double lower = engIsMissing(t.lower) ? -HUGE_VAL : t.lower;
    const double upper = engIsMissing(t.upper) ? HUGE_VAL : t.upper;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * (i % 23);
        const double z = 0.3 + 0.4 * x + 0.6 * std::sin(1.7 * i) + (i % 2 ? 0.4 : -0.5);
        const uint32_t dist = t.family.dist;
        double y = dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL ? 1.0 + std::floor(2.0 * std::exp(z))
                   : dist == DIST_TRUNCATED_LOGNORMAL       ? std::exp(0.5 * z)
                   : t.family.link == LINK_LOG              ? std::exp(z)
                                                            : z;
        rows.push_back(row(std::clamp(y, lower, upper), x));
    }
    return rows;
}

using runtest::weightedRows;
using runtest::withRows;

const Truncated& familyNamed(const char* name)
{
    for (const Truncated& t : kFamilies)
        if (std::string(t.family.name) == name) return t;
    return kFamilies[0];
}

// A row whose mean leaves what the runs take or whose terms leave the doubles, put in
// the middle of a group of four of ordinary rows (at row `at`): a negative predictor on
// the reciprocal link (a negative mean, x = -17 where 1.5 + 0.1 x is the first
// component's predictor) and on the power link (no mean), a power link's predictor
// below epsilon (x = -15 + 1e-13), means near e^405 and e^675 on the log link
// (x = 2700) and near 1e302 on the power link (x = 1e152), whose squared distances
// from the response overflow.
struct OutOfRange {
    std::string name;
    const Truncated* family;
    int32_t K;
    size_t at;
    double y, x;
};

std::vector<OutOfRange> outOfRangeBlocks()
{
    const Truncated* reciprocal = &familyNamed("normal_reciprocal");
    const Truncated* power = &familyNamed("normal_power");
    return {
        {"normal_reciprocal_negative_mean", reciprocal, 3, 5, 1.1, -17.0},
        {"normal_power_negative_predictor", power, 2, 6, 1.1, -17.0},
        {"normal_power_predictor_below_epsilon", power, 3, 9, 1.1, -15.0 + 1e-13},
        {"normal_log_squares_overflow", &familyNamed("normal_log"), 3, 5, 1.1, 2700.0},
        {"normal_power_squares_overflow", power, 3, 6, 1.1, 1e152},
    };
}

struct TruncatedCase {
    std::string name;
    Truncated family;
    int32_t K;
    bool withConstant;
    std::vector<Row> rows;
    Design design = Design::NONE;
    bool offsets = false;  // the model has the rows' offsets
};

void PrintTo(const TruncatedCase& c, std::ostream* out) { *out << c.name; }

// A response inside the window of every family, and one outside it (for the negative
// binomial, a count of 0).
double inside(const Truncated& t)
{
    return t.family.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL ? 2.0 : engIsMissing(t.lower) ? 0.0 : t.lower + 0.1;
}
double outside(const Truncated& t)
{
    if (t.family.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL) return 0.0;
    return engIsMissing(t.upper) ? t.lower - 0.5 : t.upper + 0.5;
}

std::vector<TruncatedCase> cases()
{
    std::vector<TruncatedCase> all;
    for (const Truncated& f : kFamilies) {
        const auto add = [&](const std::string& name, int32_t K, bool constant, std::vector<Row> rows,
                             Design design = Design::NONE) {
            all.push_back({std::string(f.family.name) + "_" + name, f, K, constant, std::move(rows), design});
        };
        const double y = inside(f);
        add("ordinary", 2, true, ordinaryRows(f, 23));
        add("one_component", 1, true, ordinaryRows(f, 23));
        add("one_component_weights_and_frequencies", 1, false,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)},
                                           {13, row(y, -1.0, 0.5, 2.0)}}));
        add("one_component_responses_outside_the_window", 1, true,
            withRows(ordinaryRows(f, 15), {{5, row(outside(f), 0.5)}, {10, row(outside(f), -1.0)}}));
        add("without_constants", 3, false, ordinaryRows(f, 23));
        add("long_block", 2, true, ordinaryRows(f, 203));
        add("weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)},
                                           {13, row(y, -1.0, 0.5, 2.0)}}));
        add("weights_in_a_long_block", 3, false, weightedRows(ordinaryRows(f, 131)));
        add("zero_and_missing_weights", 2, true,
            withRows(ordinaryRows(f, 17), {{0, row(y, 0.5, 0.0)}, {5, row(y, 0.1, -1.0)}, {16, row(y, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 3, true,
            withRows(ordinaryRows(f, 13), {{1, row(y, 0.5, 1.0, 1.0, 0)}, {10, row(y, 0.5, 1.0, 1.0, 0)}}));
        add("responses_outside_the_window", 2, true,
            withRows(ordinaryRows(f, 15), {{5, row(outside(f), 0.5)}, {10, row(outside(f), -1.0)}}));
        add("missing_response_fails", 2, true, withRows(ordinaryRows(f, 12), {{6, row(MISSING_DOT, 0.5)}}));
        add("missing_frequency_fails", 3, true, withRows(ordinaryRows(f, 11), {{5, row(y, 0.5, 1.0, MISSING_DOT)}}));
        add("missing_design_fails", 2, true, withRows(ordinaryRows(f, 11), {{6, row(y, kNaN)}}));
        add("intercept_weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)}}),
            Design::INTERCEPT);
        // Rows with offsets (log exposures; a missing one fails its row), packed as well.
        const std::string name = std::string(f.family.name) + "_offsets_";
        all.push_back({name + "weights_and_frequencies", f, 3, true,
                       runtest::withOffsets(withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}})),
                       Design::INTERCEPT, true});
        all.push_back({name + "missing_fails", f, 2, true, runtest::withOffsets(ordinaryRows(f, 13), {{6, MISSING_DOT}}),
                       Design::NONE, true});
        all.push_back({name + "one_component", f, 1, true, runtest::withOffsets(ordinaryRows(f, 23)), Design::NONE, true});
    }
    // A window far in the components' tails: the lower bound some 30 deviations above
    // every mean (x = -60 and -70), where the mass comes from the upper tails and the
    // ratios of the bound's density to it stay finite.
    for (const OutOfRange& o : outOfRangeBlocks())
        all.push_back({o.name, *o.family, o.K, true, withRows(ordinaryRows(*o.family, 15), {{o.at, row(o.y, o.x)}})});
    const Truncated& lowerOnly = kFamilies[1];
    all.push_back({"normal_window_far_in_the_tail", lowerOnly, 2, true,
                   withRows(ordinaryRows(lowerOnly, 15), {{5, row(1.3, -60.0)}, {6, row(2.0, -70.0)}})});
    return all;
}

constexpr double kUlps = 16;
constexpr double kHessianUlps = 32;

class TruncatedRunCases : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const TruncatedCase& c = GetParam();
    TruncatedRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const TruncatedRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(TruncatedRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const TruncatedCase& c = GetParam();
    TruncatedRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const TruncatedRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), kHessianUlps);
}

// After a block taken whole in runs the workspace and the blocks hold the last row's
// values as the general path leaves them; packed rows give the stored rows' sums to the
// bit.
TEST_P(TruncatedRunCases, LastRowValuesAndPackedRowsAreTheGeneralPaths)
{
    const TruncatedCase& c = GetParam();
    TruncatedRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TruncatedRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<TruncatedCase>& info) { return info.param.name; });

// Rows with weights and frequencies, every one of them ordinary.
std::vector<Row> derivativeRows(const Truncated& t)
{
    std::vector<Row> rows = ordinaryRows(t, 27);
    rows[3].w = 2.0;
    rows[4].f = 3.0;
    rows[10].w = 0.5;
    rows[11].f = 2.0;
    return rows;
}

// The objective and gradient of a pass in runs are the closed-form mixture log
// likelihood and its central differences, and the Hessian the central differences of
// the gradient: in both builds, for every family, K = 1 to 3.
TEST(TruncatedRuns, ObjectiveGradientAndHessianAreTheClosedFormsAndTheirDerivatives)
{
    for (const Truncated& t : kFamilies) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << t.family.name << ", K " << K);
            TruncatedRuns runs(t, K, true);
            runtest::expectClosedFormAndItsDerivatives(runs, derivativeRows(t));
            runtest::expectHessianIsTheDerivative(runs, derivativeRows(t));
        }
    }
}

// Rows whose window lies far in a component's tail raise no overflow or division by
// zero in either build, as the general path raises none, and the runs take every row
// with the general path's sums: means 20 to 100 deviations below a lower bound (the
// bound's tails from the distribution function's series) and, in the same groups,
// rows near the window.
TEST(TruncatedRuns, FarOutRowsRaiseNoFault)
{
    const Truncated& lowerOnly = kFamilies[1];
    std::vector<Row> rows;
    for (int32_t i = 0; i < 12; ++i) rows.push_back(row(1.2 + 0.3 * (i % 3), i % 2 ? -40.0 - 5.0 * i : 0.5));
    // Bounds about 50 to 100 deviations out, where the log tail drops below -1000: the
    // vector exponential of such a tail raises the overflow flag in bands of its argument.
    for (double x = -100.0; x > -140.0; x -= 0.5) rows.push_back(row(1.3, x));
    TruncatedRuns runs(lowerOnly, 2, true);
    std::feclearexcept(FE_ALL_EXCEPT);
    const TruncatedRuns::Sums general = runs.pass(rows, false);
    ASSERT_EQ(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO), 0);
    ASSERT_TRUE(std::isfinite(general.objective));
    const TruncatedRuns::Sums magnitude = runs.magnitudes(rows, general.statuses);
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        std::feclearexcept(FE_ALL_EXCEPT);
        const TruncatedRuns::Sums inRuns = runs.pass(rows, true);
        const TruncatedRuns::Sums hessian = runs.hessianPass(rows, true).sums;
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO), 0);
        EXPECT_EQ(inRuns.inRuns, static_cast<int64_t>(rows.size()));
        EXPECT_EQ(hessian.inRuns, static_cast<int64_t>(rows.size()));
        runtest::expectSumsAgree(inRuns, general, magnitude, kUlps);
    }
}

// A block with a row whose mean leaves what the runs take or whose terms leave the
// doubles raises in runs the general path's fault flags, in either build and pass.
TEST(TruncatedRuns, OutOfRangeRowsRaiseTheGeneralPathsFlags)
{
    for (const OutOfRange& o : outOfRangeBlocks()) {
        SCOPED_TRACE(o.name);
        TruncatedRuns runs(*o.family, o.K, true);
        runtest::expectRunsRaiseTheGeneralPathsFlags(runs, withRows(ordinaryRows(*o.family, 15), {{o.at, row(o.y, o.x)}}));
    }
}

// Passes of other shapes take nothing in runs: these distributions on other links (the
// generalized logit among them), a
// scale that is not a positive number, components whose windows differ.
TEST(TruncatedRuns, TakeNothingInPassesOfOtherShapes)
{
    const auto taken = [](TruncatedRuns& runs, const std::vector<Row>& rows) {
        likPreparePass(&runs.worker());
        return likPlainRowRun(&runs.worker(), reinterpret_cast<const uint8_t*>(rows.data()), 8, kWidth);
    };
    for (const Truncated& t : kFamilies) {
        TruncatedRuns runs(t, 2, true);
        EXPECT_EQ(taken(runs, ordinaryRows(t, 8)), 8) << t.family.name;
    }
    const struct {
        const Truncated& family;
        uint32_t link;
    } otherLinks[] = {{kFamilies[0], LINK_GENERALIZED_LOGIT}, {kFamilies[4], LINK_GENERALIZED_LOGIT},
                      {kFamilies[5], LINK_GENERALIZED_LOGIT}};
    for (const auto& other : otherLinks) {
        SCOPED_TRACE(::testing::Message() << other.family.family.name << " on link " << other.link);
        TruncatedRuns runs(other.family, 2, true);
        runs.model().spec.link = other.link;
        EXPECT_EQ(taken(runs, ordinaryRows(other.family, 8)), 0);
    }
    for (const Truncated& t : kFamilies) {
        for (const double phi : {0.0, -1.0, kNaN, HUGE_VAL}) {
            SCOPED_TRACE(::testing::Message() << t.family.name << ", phi " << phi);
            TruncatedRuns runs(t, 2, true);
            runs.theta()[5] = phi;  // the second component's scale
            EXPECT_EQ(taken(runs, ordinaryRows(t, 8)), 0);
        }
    }
    {
        // The second component a model of its own with another window.
        TruncatedRuns runs(kFamilies[0], 2, true);
        ModelRecord other = runs.model();
        other.spec.truncUpper = 3.0;
        runs.worker().workspace->blocks[1].model = &other;
        EXPECT_EQ(taken(runs, ordinaryRows(kFamilies[0], 8)), 0);
    }
}

}  // namespace
