// The option intake: copies, defaults, thread counts, tolerances, lags and kept samples.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/bayes_state.h"
#include "engine/options.h"
#include "engine/variants.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using enginetest::EngineTest;

// Feeds option records through create() and checks the copies, defaults and limits the engine then
// holds in state()->options, along with its worker count, seeds and kept sample count. A test
// fills blocks on its own stack, points the fixture's options at them and creates an instance, and
// the looping tests destroy it before the next record. Refused records yield no instance, only a
// message line. The closing test skips the comparison with written values and applies one record
// with two builds of the intake, comparing a snapshot of the state after each.
class OptionsTest : public EngineTest {};

TEST_F(OptionsTest, NoBlocksGiveDefaults)
{
    mh::removeSetting(u"host.cpucount");
    mh::setSetting(u"host.cpucount", 0);
    ASSERT_NE(create(), nullptr);
    const EngineOptions& o = state()->options;
    EXPECT_EQ(state()->workerCount, 1);  // a zero processor count gives one worker
    ASSERT_NE(o.tolerances, nullptr);
    ASSERT_NE(o.optimization, nullptr);
    ASSERT_NE(o.randomStart, nullptr);
    // Tolerances, optimization and random start exist even when the host passes none, but the
    // thread and Bayes blocks stay null, so code reading those two from the state has to test the
    // pointer first.
    EXPECT_EQ(o.threads, nullptr);
    EXPECT_EQ(o.bayes, nullptr);
    EXPECT_EQ(state()->bayesState, nullptr);
    EXPECT_EQ(o.optimization->technique, TECH_DQUANEW);  // 0 is not a technique
    // A seed of 0 stays 0 here because there is no Bayes block; with one, the intake draws a seed
    // instead.
    EXPECT_EQ(state()->baseSeed, 0u);
    EXPECT_EQ(state()->seed, 0u);
    const ToleranceOptions& t = *o.tolerances;
    EXPECT_EQ(t.epsilon, 1e-13);
    EXPECT_EQ(t.componentTolerance, 1.053671212772351e-8);
    // The literal is the square root of 2^-53, which is 2^-26.5. This comparison allows a few
    // units in the last place because exp2 may round differently from the literal.
    EXPECT_DOUBLE_EQ(t.componentTolerance, std::exp2(-26.5));
    // Comparing bits makes even a last-place difference fail. The exponent field 0x5FF is 1535,
    // less the bias 1023 gives 2^512, and the low 0x87 puts the value 135 units in the last place
    // above that.
    EXPECT_EQ(std::bit_cast<uint64_t>(t.hugeValue), 0x5FF0000000000087ull);
    EXPECT_EQ(t.logZero, -1e20);  // no block: every default, a probability of zero's log too
    // This is the logarithm of the largest double, so exp overflows beyond it. The lower limit on
    // the next line lies just above the logarithm of the smallest normal double, so exp there has
    // not yet gone subnormal.
    EXPECT_EQ(t.maxExpArgument, 709.782712893384);
    EXPECT_EQ(t.minExpArgument, -708.3964185);
    EXPECT_EQ(t.singularityTolerance, 1.110223024625157e-12);
    EXPECT_EQ(t.smallTolerance, 1e-8);
    destroy();

    mh::setSetting(u"host.cpucount", 6);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(state()->workerCount, 6);
    destroy();
    // The low 32 bits of 2^40 are all zero, so a count narrowed to 32 bits before the clamp would
    // read as 0 and give one worker. The clamp has to work on the wide value.
    mh::setSetting(u"host.cpucount", int64_t(1) << 40);  // a count no host has: clamped
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(state()->workerCount, MAX_WORKERS);
    mh::setSetting(u"host.cpucount", 4);
}

