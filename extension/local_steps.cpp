// The execution override's block of local implementations: the engine's own steps and
// the subsystems' that an installed ExecutorOps table may call (engine/executor.h).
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

// Stores the addresses of engine, estimation, Bayesian, table and scoring functions in the
// caller's table, one per local slot. It is reached through kWiring, which engCreateInstance
// passes to engMakeInstance. The first argument is ignored, and fields not assigned here keep
// their values.
void engFillLocalSteps(void*, ExecutorOps* table)
{
    // A null table makes the call a no-op, with no status to tell the caller so.
    if (!table) return;
    // The cast to void* drops the signature, so the compiler can't catch a mismatch: whoever calls
    // through a slot must cast back to the function's exact type, and a changed parameter list
    // still compiles here.
    table->localSetupFit = reinterpret_cast<void*>(mleSetupFit);
    table->localSetupBayes = reinterpret_cast<void*>(baySetup);
    table->localPrepareObservation = reinterpret_cast<void*>(engPrepareObservation);
    table->localStoreObservation = reinterpret_cast<void*>(engStoreObservation);
    table->localBuildTable = reinterpret_cast<void*>(tabBuild);
    table->localLevelizeResponse = reinterpret_cast<void*>(engLevelizeResponse);
    // The bare function, whereas fillOperations installs the same one wrapped in engGuard.
    table->localSummarizeData = reinterpret_cast<void*>(engSummarizeData);
    table->localSweepDesign = reinterpret_cast<void*>(engSweepDesign);
    table->localStandardize = reinterpret_cast<void*>(engComputeStandardization);
    table->localCopyScoringRequest = reinterpret_cast<void*>(scrCopyScoreRequest);
    table->localStartTask = reinterpret_cast<void*>(engStartTaskLocal);
    table->localWaitTask = reinterpret_cast<void*>(engWaitTaskLocal);
    table->localReduceTask = reinterpret_cast<void*>(engReduceTaskLocal);
    table->localBroadcastWorkerData = reinterpret_cast<void*>(engBroadcastWorkerDataLocal);
    table->localFinishTask = reinterpret_cast<void*>(engFinishTaskLocal);
    table->localIsHomogeneousModel = reinterpret_cast<void*>(engIsHomogeneousModel);
    table->localObservationStatistics = reinterpret_cast<void*>(scrObservationStatistics);
}
