#include "engine/worker_rows.h"

#include <algorithm>
#include <limits>

#include "engine/bayes_state.h"
#include "engine/distributions.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/variants.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"

namespace {

void freeBlock(Pool* pool, void* block)
{
    if (pool && block && pool->free) pool->free(pool, block);
}

// A pool of the worker's, made on first use.
Pool* ensurePool(Pool** pool)
{
    if (*pool) return *pool;
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_THREAD_SAFE;
    *pool = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, nullptr) : nullptr;
    return *pool;
}

Pool* ensureWorkerPool(WorkerContext* worker)
{
    return ensurePool(&worker->pool);
}

}  // namespace

// The workspace preparation has two builds (see common/processor_variants.h); both
// compute the same.
VARNIX_VARIANT_BEGIN

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr uint64_t kJournalBufferBytes = 1024000;

// n zero-filled doubles from the pool into `out`; nothing (and success) for n = 0.
bool allocateDoubles(Pool* pool, int64_t n, double** out)
{
    *out = nullptr;
    if (n <= 0) return true;
    *out = static_cast<double*>(engWorkerAllocate(pool, sizeof(double) * static_cast<uint64_t>(n)));
    return *out != nullptr;
}

// The scratch that component blocks keep in the worker's pool.
void releaseBlockScratch(Pool* pool, ComponentBlock* blocks, int32_t count)
{
    for (int32_t i = 0; blocks && i < count; ++i) {
        freeBlock(pool, blocks[i].scaleScratch);
        freeBlock(pool, blocks[i].clusterScratch);
        freeBlock(pool, blocks[i].clusterK);
    }
}

// Returns the worker's earlier workspace and every block it owns to the worker's pool.
void releaseWorkspace(WorkerContext* worker)
{
    Pool* pool = worker->pool;
    ThreadWorkspace* ws = worker->workspace;
    if (ws) {
        releaseBlockScratch(pool, ws->blocks, ws->blockCount);
        freeBlock(pool, ws->blocks);
        freeBlock(pool, ws->logDensity);  // the per-component arrays are one block
        freeBlock(pool, ws->mixingJacobian);
        freeBlock(pool, ws->blockColumnMemory);
        if (worker->index == 0) {
            freeBlock(pool, ws->parameters);  // with gradient, posterior and bounds
            freeBlock(pool, ws->scratch);
            freeBlock(pool, ws->parameterInfo);
        } else {
            freeBlock(pool, ws->gradient ? ws->gradient : ws->posterior);
        }
        freeBlock(pool, ws);
    }
    worker->workspace = nullptr;
    freeBlock(pool, worker->jumpBuffer);
    worker->jumpBuffer = nullptr;
}

// Derivatives are needed except in a Bayesian analysis whose chain neither starts
// from nor takes its prior from the maximum-likelihood estimates.
bool derivativesNeeded(const EngineState* state)
{
    const BayesState* bayes = state->bayesState;
    return !(state->options.bayes && state->initialValues != INIT_MLE && bayes && !bayes->mlPrior);
}

bool anyStartingValues(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (m->spec.startSetLengths) return true;
    return false;
}

// Mean parameters of a model in the parameter vector.
int64_t meanParameterCount(const EngineState* state, const ModelRecord* m)
{
    const int64_t perSet = m->meanParams;
    if (m->spec.isProbabilityModel) return (state->componentCount - 1) * perSet;
    if (m->spec.dist == DIST_CONSTANT || m->spec.dist == DIST_UNIFORM) return 0;
    const int64_t sets = (m->spec.flags & MODEL_SHARED_MEANS) ? 1 : m->currentComponents;
    const int64_t r = state->responseCount >= 2 ? state->responseCount - (state->trialsVariable ? 0 : 1) : 1;
    return perSet * sets * r;
}

