// The per-row and per-block work the passes call: the engine's own kernels where their
// subsystem exists, stand-ins that fail visibly for the rest, and what tests install.
#include "engine/task_steps.h"
#include "engine/scale.h"
#include "likelihood/likelihood.h"
#include "scoring/scoring.h"

namespace {

Status blockStandIn(WorkerContext*, const uint8_t*, int64_t, int64_t) { return HOST_NOT_AVAILABLE; }
Status instanceStandIn(EngineInstance*) { return HOST_NOT_AVAILABLE; }
void clearMcmcStandIn(WorkerContext*) {}
void reduceMcmcStandIn(EngineState*, uint32_t) {}

// The engine's own kernels where they exist, stand-ins for the rest.
constexpr TaskKernels kDefaultKernels = {
    .logLikelihood = likObservationLogLikelihood,
    .priorMixing = likPriorMixingProbabilities,
    .preparePass = likPreparePass,
    .predictMoments = scrPredictMoments,
    .destandardizeRow = engDestandardizeRow,
    .score = blockStandIn,
    .crossProducts = blockStandIn,
    .histogram = blockStandIn,
    .augment = blockStandIn,
    .clearMcmc = clearMcmcStandIn,
    .reduceMcmc = reduceMcmcStandIn,
    .finishAugmentation = instanceStandIn,
};

TaskKernels g_kernels = kDefaultKernels;

template <typename Kernel>
Kernel orDefault(Kernel kernel, Kernel fallback)
{
    return kernel ? kernel : fallback;
}

}  // namespace

TaskBlockKernel engTaskBlockKernel(const TaskKernels& k, uint32_t kind)
{
    switch (kind) {
        case TASK_SCORE: return k.score;
        case TASK_START_CROSSPRODUCTS:
        case TASK_DESIGN_CROSSPRODUCTS: return k.crossProducts;
        case TASK_HISTOGRAM: return k.histogram;
        case TASK_MCMC_LIKELIHOOD:
        case TASK_MCMC_ALLOCATE: return k.augment;
        default: return nullptr;
    }
}

bool engTaskHasRowWork(uint32_t kind)
{
    return engIsRowTask(kind) || engTaskBlockKernel(kDefaultKernels, kind) != nullptr;
}

TaskKernels engTaskKernels()
{
    return g_kernels;
}

void engSetTaskKernels(const TaskKernels* kernels)
{
    if (!kernels) {
        g_kernels = kDefaultKernels;
        return;
    }
    g_kernels.logLikelihood = orDefault(kernels->logLikelihood, kDefaultKernels.logLikelihood);
    g_kernels.priorMixing = orDefault(kernels->priorMixing, kDefaultKernels.priorMixing);
    g_kernels.preparePass = orDefault(kernels->preparePass, kDefaultKernels.preparePass);
    g_kernels.predictMoments = orDefault(kernels->predictMoments, kDefaultKernels.predictMoments);
    g_kernels.destandardizeRow = orDefault(kernels->destandardizeRow, kDefaultKernels.destandardizeRow);
    g_kernels.score = orDefault(kernels->score, kDefaultKernels.score);
    g_kernels.crossProducts = orDefault(kernels->crossProducts, kDefaultKernels.crossProducts);
    g_kernels.histogram = orDefault(kernels->histogram, kDefaultKernels.histogram);
    g_kernels.augment = orDefault(kernels->augment, kDefaultKernels.augment);
    g_kernels.clearMcmc = orDefault(kernels->clearMcmc, kDefaultKernels.clearMcmc);
    g_kernels.reduceMcmc = orDefault(kernels->reduceMcmc, kDefaultKernels.reduceMcmc);
    g_kernels.finishAugmentation = orDefault(kernels->finishAugmentation, kDefaultKernels.finishAugmentation);
}

TaskRowKernel engSetRowKernel(TaskRowKernel kernel)
{
    const TaskRowKernel earlier = g_kernels.logLikelihood;
    g_kernels.logLikelihood = orDefault(kernel, kDefaultKernels.logLikelihood);
    return earlier;
}
