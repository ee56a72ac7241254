// The worker thread: it waits for the start of a pass, walks the rows of its own
// record store block by block through the pass's kernels, and reports its status.
#include <cxxabi.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/row_packing.h"
#include "engine/scoring_records.h"
#include "engine/status_codes.h"
#include "engine/task_steps.h"
#include "engine/variants.h"
#include "engine/wait.h"
#include "engine/worker_rows.h"
#include "host/missing.h"
#include "numeric/matherr.h"
#include "numeric/vector_kernels.h"

// A worker's stored rows in the packed form of its runs: the slots the runs read, row
// after row, made from the rows of `handle` (then `rows` of them) under `packing`.
struct WorkerRunRows {
    LikRunPacking packing;
    RecordHandle* handle;
    int64_t rows;
    uint8_t* data;
};

// The worker loop has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// The sticky MXCSR flags a row must not leave behind.
constexpr uint32_t kRowFaultFlags = NUM_MXCSR_DIVIDE_BY_ZERO | NUM_MXCSR_OVERFLOW;

// The worker's status when a block kernel fails.
Status blockFailureStatus(uint32_t kind)
{
    return kind == TASK_SCORE ? msgStatus(VARNIX_SCORE_FAILURE) : HOST_NULL_OBJECT;
}

// Where a worker's stored rows come from.
struct RowSource {
    RecordStore* store = nullptr;
    RecordHandle* handle = nullptr;  // null: the worker holds no rows
    const uint8_t* buffer = nullptr;
    int64_t width = 0;
    int64_t capacity = INT64_MAX;  // rows the buffer holds
};

// Rows a run of packed rows takes at most before the worker looks at the shared words
// and the fault flags again.
constexpr int64_t kPackedRunRows = 4096;

// The stored rows that the row source's buffer holds now: rows [first, first + count).
struct RowWindow {
    int64_t first = 0;
    int64_t count = 0;
};

// Marks the worker failed; the likelihood and Pearson sums become missing.
Status failWorker(WorkerContext* w, Status status)
{
    w->failed = 1;
    if (engIsLikelihoodTask(w->task)) w->workspace->objective = MISSING_DOT;
    if (w->task == TASK_PEARSON) w->workspace->pearsonPart = MISSING_DOT;
    return status;
}

Status noteFault(WorkerContext* w, uint32_t code)
{
    w->failed = 1;
    w->exceptionCode = code;
    engQuerySystemWord();
    return MSG_EXCEPTION;
}

// A division by zero or an overflow that a row left in the sticky flags is a fault.
void checkFaultFlags()
{
    if (const uint32_t flags = _mm_getcsr() & kRowFaultFlags) numRaiseFlaggedFault(flags);
}

void clearFaultFlags() { _mm_setcsr(_mm_getcsr() & ~kRowFaultFlags); }

void clearAccumulators(WorkerContext* w, const TaskKernels& k)
{
    EngineState* state = w->state;
    ThreadWorkspace* ws = w->workspace;
    const uint32_t kind = static_cast<uint32_t>(w->task);
    if (kind == TASK_PEARSON) ws->pearsonPart = 0.0;
    if (engIsLikelihoodTask(kind) || engIsMcmcTask(kind)) {
        ws->objective = 0.0;
        engClearValues(ws->logDensity, w->components);
        engClearValues(ws->componentLogLik, w->components);
    }
    if (kind == TASK_GRADIENT || kind == TASK_HESSIAN) engClearValues(ws->gradient, ws->parameterCount);
    if (kind == TASK_HESSIAN) engClearValues(ws->hessian, numPackedSize(ws->parameterCount));
    if (engIsMcmcTask(kind)) k.clearMcmc(w);
    if (engIsCrossProductTask(kind)) {
        int64_t i = 0;
        for (ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
            engClearValues(w->crossProducts[i], engCrossProductValues(m));
            // The models' own sums are shared: worker 0 clears them before any worker
            // reports, and the driving thread adds into them only after all have. A model
            // outside the pass keeps its matrix (the swept design of the least-squares
            // starts).
            if (w->index == 0 && w->crossProducts[i]) engClearValues(m->crossProducts, numPackedSize(m->crossDim));
        }
    }
}

