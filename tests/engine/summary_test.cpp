// The summary pass: which observations are used, the frequency and weight counts,
// the response summaries, the parameter-free log-likelihood constants and the
// cross-products, each against sums formed here from the data.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "catalog/messages.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/workers.h"
#include "host/executor.h"
#include "numeric/sweep.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::csvField;
using enginetest::IntakeTest;

mh::DataSourceSpec roles(std::vector<std::string> responses, std::string trials = "", std::string weight = "",
                         std::string frequency = "", std::vector<mh::ClassVariableSpec> classes = {})
{
    mh::DataSourceSpec spec;
    spec.responses = std::move(responses);
    spec.trials = std::move(trials);
    spec.weight = std::move(weight);
    spec.frequency = std::move(frequency);
    spec.classVariables = std::move(classes);
    return spec;
}

class SummaryTest : public IntakeTest {
protected:
    void TearDown() override
    {
        if (source && original) source->ops = original;
        IntakeTest::TearDown();
    }
    // Reads and summarizes the models added.
    void run()
    {
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        ASSERT_EQ(summarize(), 0u);
    }
    // One normal model read and summarized with an execution override that counts the
    // observations; the summary's status.
    Status summarizeCounting(Status (*count)(EngineInstance*, uint64_t*))
    {
        if (!create() || !add(u"m", DIST_NORMAL, design("x")) || !finalize() || read() != 0) return HOST_NULL_OBJECT;
        ExecutorOps executor{};
        executor.countObservations = count;
        state()->executor = &executor;
        const Status status = summarize();
        state()->executor = nullptr;
        return status;
    }
    // Which observations the fit used, as a host reads them (the getInfo items of the
    // bytes and their count, the state's own): none when it used every one.
    std::vector<uint8_t> useBytes() const
    {
        int64_t count = -1;
        const uint8_t* used = nullptr;
        uint64_t size = sizeof count;
        EXPECT_EQ(instance->ops->getInfo(instance, INFO_OBSERVATION_USE_COUNT, &count, &size), 0u);
        size = sizeof used;
        EXPECT_EQ(instance->ops->getInfo(instance, INFO_OBSERVATION_USE, &used, &size), 0u);
        EXPECT_EQ(used, state()->observationUse);
        EXPECT_EQ(count, used ? state()->observationUseCount : 0);
        if (!used) return {};
        return std::vector<uint8_t>(used, used + count);
    }

    // The data source with the design's frequency and weight marks cleared, so that the
    // summary pass's own rules on them decide.
    void ignoreFrequencyAndWeightMarks()
    {
        original = source->ops;
        unmarked = *source->ops;
        unmarked.loadEffectValues = loadWithoutMarks;
        unmarked.readRows = readWithoutMarks;
        current = original;
        source->ops = &unmarked;
    }
    static Status loadWithoutMarks(DataSource* s, DesignInfo* d, uint64_t zero)
    {
        const Status status = current->loadEffectValues(s, d, zero);
        d->observationStatus &= ~(OBS_BAD_FREQUENCY | OBS_BAD_WEIGHT);
        return status;
    }
    // The same marks left out of the status words of a block of rows.
    static Status readWithoutMarks(DataSource* s, RowBlock* block)
    {
        const Status status = current->readRows(s, block);
        for (int32_t k = 0; k < block->designCount; ++k)
            for (int64_t i = 0; block->designs[k].status && i < block->count; ++i)
                block->designs[k].status[i] &= ~(OBS_BAD_FREQUENCY | OBS_BAD_WEIGHT);
        return status;
    }

    DataSourceOps* original = nullptr;
    DataSourceOps unmarked{};
    static DataSourceOps* current;
};

DataSourceOps* SummaryTest::current = nullptr;

