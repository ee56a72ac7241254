// The component blocks of a worker: one per model, component and response category of
// the current fit, each pointing at its slice of the worker's design row and at its
// parameters, with the scratch its distribution needs; and the broadcast of worker 0's
// per-block values to the others.
#include <algorithm>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"

namespace {

// A new block of the worker's pool in place of an earlier one (null for no bytes).
template <typename T>
bool replaceScratch(Pool* pool, T*& block, uint64_t bytes)
{
    if (block && pool->free) pool->free(pool, block);
    block = nullptr;
    if (bytes == 0) return true;
    block = static_cast<T*>(engWorkerAllocate(pool, bytes));
    return block != nullptr;
}

// The per-block scratch of the model's distribution.
bool allocateBlockScratch(Pool* pool, const ModelRecord* model, ComponentBlock* block)
{
    constexpr uint64_t kScaleScratch = 3 * sizeof(double);
    constexpr uint64_t kBinomialClusterScratch = 32;
    const uint64_t perComponent = sizeof(double) * static_cast<uint64_t>(std::max(model->currentComponents, 0));
    const uint32_t code = model->spec.dist;
    if (model->hasScale && !replaceScratch(pool, block->scaleScratch, kScaleScratch)) return false;
    if (code == DIST_BINOMIAL_CLUSTER) return replaceScratch(pool, block->clusterScratch, kBinomialClusterScratch);
    if (code == DIST_MULTINOMIAL_CLUSTER)
        return replaceScratch(pool, block->clusterScratch, perComponent) &&
               replaceScratch(pool, block->clusterK, perComponent);
    return true;
}

}  // namespace

Status engBroadcastWorkerDataLocal(EngineState* state, int32_t kind)
{
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* source = first ? first->workspace : nullptr;
    if (!source) return 0;
    for (int32_t i = 1; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        ThreadWorkspace* target = w ? w->workspace : nullptr;
        if (!target) continue;
        if (kind == 1) {
            const int32_t n = std::min({w->components, source->blockCount, target->blockCount});
            for (int32_t b = 0; b < n; ++b) target->blocks[b].dataScaleMean = source->blocks[b].dataScaleMean;
        } else if (kind == 2) {
            const int32_t n = std::min({state->componentCount, source->componentSlots, target->componentSlots});
            std::copy(source->priorMixing, source->priorMixing + std::max(n, 0), target->priorMixing);
        }
    }
    return 0;
}

Status engBuildComponentBlocks(WorkerContext* worker)
{
    EngineState* state = worker->state;
    ThreadWorkspace* ws = worker->workspace;
    if (!ws || !worker->pool) return MSG_NOMEMORY;
    int64_t position = 0;  // doubles from the row's first design value
    int32_t blockNumber = 0;
    int32_t next = 0;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        const int64_t width = engDesignWidth(state, model);
        if (model->spec.isProbabilityModel) {
            position += width;
            continue;
        }
        const int32_t components = model->currentComponents;
        const int32_t categories = engResponseCategories(state, model);
        const uint32_t code = model->spec.dist;
        const bool sharedMeans = (model->spec.flags & MODEL_SHARED_MEANS) != 0;
        const bool ownScale = model->hasScale && !(model->spec.flags & MODEL_SHARED_SCALE);
        const int32_t meanStep = model->hasEffects ? model->meanParams : 0;
        const int32_t firstMean = model->meanOffset;
        int32_t mean = firstMean;
        int32_t scale = model->scaleOffset;
        if (worker->index == 0) model->blocks = next < ws->blockCount ? &ws->blocks[next] : nullptr;
        for (int32_t k = 0; k < components; ++k) {
            const bool lastComponent = k == components - 1;
            for (int32_t j = 0; j < categories; ++j) {
                if (next >= ws->blockCount) return MSG_NOMEMORY;  // the blocks laid out for the fit are all taken
                ComponentBlock* block = &ws->blocks[next++];
                block->model = model;
                block->worker = worker;
                block->x = worker->x ? worker->x + position : nullptr;
                block->modelIndex = model->modelIndex - 1;
                block->blockNumber = blockNumber;
                block->category = engDistribution(code)->categoryBlocks ? j : 0;
                block->component = k;
                block->meanOffset = mean;
                block->scaleOffset = scale;
                block->meanParams = model->meanParams;
                block->identityKind6 = model->spec.link == LINK_IDENTITY && model->noStandardize;
                if (!allocateBlockScratch(worker->pool, model, block)) return MSG_NOMEMORY;

                // The categories of a component take consecutive mean sets; the next
                // component starts after them, or again at the model's first set when
                // the means are shared by all components.
                const bool lastCategory = j == categories - 1;
                if (!lastCategory) mean += meanStep;
                else if (!lastComponent) mean = sharedMeans ? firstMean : mean + meanStep;
                if (!lastComponent && ownScale && (code != DIST_DIRICHLET_MULTINOMIAL || lastCategory)) scale += 1;
            }
            blockNumber += 1;
        }
        position += width;
    }
    // The predicted moments' work area: the mixture's and one component's mean vector
    // and packed covariance.
    const uint64_t n = static_cast<uint64_t>(std::max(state->responseCount, 1));
    const uint64_t momentDoubles = 2 * (n + n * (n + 1) / 2);
    return replaceScratch(worker->pool, worker->momentScratch, momentDoubles * sizeof(double)) ? 0 : MSG_NOMEMORY;
}
