// The start step of a pass: the driving thread clears its own accumulators, prepares
// every worker's buffers for the kind of pass, creates the worker threads that are
// missing and posts the start to each.
#include <algorithm>

#include "engine/host_objects.h"
#include "engine/optimizer_matrix.h"
#include "engine/scoring_records.h"
#include "engine/status_codes.h"
#include "engine/task_steps.h"
#include "engine/variants.h"
#include "engine/worker_rows.h"
#include "host/density_plot.h"
#include "numeric/sweep.h"

// The start step has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// Rows per block of a scoring pass's output handle.
constexpr int64_t kScoreBlockRows = 100;

int64_t modelCount(const EngineState* state)
{
    int64_t n = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++n;
    return n;
}

// Doubles of a worker's task buffer for R responses: at least what a row's Pearson term
// lays out in it (engPearsonTerm: the observed values, the means, the packed variance and
// the SWEEP's scratch).
int64_t taskBufferLength(int32_t responses)
{
    const int64_t r = responses > 0 ? responses : 0;
    const int64_t pearson = 2 * std::max<int64_t>(r, 1) + numPackedSize(std::max<int64_t>(r, 1)) +
                            numSweptFormScratch(std::max<int64_t>(r, 1));
    return std::max(2 * ((r + 2) * (r + 2) + 3 * r) + 6, pearson);
}

// 1 + the largest meanParams of the models a cross-product pass covers; 0 for others.
int64_t crossProductRowLength(const EngineState* state, uint32_t kind)
{
    if (!engIsCrossProductTask(kind)) return 0;
    int32_t largest = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (kind == TASK_DESIGN_CROSSPRODUCTS || !m->skipCrossProducts) largest = std::max(largest, m->meanParams);
    return int64_t{largest} + 1;
}

// A zero-filled block from the worker's pool in place of `earlier`, with the cache
// line of padding behind it; null without a pool or memory.
void* replaceWorkerBlock(WorkerContext* w, void* earlier, uint64_t bytes)
{
    Pool* pool = w->pool;
    if (!pool) return nullptr;
    if (earlier) pool->free(pool, earlier);
    return engWorkerAllocate(pool, bytes);
}

double* replaceWorkerDoubles(WorkerContext* w, double* earlier, int64_t count)
{
    return static_cast<double*>(replaceWorkerBlock(w, earlier, sizeof(double) * static_cast<uint64_t>(count)));
}

// The worker's record store, made through the record-store extension when missing.
RecordStore* workerStore(EngineState* state, WorkerContext* w)
{
    ExtensionHeader* corvel = state->recordStoreExtension;
    if (!w->rowStore && corvel && corvel->creator)
        w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    return w->rowStore;
}

Status clearDriverAccumulators(EngineState* state, uint32_t kind)
{
    if (kind == TASK_PEARSON) {
        state->pearsonSum = 0.0;
        return 0;
    }
    if (engIsLikelihoodTask(kind)) {
        FitVector* fit = state->fitVector;
        if (!fit || (kind != TASK_OBJECTIVE && fit->parameterCount > 0 && !fit->gradient)) return HOST_NULL_OBJECT;
        fit->objective = 0.0;
        if (kind != TASK_OBJECTIVE) engClearValues(fit->gradient, fit->parameterCount);
        if (kind == TASK_HESSIAN) engClearValues(engOptimizerMatrix(state), numPackedSize(fit->parameterCount));
        return 0;
    }
    if (kind == TASK_HISTOGRAM) {
        HistogramData* h = state->histogramData;
        if (!h) return HOST_NULL_OBJECT;
        engClearValues(h->binValues, h->binCount);
        engClearValues(h->secondValues, h->binCount);
        if (h->perComponent) engClearValues(h->componentValues, int64_t{h->binCount} * state->componentCount);
    }
    return 0;
}

// A task buffer of at least `length` doubles; `fresh` replaces it even when it is large enough.
Status provideTaskBuffer(WorkerContext* w, int64_t length, bool fresh)
{
    if (!fresh && w->categoryScratch && w->categoryScratchLength >= length) return 0;
    w->categoryScratch = replaceWorkerDoubles(w, w->categoryScratch, length);
    w->categoryScratchLength = w->categoryScratch ? length : 0;
    return w->categoryScratch ? 0 : MSG_NOMEMORY;
}

