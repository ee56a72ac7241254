// The execution override: the shims run the installed table's slots instead of the
// engine's own steps, the block of local implementations, worker seeds, the sums over
// the workers and the homogeneous-model test.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "catalog/messages.h"
#include "engine/design_sweep.h"
#include "engine/executor.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/summary.h"
#include "engine/workers.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/executor.h"
#include "tests/engine/task_fixture.h"
#include "host/optimizer.h"

namespace {

using tasktest::TaskTest;

// A table whose pass steps note their calls and then run the engine's own steps
// through the block of local implementations.
struct Calls {
    // Start notes the task kind, while reduce and finish note the status handed to them, so a test
    // can follow a status from step to step.
    std::vector<uint32_t> starts;
    std::vector<Status> reduces;
    std::vector<Status> finishes;
};
Calls g_calls;
// The slots are plain function pointers that carry no context of their own, so the table and the
// notes are globals, and SetUp clears them for each test.
ExecutorOps g_table;

Status overrideStart(EngineInstance* instance, uint32_t kind)
{
    g_calls.starts.push_back(kind);
    // The local block is cast back to the step's real signature before the call. Calling the shim
    // engStartTask here instead would come back to this override without end.
    return reinterpret_cast<Status (*)(EngineInstance*, uint32_t)>(g_table.localStartTask)(instance, kind);
}
Status overrideReduce(EngineInstance* instance, Status status)
{
    g_calls.reduces.push_back(status);
    return reinterpret_cast<Status (*)(EngineInstance*, Status)>(g_table.localReduceTask)(instance, status);
}
Status overrideFinish(EngineInstance* instance, uint32_t kind, Status status)
{
    g_calls.finishes.push_back(status);
    return reinterpret_cast<Status (*)(EngineInstance*, uint32_t, Status)>(g_table.localFinishTask)(instance, kind,
                                                                                                      status);
}
Status overrideFitDone(EngineInstance*) { return 77; }
// Gives 5 only when the engine passes the very table that was installed, so the result checks the
// argument as well as the call.
int32_t overrideOptimization(EngineInstance*, ExecutorOps* table) { return table == &g_table ? 5 : -5; }
// The index shows in the result: index 2 gives 102.
double overrideSum(EngineInstance*, int32_t index) { return 100.0 + index; }
int32_t sevenMore(ExecutorOps*, WorkerContext*) { return 7; }
Status overrideBroadcast(EngineInstance* instance, int32_t kind, EngineState* state)
{
    // Kind 2 gives 202, and a state that is not the instance's own gives 1, so one number checks
    // both arguments.
    return state == instance->state ? 200u + uint32_t(kind) : 1u;
}

class ExecutorTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        g_calls = {};
        g_table = ExecutorOps{};
    }
    // Installs the table with its local block filled through the state's entry.
    void install()
    {
        // Filled before the table goes live, because the pass overrides call through the local
        // slots. Slots a test has already set, such as startTask, keep their values.
        state()->fillLocalSteps(nullptr, &g_table);
        state()->executor = &g_table;
    }
};

