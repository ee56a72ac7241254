// Runs of count rows through a link other than the canonical one (Poisson,
// zero-truncated Poisson, geometric, exponential, binomial and binary regressions on
// every link of a single response, the cumulative codes as their ordinary links), in
// both builds of their kernel:
// for a table of (family, link) and blocks (ordinary rows, weights, frequencies, zero
// and missing weights, invalid rows, rows whose mean leaves the range where the run
// takes them, in the middle of a group of four, K = 2 and 3) the worker's way of taking
// a block gives the objective, gradient, component log likelihoods and Hessian that the
// general path gives, within a few ulps of the sums' magnitude, and fails at the same
// row; packed rows give the stored rows' sums. Independently of the engine, the
// objective of a pass in runs is the mixture log likelihood written here from the
// closed-form densities, its gradient the central differences of that log likelihood
// and its Hessian their second differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/count_runs_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/support/variant_agreement.h"

namespace {

using countrun::CountRow;
using countrun::CountRuns;
using countrun::kWidth;
using countrun::Link;
using countrun::row;
using countrun::withRows;
using runtest::Design;

constexpr double kLogits[] = {0.3, -0.2};

// The coefficients (intercept, slope) of three components, for x in [-1.5, 1.5]: positive
// predictors where the link needs them (identity and power links), negative ones for a
// probability on the log link.
constexpr double kPositive[] = {2.0, 0.5, 4.0, -1.0, 1.0, 0.3};
constexpr double kAnySign[] = {0.5, 0.3, 1.5, -0.2, -0.3, 0.6};
constexpr double kNegative[] = {-1.0, 0.3, -2.0, -0.5, -0.8, 0.2};
constexpr double kAround[] = {-0.5, 1.0, 0.5, -0.8, 0.2, 0.3};
// Probabilities from 0.15 to 0.825 on the identity link.
constexpr double kProbability[] = {0.5, 0.2, 0.3, 0.1, 0.6, -0.15};
// Predictors from 0.8 to 1.275: means eta^10 from 0.1 to 11.4.
constexpr double kNearOne[] = {1.1, 0.1, 1.2, -0.05, 0.95, 0.1};
// Predictors from 1.25 to 4.5: probabilities 1 / eta and 1 / sqrt(eta) inside (0, 1).
constexpr double kAboveOne[] = {2.0, 0.5, 3.0, -1.0, 1.8, 0.3};

// A family on a link: its coefficients, the x of a row whose first component's mean
// leaves the range the run takes, and the x of one whose first component's mean
// overflows (NaN: the case has none).
struct FamilyLink {
    const char* name;
    uint32_t dist;
    Link link;
    const double* means;
    double edgeX;
    double overflowX = std::numeric_limits<double>::quiet_NaN();
};

constexpr double kNoEdge = std::numeric_limits<double>::quiet_NaN();

const FamilyLink kFamilyLinks[] = {
    // eta = 2 + 0.5 x is -3 at x = -10: a negative mean.
    {"poisson_identity", DIST_POISSON, {LINK_IDENTITY, 0.0}, kPositive, -10.0},
    {"poisson_sqrt", DIST_POISSON, {LINK_POWER, 0.5}, kPositive, kNoEdge},
    {"poisson_power_minus_one", DIST_POISSON, {LINK_POWER, -1.0}, kPositive, kNoEdge},
    {"poisson_power_cube_root", DIST_POISSON, {LINK_POWER, 1.0 / 3.0}, kPositive, kNoEdge},
    // A power below epsilon is the log link; eta = 0.5 + 0.3 x: a mean below epsilon.
    {"poisson_power_zero", DIST_POISSON, {LINK_POWER, 1e-14}, kAnySign, -200.0, 2700.0},
    // eta = -1 + 0.3 x is 2 at x = 10: a probability above 1.
    // It is 809 at x = 2700, past the exponential's range.
    {"binomial_log", DIST_BINOMIAL, {LINK_LOG, 0.0}, kNegative, 10.0, 2700.0},
    // eta = -0.5 + x is 4.5 at x = 5: 1 - mu = e^-90, below epsilon; and 800 at 800.5.
    {"binomial_cloglog", DIST_BINOMIAL, {LINK_CLOGLOG, 0.0}, kAround, 5.0, 800.5},
    // eta = -4.5 at x = -4: mu = e^-90; -800 at x = -799.5, where e^-eta overflows.
    {"binomial_loglog", DIST_BINOMIAL, {LINK_LOGLOG, 0.0}, kAround, -4.0, -799.5},
    {"binary_log", DIST_BINARY, {LINK_LOG, 0.0}, kNegative, 10.0, 2700.0},
    {"binary_cloglog", DIST_BINARY, {LINK_CLOGLOG, 0.0}, kAround, 5.0, 800.5},
    {"binary_loglog", DIST_BINARY, {LINK_LOGLOG, 0.0}, kAround, -4.0, -799.5},
    // eta = -0.5 + x is 7.4 at x = 7.9: 1 - Phi(7.4) = 6.8e-14, below epsilon.
    {"binomial_probit", DIST_BINOMIAL, {LINK_PROBIT, 0.0}, kAround, 7.9},
    // eta = -50.5 at x = -50: Phi is 0, and the group lies beyond the lanes' range.
    {"binary_probit", DIST_BINARY, {LINK_PROBIT, 0.0}, kAround, -50.0},
    // eta = 0.5 + 0.2 x is 1.1 at x = 3 and -0.1 at x = -3.
    {"binomial_identity", DIST_BINOMIAL, {LINK_IDENTITY, 0.0}, kProbability, 3.0},
    {"binary_identity", DIST_BINARY, {LINK_IDENTITY, 0.0}, kProbability, -3.0},
    // eta = 0.5 + 0.3 x: a mean below epsilon at x = -200, past the exponential's range at 2700.
    {"truncated_poisson_log", DIST_TRUNCATED_POISSON, {LINK_LOG, 0.0}, kAnySign, -200.0, 2700.0},
    {"truncated_poisson_identity", DIST_TRUNCATED_POISSON, {LINK_IDENTITY, 0.0}, kPositive, -10.0},
    {"geometric_log", DIST_GEOMETRIC, {LINK_LOG, 0.0}, kAnySign, -200.0, 2700.0},
    {"geometric_identity", DIST_GEOMETRIC, {LINK_IDENTITY, 0.0}, kPositive, kNoEdge},
    // A mean below epsilon, which the exponential's support leaves out.
    {"exponential_log", DIST_EXPONENTIAL, {LINK_LOG, 0.0}, kAnySign, -200.0},
    {"exponential_sqrt", DIST_EXPONENTIAL, {LINK_POWER, 0.5}, kPositive, kNoEdge},
    // Count means through the links of a probability: eta = -0.5 + x is -40.5 at x = -40,
    // a mean below epsilon (the logit of a count mean); and 800 at x = 800.5, where the
    // complementary log-log's e^eta overflows.
    {"poisson_logit", DIST_POISSON, {LINK_LOGIT, 0.0}, kAround, -40.0},
    {"poisson_probit", DIST_POISSON, {LINK_PROBIT, 0.0}, kAround, -50.0},
    {"poisson_cloglog", DIST_POISSON, {LINK_CLOGLOG, 0.0}, kAround, -40.0, 800.5},
    {"poisson_loglog", DIST_POISSON, {LINK_LOGLOG, 0.0}, kAround, -4.0, -799.5},
    {"poisson_cumulative_probit", DIST_POISSON, {LINK_CUMULATIVE_PROBIT, 0.0}, kAround, -50.0},
    // eta = 2 + 0.5 x is -3 at x = -10: a negative mean.
    {"poisson_reciprocal", DIST_POISSON, {LINK_RECIPROCAL, 0.0}, kPositive, -10.0},
    // The reciprocal square root has no inverse at eta = -3: the mean is missing.
    {"poisson_reciprocal_square", DIST_POISSON, {LINK_RECIPROCAL_SQUARE, 0.0}, kPositive, kNoEdge, -10.0},
    {"truncated_poisson_logit", DIST_TRUNCATED_POISSON, {LINK_CUMULATIVE_LOGIT, 0.0}, kAround, -40.0},
    {"truncated_poisson_reciprocal", DIST_TRUNCATED_POISSON, {LINK_RECIPROCAL, 0.0}, kPositive, -10.0},
    {"geometric_logit", DIST_GEOMETRIC, {LINK_LOGIT, 0.0}, kAround, -40.0},
    {"geometric_reciprocal_square", DIST_GEOMETRIC, {LINK_RECIPROCAL_SQUARE, 0.0}, kPositive, kNoEdge, -10.0},
    {"exponential_cloglog", DIST_EXPONENTIAL, {LINK_CUMULATIVE_CLOGLOG, 0.0}, kAround, -40.0, 800.5},
    {"exponential_reciprocal", DIST_EXPONENTIAL, {LINK_RECIPROCAL, 0.0}, kPositive, -10.0},
    // The power link of power 0.1, mu = eta^10: eta = 1.1 + 0.1 x is -1.9 at x = -30,
    // below epsilon, where the link's clamped logarithm gives a mean of 0; 1e39 at x =
    // 1e40, whose tenth power overflows.
    {"poisson_power_tenth", DIST_POISSON, {LINK_POWER, 0.1}, kNearOne, -30.0, 1e40},
    // Probabilities through the links of a mean: eta = 0.5 + 0.2 x is 1.1 at x = 3, a
    // probability of 1.21 on the power link of power 0.5; eta = 2 + 0.5 x is 0.5 at
    // x = -3, probabilities 2 and 1.41 on the reciprocal links.
    {"binomial_sqrt", DIST_BINOMIAL, {LINK_POWER, 0.5}, kProbability, 3.0},
    {"binary_sqrt", DIST_BINARY, {LINK_POWER, 0.5}, kProbability, 3.0},
    {"binomial_reciprocal", DIST_BINOMIAL, {LINK_RECIPROCAL, 0.0}, kAboveOne, -3.0},
    {"binary_reciprocal", DIST_BINARY, {LINK_RECIPROCAL, 0.0}, kAboveOne, -3.0},
    {"binomial_reciprocal_square", DIST_BINOMIAL, {LINK_RECIPROCAL_SQUARE, 0.0}, kAboveOne, -3.0},
    // The cumulative codes as their ordinary links: eta = -0.5 + x at x = 40 leaves
    // 1 - mu below epsilon.
    {"binomial_cumulative_logit", DIST_BINOMIAL, {LINK_CUMULATIVE_LOGIT, 0.0}, kAround, 40.0},
    {"binary_cumulative_probit", DIST_BINARY, {LINK_CUMULATIVE_PROBIT, 0.0}, kAround, 7.9},
    {"binary_cumulative_cloglog", DIST_BINARY, {LINK_CUMULATIVE_CLOGLOG, 0.0}, kAround, 5.0, 800.5},
    {"binomial_cumulative_loglog", DIST_BINOMIAL, {LINK_CUMULATIVE_LOGLOG, 0.0}, kAround, -4.0, -799.5},
};

// K regressions of a family on a link with the table's coefficients.
class LinkRuns : public CountRuns {
public:
    LinkRuns(const FamilyLink& f, int32_t K, bool withConstant, Design design = Design::NONE)
        : CountRuns(f.dist, K, withConstant, f.link, f.means, kLogits, design)
    {
    }
};

// The family's response of row i.
double response(uint32_t dist, int32_t i, double trials)
{
    switch (dist) {
    case DIST_BINARY: return (i * 5) % 3;  // 2 is an event
    case DIST_BINOMIAL: return (i * 3) % (static_cast<int32_t>(trials) + 1);
    case DIST_EXPONENTIAL: return 0.2 + 0.45 * ((i * 7) % 9);
    case DIST_TRUNCATED_POISSON: return 1 + (i * 7) % 9;
    default: return (i * 7) % 9;
    }
}

// n ordinary rows: x from -1.5 to 1.5 in steps of 0.3 over and over, binomial trials 4
// to 8.
std::vector<CountRow> ordinaryRows(uint32_t dist, int32_t n)
{
    std::vector<CountRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double trials = 4 + i % 5;
        rows.push_back(row(response(dist, i, trials), -1.5 + 0.3 * (i % 11), 1.0, 1.0, trials));
    }
    return rows;
}

