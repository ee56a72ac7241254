// Moment starting values against closed-form moments worked out in the test from the
// observations themselves, and the folded normal's moment equation against a
// bisection of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <numbers>
#include <vector>

#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "estimation/variants.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "minihost/minihost.h"
#include "engine/executor.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

// Absolute tolerance for results that take only a few double operations on values of order one.
// Tests whose result comes out of the optimizer allow 1e-6 to 1e-3 instead.
constexpr double kTight = 1e-12;

// A brace list with one number, such as {2.5}, leaves w at 1, so unweighted data can be written as
// plain values.
struct Obs {
    double y;
    double w = 1.0;  // weight x frequency
};

// The sums of the data summary pass, from the observations.
ResponseSummary summarize(const std::vector<Obs>& data)
{
    ResponseSummary r{};
    // Zero would be a real total, so an absent one is marked missing. Tests that need event or
    // trial totals assign them after this has run.
    r.eventTotal = r.trialTotal = MISSING_DOT;
    for (const Obs& o : data) {
        r.weightTotal += o.w;
        r.weightedSum += o.w * o.y;
        r.weightedSquares += o.w * o.y * o.y;
    }
    return r;
}

// Two-pass weighted mean, corrected sum of squares and sample standard deviation.
struct Reference {
    double mean, squares, sd, weights;
};

// The second pass sums squares about the finished mean, independently of the raw sums the tested
// code gets from summarize(). For {1, 2, 3} it gives mean 2, squares 2, weights 3 and sd sqrt(2 /
// 2) = 1. The total weight must differ from 0 for the mean and exceed 1 for a finite sd.
Reference reference(const std::vector<Obs>& data)
{
    Reference ref{0.0, 0.0, 0.0, 0.0};
    for (const Obs& o : data) {
        ref.weights += o.w;
        ref.mean += o.w * o.y;
    }
    ref.mean /= ref.weights;
    for (const Obs& o : data) ref.squares += o.w * (o.y - ref.mean) * (o.y - ref.mean);
    ref.sd = std::sqrt(ref.squares / (ref.weights - 1.0));
    return ref;
}

// Needs p strictly between 0 and 1; the ends give an infinity.
double logit(double p)
{
    return std::log(p / (1.0 - p));
}

// Runs the moment formulas on a model and state wired by hand, without an engine instance. A test
// calls use() to choose the family and fill the first summary, adjusts whatever else the case
// needs, then calls run() and reads eta and scale.
class MomentStartsTest : public ::testing::Test {
protected:
    MomentStartsTest()
    {
        tolerances.epsilon = TOL_EPSILON;
        state.options.tolerances = &tolerances;
        // Event levels are indexes from 0, so -1 says that none is chosen.
        state.eventLevel = -1;
        design.responseCount = 1;
        model.spec.design = &design;
        model.designEffects = &effects;
        model.summary = summaries;
        model.hasEffects = 1;  // the intercept
        // An offset of -1 means the model has no such block in the parameter vector. Together with
        // the null fit vector this keeps the results in the two outputs alone.
        model.meanOffset = -1;
        model.scaleOffset = -1;
        summaries[0].eventTotal = summaries[0].trialTotal = MISSING_DOT;
        summaries[1].eventTotal = summaries[1].trialTotal = MISSING_DOT;
    }

    ~MomentStartsTest() override
    {
        // No instance owns these, so the fixture releases them. The pool exists only in the
        // categorical tests, and the optimizer library only once a folded normal run has loaded
        // it; elsewhere both are null.
        if (model.pool) model.pool->release(model.pool);
        if (state.optimizerLibrary) state.optimizerLibrary->release(state.optimizerLibrary);
    }

    void use(uint32_t dist, uint32_t link, bool scale, const std::vector<Obs>& data)
    {
        model.spec.dist = dist;
        model.spec.link = link;
        model.hasScale = scale ? 1 : 0;
        // Replaces the whole first summary, including its event, trial, level and log sums.
        // Anything a test sets there by hand must therefore come after use(), while the other
        // summaries, the offsets and tDf survive the call.
        summaries[0] = summarize(data);
    }

    // The generic build's values, which the full build's must match (unless a test
    // injects a failure, which only the first run meets).
    void run()
    {
        // A value that no test expects, so an output left unwritten fails the comparison instead
        // of passing with the result of an earlier run.
        eta = scale = 12345.0;
        generic::mleMomentStartValues(&state, &model, &eta, &scale);
        if (!compareBuilds || !fullBuildRuns()) return;
        double fullEta = 12345.0, fullScale = 12345.0;
        full::mleMomentStartValues(&state, &model, &fullEta, &fullScale);
        EXPECT_TRUE(buildsAgree(eta, fullEta, std::fabs(eta), 4));
        EXPECT_TRUE(buildsAgree(scale, fullScale, std::fabs(scale), 4));
    }

    // Cleared by tests that inject a counted failure: the generic run uses it up, and the full
    // build would then succeed and differ.
    bool compareBuilds = true;
    ToleranceOptions tolerances{};
    EngineState state{};
    DesignInfo design{};
    EffectTable effects{};
    // One summary per response, up to the three of the categorical tests. The model points at this
    // array, so changes made here reach the next run directly.
    ResponseSummary summaries[3]{};
    ModelRecord model{};
    double eta = 0.0;
    double scale = 0.0;
};