// A uniform whose statement leaves its bounds missing takes them from the responses of
// the observations used, whatever drops the others (here a Poisson beside it: a negative
// response outside its support, a missing covariate of its design), and its label
// shows them; a bound the statement gives stays. Each summary finds them again: stale
// bounds of an earlier run, which would drop rows outside them, are forgotten first.
TEST_F(SummaryTest, AUniformTakesTheBoundsItLacksFromTheUsedResponses)
{
    useData("y,x\n2.5,1\n-1,1\n7.25,1\n4,\n0.5,1\n", roles({"y"}));
    const auto label = [](const ModelRecord* m) { return std::string(m->spec.label, m->spec.labelLength); };
    ASSERT_NE(create(), nullptr);
    add(u"p", DIST_POISSON, design("x"));
    ModelRecord* fromData = add(u"u", DIST_UNIFORM, design(""));
    ModelSpec given = modelSpec(u"v", DIST_UNIFORM, design(""));
    given.uniformLower = -3.0;
    ModelRecord* lowerGiven = add(given);
    ASSERT_NE(fromData, nullptr);
    ASSERT_NE(lowerGiven, nullptr);
    run();
    EXPECT_EQ(useBytes(), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(fromData->spec.uniformLower, 0.5);
    EXPECT_EQ(fromData->spec.uniformUpper, 7.25);
    EXPECT_EQ(label(fromData), "Uniform(0.5,7.25)");
    EXPECT_EQ(lowerGiven->spec.uniformLower, -3.0);
    EXPECT_EQ(lowerGiven->spec.uniformUpper, 7.25);
    EXPECT_EQ(label(lowerGiven), "Uniform(-3,7.25)");

    fromData->spec.uniformLower = 3.0;
    fromData->spec.uniformUpper = 4.0;
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(read(), 0u);
    ASSERT_EQ(summarize(), 0u);
    EXPECT_EQ(state()->nUsed, 3);
    EXPECT_EQ(useBytes(), (std::vector<uint8_t>{1, 0, 1, 0, 1}));  // the new summary's, the earlier bytes released
    EXPECT_EQ(fromData->spec.uniformLower, 0.5);
    EXPECT_EQ(fromData->spec.uniformUpper, 7.25);
    EXPECT_EQ(lowerGiven->spec.uniformLower, -3.0);
}

TEST_F(SummaryTest, NoObservations)
{
    useData("y,x\n", roles({"y"}));
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, design("x"));
    run();
    EXPECT_EQ(state()->nRead, 0u);
    EXPECT_EQ(state()->nUsed, 0);
    EXPECT_EQ(state()->observationUse, nullptr);
    EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, RUN_SUMMARIZED);
}

