// The fit operation: the outcome of every status with its one final message, the road
// through the data steps (read failure, failed or empty summary, a run summarized
// before), and the check of the user's starting-parameter sets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/status_codes.h"
#include "host/executor.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using fittest::FitTest;
using fittest::roles;
using Line = std::pair<int32_t, Status>;

// Zero serves as the marker because no row expects a message whose status is 0, so the test can
// tell silence from a message by this value alone.
constexpr Status kNone = 0;

// One row feeds a status into the outcome function and names the journal line and return value
// expected from it. The message and the returned status are separate fields because they can
// differ: a fit without a best result logs VARNIX_NOBESTFINAL but returns VARNIX_NOBESTFIT.
struct OutcomeCase {
    const char* name;
    Status status;
    // Copied into the engine state before the call. It matters for missing starting values: with a
    // fixed count they end in a warning, with a varying count the same status is returned in
    // silence.
    uint8_t componentCountVaries;
    // Compared only when a message is expected, so SEV_PLAIN in the silent rows is just a filler.
    Severity severity;
    Status message;  // kNone: no message
    Status returned;
};

class OutcomeTest : public FitTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Calls the outcome function directly on a fresh instance, so no data are read and no fit is run.
// The journal is measured before and after the call, which keeps lines written during creation out
// of the count.
TEST_P(OutcomeTest, EveryStatusEndsInAtMostOneMessage)
{
    const OutcomeCase& c = GetParam();
    ASSERT_NE(create(), nullptr);
    state()->componentCountVaries = c.componentCountVaries;
    const size_t before = messages().size();
    EXPECT_EQ(mleFitOutcome(instance, c.status), c.returned);
    const auto lines = messages();
    // This has to be an assertion that stops the test: the check below reads the last line, which
    // exists and belongs to this call only if the count grew by exactly one.
    ASSERT_EQ(lines.size(), before + (c.message != kNone ? 1 : 0));
    if (c.message != kNone) {
        EXPECT_EQ(lines.back(), Line(c.severity, c.message));
    }
}

