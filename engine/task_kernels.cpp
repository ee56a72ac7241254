// The per-row and per-block work the passes call: the engine's own kernels where their
// subsystem exists, stand-ins that fail visibly for the rest, and what tests install.
#include "engine/task_steps.h"
#include "engine/scale.h"
#include "estimation/starting_values.h"
#include "likelihood/block_kernel.h"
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
    .crossProducts = mleAccumulateStartCrossProducts,
    .histogram = blockStandIn,
    .augment = blockStandIn,
    .clearMcmc = clearMcmcStandIn,
    .reduceMcmc = reduceMcmcStandIn,
    .finishAugmentation = instanceStandIn,
    .densitySlots = likDensitySlots,
    // The row kernel over blocks, for the passes the packed runs do not take.
    .planRuns = likPlanBlockRuns,
    .runRows = likBlockRuns,
};

TaskKernels g_kernels = kDefaultKernels;

template <typename Kernel>
Kernel orDefault(Kernel kernel, Kernel fallback)
{
    return kernel ? kernel : fallback;
}

// The row-run kernel given with the kernels, or the default beside the engine's own
// likelihood kernel; none beside another likelihood kernel, whose rows it would not
// evaluate as that kernel does.
void keepRunsBesideOwnKernel(TaskRunPlanner planRuns, TaskRunKernel runRows)
{
    const bool own = g_kernels.logLikelihood == kDefaultKernels.logLikelihood;
    g_kernels.planRuns = planRuns ? planRuns : own ? kDefaultKernels.planRuns : nullptr;
    g_kernels.runRows = runRows ? runRows : own ? kDefaultKernels.runRows : nullptr;
    if (!g_kernels.planRuns || !g_kernels.runRows) g_kernels.planRuns = nullptr;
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
    g_kernels.densitySlots = orDefault(kernels->densitySlots, kDefaultKernels.densitySlots);
    keepRunsBesideOwnKernel(kernels->planRuns, kernels->runRows);
}

TaskRowKernel engSetRowKernel(TaskRowKernel kernel)
{
    const TaskRowKernel earlier = g_kernels.logLikelihood;
    g_kernels.logLikelihood = orDefault(kernel, kDefaultKernels.logLikelihood);
    keepRunsBesideOwnKernel(nullptr, nullptr);
    return earlier;
}
