/*
 * Carries out one pass of a given kind over the stored rows with a set of persistent worker
 * threads and folds their partial results into one total. The driving thread zeroes its totals,
 * gives each worker its buffers and posts a start value; engWorkerMain wakes, runs the pass and
 * posts its status on a done event; the driving thread collects these events, reduces and closes
 * the evaluation. Workers sum into memory of their own, so the row loops take no locks, and the
 * shared totals are added up only after the done events are in. Three shared things steer a pass:
 * the kernel table g_kernels, the stopWorkers word that makes workers leave their loops, and the
 * user request that is polled between blocks.
 */
#include "engine/tasks.h"

#include <cxxabi.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/executor.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/wait.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/matherr.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"
#include "scoring/scoring.h"

namespace {

// Every per-pass block of a worker is followed by one cache line, so that a block
// that another worker takes next never shares a line with this worker's last values.
// Rows per block of a scoring pass's output handle.
constexpr int64_t SCORE_BLOCK_ROWS = 100;
constexpr char THREAD_NAME[] = "varnixThread";
// The sticky MXCSR flags a row must not leave behind.
constexpr uint32_t ROW_FAULT_FLAGS = NUM_MXCSR_DIVIDE_BY_ZERO | NUM_MXCSR_OVERFLOW;

// ---------------------------------------------------------------------------
// Kernels.

Status rowStandIn(WorkerContext*) { return STATUS_NOT_AVAILABLE; }
// The status itself does not reach the caller: blockOfRows tests only for nonzero and reports
// blockFailureStatus, so a scoring pass without a scoring kernel ends as a score failure.
Status blockStandIn(WorkerContext*, const uint8_t*, int64_t, int64_t) { return STATUS_NOT_AVAILABLE; }
Status instanceStandIn(EngineInstance*) { return STATUS_NOT_AVAILABLE; }
void clearMcmcStandIn(WorkerContext*) {}
void reduceMcmcStandIn(EngineState*, uint32_t) {}

// The engine's own kernels where they exist, stand-ins for the rest.
constexpr TaskKernels DEFAULT_KERNELS = {
    .logLikelihood = likObservationLogLikelihood,
    .priorMixing = rowStandIn,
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

// Read without a lock by the driving thread and by workers as they begin a pass, so kernels must
// be changed only while no pass is under way.
TaskKernels g_kernels = DEFAULT_KERNELS;

// Keeps every slot of g_kernels callable: the pass code calls through the table without testing
// for null, so a null given by a client has to be replaced here.
template <typename Kernel>
Kernel orDefault(Kernel kernel, Kernel fallback)
{
    return kernel ? kernel : fallback;
}

// ---------------------------------------------------------------------------
// Kinds.

bool isLikelihoodKind(uint32_t kind) { return kind >= TASK_OBJECTIVE && kind <= TASK_HESSIAN; }
bool isRowKind(uint32_t kind) { return kind == TASK_PEARSON || isLikelihoodKind(kind); }
bool isMcmcKind(uint32_t kind) { return kind == TASK_MCMC_LIKELIHOOD || kind == TASK_MCMC_ALLOCATE; }
bool isCrossProductKind(uint32_t kind) { return kind == TASK_START_CROSSPRODUCTS || kind == TASK_DESIGN_CROSSPRODUCTS; }

// Null sends walkBlocks down the row-by-row path. Both cross-product kinds share one kernel and so
// do both MCMC kinds; a new block kind has to be added here or its pass will read no rows.
TaskBlockKernel blockKernel(const TaskKernels& k, uint32_t kind)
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

// The worker's status when a block kernel fails.
Status blockFailureStatus(uint32_t kind)
{
    // The kernel's own status is dropped in favour of this one, so a kernel that wants to tell
    // more has to do so by other means than its return value.
    return kind == TASK_SCORE ? msgStatus(VARNIX_SCORE_FAILURE) : STATUS_NULL_OBJECT;
}

// Asks the default table rather than the installed one: its block slots are all filled, so the
// answer depends on the kind alone. A kind that is neither a row kind nor listed in blockKernel
// ends its pass before any row is opened.
bool hasRowWork(uint32_t kind) { return isRowKind(kind) || blockKernel(DEFAULT_KERNELS, kind) != nullptr; }

// Passes whose accumulators live in the worker's ThreadWorkspace.
bool needsWorkspace(uint32_t kind) { return isRowKind(kind) || isMcmcKind(kind); }

// ---------------------------------------------------------------------------
// Small helpers.

// The flags `running` and `exited` are written by the driving thread and the worker.
void storeFlag(uint8_t& flag, uint8_t value) { std::atomic_ref<uint8_t>(flag).store(value); }
uint8_t loadFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }

Status currentRequest(EngineState* state) { return static_cast<Status>(engAtomicLoad(&state->userRequest)); }

// In node mode the first model's log-likelihood constant is left out of the reduced objective;
// without an executor the answer is false and the constant is applied.
bool nodeMode(const EngineState* state) { return state->executor && state->executor->mode == EXEC_MODE_NODE; }

void clearValues(double* values, int64_t n)
{
    if (values && n > 0) std::fill_n(values, n, 0.0);
}

// Plain sums: the reduction tests the totals afterwards, so an infinity or NaN must
// not raise here.
void addValues(double* into, const double* from, int64_t n)
{
    // Either side may be absent, since some arrays exist only for some kinds; the total is then
    // left as it was.
    if (!into || !from) return;
    for (int64_t i = 0; i < n; ++i) into[i] += from[i];
}

// A null array counts as finite, which fits a model without parameters: clearDriverAccumulators
// lets a null gradient through when parameterCount is 0.
bool allFinite(const double* values, int64_t n)
{
    for (int64_t i = 0; values && i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// Gives the length of a worker's crossProducts array, whose index i follows the order of this
// list; the list must therefore not change between the start of a pass and its reduction.
int64_t modelCount(const EngineState* state)
{
    int64_t n = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++n;
    return n;
}

// Packed values of a model's matrix in the cross-product passes.
int64_t crossProductValues(const ModelRecord* model) { return numPackedSize(int64_t{model->meanParams} + 1); }

// Doubles of a worker's task buffer for R responses.
int64_t taskBufferLength(int32_t responses)
{
    // One response gives 2 * (3 * 3 + 3) + 6 = 30 doubles, two give 2 * (4 * 4 + 6) + 6 = 50.
    // pearsonTerm lays out observed values, means, packed variance and the sweep's work space in
    // this one buffer, so any growth there must be matched here.
    const int64_t r = responses > 0 ? responses : 0;
    return 2 * ((r + 2) * (r + 2) + 3 * r) + 6;
}

// 1 + the largest meanParams of the models a cross-product pass covers; 0 for others.
int64_t crossProductRowLength(const EngineState* state, uint32_t kind)
{
    // With models of 4 and 7 mean parameters the result is 8. In a start pass a model with
    // skipCrossProducts does not count, so if the one of 7 is skipped the result is 5.
    if (!isCrossProductKind(kind)) return 0;
    int32_t largest = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (kind == TASK_DESIGN_CROSSPRODUCTS || !m->skipCrossProducts) largest = std::max(largest, m->meanParams);
    return int64_t{largest} + 1;
}

// A zero-filled block from the worker's pool in place of `earlier`, with the cache
// line of padding behind it; null without a pool or memory.
void* replaceWorkerBlock(WorkerContext* w, void* earlier, uint64_t bytes)
{
    // The earlier block is freed before the new one is taken, so its contents are lost and the
    // caller must store the result over its old pointer, even when that result is null.
    Pool* pool = w->pool;
    if (!pool) return nullptr;
    if (earlier) pool->free(pool, earlier);
    return engWorkerAllocate(pool, bytes);
}

double* replaceWorkerDoubles(WorkerContext* w, double* earlier, int64_t count)
{
    return static_cast<double*>(replaceWorkerBlock(w, earlier, sizeof(double) * static_cast<uint64_t>(count)));
}

void resetEvent(Event* event)
{
    if (event && event->reset) event->reset(event);
}

void waitWithoutLimit(Event* event)
{
    // An absent event counts as already signalled, so a worker that was only partly set up cannot
    // hang the shutdown.
    if (!event) return;
    void* objects[] = {event};
    uint64_t index = 0;
    engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
}

// The worker's record store, made through the record-store extension when missing.
RecordStore* workerStore(EngineState* state, WorkerContext* w)
{
    // The store is made on first use and kept in the worker for later passes. The result is still
    // null when there is no extension or the creation fails, and prepareOutputHandle turns that
    // into a memory status.
    ExtensionHeader* corvel = state->recordStoreExtension;
    if (!w->rowStore && corvel && corvel->creator)
        w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    return w->rowStore;
}

// ---------------------------------------------------------------------------
// Start step: the driving thread's accumulators and each worker's buffers.

Status clearDriverAccumulators(EngineState* state, uint32_t kind)
{
    // The reduction adds the workers' parts to these totals, so whatever an earlier pass left must
    // be zeroed first. Kinds that are not handled here have their totals cleared elsewhere, as the
    // cross products are by worker 0.
    if (kind == TASK_PEARSON) {
        state->pearsonSum = 0.0;
        return 0;
    }
    if (isLikelihoodKind(kind)) {
        FitVector* fit = state->fitVector;
        // A missing gradient is an error only when there is something to put in it: an objective
        // pass or a fit with no parameters goes on without one.
        if (!fit || (kind != TASK_OBJECTIVE && fit->parameterCount > 0 && !fit->gradient)) return STATUS_NULL_OBJECT;
        fit->objective = 0.0;
        if (kind != TASK_OBJECTIVE) clearValues(fit->gradient, fit->parameterCount);
        // Without an optimizer matrix this clears nothing, and engStartTaskLocal lets worker 0's
        // own matrix take the total instead.
        if (kind == TASK_HESSIAN) clearValues(mleOptimizerMatrix(state), numPackedSize(fit->parameterCount));
        return 0;
    }
    if (kind == TASK_HISTOGRAM) {
        HistogramData* h = state->histogramData;
        if (!h) return STATUS_NULL_OBJECT;
        // The instance's arrays are cleared in place because the reduction adds to them; the
        // component array holds binCount values for each component, so 50 bins and 3 components
        // make 150.
        clearValues(h->binValues, h->binCount);
        clearValues(h->secondValues, h->binCount);
        if (h->perComponent) clearValues(h->componentValues, int64_t{h->binCount} * state->componentCount);
    }
    return 0;
}

// A task buffer of at least `length` doubles; `fresh` replaces it even when it is large enough.
Status provideTaskBuffer(WorkerContext* w, int64_t length, bool fresh)
{
    // Reuse keeps the old contents, so it suits only passes that write the buffer before they read
    // it. When an allocation fails the length drops to 0, and the next pass cannot take the
    // missing buffer for a usable one.
    if (!fresh && w->categoryScratch && w->categoryScratchLength >= length) return 0;
    w->categoryScratch = replaceWorkerDoubles(w, w->categoryScratch, length);
    w->categoryScratchLength = w->categoryScratch ? length : 0;
    return w->categoryScratch ? 0 : ST_NOMEMORY;
}

Status prepareLikelihood(EngineState* state, WorkerContext* w, uint32_t kind, int64_t c)
{
    // The FitVector is known to exist here because clearDriverAccumulators has already refused the
    // likelihood kinds without one.
    const FitVector* fit = state->fitVector;
    ThreadWorkspace* ws = w->workspace;
    const int64_t n = fit->parameterCount;
    // The workspace must have been laid out for this very number of parameters, because the
    // reduction adds its gradient to the fit's element by element over that count.
    if (ws->parameterCount != n) return STATUS_BAD_ARGUMENT;
    if (kind != TASK_OBJECTIVE && n > 0 && !ws->gradient) return STATUS_NULL_OBJECT;
    if (kind == TASK_GRADIENT) return provideTaskBuffer(w, c, true);
    if (kind != TASK_HESSIAN) return 0;
    // Tested before the size is used, so that an order too large for a packed matrix ends in a
    // memory status rather than in an allocation.
    if (!engPackedSizeAllowed(n)) return ST_NOMEMORY;
    // hessianCapacity is an order, not a count of doubles: a capacity of 10 stands for 55 packed
    // values. A matrix that was laid out for more parameters is reused and only its leading part
    // is cleared.
    if (ws->hessian && ws->hessianCapacity >= n) {
        clearValues(ws->hessian, numPackedSize(n));
        return 0;
    }
    ws->hessian = replaceWorkerDoubles(w, ws->hessian, numPackedSize(n));
    ws->hessianCapacity = ws->hessian ? n : 0;
    return ws->hessian ? 0 : ST_NOMEMORY;
}

// The scoring pass's output handle: rewound when its rows have the width of this
// pass, else released and opened again.
Status prepareOutputHandle(EngineState* state, WorkerContext* w)
{
    // The handle survives from one scoring pass to the next, since closeOutputHandle closes it
    // without forgetting it. Reuse depends on the row width in bytes: 6 output columns make 48,
    // and a handle of any other width is released and replaced.
    const int64_t rowBytes = static_cast<int64_t>(sizeof(double)) * w->outWidth;
    RecordStore* store = workerStore(state, w);
    RecordStoreOps* ops = store ? store->ops : nullptr;
    if (!ops) return ST_NOMEMORY;
    if (w->outHandle) {
        int64_t width = 0;
        // A store that cannot answer the query counts as having a different width, which leads to
        // a new handle instead of rows of a wrong size.
        const bool same = ops->queryHandle && ops->queryHandle(store, w->outHandle, STORE_QUERY_ROW_WIDTH, &width, 0) == 0 &&
                          width == rowBytes;
        // A rewind that is missing or fails is no error; the handle is then replaced below.
        if (same && ops->rewind && ops->rewind(store, w->outHandle) == 0) return 0;
        if (ops->releaseHandle) ops->releaseHandle(store, w->outHandle);
        w->outHandle = nullptr;
    }
    RecordOpenSpec spec{};
    spec.rowBytes = rowBytes;
    spec.blockRows = SCORE_BLOCK_ROWS;
    spec.mode = RECORD_OPEN_MODE;
    w->outHandle = ops->open ? ops->open(store, &spec) : nullptr;
    return w->outHandle ? 0 : ST_NOMEMORY;
}

Status prepareScoring(EngineState* state, WorkerContext* w, int64_t c)
{
    // The scratch holds two task buffers for each component: with one response c is 30, so 2
    // components take 120 doubles.
    if (Status s = provideTaskBuffer(w, c, true)) return s;
    w->outputRow = replaceWorkerDoubles(w, w->outputRow, w->outWidth);
    w->taskScratch = replaceWorkerDoubles(w, w->taskScratch, 2 * c * state->componentCount);
    if (!w->outputRow || !w->taskScratch) return ST_NOMEMORY;
    // This call runs on the driving thread before the worker has been started for the pass, so the
    // kernel has the worker's context to itself.
    if (state->scoringState && state->scoringState->priorMixingWanted && state->constantMixing)
        if (Status s = g_kernels.priorMixing(w)) return s;
    return prepareOutputHandle(state, w);
}

Status prepareCrossProducts(EngineState* state, WorkerContext* w, uint32_t kind, int64_t b, int64_t c)
{
    const int64_t models = modelCount(state);
    // The matrices go first: the array that replaces this one starts zeroed, and their addresses
    // would be lost with the old array.
    if (w->crossProducts)
        for (int64_t i = 0; i < models; ++i)
            if (w->crossProducts[i]) w->pool->free(w->pool, w->crossProducts[i]);
    w->crossProducts = static_cast<double**>(replaceWorkerBlock(w, w->crossProducts, sizeof(double*) * uint64_t(models)));
    if (!w->crossProducts) return ST_NOMEMORY;
    // Has to hold both a design row of b values and the usual task buffer of c. An earlier buffer
    // that is long enough is kept.
    if (Status s = provideTaskBuffer(w, std::max(b, c), false)) return s;
    int64_t i = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
        // The slot stays null because the array starts zeroed. Its index is still used up, which
        // keeps slot i matched to the i-th model for the clearing and the reduction.
        if ((kind == TASK_START_CROSSPRODUCTS && m->skipCrossProducts) || m->meanParams < 0) continue;
        if (!engPackedSizeAllowed(int64_t{m->meanParams} + 1)) return ST_NOMEMORY;
        // The matrix has one order more than the mean parameters: 3 of them give order 4 and 10
        // packed values.
        w->crossProducts[i] = replaceWorkerDoubles(w, nullptr, crossProductValues(m));
        if (!w->crossProducts[i]) return ST_NOMEMORY;
    }
    return 0;
}

// The worker's copy of the histogram: the bin layout of the instance's, counts of its own.
Status prepareHistogram(EngineState* state, WorkerContext* w)
{
    // The counts need no clearing on the worker because each pass gets a new zeroed block here.
    const HistogramData* source = state->histogramData;
    const int64_t components = state->componentCount;
    // binValues owns the one block that the other two arrays point into, so freeing it frees all
    // three. It must go before the struct that holds its address is replaced.
    if (w->histogram && w->histogram->binValues) w->pool->free(w->pool, w->histogram->binValues);
    auto* copy = static_cast<HistogramData*>(replaceWorkerBlock(w, w->histogram, sizeof(HistogramData)));
    w->histogram = copy;
    if (!copy) return ST_NOMEMORY;
    *copy = *source;
    // One block takes all the rows of bins. With 50 bins and 3 components it has 5 * 50 = 250
    // doubles: binValues starts at 0, secondValues at 50 and componentValues at 100. The struct
    // copy above brought the instance's own pointers along, so these assignments must redirect
    // them before the worker counts anything.
    const int64_t bins = source->binCount > 0 ? source->binCount : 0;
    const int64_t rows = 2 + (source->perComponent ? components : 0);
    copy->binValues = replaceWorkerDoubles(w, nullptr, rows * bins);
    if (!copy->binValues) return ST_NOMEMORY;
    copy->secondValues = copy->binValues + bins;
    copy->componentValues = source->perComponent ? copy->binValues + 2 * bins : nullptr;
    w->taskScratch = replaceWorkerDoubles(w, w->taskScratch, 2 * components);
    return w->taskScratch ? 0 : ST_NOMEMORY;
}

// Runs on the driving thread while the worker is idle, so its plain fields can be written without
// atomics. Setting `task` here is what tells runPass and the reduction which kind of pass this is.
Status prepareWorker(EngineState* state, WorkerContext* w, uint32_t kind, int64_t c, int64_t b)
{
    storeFlag(w->exited, 0);
    w->task = static_cast<int32_t>(kind);
    // For mixtures and scoring the reduction must not apply the first model's constant.
    w->noConstant = state->componentCount > 1 || kind == TASK_SCORE;
    // Rows are converted only when standardization is in use and the current scale is 0; rowBlock
    // does the conversion on its copy of the row.
    w->destandardize = state->standardizationMode != 0 && state->currentScale == 0;
    // The later code uses the workspace without a test, failWorker included, so the pass is
    // refused here when it is missing.
    if (needsWorkspace(kind) && !w->workspace) return STATUS_NULL_OBJECT;
    if (isLikelihoodKind(kind)) return prepareLikelihood(state, w, kind, c);
    switch (kind) {
        case TASK_PEARSON: return provideTaskBuffer(w, c, true);
        case TASK_SCORE: return prepareScoring(state, w, c);
        case TASK_START_CROSSPRODUCTS:
        case TASK_DESIGN_CROSSPRODUCTS: return prepareCrossProducts(state, w, kind, b, c);
        case TASK_HISTOGRAM: return prepareHistogram(state, w);
        default: return 0;
    }
}

Status createWorkerThread(WorkerContext* w)
{
    // Called once for a worker without a thread; later passes reuse the thread. threadEventB is
    // the event engStartTaskLocal posts to set it going, and threadEventA the one engStopWorkers
    // waits on for its end.
    KernelOps* kernel = engKernel();
    ThreadSpec spec{};
    spec.entry = engWorkerMain;
    spec.argument = w;
    spec.startEvent = w->threadEventB;
    spec.exitEvent = w->threadEventA;
    spec.flags = THREAD_SPEC_FLAGS;
    w->thread = kernel && kernel->createThread ? kernel->createThread(kernel, &spec, 0, THREAD_NAME) : nullptr;
    if (!w->thread) return ST_NOMEMORY;
    // `running` stays 0 until engWorkerMain sets it, which is how engStartTaskLocal knows that the
    // start event still has to be posted.
    storeFlag(w->running, 0);
    storeFlag(w->exited, 0);
    return 0;
}

// Waits for the done events of the first `count` workers: takes and resets each as
// it arrives, calls the client's poll after every step in which none arrived, and
// gives the last nonzero status in worker order.
Status waitForWorkers(EngineInstance* instance, int32_t count)
{
    // With a count of 0 the loop is skipped and the status is 0, which the start step relies on
    // when its very first worker cannot be started.
    EngineState* state = instance->state;
    const double started = engSecondsNow(state->timer);
    void** events = reinterpret_cast<void**>(state->doneEvents);
    Status collected = 0;
    int32_t pending = count;
    while (pending > 0) {
        uint64_t index = WAIT_TIMED_OUT;
        const Status waited = engWaitForObjects(nullptr, count, events, &index, 0, TASK_WAIT_STEP_MS);
        // The wait ends after each time step even when no worker is done, so that the client's
        // poll gets its turn during a long pass and a user request can be noticed.
        if (waited == 0 && index == WAIT_TIMED_OUT) {
            ClientOps* client = instance->client;
            if (client && client->poll) client->poll(state->options.hostContext);
            continue;
        }
        // Several workers may have finished by the time one wait returns, so all events are tried.
        // `pending` falls only for an event that was really taken, and the value it carries is the
        // worker's status.
        for (int32_t i = 0; i < count; ++i) {
            Event* done = state->doneEvents[i];
            uint32_t value = 0;
            if (!done->take(done, &value, nullptr)) continue;
            done->reset(done);
            --pending;
            if (value != 0) collected = value;
        }
    }
    state->taskWaitSeconds += engSecondsNow(state->timer) - started;
    return collected;
}

// ---------------------------------------------------------------------------
// The worker's pass.

// Where a worker's stored rows come from.
struct RowSource {
    // Filled by openRows only once its checks have passed, so a null handle reliably means that
    // there is nothing to read.
    RecordStore* store = nullptr;
    RecordHandle* handle = nullptr;  // null: the worker holds no rows
    const uint8_t* buffer = nullptr;
    int64_t width = 0;
    // Stays unlimited when the store does not report its block size, and walkBlocks then accepts
    // any row count.
    int64_t capacity = INT64_MAX;  // rows the buffer holds
};

// Marks the worker failed; the likelihood and Pearson sums become missing.
Status failWorker(WorkerContext* w, Status status)
{
    // `failed` matters apart from the status: a row with zero variance fails with status 0, and
    // only this flag makes the reduction reject the pass. The sums are set to missing so that a
    // partial one is not taken for a result.
    w->failed = 1;
    if (isLikelihoodKind(w->task)) w->workspace->objective = MISSING_DOT;
    if (w->task == TASK_PEARSON) w->workspace->pearsonPart = MISSING_DOT;
    return status;
}

Status noteFault(WorkerContext* w, uint32_t code)
{
    // The sums need no marking here, because the nonzero status makes the reduction return before
    // it looks at them.
    w->failed = 1;
    w->exceptionCode = code;
    engQuerySystemWord();
    return ST_EXCEPTION;
}

// A division by zero or an overflow that a row left in the sticky flags is a fault.
void checkFaultFlags()
{
    // The processor keeps these flags set until they are cleared, so one test after a row or a
    // block covers all the SSE arithmetic before it without trapping each operation.
    if (const uint32_t flags = _mm_getcsr() & ROW_FAULT_FLAGS) numRaiseFlaggedFault(flags);
}

// A pass that ended in a fault leaves its flags set on this thread; without the clearing the next
// pass would fail on its first good row.
void clearFaultFlags() { _mm_setcsr(_mm_getcsr() & ~ROW_FAULT_FLAGS); }

void clearAccumulators(WorkerContext* w, const TaskKernels& k)
{
    // Clears on the worker thread, before any row is read, so a pass that stops early leaves zeros
    // or a partial sum of its own and nothing from the pass before.
    EngineState* state = w->state;
    ThreadWorkspace* ws = w->workspace;
    const uint32_t kind = static_cast<uint32_t>(w->task);
    if (kind == TASK_PEARSON) ws->pearsonPart = 0.0;
    if (isLikelihoodKind(kind) || isMcmcKind(kind)) {
        ws->objective = 0.0;
        clearValues(ws->logDensity, w->components);
        clearValues(ws->componentLogLik, w->components);
    }
    if (kind == TASK_GRADIENT || kind == TASK_HESSIAN) clearValues(ws->gradient, ws->parameterCount);
    if (kind == TASK_HESSIAN) clearValues(ws->hessian, numPackedSize(ws->parameterCount));
    if (isMcmcKind(kind)) k.clearMcmc(w);
    if (isCrossProductKind(kind)) {
        // A slot that is null because its model was skipped is passed over by clearValues, while i
        // still advances with the list.
        int64_t i = 0;
        for (ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
            clearValues(w->crossProducts[i], crossProductValues(m));
            // The models' own sums are shared: worker 0 clears them before any worker
            // reports, and the driving thread adds into them only after all have.
            if (w->index == 0) clearValues(m->crossProducts, numPackedSize(m->crossDim));
        }
    }
}

Status openRows(WorkerContext* w, RowSource* source)
{
    // A worker without a handle is in order when it was given no rows: the source keeps its null
    // handle and the pass ends with status 0. Rows without a handle are an error.
    if (!w->rowHandle) return w->rowsStored > 0 ? STATUS_NULL_OBJECT : 0;
    RecordStore* store = w->rowStore;
    if (!store || !store->ops || !store->ops->queryHandle) return STATUS_NO_OPERATION;
    // The store hands the buffer's address back as an integer, which is turned into a pointer once
    // the other checks have passed.
    int64_t address = 0;
    if (Status s = store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0)) return s;
    if (Status s = store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &source->width, 0)) return s;
    // A row must fit the worker's row buffer it is copied into.
    if (isRowKind(w->task) && (source->width > w->rowBytes || !w->row)) return STATUS_BAD_ARGUMENT;
    int64_t capacity = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BLOCK_ROWS, &capacity, 0) == 0 && capacity > 0)
        source->capacity = capacity;
    source->store = store;
    source->handle = w->rowHandle;
    source->buffer = reinterpret_cast<const uint8_t*>(address);
    return 0;
}