// The rows fall into three groups. The data steps' own statuses pass through unchanged and
// unlogged, since the step that met the problem answers for the message. Interrupts, missing
// starting values, memory and exception statuses are logged under their own code. Statuses the fit
// has no wording for, such as HOST_NO_MEMORY or MSG_USER_ACCEPT, become VARNIX_GENERIC both in the
// journal and in the return value. The row names become test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"Success", 0, 0, SEV_PLAIN, kNone, 0},
        OutcomeCase{"ReadFailed", msgStatus(VARNIX_DATAREADFAILED), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_DATAREADFAILED)},
        OutcomeCase{"NoData", msgStatus(VARNIX_NODATA), 0, SEV_PLAIN, kNone, msgStatus(VARNIX_NODATA)},
        OutcomeCase{"AbortData", msgStatus(VARNIX_ABORT_DATA), 0, SEV_PLAIN, kNone, msgStatus(VARNIX_ABORT_DATA)},
        OutcomeCase{"NoMultinomial", msgStatus(VARNIX_NOMULTINOMIAL), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_NOMULTINOMIAL)},
        OutcomeCase{"SumsOverflow", msgStatus(VARNIX_CROSSPROD_NOTFINITE), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_CROSSPROD_NOTFINITE)},
        OutcomeCase{"SumsUnderflow", msgStatus(VARNIX_CROSSPROD_UNDERFLOW), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_CROSSPROD_UNDERFLOW)},
        OutcomeCase{"ResponseOneValue", msgStatus(VARNIX_RESPONSE_ONEVALUE), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_RESPONSE_ONEVALUE)},
        OutcomeCase{"TooManyComponents", msgStatus(VARNIX_COMPONENTS_EXCEED_OBS), 0, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_COMPONENTS_EXCEED_OBS)},
        OutcomeCase{"HostNotAvailable", HOST_NOT_AVAILABLE, 0, SEV_ERROR, msgStatus(VARNIX_GENERIC),
                    msgStatus(VARNIX_GENERIC)},
        OutcomeCase{"Terminated", MSG_USER_TERMINATE, 0, SEV_NOTE, MSG_USER_TERMINATE, MSG_USER_TERMINATE},
        OutcomeCase{"Interrupted", MSG_USER_INTERRUPT, 0, SEV_NOTE, MSG_USER_INTERRUPT, MSG_USER_INTERRUPT},
        OutcomeCase{"NoStartFixedCount", msgStatus(VARNIX_NOSTARTVALS), 0, SEV_WARNING, msgStatus(VARNIX_NOSTARTVALS),
                    msgStatus(VARNIX_NOSTARTVALS)},
        OutcomeCase{"NoStartVaryingCount", msgStatus(VARNIX_NOSTARTVALS), 1, SEV_PLAIN, kNone,
                    msgStatus(VARNIX_NOSTARTVALS)},
        OutcomeCase{"NoMemory", MSG_NOMEMORY, 0, SEV_ERROR, MSG_NOMEMORY, MSG_NOMEMORY},
        OutcomeCase{"Exception", MSG_EXCEPTION, 0, SEV_ERROR, MSG_EXCEPTION, MSG_EXCEPTION},
        OutcomeCase{"NoBestFit", msgStatus(VARNIX_NOBESTFIT), 0, SEV_ERROR, msgStatus(VARNIX_NOBESTFINAL),
                    msgStatus(VARNIX_NOBESTFIT)},
        OutcomeCase{"Accepted", MSG_USER_ACCEPT, 0, SEV_ERROR, msgStatus(VARNIX_GENERIC), msgStatus(VARNIX_GENERIC)},
        OutcomeCase{"HostAllocation", HOST_NO_MEMORY, 0, SEV_ERROR, msgStatus(VARNIX_GENERIC),
                    msgStatus(VARNIX_GENERIC)},
        OutcomeCase{"OtherMessage", msgStatus(VARNIX_NOPARMS), 0, SEV_ERROR, msgStatus(VARNIX_GENERIC),
                    msgStatus(VARNIX_GENERIC)}),
    [](const auto& info) { return std::string(info.param.name); });

// Data steps taken over by an execution override that records the calls and fails
// where the test says.
struct StepScript {
    // Status the scripted read returns; 0 also makes it set RUN_READ.
    Status read = 0;
    Status summary = 0;
    // Observation count the scripted summary leaves in the state. The default of 0 means that a
    // test which sets nothing exercises the road for data without usable observations.
    int64_t usedAfterSummary = 0;
    std::vector<const char*> calls;
};
// The scripted steps are lambdas without captures, so they reach the running test's script through
// this pointer. It is valid only between SetUp and TearDown of FitRoadTest.
StepScript* script = nullptr;

// Replaces the data steps of a real instance with scripted ones, so that a test controls each
// status and sees how far the fit went. A test creates the instance, calls scriptSteps(), adjusts
// the script or single entries of the table, and then fits.
class FitRoadTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        script = &steps;
    }
    void TearDown() override
    {
        // The state points at a table owned by this fixture, so it is detached before the base
        // class tears down. The check covers a test that ends with no instance.
        if (instance) state()->executor = nullptr;
        script = nullptr;
        FitTest::TearDown();
    }
    // Needs an existing instance, because the last line writes into its state. The state keeps the
    // address of the table, not a copy, so a test may still replace an entry after this call.
    void scriptSteps()
    {
        executor.readAndLevelize = [](EngineInstance* i) {
            script->calls.push_back("read");
            // The step is marked as done only on success; after a failure the run's flags look as
            // if the read had never finished.
            if (script->read == 0) i->state->runFlags |= RUN_READ;
            return script->read;
        };
        executor.summarizeData = [](EngineInstance* i) {
            script->calls.push_back("summary");
            // The counts are stored even when the summary is told to fail.
            // FailedSummaryKeepsItsOwnStatus needs this to present a failure both with 0 and with
            // 5 observations counted.
            i->state->nUsed = script->usedAfterSummary;
            i->state->frequencyUsed = static_cast<double>(script->usedAfterSummary);
            if (script->summary == 0) i->state->runFlags |= RUN_SUMMARIZED;
            return script->summary;
        };
        executor.sweepDesign = [](EngineInstance*) {
            script->calls.push_back("sweep");
            return Status{0};
        };
        executor.standardize = [](EngineInstance*) {
            script->calls.push_back("standardize");
            return Status{0};
        };
        state()->executor = &executor;
    }
    // Goes through the instance's operation table, the same entry a host calls, so the final
    // message handling is part of what is tested.
    Status fit() { return instance->ops->fit(instance); }

    StepScript steps;
    ExecutorOps executor{};
};