Status prepareLikelihood(EngineState* state, WorkerContext* w, uint32_t kind, int64_t c)
{
    const FitVector* fit = state->fitVector;
    ThreadWorkspace* ws = w->workspace;
    const int64_t n = fit->parameterCount;
    if (ws->parameterCount != n) return HOST_BAD_ARGUMENT;
    if (kind != TASK_OBJECTIVE && n > 0 && !ws->gradient) return HOST_NULL_OBJECT;
    if (kind == TASK_GRADIENT) return provideTaskBuffer(w, c, true);
    if (kind != TASK_HESSIAN) return 0;
    if (!engPackedSizeAllowed(n)) return MSG_NOMEMORY;
    if (ws->hessian && ws->hessianCapacity >= n) {
        engClearValues(ws->hessian, numPackedSize(n));
        return 0;
    }
    ws->hessian = replaceWorkerDoubles(w, ws->hessian, numPackedSize(n));
    ws->hessianCapacity = ws->hessian ? n : 0;
    return ws->hessian ? 0 : MSG_NOMEMORY;
}

// The scoring pass's output handle: rewound when its rows have the width of this
// pass, else released and opened again.
Status prepareOutputHandle(EngineState* state, WorkerContext* w)
{
    const int64_t rowBytes = static_cast<int64_t>(sizeof(double)) * w->outWidth;
    RecordStore* store = workerStore(state, w);
    RecordStoreOps* ops = store ? store->ops : nullptr;
    if (!ops) return MSG_NOMEMORY;
    if (w->outHandle) {
        int64_t width = 0;
        const bool same = ops->queryHandle && ops->queryHandle(store, w->outHandle, STORE_QUERY_ROW_WIDTH, &width, 0) == 0 &&
                          width == rowBytes;
        if (same && ops->rewind && ops->rewind(store, w->outHandle) == 0) return 0;
        if (ops->releaseHandle) ops->releaseHandle(store, w->outHandle);
        w->outHandle = nullptr;
    }
    RecordOpenSpec spec{};
    spec.rowBytes = rowBytes;
    spec.blockRows = kScoreBlockRows;
    spec.mode = RECORD_OPEN_MODE;
    w->outHandle = ops->open ? ops->open(store, &spec) : nullptr;
    return w->outHandle ? 0 : MSG_NOMEMORY;
}

Status prepareScoring(EngineState* state, WorkerContext* w, int64_t c)
{
    if (Status s = provideTaskBuffer(w, c, true)) return s;
    w->outputRow = replaceWorkerDoubles(w, w->outputRow, w->outWidth);
    w->taskScratch = replaceWorkerDoubles(w, w->taskScratch, 2 * c * state->componentCount);
    if (!w->outputRow || !w->taskScratch) return MSG_NOMEMORY;
    if (state->scoringState && state->scoringState->needLikelihood && state->constantMixing)
        if (Status s = engTaskKernels().priorMixing(w)) return s;
    return prepareOutputHandle(state, w);
}

Status prepareCrossProducts(EngineState* state, WorkerContext* w, uint32_t kind, int64_t b, int64_t c)
{
    const int64_t models = modelCount(state);
    if (w->crossProducts)
        for (int64_t i = 0; i < models; ++i)
            if (w->crossProducts[i]) w->pool->free(w->pool, w->crossProducts[i]);
    w->crossProducts = static_cast<double**>(replaceWorkerBlock(w, w->crossProducts, sizeof(double*) * uint64_t(models)));
    if (!w->crossProducts) return MSG_NOMEMORY;
    // The row vector of the largest model first, the response scratch behind it.
    if (Status s = provideTaskBuffer(w, b + c, false)) return s;
    int64_t i = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
        if ((kind == TASK_START_CROSSPRODUCTS && m->skipCrossProducts) || m->meanParams < 0) continue;
        if (!engPackedSizeAllowed(int64_t{m->meanParams} + 1)) return MSG_NOMEMORY;
        w->crossProducts[i] = replaceWorkerDoubles(w, nullptr, engCrossProductValues(m));
        if (!w->crossProducts[i]) return MSG_NOMEMORY;
    }
    return 0;
}