// Worker 0's bounds: unbounded, except the scale parameters, which stay positive.
void setBounds(const EngineState* state, ThreadWorkspace* ws)
{
    const int64_t p = ws->parameterCount;
    std::fill(ws->lowerBounds, ws->lowerBounds + p, -kLargest);
    std::fill(ws->upperBounds, ws->upperBounds + p, kLargest);
    int64_t at = 0;
    for (const ModelRecord* m = state->modelsHead; m && at < p; m = m->next) {
        at += meanParameterCount(state, m);
        if (m->spec.isProbabilityModel || !m->hasScale) continue;
        const int64_t scales = (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : m->currentComponents;
        const double lower = engScaleFloor(m);
        for (int64_t i = std::max<int64_t>(at, 0); i < at + scales && i < p; ++i) ws->lowerBounds[i] = lower;
        at += scales;
    }
}

// Worker 0's parameter block: parameters, [gradient], posterior, [bounds], and its scratch.
// Every worker reads the parameters in every row while worker 0 adds into its gradient:
// a cache line of doubles on either side of the gradient keeps the two off each other's
// lines.
bool carveFirstWorker(EngineState* state, Pool* pool, ThreadWorkspace* ws, int64_t p, int64_t m, bool derivatives,
                      bool bounds)
{
    constexpr int64_t kLineDoubles = CACHE_LINE_BYTES / sizeof(double);
    const int64_t total = (bounds ? 4 * p + m : p + m) + (derivatives ? 2 * kLineDoubles : 0);
    double* block = nullptr;
    if (!allocateDoubles(pool, total, &block) || !allocateDoubles(pool, total, &ws->scratch)) return false;
    if (!block) return true;
    double* at = block;
    ws->parameters = at;
    at += p;
    if (derivatives) {
        ws->gradient = at + kLineDoubles;
        at += p + 2 * kLineDoubles;
    }
    ws->posterior = at;
    at += m;
    if (bounds) {
        ws->lowerBounds = at;
        ws->upperBounds = at + p;
        setBounds(state, ws);
    }
    std::fill(ws->parameters, ws->parameters + p, MISSING_DOT);
    return true;
}

// Another worker shares worker 0's parameters and bounds and has its own gradient
// and posterior.
bool carveOtherWorker(const EngineState* state, Pool* pool, ThreadWorkspace* ws, int64_t m, bool derivatives)
{
    const WorkerContext* first = state->workers[0];
    const ThreadWorkspace* shared = first ? first->workspace : nullptr;
    if (shared) {
        ws->parameterCount = shared->parameterCount;
        ws->parameters = shared->parameters;
        ws->lowerBounds = shared->lowerBounds;
        ws->upperBounds = shared->upperBounds;
    }
    const int64_t p = ws->parameterCount;
    double* block = nullptr;
    if (!allocateDoubles(pool, derivatives ? p + m : m, &block)) return false;
    if (!block) return true;
    if (derivatives) {
        ws->gradient = block;
        block += p;
    }
    ws->posterior = block;
    return true;
}

// Blocks and the seven per-component arrays; each array has room for every block and
// every component, so that neither count can run past it.
bool allocateComponentArrays(Pool* pool, ThreadWorkspace* ws, int64_t blocks, int64_t components)
{
    if (blocks > std::numeric_limits<int32_t>::max()) return false;
    if (blocks > 0) {
        ws->blocks = static_cast<ComponentBlock*>(
            engWorkerAllocate(pool, sizeof(ComponentBlock) * static_cast<uint64_t>(blocks)));
        if (!ws->blocks) return false;
    }
    ws->blockCount = static_cast<int32_t>(blocks);
    const int64_t slots = std::max(blocks, components);
    double* block = nullptr;
    if (!allocateDoubles(pool, 7 * slots, &block)) return false;
    ws->componentSlots = static_cast<int32_t>(slots);
    if (!block) return true;
    double** arrays[] = {&ws->logDensity, &ws->componentLogLik, &ws->priorMixing,
                         &ws->logJoint,   &ws->relWeight,       &ws->logPrior,
                         &ws->inversePrior};
    for (double** array : arrays) {
        *array = block;
        block += slots;
    }
    return true;
}

// The row kernel's block columns for the state's models, at a cache line's start in a
// block of the worker's pool (whose padding keeps the next block off their last line).
bool allocateBlockColumns(const EngineState* state, Pool* pool, ThreadWorkspace* ws)
{
    const TaskKernels kernels = engTaskKernels();
    const int64_t bytes = kernels.blockColumnBytes ? kernels.blockColumnBytes(state) : 0;
    if (bytes <= 0) return true;
    auto* block = static_cast<uint8_t*>(engWorkerAllocate(pool, static_cast<uint64_t>(bytes) + CACHE_LINE_BYTES));
    if (!block) return false;
    const auto address = reinterpret_cast<uintptr_t>(block);
    ws->blockColumnMemory = block;
    ws->blockColumns = block + (CACHE_LINE_BYTES - address % CACHE_LINE_BYTES) % CACHE_LINE_BYTES;
    ws->blockColumnBytes = bytes;
    return true;
}

void openWorkerJournal(EngineState* state, WorkerContext* worker)
{
    if (worker->journal && worker->journal->release) worker->journal->release(worker->journal);
    worker->journal = nullptr;
    KernelOps* kernel = engKernel();
    if (!kernel || !kernel->openJournal) return;
    JournalSpec spec{};
    spec.bufferBytes = kJournalBufferBytes;
    spec.kind = 0;
    spec.locale = state->locale;
    worker->journal = kernel->openJournal(kernel, &spec, nullptr, "ContextJnl");
}

}  // namespace