// Only the read may be called: a failed read must keep the summary from running on data that are
// not there. The journal stays as it was because this status is one that the outcome step passes
// on silently.
TEST_F(FitRoadTest, ReadFailureIsReturnedWithoutMessage)
{
    ASSERT_NE(create(), nullptr);
    scriptSteps();
    steps.read = msgStatus(VARNIX_DATAREADFAILED);
    const size_t before = messages().size();
    EXPECT_EQ(fit(), msgStatus(VARNIX_DATAREADFAILED));
    EXPECT_EQ(steps.calls, std::vector<const char*>{"read"});
    EXPECT_EQ(messages().size(), before);
}

// The script keeps its defaults, so read and summary both succeed with a count of 0. The
// VARNIX_NODATA therefore comes from the fit's own look at the count, and the one warning carries
// a different code, VARNIX_NOUSABLEOBS.
TEST_F(FitRoadTest, NoUsableObservationWarnsAndReportsMissingData)
{
    ASSERT_NE(create(), nullptr);
    scriptSteps();
    const size_t before = messages().size();
    EXPECT_EQ(fit(), msgStatus(VARNIX_NODATA));
    EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary"}));
    const auto lines = messages();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), Line(SEV_WARNING, msgStatus(VARNIX_NOUSABLEOBS)));
    EXPECT_GE(state()->maxSeverity, SEV_WARNING);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
}

// A summary pass that fails is reported as the failure it is, with or without
// observations counted, never as data without usable observations.
TEST_F(FitRoadTest, FailedSummaryKeepsItsOwnStatus)
{
    // With 0 observations the failure competes with the check for empty data and must win; with 5
    // it stands alone. Both passes must give the same status and the same single error.
    for (const int64_t used : {int64_t{0}, int64_t{5}}) {
        SCOPED_TRACE(used);
        ASSERT_NE(create(), nullptr);
        scriptSteps();
        // Clears the calls and statuses of the previous pass. The object is assigned in place, so
        // the global pointer still leads to it.
        steps = StepScript{};
        steps.summary = MSG_NOMEMORY;
        steps.usedAfterSummary = used;
        const size_t before = messages().size();
        EXPECT_EQ(fit(), MSG_NOMEMORY);
        EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary"}));
        const auto lines = messages();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), Line(SEV_ERROR, MSG_NOMEMORY));
        // Detached before the destruction, in the same order as in TearDown, since this instance
        // ends inside the loop.
        state()->executor = nullptr;
        destroy();
    }
}

// The driver's first step, the fit set-up, is scripted to fail with a status that
// passes through without a message (one of the data steps' own).
TEST_F(FitRoadTest, DataStepsRunOnceBeforeTheDriver)
{
    ASSERT_NE(create(), nullptr);
    scriptSteps();
    // Set after scriptSteps() and still effective, because the state refers to this very table.
    executor.setupFit = [](EngineInstance*, int32_t) {
        script->calls.push_back("setup");
        return msgStatus(VARNIX_NODATA);
    };
    // Any count above 0 will do; with the default of 0 the fit would end at the check for usable
    // observations and never reach the sweep.
    steps.usedAfterSummary = 4;
    const size_t before = messages().size();
    EXPECT_EQ(fit(), msgStatus(VARNIX_NODATA));
    EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary", "sweep", "standardize", "setup"}));
    EXPECT_EQ(messages().size(), before);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);

    // The next fit of the run goes straight to the driver.
    steps.calls.clear();
    // The first fit failed only after the data steps had succeeded, so their results and flags
    // must survive that failure. If they were dropped, read and summary would show up in the calls
    // again.
    EXPECT_EQ(fit(), msgStatus(VARNIX_NODATA));
    EXPECT_EQ(steps.calls, std::vector<const char*>{"setup"});
}

