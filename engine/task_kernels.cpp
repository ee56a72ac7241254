// The table of kernels the passes call: the mechanism that keeps the defaults and the
// kernels in use. The defaults are the top floor's table, registered before its first
// instance (extension/task_kernels.cpp); until then the engine's own row transform and
// stand-ins that fail visibly.
#include <cstring>

#include "engine/scale.h"
#include "engine/task_steps.h"

namespace {

Status rowStandIn(WorkerContext*) { return HOST_NOT_AVAILABLE; }
void passStandIn(WorkerContext*) {}
Status momentsStandIn(WorkerContext*, double*, double*, double*) { return HOST_NOT_AVAILABLE; }
Status blockStandIn(WorkerContext*, const uint8_t*, int64_t, int64_t) { return HOST_NOT_AVAILABLE; }
Status instanceStandIn(EngineInstance*) { return HOST_NOT_AVAILABLE; }
void clearMcmcStandIn(WorkerContext*) {}
void reduceMcmcStandIn(EngineState*, uint32_t) {}

// Every entry an installed table may leave null is filled from here, so none is null;
// the runs, the packed rows and the density slots stay optional.
TaskKernels engineStandIns()
{
    TaskKernels k{};
    k.logLikelihood = rowStandIn;
    k.priorMixing = rowStandIn;
    k.preparePass = passStandIn;
    k.predictMoments = momentsStandIn;
    k.destandardizeRow = engDestandardizeRow;
    k.score = blockStandIn;
    k.crossProducts = blockStandIn;
    k.histogram = blockStandIn;
    k.density = blockStandIn;
    k.augment = blockStandIn;
    k.clearMcmc = clearMcmcStandIn;
    k.reduceMcmc = reduceMcmcStandIn;
    k.finishAugmentation = instanceStandIn;
    return k;
}

// The defaults: the registered table, else the stand-ins.
TaskKernels& defaults()
{
    static TaskKernels kernels = engineStandIns();
    return kernels;
}

// The kernels in use, the defaults until others are installed.
TaskKernels& installed()
{
    static TaskKernels kernels = defaults();
    return kernels;
}

template <typename Kernel>
Kernel orDefault(Kernel kernel, Kernel fallback)
{
    return kernel ? kernel : fallback;
}

// An entry of the runs: beside the kernel it belongs with, the one given, else the
// engine's own; beside another kernel none, since its rows would not be evaluated as
// that kernel evaluates them.
template <typename Kernel>
Kernel givenOrOwn(Kernel given, Kernel own, bool beside)
{
    return !beside ? nullptr : given ? given : own;
}

// The runs given with the kernels (null: none given) or the engine's own, beside the
// engine's own likelihood kernel (the likelihood passes' runs) and predicted moments
// (the Pearson pass's). The row-run kernel's planner, kernel and packing go together: a
// planner without its kernel plans nothing, nor a packing without its move; the own
// Pearson kernel reads the own planner's plans alone.
void keepRunsBesideOwnKernels(const TaskKernels& given)
{
    const TaskKernels& own = defaults();
    TaskKernels& k = installed();
    const bool likelihood = k.logLikelihood == own.logLikelihood;
    const bool moments = k.predictMoments == own.predictMoments;
    k.planRuns = givenOrOwn(given.planRuns, own.planRuns, likelihood);
    k.runRows = givenOrOwn(given.runRows, own.runRows, likelihood);
    // The own packing packs the own planner's plans alone.
    const bool ownPlans = k.planRuns == own.planRuns;
    k.packPlan = givenOrOwn(given.packPlan, ownPlans ? own.packPlan : nullptr, likelihood);
    k.movePlan = givenOrOwn(given.movePlan, ownPlans ? own.movePlan : nullptr, likelihood);
    if (!k.planRuns || !k.runRows) k.planRuns = nullptr;
    if (!k.packPlan || !k.movePlan) k.packPlan = nullptr;
    k.pearsonRows = givenOrOwn(given.pearsonRows, own.pearsonRows, moments && k.planRuns == own.planRuns);
    // The augmentation's runs read the own planner's packed plans for the own kernel.
    const bool ownAugment = k.augment == own.augment && k.planRuns && k.planRuns == own.planRuns && k.packPlan &&
                            k.packPlan == own.packPlan && k.movePlan == own.movePlan;
    k.augmentServes = ownAugment ? own.augmentServes : nullptr;
    k.augmentRuns = ownAugment ? own.augmentRuns : nullptr;
    if (!k.augmentServes || !k.augmentRuns) k.augmentServes = nullptr;
}

}  // namespace