// The rows with the weight and frequency of some of them changed.
std::vector<CountRow> reweighted(std::vector<CountRow> rows, std::initializer_list<std::array<double, 3>> changes)
{
    for (const auto& [at, w, f] : changes) {
        rows[static_cast<size_t>(at)].w = w;
        rows[static_cast<size_t>(at)].f = f;
    }
    return rows;
}

struct LinkCase {
    std::string name;
    const FamilyLink* family;
    int32_t K;
    bool withConstant;
    std::vector<CountRow> rows;
    Design design = Design::NONE;
    bool endsRuns = false;  // a row of the block is one the runs leave to the general path
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

std::vector<LinkCase> cases()
{
    std::vector<LinkCase> all;
    for (const FamilyLink& f : kFamilyLinks) {
        const uint32_t d = f.dist;
        const auto add = [&](const std::string& name, int32_t K, bool constant, std::vector<CountRow> rows,
                             Design design = Design::NONE, bool endsRuns = false) {
            all.push_back({std::string(f.name) + "_" + name, &f, K, constant, std::move(rows), design, endsRuns});
        };
        add("ordinary", 2, true, ordinaryRows(d, 23));
        add("without_constants", 3, false, ordinaryRows(d, 23));
        add("weights_and_frequencies", 3, true,
            reweighted(ordinaryRows(d, 21),
                       {{2, 2.5, 1.0}, {3, 0.25, 3.0}, {9, 1.0, 0.0}, {12, 0.5, 2.0}, {13, 4.0, 0.5}}));
        add("weights_in_every_row", 2, true, [&] {
            std::vector<CountRow> rows = ordinaryRows(d, 24);
            for (size_t i = 0; i < rows.size(); ++i) rows[i].w = 0.5 + 0.25 * static_cast<double>(i % 4);
            return rows;
        }());
        add("zero_and_missing_weights", 2, true,
            reweighted(ordinaryRows(d, 17), {{0, 0.0, 1.0}, {5, -1.0, 1.0}, {16, MISSING_DOT, 1.0}}));
        add("invalid_rows", 3, true, [&] {
            std::vector<CountRow> rows = ordinaryRows(d, 13);
            rows[1].valid[0] = rows[6].valid[0] = 0;
            return rows;
        }());
        add("missing_response_fails", 2, true, withRows(ordinaryRows(d, 12), {{9, row(MISSING_DOT, 0.5)}}));
        add("intercept_long_block", 2, true, ordinaryRows(d, 203), Design::INTERCEPT);
        // One component: the regression alone, no mixing.
        add("one_component", 1, true, ordinaryRows(d, 23));
        add("one_component_weights_and_frequencies", 1, false,
            reweighted(ordinaryRows(d, 21),
                       {{2, 2.5, 1.0}, {3, 0.25, 3.0}, {9, 1.0, 0.0}, {12, 0.5, 2.0}, {13, 4.0, 0.5}}));
        add("one_component_intercept_long_block", 1, true, ordinaryRows(d, 203), Design::INTERCEPT);
        if (!std::isnan(f.edgeX)) {
            // Rows 6 and 13, each in the middle of a group of four, end the runs.
            std::vector<CountRow> rows = ordinaryRows(d, 23);
            rows[6].x = rows[13].x = f.edgeX;
            add("mean_leaves_its_range_mid_group", 2, true, rows, Design::NONE, true);
            add("mean_leaves_its_range_mid_group_k3", 3, true, rows, Design::INTERCEPT, true);
            add("one_component_mean_leaves_its_range_mid_group", 1, true, rows, Design::NONE, true);
        }
        if (!std::isnan(f.overflowX)) {
            // Row 10 fails: its mean is missing; the rows before it go in runs.
            std::vector<CountRow> rows = ordinaryRows(d, 23);
            rows[10].x = f.overflowX;
            add("mean_overflows_fails", 2, true, rows);
            add("one_component_mean_overflows_fails", 1, true, rows);
        }
    }
    return all;
}

constexpr double kUlps = 16;

class LinkRunCases : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const LinkCase& c = GetParam();
    LinkRuns runs(*c.family, c.K, c.withConstant, c.design);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    const CountRuns::Sums magnitude = runs.magnitudes(c.rows, general.statuses);
    std::vector<CountRuns::Sums> builds;
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        builds.push_back(runs.pass(c.rows, true));
    }
    for (size_t i = 0; i < builds.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "generic build" : "full build");
        EXPECT_GT(builds[i].inRuns, 0);
        if (c.endsRuns) {
            EXPECT_EQ(builds[i].inRuns, static_cast<int64_t>(c.rows.size()) - 2);
        }
        runtest::expectSumsAgree(builds[i], general, magnitude, kUlps);
    }
    if (builds.size() < 2) GTEST_SKIP() << "the processor cannot run the full build";
    EXPECT_EQ(builds[1].inRuns, builds[0].inRuns);
    SCOPED_TRACE("the two builds");
    runtest::expectSumsAgree(builds[1], builds[0], magnitude, kUlps);
}