void zeroRowAndColumn(double* a, int k, int n)
{
    // In the packed lower triangle row k has k + 1 values in a run, while the rest of column k
    // lies spread over the later rows. For k = 1 and n = 3 the run covers elements 1 and 2, and
    // the loop clears element 4.
    std::fill_n(a + numPackedRowStart(k), k + 1, 0.0);
    for (int i = k + 1; i < n; ++i) a[numPackedIndex(i, k)] = 0.0;
}

// r' V^-1 r for the first d residuals, by sweeping the d leading pivots of the packed
// matrix [V r; r' 0]: its last row becomes (V^-1 r)'. A pivot that cannot be swept
// takes its row and column out of the form.
double pearsonQuadraticForm(const EngineState* state, double* residual, const double* variance, int responses,
                            double* scratch)
{
    // Without a trials variable the last response is left out of the form. As an example with d =
    // 2, V = [2 1; 1 2] and r = (1, 1) give V^-1 r = (1/3, 1/3) and a form of 2/3.
    const int d = state->trialsVariable ? responses : responses - 1;
    const int n = d + 1;
    const double tolerance = state->options.tolerances ? state->options.tolerances->singularityTolerance : TOL_DEFAULT;
    // Scratch is shared out as the packed matrix, n doubles of work space, n diagonals and n flag
    // bytes: for d = 2 that is 6 + 3 + 3 doubles and 3 bytes.
    double* a = scratch;
    double* work = a + numPackedSize(n);
    double* diagonal = work + n;
    char* flags = reinterpret_cast<char*>(diagonal + n);
    std::copy_n(variance, numPackedSize(d), a);
    double* last = a + numPackedRowStart(d);
    std::copy_n(residual, d, last);
    last[d] = 0.0;
    std::fill_n(flags, n, NUM_UNSWEPT);
    // The diagonals are saved before the first sweep because each sweep changes the pivots that
    // follow, and the tolerance is meant relative to the original values.
    for (int k = 0; k < d; ++k) diagonal[k] = std::fabs(a[numPackedIndex(k, k)]);
    for (int k = 0; k < d; ++k) {
        numSweep(a, k, n, flags, work, diagonal[k] == 0.0 ? tolerance : tolerance * diagonal[k]);
        // With its row and column at zero the response has a zero in the last row, so it adds
        // nothing to the product and does not disturb the sweeps that follow.
        if (flags[k] != NUM_SWEPT) zeroRowAndColumn(a, k, n);
    }
    // `residual` still holds r because the sweep worked on a copy in the last row of the matrix.
    return numDotBlas(residual, last, d);
}