TEST_F(SummaryTest, ObservationRulesOverTwoModels)
{
    // Poisson (y >= 0) on x and gamma (y > 0) on the intercept; x missing marks the
    // Poisson design only.
    useData("y,x\n2,1\n0,1\n-1,1\n0,\n2,\n-1,\n", roles({"y"}));
    // A dropped row counts against each model whose support it lies outside, unless a
    // design marks it: outside any support, y = 0 against the gamma and y = -1 against
    // both; outside every support, y = -1 (x = 1) against both.
    struct Case {
        uint32_t rule;
        std::vector<uint8_t> use;
        double poissonValid;
        double gammaValid;
        double poissonOutside;
        double gammaOutside;
    };
    const Case cases[] = {
        {OBSRULE_ANY_OUTSIDE, {1, 0, 0, 0, 0, 0}, 1, 1, 1, 2},
        {OBSRULE_DESIGN_ONLY, {1, 1, 1, 0, 0, 0}, 2, 1, 0, 0},
        {OBSRULE_ALL_OUTSIDE, {1, 1, 0, 0, 0, 0}, 2, 1, 1, 1},
        {3, {1, 1, 1, 0, 0, 1}, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        options.observationRule = c.rule;
        ASSERT_NE(create(), nullptr);
        ModelRecord* poisson = add(u"p", DIST_POISSON, design("x"));
        ModelRecord* gamma = add(u"g", DIST_GAMMA, design(""));
        run();
        EXPECT_EQ(useBytes(), c.use);
        double used = 0;
        for (uint8_t u : c.use) used += u;
        EXPECT_EQ(state()->nUsed, static_cast<int64_t>(used));
        EXPECT_EQ(state()->nRead, 6u);
        EXPECT_EQ(poisson->nValid, c.poissonValid);
        EXPECT_EQ(gamma->nValid, c.gammaValid);
        EXPECT_EQ(poisson->supportDropped, c.poissonOutside);
        EXPECT_EQ(gamma->supportDropped, c.gammaOutside);
        for (const ModelRecord* m = state()->modelsHead; m; m = m->next) EXPECT_EQ(m->freqRead, used);
        EXPECT_EQ(state()->probabilityModel->nValid, used);
        destroy();
    }
}

TEST_F(SummaryTest, FrequenciesAndWeightsAcrossEveryCounter)
{
    // A frequency of 3.9 counts as 3; 0 is read, used and adds nothing; a missing or
    // negative frequency, and a missing or zero weight, leave the observation unused.
    useData("y,f,w,x\na,3.9,1,1\nb,0,1,2\na,,1,3\nb,1,1,4\nb,-2,1,5\na,1,0,6\nb,1,,7\n",
            roles({"y"}, "", "w", "f", {{"y", "", "", false}}));
    ignoreFrequencyAndWeightMarks();
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_BINARY, design("x"));
    run();
    const EngineState* s = state();
    EXPECT_EQ(s->nRead, 7u);
    EXPECT_EQ(s->frequencyRead, 3.0 + 1.0 + 1.0 + 1.0);
    EXPECT_EQ(s->nUsed, 3);
    EXPECT_EQ(s->frequencyUsed, 4.0);
    EXPECT_EQ(useBytes(), (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(m->freqRead, 4.0);
    EXPECT_EQ(m->freqValid, 4.0);
    EXPECT_EQ(m->nValid, 3.0);
    const ResponseSummary& r = m->summary[0];
    ASSERT_EQ(r.levelCount, 2);
    EXPECT_EQ(r.levelFrequencies[0], 3);
    EXPECT_EQ(r.levelFrequencies[1], 1);
    EXPECT_EQ(r.weightTotal, 4.0);
    EXPECT_EQ(r.weightedSum, 1.0);  // b is the event: y = 1
    EXPECT_EQ(r.minimum, 0.0);
    EXPECT_EQ(r.maximum, 1.0);
    for (double total : {r.eventTotal, r.trialTotal}) EXPECT_TRUE(engIsMissing(total));
}

// The data of the constant and summary cases; each case gives the roles.
struct Row {
    double y1, y2, y3, n, w, f;
};
const std::vector<Row> kRows = {
    {0, 1, 2, 5, 1, 1},
    {3, 0, 1, 6, 2, 2},
    {5, 2, 0, 9, 0.5, 3.9},
    {1, 1, 1, 4, 1.5, 1},
};
const std::string kRowText = "y1,y2,y3,n,w,f,x\n0,1,2,5,1,1,1\n3,0,1,6,2,2,2\n5,2,0,9,0.5,3.9,3\n1,1,1,4,1.5,1,4\n";

TEST_F(SummaryTest, LogLikelihoodConstantsAgainstTheLogGamma)
{
    using Term = std::function<double(const Row&, double f, double h)>;
    const auto lg = [](double x) { return std::lgamma(x); };
    struct Case {
        const char* what;
        uint32_t dist;
        bool trials;
        int32_t responses;
        std::function<bool(const Row&)> inside;
        Term term;
    };
    const auto all = [](const Row&) { return true; };
    const auto positive = [](const Row& r) { return r.y1 > 0; };
    const double logTwoPi = std::log(2 * M_PI);
    const std::vector<Case> cases = {
        {"Poisson: weights and frequencies", DIST_POISSON, false, 1, all,
         [&](const Row& r, double, double h) { return -h * lg(r.y1 + 1); }},
        {"truncated Poisson", DIST_TRUNCATED_POISSON, false, 1, positive,
         [&](const Row& r, double, double h) { return -h * lg(r.y1 + 1); }},
        {"negative binomial: frequencies only", DIST_NEGATIVE_BINOMIAL, false, 1, all,
         [&](const Row& r, double f, double) { return -f * lg(r.y1 + 1); }},
        {"truncated negative binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, false, 1, positive,
         [&](const Row& r, double f, double) { return -f * lg(r.y1 + 1); }},
        {"binomial with trials", DIST_BINOMIAL, true, 1, all,
         [&](const Row& r, double, double h) { return h * (lg(r.n + 1) - lg(r.y1 + 1) - lg(r.n - r.y1 + 1)); }},
        {"beta-binomial with trials", DIST_BETA_BINOMIAL, true, 1, all,
         [&](const Row& r, double, double h) { return h * (lg(r.n + 1) - lg(r.y1 + 1) - lg(r.n - r.y1 + 1)); }},
        {"gamma: the frequency times the logarithm", DIST_GAMMA, false, 1, positive,
         [&](const Row& r, double f, double) { return -f * std::log(r.y1); }},
        {"inverse Gaussian", DIST_INVERSE_GAUSSIAN, false, 1, positive,
         [&](const Row& r, double f, double) { return -f * 0.5 * (3 * std::log(r.y1) + logTwoPi); }},
        {"geometric: the weight inside the gamma functions", DIST_GEOMETRIC, false, 1, all,
         [&](const Row& r, double f, double) { return f * (lg(r.w + r.y1) - lg(r.y1 + 1) - lg(r.w)); }},
        {"multinomial without trials", DIST_MULTINOMIAL, false, 3, all,
         [&](const Row& r, double, double h) {
             return h * (-lg(r.y1 + 1) - lg(r.y2 + 1) - lg(r.y3 + 1) + lg(r.y1 + r.y2 + r.y3 + 1));
         }},
        {"multinomial with trials", DIST_MULTINOMIAL, true, 3, all,
         [&](const Row& r, double, double h) {
             return h * (-lg(r.y1 + 1) - lg(r.y2 + 1) - lg(r.y3 + 1) + lg(r.n + 1) - lg(r.n + 1 - r.y1 - r.y2 - r.y3));
         }},
        {"normal: no constant", DIST_NORMAL, false, 1, all, [](const Row&, double, double) { return 0.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> responses = {"y1"};
        if (c.responses == 3) responses = {"y1", "y2", "y3"};
        useData(kRowText, roles(responses, c.trials ? "n" : "", "w", "f"));
        ASSERT_NE(create(), nullptr);
        ModelRecord* m = add(u"m", c.dist, design("x"));
        ASSERT_NE(m, nullptr);
        run();
        double expected = 0;
        double used = 0;
        for (const Row& r : kRows) {
            if (!c.inside(r)) continue;
            const double f = std::trunc(r.f);
            expected += c.term(r, f, r.w * f);
            used += 1;
        }
        EXPECT_EQ(m->nValid, used);
        EXPECT_NEAR(m->logLikConstant, expected, 1e-12 * std::max(1.0, std::fabs(expected)));
        destroy();
    }
}

TEST_F(SummaryTest, ResponseSummariesAgainstSums)
{
    // Weibull: the weighted logarithms too; binomial with trials: events and trials.
    useData(kRowText, roles({"y1"}, "n", "w", "f"));
    ASSERT_NE(create(), nullptr);
    ModelRecord* weibull = add(u"wb", DIST_WEIBULL, design("x"));
    ModelRecord* binomial = add(u"b", DIST_BINOMIAL, design("x"));
    run();
    double h = 0, hy = 0, hyy = 0, hl = 0, hll = 0, fy = 0, fn = 0, hb = 0;
    for (const Row& r : kRows) {
        if (r.y1 <= 0) continue;  // outside the Weibull support: dropped under rule 0
        const double f = std::trunc(r.f);
        const double l = std::log(r.y1);
        h += r.w * f;
        hy += r.w * f * r.y1;
        hyy += r.w * f * r.y1 * r.y1;
        hl += r.w * f * l;
        hll += r.w * f * l * l;
        fy += f * r.y1;
        fn += f * r.n;
        hb += r.w * f;
    }
    const ResponseSummary& s = weibull->summary[0];
    EXPECT_DOUBLE_EQ(s.weightTotal, h);
    EXPECT_DOUBLE_EQ(s.weightedSum, hy);
    EXPECT_DOUBLE_EQ(s.weightedSquares, hyy);
    EXPECT_DOUBLE_EQ(s.logWeightTotal, h);
    EXPECT_DOUBLE_EQ(s.weightedLogSum, hl);
    EXPECT_DOUBLE_EQ(s.weightedLogSquares, hll);
    EXPECT_EQ(s.minimum, 1.0);
    EXPECT_EQ(s.maximum, 5.0);
    EXPECT_TRUE(engIsMissing(s.eventTotal));
    EXPECT_TRUE(engIsMissing(weibull->trialTotals[0]));
    const ResponseSummary& b = binomial->summary[0];
    EXPECT_DOUBLE_EQ(b.eventTotal, fy);
    EXPECT_DOUBLE_EQ(b.trialTotal, fn);
    EXPECT_DOUBLE_EQ(b.weightTotal, hb);
    EXPECT_EQ(b.weightedLogSum, 0.0);
    EXPECT_EQ(binomial->trialTotals[0], 0.0);
}

// Brute-force cross-products of r = (1, x, the three indicators of g, y) with weights h.
struct CrossData {
    double y, x;
    int g;
    double w, f;
};
const std::vector<CrossData> kCross = {
    {1.5, 0.5, 0, 1, 1}, {2.5, 1.5, 1, 2, 2}, {-0.5, 2.5, 2, 0.5, 3.9}, {4.0, 3.5, 1, 1.5, 1}, {0.25, -1.0, 0, 1, 2},
};

std::string crossText()
{
    std::string text = "y,x,g,w,f\n";
    for (const CrossData& d : kCross) {
        std::ostringstream line;
        line << d.y << "," << d.x << "," << "abc"[d.g] << "," << d.w << "," << d.f << "\n";
        text += line.str();
    }
    return text;
}

TEST_F(SummaryTest, CrossProductsAndColumnSumsAgainstBruteForce)
{
    useData(crossText(), roles({"y"}, "", "w", "f", {{"g", "", "", false}}));
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_NORMAL, design("x g"));
    run();
    ASSERT_EQ(state()->standardizationMode, 2);
    constexpr int n = 6;
    ASSERT_EQ(m->crossDim, n);
    double expected[n * (n + 1) / 2] = {};
    double sums[2 * (n - 1)] = {};
    for (const CrossData& d : kCross) {
        const double h = d.w * std::trunc(d.f);
        const double r[n] = {1.0, d.x, d.g == 0 ? 1.0 : 0.0, d.g == 1 ? 1.0 : 0.0, d.g == 2 ? 1.0 : 0.0, d.y};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) expected[numPackedIndex(i, j)] += h * r[i] * r[j];
        for (int c = 0; c < n - 1; ++c) {
            sums[c] += h * r[c];
            sums[n - 1 + c] += h * r[c] * r[c];
        }
    }
    for (int i = 0; i < n * (n + 1) / 2; ++i) EXPECT_NEAR(m->crossProducts[i], expected[i], 1e-12) << i;
    for (int c = 0; c < 2 * (n - 1); ++c) EXPECT_NEAR(m->columnSums[c], sums[c], 1e-12) << c;
}

// Two models may be given one design: each reads the expanded row of the current
// observation, whichever of them bound it last.
TEST_F(SummaryTest, TwoModelsOfOneDesignEachSumEveryRow)
{
    useData("y,x\n1,2\n3,5\n4,7\n", roles({"y"}));
    ASSERT_NE(create(), nullptr);
    DesignInfo* shared = design("x");
    ModelRecord* a = add(u"a", DIST_NORMAL, shared);
    ModelRecord* b = add(u"b", DIST_NORMAL, shared);
    run();
    // Sums of 1, x, y and their products over (1, 2, 1), (1, 5, 3), (1, 7, 4).
    const double expected[] = {3, 14, 78, 8, 45, 26};
    for (const ModelRecord* m : {a, b}) {
        ASSERT_EQ(m->crossDim, 3);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(m->crossProducts[i], expected[i]) << i;
    }
}

TEST_F(SummaryTest, EffectLevelRowsAccumulateAndStore)
{
    options.flags = OPT_NO_STANDARDIZE | OPT_EFFECT_ROWS;
    useWorkers(1);
    useData(crossText(), roles({"y"}, "", "w", "f", {{"g", "", "", false}}));
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_NORMAL, design("g"));
    run();
    ASSERT_EQ(state()->effectLevelRows, 1);
    constexpr int n = 5;  // intercept, three indicators, y
    ASSERT_EQ(m->crossDim, n);
    double expected[n * (n + 1) / 2] = {};
    for (const CrossData& d : kCross) {
        const double h = d.w * std::trunc(d.f);
        const double r[n] = {1.0, d.g == 0 ? 1.0 : 0.0, d.g == 1 ? 1.0 : 0.0, d.g == 2 ? 1.0 : 0.0, d.y};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) expected[numPackedIndex(i, j)] += h * r[i] * r[j];
    }
    for (int i = 0; i < n * (n + 1) / 2; ++i) EXPECT_NEAR(m->crossProducts[i], expected[i], 1e-12) << i;

    // The rows: response, weight, frequency, then per effect its active column, then
    // the validity byte.
    WorkerContext* w = state()->workers[0];
    EXPECT_EQ(w->rowBytes, 48);
    EXPECT_EQ(w->rowsStored, static_cast<int64_t>(kCross.size()));
    EXPECT_EQ(w->singleBlock, 1);
    int64_t buffer = 0;
    RecordStore* store = w->rowStore;
    ASSERT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &buffer, 0), 0u);
    for (size_t i = 0; i < kCross.size(); ++i) {
        const auto* row = reinterpret_cast<const double*>(reinterpret_cast<const uint8_t*>(buffer) + i * 48);
        EXPECT_EQ(row[0], kCross[i].y);
        EXPECT_EQ(row[1], kCross[i].w);
        EXPECT_EQ(row[2], std::trunc(kCross[i].f));
        EXPECT_EQ(row[3], 0.0);
        EXPECT_EQ(row[4], 1.0 + kCross[i].g);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(row)[40], 1);
    }
    ASSERT_NE(m->columnMap, nullptr);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m->columnMap[c], -1);  // nothing is estimable before the sweep
    EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, RUN_SUMMARIZED);
}