// The weights add up to 9 over six observations, so dividing by the count instead of the weight
// would show. The values are positive, as the log link and the gamma need, and the weighted mean
// is 23.65 / 9 = 2.628.
const std::vector<Obs> kSpread = {{0.4, 1.0}, {1.7, 2.0}, {2.2, 0.5}, {3.9, 1.5}, {5.1, 1.0}, {2.6, 3.0}};

TEST_F(MomentStartsTest, NormalInterceptOnly)
{
    use(DIST_NORMAL, LINK_IDENTITY, true, {{1.0}, {2.0}, {3.0}});
    run();
    EXPECT_NEAR(eta, 2.0, kTight);
    // The squares about the mean 2 add up to 2 and are divided by the full weight 3, not by 3 - 1,
    // which would give 1.
    EXPECT_NEAR(scale, 2.0 / 3.0, kTight);

    // Only the link changes; the summary from the first half is still in place.
    model.spec.link = LINK_LOG;
    run();
    EXPECT_NEAR(eta, std::log(2.0), kTight);
}

TEST_F(MomentStartsTest, EitherOutputMayBeAbsent)
{
    use(DIST_NORMAL, LINK_IDENTITY, true, {{1.0}, {2.0}, {3.0}});
    double only = 0.0;
    // A null output pointer skips that result, and the other must come out as in the test above.
    // The one variable takes each output in turn.
    mleMomentStartValues(&state, &model, &only, nullptr);
    EXPECT_NEAR(only, 2.0, kTight);
    mleMomentStartValues(&state, &model, nullptr, &only);
    EXPECT_NEAR(only, 2.0 / 3.0, kTight);
}

// Each family's moment formula, written out from the weighted moments of kSpread.
struct FamilyCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
    double tDf;
    // Plain function pointers, which the lambdas below convert to because they capture nothing.
    // Both receive the moments from reference(), so an expected value never passes through the
    // tested code.
    double (*eta)(const Reference&);
    double (*scale)(const Reference&);
};

class FamilyTest : public MomentStartsTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyTest, MatchesClosedForm)
{
    const FamilyCase& c = GetParam();
    use(c.dist, c.link, true, kSpread);
    // Set after use(), which leaves it alone. Only the t rows give it a value other than 0.
    model.spec.tDf = c.tDf;
    const Reference ref = reference(kSpread);
    run();
    EXPECT_NEAR(eta, c.eta(ref), 1e-11);
    EXPECT_NEAR(scale, c.scale(ref), 1e-11);
}

double meanOf(const Reference& r) { return r.mean; }
double logMeanOf(const Reference& r) { return std::log(r.mean); }
// Divides by the full weight, whereas sdOf uses the weight less one: 9 against 8 for kSpread. The
// two are not interchangeable in the formulas below.
double varianceOf(const Reference& r) { return r.squares / r.weights; }
double sdOf(const Reference& r) { return r.sd; }