Status engPrepareWorkerWorkspace(EngineState* state, WorkerContext* worker, int32_t p)
{
    const bool derivatives = derivativesNeeded(state);
    const bool bounds = derivatives || anyStartingValues(state);
    const int64_t parameters = std::max(p, 0);
    const int64_t m = std::max<int64_t>(state->componentCount, parameters);
    // Worker 0's posterior array is also the scratch of the starting values.
    const int64_t firstScratch = std::max(m, engStartScratchValues(state, parameters));
    const int64_t components = std::max(worker->components, 0);

    Pool* pool = ensureWorkerPool(worker);
    if (!pool) return MSG_NOMEMORY;
    // Without a pool of packed rows the passes take the stored rows as they come.
    ensurePool(&worker->runPool);
    releaseWorkspace(worker);
    worker->jumpBuffer = engWorkerAllocate(pool, sizeof(TaskJumpBuffer));
    auto* ws = static_cast<ThreadWorkspace*>(engWorkerAllocate(pool, sizeof(ThreadWorkspace)));
    if (!worker->jumpBuffer || !ws) return MSG_NOMEMORY;
    worker->workspace = ws;
    ws->parameterCount = static_cast<int32_t>(parameters);

    if (worker->index == 0) {
        if (!carveFirstWorker(state, pool, ws, parameters, firstScratch, derivatives, bounds)) return MSG_NOMEMORY;
        if (parameters > 0) {
            ws->parameterInfo = static_cast<ParameterDescriptor*>(pool->allocate(
                pool, sizeof(ParameterDescriptor) * static_cast<uint64_t>(parameters), ALLOC_ENGINE));
            if (!ws->parameterInfo) return MSG_NOMEMORY;
        }
        if (state->fitVector) state->fitVector->values = ws->parameters;
    } else if (!carveOtherWorker(state, pool, ws, m, derivatives)) {
        return MSG_NOMEMORY;
    }

    const int64_t blocks = engBlockCapacity(state);
    if (!allocateComponentArrays(pool, ws, blocks, components)) return MSG_NOMEMORY;
    if (derivatives && blocks > 0) {
        if (!engPackedSizeAllowed(blocks)) return MSG_NOMEMORY;
        if (!allocateDoubles(pool, blocks * (blocks + 1) / 2, &ws->mixingJacobian)) return MSG_NOMEMORY;
    }
    if (!allocateBlockColumns(state, pool, ws)) return MSG_NOMEMORY;
    if (state->options.diagnosticLevel > 1) openWorkerJournal(state, worker);
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

namespace {

// The floors of the scale parameters, in the scale's own units (engScaleUnit). A scale
// in the response's units has 1e-10 of its unit: a variance 1e-10 of the response's,
// far below a mixture's narrowest components even beside a background a hundred
// thousand times wider (variances of 1e-4 in a response of variance 1e5), and far above
// the likelihood's own limits (the smallest variance it takes, 2.2e-12 of the
// response's).
constexpr double kUnitScaleFloor = 1e-10;  // scales in the response's units
constexpr double kScaleFloor = 1e-8;       // the other scales of most distributions
constexpr double kGammaScaleFloor = 1e-5;  // gamma and truncated gamma

double scaleFloorInUnits(uint32_t code)
{
    if (engDistribution(code)->scaleUnitPower != 0 && code != DIST_FOLDED_NORMAL) return kUnitScaleFloor;
    switch (code) {
        case DIST_GAMMA:
        case DIST_TRUNCATED_GAMMA: return kGammaScaleFloor;
        case DIST_GENERALIZED_POISSON:
        case DIST_FOLDED_NORMAL: return 0.0;
        default: return kScaleFloor;
    }
}

}  // namespace

double engScaleFloor(const ModelRecord* model)
{
    return scaleFloorInUnits(model->spec.dist) * engScaleUnit(model);
}

namespace {

double* rowSlot(uint8_t* row, int64_t offset)
{
    return row && offset >= 0 ? reinterpret_cast<double*>(row + offset) : nullptr;
}

}  // namespace

bool engPackedSizeAllowed(int64_t order)
{
    // 8 n(n + 1)/2 bytes within the limit; n(n + 1)/2 is exact in 64 bits below 2^32.
    constexpr int64_t kLargestOrder = int64_t{1} << 32;
    const auto mostElements = static_cast<int64_t>(ENG_PACKED_BYTES_LIMIT / 8.0);
    if (order < 0 || order >= kLargestOrder) return false;
    return order * (order + 1) / 2 <= mostElements;
}

int32_t engDesignWidth(const EngineState* state, const ModelRecord* model)
{
    if (!state->effectLevelRows) return model->meanParams;
    const DesignInfo* design = model->spec.design;
    return design ? design->effectCount : 0;
}

void engComputeRowLayout(const EngineState* state, RowLayout* layout)
{
    int64_t at = 0;
    auto slot = [&at](bool present, int64_t bytes) -> int64_t {
        if (!present) return -1;
        const int64_t offset = at;
        at += bytes;
        return offset;
    };
    const int64_t responses = std::max(state->responseCount, 0);
    layout->response = slot(true, 8 * responses);
    layout->weight = slot(state->weightVariable != nullptr, 8);
    layout->frequency = slot(state->frequencyVariable != nullptr, 8);
    layout->trials = slot(state->trialsVariable != nullptr, 8);
    layout->componentBound = slot(state->componentVariable != nullptr, 8);
    layout->responseTotal = slot(responses > 1, 8);
    layout->design = at;
    layout->probabilityDesign = -1;
    int64_t models = 0;
    bool offsets = false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) layout->probabilityDesign = at;
        at += 8 * static_cast<int64_t>(std::max(engDesignWidth(state, m), 0));
        if (m->offsetVariable) offsets = true;
        ++models;
    }
    layout->offsets = slot(offsets, 8 * models);
    layout->validity = slot(true, models);
    layout->bytes = (at + 7) / 8 * 8;
}