// The Pearson term of the worker's current row, weighted. False when the row fails
// the worker, with the status in `failure` (0 for a zero variance).
bool pearsonTerm(WorkerContext* w, const TaskKernels& k, double* term, Status* failure)
{
    // One response with observed value 5, mean 3 and variance 2 gives 2 * 2 / 2 = 2, and a weight
    // of 3 makes it 6.
    const EngineState* state = w->state;
    const int responses = state->responseCount > 1 ? state->responseCount : 1;
    double* observed = w->categoryScratch;
    double* means = observed + responses;
    double* variance = means + responses;
    if (Status s = k.predictMoments(w, observed, means, variance)) {
        *failure = s;
        return false;
    }
    // Leaves before the division, which would otherwise set the divide flag and end the pass as a
    // fault. Only the first variance is tested; the sweep deals with pivots that vanish among
    // several responses.
    if (variance[0] == 0.0) {
        *failure = 0;
        return false;
    }
    // The observed values are overwritten by the residuals, so they cannot be read again for this
    // row.
    for (int i = 0; i < responses; ++i) observed[i] -= means[i];
    double value = 0.0;
    if (responses == 1) {
        value = observed[0] * observed[0] / variance[0];
    } else {
        double* scratch = variance + numPackedSize(responses);
        value = pearsonQuadraticForm(state, observed, variance, responses, scratch);
    }
    *term = w->weight ? value * *w->weight : value;
    return true;
}