// A t variable with df degrees has variance scale x df / (df - 2), so 5 degrees turn the variance
// into a scale by the factor 3/5. At 2 degrees that factor would be 0, and the row expects the
// variance unchanged. The exponential row shows the sample sd as the value left when no family
// formula replaces it.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyTest,
    ::testing::Values(
        FamilyCase{"Normal", DIST_NORMAL, LINK_IDENTITY, 0.0, meanOf, varianceOf},
        // Shape from the mean and the spread about it.
        FamilyCase{"Gamma", DIST_GAMMA, LINK_LOG, 0.0, logMeanOf,
                   [](const Reference& r) { return r.mean * r.mean / std::sqrt(varianceOf(r)); }},
        FamilyCase{"InverseGaussian", DIST_INVERSE_GAUSSIAN, LINK_IDENTITY, 0.0, meanOf,
                   [](const Reference& r) { return varianceOf(r) / (r.mean * r.mean * r.mean); }},
        FamilyCase{"Lognormal", DIST_LOGNORMAL, LINK_IDENTITY, 0.0,
                   [](const Reference& r) { return std::log(r.mean) - 0.5 * std::log1p(r.sd / r.mean); },
                   [](const Reference& r) { return std::log1p(r.sd / r.mean); }},
        FamilyCase{"T", DIST_T, LINK_IDENTITY, 5.0, meanOf,
                   [](const Reference& r) { return varianceOf(r) * 3.0 / 5.0; }},
        FamilyCase{"TFewDegrees", DIST_T, LINK_IDENTITY, 2.0, meanOf, varianceOf},
        FamilyCase{"OtherFamilyKeepsSd", DIST_EXPONENTIAL, LINK_LOG, 0.0, logMeanOf, sdOf}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

// Counts: the mean 2.716... lies below and above the sample sd as the data say.
TEST_F(MomentStartsTest, NegativeBinomialDispersion)
{
    const std::vector<Obs> wide = {{0.0}, {1.0}, {0.0}, {12.0}, {3.0}, {0.0}, {7.0}};
    use(DIST_NEGATIVE_BINOMIAL, LINK_LOG, true, wide);
    const Reference ref = reference(wide);
    ASSERT_GT(ref.sd, ref.mean);
    run();
    EXPECT_NEAR(eta, std::log(ref.mean), kTight);
    EXPECT_NEAR(scale, (ref.sd - ref.mean) / (ref.mean * ref.mean), kTight);

    // A spread at or below the mean has no overdispersion to match.
    const std::vector<Obs> narrow = {{4.0}, {5.0}, {6.0}, {5.0}};
    // Mean 5 against sd sqrt(2/3) = 0.816: the difference in the formula's numerator would be
    // negative, so the scale is set to exactly 1. The assertion makes sure the data really reach
    // this branch.
    ASSERT_LE(reference(narrow).sd, reference(narrow).mean);
    use(DIST_NEGATIVE_BINOMIAL, LINK_LOG, true, narrow);
    run();
    EXPECT_EQ(scale, 1.0);
}

TEST_F(MomentStartsTest, PoissonHasNoScale)
{
    use(DIST_POISSON, LINK_LOG, false, {{1.0}, {4.0}, {2.0}, {5.0}});
    run();
    EXPECT_NEAR(eta, std::log(3.0), kTight);
    // A model without a scale gets a missing value written over the starting number; the output is
    // not simply left alone.
    EXPECT_TRUE(engIsMissing(scale));
}

TEST_F(MomentStartsTest, LognormalWithoutPositiveMean)
{
    // The values add up to 0, and the log of a zero mean does not exist. Eta turns missing while
    // the scale keeps the sample sd, sqrt(1.5 / 2) = 0.866.
    use(DIST_LOGNORMAL, LINK_IDENTITY, true, {{-1.0}, {0.5}, {0.5}});
    run();
    EXPECT_TRUE(engIsMissing(eta));
    EXPECT_NEAR(scale, std::sqrt(1.5 / 2.0), kTight);
}

TEST_F(MomentStartsTest, BetaPrecision)
{
    const std::vector<Obs> shares = {{0.2}, {0.35}, {0.5}, {0.3}, {0.15}, {0.4}};
    // The mean is 0.3167 and the sd sqrt(1/60) = 0.1291. The same shares thus give a scale of
    // 6.746 under the logit link and 0.676 under the identity link.
    const Reference ref = reference(shares);
    // Under the logit link dmu/deta = mu(1 - mu), which the formula divides out.
    use(DIST_BETA, LINK_LOGIT, true, shares);
    run();
    EXPECT_NEAR(eta, logit(ref.mean), kTight);
    EXPECT_NEAR(scale, 1.0 / ref.sd - 1.0, 1e-10);
    // Under the identity link the derivative is 1.
    use(DIST_BETA, LINK_IDENTITY, true, shares);
    run();
    EXPECT_NEAR(eta, ref.mean, kTight);
    EXPECT_NEAR(scale, ref.mean * (1.0 - ref.mean) / ref.sd - 1.0, 1e-10);
}

TEST_F(MomentStartsTest, GeneralizedPoissonDispersion)
{
    const std::vector<Obs> counts = {{0.0}, {0.0}, {1.0}, {0.0}, {6.0}, {0.0}};
    const Reference ref = reference(counts);
    // Mean 7/6 = 1.167 and sd 2.401 select the overdispersed branch, with scale 0.5 log(2.058) =
    // 0.361. The second data set has mean 5 and sd 1, so it takes the other branch.
    ASSERT_LT(ref.mean, ref.sd);
    use(DIST_GENERALIZED_POISSON, LINK_LOG, true, counts);
    run();
    EXPECT_NEAR(eta, std::log(ref.mean), kTight);
    EXPECT_NEAR(scale, 0.5 * std::log(ref.sd / ref.mean), kTight);
    // Without overdispersion the scale stays the sample sd.
    use(DIST_GENERALIZED_POISSON, LINK_LOG, true, {{4.0}, {5.0}, {6.0}});
    run();
    EXPECT_NEAR(scale, 1.0, kTight);
}

// Weibull: for log Y, mean log(lambda) - gamma/k and sd (pi/sqrt 6)/k.
TEST_F(MomentStartsTest, WeibullFromLogMoments)
{
    const std::vector<Obs> times = {{0.7, 1.0}, {1.9, 2.0}, {3.4, 1.0}, {0.2, 0.5}, {2.5, 1.0}};
    use(DIST_WEIBULL, LINK_LOG, true, times);
    double n = 0.0, s1 = 0.0;
    for (const Obs& o : times) {
        n += o.w;
        s1 += o.w * std::log(o.y);
    }
    const double meanLog = s1 / n;
    double ss = 0.0;
    for (const Obs& o : times) ss += o.w * (std::log(o.y) - meanLog) * (std::log(o.y) - meanLog);
    // summarize() does not fill the sums over log y, so they are added here, after use() has reset
    // the summary.
    for (const Obs& o : times) {
        summaries[0].logWeightTotal += o.w;
        summaries[0].weightedLogSum += o.w * std::log(o.y);
        summaries[0].weightedLogSquares += o.w * std::log(o.y) * std::log(o.y);
    }
    // Solving sd = (pi / sqrt 6) / k for 1/k. The scale is this inverse shape rather than k, and
    // adding gamma / k back to the mean of the logs gives log(lambda), the predictor under the log
    // link.
    const double inverseShape = std::sqrt(ss / (n - 1.0)) * std::sqrt(6.0) / std::numbers::pi;
    run();
    EXPECT_NEAR(scale, inverseShape, 1e-10);
    EXPECT_NEAR(eta, meanLog + std::numbers::egamma * inverseShape, 1e-10);

    // A single unit of weight has no spread of its own.
    summaries[0].logWeightTotal = 1.0;
    run();
    EXPECT_TRUE(engIsMissing(eta));
}

TEST_F(MomentStartsTest, LevelizedEventShare)
{
    VariableInfo response{};
    response.levelized = 1;
    state.responseVariable = &response;
    int32_t counts[2] = {30, 70};
    // The empty data leave no weight and no sums, so the share can come only from the level
    // frequencies set next: level 1 holds 70 of 100, which gives 0.7.
    use(DIST_BINARY, LINK_LOGIT, false, {});
    summaries[0].levelCount = 2;
    summaries[0].levelFrequencies = counts;
    state.eventLevel = 1;
    run();
    EXPECT_NEAR(eta, logit(0.7), kTight);
    EXPECT_TRUE(engIsMissing(scale));
    model.spec.link = LINK_IDENTITY;
    run();
    EXPECT_NEAR(eta, 0.7, kTight);
    // Without an event level there is no mean.
    state.eventLevel = -1;
    run();
    EXPECT_TRUE(engIsMissing(eta));
}

TEST_F(MomentStartsTest, EventsOverTrials)
{
    VariableInfo trials{};
    state.trialsVariable = &trials;
    model.usesTrials = 1;
    // The plain mean of these responses is 2, which has no logit. The result must come from the
    // totals, 8 events over 20 trials = 0.4, and these are assigned after use() because it resets
    // them to missing.
    use(DIST_BINOMIAL, LINK_LOGIT, false, {{3.0}, {1.0}});
    summaries[0].eventTotal = 4.0 * 2.0;
    summaries[0].trialTotal = 10.0 * 2.0;
    run();
    EXPECT_NEAR(eta, logit(0.4), kTight);
}

TEST_F(MomentStartsTest, TwoResponseShare)
{
    design.responseCount = 2;
    use(DIST_BINOMIAL_CLUSTER, LINK_IDENTITY, false, {{3.0}, {1.0}});
    summaries[1] = summarize({{6.0}, {6.0}});
    run();
    // The first response adds up to 4 and the second to 12; the mean is the first's share of both
    // together, 0.25.
    EXPECT_NEAR(eta, 4.0 / 16.0, kTight);
}

TEST_F(MomentStartsTest, NoSummaryGivesMissing)
{
    use(DIST_NORMAL, LINK_IDENTITY, true, {{1.0}});
    // Without a summary both outputs are set to missing, unlike a failed buffer, which leaves them
    // as they were.
    model.summary = nullptr;
    run();
    EXPECT_TRUE(engIsMissing(eta));
    EXPECT_TRUE(engIsMissing(scale));
}

TEST_F(MomentStartsTest, SingleUnitOfWeight)
{
    // Too little weight for a spread: sd is 1 and the normal's variance about the mean 0.
    use(DIST_NORMAL, LINK_IDENTITY, true, {{2.5}});
    run();
    EXPECT_NEAR(eta, 2.5, kTight);
    // Compared exactly: the one observation is its own mean, so the spread is a true zero and not
    // a rounding remainder.
    EXPECT_EQ(scale, 0.0);
    // The gamma's shape would divide by that zero spread: the scale stays sd.
    use(DIST_GAMMA, LINK_LOG, true, {{2.5}});
    run();
    EXPECT_EQ(scale, 1.0);
}

// Beta-binomial: the precision g = alpha + beta solves r (g + 1) = (1 - p)(g + n), r
// the spread per expected count, taken here straight from that equation.
TEST_F(MomentStartsTest, BetaBinomialPrecision)
{
    VariableInfo trials{};
    state.trialsVariable = &trials;
    model.usesTrials = 1;
    const std::vector<Obs> events = {{2.0}, {5.0}, {9.0}, {1.0}, {6.0}, {8.0}};
    use(DIST_BETA_BINOMIAL, LINK_LOGIT, true, events);
    const double n = 10.0;
    // The number of observations turns the total of 60 trials into the 10 trials of each, the n of
    // the equation.
    model.freqValid = static_cast<double>(events.size());
    summaries[0].eventTotal = 31.0;
    summaries[0].trialTotal = n * model.freqValid;
    const double p = 31.0 / 60.0;
    const double sd = reference(events).sd;
    const double r = sd / (p * n);
    // The equation solved for g: r g + r = (1 - p) g + (1 - p) n, hence g (r - 1 + p) = (1 - p) n
    // - r. Here p = 0.5167, the sd is 3.189 and r = 0.6171, which gives g of about 31.5.
    const double g = ((1.0 - p) * n - r) / (r - 1.0 + p);
    ASSERT_GT(g, 0.0);
    run();
    EXPECT_NEAR(scale, g, 1e-10);
    EXPECT_NEAR(eta, logit(p), 1e-10);

    // Two trials each and a spread too wide for any beta-binomial: no mean, the scale
    // stays sd.
    const std::vector<Obs> wide = {{0.0}, {2.0}, {0.0}, {2.0}, {0.0}, {2.0}};
    // freqValid keeps its 6, which fits these six observations too, so n = 12 / 6 = 2 and p = 0.5.
    // The sd of 1.095 gives g = -0.095 / 0.595 = -0.16, and a precision cannot be negative.
    use(DIST_BETA_BINOMIAL, LINK_LOGIT, true, wide);
    summaries[0].eventTotal = 6.0;
    summaries[0].trialTotal = 12.0;
    const double spread = reference(wide).sd;
    ASSERT_LT(((1.0 - 0.5) * 2.0 - spread) / (spread - 1.0 + 0.5), 0.0);
    run();
    EXPECT_TRUE(engIsMissing(eta));
    EXPECT_NEAR(scale, spread, kTight);
}

// The Dirichlet-multinomial of two responses without trials is a beta-binomial of the
// first response out of their sum.
TEST_F(MomentStartsTest, DirichletMultinomialOfTwoResponses)
{
    design.responseCount = 2;
    const std::vector<Obs> first = {{2.0}, {5.0}, {9.0}, {1.0}};
    use(DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, true, first);
    // Each pair adds up to 10, so n is the same for every observation as in the beta-binomial. The
    // first response holds 17 of the 40 counts; r = 0.8456 then gives g of about 18.1.
    summaries[1] = summarize({{8.0}, {5.0}, {1.0}, {9.0}});
    model.freqValid = 4.0;
    const double n = 10.0;
    const double p = 17.0 / 40.0;
    const double r = reference(first).sd / (p * n);
    const double g = ((1.0 - p) * n - r) / (r - 1.0 + p);
    ASSERT_GT(g, 0.0);
    run();
    EXPECT_NEAR(scale, g, 1e-10);
    EXPECT_NEAR(eta, logit(p), 1e-10);
}

// Category shares of three responses: generalized logits against the last category, or
// cumulative logits, and with trials every share of the trials against the remainder.
class CategoricalTest : public MomentStartsTest {
protected:
    void SetUp() override
    {
        design.responseCount = 3;
        // The multi-response path takes a working buffer from the model's pool, so the pool must
        // exist before any of these tests calls it.
        model.pool = mh::createPool(POOL_ENGINE, "model");
        ASSERT_NE(model.pool, nullptr);
        summaries[0] = summarize({{2.0, 1.0}, {4.0, 2.0}});   // 10 over weight 3
        summaries[1] = summarize({{1.0, 1.0}, {2.0, 2.0}});   // 5 over weight 3
        summaries[2] = summarize({{5.0, 1.0}, {10.0, 2.0}});  // 25 over weight 3
    }
    // Starts at 7 so that a slot the call must not touch can be told from one it wrote.
    double out[3] = {7.0, 7.0, 7.0};
};

TEST_F(CategoricalTest, GeneralizedLogits)
{
    use(DIST_MULTINOMIAL, LINK_GENERALIZED_LOGIT, false, {});
    // use() with empty data has just wiped the first response, so its sums from SetUp are put
    // back; the other two are still intact.
    summaries[0] = summarize({{2.0, 1.0}, {4.0, 2.0}});
    mleMomentStartValues(&state, &model, out, &scale);
    // Each mean is a sum over the same weight 3, which cancels in the shares: 10, 5 and 25 out of
    // 40. The two predictors are log(10/25) and log(5/25).
    const double p[3] = {10.0 / 40.0, 5.0 / 40.0, 25.0 / 40.0};
    EXPECT_NEAR(out[0], std::log(p[0] / p[2]), kTight);
    EXPECT_NEAR(out[1], std::log(p[1] / p[2]), kTight);
    EXPECT_EQ(out[2], 7.0);  // c - 1 predictors
    EXPECT_TRUE(engIsMissing(scale));
}

TEST_F(CategoricalTest, CumulativeLogits)
{
    use(DIST_MULTINOMIAL_CLUSTER, LINK_CUMULATIVE_LOGIT, false, {});
    summaries[0] = summarize({{2.0, 1.0}, {4.0, 2.0}});
    mleMomentStartValues(&state, &model, out, nullptr);
    EXPECT_NEAR(out[0], logit(10.0 / 40.0), kTight);
    // The second predictor takes the first two categories together, (10 + 5) / 40.
    EXPECT_NEAR(out[1], logit(15.0 / 40.0), kTight);
}

TEST_F(CategoricalTest, SharesOfTrials)
{
    VariableInfo trials{};
    state.trialsVariable = &trials;
    model.usesTrials = 1;
    use(DIST_DIRICHLET_MULTINOMIAL, LINK_GENERALIZED_LOGIT, true, {});
    const double events[3] = {6.0, 3.0, 9.0};
    for (int j = 0; j < 3; ++j) {
        summaries[j].eventTotal = events[j];
        summaries[j].trialTotal = 40.0;
    }
    mleMomentStartValues(&state, &model, out, nullptr);
    // The events cover 18 of 40 trials, and the remaining 22/40 is the reference category. All
    // three responses therefore get a predictor, where the version without trials fills only two.
    const double rest = 1.0 - 18.0 / 40.0;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[j], std::log(events[j] / 40.0 / rest), kTight) << j;
}