// The standardization stays scripted and would record itself if it were called, so its absence
// from the calls proves that the fit stopped at the sweep. Unlike the data steps' own statuses,
// MSG_EXCEPTION is logged by the outcome step.
TEST_F(FitRoadTest, SweepFailureEndsTheFitBeforeStandardization)
{
    ASSERT_NE(create(), nullptr);
    scriptSteps();
    steps.usedAfterSummary = 4;
    executor.sweepDesign = [](EngineInstance*) {
        script->calls.push_back("sweep");
        return MSG_EXCEPTION;
    };
    EXPECT_EQ(fit(), MSG_EXCEPTION);
    EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary", "sweep"}));
    EXPECT_EQ(messages().back(), Line(SEV_ERROR, MSG_EXCEPTION));
}

// A request the passes acted on belongs to its fit: the next fit of the instance, with
// no request posted, runs to its end.
TEST_F(FitRoadTest, InterruptedFitLeavesTheNextFitItsOwn)
{
    emref::Mixture truth;
    truth.proportions = {0.45, 0.55};
    truth.components = {{{1.0}, 2.0}, {{6.0}, 0.5}};
    ASSERT_NE(prepare(emref::csvText(emref::simulate(truth, emref::Family::Normal, 60, 31)), roles({"y"}), DIST_NORMAL,
                      "", 2),
              nullptr);
    // Posted before the fit starts, so the request is already waiting when the passes first look
    // for one, and the test does not depend on timing.
    ASSERT_EQ(instance->ops->postRequest(instance, static_cast<int32_t>(MSG_USER_INTERRUPT)), 0u);
    EXPECT_EQ(fit(), MSG_USER_INTERRUPT);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);

    // Nothing is reset or withdrawn between the two fits. This one can reach its end only if the
    // first fit used up the request it acted on.
    EXPECT_EQ(fit(), 0u);
    EXPECT_NE(state()->runFlags & RUN_FITTED, 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_FALSE(state()->bestFit->notConverged);
}

// Starting-parameter sets against K = 3: a normal model of 2 mean parameters and a
// scale takes 3 sets of 3 values; the probability model 2 sets of 1 value.
struct SetsCase {
    // Set lengths for the two models and the three flags expected from them. The lengths alone
    // decide the flags, so no starting values are supplied.
    const char* name;
    std::vector<int32_t> responseSets;     // values per set, one entry per set
    std::vector<int32_t> probabilitySets;  // likewise; empty: no array
    uint8_t setsIgnored;
    uint8_t valuesIgnored;
    uint8_t tooFewSets;
};

class ParameterSetsTest : public ::testing::TestWithParam<SetsCase> {};