// The per-row passes: each row copied into the row buffer once, brought back to the
// data's scale when the pass asks for it, and evaluated.
Status rowBlock(WorkerContext* w, const TaskKernels& k, const uint8_t* block, int64_t rows, int64_t width)
{
    EngineState* state = w->state;
    const bool pearson = w->task == TASK_PEARSON;
    // When the mixing is constant passBody has already computed it once for the pass. It is
    // computed again for each row of a Pearson pass when it varies or the model type is
    // MTYPE_BINC.
    const bool rowMixing = pearson && !(state->constantMixing && state->modelType != MTYPE_BINC);
    double pearsonSum = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        std::memcpy(w->row, block + r * width, static_cast<size_t>(width));
        if (w->destandardize)
            if (Status s = k.destandardizeRow(state, w->x)) return failWorker(w, s);
        if (pearson) {
            if (rowMixing)
                if (Status s = k.priorMixing(w)) return failWorker(w, s);
            double term = 0.0;
            Status failure = 0;
            if (!pearsonTerm(w, k, &term, &failure)) return failWorker(w, failure);
            pearsonSum += term;
        } else if (Status s = k.logLikelihood(w)) {
            return failWorker(w, s);
        }
        // Tested after each row, so rowOrdinal still names the row that caused the fault.
        checkFaultFlags();
        ++w->rowOrdinal;
    }
    // Added once a block; a failing row returns earlier and leaves the sum as missing.
    if (pearson) w->workspace->pearsonPart += pearsonSum;
    return 0;
}