TEST_F(SummaryTest, ConstantModelCountsItsHits)
{
    options.observationRule = 3;  // y = 1 stays, outside the constant's support
    useData("y,f,x\n0,2,1\n0,3,2\n1,1,3\n", roles({"y"}, "", "", "f"));
    ASSERT_NE(create(), nullptr);
    add(u"p", DIST_POISSON, design("x"));
    ModelSpec zero = modelSpec(u"z", DIST_CONSTANT, design(""));
    zero.constantValue = 0.0;
    ModelRecord* constant = add(zero);
    run();
    EXPECT_EQ(state()->modelType, MTYPE_ZIP);
    EXPECT_EQ(constant->constantHits, 5.0);
    EXPECT_EQ(constant->nValid, 2.0);
    EXPECT_EQ(state()->nUsed, 3);
}

TEST_F(SummaryTest, FailedAllocationIsReported)
{
    ASSERT_NE(create(), nullptr);
    add(u"m", DIST_NORMAL, design("x"));
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    mh::failNthAllocation(1);
    EXPECT_EQ(summarize(), MSG_NOMEMORY);
    mh::failNthAllocation(0);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, MSG_NOMEMORY}}));
    EXPECT_GE(state()->maxSeverity, SEV_ERROR);
    EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
    EXPECT_EQ(summarize(), 0u);
}