TEST_P(LinkRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const LinkCase& c = GetParam();
    LinkRuns runs(*c.family, c.K, c.withConstant, c.design);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(LinkRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const LinkCase& c = GetParam();
    LinkRuns runs(*c.family, c.K, c.withConstant, c.design);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

// After a block of a gradient or a Hessian pass, the workspace and the blocks hold the
// last row's values as the general path leaves them, to the last bits but those of the
// vector exponential and logarithm in the full build.
TEST_P(LinkRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const LinkCase& c = GetParam();
    LinkRuns runs(*c.family, c.K, c.withConstant, c.design);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

// The runs raise the overflow and division-by-zero flags the general path raises over
// the block, none where it raises none, in gradient and Hessian passes of both builds:
// means that leave their range or overflow in the middle of a group of four among them.
TEST_P(LinkRunCases, RunsRaiseTheGeneralPathsFlags)
{
    const LinkCase& c = GetParam();
    LinkRuns runs(*c.family, c.K, c.withConstant, c.design);
    runtest::expectRunsRaiseTheGeneralPathsFlags(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LinkRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// The log density of a row, with its constants, from the distribution's definition.
double referenceLogDensity(uint32_t dist, const CountRow& r, double mu)
{
    const double y = r.y, w = r.w;
    switch (dist) {
    case DIST_POISSON: return w * (y * std::log(mu) - mu - std::lgamma(y + 1.0));
    case DIST_BINOMIAL:
        return w * (std::lgamma(r.n + 1.0) - std::lgamma(y + 1.0) - std::lgamma(r.n - y + 1.0) + y * std::log(mu) +
                    (r.n - y) * std::log1p(-mu));
    case DIST_BINARY: return w * std::log(y != 0.0 ? mu : 1.0 - mu);
    case DIST_TRUNCATED_POISSON: return w * (y * std::log(mu) - std::lgamma(y + 1.0) - std::log(std::expm1(mu)));
    case DIST_GEOMETRIC: {
        // The negative binomial of mean mu and k = w successes.
        const double k = w;
        return std::lgamma(y + k) - std::lgamma(k) - std::lgamma(y + 1.0) + y * std::log(mu / (mu + k)) +
               k * std::log(k / (mu + k));
    }
    default: {
        // The gamma of shape w and scale mu / w.
        const double scale = mu / w;
        return (w - 1.0) * std::log(y) - y / scale - std::lgamma(w) - w * std::log(scale);
    }
    }
}

// Minus the mixture log likelihood of the rows at the parameters theta (K regressions
// on (1, x), then the logits against the last component), each row's term times its
// frequency.
double referenceObjective(const FamilyLink& f, int32_t K, const double* theta, const std::vector<CountRow>& rows)
{
    std::vector<double> logPrior(static_cast<size_t>(K));
    double total = 1.0;
    for (int32_t j = 0; j < K - 1; ++j) total += std::exp(theta[2 * K + j]);
    for (int32_t k = 0; k < K; ++k)
        logPrior[static_cast<size_t>(k)] = (k < K - 1 ? theta[2 * K + k] : 0.0) - std::log(total);
    double objective = 0.0;
    for (const CountRow& r : rows) {
        std::vector<double> lambda(static_cast<size_t>(K));
        for (int32_t k = 0; k < K; ++k) {
            const double mu = countrun::inverseLink(f.link, theta[2 * k] * r.one + theta[2 * k + 1] * r.x);
            lambda[static_cast<size_t>(k)] = logPrior[static_cast<size_t>(k)] + referenceLogDensity(f.dist, r, mu);
        }
        const double top = *std::max_element(lambda.begin(), lambda.end());
        double sum = 0.0;
        for (const double l : lambda) sum += std::exp(l - top);
        objective -= r.f * (top + std::log(sum));
    }
    return objective;
}

// The objective, gradient and Hessian of a pass taken in runs, every row in them, are
// the reference log likelihood's, its central differences and its second differences,
// in both builds, for K = 1 to 3, with weights and frequencies.
TEST(LinkRuns, PassesAreTheReferenceLikelihoodAndItsDerivatives)
{
    for (const FamilyLink& f : kFamilyLinks) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << f.name << ", K " << K);
            LinkRuns runs(f, K, true);
            const std::vector<CountRow> rows =
                reweighted(ordinaryRows(f.dist, 27), {{3, 2.0, 1.0}, {4, 1.0, 3.0}, {10, 0.5, 1.0}, {17, 1.5, 2.0}});
            runtest::expectPassesAreTheReferenceAndItsDerivatives(
                runs, rows, [&](const double* theta) { return referenceObjective(f, K, theta, rows); });
        }
    }
}

// A pass without second derivatives forms none, and the mixture's exponential sees no
// argument far below its range: on the power link of power 2 a predictor of 1e160 (eta^2
// past the double range, the two components' log densities 1e80 apart) raises no
// overflow in either build, as the general path raises none, and the runs take the rows
// with the general path's sums; a single regression's rows as well.
TEST(LinkRuns, LargeMeansRaiseNoOverflowOutsideAHessianPass)
{
    constexpr double kLarge[] = {2.0, 0.5, 1.0, 0.3};
    const Link link{LINK_POWER, 2.0};
    for (const int32_t K : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "K " << K);
        CountRuns runs(DIST_POISSON, K, true, link, kLarge, kLogits);
        std::vector<CountRow> rows;
        for (int i = 0; i < 9; ++i) {
            const double x = (1.0 + 0.25 * i) * 1e160;
            const double mean = std::sqrt(0.5 * x);
            rows.push_back(row(std::floor(mean * (0.9 + 0.05 * (i % 4))), x, 1.0, 1.0, 1.0));
        }
        std::feclearexcept(FE_ALL_EXCEPT);
        const CountRuns::Sums general = runs.pass(rows, false);
        ASSERT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
        ASSERT_TRUE(std::isfinite(general.objective));
        const CountRuns::Sums magnitude = runs.magnitudes(rows, general.statuses);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            std::feclearexcept(FE_ALL_EXCEPT);
            const CountRuns::Sums inRuns = runs.pass(rows, true);
            EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
            EXPECT_EQ(inRuns.inRuns, static_cast<int64_t>(rows.size()));
            runtest::expectSumsAgree(inRuns, general, magnitude, kUlps);
        }
    }
}