// The worker's copy of the histogram: the bin layout of the instance's, counts of its own.
Status prepareHistogram(EngineState* state, WorkerContext* w)
{
    const HistogramData* source = state->histogramData;
    const int64_t components = state->componentCount;
    if (w->histogram && w->histogram->binValues) w->pool->free(w->pool, w->histogram->binValues);
    auto* copy = static_cast<HistogramData*>(replaceWorkerBlock(w, w->histogram, sizeof(HistogramData)));
    w->histogram = copy;
    if (!copy) return MSG_NOMEMORY;
    *copy = *source;
    const int64_t bins = source->binCount > 0 ? source->binCount : 0;
    const int64_t rows = 2 + (source->perComponent ? components : 0);
    copy->binValues = replaceWorkerDoubles(w, nullptr, rows * bins);
    if (!copy->binValues) return MSG_NOMEMORY;
    copy->secondValues = copy->binValues + bins;
    copy->componentValues = source->perComponent ? copy->binValues + 2 * bins : nullptr;
    w->taskScratch = replaceWorkerDoubles(w, w->taskScratch, 2 * components);
    return w->taskScratch ? 0 : MSG_NOMEMORY;
}

// The worker's sums of the density pass, cleared (see engDensitySumCount).
Status prepareDensity(EngineState* state, WorkerContext* w)
{
    const DensityData* d = state->densityData;
    if (!d || d->points < 1 || !d->gridValues) return HOST_NULL_OBJECT;
    const int64_t points = d->points, components = state->componentCount;
    w->taskScratch = replaceWorkerDoubles(w, w->taskScratch, engDensityScratchCount(points, components));
    if (!w->taskScratch) return MSG_NOMEMORY;
    engClearValues(engDensitySums(w->taskScratch), engDensitySumCount(points, components));
    return 0;
}

Status prepareWorker(EngineState* state, WorkerContext* w, uint32_t kind, int64_t c, int64_t b)
{
    engStoreWorkerFlag(w->exited, 0);
    engStoreWorkerFlag(w->passEnded, 0);
    w->task = static_cast<int32_t>(kind);
    w->withConstants = state->componentCount > 1 || kind == TASK_SCORE || kind == TASK_DENSITY;
    w->destandardize = state->standardizationMode != 0 && state->currentScale == 0;
    if (engTaskNeedsWorkspace(kind) && !w->workspace) return HOST_NULL_OBJECT;
    if (engIsLikelihoodTask(kind)) return prepareLikelihood(state, w, kind, c);
    switch (kind) {
        case TASK_PEARSON: return provideTaskBuffer(w, c, true);
        case TASK_SCORE: return prepareScoring(state, w, c);
        case TASK_START_CROSSPRODUCTS:
        case TASK_DESIGN_CROSSPRODUCTS: return prepareCrossProducts(state, w, kind, b, c);
        case TASK_HISTOGRAM: return prepareHistogram(state, w);
        case TASK_DENSITY: return prepareDensity(state, w);
        default: return 0;
    }
}

}  // namespace

Status engStartTaskLocal(EngineInstance* instance, uint32_t kind)
{
    EngineState* state = instance->state;
    if (Status s = clearDriverAccumulators(state, kind)) return s;
    const int64_t c = taskBufferLength(state->responseCount);
    const int64_t b = crossProductRowLength(state, kind);
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (Status s = prepareWorker(state, state->workers[i], kind, c, b)) return s;
    if (kind == TASK_HESSIAN && state->workerCount > 0) {
        double* matrix = engOptimizerMatrix(state);
        state->fitVector->hessian = matrix ? matrix : state->workers[0]->workspace->hessian;
    }
    bool created = false;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (w->thread) continue;
        if (Status s = engCreateWorkerThread(w)) return s;
        created = true;
    }
    // Cleared here, before any worker starts, so that a worker that fails early is
    // never undone by one that starts late.
    engAtomicStore(&state->stopWorkers, 0);
    // The threads keep the cores they were made with: the spin is worked out with them.
    const int64_t spin = created || state->workerCount < 1
                             ? engPassSpinNanoseconds(state->workerCount)
                             : std::atomic_ref<int64_t>(state->workers[0]->spinNanoseconds).load(std::memory_order_relaxed);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        std::atomic_ref<int64_t>(w->spinNanoseconds).store(spin, std::memory_order_relaxed);
        const bool started = engLoadWorkerFlag(w->running) || w->threadEventB->post(w->threadEventB, 0) == 0;
        if (!started || w->startMailbox->post(w->startMailbox, 0) != 0) {
            engWaitForWorkers(instance, i);  // the workers already under way must finish first
            return MSG_NOMEMORY;
        }
        // Counted after the post: a worker that sees the count finds its mailbox posted.
        std::atomic_ref<uint32_t>(w->startsPosted).fetch_add(1, std::memory_order_release);
    }
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status engStartTaskLocal(EngineInstance* instance, uint32_t kind)
{
    return VARNIX_DISPATCH(engStartTaskLocal)(instance, kind);
}

#endif