TEST_F(SummaryTest, AnOverflowInTheRowUpdateIsReportedAsTheSumsOverflow)
{
    // Rows of sixteen or more columns are added through the BLAS, whose bracket raises the
    // overflow of y^2 as a fault; shorter rows are added in plain arithmetic, which ends
    // the walk at the first sum that is not finite. Neither reaches the host, and the pass
    // reports the sums that overflowed, naming the response.
    std::string manyLevels = "y,x,z,w,g\n1,1,2,3,0\n1e200,2,5,1,1\n";
    for (int level = 2; level < 17; ++level) manyLevels += "3,4,1,7," + std::to_string(level) + "\n";
    struct Case {
        const char* effects;
        bool classified;
    };
    for (const Case& c : {Case{"x", false}, Case{"x z", false}, Case{"x z w", false}, Case{"x g", true}}) {
        SCOPED_TRACE(c.effects);
        useData(c.classified ? manyLevels : "y,x,z,w\n1,1,2,3\n1e200,2,5,1\n3,4,1,7\n",
                c.classified ? roles({"y"}, "", "", "", {{"g", "", "", false}}) : roles({"y"}));
        ASSERT_NE(create(), nullptr);
        ModelRecord* m = add(u"m", DIST_NORMAL, design(c.effects));
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        EXPECT_EQ(summarize(), msgStatus(VARNIX_CROSSPROD_NOTFINITE));
        if (c.classified) {
            EXPECT_GE(m->crossDim, 16);
        }
        EXPECT_EQ(messages(),
                  (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, msgStatus(VARNIX_CROSSPROD_NOTFINITE)}}));
        EXPECT_NE(parentLines().back().text.find("for the variable y are too large"), std::string::npos);
        EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
        destroy();
        mh::clearJournal(parent);
    }
}