// A pass whose blocks are not all on one link and power takes nothing in runs: a second
// model on another power, on another link, or on the canonical link.
TEST(LinkRuns, BlocksOnDifferentLinksTakeNothingInRuns)
{
    const struct {
        uint32_t dist;
        Link first, second;
        const double* means;
    } pairs[] = {
        {DIST_POISSON, {LINK_POWER, 0.5}, {LINK_POWER, 0.25}, kPositive},
        {DIST_POISSON, {LINK_POWER, 0.5}, {LINK_IDENTITY, 0.0}, kPositive},
        {DIST_BINARY, {LINK_LOG, 0.0}, {LINK_LOGIT, 0.0}, kNegative},
        {DIST_BINOMIAL, {LINK_CLOGLOG, 0.0}, {LINK_LOGLOG, 0.0}, kAround},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(::testing::Message() << "distribution " << pair.dist << ", links " << pair.first.code << " and "
                                          << pair.second.code);
        CountRuns runs(pair.dist, 2, true, pair.first, pair.means, kLogits);
        const std::vector<CountRow> rows = ordinaryRows(pair.dist, 8);
        const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
        WorkerContext& w = runs.worker();
        likPreparePass(&w);
        ASSERT_EQ(likPlainRowRun(&w, block, 8, kWidth), 8);
        ModelRecord other = *w.workspace->blocks[1].model;
        other.spec.link = pair.second.code;
        other.spec.linkPower = pair.second.power;
        other.canonicalLink = countrun::isCanonical(pair.dist, pair.second) ? 1 : 0;
        w.workspace->blocks[1].model = &other;
        likPreparePass(&w);
        EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
        EXPECT_EQ(runs.pass(rows, true).inRuns, 0);
    }
}

}  // namespace