// Runs one objective pass step by step and a second through engRunTask. Both must give the
// identical objective, and the evaluation count of 2 shows that each pass counted once.
TEST_F(ExecutorTest, WithoutATableEveryShimIsTheLocalStep)
{
    const tasktest::NormalData data = tasktest::makeNormalData(40, 3);
    FitVector* fit = load(data);
    EXPECT_EQ(state()->executor, nullptr);
    EXPECT_EQ(engNotifyFitDone(instance), 0u);
    EXPECT_EQ(engStartTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_EQ(engReduceTask(instance, engWaitTaskLocal(instance)), 0u);
    EXPECT_EQ(engFinishTask(instance, TASK_OBJECTIVE, 0), 0u);
    const double stepByStep = fit->objective;
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_EQ(fit->objective, stepByStep);
    EXPECT_EQ(fit->evaluations, 2);
    // The finish step hands back the status it was given and also keeps it as the state's run
    // status.
    EXPECT_EQ(engFinishTask(instance, TASK_PEARSON, MSG_USER_ACCEPT), MSG_USER_ACCEPT);
    EXPECT_EQ(state()->runStatus, MSG_USER_ACCEPT);
}

TEST_F(ExecutorTest, AnInstalledTableIsCalledInsteadOfTheLocalSteps)
{
    const tasktest::NormalData data = tasktest::makeNormalData(40, 3);
    FitVector* fit = load(data);
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    // The value of the engine's own pass, taken while no table is installed. The overrides
    // delegate to the same steps, so the later run must match it exactly.
    const double local = fit->objective;

    g_table.startTask = overrideStart;
    g_table.reduceTask = overrideReduce;
    g_table.finishTask = overrideFinish;
    g_table.fitDone = overrideFitDone;
    g_table.runOptimization = overrideOptimization;
    g_table.sumWorkerValues = overrideSum;
    EXPECT_EQ(engBroadcastWorkerData(instance, 2), 0u);  // the local step
    // Filling a slot changes nothing until install() points the state at the table, which is why
    // the call above still ran the local step.
    g_table.broadcastWorkerData = overrideBroadcast;
    install();
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_EQ(fit->objective, local);
    // A list of one element shows that the step ran exactly once. The 0 in the other two lists is
    // the clean status passed from the wait to reduce and on to finish.
    EXPECT_EQ(g_calls.starts, std::vector<uint32_t>{TASK_GRADIENT});
    EXPECT_EQ(g_calls.reduces, std::vector<Status>{0u});
    EXPECT_EQ(g_calls.finishes, std::vector<Status>{0u});
    EXPECT_EQ(engNotifyFitDone(instance), 77u);
    EXPECT_EQ(engRunOptimization(instance), 5);
    EXPECT_EQ(engSumWorkerValues(instance, 2), 102.0);
    EXPECT_EQ(engBroadcastWorkerData(instance, 2), 202u);

    // A failed start goes straight to the finish step.
    state()->fitVector = nullptr;
    // The local start fails without a fit vector. The reduce count stays at the 1 of the earlier
    // run, while finish receives the failing status and the run returns it.
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), HOST_NULL_OBJECT);
    EXPECT_EQ(g_calls.reduces.size(), 1u);
    EXPECT_EQ(g_calls.finishes.back(), HOST_NULL_OBJECT);
}

TEST_F(ExecutorTest, NodeModeAddsNoLogLikelihoodConstant)
{
    const tasktest::NormalData data = tasktest::makeNormalData(40, 3);
    FitVector* fit = load(data);
    ModelRecord model{};
    model.logLikConstant = 3.0;
    state()->modelsHead = &model;
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    const double withConstant = fit->objective;
    g_table.mode = EXEC_MODE_NODE;
    install();
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    // The objective is a negative log likelihood, so a constant of 3 lowers it by 3. Node mode
    // leaves the constant out: if the first run gave 50, this one gives 53.
    EXPECT_NEAR(fit->objective, withConstant + 3.0, 1e-9);
}

TEST_F(ExecutorTest, WorkerSeedsFollowTheBaseSeed)
{
    ASSERT_NE(create(), nullptr);
    struct Case {
        uint32_t baseSeed;
        bool table;
        int worker;
        uint32_t seed;
    };
    // The seed is the base seed plus the worker's index, plus the table's offset when there is
    // one: 5 + 3 = 8 without the table and 5 + 3 + 7 = 15 with it. In the last row 0xFFFFFFFF + 3
    // wraps to 2.
    const Case cases[] = {
        {0, false, 0, 0}, {0, false, 3, 0}, {0, true, 3, 0},  // no base seed: 0, table or not
        {5, false, 3, 8}, {5, false, 0, 5}, {5, true, 3, 15},
        // Seeds of 2^31 and above keep their value; the sum wraps modulo 2^32.
        {0x80000005u, false, 2, 0x80000007u}, {0xFFFFFFFEu, false, 1, 0xFFFFFFFFu}, {0xFFFFFFFFu, false, 3, 2u},
    };
    g_table.seedOffset = sevenMore;
    for (const Case& c : cases) {
        state()->baseSeed = c.baseSeed;
        // Set directly rather than through install(), since the seed takes only the seedOffset
        // slot and no local step is called.
        state()->executor = c.table ? &g_table : nullptr;
        EXPECT_EQ(engWorkerSeed(state(), worker(c.worker)), c.seed) << c.baseSeed << " " << c.worker;
    }
}