Status engLayoutWorkerRows(EngineState* state)
{
    RowLayout layout;
    engComputeRowLayout(state, &layout);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        Pool* pool = ensureWorkerPool(w);
        if (!pool) return MSG_NOMEMORY;
        freeBlock(pool, w->row);
        w->row = nullptr;
        w->rowBytes = 0;
        if (layout.bytes > 0) {
            w->row = static_cast<uint8_t*>(engWorkerAllocate(pool, static_cast<uint64_t>(layout.bytes)));
            if (!w->row) return MSG_NOMEMORY;
            w->rowBytes = layout.bytes;
        }
        uint8_t* row = w->row;
        w->response = rowSlot(row, layout.response);
        w->weight = rowSlot(row, layout.weight);
        w->frequency = rowSlot(row, layout.frequency);
        w->trials = rowSlot(row, layout.trials);
        w->componentVar = rowSlot(row, layout.componentBound);
        w->responseTotal = rowSlot(row, layout.responseTotal);
        w->x = rowSlot(row, layout.design);
        w->probX = rowSlot(row, layout.probabilityDesign >= 0 ? layout.probabilityDesign : 0);
        w->offsets = rowSlot(row, layout.offsets);
        w->valid = row ? row + layout.validity : nullptr;
        w->maxKnownComponent = 0;
    }
    return 0;
}

int64_t engBlockCapacity(const EngineState* state)
{
    int64_t blocks = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        blocks += static_cast<int64_t>(std::max(m->currentComponents, 0)) *
                  std::max(engResponseCategories(state, m), 0);
    }
    return blocks;
}

int64_t engStartScratchValues(const EngineState* state, int64_t p)
{
    int64_t values = std::max<int64_t>(p, 0);
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        values = std::max(values, int64_t{std::max(m->currentComponents, 0)} * std::max(m->parameterCount, 0));
    return values;
}

Status engPrepareWorkerWorkspace(EngineState* state, WorkerContext* worker, int32_t p)
{
    return VARNIX_DISPATCH(engPrepareWorkerWorkspace)(state, worker, p);
}

#endif
