// The iteration record of a Metropolis sampler with two components, on four workers
// holding rows and a stand-in allocation kernel: a step that accepted some blocks runs
// the allocation pass first and takes its objective, and needs no further pass; any
// other step runs the next allocation after it, also when the iteration is not kept;
// a failed pass ends the step with its status before anything is summed or stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/status.h"
#include "tables/tables.h"
#include "tests/engine/task_fixture.h"

namespace {

int g_allocations = 0;
Status g_allocationStatus = 0;

// Each row allocated adds 1 to its worker's objective.
Status allocateRows(WorkerContext* w, const uint8_t*, int64_t rows, int64_t)
{
    if (w->task == TASK_MCMC_ALLOCATE && g_allocationStatus != 0) return g_allocationStatus;
    w->workspace->objective += static_cast<double>(rows);
    return 0;
}
void noClear(WorkerContext*) {}
void countReduce(EngineState*, uint32_t kind)
{
    if (kind == TASK_MCMC_ALLOCATE) ++g_allocations;
}

constexpr int64_t kRows = 70;
constexpr double kConstant = 0.5;  // the model's log-likelihood constant, which worker 0 loses

class RecordPassTest : public tasktest::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        load(tasktest::makeNormalData(kRows, 2), 9);
        TaskKernels kernels = engTaskKernels();
        kernels.augment = allocateRows;
        kernels.clearMcmc = noClear;
        kernels.reduceMcmc = countReduce;
        engSetTaskKernels(&kernels);
        g_allocations = 0;
        g_allocationStatus = 0;

        model.logLikConstant = kConstant;
        EngineState* s = state();
        saved = {s->bayesState, s->parameterIndexMap, worker(0)->mcmcAlloc, worker(0)->components};
        s->modelsHead = &model;
        s->bayesState = &bayes;
        map.count = 3;
        s->parameterIndexMap = &map;
        bayes.columnMap = columnMap;
        bayes.sampleRow = row.data();
        bayes.iterationLogPrior = 1.0;
        blocks.currentLogPrior = logPriors;
        blocks.proposalLogPrior = logPriors + 2;
        blocks.accepted = accepted;
        blocks.savedObjective = 40.0;
        blocks.proposalObjective = 30.0;
        worker(0)->mcmcAlloc = &blocks;
        worker(0)->components = 2;
        worker(0)->workspace->objective = 20.0;
    }
    void TearDown() override
    {
        if (instance) {
            EngineState* s = state();
            s->bayesState = saved.bayes;
            s->parameterIndexMap = saved.map;
            worker(0)->mcmcAlloc = saved.blocks;
            worker(0)->components = saved.components;
        }
        TaskTest::TearDown();
    }

    struct Saved {
        BayesState* bayes;
        ParameterIndexMap* map;
        McmcComponentBlocks* blocks;
        int32_t components;
    } saved{};
    ModelRecord model{};
    BayesState bayes{};
    ParameterIndexMap map{};
    int32_t columnMap[3] = {0, 1, -1};
    std::vector<double> row = std::vector<double>(6, 0.0);
    double logPriors[4] = {-1.0, -2.0, -4.0, -8.0};  // current, then proposed, per block
    uint8_t accepted[2] = {0, 1};
    McmcComponentBlocks blocks{};
};

TEST_F(RecordPassTest, SomeBlocksAcceptedAllocatesFirst)
{
    ASSERT_EQ(bayRecordIteration(worker(0), 5, 1), 0u);
    EXPECT_EQ(g_allocations, 1);
    const double objective = static_cast<double>(kRows) - kConstant;
    EXPECT_EQ(worker(0)->workspace->objective, objective);
    EXPECT_EQ(bayes.iterationLogPrior, 1.0 - 1.0 - 8.0);
    EXPECT_EQ(bayes.iterationLogPost, -8.0 - objective);
    EXPECT_EQ(bayes.devianceSum, objective);
    EXPECT_EQ(row, (std::vector<double>{5.0, -objective, -8.0 - objective, tasktest::THETA[0], tasktest::THETA[1], 0.0}));
}

TEST_F(RecordPassTest, OtherStepsAllocateTheNextIteration)
{
    ASSERT_EQ(bayRecordIteration(worker(0), 5, 2), 0u);
    EXPECT_EQ(g_allocations, 1);
    EXPECT_EQ(bayes.iterationLogPrior, 1.0 - 4.0 - 8.0);
    EXPECT_EQ(bayes.devianceSum, 30.0);
    EXPECT_EQ(row[1], -30.0);

    ASSERT_EQ(bayRecordIteration(worker(0), 6, 0), 0u);
    EXPECT_EQ(g_allocations, 2);
    EXPECT_EQ(bayes.devianceSum, 70.0);

    bayes.notKept = 1;
    ASSERT_EQ(bayRecordIteration(worker(0), 7, 0), 0u);
    EXPECT_EQ(g_allocations, 3);
    EXPECT_EQ(bayes.devianceSum, 70.0);
    EXPECT_EQ(row[0], 6.0);
}

TEST_F(RecordPassTest, AFailedAllocationEndsTheStep)
{
    g_allocationStatus = HOST_BAD_ARGUMENT;
    EXPECT_NE(bayRecordIteration(worker(0), 5, 1), 0u);
    EXPECT_EQ(bayes.iterationLogPrior, 1.0);
    EXPECT_EQ(bayes.devianceSum, 0.0);
    EXPECT_EQ(row[0], 0.0);

    EXPECT_NE(bayRecordIteration(worker(0), 6, 2), 0u);  // the next allocation's status
    EXPECT_EQ(row[0], 6.0);
}

}  // namespace
