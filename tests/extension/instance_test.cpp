// What the top floor wires into an instance it creates: the table of operations, the
// engine's calls up into the subsystems, and the task engine's default kernels.
#include <gtest/gtest.h>

#include "bayes/bayes.h"
#include "engine/guard.h"
#include "engine/instance.h"
#include "engine/tasks.h"
#include "engine/wiring.h"
#include "estimation/constraints.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "extension/extension.h"
#include "extension/operations.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "scoring/scoring.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"

namespace {

class WiringTest : public enginetest::EngineTest {
protected:
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        EngineTest::TearDown();
    }
};

Status otherRowKernel(WorkerContext*) { return 0; }

// The operations that reach up into the subsystems are theirs, each behind its guard.
TEST_F(WiringTest, TheOperationsTableReachesTheSubsystems)
{
    ASSERT_NE(create(), nullptr);
    const InstanceOps* ops = instance->ops;
    EXPECT_EQ(ops->fit, engGuard<mleRunFit>);
    EXPECT_EQ(ops->restrict, engGuard<mleRestrict>);
    EXPECT_EQ(ops->getInfo, engGuard<engGetInfo>);
    EXPECT_EQ(ops->getTable, engGuard<engGetTable>);
    EXPECT_EQ(ops->postRequest, engGuard<engPostRequest>);
    EXPECT_EQ(ops->posteriorItem, engGuard<engPosteriorItem>);
    EXPECT_EQ(ops->resetRun, engGuard<engResetInstance>);
}

// The engine's calls up into the subsystems go to the tables' builders, the Bayesian
// state's and the estimation's releases and the random streams' automatic seed.
TEST_F(WiringTest, TheEnginesCallsUpGoToTheSubsystems)
{
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(state()->wiring, nullptr);
    const InstanceWiring& w = engWiring(state());
    EXPECT_EQ(w.fillLocalSteps, engFillLocalSteps);
    EXPECT_EQ(state()->fillLocalSteps, engFillLocalSteps);
    EXPECT_EQ(w.buildReadTables, tabBuildReadTables);
    EXPECT_EQ(w.createTable, tabCreateTable);
    EXPECT_EQ(w.maxMessageWidth, tabMaxMessageWidth);
    EXPECT_EQ(w.setCellFromMessage, tabSetCellFromMessage);
    EXPECT_EQ(w.releaseStartArchive, mleReleaseRandomStartArchive);
    EXPECT_NE(w.releaseBayesState, nullptr);
    EXPECT_NE(w.automaticSeed, nullptr);
    // A state made without a wiring calls nothing up.
    const InstanceWiring& none = engWiring(nullptr);
    EXPECT_EQ(none.buildReadTables, nullptr);
    EXPECT_EQ(none.createTable, nullptr);
}

// The defaults are the subsystems' kernels; without them the passes find stand-ins that
// fail visibly. (tests/engine/tasks_test.cpp checks the likelihood's entries one by one;
// the host's tests check that the library it loads registers them with its first
// instance, since their fits need them.)
TEST_F(WiringTest, TheDefaultsAreTheSubsystemsKernelsTheStandInsFailVisibly)
{
    ASSERT_NE(create(), nullptr);
    engSetTaskKernels(nullptr);
    const TaskKernels k = engTaskKernels();
    EXPECT_EQ(k.predictMoments, scrPredictMoments);
    EXPECT_EQ(k.crossProducts, mleAccumulateStartCrossProducts);
    EXPECT_EQ(k.score, scrRowStatistics);
    EXPECT_EQ(k.densitySlots, likDensitySlots);

    engRegisterTaskKernels(nullptr);
    const TaskKernels standIns = engTaskKernels();
    EXPECT_EQ(standIns.predictMoments(nullptr, nullptr, nullptr, nullptr), HOST_NOT_AVAILABLE);
    EXPECT_EQ(standIns.logLikelihood(nullptr), HOST_NOT_AVAILABLE);
    EXPECT_EQ(standIns.crossProducts(nullptr, nullptr, 0, 0), HOST_NOT_AVAILABLE);
    EXPECT_EQ(standIns.densitySlots, nullptr);
    EXPECT_EQ(standIns.planRuns, nullptr);
    EXPECT_EQ(k.destandardizeRow, standIns.destandardizeRow);  // the engine's own
    EXPECT_EQ(standIns.score(nullptr, nullptr, 0, 0), HOST_NOT_AVAILABLE);

    engRegisterTaskKernels(&k);
    EXPECT_EQ(engTaskKernels().predictMoments, scrPredictMoments);
}

// Kernels installed after the first creation stay in use across later creations, and a
// null table brings the defaults back.
TEST_F(WiringTest, LaterCreationsKeepTheInstalledKernels)
{
    ASSERT_NE(create(), nullptr);
    const TaskRowKernel earlier = engSetRowKernel(otherRowKernel);
    EXPECT_EQ(earlier, likObservationLogLikelihood);
    EngineInstance* second = engCreateInstance(nullptr, &options, parent, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(engTaskKernels().logLikelihood, otherRowKernel);
    EXPECT_EQ(engTaskKernels().planRuns, nullptr);  // the runs serve the own kernel alone
    EXPECT_EQ(engDestroyInstance(&second), 0u);
    engSetTaskKernels(nullptr);
    EXPECT_EQ(engTaskKernels().logLikelihood, likObservationLogLikelihood);
    EXPECT_EQ(engTaskKernels().planRuns, likPlanBlockRuns);
}

}  // namespace