Status openRows(WorkerContext* w, RowSource* source)
{
    if (!w->rowHandle) return w->rowsStored > 0 ? HOST_NULL_OBJECT : 0;
    RecordStore* store = w->rowStore;
    if (!store || !store->ops || !store->ops->queryHandle) return HOST_NO_OPERATION;
    int64_t address = 0;
    if (Status s = store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0)) return s;
    if (Status s = store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &source->width, 0)) return s;
    // A row must fit the worker's row buffer it is copied into.
    if (engIsRowTask(w->task) && (source->width > w->rowBytes || !w->row)) return HOST_BAD_ARGUMENT;
    int64_t capacity = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BLOCK_ROWS, &capacity, 0) == 0 && capacity > 0)
        source->capacity = capacity;
    source->store = store;
    source->handle = w->rowHandle;
    source->buffer = reinterpret_cast<const uint8_t*>(address);
    return 0;
}

// The row kernel of the pass over its planned rows: the likelihood's, or the Pearson
// walk (which the table holds only beside the engine's own predicted moments).
TaskRunKernel runKernel(const WorkerContext* w, const TaskKernels& k)
{
    return w->task == TASK_PEARSON ? k.pearsonRows : k.runRows;
}

// Whether the pass's rows may go through the row kernel: rows that keep the scale they
// were stored in, with the table's planner (which it holds only beside the engine's own
// likelihood kernel) and the pass's kernel; a Pearson pass under mixing the same for
// every row.
bool runsServe(const WorkerContext* w, const TaskKernels& k)
{
    if (w->destandardize || !k.planRuns || !runKernel(w, k)) return false;
    return w->task != TASK_PEARSON || w->state->constantMixing;
}

// Whether a Pearson pass forms each row's mixing probabilities before its term: mixing
// by row, and the binomial cluster's, whose moments read them.
bool pearsonRowMixing(const EngineState* state)
{
    return !state->constantMixing || state->modelType == MTYPE_BINC;
}

// The Pearson term of the row in the row buffer added to sum; when it fails the worker,
// the status it fails with (which may be 0).
Status addPearsonTerm(WorkerContext* w, const TaskKernels& k, bool rowMixing, double* sum)
{
    if (rowMixing)
        if (Status s = k.priorMixing(w)) return failWorker(w, s);
    double term = 0.0;
    Status failure = 0;
    if (!engPearsonTerm(w, k, &term, &failure)) return failWorker(w, failure);
    *sum += term;
    return 0;
}

// The per-row passes: each row copied into the row buffer once, brought back to the
// data's scale when the pass asks for it, and evaluated. Under runPlan the pass's rows go
// through its row kernel, in place; each row that ends a run is evaluated the ordinary
// way.
Status rowBlock(WorkerContext* w, const TaskKernels& k, const void* runPlan, const uint8_t* block, int64_t rows,
                int64_t width)
{
    EngineState* state = w->state;
    const bool pearson = w->task == TASK_PEARSON;
    const bool rowMixing = pearson && pearsonRowMixing(state);
    const TaskRunKernel run = runPlan ? runKernel(w, k) : nullptr;
    double pearsonSum = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        if (run) {
            const int64_t taken = run(w, runPlan, block + r * width, rows - r);
            w->rowOrdinal += static_cast<int32_t>(taken);
            r += taken;
            if (r == rows) break;
        }
        engCopyBytes(block + r * width, w->row, static_cast<size_t>(width));
        if (w->destandardize)
            if (Status s = k.destandardizeRow(state, w->x)) return failWorker(w, s);
        if (pearson) {
            if (Status s = addPearsonTerm(w, k, rowMixing, &pearsonSum); s || w->failed) return s;
        } else if (Status s = k.logLikelihood(w)) {
            return failWorker(w, s);
        }
        ++w->rowOrdinal;
    }
    // The flags are sticky: one test after the block finds a fault of any of its rows.
    checkFaultFlags();
    if (pearson) w->workspace->pearsonPart += pearsonSum;
    return 0;
}