// Builds the state by hand instead of creating an instance: the check needs only the linked list
// of models, their parameter counts and the number of components. Both models are always in the
// list, so each row also shows that a model without sets raises no flag.
TEST_P(ParameterSetsTest, FlagsCollectEveryProblem)
{
    const SetsCase& c = GetParam();
    EngineState state{};
    EngineInstance instance{nullptr, &state, nullptr, nullptr};
    ModelRecord response{};
    ModelRecord prob{};
    response.spec.dist = DIST_NORMAL;
    response.meanParams = 2;
    response.hasScale = 1;
    prob.spec.isProbabilityModel = 1;
    prob.meanParams = 1;
    // The specs hold plain pointers to the lengths, so these local copies must live until the last
    // call of the check.
    std::vector<int32_t> responseSets = c.responseSets;
    std::vector<int32_t> probabilitySets = c.probabilitySets;
    response.spec.startSetCount = static_cast<int32_t>(responseSets.size());
    response.spec.startSetLengths = responseSets.empty() ? nullptr : responseSets.data();
    prob.spec.startSetCount = static_cast<int32_t>(probabilitySets.size());
    prob.spec.startSetLengths = probabilitySets.empty() ? nullptr : probabilitySets.data();
    response.next = &prob;
    state.modelsHead = &response;
    // With K = 3 the response can use 3 sets, one per component, and the probability model 2, one
    // fewer.
    state.componentCount = 3;

    uint8_t flags[3] = {0, 0, 0};
    mleCheckParameterSets(&instance, &flags[0], &flags[1], &flags[2]);
    EXPECT_EQ(flags[0], c.setsIgnored);
    EXPECT_EQ(flags[1], c.valuesIgnored);
    EXPECT_EQ(flags[2], c.tooFewSets);

    // Flags are never cleared, and a null flag is skipped.
    uint8_t set = 1;
    mleCheckParameterSets(&instance, &set, nullptr, nullptr);
    EXPECT_EQ(set, 1);
}