Status blockOfRows(WorkerContext* w, TaskBlockKernel kernel, const uint8_t* block, int64_t rows, int64_t width)
{
    // Unlike rowBlock this hands the kernel the store's buffer directly, without the copy into the
    // row buffer or the change of scale. The flags are tested once for the whole block.
    if (kernel(w, block, rows, width) != 0) return failWorker(w, blockFailureStatus(w->task));
    checkFaultFlags();
    w->rowOrdinal += static_cast<int32_t>(rows);
    return 0;
}

// The row loop: block after block until the rows end, a worker fails or a request arrives.
Status walkBlocks(WorkerContext* w, const TaskKernels& k, const RowSource& source)
{
    EngineState* state = w->state;
    const TaskBlockKernel kernel = blockKernel(k, w->task);
    Status status = 0;
    // A worker that leaves because another one failed returns status 0 with incomplete sums. This
    // is why the reduction looks at every worker's `failed` flag before it adds anything.
    while (engAtomicLoad(&state->stopWorkers) != 1) {
        if ((status = currentRequest(state))) break;
        int64_t rows = 0;
        if (w->singleBlock) {
            // The buffer already holds all of the worker's rows, so nothing is read and the loop
            // ends after one turn.
            rows = w->rowsStored;
        } else if (!source.store->ops->readBlock) {
            return failWorker(w, STATUS_NO_OPERATION);  // a store that cannot read has not run out of rows
        } else {
            // rowOrdinal counts the rows done and so names the next one to read. Blocks of 100 and
            // 40 rows are asked for at 0 and 100, and the request at 140 gives less than 1 and
            // ends the loop.
            rows = source.store->ops->readBlock(source.store, source.handle, w->rowOrdinal);
        }
        if (rows < 1) break;
        if (rows > source.capacity) return failWorker(w, STATUS_BAD_ARGUMENT);  // never read past the buffer
        status = kernel ? blockOfRows(w, kernel, source.buffer, rows, source.width)
                        : rowBlock(w, k, source.buffer, rows, source.width);
        if (w->failed) return status;
        // Tested after the block as well, since a single-block worker has no second turn in which
        // to notice a request that came while it worked.
        if ((status = currentRequest(state))) break;
        if (w->singleBlock) break;
    }
    return status;
}