TEST_F(CategoricalTest, ResponseWithoutWeightGivesMissingPredictors)
{
    use(DIST_MULTINOMIAL, LINK_GENERALIZED_LOGIT, false, {});
    summaries[0] = summarize({{2.0, 1.0}});
    // A response with zero weight has no mean, and each share needs the total over all responses.
    // The first predictor is lost as well, although its own summary is good.
    summaries[1] = ResponseSummary{};
    mleMomentStartValues(&state, &model, out, nullptr);
    EXPECT_TRUE(engIsMissing(out[0]));
    EXPECT_TRUE(engIsMissing(out[1]));
}

TEST_F(CategoricalTest, FailedBufferWritesNothing)
{
    use(DIST_MULTINOMIAL, LINK_GENERALIZED_LOGIT, false, {});
    summaries[0] = summarize({{2.0, 1.0}, {4.0, 2.0}});
    scale = 7.0;
    // Makes the next allocation fail; the 0 after the call switches this off again before the
    // checks and the tear-down. A failure must leave eta and scale both at 7 and not half written.
    mh::failNthAllocation(1);
    mleMomentStartValues(&state, &model, out, &scale);
    mh::failNthAllocation(0);
    EXPECT_EQ(out[0], 7.0);
    EXPECT_EQ(out[1], 7.0);
    EXPECT_EQ(scale, 7.0);
}