Status blockOfRows(WorkerContext* w, TaskBlockKernel kernel, const uint8_t* block, int64_t rows, int64_t width)
{
    if (kernel(w, block, rows, width) != 0) return failWorker(w, blockFailureStatus(w->task));
    checkFaultFlags();
    w->rowOrdinal += static_cast<int32_t>(rows);
    return 0;
}

// Stored row `ordinal` in the source's buffer, read with its block when the buffer
// does not hold it; null when the store has no such row.
const uint8_t* storedRow(WorkerContext* w, const RowSource& source, int64_t ordinal, RowWindow* window)
{
    if (ordinal < window->first || ordinal >= window->first + window->count) {
        int64_t rows = 0;
        if (w->singleBlock) {
            rows = ordinal < w->rowsStored ? w->rowsStored : 0;
            window->first = 0;
        } else if (source.store->ops->readBlock) {
            rows = source.store->ops->readBlock(source.store, source.handle, ordinal);
            window->first = ordinal;
        }
        window->count = rows >= 1 && rows <= source.capacity ? rows : 0;
        if (window->count == 0 || ordinal >= window->first + window->count) return nullptr;
    }
    return source.buffer + (ordinal - window->first) * source.width;
}

// The worker's rows packed for runs under `packing`: those it made before (in this fit
// set-up or an earlier one) when they still hold its stored rows in that form, else made
// now from the store block by block (the worker's own memory, first touched by the thread
// that reads it). Null, and the pass takes the blocks as they come, when the store cannot
// give every row or the pool of packed rows has no room.
const WorkerRunRows* packedRows(WorkerContext* w, const TaskKernels& k, const RowSource& source,
                                const LikRunPacking& packing, RowWindow* window)
{
    const WorkerRunRows* kept = w->runRows;
    if (kept && kept->handle == source.handle && kept->rows == w->rowsStored && k.samePacking(kept->packing, packing))
        return kept;
    engDropRunRows(w);
    const int64_t rows = w->rowsStored;
    if (rows < 1 || rows > INT64_MAX / 2 / packing.width || !w->runPool) return nullptr;
    constexpr uint64_t kHeader = (sizeof(WorkerRunRows) + CACHE_LINE_BYTES - 1) / CACHE_LINE_BYTES * CACHE_LINE_BYTES;
    auto* block =
        static_cast<uint8_t*>(engWorkerAllocate(w->runPool, kHeader + static_cast<uint64_t>(rows * packing.width)));
    if (!block) return nullptr;
    auto* packed = reinterpret_cast<WorkerRunRows*>(block);
    *packed = WorkerRunRows{packing, source.handle, rows, block + kHeader};
    int64_t done = 0;
    while (done < rows) {
        const uint8_t* row = storedRow(w, source, done, window);
        if (!row) break;
        const int64_t inBuffer = std::min(rows, window->first + window->count) - done;
        for (int64_t i = 0; i < inBuffer; ++i, ++done)
            k.packRow(packing, row + i * source.width, packed->data + done * packing.width);
    }
    w->runRows = packed;
    if (done == rows) return packed;
    engDropRunRows(w);
    return nullptr;
}

