// The random starts of one combination over CSV data, with an optimizer whose
// outcomes the test scripts (which sets converge, at which objectives), and end to end
// with the host's optimizer: the number of sets tried in each stage, the kept list,
// the archive, the messages and return code without a converged set, the settings of
// the first stage and their restoring on every way out, the perturbations against
// their formula, and a data set whose default start ends at the lower of two maxima.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "engine/models.h"
#include "engine/scale.h"
#include "engine/status_codes.h"
#include "estimation/starting_values.h"
#include "host/executor.h"
#include "random/random.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"
#include "tests/tables/estimates_view.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;
using emref::Sample;

// Vectors equal up to the rounding of a trip to the standardized scale and back.
void expectClose(const std::vector<double>& got, const std::vector<double>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << i;
}

constexpr int32_t kConverged = OPTIM_RC_GCONV;
constexpr int32_t kFailed = OPTIM_RC_BAD_FUNC;
constexpr double kFirstCriterion = 1e-3;
constexpr uint32_t kSeed = 4321;

// One optimization the random starts asked for, as the optimizer saw it.
struct Call {
    int32_t set;
    int32_t stage;
    uint64_t criterion;  // the optimization setting at byte 0x40
    bool quiet;          // OPT_NO_ITERATION_REPORT
    double iterations;   // the iteration limit of the settings (0: the optimizer's own)
    std::vector<double> values;  // on the data scale
};

// The scripted optimizer: a first-stage set converges when listed, at an objective of
// the test's choosing; second-stage runs converge unless told not to, at 1 + set/10.
// A first-stage run leaves 100 + its set number in the last parameter (the mixing
// parameter), so that the kept copies can be told from their starting values: the
// second component's probability is then below 1e-43, a negligible component, unless
// the set is listed as proper, whose run leaves the logit 0 (probabilities 1/2).
struct Script {
    std::vector<int32_t> converging;  // first-stage set numbers
    std::vector<int32_t> proper;      // first-stage sets that end with equal probabilities
    std::vector<int32_t> atLimit;     // first-stage sets stopped at the iteration limit
    bool descending = false;          // first-stage objectives 20 - set, else 10 + set
    bool secondConverges = true;
    std::vector<Call> calls;
};

Script* script = nullptr;

int32_t runScripted(EngineInstance* instance, ExecutorOps*)
{
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    const int32_t n = fit->parameterCount;
    Call call{fit->randomStartSet, fit->randomStartStage, state->options.optimization->values[7],
              (state->options.flags & OPT_NO_ITERATION_REPORT) != 0,
              std::bit_cast<double>(state->options.optimization->values[0]), {}};
    engSwitchParameterScale(state, 0);
    call.values.assign(fit->values, fit->values + n);
    const bool proper = std::find(script->proper.begin(), script->proper.end(), call.set) != script->proper.end();
    if (call.stage == 1) fit->values[n - 1] = proper ? 0.0 : 100.0 + call.set;
    engSwitchParameterScale(state, state->standardizationMode);
    script->calls.push_back(call);

    int32_t rc = kFailed;
    if (call.stage == 1) {
        fit->objective = script->descending ? 20.0 - call.set : 10.0 + call.set;
        if (std::find(script->converging.begin(), script->converging.end(), call.set) != script->converging.end())
            rc = kConverged;
        if (std::find(script->atLimit.begin(), script->atLimit.end(), call.set) != script->atLimit.end())
            rc = OPTIM_RC_MAX_ITER;
    } else {
        fit->objective = 1.0 + call.set / 10.0;
        if (script->secondConverges) rc = kConverged;
    }
    return rc;
}

// Three groups along x1 and a response that follows two lines: a two-component
// normal regression on x1, whose standardized and data-scale parameters differ.
Sample twoLines()
{
    const Mixture truth{{0.5, 0.5}, {Component{{1.0, 2.0}, 0.5}, Component{{-3.0, -1.0}, 0.8}}};
    return emref::simulate(truth, Family::Normal, 120, 17);
}

class RandomStartsTest : public fittest::FitTest {
protected:
    uint32_t seed = kSeed;  // the base seed of the instances setUp makes

    // Runs the search of the twoLines sample and checks every set against the stream
    // of the base seed (below).
    void expectPerturbedStarts();

    void TearDown() override
    {
        script = nullptr;
        if (instance) {
            state()->executor = nullptr;
            mleReleaseRandomStartArchive(state());
        }
        FitTest::TearDown();
    }

    // The instance over the sample with one normal model of K components on `effects`,
    // random starts enabled with 5 / 2 / 10 sets and draws of standard deviation 0.5.
    bool setUp(const Sample& s, const std::string& effects, int32_t K = 2)
    {
        useData(emref::csvText(s), fittest::roles({"y"}));
        options.optimization = &optimization;
        options.seed = seed;
        if (!create()) return false;
        if (!add(modelSpec(u"m", DIST_NORMAL, design(effects), K)) || !finalize()) return false;
        RandomStartOptions& r = *state()->options.randomStart;
        r.enabled = 1;
        r.firstStageCriterion = kFirstCriterion;
        r.firstStageSets = 5;
        r.secondStageSets = 2;
        r.maxFirstStageSets = 10;
        r.drawStdDev = 0.5;
        return true;
    }

    void setCounts(int32_t first, int32_t second, int32_t most)
    {
        RandomStartOptions& r = *state()->options.randomStart;
        r.firstStageSets = first;
        r.secondStageSets = second;
        r.maxFirstStageSets = most;
    }