TEST_F(CategoricalTest, SingleResponseTakesTheLink)
{
    // With one response there is no reference category, so the mean 0.5 goes through the ordinary
    // link and gives logit(0.5) = 0.
    design.responseCount = 1;
    use(DIST_MULTINOMIAL, LINK_LOGIT, false, {{0.25}, {0.75}});
    mleMomentStartValues(&state, &model, out, nullptr);
    EXPECT_NEAR(out[0], 0.0, kTight);
}

// ---------------------------------------------------------------------------
// The folded normal.

// (E|Y|)^2 / E Y^2 of the folded normal with location theta and unit scale, from the
// folded distribution's moments: E|Y| = sqrt(2/pi) e^(-theta^2/2) + theta erf(theta/sqrt 2).
double foldedRatio(double theta)
{
    const double absMean =
        std::sqrt(2.0 / std::numbers::pi) * std::exp(-0.5 * theta * theta) + theta * std::erf(theta / std::sqrt(2.0));
    // The mean square of a normal with location theta and unit scale is 1 + theta^2. The ratio is
    // 2/pi = 0.6366 at theta = 0 and approaches 1 as theta grows.
    return absMean * absMean / (1.0 + theta * theta);
}

// The theta with foldedRatio(theta) = target, by bisection; the ratio rises with theta.
double bisectTheta(double target)
{
    // Only targets between 2/pi and 1 have a root. A smaller target drives hi down to 0, and the
    // upper end limits theta to 1000. Two hundred halvings shrink the interval to the resolution
    // of a double.
    double lo = 0.0, hi = 1e3;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (foldedRatio(mid) < target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// Adds what the moment equation needs beyond the closed formulas: a host kernel from which the
// optimizer service is loaded, the model's request for the equation, and an optimization
// technique. FallsBackToTheMomentFormula takes these away one at a time.
class FoldedNormalTest : public MomentStartsTest {
protected:
    void SetUp() override
    {
        engSetKernel(mh::kernel());
        effects.momentEquation = 1;
        optimization.technique = TECH_DQUANEW;
        state.options.optimization = &optimization;
    }

    // A summary with mean response `mean` and mean square `square` over weight 10.
    void data(uint32_t link, double mean, double square)
    {
        use(DIST_FOLDED_NORMAL, link, true, {});
        // Writing the sums directly fixes the mean and the mean square exactly, without looking
        // for observations that have them.
        summaries[0].weightTotal = 10.0;
        summaries[0].weightedSum = 10.0 * mean;
        summaries[0].weightedSquares = 10.0 * square;
    }

    OptimizationSettings optimization{};
};

TEST_F(FoldedNormalTest, SolvesTheMomentEquation)
{
    const double mean = 2.3, square = 6.1;
    // Scaling y changes mean squared and mean square alike, so their ratio, here 5.29 / 6.1 =
    // 0.867, depends on theta alone. With theta known, the mean square gives the variance as
    // square / (1 + theta^2), and the location is its root times theta.
    const double theta = bisectTheta(mean * mean / square);
    data(LINK_IDENTITY, mean, square);
    const int64_t before = mh::liveObjects(mh::ObjectKind::Optimizer);
    run();
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Optimizer), before);  // the temporary is gone
    const double variance = square / (1.0 + theta * theta);
    EXPECT_NEAR(scale, variance, 1e-5 * variance);
    EXPECT_NEAR(eta, std::sqrt(variance) * theta, 1e-5);
    // The optimizer made for the solve is destroyed, but the library it came from is kept in the
    // state. Whoever owns the state must release it, here the fixture's destructor.
    ASSERT_NE(state.optimizerLibrary, nullptr);  // stays loaded for the instance
}

