// The creation of an instance with the subsystems wired in: its table of operations and
// the calls the engine makes up into the subsystems (engine/wiring.h).
#include <cstdint>

#include "bayes/bayes.h"
#include "engine/guard.h"
#include "engine/instance.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/timing.h"
#include "engine/wiring.h"
#include "estimation/constraints.h"
#include "estimation/fit.h"
#include "extension/extension.h"
#include "extension/operations.h"
#include "host/instance.h"
#include "random/random.h"
#include "scoring/scoring.h"
#include "tables/tables.h"

namespace {

Status guardedDestroy(EngineInstance** instance) noexcept
{
    try {
        return engDestroyInstance(instance);
    } catch (...) {
        engReportEscapedFault(instance ? *instance : nullptr);
        return engFailureResult<Status>();
    }
}

void fillOperations(InstanceOps* ops)
{
    ops->getInfo = engGuard<engGetInfo>;
    ops->destroyInstance = guardedDestroy;
    ops->resetRun = engGuard<engResetInstance>;
    ops->addModel = engGuard<engAddModel>;
    ops->findModel = engGuard<engFindModel>;
    ops->nextModel = engGuard<engNextModel>;
    ops->readAndLevelize = engGuard<engReadAndLevelize>;
    ops->addTimingRow = engGuard<engAddTimingRow>;
    ops->summarizeData = engGuard<engSummarizeData>;
    ops->fit = engGuard<mleRunFit>;
    ops->setupScoring = engGuard<scrSetupScoring>;
    ops->nextScoredRows = engGuard<scrNextScoredRows>;
    ops->postRequest = engGuard<engPostRequest>;
    ops->histogram = engGuard<scrHistogram>;
    ops->densityPlot = engGuard<scrDensityPlot>;
    ops->fitPlot = engGuard<scrFitPlot>;
    ops->getTable = engGuard<engGetTable>;
    ops->posteriorItem = engGuard<engPosteriorItem>;
    ops->restrict = engGuard<mleRestrict>;
}

// The option intake's automatic seed: a throw-away stream, made zero-filled in the pool,
// whose seed in effect after rngInitStream gives the low 32 bits (its result is not
// read), and which draws nothing else.
Status automaticSeed(Pool* pool, uint32_t* seed)
{
    auto* stream = static_cast<RandomStream*>(pool->allocate(pool, sizeof(RandomStream), ALLOC_ENGINE));
    if (!stream) return MSG_NOMEMORY;
    rngInitStream(stream);
    *seed = static_cast<uint32_t>(stream->seed);
    pool->free(pool, stream);
    return 0;
}

void releaseBayesState(EngineInstance* instance) { bayPrepareState(instance, 1); }

constexpr InstanceWiring kWiring{
    fillOperations,
    engFillLocalSteps,
    automaticSeed,
    tabBuildReadTables,
    tabCreateTable,
    tabMaxMessageWidth,
    tabSetCellFromMessage,
    releaseBayesState,
    mleReleaseRandomStartArchive,
};

}  // namespace

EngineInstance* engCreateInstance(ExtensionObject*, EngineOptions* options, Journal* parent, void*)
{
    extRegisterTaskKernels();
    return engMakeInstance(options, parent, &kWiring);
}