// In LongSetBeyondTheUsedOnes the set of 9 values is the fourth of 3 usable ones, so it counts as
// an ignored set and its length is not held against it. ProbabilityLongAndTooMany has 3 sets where
// 2 are used, and its first set has 2 values where 1 is used, so both flags rise. Too few sets is
// flagged for the probability model with 1 set of 2, but not for a response with 1 set of 3.
INSTANTIATE_TEST_SUITE_P(
    Sets, ParameterSetsTest,
    ::testing::Values(SetsCase{"None", {}, {}, 0, 0, 0},
                      SetsCase{"ResponseOneSet", {3}, {}, 0, 0, 0},
                      SetsCase{"ResponseTooManySets", {3, 3, 3, 3}, {}, 1, 0, 0},
                      SetsCase{"ResponseLongSet", {3, 4}, {}, 0, 1, 0},
                      SetsCase{"LongSetBeyondTheUsedOnes", {3, 3, 3, 9}, {}, 1, 0, 0},
                      SetsCase{"ProbabilityOneSet", {}, {1}, 0, 0, 1},
                      SetsCase{"ProbabilityAllSets", {}, {1, 1}, 0, 0, 0},
                      SetsCase{"ProbabilityLongAndTooMany", {}, {2, 1, 1}, 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Data no fit can estimate, through the whole fit operation: the refusal is reported
// once, as an error, and nothing is fitted. The rules are relative to the data: a
// response varying by a part in 1e8 of a magnitude of 1e8, and weights near 1e-280,
// are fitted.
TEST_F(FitTest, DegenerateDataAreRefusedBeforeTheFit)
{
    const Status kOneValue = msgStatus(VARNIX_RESPONSE_ONEVALUE);
    const Status kNoSpread = msgStatus(VARNIX_RESPONSE_NOSPREAD);
    const Status kRows = msgStatus(VARNIX_PARMS_EXCEED_ROWS);
    const Status kWeights = msgStatus(VARNIX_WEIGHTS_UNDERFLOW);
    // The weights are all 1 and take part only in a row that names w as its weight, so the same
    // text serves the normal, gamma, Poisson and exponential rows.
    const std::string constant = "y,x,w\n5,1,1\n5,2,1\n5,3,1\n5,4,1\n";
    // Many rows come in pairs on either side of a limit. Three rows with one missing response or
    // covariate leave 2 observations: 3 components are refused, 2 are accepted. A line through 2
    // observations is refused, through 3 accepted, and through 2 again accepted when x is constant
    // and drops out. An observation of weight 0 turns 3 rows back into 2. Constant responses are
    // refused for normal and gamma but accepted for Poisson and exponential, which have no
    // separate spread to estimate.
    const struct {
        const char* name;
        std::string text;
        uint32_t dist;
        int32_t components;
        const char* effects;
        const char* weight;
        // 0 means that the data must be accepted.
        Status refusal;
        const char* offset = "";
        bool bayesian = false;
    } cases[] = {
        {"binary response of one value", "y,x\n0,1\n0,2\n0,3\n", DIST_BINARY, 1, "x", "", kOneValue},
        {"binomial response of one value", "y,x\n1,1\n1,2\nNA,3\n", DIST_BINOMIAL, 2, "x", "", kOneValue},
        {"more components than observations", "y,x\n1,1\n2,2\n3,NA\n", DIST_NORMAL, 3, "x", "",
         msgStatus(VARNIX_COMPONENTS_EXCEED_OBS)},
        {"as many components as observations", "y,x\n1,1\n2,2\n3,NA\n", DIST_NORMAL, 2, "", "", 0},
        {"binary response of two values", "y,x\n0,1\n1,2\n0,3\n", DIST_BINARY, 1, "x", "", 0},
        {"constant normal response", constant, DIST_NORMAL, 1, "", "", kNoSpread},
        {"constant normal response of a mixture", constant, DIST_NORMAL, 2, "", "", kNoSpread},
        {"constant normal response of a regression", constant, DIST_NORMAL, 1, "x", "", kNoSpread},
        {"normal response of zeros", "y,x\n0,1\n0,2\n0,3\n", DIST_NORMAL, 1, "", "", kNoSpread},
        {"normal response near 1e15 off by one unit in the last place",
         "y,x\n1e15,1\n1000000000000000.125,2\n1e15,3\n", DIST_NORMAL, 1, "", "", kNoSpread},
        {"constant gamma response", constant, DIST_GAMMA, 1, "", "", kNoSpread},
        {"normal response of one observation", "y,x\n3.5,1\n", DIST_NORMAL, 1, "", "", kNoSpread},
        {"response near 1e8 varying by 1", "y,x\n100000000,1\n100000001,2\n99999999,3\n100000002,4\n",
         DIST_NORMAL, 1, "", "", 0},
        {"constant Poisson response", constant, DIST_POISSON, 1, "", "", 0},
        {"constant exponential response", constant, DIST_EXPONENTIAL, 1, "", "", 0},
        {"two observations of a line", "y,x\n3.5,1\n4,2\n", DIST_NORMAL, 1, "x", "", kRows},
        {"two observations of a line in a mixture", "y,x\n3.5,1\n4,2\n", DIST_NORMAL, 2, "x", "", kRows},
        {"three observations of a line", "y,x\n3.5,1\n4,2\n6,3\n", DIST_NORMAL, 1, "x", "", 0},
        {"a covariate taken out leaves enough observations", "y,x\n3.5,1\n4,1\n", DIST_NORMAL, 1, "x", "", 0},
        {"an observation of weight 0 does not count", "y,x,w\n3.5,1,1\n4,2,1\n6,3,0\n", DIST_NORMAL, 1, "x", "w",
         kRows},
        {"weights of 1e-300", "y,x,w\n3.5,1,1e-300\n4,2,1e-300\n6,3,1e-300\n", DIST_NORMAL, 1, "", "w", kWeights},
        {"weights of 1e-300 of a Poisson response", "y,x,w\n3,1,1e-300\n4,2,1e-300\n6,3,1e-300\n", DIST_POISSON, 1,
         "", "w", kWeights},
        {"weights of 1e-280", "y,x,w\n3,1,1e-280\n4,2,1e-280\n6,3,1e-280\n", DIST_POISSON, 1, "", "w", 0},
        {"constant normal response with a varying offset", "y,o\n5,1\n5,2\n5,3\n5,4\n", DIST_NORMAL, 1, "", "", 0,
         "o"},
        {"constant normal response of a Bayesian run", constant, DIST_NORMAL, 1, "", "", 0, "", true},
        {"two observations of a line of a Bayesian run", "y,x\n3.5,1\n4,2\n", DIST_NORMAL, 1, "x", "", 0, "", true},
        {"two observations of a negative binomial line", "y,x\n3,1\n4,2\n", DIST_NEGATIVE_BINOMIAL, 1, "x", "", 0},
        {"two observations of a truncated negative binomial line", "y,x\n3,1\n4,2\n",
         DIST_TRUNCATED_NEGATIVE_BINOMIAL, 1, "x", "", 0},
        {"two observations of a generalized Poisson line", "y,x\n3,1\n4,2\n", DIST_GENERALIZED_POISSON, 1, "x", "",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mh::DataSourceSpec spec = roles({"y"});
        spec.weight = c.weight;
        useData(c.text, spec);
        options.optimization = &optimization;
        BayesOptions bayes{};
        // The options point at a local object of this pass, so the instance must be destroyed
        // before the pass ends.
        options.bayes = c.bayesian ? &bayes : nullptr;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", c.dist, design(c.effects, true, c.offset), c.components);
        // The rows cover several distributions, so each takes its own default link instead of one
        // fixed here.
        m.link = engDistribution(c.dist)->defaultLink;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        // Accepted rows are judged by the data preparation alone; the fit is called only for
        // refused rows, where it must give the same status again.
        const Status status = prepareData();
        EXPECT_EQ(status, c.refusal);
        if (c.refusal != 0) {
            // Compares the whole journal, not just its last line, so a second message would fail
            // the test. That works because the journal is cleared at the end of each pass.
            EXPECT_EQ(messages(), (std::vector<Line>{{SEV_ERROR, c.refusal}}));
            EXPECT_EQ(instance->ops->fit(instance), c.refusal);
            EXPECT_EQ(state()->bestFit, nullptr);
        }
        destroy();
        mh::clearJournal(parent);
    }
    // The last pass left this pointing at an object that no longer exists, or null; clearing it
    // keeps later use of the options valid whatever the last row is.
    options.bayes = nullptr;
}

// Separated outcomes (0 for x = 1..10, 1 for 11..20) with weights, with trials and in
// mixtures: the optimizer stops on a flat likelihood at large estimates, and the fit
// says why instead of calling them converged. One observation moved across the line
// makes data that fit, also under weights far below 1, and so do proportions near 0
// and 1 in place of the outcomes (on x of 0 and 1, fitted exactly at finite logits).
TEST_F(FitTest, SeparatedOutcomesAreNeverCalledConverged)
{
    const struct {
        const char* name;
        uint32_t dist;
        int32_t components;
        double weight;  // 0: no weight variable
        bool trials;
        // Also the expected result: a row with overlap must converge without the warning, a row
        // without it must end with no best fit.
        bool overlap;
        double proportion = 0.0;  // > 0: responses p and 1 - p at x = 0 and 1 in place of the outcomes
    } cases[] = {
        {"unit weights", DIST_BINARY, 1, 1.0, false, false},
        {"weights of 0.01", DIST_BINARY, 1, 0.01, false, false},
        {"trials", DIST_BINOMIAL, 1, 0.0, true, false},
        {"two components", DIST_BINARY, 2, 0.0, false, false},
        {"two components with weights", DIST_BINARY, 2, 1.0, false, false},
        {"two components with trials", DIST_BINOMIAL, 2, 0.0, true, false},
        {"overlapping outcomes with weights of 0.01", DIST_BINARY, 1, 0.01, false, true},
        {"overlapping outcomes with trials", DIST_BINOMIAL, 1, 0.0, true, true},
        {"proportions of 0.001 and 0.999 on either side", DIST_BINOMIAL, 1, 0.0, false, true, 0.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv = "y,x,w,n\n";
        for (int i = 1; i <= 20; ++i) {
            // Without overlap, every x up to 10 has no event and every x from 11 has one, so a
            // steeper slope always fits better and no finite maximum exists. The event at x = 4
            // breaks that split and gives the slope a finite best value.
            const bool event = i > 10 || (c.overlap && i == 4);
            // With trials the response is a count out of 3, so the outcomes become 0 of 3 and 3 of
            // 3 and stay just as separated.
            const int n = c.trials ? 3 : 1;
            const std::string y = c.proportion > 0 ? std::to_string(event ? 1 - c.proportion : c.proportion)
                                                   : std::to_string(event ? n : 0);
            const int x = c.proportion > 0 ? (i > 10 ? 1 : 0) : i;
            csv += y + "," + std::to_string(x) + "," + std::to_string(c.weight) + "," +
                   std::to_string(n) + "\n";
        }
        mh::DataSourceSpec spec = roles({"y"});
        // The w and n columns are always written; they act only when given a role here, so a
        // weight of 0 in the table means an unweighted fit and not observations of weight 0.
        if (c.weight > 0) spec.weight = "w";
        if (c.trials) spec.trials = "n";
        useData(csv, spec);
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", c.dist, design("x"), c.components);
        m.link = LINK_LOGIT;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        const Status status = instance->ops->fit(instance);
        // The reason is printed as the warning of the fit's convergence status.
        bool warned = false;
        // Searches the text of the lines, because the code of the final message would not tell why
        // the fit failed to converge.
        for (const auto& line : parentLines())
            warned = warned || (line.severity == SEV_WARNING && line.text.find("separate the two outcomes") != std::string::npos);
        if (c.overlap) {
            EXPECT_EQ(status, 0u);
            EXPECT_FALSE(warned);
            ASSERT_NE(state()->bestFit, nullptr);
            EXPECT_FALSE(state()->bestFit->notConverged);
        } else {
            EXPECT_EQ(status, msgStatus(VARNIX_NOBESTFIT));
            EXPECT_TRUE(warned);
            EXPECT_EQ(state()->bestFit, nullptr);
        }
        destroy();
        mh::clearJournal(parent);
    }
}

// A refused fit leaves nothing behind: fitted again, and again after a reset, the same
// data meet the same single refusal, and a new instance over data it can estimate fits
// them (a Poisson mean of counts: the log of their mean).
TEST_F(FitTest, ARefusedFitThenAResetAndAGoodFit)
{
    useData("y,x\n5,1\n5,2\n5,3\n5,4\n", roles({"y"}));
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), 1)), nullptr);
    ASSERT_NE(finalize(), nullptr);
    const Status refusal = msgStatus(VARNIX_RESPONSE_NOSPREAD);
    // The first two passes fit the same instance twice in a row, which shows that a refusal is not
    // remembered as a finished step; the third does so after a reset.
    for (const bool reset : {false, false, true}) {
        SCOPED_TRACE(reset);
        if (reset) {
            ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
        }
        // Cleared after the reset and right before the fit, so that the comparison below sees the
        // lines of this fit only.
        mh::clearJournal(parent);
        EXPECT_EQ(instance->ops->fit(instance), refusal);
        EXPECT_EQ(messages(), (std::vector<Line>{{SEV_ERROR, refusal}}));
        EXPECT_EQ(state()->bestFit, nullptr);
        EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
    }
    destroy();

    useData("y,x\n5,1\n6,2\n8,3\n5,4\n", roles({"y"}));
    ASSERT_NE(create(), nullptr);
    ModelSpec poisson = modelSpec(u"m", DIST_POISSON, design(""), 1);
    poisson.link = LINK_LOG;
    ASSERT_NE(add(poisson), nullptr);
    ASSERT_NE(finalize(), nullptr);
    EXPECT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_FALSE(state()->bestFit->notConverged);
    // The model has only an intercept under a log link, so its estimate is the log of the mean
    // count: (5 + 6 + 8 + 5) / 4 = 6, and log 6 is about 1.792.
    EXPECT_NEAR(fitVector()->values[0], std::log(6.0), 5e-4);  // within the optimizer's tolerance
}

}  // namespace