TEST_F(FoldedNormalTest, LinkScaleOfTheSolvedLocation)
{
    const double mean = 2.3, square = 6.1;
    const double theta = bisectTheta(mean * mean / square);
    const double location = std::sqrt(square / (1.0 + theta * theta)) * theta;
    data(LINK_LOG, mean, square);
    run();
    // The link applies to the solved location, not to the mean response as in the fallback
    // formula. The scale does not depend on the link.
    EXPECT_NEAR(eta, std::log(location), 1e-5);
    EXPECT_NEAR(scale, square / (1.0 + theta * theta), 1e-5);
}

TEST_F(FoldedNormalTest, EveryTechniqueFindsTheRoot)
{
    const double mean = 1.2, square = 2.0;
    const double theta = bisectTheta(mean * mean / square);
    const double location = std::sqrt(square / (1.0 + theta * theta)) * theta;
    for (uint32_t technique : {TECH_TRUREG, TECH_NEWRAP, TECH_NRRIDG, TECH_DBLDOG, TECH_DQUANEW, TECH_CONGRA}) {
        optimization.technique = technique;
        data(LINK_IDENTITY, mean, square);
        run();
        // Each technique stops at its own distance from the root, hence the wider tolerance; the
        // technique number in the message tells which one failed.
        EXPECT_NEAR(eta, location, 1e-4) << technique;
    }
}