// Rows short enough for plain arithmetic and rows long enough for the BLAS give the
// brute-force sums alike: a model on sixteen levels of g and x, weighted.
TEST_F(SummaryTest, LongRowsAgainstBruteForce)
{
    std::string text = "y,x,g,w\n";
    std::vector<std::array<double, 4>> rows;
    for (int i = 0; i < 40; ++i) {
        const std::array<double, 4> r = {0.5 * i - 3.0, std::cos(1.3 * i), static_cast<double>(i % 16), 0.5 + 0.25 * (i % 3)};
        rows.push_back(r);
        std::ostringstream line;
        line.precision(17);
        line << r[0] << "," << r[1] << "," << r[2] << "," << r[3] << "\n";
        text += line.str();
    }
    useData(text, roles({"y"}, "", "w", "", {{"g", "", "", false}}));
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(u"m", DIST_NORMAL, design("x g"));
    run();
    constexpr int n = 19;  // intercept, x, sixteen levels, y
    ASSERT_EQ(m->crossDim, n);
    std::vector<double> expected(n * (n + 1) / 2, 0.0);
    for (const auto& r : rows) {
        double v[n] = {};
        v[0] = 1.0;
        v[1] = r[1];
        v[2 + static_cast<int>(r[2])] = 1.0;
        v[n - 1] = r[0];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) expected[numPackedIndex(i, j)] += r[3] * v[i] * v[j];
    }
    for (int i = 0; i < n * (n + 1) / 2; ++i) EXPECT_NEAR(m->crossProducts[i], expected[i], 1e-11 * (1 + std::fabs(expected[i]))) << i;
}