Status passBody(WorkerContext* w, const TaskKernels& k)
{
    // The accumulators are cleared before the request is looked at, so even a pass that is stopped
    // at once leaves no sums of an earlier pass behind.
    EngineState* state = w->state;
    clearFaultFlags();
    clearAccumulators(w, k);
    if (Status request = currentRequest(state)) return request;
    if (!hasRowWork(static_cast<uint32_t>(w->task))) return 0;
    // Constant mixing does not depend on the row, so it is computed once here before the first
    // row.
    if (state->constantMixing)
        if (Status s = k.priorMixing(w)) return failWorker(w, s);
    RowSource source;
    if (Status s = openRows(w, &source)) return failWorker(w, s);
    return source.handle ? walkBlocks(w, k, source) : 0;
}

// One pass on the worker thread: a fault anywhere in it fails the worker with
// message 6; a failed worker makes every other leave its row loop.
Status runPass(WorkerContext* w)
{
    // The table is copied so that the whole pass works with one set of kernels. The flag and the
    // row counter start again here because the thread and its context outlive the pass.
    const TaskKernels kernels = g_kernels;
    w->failed = 0;
    w->rowOrdinal = 0;
    Status status = 0;
    try {
        status = passBody(w, kernels);
    } catch (abi::__forced_unwind&) {
        // glibc unwinds a cancelled or exiting thread with this exception and ends the process if
        // it is swallowed, so it must pass through before the catch-all below.
        throw;
    } catch (const FloatingPointFault& fault) {
        status = noteFault(w, fault.code);
    } catch (...) {
        status = noteFault(w, TASK_FAULT_UNHANDLED);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Raised even when the status is 0, so the other workers do not go on with rows whose sums
    // will be thrown away.
    if (w->failed) engAtomicStore(&w->state->stopWorkers, 1);
    return status;
}

// Waits for the next value posted to the worker's start mailbox.
uint32_t nextStartValue(WorkerContext* w)
{
    // A wait can return with nothing to take, in which case it is repeated. The mailbox is reset
    // after the value is taken, so one post starts one pass.
    Event* mailbox = w->startMailbox;
    void* objects[] = {mailbox};
    for (;;) {
        uint64_t index = 0;
        engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
        uint32_t value = 0;
        if (!mailbox->take(mailbox, &value, nullptr)) continue;
        mailbox->reset(mailbox);
        return value;
    }
}

void registerHandlers(TaskObject* task, WorkerContext* w)
{
    // A handle that is already set keeps a handler from being registered twice.
    if (!task) return;
    if (!w->exitHandle && task->registerExitHandler)
        w->exitHandle = task->registerExitHandler(task, engWorkerExitHandler, w, 0);
    if (!w->exceptionHandle && task->registerExceptionHandler)
        w->exceptionHandle = task->registerExceptionHandler(task, engWorkerExceptionHandler, w, 0);
}

void unregisterHandlers(TaskObject* task, WorkerContext* w)
{
    // Both handles are cleared even when nothing could be unregistered, so a later registration
    // starts afresh.
    if (task && w->exceptionHandle && task->unregisterHandler) task->unregisterHandler(task, w->exceptionHandle);
    if (task && w->exitHandle && task->unregisterExitHandler) task->unregisterExitHandler(task, w->exitHandle);
    w->exceptionHandle = nullptr;
    w->exitHandle = nullptr;
}

// ---------------------------------------------------------------------------
// Reduce step.

void mergeWorkerJournals(EngineState* state)
{
    // Done on the driving thread after the workers have reported, so no worker is writing to its
    // journal meanwhile.
    Journal* journal = state->journal;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        Journal* child = state->workers[i]->journal;
        if (journal && child && journal->mergeJournal) journal->mergeJournal(journal, child, 1);
    }
}

// Adds worker w's objective, gradient and Hessian into the FitVector; worker 0 also
// brings in the first model's log-likelihood constant. False for a missing objective.
bool reduceLikelihood(EngineState* state, WorkerContext* w)
{
    // Runs on the driving thread for one worker after another, so the shared totals need no lock.
    FitVector* fit = state->fitVector;
    ThreadWorkspace* ws = w->workspace;
    const int64_t n = fit->parameterCount;
    // Leaves the fit's totals partly summed; the caller then reports a failed pass, and the finish
    // step replaces the objective.
    if (!std::isfinite(ws->objective)) return false;
    fit->objective += ws->objective;
    if (w->task != TASK_OBJECTIVE) addValues(fit->gradient, ws->gradient, n);
    // Without an optimizer matrix the total is worker 0's own matrix, which already contains its
    // part; adding it to itself would count that part twice.
    if (w->task == TASK_HESSIAN && fit->hessian != ws->hessian) addValues(fit->hessian, ws->hessian, numPackedSize(n));
    const ModelRecord* first = state->modelsHead;
    // Tied to worker 0 so that the constant counts once however many workers there are: objectives
    // of 10, 20 and 30 with a constant of 5 give 55. It is added to the component's log-likelihood
    // and taken from the objective.
    if (w->index == 0 && !w->noConstant && !nodeMode(state) && first) {
        if (ws->componentLogLik) ws->componentLogLik[0] += first->logLikConstant;
        fit->objective -= first->logLikConstant;
    }
    return true;
}