TEST_F(FoldedNormalTest, RatioAtTheHalfNormalGoesToTheBound)
{
    // (E|Y|)^2 / E Y^2 of a zero-mean normal is 2/pi: theta sits at its lower bound.
    const double square = 4.0;
    // The factor 0.999 puts the ratio just under 2/pi, the smallest that any theta can reach. The
    // equation has no root then, and the best theta is 0, which gives the whole mean square to the
    // variance and a location of 0.
    data(LINK_IDENTITY, std::sqrt(2.0 / std::numbers::pi * square) * 0.999, square);
    run();
    EXPECT_NEAR(scale, square, 1e-4);
    EXPECT_NEAR(eta, 0.0, 1e-3);
}

TEST_F(FoldedNormalTest, RatioNearOneGivesALargeTheta)
{
    const double mean = 10.0, square = 100.0 * 1.0004;
    // For large theta the ratio is nearly theta^2 / (1 + theta^2), so 1 / 1.0004 puts theta near
    // 50. The location stays near 10 whatever the small error in theta, but the variance of about
    // 0.04 changes with theta squared, hence its relative tolerance of 2 percent.
    const double theta = bisectTheta(mean * mean / square);
    ASSERT_GT(theta, 20.0);
    data(LINK_IDENTITY, mean, square);
    run();
    EXPECT_NEAR(eta, std::sqrt(square / (1.0 + theta * theta)) * theta, 1e-3);
    EXPECT_NEAR(scale, square / (1.0 + theta * theta), 0.02 * square / (1.0 + theta * theta));
}

TEST_F(FoldedNormalTest, FillsOnlyMissingSlotsOfTheParameterVector)
{
    const double mean = 2.3, square = 6.1;
    // Slot 0 is the start of the mean block and slot 2 the scale. The solve may fill slot 0
    // because it is missing, must keep the given 0.5, and must not touch slots 1 and 3 even though
    // they are missing too.
    std::vector<double> values = {MISSING_DOT, MISSING_DOT, 0.5, MISSING_DOT};
    FitVector fit{};
    fit.values = values.data();
    fit.parameterCount = 4;
    state.fitVector = &fit;
    model.meanOffset = 0;
    model.scaleOffset = 2;
    data(LINK_IDENTITY, mean, square);
    run();
    EXPECT_EQ(values[0], eta);
    EXPECT_EQ(values[2], 0.5);  // a given value stays
    EXPECT_TRUE(engIsMissing(values[1]));
    EXPECT_TRUE(engIsMissing(values[3]));
}

// Without the equation, or without an optimizer, the moment formula: link(mean) and
// twice the root of the variance about the mean.
TEST_F(FoldedNormalTest, FallsBackToTheMomentFormula)
{
    const std::vector<Obs> ys = {{0.5}, {2.0}, {1.5}, {3.5}};
    const Reference ref = reference(ys);
    const double fallback = 2.0 * std::sqrt(ref.squares / ref.weights);
    compareBuilds = false;  // the injected failures
    // Sets the data up afresh for each cause. The expected eta is log(1.875) and the expected
    // scale 2 x sqrt(4.6875 / 4) = 2.165.
    auto check = [&](const char* what) {
        use(DIST_FOLDED_NORMAL, LINK_LOG, true, ys);
        run();
        EXPECT_NEAR(eta, std::log(ref.mean), kTight) << what;
        EXPECT_NEAR(scale, fallback, kTight) << what;
    };
    effects.momentEquation = 0;
    check("not asked for");
    effects.momentEquation = 1;
    mh::failExtensionLoad(u"ostrand");
    check("no optimizer service");
    // Each obstacle is lifted before the next is set, so every check has a single cause: here the
    // service loads again and only the creation of the optimizer fails.
    mh::failExtensionLoad(u"ostrand", false);
    mh::failNthCreation(mh::ObjectKind::Optimizer, 1);
    check("no optimizer");
    mh::failNthCreation(mh::ObjectKind::Optimizer, 0);
    optimization.technique = TECH_NONE;
    check("no optimization");
}