    // The driver's steps before the random starts: data, fit set-up, starting values.
    // Gives the computed starting values on the data scale.
    std::vector<double> computeStarts()
    {
        EXPECT_EQ(prepareData(), 0u);
        EXPECT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        EXPECT_EQ(mleComputeStartingValues(instance), 0u);
        return dataScaleValues();
    }

    std::vector<double> dataScaleValues()
    {
        EngineState* s = state();
        engSwitchParameterScale(s, 0);
        std::vector<double> out(fitVector()->values, fitVector()->values + parameterCount());
        engSwitchParameterScale(s, s->standardizationMode);
        return out;
    }

    // Runs the random starts with the scripted optimizer.
    Status runScriptedStarts(Script& s, RandomStartOutcome* outcome)
    {
        script = &s;
        scripted.runOptimization = runScripted;
        state()->executor = &scripted;
        const Status status = mleRunRandomStarts(instance, outcome);
        state()->executor = nullptr;
        return status;
    }

    std::vector<const FitResult*> archive() const
    {
        std::vector<const FitResult*> out;
        for (const FitResult* r = state()->randomStartArchive; r; r = r->next) out.push_back(r);
        return out;
    }

    uint64_t criterionBits() const { return state()->options.optimization->values[7]; }
    bool quiet() const { return (state()->options.flags & OPT_NO_ITERATION_REPORT) != 0; }

    bool issued(int32_t severity, uint32_t message) const
    {
        const auto lines = messages();
        return std::find(lines.begin(), lines.end(), std::make_pair(severity, msgStatus(message))) != lines.end();
    }

    ExecutorOps scripted{};
};

// ---------------------------------------------------------------------------
// Stage counts, kept list, archive and outcome.

struct StageCase {
    const char* name;
    int32_t first, second, most;
    std::vector<int32_t> converging;
    bool descending;
    bool secondConverges;
    int32_t tried;               // first-stage sets
    std::vector<int32_t> kept;   // second-stage runs, in kept-list order
};

class StageTest : public RandomStartsTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageTest, TriesKeepsAndSettles)
{
    const StageCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    setCounts(c.first, c.second, c.most);
    const std::vector<double> starts = computeStarts();
    const uint64_t criterionBefore = criterionBits();

