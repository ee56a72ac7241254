// The fit operation: the outcome of every status with its one final message, the road
// through the data steps (read failure, failed or empty summary, a run summarized
// before), and the check of the user's starting-parameter sets.
#include <gtest/gtest.h>

#include <vector>

#include "engine/status_codes.h"
#include "host/executor.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;
using Line = std::pair<int32_t, Status>;

constexpr Status kNone = 0;

struct OutcomeCase {
    const char* name;
    Status status;
    uint8_t componentCountVaries;
    Severity severity;
    Status message;  // kNone: no message
    Status returned;
};

class OutcomeTest : public FitTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, EveryStatusEndsInAtMostOneMessage)
{
    const OutcomeCase& c = GetParam();
    ASSERT_NE(create(), nullptr);
    state()->componentCountVaries = c.componentCountVaries;
    const size_t before = messages().size();
    EXPECT_EQ(mleFitOutcome(instance, c.status), c.returned);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), before + (c.message != kNone ? 1 : 0));
    if (c.message != kNone) {
        EXPECT_EQ(lines.back(), Line(c.severity, c.message));
    }
}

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
        OutcomeCase{"NothingFitted", HOST_NOT_AVAILABLE, 0, SEV_PLAIN, kNone, HOST_NOT_AVAILABLE},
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
    Status read = 0;
    Status summary = 0;
    int64_t usedAfterSummary = 0;
    std::vector<const char*> calls;
};
StepScript* script = nullptr;

class FitRoadTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        script = &steps;
    }
    void TearDown() override
    {
        if (instance) state()->executor = nullptr;
        script = nullptr;
        FitTest::TearDown();
    }
    void scriptSteps()
    {
        executor.readAndLevelize = [](EngineInstance* i) {
            script->calls.push_back("read");
            if (script->read == 0) i->state->runFlags |= RUN_READ;
            return script->read;
        };
        executor.summarizeData = [](EngineInstance* i) {
            script->calls.push_back("summary");
            i->state->nUsed = script->usedAfterSummary;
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
    Status fit() { return instance->ops->fit(instance); }

    StepScript steps;
    ExecutorOps executor{};
};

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
    for (const int64_t used : {int64_t{0}, int64_t{5}}) {
        SCOPED_TRACE(used);
        ASSERT_NE(create(), nullptr);
        scriptSteps();
        steps = StepScript{};
        steps.summary = MSG_NOMEMORY;
        steps.usedAfterSummary = used;
        const size_t before = messages().size();
        EXPECT_EQ(fit(), MSG_NOMEMORY);
        EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary"}));
        const auto lines = messages();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), Line(SEV_ERROR, MSG_NOMEMORY));
        state()->executor = nullptr;
        destroy();
    }
}

// The driver's first step, the fit set-up, is scripted to say that nothing can be
// fitted: that status passes through without a message.
TEST_F(FitRoadTest, DataStepsRunOnceBeforeTheDriver)
{
    ASSERT_NE(create(), nullptr);
    scriptSteps();
    executor.setupFit = [](EngineInstance*, int32_t) {
        script->calls.push_back("setup");
        return HOST_NOT_AVAILABLE;
    };
    steps.usedAfterSummary = 4;
    const size_t before = messages().size();
    EXPECT_EQ(fit(), HOST_NOT_AVAILABLE);
    EXPECT_EQ(steps.calls, (std::vector<const char*>{"read", "summary", "sweep", "standardize", "setup"}));
    EXPECT_EQ(messages().size(), before);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);

    // The next fit of the run goes straight to the driver.
    steps.calls.clear();
    EXPECT_EQ(fit(), HOST_NOT_AVAILABLE);
    EXPECT_EQ(steps.calls, std::vector<const char*>{"setup"});
}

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

// Starting-parameter sets against K = 3: a normal model of 2 mean parameters and a
// scale takes 3 sets of 3 values; the probability model 2 sets of 1 value.
struct SetsCase {
    const char* name;
    std::vector<int32_t> responseSets;     // values per set, one entry per set
    std::vector<int32_t> probabilitySets;  // likewise; empty: no array
    uint8_t setsIgnored;
    uint8_t valuesIgnored;
    uint8_t tooFewSets;
};

class ParameterSetsTest : public ::testing::TestWithParam<SetsCase> {};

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
    std::vector<int32_t> responseSets = c.responseSets;
    std::vector<int32_t> probabilitySets = c.probabilitySets;
    response.spec.startSetCount = static_cast<int32_t>(responseSets.size());
    response.spec.startSetLengths = responseSets.empty() ? nullptr : responseSets.data();
    prob.spec.startSetCount = static_cast<int32_t>(probabilitySets.size());
    prob.spec.startSetLengths = probabilitySets.empty() ? nullptr : probabilitySets.data();
    response.next = &prob;
    state.modelsHead = &response;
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

}  // namespace