// The rows of a likelihood or Pearson pass in long runs over the worker's packed rows,
// by the pass's row kernel under runPlan (moved onto the packed rows); each row that
// ends a run is read from the store and evaluated the ordinary way.
// Between runs of at most kPackedRunRows rows the worker looks at the shared words and
// the fault flags, as it does between blocks, and adds the Pearson terms to its sum.
Status walkPackedRows(WorkerContext* w, const TaskKernels& k, const RowSource& source, const WorkerRunRows& packed,
                      RowWindow* window, const void* runPlan)
{
    EngineState* state = w->state;
    const int64_t width = packed.packing.width;
    const bool pearson = w->task == TASK_PEARSON;
    const bool rowMixing = pearson && pearsonRowMixing(state);
    const TaskRunKernel run = runKernel(w, k);
    Status status = 0;
    int64_t at = 0;
    while (at < packed.rows && engAtomicLoad(&state->stopWorkers) != 1) {
        if ((status = engCurrentRequest(state))) break;
        const int64_t end = std::min(packed.rows, at + kPackedRunRows);
        double pearsonSum = 0.0;
        while (at < end) {
            const uint8_t* rows = packed.data + at * width;
            const int64_t taken = run(w, runPlan, rows, end - at);
            at += taken;
            w->rowOrdinal += static_cast<int32_t>(taken);
            if (at == end) break;
            const uint8_t* row = storedRow(w, source, at, window);
            if (!row) return failWorker(w, HOST_BAD_ARGUMENT);
            engCopyBytes(row, w->row, static_cast<size_t>(source.width));
            if (pearson) {
                if (Status s = addPearsonTerm(w, k, rowMixing, &pearsonSum); s || w->failed) return s;
            } else if (Status s = k.logLikelihood(w)) {
                return failWorker(w, s);
            }
            ++at;
            ++w->rowOrdinal;
        }
        checkFaultFlags();
        if (pearson) w->workspace->pearsonPart += pearsonSum;
        if ((status = engCurrentRequest(state))) break;
    }
    return status;
}

// The rows of an augmentation pass in long runs over the worker's packed rows, by the
// augmentation's runs under runPlan (moved onto the packed rows); each row that ends a
// run is read from the store and goes through the augmentation kernel on its own,
// without the plan. Between runs of at most kPackedRunRows rows the worker looks at the
// shared words and the fault flags, as it does between blocks.
Status walkPackedAugment(WorkerContext* w, const TaskKernels& k, const RowSource& source,
                         const WorkerRunRows& packed, RowWindow* window)
{
    EngineState* state = w->state;
    const int64_t width = packed.packing.width;
    Status status = 0;
    int64_t at = 0;
    while (at < packed.rows && engAtomicLoad(&state->stopWorkers) != 1) {
        if ((status = engCurrentRequest(state))) break;
        const int64_t end = std::min(packed.rows, at + kPackedRunRows);
        while (at < end) {
            int64_t taken = 0;
            if (k.augmentRuns(w, packed.data + at * width, end - at, &taken) != 0)
                return failWorker(w, blockFailureStatus(w->task));
            at += taken;
            w->rowOrdinal += static_cast<int32_t>(taken);
            if (at == end) break;
            const uint8_t* row = storedRow(w, source, at, window);
            if (!row) return failWorker(w, HOST_BAD_ARGUMENT);
            const void* plan = w->runPlan;
            w->runPlan = nullptr;
            const Status s = blockOfRows(w, k.augment, row, 1, source.width);
            w->runPlan = plan;
            if (w->failed) return s;
            ++at;
        }
        checkFaultFlags();
        if ((status = engCurrentRequest(state))) break;
    }
    return status;
}

// The row loop: block after block until the rows end, a worker fails or a request
// arrives; the rows of a likelihood or Pearson pass in runs of its row kernel under
// runPlan, when the pass has one.
Status walkBlocks(WorkerContext* w, const TaskKernels& k, const RowSource& source, const void* runPlan)
{
    EngineState* state = w->state;
    const TaskBlockKernel kernel = engTaskBlockKernel(k, w->task);
    Status status = 0;
    while (engAtomicLoad(&state->stopWorkers) != 1) {
        if ((status = engCurrentRequest(state))) break;
        int64_t rows = 0;
        if (w->singleBlock) {
            rows = w->rowsStored;
        } else if (!source.store->ops->readBlock) {
            return failWorker(w, HOST_NO_OPERATION);  // a store that cannot read has not run out of rows
        } else {
            rows = source.store->ops->readBlock(source.store, source.handle, w->rowOrdinal);
        }
        if (rows < 1) break;
        if (rows > source.capacity) return failWorker(w, HOST_BAD_ARGUMENT);  // never read past the buffer
        status = kernel ? blockOfRows(w, kernel, source.buffer, rows, source.width)
                        : rowBlock(w, k, runPlan, source.buffer, rows, source.width);
        if (w->failed) return status;
        if ((status = engCurrentRequest(state))) break;
        if (w->singleBlock) break;
    }
    return status;
}