    Script s;
    s.converging = c.converging;
    s.descending = c.descending;
    s.secondConverges = c.secondConverges;
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);

    // The optimizations: every first-stage set in order with the first-stage criterion
    // and reports off, then the kept sets with the settings as before.
    ASSERT_EQ(s.calls.size(), static_cast<size_t>(c.tried) + c.kept.size());
    const uint64_t loose = std::bit_cast<uint64_t>(kFirstCriterion);
    for (int32_t t = 0; t < c.tried; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(s.calls[t].set, t + 1);
        EXPECT_EQ(s.calls[t].stage, 1);
        EXPECT_EQ(s.calls[t].criterion, loose);
        EXPECT_TRUE(s.calls[t].quiet);
    }
    for (size_t k = 0; k < c.kept.size(); ++k) {
        const Call& call = s.calls[static_cast<size_t>(c.tried) + k];
        EXPECT_EQ(call.set, c.kept[k]) << k;
        EXPECT_EQ(call.stage, 2);
        EXPECT_EQ(call.criterion, criterionBefore);
        EXPECT_FALSE(call.quiet);
        // A kept set starts from where its first-stage run ended.
        EXPECT_NEAR(call.values.back(), 100.0 + call.set, 1e-12);
    }
    EXPECT_EQ(criterionBits(), criterionBefore);
    EXPECT_FALSE(quiet());

    // The archive: the first-stage sets (their starting values and first-stage
    // results), then the kept sets by set number (their converged first-stage values
    // and second-stage results).
    std::vector<int32_t> sortedKept = c.kept;
    std::sort(sortedKept.begin(), sortedKept.end());
    const auto sets = archive();
    ASSERT_EQ(sets.size(), static_cast<size_t>(c.tried) + sortedKept.size());
    const int32_t n = parameterCount();
    int32_t bestFirst = 0;
    double bestFirstObjective = DBL_MAX;
    for (int32_t t = 0; t < c.tried; ++t) {
        const FitResult* set = sets[static_cast<size_t>(t)];
        SCOPED_TRACE(t);
        EXPECT_EQ(set->randomStartSet, t + 1);
        EXPECT_EQ(set->randomStartStage, 1);
        const bool converged = std::count(c.converging.begin(), c.converging.end(), t + 1) > 0;
        EXPECT_EQ(set->status, converged ? kConverged : kFailed);
        const double objective = c.descending ? 20.0 - (t + 1) : 10.0 + (t + 1);
        EXPECT_EQ(set->objective, objective);
        EXPECT_EQ(set->parameterCount, n);
        expectClose(std::vector<double>(set->estimates, set->estimates + n), s.calls[t].values);
        const bool selected = std::count(c.kept.begin(), c.kept.end(), t + 1) > 0;
        EXPECT_EQ(set->randomStartSelected, selected ? 1 : 0);
        if (converged && objective < bestFirstObjective) {
            bestFirst = t + 1;
            bestFirstObjective = objective;
        }
    }
    // The second stage's best: the smallest objective, 1 + set/10, so the smallest set.
    const int32_t winner = c.secondConverges && !sortedKept.empty() ? sortedKept.front() : 0;
    for (size_t k = 0; k < sortedKept.size(); ++k) {
        const FitResult* set = sets[static_cast<size_t>(c.tried) + k];
        SCOPED_TRACE(k);
        EXPECT_EQ(set->randomStartSet, sortedKept[k]);
        EXPECT_EQ(set->randomStartStage, 2);
        EXPECT_EQ(set->status, c.secondConverges ? kConverged : kFailed);
        EXPECT_EQ(set->objective, 1.0 + sortedKept[k] / 10.0);
        EXPECT_NEAR(set->estimates[n - 1], 100.0 + sortedKept[k], 1e-12);
        EXPECT_EQ(set->randomStartSelected, set->randomStartSet == winner ? 1 : 0);
    }
    EXPECT_EQ(state()->randomStartBestFirst, bestFirst);
    EXPECT_EQ(state()->randomStartBestSecond, winner);

    // The outcome: the winner's return code and values, else RANDOM_START_FAILED naming
    // message 87 (nothing converged in the first stage) or 88 for the driver to report,
    // and the computed starting values (set 1) back on the data scale. The random starts
    // report nothing themselves: the driver knows whether its search recovered.
    EXPECT_TRUE(messages().empty());
    if (winner != 0) {
        EXPECT_EQ(outcome.returnCode, kConverged);
        EXPECT_EQ(outcome.failure, 0u);
        EXPECT_EQ(fitVector()->objective, 1.0 + winner / 10.0);
        EXPECT_NEAR(dataScaleValues().back(), 100.0 + winner, 1e-12);
    } else {
        EXPECT_EQ(outcome.returnCode, RANDOM_START_FAILED);
        EXPECT_EQ(outcome.returnCode, -3000);
        const uint32_t message = sortedKept.empty() ? VARNIX_RANDSTART_NOGOOD_STAGE1 : VARNIX_RANDSTART_NOGOOD_STAGE2;
        EXPECT_EQ(outcome.failure, message);
        expectClose(dataScaleValues(), starts);
    }
    EXPECT_EQ(outcome.checkFailed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StageTest,
    ::testing::Values(
        // At least 5 sets are tried; 2 kept, the best two.
        StageCase{"AllConverge", 5, 2, 10, {1, 2, 3, 4, 5}, false, true, 5, {1, 2}},
        // Better sets arrive later: each replaces the worst kept one.
        StageCase{"BetterLater", 5, 2, 10, {1, 2, 3, 4, 5}, true, true, 5, {5, 4}},
        // Fewer than 2 converge among the first 5: tries go on up to 10.
        StageCase{"OneConverges", 5, 2, 10, {3}, false, true, 10, {3}},
        StageCase{"TwoLate", 5, 2, 10, {7, 9}, false, true, 9, {7, 9}},
        StageCase{"NoneConverge", 5, 2, 10, {}, false, true, 10, {}},
        StageCase{"NoneInSecondStage", 5, 2, 10, {2, 4}, false, false, 5, {2, 4}},
        // More sets always tried than the largest count: every one of them is listed.
        StageCase{"FirstBeyondLargest", 6, 2, 3, {}, false, true, 6, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three kept places and equal worst objectives: the earlier in the kept list goes
// first, also when the worst is looked for again after a replacement.
TEST_F(RandomStartsTest, EqualWorstSetsAreReplacedInListOrder)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    setCounts(6, 3, 6);
    computeStarts();
    // Objectives 5, 5, 5, then 4, 4, 4: sets 4, 5 and 6 replace 1, 2 and 3 in turn.
    struct Objectives {
        static int32_t run(EngineInstance* instance, ExecutorOps* table)
        {
            const int32_t rc = runScripted(instance, table);
            FitVector* fit = instance->state->fitVector;
            if (fit->randomStartStage == 1) fit->objective = fit->randomStartSet <= 3 ? 5.0 : 4.0;
            return rc;
        }
    };
    Script s;
    s.converging = {1, 2, 3, 4, 5, 6};
    script = &s;
    scripted.runOptimization = Objectives::run;
    state()->executor = &scripted;
    RandomStartOutcome outcome{};
    ASSERT_EQ(mleRunRandomStarts(instance, &outcome), 0u);
    std::vector<int32_t> second;
    for (const Call& c : s.calls)
        if (c.stage == 2) second.push_back(c.set);
    EXPECT_EQ(second, (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(state()->randomStartBestFirst, 4);
}

// The search policy that ranks an end with a negligible component last: sets 1 ... 5
// converge in the first stage at 10 + their number, and only set 4 ends with both
// components holding rows (the others leave the second a probability below 1e-43 of
// 120 rows). By objective alone sets 1 and 2 go on and set 1 wins the second stage (at
// 1.1 against 1.2); ranked, set 4 replaces set 2 in the kept list and wins the second stage
// against set 1's lower objective (1.4 against 1.1).
struct NegligibleRankCase {
    const char* name;
    bool ranked;
    std::vector<int32_t> secondStage;
    int32_t bestFirst;
    int32_t winner;
};

class NegligibleRankTest : public RandomStartsTest, public ::testing::WithParamInterface<NegligibleRankCase> {};

TEST_P(NegligibleRankTest, KeepsAndChoosesSetsWithoutANegligibleComponentFirst)
{
    const NegligibleRankCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    if (c.ranked) state()->options.flags2 |= OPT2_NEGLIGIBLE_LAST;
    setCounts(5, 2, 5);
    computeStarts();
    Script s;
    s.converging = {1, 2, 3, 4, 5};
    s.proper = {4};
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    std::vector<int32_t> second;
    for (const Call& call : s.calls)
        if (call.stage == 2) second.push_back(call.set);
    EXPECT_EQ(second, c.secondStage);
    EXPECT_EQ(state()->randomStartBestFirst, c.bestFirst);
    EXPECT_EQ(state()->randomStartBestSecond, c.winner);
    EXPECT_EQ(outcome.returnCode, kConverged);
    // The fit left current is the winner's: its mixing logit as its first stage left it.
    EXPECT_EQ(dataScaleValues().back(), c.winner == 4 ? 0.0 : 100.0 + c.winner);
}

INSTANTIATE_TEST_SUITE_P(Policies, NegligibleRankTest,
                         ::testing::Values(NegligibleRankCase{"ByObjective", false, {1, 2}, 1, 1},
                                           NegligibleRankCase{"NegligibleLast", true, {1, 4}, 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The population standard deviation of covariate 0 of the sample.
double covariateSpread(const Sample& s)
{
    double mean = 0.0, squares = 0.0;
    for (const auto& x : s.covariates) mean += x[0] / s.rows();
    for (const auto& x : s.covariates) squares += (x[0] - mean) * (x[0] - mean) / s.rows();
    return std::sqrt(squares);
}

// Set 1 is the computed starting values; every later set perturbs them with the
// stream of the base seed, each parameter on its own scale: an intercept of the normal
// model (identity link) s becomes s + d r z with r the starting standard deviation (the
// square root of the first variance), its slope s + d r z / c with c the standard
// deviation of x1, the mixing logit s + d z, a variance v the lognormal draw of mean v
// and standard deviation d v.
void RandomStartsTest::expectPerturbedStarts()
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    const double slopeSpread = covariateSpread(twoLines());
    const std::vector<double> starts = computeStarts();
    Script s;
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    const auto sets = archive();
    ASSERT_EQ(sets.size(), 10u);
    const int32_t n = parameterCount();
    expectClose(std::vector<double>(sets[0]->estimates, sets[0]->estimates + n), starts);

    // The reference draws: a stream of the same seed, n standard normals per set.
    RandomStream stream{};
    std::vector<double> z(static_cast<size_t>(n));
    stream.seedValue = static_cast<double>(seed);
    stream.drawCount = n;
    stream.drawBuffer = z.data();
    rngInitStream(&stream);
    const ModelRecord* m = model(0);
    const double d = 0.5;
    const double epsilon = state()->options.tolerances->epsilon;
    const double spread = std::sqrt(starts[static_cast<size_t>(m->scaleOffset)]);
    for (size_t t = 1; t < sets.size(); ++t) {
        SCOPED_TRACE(t);
        stream.variates.fillNormal(&stream);
        for (int32_t i = 0; i < n; ++i) {
            const double sv = starts[static_cast<size_t>(i)];
            const double zi = z[static_cast<size_t>(i)];
            const bool variance = i >= m->scaleOffset && i < m->scaleOffset + 2;
            const bool mean = i < m->scaleOffset;
            const bool slope = mean && (i - m->meanOffset) % m->meanParams == 1;
            double expected = sv + d * (mean ? spread : 1.0) * zi / (slope ? slopeSpread : 1.0);
            if (variance) {
                const double e = d * sv;
                const double mu = 2.0 * std::log(sv) - 0.5 * std::log(sv * sv + e * e);
                const double sigma = std::sqrt(std::log(sv * sv + e * e) - 2.0 * std::log(sv));
                ASSERT_GT(sv, epsilon);
                expected = std::exp(mu + sigma * zi);
            }
            EXPECT_NEAR(sets[t]->estimates[i], expected, 1e-12 * (1 + std::fabs(expected))) << i;
        }
    }
}

TEST_F(RandomStartsTest, SetsPerturbTheComputedStarts)
{
    expectPerturbedStarts();
}

// A base seed of 2^31 and above is a seed like any other, not a call for an automatic one.
TEST_F(RandomStartsTest, SeedsFromTwoToThe31OnAreKept)
{
    seed = 0x80000005u;
    expectPerturbedStarts();
}

// The draws do not depend on the covariate's units: with x1 in units 1000 times
// smaller (every value times 1000) every starting set is the same, its slopes divided
// by 1000, and so is the search's end with the host's optimizer.
TEST_F(RandomStartsTest, SetsDoNotDependOnTheCovariatesUnits)
{
    const Sample plain = twoLines();
    Sample scaled = plain;
    for (auto& x : scaled.covariates) x[0] *= 1000.0;
    std::vector<std::vector<double>> starts, ends;
    for (const Sample* sample : std::vector<const Sample*>{&plain, &scaled}) {
        ASSERT_TRUE(setUp(*sample, "x1"));
        computeStarts();
        Script s;
        RandomStartOutcome outcome{};
        ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
        std::vector<double> values;
        for (const Call& call : s.calls)
            if (call.stage == 1) values.insert(values.end(), call.values.begin(), call.values.end());
        starts.push_back(values);
        mleReleaseRandomStartArchive(state());

        computeStarts();
        ASSERT_EQ(mleRunRandomStarts(instance, &outcome), 0u);
        ends.push_back(dataScaleValues());
        mleReleaseRandomStartArchive(state());
        destroy();
    }
    ASSERT_EQ(starts[0].size(), starts[1].size());
    ASSERT_FALSE(starts[0].empty());
    // Positions 1 and 3 are the slopes of the two components (a1 b1 a2 b2 v1 v2 logit).
    const size_t n = ends[0].size();
    ASSERT_EQ(n, 7u);
    for (size_t i = 0; i < starts[0].size(); ++i) {
        const double factor = (i % n == 1 || i % n == 3) ? 1000.0 : 1.0;
        EXPECT_NEAR(starts[1][i] * factor, starts[0][i], 1e-9 * (1 + std::fabs(starts[0][i]))) << i;
    }
    for (size_t i = 0; i < n; ++i) {
        const double factor = (i == 1 || i == 3) ? 1000.0 : 1.0;
        EXPECT_NEAR(ends[1][i] * factor, ends[0][i], 1e-5 * (1 + std::fabs(ends[0][i]))) << i;
    }
}

// Under the host's first-stage cap, the first stage runs each set for at most 20
// iterations, unless the settings ask for fewer, and a set stopped at its limit ranks
// by its objective like a converged one, whichever limit stopped it (the limit and the
// sets ranked change with the settings' limit without a jump at 20); the second stage
// runs with the settings' own limit. Without the cap the first stage keeps the
// settings' limit and a set stopped there does not rank.
struct CapCase {
    const char* name;
    bool cap;           // OPT2_FIRST_STAGE_CAP
    double limit;       // the settings' iteration limit (0: none given)
    double firstStage;  // the limit a first-stage run sees
    std::vector<int32_t> secondStage;
};

class IterationCapTest : public RandomStartsTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(IterationCapTest, FirstStageIsCapped)
{
    const CapCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    if (c.cap) state()->options.flags2 |= OPT2_FIRST_STAGE_CAP;
    state()->options.optimization->values[0] = std::bit_cast<uint64_t>(c.limit);
    computeStarts();
    Script s;
    s.atLimit = {2, 3};
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    std::vector<int32_t> second;
    for (const Call& call : s.calls) {
        EXPECT_EQ(call.iterations, call.stage == 1 ? c.firstStage : c.limit) << call.stage;
        if (call.stage == 2) second.push_back(call.set);
    }
    EXPECT_EQ(second, c.secondStage);
    EXPECT_EQ(std::bit_cast<double>(state()->options.optimization->values[0]), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, IterationCapTest,
                         ::testing::Values(CapCase{"NoneGiven", true, 0.0, 20.0, {2, 3}},
                                           CapCase{"AboveTheCap", true, 500.0, 20.0, {2, 3}},
                                           CapCase{"JustAboveTheCap", true, 21.0, 20.0, {2, 3}},
                                           CapCase{"AtTheCap", true, 20.0, 20.0, {2, 3}},
                                           CapCase{"BelowTheCap", true, 5.0, 5.0, {2, 3}},
                                           CapCase{"NoCapNoneGiven", false, 0.0, 0.0, {}},
                                           CapCase{"NoCapAboveTwenty", false, 500.0, 500.0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lognormal perturbation of a scale value s with standard deviation d at z:
// L(x) = log x above epsilon, log epsilon + (x - epsilon)/epsilon at and below it;
// e^x missing for x > 709.782712893384 and 0 below -708.3964185.
double referenceLog(double x, double epsilon)
{
    return x > epsilon ? std::log(x) : std::log(epsilon) + (x - epsilon) / epsilon;
}

double referencePerturbation(double s, double d, double z, double epsilon)
{
    const double mu = 2.0 * referenceLog(s, epsilon) - 0.5 * referenceLog(s * s + d * d, epsilon);
    const double sigma = std::sqrt(referenceLog(s * s + d * d, epsilon) - 2.0 * referenceLog(s, epsilon));
    const double x = mu + sigma * z;
    if (x > 709.782712893384) return MISSING_DOT;
    if (x < -708.3964185) return 0.0;
    return std::exp(x);
}

struct PerturbationCase {
    const char* name;
    double s, d, z, epsilon;
    int kind;  // 0 a number, 1 missing, 2 zero
};

class PerturbationTest : public ::testing::TestWithParam<PerturbationCase> {};

TEST_P(PerturbationTest, FollowsTheFormula)
{
    const PerturbationCase& c = GetParam();
    const double got = mleLognormalPerturbation(c.s, c.d, c.z, c.epsilon);
    const double want = referencePerturbation(c.s, c.d, c.z, c.epsilon);
    switch (c.kind) {
        case 1: EXPECT_EQ(std::bit_cast<uint64_t>(got), MISSING_DOT_BITS); break;
        case 2: EXPECT_EQ(got, 0.0); break;
        default: EXPECT_NEAR(got, want, 1e-12 * want); EXPECT_GT(got, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerturbationTest,
    ::testing::Values(PerturbationCase{"Ordinary", 2.0, 0.5, 0.3, 1e-8, 0},
                      PerturbationCase{"NegativeDraw", 0.7, 1.5, -1.7, 1e-8, 0},
                      // At and below epsilon the logarithm continues as its tangent.
                      PerturbationCase{"AtEpsilon", 1e-3, 0.2, 0.4, 1e-3, 0},
                      PerturbationCase{"BelowEpsilon", 5e-4, 0.02, -0.6, 1e-3, 0},
                      // A negative start lies far down the tangent: the draw underflows.
                      PerturbationCase{"NegativeStart", -0.5, 0.3, 0.1, 1e-3, 2},
                      // mu = 336.2, sigma = 4.29: z = 90 passes ln of the largest double.
                      PerturbationCase{"Overflow", 1e150, 1e154, 90.0, 1e-8, 1},
                      PerturbationCase{"JustBelowOverflow", 1e150, 1e154, 10.0, 1e-8, 0},
                      PerturbationCase{"Underflow", 1e-150, 1.0, -1.0, 1e-200, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Away from epsilon the draw has mean s and standard deviation d: the moments of
// e^(mu + sigma z) over the standard normal, by the trapezoid rule on [-12, 12].
TEST(PerturbationMoments, MeanAndStandardDeviation)
{
    for (const auto& [s, d] : {std::pair{2.0, 0.5}, std::pair{0.3, 0.8}, std::pair{40.0, 3.0}}) {
        const double h = 1e-3;
        double m1 = 0.0, m2 = 0.0;
        for (double z = -12.0; z <= 12.0 + h / 2; z += h) {
            const double w = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi) * h;
            const double v = mleLognormalPerturbation(s, d, z, 1e-8);
            m1 += w * v;
            m2 += w * v * v;
        }
        EXPECT_NEAR(m1, s, 1e-9 * s) << s;
        EXPECT_NEAR(std::sqrt(m2 - m1 * m1), d, 1e-7 * d) << s;
    }
}

// ---------------------------------------------------------------------------
// Settings and refusals.

// The first stage runs with reports off unless the options keep them on, whatever
// the flag was; the flag comes back as it was.
struct ReportCase {
    const char* name;
    uint8_t reportIterations;
    bool quietBefore;
};

class ReportSettingTest : public RandomStartsTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportSettingTest, FirstStageReportsAndRestore)
{
    const ReportCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    state()->options.randomStart->reportIterations = c.reportIterations;
    computeStarts();
    if (c.quietBefore) state()->options.flags |= OPT_NO_ITERATION_REPORT;
    Script s;
    s.converging = {1, 2};
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    for (const Call& call : s.calls)
        EXPECT_EQ(call.quiet, call.stage == 1 ? (c.quietBefore || !c.reportIterations) : c.quietBefore);
    EXPECT_EQ(quiet(), c.quietBefore);
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportSettingTest,
                         ::testing::Values(ReportCase{"Off", 0, false}, ReportCase{"OffAlready", 0, true},
                                           ReportCase{"KeptOn", 1, false}, ReportCase{"KeptOnQuiet", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fit set-up that fails in the random starts ends them with its status, and the
// first-stage settings are put back: the set-up before the first stage, and the one
// before the second.
int32_t setupCalls = 0;
int32_t failingSetup = 0;

Status countedSetup(EngineInstance* instance, int32_t mode)
{
    if (++setupCalls == failingSetup) return MSG_NOMEMORY;
    return mleSetupFit(instance, mode);
}

class SetupFailureTest : public RandomStartsTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SetupFailureTest, EndsWithItsStatusAndRestores)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    computeStarts();
    const uint64_t criterionBefore = criterionBits();
    setupCalls = 0;
    failingSetup = GetParam();
    Script s;
    s.converging = {1, 2, 3};
    script = &s;
    scripted.runOptimization = runScripted;
    scripted.setupFit = countedSetup;
    state()->executor = &scripted;
    RandomStartOutcome outcome{};
    EXPECT_EQ(mleRunRandomStarts(instance, &outcome), MSG_NOMEMORY);
    state()->executor = nullptr;
    EXPECT_EQ(setupCalls, GetParam());
    EXPECT_EQ(criterionBits(), criterionBefore);
    EXPECT_FALSE(quiet());
    EXPECT_EQ(s.calls.size(), GetParam() == 1 ? 0u : 5u);
    // What was archived stays in the archive for the driver to release.
    EXPECT_EQ(archive().size(), GetParam() == 1 ? 0u : 5u + 2u);
}

INSTANTIATE_TEST_SUITE_P(Setups, SetupFailureTest, ::testing::Values(1, 2));

// Counts that would try no set, or carry none to the second stage, are refused with
// error 429 before anything changes.
struct RefusalCase {
    const char* name;
    int32_t first, second, most;
};

class RefusalTest : public RandomStartsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithoutChange)
{
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    setCounts(c.first, c.second, c.most);
    const std::vector<double> starts = computeStarts();
    Script s;
    RandomStartOutcome outcome{};
    EXPECT_EQ(runScriptedStarts(s, &outcome), msgStatus(VARNIX_INVALID_RANDSTART));
    EXPECT_TRUE(s.calls.empty());
    EXPECT_TRUE(archive().empty());
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, msgStatus(VARNIX_INVALID_RANDSTART)}}));
    expectClose(dataScaleValues(), starts);
    EXPECT_EQ(criterionBits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, RefusalTest,
                         ::testing::Values(RefusalCase{"NoSecondStage", 5, 0, 10},
                                           RefusalCase{"NegativeSecondStage", 5, -2, 10},
                                           RefusalCase{"NoFirstStage", 0, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Archiving and restoring a set: every field the set carries goes back into the
// FitVector, and -2 log likelihood is twice the objective (missing stays missing).
TEST_F(RandomStartsTest, ArchiveAndRestoreRoundTrip)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    computeStarts();
    FitVector* fit = fitVector();
    const std::vector<double> values(fit->values, fit->values + parameterCount());
    fit->objective = 123.25;
    fit->maxGradient = 0.5;
    fit->iteration = 17;
    fit->randomStartSet = 3;
    fit->randomStartStage = 2;
    FitResult* set = mleArchiveParameterSet(instance, 7);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->status, 7);
    EXPECT_EQ(set->m2LogL, 246.5);
    EXPECT_EQ(set->iterations, 17);
    EXPECT_EQ(set->parameterCount, parameterCount());
    fit->objective = MISSING_DOT;
    FitResult* missing = mleArchiveParameterSet(instance, 0);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(missing->m2LogL), MISSING_DOT_BITS);

    std::fill(fit->values, fit->values + parameterCount(), 0.0);
    fit->objective = fit->maxGradient = 0.0;
    fit->iteration = fit->randomStartSet = fit->randomStartStage = 0;
    EXPECT_EQ(mleRestoreParameterSet(instance, set), 0u);
    EXPECT_EQ(std::vector<double>(fit->values, fit->values + parameterCount()), values);
    EXPECT_EQ(fit->objective, 123.25);
    EXPECT_EQ(fit->maxGradient, 0.5);
    EXPECT_EQ(fit->iteration, 17);
    EXPECT_EQ(fit->randomStartSet, 3);
    EXPECT_EQ(fit->randomStartStage, 2);
    EXPECT_EQ(mleRestoreParameterSet(instance, nullptr), 0u);
    EXPECT_EQ(fit->objective, 123.25);
    for (FitResult* r : {set, missing}) r->pool->release(r->pool);
}

// Sets archived outside a driver's run go with the run's results: at a reset, and
// when the instance is destroyed (the fixture checks that no pool is left).
TEST_F(RandomStartsTest, ArchiveGoesWithResetAndDestroy)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    computeStarts();
    Script s;
    s.converging = {2};
    RandomStartOutcome outcome{};
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    EXPECT_EQ(archive().size(), 11u);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_TRUE(archive().empty());

    computeStarts();
    ASSERT_EQ(runScriptedStarts(s, &outcome), 0u);
    EXPECT_EQ(archive().size(), 11u);
    destroy();
}

// ---------------------------------------------------------------------------
// Through the fit operation.

// The driver calls optimizationPhase before every first-stage optimization and, when
// the last token was not 0, once after the random starts; the archive is gone after
// the run, its tables built, and the fit recorded with the random starts' code.
TEST_F(RandomStartsTest, DriverUsesTheLastPhaseToken)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    Script s;
    s.converging = {1, 2, 3, 4, 5};
    script = &s;
    scripted.runOptimization = runScripted;
    state()->executor = &scripted;
    static std::vector<int32_t> tokens;
    static int32_t phaseCalls;
    tokens = {7, 0, 9, 0, 3};
    phaseCalls = 0;
    ClientOps client{};
    client.optimizationPhase = [](void*) {
        const int32_t call = phaseCalls++;
        return call < static_cast<int32_t>(tokens.size()) ? tokens[static_cast<size_t>(call)] : -1;
    };
    instance->client = &client;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    EXPECT_EQ(phaseCalls, 6);  // five sets, then the closing call for the token 3

    tokens = {7, 0, 9, 0, 0};
    phaseCalls = 0;
    s.calls.clear();
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    EXPECT_EQ(phaseCalls, 5);  // the last token is 0: no closing call
    instance->client = nullptr;
    EXPECT_EQ(state()->randomStartArchive, nullptr);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_EQ(state()->bestFit->status, kConverged);
    EXPECT_EQ(state()->bestFit->objective, 1.1);
}

// Component counts 1 and 2: the archive collects the sets of both combinations, the
// driver shows them in the convergence table, wide enough for the larger layout (the
// one-component sets have nothing past their two values), then the settings and the
// random-start map; the tables a client keeps outlive the archive.
TEST_F(RandomStartsTest, ConvergenceTableOfEveryCombination)
{
    const Sample sample = emref::simulate(Mixture{{0.5, 0.5}, {Component{{0.0}, 1.0}, Component{{6.0}, 1.0}}},
                                          Family::Normal, 80, 3);
    options.seed = kSeed;
    prepareRange(emref::csvText(sample), 1, 2);
    ASSERT_FALSE(HasFatalFailure());
    RandomStartOptions& r = *state()->options.randomStart;
    r.enabled = 1;
    r.firstStageSets = 3;
    r.secondStageSets = 2;
    r.maxFirstStageSets = 4;
    r.drawStdDev = 0.5;
    Script s;
    s.converging = {2, 3};
    script = &s;
    scripted.runOptimization = runScripted;
    state()->executor = &scripted;
    ClientOps client{};
    client.deliverTable = [](void*, Table*, Journal*) { return uint32_t{TABLE_DISP_KEEP}; };
    instance->client = &client;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    instance->client = nullptr;
    EXPECT_EQ(state()->randomStartArchive, nullptr);

    TableSet* set = state()->tableSet;
    Table* convergence = set->ops->findTable(set, u"RandomStartConvergence", 0, 0);
    ASSERT_NE(convergence, nullptr);
    const tabtest::TableView view(convergence);
    EXPECT_EQ(view.headers(), (std::vector<std::string>{"Starting Set", "TopSet", "Stage", "Converged",
                                                         "Objective Function", "Parm_1", "Parm_2", "Parm_3", "Parm_4",
                                                         "Parm_5"}));
    // Per combination: sets 1 to 3 of the first stage, then the kept sets 2 and 3.
    const int32_t sets[] = {1, 2, 3, 2, 3};
    const int32_t stages[] = {1, 1, 1, 2, 2};
    ASSERT_EQ(view.rows(), 10);
    for (int32_t row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        const bool oneComponent = row < 5;
        EXPECT_EQ(view.number(row, "Starting Set"), sets[row % 5]);
        EXPECT_EQ(view.number(row, "Stage"), stages[row % 5]);
        for (int32_t j = 3; j <= 5; ++j) {
            const uint64_t bits = view.bits(row, "Parm_" + std::to_string(j));
            EXPECT_EQ(bits == MISSING_UNDERSCORE_BITS, oneComponent) << j;
        }
    }
    EXPECT_NE(set->ops->findTable(set, u"RandomStartInfo", 0, 0), nullptr);
    EXPECT_NE(set->ops->findTable(set, u"ParameterMap", 0, 0), nullptr);
}

// With derivative checks asked for, a check that fails before a first-stage run ends
// the random starts with its status and marks it as the check's; the settings of the
// first stage are put back whichever way the random starts end.
TEST_F(RandomStartsTest, DerivativeChecksBeforeEachRun)
{
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    computeStarts();
    state()->options.flags |= OPT_CHECK_DERIVATIVES;
    const uint64_t criterionBefore = criterionBits();
    Script s;
    s.converging = {1, 2};
    RandomStartOutcome outcome{};
    const Status status = runScriptedStarts(s, &outcome);
    EXPECT_EQ(criterionBits(), criterionBefore);
    EXPECT_FALSE(quiet());
    if (status != 0) {
        EXPECT_EQ(outcome.checkFailed, 1);
        EXPECT_TRUE(s.calls.empty());
    } else {
        EXPECT_EQ(outcome.checkFailed, 0);
        EXPECT_EQ(outcome.returnCode, kConverged);
    }
}

// A terminate or interrupt request seen after a run ends the random starts at once,
// in either stage, without a message of theirs; the driver ends with the request.
struct StopCase {
    const char* name;
    Status request;
    int32_t stage;  // the stage of the run after which it is posted
    size_t runs;
};

class StopRequestTest : public RandomStartsTest, public ::testing::WithParamInterface<StopCase> {};

const StopCase* stopCase = nullptr;

TEST_P(StopRequestTest, EndsTheSearch)
{
    const StopCase& c = GetParam();
    ASSERT_TRUE(setUp(twoLines(), "x1"));
    Script s;
    s.converging = {1, 2, 3};
    script = &s;
    stopCase = &c;
    scripted.runOptimization = [](EngineInstance* instance, ExecutorOps* table) {
        const int32_t rc = runScripted(instance, table);
        const Call& call = script->calls.back();
        if (call.stage == stopCase->stage && call.set == 2) instance->state->runStatus = stopCase->request;
        return rc;
    };
    state()->executor = &scripted;
    EXPECT_EQ(instance->ops->fit(instance), c.request);
    EXPECT_EQ(s.calls.size(), c.runs);
    EXPECT_EQ(criterionBits(), 0u);
    EXPECT_FALSE(quiet());
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_NOTE, c.request}}));
    EXPECT_EQ(state()->fitResultsHead, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Requests, StopRequestTest,
                         ::testing::Values(StopCase{"TerminateFirstStage", MSG_USER_TERMINATE, 1, 2},
                                           StopCase{"InterruptSecondStage", MSG_USER_INTERRUPT, 2, 5 + 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A data set with two maxima for two components: three groups, the outer ones
// heavier. The default start ends at one of them; random starts find the higher one,
// which independent EM reaches from a start near it.
TEST_F(RandomStartsTest, FindTheHigherOfTwoMaxima)
{
    const Mixture groups{{0.4, 0.2, 0.4}, {Component{{0.0}, 1.0}, Component{{5.0}, 1.0}, Component{{9.0}, 1.0}}};
    const Sample s = emref::simulate(groups, Family::Normal, 300, 5);
    emref::EmSettings settings;
    const Mixture nearLeft{{0.4, 0.6}, {Component{{0.0}, 1.0}, Component{{7.5}, 3.0}}};
    const Mixture nearRight{{0.6, 0.4}, {Component{{1.5}, 3.0}, Component{{9.0}, 1.0}}};
    const emref::EmFit left = emref::fitMixture(s, nearLeft, settings);
    const emref::EmFit right = emref::fitMixture(s, nearRight, settings);
    ASSERT_TRUE(left.converged && right.converged);
    const double higher = std::max(left.logLikelihood, right.logLikelihood);
    const double lower = std::min(left.logLikelihood, right.logLikelihood);
    ASSERT_GT(higher - lower, 1.0);

    const double gConv = 1e-15;
    const double absGConv = 1e-9;
    std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
    std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
    for (bool randomStarts : {false, true}) {
        SCOPED_TRACE(randomStarts);
        ASSERT_TRUE(setUp(s, ""));
        RandomStartOptions& r = *state()->options.randomStart;
        r.enabled = randomStarts ? 1 : 0;
        r.firstStageSets = 10;
        r.secondStageSets = 3;
        r.maxFirstStageSets = 20;
        r.drawStdDev = 3.0;
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        const double logLik = -state()->bestFit->objective;
        if (randomStarts)
            EXPECT_NEAR(logLik, higher, 1e-6);
        else
            EXPECT_NEAR(logLik, std::fabs(logLik - higher) < std::fabs(logLik - lower) ? higher : lower, 1e-6);
        destroy();
    }
}

}  // namespace