TEST_F(SummaryTest, CrossProductsThatOverflowFailThePassNamingTheVariable)
{
    // Sums that overflow where no floating-point fault is raised: the pass must not hand
    // them to the sweep as a success, and the message names the variable to look at.
    struct Case {
        const char* text;
        const char* effects;
        const char* weight;
        const char* variable;
        bool intercept = true;
    };
    const Case cases[] = {
        {"y,x\n1,1\n2,1e200\n3,2\n", "x", "", "x"},
        {"y,x\n1,1e160\n2,1e160\n3,-1e160\n", "x", "", "x"},
        // In a product of two variables the larger one is named, wherever it stands.
        {"y,big,small\n1,1e200,2\n2,1,3\n3,1,4\n", "small*big", "", "big"},
        // Weights overflow every sum, the intercept's sum of weights first.
        {"y,x,w\n1,1,1e308\n2,2,1e308\n", "x", "w", "w"},
        {"y,x\n1e160,1\n1e160,2\n-1e160,3\n", "x", "", "y", false},  // the response's row follows the columns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        useData(c.text, roles({"y"}, "", c.weight));
        ASSERT_NE(create(), nullptr);
        add(u"m", DIST_NORMAL, design(c.effects, c.intercept));
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        EXPECT_EQ(summarize(), msgStatus(VARNIX_CROSSPROD_NOTFINITE));
        EXPECT_EQ(messages(),
                  (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, msgStatus(VARNIX_CROSSPROD_NOTFINITE)}}));
        EXPECT_EQ(parentLines().back().text, std::string("ERROR: The sums of squares and cross-products for the "
                                                         "variable ") +
                                                 c.variable + " are too large to be represented. Rescale the variable "
                                                              "or check its values.");
        EXPECT_GE(state()->maxSeverity, SEV_ERROR);
        EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
        destroy();
        mh::clearJournal(parent);
    }
}

TEST_F(SummaryTest, CrossProductsThatUnderflowFailThePassNamingTheVariable)
{
    // Values near 1e-300 square to 0: the sweep would take their column for one of
    // zeros. A column of zeros itself underflows nothing and passes.
    const struct {
        const char* text;
        const char* effects;
        const char* variable;  // null: the pass succeeds
        bool intercept = true;
    } cases[] = {
        {"y,x\n1,1e-300\n2,2e-300\n3,4e-300\n", "x", "x"},
        {"y,x\n1,1e-170\n2,-2e-170\n3,4e-170\n", "x", "x"},  // squares below the smallest normal double
        {"y,x\n1e-300,1\n2e-300,2\n4e-300,3\n", "x", "y"},
        {"y,x,z\n1,1e-300,1\n2,2e-300,2\n3,4e-300,5\n", "z x", "x", false},
        {"y,x\n1,0\n2,0\n3,0\n", "x", nullptr},
        {"y,x\n1,1e-150\n2,2e-150\n3,4e-150\n", "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        useData(c.text, roles({"y"}));
        ASSERT_NE(create(), nullptr);
        add(u"m", DIST_NORMAL, design(c.effects, c.intercept));
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        if (!c.variable) {
            EXPECT_EQ(summarize(), 0u);
        } else {
            EXPECT_EQ(summarize(), msgStatus(VARNIX_CROSSPROD_UNDERFLOW));
            EXPECT_EQ(messages(),
                      (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, msgStatus(VARNIX_CROSSPROD_UNDERFLOW)}}));
            EXPECT_NE(parentLines().back().text.find(std::string("for the variable ") + c.variable + " are too small"),
                      std::string::npos)
                << parentLines().back().text;
            EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
        }
        destroy();
        mh::clearJournal(parent);
    }
}

Status countFails(EngineInstance*, uint64_t* count)
{
    *count = 0;
    return HOST_BAD_ARGUMENT;
}

TEST_F(SummaryTest, AFailedObservationCountIsReportedNotTakenAsNoData)
{
    const Status status = summarizeCounting(countFails);
    EXPECT_EQ(status, msgStatus(VARNIX_DATAREADFAILED));
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, msgStatus(VARNIX_DATAREADFAILED)}}));
    EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
    EXPECT_GE(state()->maxSeverity, SEV_ERROR);
}

uint64_t g_countShortBy = 0;
DataSourceOps* g_countOps = nullptr;
DataSource* g_countSource = nullptr;
Status countShort(EngineInstance*, uint64_t* count)
{
    const Status status = g_countOps->query(g_countSource, DS_QUERY_OBSERVATION_COUNT, count, 0);
    *count -= g_countShortBy;
    return status;
}

TEST_F(SummaryTest, UseMarksNeverRunPastTheCount)
{
    // The data source walks two observations more than it counts: they are read, but
    // have no use mark and stay unused.
    g_countOps = source->ops;
    g_countSource = source;
    g_countShortBy = 2;
    EXPECT_EQ(summarizeCounting(countShort), 0u);
    EXPECT_EQ(state()->nRead, 4u);
    EXPECT_EQ(state()->nUsed, 2);
    EXPECT_EQ(useBytes(), (std::vector<uint8_t>{1, 1}));
}

}  // namespace