Status passBody(WorkerContext* w, const TaskKernels& k)
{
    EngineState* state = w->state;
    clearFaultFlags();
    clearAccumulators(w, k);
    if (Status request = engCurrentRequest(state)) return request;
    if (!engTaskHasRowWork(static_cast<uint32_t>(w->task))) return 0;
    if (state->constantMixing)
        if (Status s = k.priorMixing(w)) return failWorker(w, s);
    const bool density = w->task == TASK_DENSITY;
    if (engIsLikelihoodTask(w->task) || engIsMcmcTask(w->task) || w->task == TASK_PEARSON || density)
        k.preparePass(w);
    RowSource source;
    if (Status s = openRows(w, &source)) return failWorker(w, s);
    if (!source.handle) return 0;
    if (engTaskBlockKernel(k, w->task)) {
        if (!engIsMcmcTask(w->task) && !density) return walkBlocks(w, k, source, nullptr);
        // The augmentation and density kernels take their rows in runs under the pass's
        // plan, made once for the pass on the worker's own stack, when the planner makes
        // one: the augmentation's over the worker's packed rows (as the likelihood passes
        // keep them) when the pass's runs take them, else over the stored rows block by
        // block.
        alignas(CACHE_LINE_BYTES) uint8_t runPlan[TASK_RUN_PLAN_BYTES];
        const bool planned = runsServe(w, k) && k.planRuns(w, source.width, runPlan);
        w->runPlan = planned ? runPlan : nullptr;
        RowWindow window;
        LikRunPacking packing;
        const WorkerRunRows* packed = nullptr;
        if (planned && !density && k.augmentServes && k.augmentServes(w) && k.packPlan(runPlan, &packing))
            packed = packedRows(w, k, source, packing, &window);
        Status status = 0;
        if (packed) {
            k.movePlan(packing, runPlan);
            status = walkPackedAugment(w, k, source, *packed, &window);
        } else {
            status = walkBlocks(w, k, source, nullptr);
        }
        w->runPlan = nullptr;
        return status;
    }
    // A likelihood or Pearson pass goes through its row kernel, under its plan, made once
    // for the pass on the worker's own stack: over the worker's rows packed into the
    // slots the plan reads when they fit a packing (kept from pass to pass while they
    // stay the same), else over the stored rows. A pass the planner refuses goes row by
    // row.
    alignas(CACHE_LINE_BYTES) uint8_t runPlan[TASK_RUN_PLAN_BYTES];
    if (!runsServe(w, k) || !k.planRuns(w, source.width, runPlan)) return walkBlocks(w, k, source, nullptr);
    RowWindow window;
    LikRunPacking packing;
    if (k.packPlan && k.packPlan(runPlan, &packing))
        if (const WorkerRunRows* packed = packedRows(w, k, source, packing, &window)) {
            k.movePlan(packing, runPlan);
            return walkPackedRows(w, k, source, *packed, &window, runPlan);
        }
    return walkBlocks(w, k, source, runPlan);
}

// One pass on the worker thread: a fault anywhere in it fails the worker with
// message 6; a failed worker makes every other leave its row loop.
Status runPass(WorkerContext* w)
{
    const TaskKernels kernels = engTaskKernels();
    w->failed = 0;
    w->rowOrdinal = 0;
    Status status = 0;
    try {
        status = passBody(w, kernels);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const FloatingPointFault& fault) {
        status = noteFault(w, fault.code);
    } catch (...) {
        status = noteFault(w, TASK_FAULT_UNHANDLED);
    }
    if (w->workspace) w->workspace->passPrepared = 0;  // what the pass fixed ends with it
    w->runPlan = nullptr;  // the plan lived on the pass's stack
    // The compare-and-swap orders the failing worker's writes before the stop that the
    // others see; the driving thread's ordering comes with the end of the pass.
    if (w->failed) engAtomicStore(&w->state->stopWorkers, 1);
    return status;
}