void reduceCrossProducts(EngineState* state, WorkerContext* w)
{
    int64_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
        if (w->task == TASK_START_CROSSPRODUCTS && m->skipCrossProducts) continue;
        // Never more than the model's own matrix holds (a design without responses has
        // crossDim = columns, one order short of meanParams + 1).
        if (!m->crossProducts || !w->crossProducts[i] || m->crossDim < 1) continue;
        // For 3 mean parameters the worker has 10 values; a model matrix of order 3 takes just the
        // first 6 of them, which in packed order are its leading rows.
        addValues(m->crossProducts, w->crossProducts[i], std::min(crossProductValues(m), numPackedSize(m->crossDim)));
    }
}

void reduceHistogram(EngineState* state, WorkerContext* w)
{
    HistogramData* total = state->histogramData;
    const HistogramData* part = w->histogram;
    // The bin counts agree because prepareHistogram copied the worker's layout from this same
    // total.
    if (!total || !part) return;
    addValues(total->binValues, part->binValues, total->binCount);
    addValues(total->secondValues, part->secondValues, total->binCount);
    if (total->perComponent)
        addValues(total->componentValues, part->componentValues, int64_t{total->binCount} * state->componentCount);
}

void closeOutputHandle(WorkerContext* w)
{
    // Only closes: the worker keeps the handle, and prepareOutputHandle can rewind it for the next
    // scoring pass.
    RecordStore* store = w->rowStore;
    if (store && store->ops && store->ops->close && w->outHandle) store->ops->close(store, w->outHandle);
}

// The MCMC passes gather into worker 0: its objective loses the constant, the others'
// objectives join it.
void reduceMcmcObjective(EngineState* state, WorkerContext* w)
{
    // The sum stays in worker 0's workspace and does not go into the FitVector.
    WorkerContext* first = state->workers[0];
    const ModelRecord* model = state->modelsHead;
    if (w->index != 0) {
        first->workspace->objective += w->workspace->objective;
    } else if (!w->noConstant && !nodeMode(state) && model) {
        w->workspace->objective -= model->logLikConstant;
    }
}

}  // namespace

// ---------------------------------------------------------------------------

TaskKernels engTaskKernels()
{
    // Gives a copy, so a change to it takes effect only when it is passed to engSetTaskKernels.
    return g_kernels;
}

// Replaces the whole table: a null slot returns to the default, not to the kernel installed
// before. To change one slot, start from the copy engTaskKernels gives.
void engSetTaskKernels(const TaskKernels* kernels)
{
    if (!kernels) {
        g_kernels = DEFAULT_KERNELS;
        return;
    }
    g_kernels.logLikelihood = orDefault(kernels->logLikelihood, DEFAULT_KERNELS.logLikelihood);
    g_kernels.priorMixing = orDefault(kernels->priorMixing, DEFAULT_KERNELS.priorMixing);
    g_kernels.predictMoments = orDefault(kernels->predictMoments, DEFAULT_KERNELS.predictMoments);
    g_kernels.destandardizeRow = orDefault(kernels->destandardizeRow, DEFAULT_KERNELS.destandardizeRow);
    g_kernels.score = orDefault(kernels->score, DEFAULT_KERNELS.score);
    g_kernels.crossProducts = orDefault(kernels->crossProducts, DEFAULT_KERNELS.crossProducts);
    g_kernels.histogram = orDefault(kernels->histogram, DEFAULT_KERNELS.histogram);
    g_kernels.augment = orDefault(kernels->augment, DEFAULT_KERNELS.augment);
    g_kernels.clearMcmc = orDefault(kernels->clearMcmc, DEFAULT_KERNELS.clearMcmc);
    g_kernels.reduceMcmc = orDefault(kernels->reduceMcmc, DEFAULT_KERNELS.reduceMcmc);
    g_kernels.finishAugmentation = orDefault(kernels->finishAugmentation, DEFAULT_KERNELS.finishAugmentation);
}

// Gives back the kernel it replaces so that a caller can put it back afterwards; null selects the
// default.
TaskRowKernel engSetRowKernel(TaskRowKernel kernel)
{
    const TaskRowKernel earlier = g_kernels.logLikelihood;
    g_kernels.logLikelihood = orDefault(kernel, DEFAULT_KERNELS.logLikelihood);
    return earlier;
}

// The finish step runs whether or not the start succeeded, because it counts failures and answers
// a user request. After a failed start there is nothing to wait for or reduce, as the start step
// has already waited for the workers it set going.
Status engRunTask(EngineInstance* instance, uint32_t kind)
{
    Status status = engStartTask(instance, kind);
    if (status != 0) return engFinishTask(instance, kind, status);
    const Status collected = engWaitTaskLocal(instance);
    status = engReduceTask(instance, collected);
    return engFinishTask(instance, kind, status);
}

// All buffers and threads are made ready before the first worker is started, so a failure in
// preparation can return at once with no worker at work.
Status engStartTaskLocal(EngineInstance* instance, uint32_t kind)
{
    EngineState* state = instance->state;
    if (Status s = clearDriverAccumulators(state, kind)) return s;
    const int64_t c = taskBufferLength(state->responseCount);
    const int64_t b = crossProductRowLength(state, kind);
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (Status s = prepareWorker(state, state->workers[i], kind, c, b)) return s;
    // Must follow prepareWorker, which may have replaced worker 0's matrix; an address taken
    // earlier could point to freed memory.
    if (kind == TASK_HESSIAN && state->workerCount > 0) {
        double* matrix = mleOptimizerMatrix(state);
        state->fitVector->hessian = matrix ? matrix : state->workers[0]->workspace->hessian;
    }
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w->thread)
            if (Status s = createWorkerThread(w)) return s;
    }
    // Cleared here, before any worker starts, so that a worker that fails early is
    // never undone by one that starts late.
    engAtomicStore(&state->stopWorkers, 0);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        // A running thread needs only the mailbox value. A new one also needs its start event, and
        // it finds the mailbox value once it reaches its loop.
        const bool started = loadFlag(w->running) || w->threadEventB->post(w->threadEventB, 0) == 0;
        if (!started || w->startMailbox->post(w->startMailbox, 0) != 0) {
            waitForWorkers(instance, i);  // the workers already under way must finish first
            return ST_NOMEMORY;
        }
    }
    return 0;
}

// Must return before the reduction or the next start, since both touch memory that the workers
// write during the pass.
Status engWaitTaskLocal(EngineInstance* instance)
{
    return waitForWorkers(instance, instance->state->workerCount);
}