// Models of every short row length (the intercept, x, x and z) and longer, of a family
// without a parameter-free term and of one with it, weighted and not: every sum is the
// one the row-by-row arithmetic gives here, in the same order, to the bit. The
// probability model's row is its intercept and the response.
TEST_F(SummaryTest, ShortRowsGiveTheSumsOfTheRowByRowArithmetic)
{
    struct Data {
        double y, x, z, v, w;
    };
    const std::vector<Data> rows = {
        {3, 0.5, -1.25, 2.0, 0.5}, {1, 1.5, 0.0, -0.3, 2.0}, {4, -2.5, 3.75, 0.1, 1.0},
        {0, 0.125, 0.7, 5.5, 1.5}, {2, 3.0, -0.4, 0.0, 0.25},
    };
    std::string text = "y,x,z,v,w\n";
    for (const Data& d : rows)
        text += csvField(d.y) + "," + csvField(d.x) + "," + csvField(d.z) + "," + csvField(d.v) + "," +
                csvField(d.w) + "\n";
    struct Case {
        uint32_t dist;
        const char* effects;
        bool weighted;
    };
    const Case cases[] = {
        {DIST_NORMAL, "", false},      {DIST_NORMAL, "x", true},      {DIST_NORMAL, "x z", false},
        {DIST_NORMAL, "x z", true},    {DIST_POISSON, "x z", true},   {DIST_NORMAL, "x z v", true},
    };
    // The design values of a row: the intercept and the effects the case names.
    auto designValues = [](const Data& d, const std::string& effects) {
        std::vector<double> r = {1.0};
        if (effects.find('x') != std::string::npos) r.push_back(d.x);
        if (effects.find('z') != std::string::npos) r.push_back(d.z);
        if (effects.find('v') != std::string::npos) r.push_back(d.v);
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.effects) + (c.weighted ? ", weighted" : "") +
                     (c.dist == DIST_POISSON ? ", Poisson" : ""));
        useData(text, roles({"y"}, "", c.weighted ? "w" : ""));
        ASSERT_NE(create(), nullptr);
        ModelRecord* model = add(modelSpec(u"m", c.dist, design(c.effects), 2));
        ASSERT_NE(model, nullptr);
        run();
        ASSERT_EQ(state()->nUsed, static_cast<int64_t>(rows.size()));
        ModelRecord* probability = state()->probabilityModel;
        ASSERT_NE(probability, nullptr);
        for (ModelRecord* m : {model, probability}) {
            const std::vector<double> columns = designValues(rows[0], m == model ? c.effects : "");
            const int n = static_cast<int>(columns.size()) + m->spec.design->responseCount;
            ASSERT_EQ(m->crossDim, n);
            std::vector<double> q(static_cast<size_t>(n * (n + 1) / 2), 0.0);
            std::vector<double> sums(2 * columns.size(), 0.0);
            double total = 0, sum = 0, squares = 0, valid = 0;
            for (const Data& d : rows) {
                const double h = c.weighted ? d.w * 1.0 : 1.0;
                std::vector<double> r = designValues(d, m == model ? c.effects : "");
                const size_t p = r.size();
                if (n > static_cast<int>(p)) r.push_back(d.y);
                for (size_t i = 0, at = 0; i < static_cast<size_t>(n); at += i + 1, ++i) {
                    const double b = h * r[i];
                    if (r[i] == 0.0 || b == 0.0) continue;
                    for (size_t j = 0; j <= i; ++j) q[at + j] = r[j] * b + q[at + j];
                }
                for (size_t k = 0; k < p; ++k) {
                    const double weighted = h == 1.0 ? r[k] : r[k] * h;
                    sums[k] += weighted;
                    sums[p + k] += r[k] * weighted;
                }
                total += h;
                sum += h * d.y;
                squares += h * d.y * d.y;
                valid += 1.0;
            }
            SCOPED_TRACE(m == model ? "the model" : "the probability model");
            EXPECT_EQ(std::vector<double>(m->crossProducts, m->crossProducts + q.size()), q);
            ASSERT_NE(m->columnSums, nullptr);
            EXPECT_EQ(std::vector<double>(m->columnSums, m->columnSums + sums.size()), sums);
            EXPECT_EQ(m->summary[0].weightTotal, total);
            EXPECT_EQ(m->summary[0].weightedSum, sum);
            EXPECT_EQ(m->summary[0].weightedSquares, squares);
            EXPECT_EQ(m->nValid, valid);
            EXPECT_EQ(m->freqValid, valid);
        }
        double constant = 0;
        if (c.dist == DIST_POISSON)
            for (const Data& d : rows) constant += -(c.weighted ? d.w : 1.0) * std::lgamma(d.y + 1.0);
        EXPECT_NEAR(model->logLikConstant, constant, 1e-12);
        destroy();
    }
}