// Waits for the next value posted to the worker's start mailbox.
uint32_t nextStartValue(WorkerContext* w)
{
    Event* mailbox = w->startMailbox;
    void* objects[] = {mailbox};
    for (;;) {
        uint64_t index = 0;
        engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
        uint32_t value = 0;
        if (!mailbox->take(mailbox, &value, nullptr)) continue;
        mailbox->reset(mailbox);
        if (value != MSG_KILLTHREAD) ++w->startsTaken;
        return value;
    }
}

// After its pass the worker spins, briefly, until the driving thread has posted the
// next start; the wait for the mailbox then finds it posted and does not block. A stop
// is not counted: the worker finds it when it blocks.
void awaitNextStart(WorkerContext* w)
{
    const int64_t budget =
        engThreadSpinNanoseconds(std::atomic_ref<int64_t>(w->spinNanoseconds).load(std::memory_order_relaxed));
    engSpinUntil(budget, [w] {
        return std::atomic_ref<uint32_t>(w->startsPosted).load(std::memory_order_acquire) != w->startsTaken;
    });
}

void registerHandlers(TaskObject* task, WorkerContext* w)
{
    if (!task) return;
    if (!w->exitHandle && task->registerExitHandler)
        w->exitHandle = task->registerExitHandler(task, engWorkerExitHandler, w, 0);
    if (!w->exceptionHandle && task->registerExceptionHandler)
        w->exceptionHandle = task->registerExceptionHandler(task, engWorkerExceptionHandler, w, 0);
}

void unregisterHandlers(TaskObject* task, WorkerContext* w)
{
    if (task && w->exceptionHandle && task->unregisterHandler) task->unregisterHandler(task, w->exceptionHandle);
    if (task && w->exitHandle && task->unregisterExitHandler) task->unregisterExitHandler(task, w->exitHandle);
    w->exceptionHandle = nullptr;
    w->exitHandle = nullptr;
}

}  // namespace

uint32_t engWorkerMain(void* argument)
{
    auto* w = static_cast<WorkerContext*>(argument);
    engStoreWorkerFlag(w->running, 1);
    KernelOps* kernel = engKernel();
    TaskObject* task = kernel && kernel->currentTask ? kernel->currentTask(kernel) : nullptr;
    registerHandlers(task, w);
    uint32_t value = 0;
    while ((value = nextStartValue(w)) != MSG_KILLTHREAD) {
        w->lastStatus = runPass(w);
        engPublishPassEnd(w);
        w->doneEvent->post(w->doneEvent, w->lastStatus);
        awaitNextStart(w);
    }
    unregisterHandlers(task, w);
    engStoreWorkerFlag(w->exited, 1);
    return value;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

// The thread's entry picks its build once, when the thread starts.
uint32_t engWorkerMain(void* argument)
{
    return VARNIX_DISPATCH(engWorkerMain)(argument);
}

void engReleaseRunRows(WorkerContext* worker, WorkerRunRows** rows)
{
    Pool* pool = worker->runPool;
    if (*rows && pool && pool->free) pool->free(pool, *rows);
    *rows = nullptr;
}

void engDropRunRows(WorkerContext* worker)
{
    engReleaseRunRows(worker, &worker->runRows);
}

int32_t engWorkerExceptionHandler(TaskObject*, void* worker, uint32_t code)
{
    auto* w = static_cast<WorkerContext*>(worker);
    w->failed = 1;
    w->exceptionCode = code;
    return 2;
}

int32_t engWorkerExitHandler(TaskObject* task, void* worker)
{
    auto* w = static_cast<WorkerContext*>(worker);
    if (task && w->exceptionHandle && task->unregisterHandler) task->unregisterHandler(task, w->exceptionHandle);
    w->exceptionHandle = nullptr;
    w->exitHandle = nullptr;
    engStoreWorkerFlag(w->exited, 1);
    return 0;
}

#endif