TEST_F(OptionsTest, ThreadCounts)
{
    // The first four fields go into the thread block; the last two are the worker count and the
    // rows per block expected after the intake.
    struct Case {
        uint8_t given;
        int32_t count;
        int32_t processors;
        int64_t rows;
        int32_t workers;
        int64_t rowsAfter;
    };
    // In the first row the count of 8 is ignored because the block says it was not given, while
    // its 0 rows still become 100. In the last row an explicit 3 wins over 9 processors.
    const Case cases[] = {
        {0, 8, 0, 0, 1, 100},   // threads not given: one worker
        {1, 0, 4, 50, 4, 50},   // count 0: the processors
        {1, 0, 0, -5, 1, 100},  // both 0: one; rows -5 become 100
        {1, 3, 9, 7, 3, 7},
    };
    for (const Case& c : cases) {
        ThreadOptions threads{};
        threads.threadsGiven = c.given;
        threads.threadCount = c.count;
        threads.processors = c.processors;
        threads.rowsPerBlock = c.rows;
        options.threads = &threads;
        ASSERT_NE(create(), nullptr);
        EXPECT_EQ(state()->workerCount, c.workers);
        EXPECT_EQ(state()->options.threads->rowsPerBlock, c.rowsAfter);
        // The copy reads as given even for the first record, which arrived with 0. After the
        // intake this flag no longer tells whether the host chose the count.
        EXPECT_EQ(state()->options.threads->threadsGiven, 1);
        EXPECT_NE(state()->options.threads, &threads);  // a copy
        destroy();
    }
}

TEST_F(OptionsTest, ToleranceDefaults)
{
    ToleranceOptions all{};
    // The block is filled as twelve consecutive doubles, so the 12 here and in the loop further
    // down has to follow ToleranceOptions when its fields change.
    double* fields = reinterpret_cast<double*>(&all);
    for (int i = 0; i < 12; ++i) fields[i] = MISSING_DOT;
    options.tolerances = &all;
    ASSERT_NE(create(), nullptr);
    const ToleranceOptions& t = *state()->options.tolerances;
    EXPECT_EQ(t.logZero, -1e20);  // missing: its default
    EXPECT_EQ(t.epsilon, 1e-13);
    EXPECT_TRUE(engIsMissing(t.extraTolerance));  // never replaced
    destroy();

    // With -1 in the other fields, this shows which tolerances treat a negative value as absent:
    // epsilon and optimizerTolerance return to their defaults, while minExpArgument and
    // extraTolerance keep the -1.
    ToleranceOptions negative{};
    for (int i = 0; i < 12; ++i) reinterpret_cast<double*>(&negative)[i] = -1.0;
    // A positive value is unusual for the log of zero, yet it is kept as given; in the record
    // above only the missing value brought -1e20 back.
    negative.logZero = 5.0;
    options.tolerances = &negative;
    ASSERT_NE(create(), nullptr);
    const ToleranceOptions& n = *state()->options.tolerances;
    EXPECT_EQ(n.logZero, 5.0);
    EXPECT_EQ(n.minExpArgument, -1.0);  // a negative lower bound stays
    EXPECT_EQ(n.epsilon, 1e-13);
    EXPECT_EQ(n.optimizerTolerance, 1.110223024625157e-12);
    EXPECT_EQ(n.extraTolerance, -1.0);
}

struct KeptCase {
    int32_t burnIn, iterations, thinning;
    int64_t kept;
};

// The sample holds what the chain keeps, ceil(iterations / thinning) rows (at least
// one), whatever the burn-in.
TEST_F(OptionsTest, KeptSamples)
{
    // For 5000 iterations thinned by 2 the count is 2500. For 4 thinned by 5 the quotient 0.8
    // rounds up to 1, and 0 iterations are raised to 1. The rows {0, 10, 3} and {2, 10, 3} differ
    // only in burn-in and both keep 4.
    const KeptCase cases[] = {
        {1000, 5000, 2, 2500},
        {3, 4, 5, 1},
        {0, 0, 1, 1},
        {10, 20, 0, 20},   // a thinning of 0 counts as 1
        {10, 20, -3, 20},
        {1, 4, 3, 2},      // iterations 1 and 4
        {0, 10, 3, 4},     // 1, 4, 7, 10
        {2, 10, 3, 4},
        {5, 9, 3, 3},      // 1, 4, 7
        {7, 10, 4, 3},     // 1, 5, 9
    };
    for (const KeptCase& c : cases) {
        BayesOptions bayes{};
        bayes.burnIn = c.burnIn;
        bayes.iterations = c.iterations;
        bayes.thinning = c.thinning;
        bayes.meanPriorCount = -4;  // a negative count means an empty list
        options.bayes = &bayes;
        // A nonzero seed is taken as it stands, which keeps the automatic draw out of this test.
        options.seed = 11;
        ASSERT_NE(create(), nullptr);
        EXPECT_EQ(state()->bayesState->keptSamples, c.kept) << c.burnIn << "/" << c.iterations << "/" << c.thinning;
        // The corrected thinning is stored in the copy, so later divisions by it cannot meet the 0
        // or -3 of the records above.
        EXPECT_GE(state()->options.bayes->thinning, 1);
        EXPECT_EQ(state()->options.bayes->meanPriorCount, 0);
        EXPECT_EQ(state()->baseSeed, 11u);
        destroy();
    }
}

