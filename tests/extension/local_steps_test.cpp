// The execution override's block of local implementations, as the top floor fills it.
#include <gtest/gtest.h>

#include "engine/design_sweep.h"
#include "engine/executor.h"
#include "engine/levelize.h"
#include "engine/observations.h"
#include "engine/summary.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "extension/extension.h"
#include "host/executor.h"
#include "mcmc/mcmc.h"
#include "scoring/scoring.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"

namespace {

using LocalStepsTest = enginetest::EngineTest;

TEST_F(LocalStepsTest, TheLocalBlockHoldsTheEnginesAndTheSubsystemsSteps)
{
    ASSERT_NE(create(), nullptr);
    // Zeroed, so that a slot the fill does not write stays null and can be told from one it does.
    ExecutorOps table{};
    int sentinel = 0;
    // A null here could not tell a slot left alone from one written with null; the address of a
    // local can.
    table.reserved30 = &sentinel;
    // The instance's state holds the same function that is called directly below, so what the
    // checks find holds for the instance too.
    EXPECT_EQ(state()->fillLocalSteps, engFillLocalSteps);
    engFillLocalSteps(nullptr, &table);
    EXPECT_EQ(table.reserved30, &sentinel);  // slot 30 is not written
    // The slots are untyped pointers, so the functions are cast to be compared. The comparison
    // proves which function is in a slot, not that its signature is the one a caller of the slot
    // uses; a changed signature would still pass here.
    EXPECT_EQ(table.localSetupFit, reinterpret_cast<void*>(mleSetupFit));
    EXPECT_EQ(table.localSetupBayes, reinterpret_cast<void*>(baySetup));
    EXPECT_EQ(table.localPrepareObservation, reinterpret_cast<void*>(engPrepareObservation));
    EXPECT_EQ(table.localStoreObservation, reinterpret_cast<void*>(engStoreObservation));
    EXPECT_EQ(table.localBuildTable, reinterpret_cast<void*>(tabBuild));
    EXPECT_EQ(table.localLevelizeResponse, reinterpret_cast<void*>(engLevelizeResponse));
    EXPECT_EQ(table.localSummarizeData, reinterpret_cast<void*>(engSummarizeData));
    EXPECT_EQ(table.localSweepDesign, reinterpret_cast<void*>(engSweepDesign));
    EXPECT_EQ(table.localStandardize, reinterpret_cast<void*>(engComputeStandardization));
    EXPECT_EQ(table.localCopyScoringRequest, reinterpret_cast<void*>(scrCopyScoreRequest));
    EXPECT_EQ(table.localBroadcastWorkerData, reinterpret_cast<void*>(engBroadcastWorkerDataLocal));
    // The local task steps have slots of their own beside the override's: this one is filled while
    // the slot for starting a task, checked below, stays null.
    EXPECT_EQ(table.localStartTask, reinterpret_cast<void*>(engStartTaskLocal));
    EXPECT_EQ(table.localWaitTask, reinterpret_cast<void*>(engWaitTaskLocal));
    EXPECT_EQ(table.localReduceTask, reinterpret_cast<void*>(engReduceTaskLocal));
    EXPECT_EQ(table.localFinishTask, reinterpret_cast<void*>(engFinishTaskLocal));
    EXPECT_EQ(table.localIsHomogeneousModel, reinterpret_cast<void*>(engIsHomogeneousModel));
    EXPECT_EQ(table.localObservationStatistics, reinterpret_cast<void*>(scrObservationStatistics));
    EXPECT_EQ(table.startTask, nullptr);  // the override's own slots are the installer's
    // A null table is accepted; the check is that the call returns.
    engFillLocalSteps(nullptr, nullptr);
}

}  // namespace