TaskBlockKernel engTaskBlockKernel(const TaskKernels& k, uint32_t kind)
{
    switch (kind) {
        case TASK_SCORE: return k.score;
        case TASK_START_CROSSPRODUCTS:
        case TASK_DESIGN_CROSSPRODUCTS: return k.crossProducts;
        case TASK_HISTOGRAM: return k.histogram;
        case TASK_DENSITY: return k.density;
        case TASK_MCMC_LIKELIHOOD:
        case TASK_MCMC_ALLOCATE: return k.augment;
        default: return nullptr;
    }
}

bool engTaskHasRowWork(uint32_t kind)
{
    return engIsRowTask(kind) || engTaskBlockKernel(defaults(), kind) != nullptr;
}

TaskKernels engTaskKernels()
{
    return installed();
}

void engRegisterTaskKernels(const TaskKernels* kernels)
{
    const TaskKernels standIns = engineStandIns();
    TaskKernels chosen = kernels ? *kernels : standIns;
    // Entries the table leaves null are the stand-ins'.
    const auto fill = [](auto& entry, auto standIn) {
        if (!entry) entry = standIn;
    };
    fill(chosen.logLikelihood, standIns.logLikelihood);
    fill(chosen.priorMixing, standIns.priorMixing);
    fill(chosen.preparePass, standIns.preparePass);
    fill(chosen.predictMoments, standIns.predictMoments);
    fill(chosen.destandardizeRow, standIns.destandardizeRow);
    fill(chosen.score, standIns.score);
    fill(chosen.crossProducts, standIns.crossProducts);
    fill(chosen.histogram, standIns.histogram);
    fill(chosen.density, standIns.density);
    fill(chosen.augment, standIns.augment);
    fill(chosen.clearMcmc, standIns.clearMcmc);
    fill(chosen.reduceMcmc, standIns.reduceMcmc);
    fill(chosen.finishAugmentation, standIns.finishAugmentation);
    // The same defaults again leave the kernels in use as they are.
    TaskKernels& registered = defaults();
    if (std::memcmp(&registered, &chosen, sizeof chosen) == 0) return;
    registered = chosen;
    installed() = registered;
}

void engSetTaskKernels(const TaskKernels* kernels)
{
    const TaskKernels& own = defaults();
    TaskKernels& k = installed();
    if (!kernels) {
        k = own;
        return;
    }
    k.logLikelihood = orDefault(kernels->logLikelihood, own.logLikelihood);
    k.priorMixing = orDefault(kernels->priorMixing, own.priorMixing);
    k.preparePass = orDefault(kernels->preparePass, own.preparePass);
    k.predictMoments = orDefault(kernels->predictMoments, own.predictMoments);
    k.destandardizeRow = orDefault(kernels->destandardizeRow, own.destandardizeRow);
    k.score = orDefault(kernels->score, own.score);
    k.crossProducts = orDefault(kernels->crossProducts, own.crossProducts);
    k.histogram = orDefault(kernels->histogram, own.histogram);
    k.density = orDefault(kernels->density, own.density);
    k.augment = orDefault(kernels->augment, own.augment);
    k.clearMcmc = orDefault(kernels->clearMcmc, own.clearMcmc);
    k.reduceMcmc = orDefault(kernels->reduceMcmc, own.reduceMcmc);
    k.finishAugmentation = orDefault(kernels->finishAugmentation, own.finishAugmentation);
    k.densitySlots = orDefault(kernels->densitySlots, own.densitySlots);
    k.packRow = orDefault(kernels->packRow, own.packRow);
    k.samePacking = orDefault(kernels->samePacking, own.samePacking);
    k.blockColumnBytes = orDefault(kernels->blockColumnBytes, own.blockColumnBytes);
    keepRunsBesideOwnKernels(*kernels);
}

TaskRowKernel engSetRowKernel(TaskRowKernel kernel)
{
    TaskKernels& k = installed();
    const TaskRowKernel earlier = k.logLikelihood;
    k.logLikelihood = orDefault(kernel, defaults().logLikelihood);
    // The runs installed stay as they are where they still serve beside the kernels;
    // the likelihood's go beside another kernel, and the engine's own come back with it.
    const TaskKernels current = k;
    keepRunsBesideOwnKernels(current);
    return earlier;
}