TEST_F(OptionsTest, LagClampsAndLists)
{
    // The field longLag is passed as the block's ess and secondBound as its lagBound; the last two
    // fields are what the copy should hold.
    struct Case {
        int32_t largestLag;
        uint8_t longLag;
        std::vector<int32_t> lags;
        int32_t secondBound;
        int32_t expectedLag;
        int32_t expectedBound;
    };
    // With 2500 samples kept the largest usable lag is 2499, so 3000 is cut to that. A lag of 0
    // means the default, 50, or 250 when ess is set. With the lags 3, 12 and 7, a bound of 20
    // comes down to the largest listed lag, 12, while a bound of 5 is already lower and stays.
    const Case cases[] = {
        {3000, 0, {}, 0, 2499, 50},
        {0, 0, {}, 0, 50, 50},
        {0, 1, {}, 0, 250, 50},
        {10, 0, {3, 12, 7}, 20, 10, 12},
        {10, 0, {3, 12, 7}, 5, 10, 5},
    };
    for (const Case& c : cases) {
        BayesOptions bayes{};
        bayes.burnIn = 1000;
        bayes.iterations = 5000;
        bayes.thinning = 2;  // 2500 kept
        DiagnosticsOptions d{};
        d.largestLag = c.largestLag;
        d.ess = c.longLag;
        std::vector<int32_t> lags = c.lags;
        // An empty vector's data() need not be null, so null is passed explicitly to stand for a
        // block without a list.
        d.lags = lags.empty() ? nullptr : lags.data();
        d.lagCount = static_cast<int32_t>(lags.size());
        d.lagBound = c.secondBound;
        double list[] = {0.5, 0.1, 0.5, 0.9};
        d.summaryValues = list;
        d.summaryValueCount = 4;
        options.bayes = &bayes;
        options.diagnostics = &d;
        options.seed = 1;
        ASSERT_NE(create(), nullptr);
        const DiagnosticsOptions& copy = *state()->options.diagnostics;
        EXPECT_EQ(copy.largestLag, c.expectedLag);
        EXPECT_EQ(copy.lagBound, c.expectedBound);
        // The intake sorts the four values and drops the repeated 0.5, leaving three.
        ASSERT_EQ(copy.summaryValueCount, 3);
        EXPECT_EQ(copy.summaryValues[0], 0.1);
        EXPECT_EQ(copy.summaryValues[1], 0.5);
        EXPECT_EQ(copy.summaryValues[2], 0.9);
        // Both this flag and summaryOption were 0 in the host's block; the intake fills them in
        // because a list was given.
        EXPECT_EQ(copy.summaryValuesWanted, 1);
        EXPECT_EQ(copy.summaryOption, 5);
        EXPECT_EQ(list[0], 0.5);  // the host's list is untouched
        destroy();
    }
    // Few kept samples: the bound stays at least 1.
    BayesOptions tiny{};
    tiny.iterations = 1;
    tiny.thinning = 1;
    DiagnosticsOptions d{};
    options.bayes = &tiny;
    options.diagnostics = &d;
    options.seed = 1;
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(state()->options.diagnostics->lagBound, 1);
    // One kept sample leaves only lag 0, by the same kept-minus-one limit that turns 3000 into
    // 2499 above.
    EXPECT_EQ(state()->options.diagnostics->largestLag, 0);
}