Status engReduceTaskLocal(EngineInstance* instance, Status collected)
{
    // The journals are merged before the failure tests, so what the workers recorded is kept for a
    // failed pass too.
    EngineState* state = instance->state;
    mergeWorkerJournals(state);
    // A pass that a worker failed, or that a user request stopped, is not complete:
    // its partial sums are never taken as an evaluation.
    if (collected != 0) return collected;
    // Catches the workers that failed with status 0, which the collected status cannot show.
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (state->workers[i]->failed) return ENG_PASS_FAILED;

    uint32_t kind = 0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        kind = static_cast<uint32_t>(w->task);
        if (kind == TASK_PEARSON) {
            // Tested for each worker, so a missing part is refused before it reaches the total.
            if (!std::isfinite(w->workspace->pearsonPart)) return ENG_PASS_FAILED;
            state->pearsonSum += w->workspace->pearsonPart;
        } else if (isLikelihoodKind(kind)) {
            if (!reduceLikelihood(state, w)) return ENG_PASS_FAILED;
        } else if (kind == TASK_SCORE) {
            closeOutputHandle(w);
        } else if (isCrossProductKind(kind)) {
            reduceCrossProducts(state, w);
        } else if (kind == TASK_HISTOGRAM) {
            reduceHistogram(state, w);
        } else if (isMcmcKind(kind)) {
            reduceMcmcObjective(state, w);
        }
    }
    // Called once, after worker 0 has gathered the objectives of all the others.
    if (isMcmcKind(kind)) g_kernels.reduceMcmc(state, kind);
    // An objective or gradient that is not a number is no evaluation either.
    if (isLikelihoodKind(kind)) {
        const FitVector* fit = state->fitVector;
        // Parts that are finite can still overflow together: two objectives of 1e308 add up to
        // infinity.
        if (!std::isfinite(fit->objective)) return ENG_PASS_FAILED;
        if (kind != TASK_OBJECTIVE && !allFinite(fit->gradient, fit->parameterCount)) return ENG_PASS_FAILED;
    }
    return 0;
}

Status engFinishTaskLocal(EngineInstance* instance, uint32_t kind, Status status)
{
    // Runs for good and failed passes alike, so failed evaluations are counted in the totals and
    // are passed on to the optimizer as well.
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    if (status != 0) {
        state->failedEvaluations += 1;
        if (isLikelihoodKind(kind) && fit) fit->objective = MISSING_DOT;
        if (kind == TASK_PEARSON) state->pearsonSum = MISSING_DOT;
    }
    // Follows the reduction because it is meant for a complete likelihood pass; an allocation pass
    // does not call it.
    if (status == 0 && kind == TASK_MCMC_LIKELIHOOD) g_kernels.finishAugmentation(instance);
    if (isLikelihoodKind(kind) && fit) {
        // Replaced before the copies below are made, so the FitVector, the evaluation record and
        // the progress record all carry the same value.
        if (!std::isfinite(fit->objective)) fit->objective = OPTIM_FAILED_OBJECTIVE;
        fit->evaluationsSinceReport += 1;
        fit->evaluations += 1;
        if (Optimizer* optimizer = state->optimizer) {
            if (optimizer->evaluation) optimizer->evaluation->objective = fit->objective;
            if (OptimizerProgress* progress = optimizer->progress) {
                if (progress->objective) *progress->objective = fit->objective;
                progress->evaluations += 1;
            }
        }
    }
    // The request is cleared only now, with the workers done: they poll it between blocks, and one
    // that had not seen it yet would otherwise carry on. runStatus keeps the reason after the
    // request is gone.
    if (status == ST_USER_TERMINATE || status == ST_USER_INTERRUPT || status == ST_USER_ACCEPT) {
        state->runStatus = status;
        engAtomicStore(&state->userRequest, 0);
    }
    return status;
}

// The thread serves pass after pass until ST_KILLTHREAD arrives; any other value starts one. The
// status is stored before the done event is posted, because from that moment the driving thread
// may read the worker's results.
uint32_t engWorkerMain(void* argument)
{
    auto* w = static_cast<WorkerContext*>(argument);
    storeFlag(w->running, 1);
    KernelOps* kernel = engKernel();
    // Without a kernel or a current task the handlers are skipped and the thread works on with the
    // catch clauses of runPass alone.
    TaskObject* task = kernel && kernel->currentTask ? kernel->currentTask(kernel) : nullptr;
    registerHandlers(task, w);
    uint32_t value = 0;
    while ((value = nextStartValue(w)) != ST_KILLTHREAD) {
        w->lastStatus = runPass(w);
        w->doneEvent->post(w->doneEvent, w->lastStatus);
    }
    unregisterHandlers(task, w);
    storeFlag(w->exited, 1);
    return value;
}

int32_t engWorkerExceptionHandler(TaskObject*, void* worker, uint32_t code)
{
    // Sets the same two fields as noteFault, so a fault reported by the host makes the reduction
    // refuse the pass just as a caught one does.
    auto* w = static_cast<WorkerContext*>(worker);
    w->failed = 1;
    w->exceptionCode = code;
    return 2;
}

int32_t engWorkerExitHandler(TaskObject* task, void* worker)
{
    // Covers a thread that ends without reaching the end of engWorkerMain. The cleared handles
    // keep them from being unregistered a second time, and `exited` tells engStopWorkers that
    // nobody is left to take a kill value.
    auto* w = static_cast<WorkerContext*>(worker);
    if (task && w->exceptionHandle && task->unregisterHandler) task->unregisterHandler(task, w->exceptionHandle);
    w->exceptionHandle = nullptr;
    w->exitHandle = nullptr;
    storeFlag(w->exited, 1);
    return 0;
}

Status engStopWorkers(EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers ? state->workers[i] : nullptr;
        if (!w) continue;
        // The kill value is posted only to a thread that has entered its loop and not left it;
        // another would never take it, and the unlimited wait depends on the thread's end.
        if (w->thread && loadFlag(w->running) && !loadFlag(w->exited) && w->startMailbox && w->startMailbox->post) {
            w->startMailbox->post(w->startMailbox, ST_KILLTHREAD);
            waitWithoutLimit(w->threadEventA);
        }
        // threadEventA is left out of these resets because it is waited on once more below.
        resetEvent(w->doneEvent);
        resetEvent(w->startMailbox);
        resetEvent(w->threadEventB);
        if (w->thread) {
            if (w->thread->stop) w->thread->stop(w->thread, 0, 0);
            waitWithoutLimit(w->threadEventA);
            resetEvent(w->threadEventA);
            engReleaseObject(w->thread);
        } else {
            resetEvent(w->threadEventB);
        }
        // Leaves the flags of a worker without a live thread, set for workers that never had one
        // too.
        storeFlag(w->exited, 1);
        storeFlag(w->running, 0);
    }
    return 0;
}
