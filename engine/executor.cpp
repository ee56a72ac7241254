/*
 * Runs the steps of a fit through one pattern: engOverrideSlot is asked for a member of
 * ExecutorOps at each call, and a slot it returns replaces the engine's step entirely, its result
 * handed back unchanged. Without a slot the call falls through to the local implementation. The
 * worker seed differs, since its slot adds to the engine's value instead of replacing it, and the
 * homogeneous-model test consults no slot.
 */
#include "engine/executor.h"

#include "engine/design_sweep.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/override.h"
#include "engine/summary.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/optimizer.h"

Status engReadData(EngineInstance* instance)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::readAndLevelize)) return slot(instance);
    return engReadAndLevelize(instance);
}

Status engSummarize(EngineInstance* instance)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::summarizeData)) return slot(instance);
    return engSummarizeData(instance);
}

Status engSweep(EngineInstance* instance)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::sweepDesign)) return slot(instance);
    return engSweepDesign(instance);
}

Status engStandardize(EngineInstance* instance)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::standardize)) return slot(instance);
    return engComputeStandardization(instance);
}

Status engStartTask(EngineInstance* instance, uint32_t kind)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::startTask)) return slot(instance, kind);
    return engStartTaskLocal(instance, kind);
}

// The incoming status is passed on untested, so the reduction step is called after a failed pass
// too and receives the failure.
Status engReduceTask(EngineInstance* instance, Status status)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::reduceTask)) return slot(instance, status);
    return engReduceTaskLocal(instance, status);
}

Status engFinishTask(EngineInstance* instance, uint32_t kind, Status status)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::finishTask)) return slot(instance, kind, status);
    return engFinishTaskLocal(instance, kind, status);
}

Status engBroadcastWorkerData(EngineInstance* instance, int32_t kind)
{
    EngineState* state = instance->state;
    // The slot receives the state next to the instance, while the local step needs the state
    // alone.
    if (auto slot = engOverrideSlot(state, &ExecutorOps::broadcastWorkerData)) return slot(instance, kind, state);
    return engBroadcastWorkerDataLocal(state, kind);
}

Status engNotifyFitDone(EngineInstance* instance)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::fitDone)) return slot(instance);
    return 0;
}

int32_t engRunOptimization(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::runOptimization)) return slot(instance, state->executor);
    Optimizer* optimizer = state->optimizer;
    // Each link down to the function pointer is tested, so an absent optimizer ends in a return
    // code, not a call through null.
    if (!optimizer || !optimizer->ops || !optimizer->ops->optimize) return OPTIM_RC_NO_OPERATION;
    return optimizer->ops->optimize(optimizer, nullptr);
}

double engSumWorkerValues(EngineInstance* instance, int32_t index)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::sumWorkerValues)) return slot(instance, index);
    double sum = 0.0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        const WorkerContext* w = state->workers[i];
        const ThreadWorkspace* ws = w->workspace;
        // A worker without a workspace or array adds nothing, nor does one with too few
        // components: index 2 skips a worker with 2, whose elements are 0 and 1.
        if (ws && ws->componentLogLik && index >= 0 && index < w->components) sum += ws->componentLogLik[index];
    }
    return sum;
}

uint32_t engWorkerSeed(const EngineState* state, WorkerContext* worker)
{
    // Returning before the slot is asked keeps an offset from turning the 0 seed into another
    // value.
    if (state->baseSeed == 0) return 0;
    // Unsigned addition wraps: base 4294967295 with worker 2 gives 1.
    uint32_t seed = state->baseSeed + static_cast<uint32_t>(worker->index);
    if (auto slot = engOverrideSlot(state, &ExecutorOps::seedOffset))
        seed += static_cast<uint32_t>(slot(state->executor, worker));
    return seed;
}

int32_t engIsHomogeneousModel(EngineState* state)
{
    // A levelized response rules the model out before its type is even asked for.
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized) return 0;
    EngineInstance* instance = state->instance;
    int32_t type = MTYPE_UNDET;
    if (!instance || !instance->ops || !instance->ops->getInfo ||
        instance->ops->getInfo(instance, INFO_MODEL_TYPE, &type, nullptr) != 0)
        return 0;
    // These two types settle the answer without a look at the design or distribution.
    if (type == MTYPE_DENS || type == MTYPE_HOMM) return 1;
    if (type != MTYPE_GLM) return 0;
    const ModelRecord* first = state->modelsHead;
    const DesignInfo* design = first ? first->spec.design : nullptr;
    // One effect with the intercept not suppressed means that the intercept is that effect. Only
    // the first model of the list is examined.
    if (!design || design->effectCount != 1 || (design->designFlags & DESIGN_NO_INTERCEPT) != 0) return 0;
    switch (first->spec.dist) {
        case DIST_NORMAL:
        case DIST_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_EXPONENTIAL:
        case DIST_LOGNORMAL:
        case DIST_BETA:
        case DIST_T:
        case DIST_WEIBULL: return 1;
        default: return 0;
    }
}