TEST_F(OptionsTest, ListsKeepEveryNumberAndDropMissingValues)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> list;
        std::vector<double> expected;
    };
    // Missing values, tagged missing values and plain NaNs are all dropped, wherever they stand.
    // In the second row five entries shrink to two: two are missing and 0.25 occurs twice.
    const Case cases[] = {
        {{MISSING_DOT, 0.25, 0.75, 0.5}, {0.25, 0.5, 0.75}},
        {{0.75, MISSING_DOT, 0.25, engMissingValue(u'A'), 0.25}, {0.25, 0.75}},
        {{nan, 0.9, nan, 0.1}, {0.1, 0.9}},
        {{MISSING_DOT, nan}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.size());
        std::vector<double> summaryValues = c.list, intervalValues = c.list;
        DiagnosticsOptions d{};
        d.summaryValues = summaryValues.data();
        d.summaryValueCount = static_cast<int32_t>(summaryValues.size());
        d.intervalValues = intervalValues.data();
        d.intervalValueCount = static_cast<int32_t>(intervalValues.size());
        // No Bayes block is set, so this also shows that the lists are prepared without one.
        options.diagnostics = &d;
        ASSERT_NE(create(), nullptr);
        const DiagnosticsOptions& copy = *state()->options.diagnostics;
        EXPECT_EQ(std::vector<double>(copy.summaryValues, copy.summaryValues + copy.summaryValueCount), c.expected);
        EXPECT_EQ(std::vector<double>(copy.intervalValues, copy.intervalValues + copy.intervalValueCount), c.expected);
        // A list holding nothing but missing values counts as no list at all, so the flag stays 0.
        EXPECT_EQ(copy.summaryValuesWanted, c.expected.empty() ? 0 : 1);
        destroy();
    }
}

TEST_F(OptionsTest, GewekeFractionsThatLeaveNoChainBetweenThemAreRefused)
{
    struct Case {
        double start, end;
        bool refused;
        const char* shown;  // the fractions in use, as the message shows them
    };
    // The sum must be strictly below 1, so 0.5 and 0.5 are refused although they only just meet.
    // The defaults are filled in before the test: 0.9 with a missing end gives 1.4, while two
    // missing fractions give 0.6.
    const Case cases[] = {
        {0.5, 0.5, true, "(0.5) and at its end (0.5)"},
        {0.6, 0.7, true, "(0.6) and at its end (0.7)"},
        {0.9, MISSING_DOT, true, "(0.9) and at its end (0.5)"},  // the end's default 0.5 takes the sum past 1
        {0.4, 0.5, false, ""},
        {MISSING_DOT, MISSING_DOT, false, ""},  // the defaults 0.1 and 0.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start + c.end);
        DiagnosticsOptions d{};
        d.geweke = 1;
        d.gewekeFirst = c.start;
        d.gewekeLast = c.end;
        options.diagnostics = &d;
        // The message lines build up over the loop, so each case is judged by how many it adds:
        // one for a refusal, none for an accepted record.
        const size_t linesBefore = parentLines().size();
        if (!c.refused) {
            ASSERT_NE(create(), nullptr);
            EXPECT_LT(state()->options.diagnostics->gewekeFirst + state()->options.diagnostics->gewekeLast, 1.0);
            destroy();
            EXPECT_EQ(parentLines().size(), linesBefore);
            continue;
        }
        // A refused record leaves no instance, which is why this branch ends without destroy().
        EXPECT_EQ(create(), nullptr);
        const auto lines = parentLines();
        ASSERT_EQ(lines.size(), linesBefore + 1);
        EXPECT_EQ(lines.back().status, msgStatus(VARNIX_INVALID_GEWEKE));
        EXPECT_EQ(lines.back().severity, SEV_ERROR);
        EXPECT_EQ(lines.back().text, std::string("ERROR: Invalid specification for the Geweke diagnostic. The fractions "
                                                 "of the chain at its start ") +
                                         c.shown + " must add up to less than 1.");
    }
}

TEST_F(OptionsTest, TechniqueGlobalizationAndTexts)
{
    OptimizationSettings opt{};
    char name[] = "analysis";
    options.optimization = &opt;
    options.optionTextA = name;
    options.flags = OPT_GLOBALIZE;
    // With globalization on and no scale given, the intake supplies 2.0.
    options.globalizationScale = MISSING_DOT;
    // 41, 43 and 46 are no techniques, although 9, 11 and 14 are the same numbers modulo 32.
    for (uint32_t technique : {5u, 12u, 64u, 9u, 14u, 32u, 41u, 43u, 46u, 63u, 0xFFFFFFFFu}) {
        opt.technique = technique;
        ASSERT_NE(create(), nullptr);
        // Of the eleven codes only 9 and 14 are kept. Shifting a mask by its width or more is
        // undefined in C++, so large codes such as 0xFFFFFFFF have to be ruled out by a range
        // check before any shift.
        const uint32_t expected = technique == 9 || technique == 14 ? technique : TECH_DQUANEW;
        EXPECT_EQ(state()->options.optimization->technique, expected) << technique;
        EXPECT_EQ(state()->options.globalizationScale, 2.0);
        ASSERT_NE(state()->options.optionTextA, nullptr);
        EXPECT_STREQ(state()->options.optionTextA, "analysis");
        // The engine holds its own copy of the text, so the host's buffer need not outlive the
        // call.
        EXPECT_NE(state()->options.optionTextA, name);
        destroy();
    }
}