// The callbacks on an optimizer of the test's own: objective against the independent
// ratio, gradient against central differences of that objective.
TEST(FoldedNormalCallbacks, ObjectiveAndGradient)
{
    OptimizerOptions options{};
    OptimizerEvaluation evaluation{};
    OptimizerProgress progress{};
    OptimizerOps ops{};
    OptimizerCallbackOps callbacks{};
    Optimizer optimizer{};
    double gradient = 0.0;
    double kept = 0.0;
    double theta = 0.0;
    evaluation.gradient = &gradient;
    progress.objective = &kept;
    optimizer.ops = &ops;
    optimizer.callbacks = &callbacks;
    optimizer.options = &options;
    optimizer.evaluation = &evaluation;
    optimizer.progress = &progress;
    // The callbacks find the target ratio, 0.8, through the options' context and theta through
    // options.parameters, so both must be linked before the first call.
    MomentEquationContext context{nullptr, &optimizer, 0.8};
    options.context = &context;
    options.parameters = &theta;

    for (double t : {1e-6, 0.3, 1.0, 1.7, 4.0, 30.0}) {
        theta = t;
        ASSERT_EQ(mleFoldedNormalObjective(&optimizer), 0);
        const double e = foldedRatio(t) - 0.8;
        EXPECT_NEAR(evaluation.objective, e * e, 1e-13) << t;
        EXPECT_EQ(kept, evaluation.objective);
        ASSERT_EQ(mleFoldedNormalGradient(&optimizer), 0);
        EXPECT_NEAR(evaluation.objective, e * e, 1e-13) << t;
        // The step follows the size of theta but does not drop below 1e-8. At theta = 1e-6 the
        // lower point is still positive, and the difference does not vanish in rounding.
        const double h = 1e-5 * std::max(t, 1e-3);
        const double up = foldedRatio(t + h) - 0.8, down = foldedRatio(t - h) - 0.8;
        const double numeric = (up * up - down * down) / (2.0 * h);
        EXPECT_NEAR(gradient, numeric, 1e-7 * std::max(1.0, std::fabs(numeric))) << t;
    }
    // Each of the six thetas makes one objective and one gradient call, so the pair counts as one
    // evaluation.
    EXPECT_EQ(progress.evaluations, 6);

    // Far out the ratio is 1 and the gradient vanishes, without overflow.
    theta = 1e200;
    mleFoldedNormalGradient(&optimizer);
    EXPECT_NEAR(evaluation.objective, 0.2 * 0.2, 1e-15);
    EXPECT_TRUE(std::isfinite(gradient));
    EXPECT_NEAR(gradient, 0.0, 1e-15);
}

// ---------------------------------------------------------------------------
// Over the summary that the engine's own summary pass keeps of a weighted CSV data set.

class MomentStartsOverDataTest : public fittest::FitTest {};

TEST_F(MomentStartsOverDataTest, WeightedGammaAndNormal)
{
    const std::vector<Obs> data = {{1.5, 2.0}, {0.8, 1.0}, {3.1, 0.5}, {2.2, 1.5}, {4.0, 1.0}, {1.1, 3.0}};
    std::string csv = "y,w\n";
    for (const Obs& o : data) {
        char line[64];
        // Seventeen significant digits bring a double back unchanged from text, so the engine sums
        // the same numbers as reference().
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", o.y, o.w);
        csv += line;
    }
    mh::DataSourceSpec spec = fittest::roles({"y"});
    spec.weight = "w";
    const Reference ref = reference(data);
    struct Case {
        uint32_t dist;
        uint32_t link;
        double eta;
        double scale;
    };
    const Case cases[] = {
        {DIST_GAMMA, LINK_LOG, std::log(ref.mean), ref.mean * ref.mean / std::sqrt(ref.squares / ref.weights)},
        {DIST_NORMAL, LINK_IDENTITY, ref.mean, ref.squares / ref.weights},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dist);
        // The fixture holds one instance at a time, so the one from the previous case goes before
        // the next is prepared.
        if (instance) destroy();
        ModelRecord* model = prepare(csv, spec, c.dist, "", 1, 0, true, c.link);
        ASSERT_NE(model, nullptr);
        double eta = 0.0, scale = 0.0;
        mleMomentStartValues(state(), model, &eta, &scale);
        EXPECT_NEAR(eta, c.eta, 1e-12);
        EXPECT_NEAR(scale, c.scale, 1e-12);
    }
}

// The folded normal inside an instance: the optimizer service it loads stays with the
// instance, the fit set-up takes its optimizer from it, and the instance releases it.
TEST_F(MomentStartsOverDataTest, FoldedNormalLoadsTheServiceForTheInstance)
{
    const std::vector<Obs> data = {{0.4}, {2.5}, {1.9}, {3.3}, {0.2}, {2.8}, {1.4}};
    std::string csv = "y\n";
    for (const Obs& o : data) csv += std::to_string(o.y) + "\n";
    optimization.technique = TECH_DQUANEW;
    ModelRecord* model = prepare(csv, fittest::roles({"y"}), DIST_FOLDED_NORMAL, "", 1);
    ASSERT_NE(model, nullptr);
    // The effect table comes with the prepared model, so the equation can be asked for only after
    // prepare().
    static_cast<EffectTable*>(model->designEffects)->momentEquation = 1;
    ASSERT_EQ(state()->optimizerLibrary, nullptr);
    const int64_t extensions = mh::liveObjects(mh::ObjectKind::Extension);

    double mean = 0.0, square = 0.0;
    for (const Obs& o : data) {
        // The CSV holds std::to_string's six decimals. Reading the same text back gives the
        // moments of the values that the engine really sees.
        const double y = std::stod(std::to_string(o.y));
        mean += y / static_cast<double>(data.size());
        square += y * y / static_cast<double>(data.size());
    }
    const double theta = bisectTheta(mean * mean / square);
    double eta = 0.0, scale = 0.0;
    mleMomentStartValues(state(), model, &eta, &scale);
    EXPECT_NEAR(scale, square / (1.0 + theta * theta), 1e-6);
    EXPECT_NEAR(eta, std::sqrt(square / (1.0 + theta * theta)) * theta, 1e-6);
    ExtensionHeader* library = state()->optimizerLibrary;
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Extension), extensions + 1);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Optimizer), 0);

    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // The same pointer and an unchanged extension count show that the fit set-up reuses the
    // library already loaded and does not load a second one.
    EXPECT_EQ(state()->optimizerLibrary, library);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Extension), extensions + 1);
    // The fixture's tear-down destroys the instance and finds nothing left alive.
}

}  // namespace