TEST_F(ExecutorTest, SumsOverTheWorkersTakeOneElementOfEach)
{
    const tasktest::NormalData data = tasktest::makeNormalData(8, 3);
    load(data);
    // The workers hold 1.5, 3, 4.5 and 6, which add up to the 15 expected for element 0.
    for (int i = 0; i < 4; ++i) worker(i)->workspace->componentLogLik[0] = 1.5 * (i + 1);
    EXPECT_EQ(engSumWorkerValues(instance, 0), 15.0);
    EXPECT_EQ(engSumWorkerValues(instance, 1), 0.0);  // beyond the K = 1 values
    EXPECT_EQ(engSumWorkerValues(instance, -1), 0.0);
}

TEST_F(ExecutorTest, RunOptimizationNeedsAnOptimizeOperation)
{
    ASSERT_NE(create(), nullptr);
    // First there is no optimizer at all, then one whose optimize slot is null. Both give the same
    // code instead of a call through a null pointer.
    EXPECT_EQ(engRunOptimization(instance), OPTIM_RC_NO_OPERATION);
    OptimizerOps ops{};
    Optimizer optimizer{};
    optimizer.ops = &ops;
    state()->optimizer = &optimizer;
    EXPECT_EQ(engRunOptimization(instance), OPTIM_RC_NO_OPERATION);
    // Returns 3 only for a null start, so the check below also shows that the engine passes no
    // starting values.
    ops.optimize = [](Optimizer*, const double* start) { return start ? -1 : 3; };
    EXPECT_EQ(engRunOptimization(instance), 3);
    // The optimizer lives on this stack frame, so it is detached before TearDown destroys the
    // instance.
    state()->optimizer = nullptr;
}

TEST_F(ExecutorTest, HomogeneousModels)
{
    ASSERT_NE(create(), nullptr);
    struct Case {
        int32_t type;
        uint32_t dist;
        int32_t effects;
        uint32_t designFlags;
        bool levelizedResponse;
        int32_t expected;
    };
    // The density rows and the binary HOMM row give 1 even with several effects. The GLM rows give
    // 1 for the normal, Weibull and t distributions with one effect and an intercept; changing the
    // distribution to Poisson, adding a second effect or dropping the intercept turns the answer
    // to 0.
    const Case cases[] = {
        {MTYPE_DENS, DIST_POISSON, 3, 0, false, 1},
        {MTYPE_HOMM, DIST_BINARY, 2, 0, false, 1},
        {MTYPE_HOMM, DIST_NORMAL, 1, 0, true, 0},  // a levelized response decides first
        {MTYPE_GLM, DIST_NORMAL, 1, 0, false, 1},
        {MTYPE_GLM, DIST_WEIBULL, 1, 0, false, 1},
        {MTYPE_GLM, DIST_T, 1, 0, false, 1},
        {MTYPE_GLM, DIST_POISSON, 1, 0, false, 0},
        {MTYPE_GLM, DIST_NORMAL, 2, 0, false, 0},
        {MTYPE_GLM, DIST_NORMAL, 1, DESIGN_NO_INTERCEPT, false, 0},
        {MTYPE_REGM, DIST_NORMAL, 1, 0, false, 0},
    };
    VariableInfo response{};
    DesignInfo design{};
    ModelRecord model{};
    model.spec.design = &design;
    state()->modelsHead = &model;
    state()->responseVariable = &response;
    // One set of records is rewritten for each case, so every field a case varies is assigned on
    // each turn and nothing carries over from the row before.
    for (const Case& c : cases) {
        state()->modelType = c.type;
        model.spec.dist = c.dist;
        design.effectCount = c.effects;
        design.designFlags = c.designFlags;
        response.levelized = c.levelizedResponse ? 1 : 0;
        EXPECT_EQ(engIsHomogeneousModel(state()), c.expected) << c.type << " " << c.dist;
    }
    state()->responseVariable = nullptr;
}

}  // namespace