// The automatic seed comes from the host setting read first, fixed here: a seed drawn
// from the processor or the clock may itself be 0.
TEST_F(OptionsTest, BayesianAnalysisWithoutSeedDrawsOne)
{
    BayesOptions bayes{};
    bayes.thinning = 1;
    options.bayes = &bayes;
    options.seed = 0;
    mh::setSettingDouble(u"nimmet.RNGSEED", 97531);
    EngineInstance* created = create();
    // The setting is removed before the assertion, since a failing ASSERT returns at once and
    // would leave the fixed seed behind for later tests.
    mh::removeSetting(u"nimmet.RNGSEED");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(state()->baseSeed, 97531u);
    EXPECT_EQ(state()->seed, state()->baseSeed);
}

TEST(SortAscending, ShellSortOrdersAndKeepsNaNsInPlace)
{
    double values[] = {5, 3, 9, 1, 3, 7, -2, 0};
    engSortAscending(values, 8);
    // Both threes survive: the sort itself keeps duplicates, unlike the intake's lists.
    const double sorted[] = {-2, 0, 1, 3, 3, 5, 7, 9};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], sorted[i]);
    // Lengths 0 and 1 are the edges where there is nothing to compare or move.
    engSortAscending(values, 0);
    double one[] = {4};
    engSortAscending(one, 1);
    EXPECT_EQ(one[0], 4);
}

}  // namespace

namespace {

// What the intake leaves in the state, value by value (the blocks' contents, not their
// addresses).
struct Intake {
    Status status = 0;
    int32_t workers = 0;
    uint32_t baseSeed = 0, seed = 0;
    double globalizationScale = 0.0;
    std::vector<uint8_t> tolerances, optimization, randomStart, threads;
    std::vector<int32_t> bayes;  // counts and thinning
    // The -1 marks a state without Bayes data; a real count is at least 1, so the two cannot be
    // confused.
    int64_t kept = -1;
    std::vector<double> lists;   // the diagnostics' first list and its lag settings
};

// Copies everything out of the state, because the second build writes to the same state and
// pointers kept from the first pass would then show the second result.
Intake readIntake(const EngineState* s, Status status)
{
    // A null block becomes an empty vector, so a block present in one build only shows as a size
    // difference. Comparing raw bytes lets a NaN match itself when its bits agree, which == on
    // doubles would not.
    const auto bytes = [](const void* block, size_t size) {
        const auto* p = static_cast<const uint8_t*>(block);
        return p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{};
    };
    const EngineOptions& o = s->options;
    Intake r;
    r.status = status;
    r.workers = s->workerCount;
    r.baseSeed = s->baseSeed;
    r.seed = s->seed;
    r.globalizationScale = o.globalizationScale;
    r.tolerances = bytes(o.tolerances, sizeof(ToleranceOptions));
    r.optimization = bytes(o.optimization, sizeof(OptimizationSettings));
    r.randomStart = bytes(o.randomStart, sizeof(RandomStartOptions));
    r.threads = bytes(o.threads, sizeof(ThreadOptions));
    if (o.bayes)
        r.bayes = {o.bayes->meanPriorCount, o.bayes->coefficientPriorCount, o.bayes->scalePriorCount,
                   o.bayes->dirichletCount, o.bayes->thinning};
    if (s->bayesState) r.kept = s->bayesState->keptSamples;
    if (const DiagnosticsOptions* d = o.diagnostics) {
        // A negative count is read as an empty list; without the max the end of the range would
        // lie before its start.
        r.lists.assign(d->summaryValues, d->summaryValues + std::max(d->summaryValueCount, 0));
        r.lists.push_back(d->largestLag);
        r.lists.push_back(d->lagBound);
    }
    return r;
}

void expectSameIntake(const Intake& g, const Intake& f)
{
    EXPECT_EQ(g.status, f.status);
    EXPECT_EQ(g.workers, f.workers);
    EXPECT_EQ(g.baseSeed, f.baseSeed);
    EXPECT_EQ(g.seed, f.seed);
    EXPECT_TRUE(buildsAgree(g.globalizationScale, f.globalizationScale, 0.0, 0));
    EXPECT_EQ(g.tolerances, f.tolerances);
    EXPECT_EQ(g.optimization, f.optimization);
    EXPECT_EQ(g.randomStart, f.randomStart);
    EXPECT_EQ(g.threads, f.threads);
    EXPECT_EQ(g.bayes, f.bayes);
    EXPECT_EQ(g.kept, f.kept);
    // The sizes must match before the next line, which reads g's length from both arrays.
    ASSERT_EQ(g.lists.size(), f.lists.size());
    EXPECT_TRUE(arraysAgree(g.lists.data(), f.lists.data(), g.lists.size(), 0.0, 0));
}

// The two builds of the intake over a table of option records: no blocks, thread counts
// given and not, tolerances with missing values, an unknown technique, globalization
// without a scale, Bayesian lists with negative counts and a thinning of 0, and a
// diagnostics list with missing values. Each build takes the record on the same
// instance, its workers shut down first.
TEST_F(OptionsTest, BothBuildsTakeTheSameRecords)
{
    // The full build uses vector instructions that the processor may lack, so the test is skipped
    // there instead of running them.
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    const double nan = MISSING_DOT;
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = 0;
    threads.processors = 3;
    threads.rowsPerBlock = -2;
    ThreadOptions tooMany{};
    tooMany.threadsGiven = 1;
    tooMany.threadCount = 100000;
    ToleranceOptions tolerances{};
    tolerances.epsilon = nan;
    tolerances.logZero = nan;
    // One ordinary value among the missing ones, so that both builds must keep it while replacing
    // its neighbours.
    tolerances.componentTolerance = 1e-6;
    OptimizationSettings unknown{};
    unknown.technique = 63;
    BayesOptions bayes{};
    bayes.burnIn = 100;
    bayes.iterations = 1000;
    bayes.thinning = 0;
    bayes.meanPriorCount = -2;
    bayes.dirichletCount = -1;
    double list[] = {0.9, nan, 0.1, 0.5};
    DiagnosticsOptions diagnostics{};
    diagnostics.summaryValues = list;
    diagnostics.summaryValueCount = 4;
    // This exceeds the chain: a thinning of 0 counts as 1, so 1000 samples are kept and the lag
    // has to be clamped to 999.
    diagnostics.largestLag = 5000;

    struct Case {
        const char* what;
        std::function<void(EngineOptions&)> set;
    };
    const Case cases[] = {
        {"no blocks", [](EngineOptions&) {}},
        {"threads from the processors", [&](EngineOptions& o) { o.threads = &threads; }},
        {"more threads than the engine keeps", [&](EngineOptions& o) { o.threads = &tooMany; }},
        {"missing tolerances", [&](EngineOptions& o) { o.tolerances = &tolerances; }},
        {"an unknown technique and globalization without a scale",
         [&](EngineOptions& o) {
             o.optimization = &unknown;
             o.flags |= OPT_GLOBALIZE;
             o.globalizationScale = nan;
         }},
        {"Bayesian lists and diagnostics",
         [&](EngineOptions& o) {
             o.bayes = &bayes;
             o.diagnostics = &diagnostics;
             // A fixed seed keeps the builds comparable, as automatic draws could differ between
             // the two calls.
             o.seed = 17;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a fresh record keeps one case's blocks out of the next. It also clears the
        // data source, which is therefore set again.
        options = EngineOptions{};
        options.dataSource = source;
        c.set(options);
        ASSERT_NE(create(), nullptr);
        engShutdownWorkers(state());
        // Both arguments are evaluated before readIntake runs, so it reads the state as the build
        // has just left it. This relies on the state staying at the same address during the call.
        const Intake g = readIntake(state(), generic::engApplyOptions(instance, &options));
        engShutdownWorkers(state());
        const Intake f = readIntake(state(), full::engApplyOptions(instance, &options));
        expectSameIntake(g, f);
        // A technique code past the known ones (63: the last one the mask is shifted by)
        // falls back to the default.
        if (options.optimization == &unknown) {
            // The state now holds the full build's result; the generic build is covered by the
            // byte comparison of the optimization block.
            EXPECT_EQ(state()->options.optimization->technique, TECH_DQUANEW);
        }
        destroy();
    }
}

}  // namespace
