// The lifecycle of the worker threads: their contexts and events made with the
// instance, a thread created for each at its first pass, stopped after a fit, their
// per-fit memory released at a reset, and everything released at shutdown.
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/scoring_records.h"
#include "engine/status_codes.h"
#include "engine/task_steps.h"
#include "engine/wait.h"
#include "engine/workers.h"

namespace {

constexpr char kThreadName[] = "varnixThread";

void resetEvent(Event* event)
{
    if (event && event->reset) event->reset(event);
}

void waitWithoutLimit(Event* event)
{
    if (!event) return;
    void* objects[] = {event};
    uint64_t index = 0;
    engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
}

}  // namespace

Status engCreateWorkers(EngineInstance* instance, EngineState* state)
{
    Pool* pool = state->pool;
    KernelOps* kernel = engKernel();
    const int32_t n = state->workerCount;
    if (n < 1) return 0;
    state->doneEvents = static_cast<Event**>(engReplacePoolBlock(pool, state->doneEvents, sizeof(Event*) * uint64_t(n)));
    state->workers =
        static_cast<WorkerContext**>(engReplacePoolBlock(pool, state->workers, sizeof(WorkerContext*) * uint64_t(n)));
    if (!state->doneEvents || !state->workers) return MSG_NOMEMORY;
    const uint8_t eventSpec[32] = {};
    for (int32_t j = 0; j < n; ++j) {
        // Each worker writes its context every row (rowOrdinal): a cache line of padding
        // keeps it off the next context's lines.
        auto* w = static_cast<WorkerContext*>(engWorkerAllocate(pool, sizeof(WorkerContext)));
        if (!w) return MSG_NOMEMORY;
        state->workers[j] = w;
        w->index = j;
        w->state = state;
        w->inst = instance;
        Event** events[] = {&w->doneEvent, &w->startMailbox, &w->threadEventA, &w->threadEventB};
        for (Event** e : events) {
            *e = kernel && kernel->createEvent ? kernel->createEvent(kernel, eventSpec, state->journal, 0) : nullptr;
            if (!*e) return MSG_NOMEMORY;
        }
        state->doneEvents[j] = w->doneEvent;
    }
    return 0;
}

Status engCreateWorkerThread(WorkerContext* w)
{
    KernelOps* kernel = engKernel();
    ThreadSpec spec{};
    spec.entry = engWorkerMain;
    spec.argument = w;
    spec.startEvent = w->threadEventB;
    spec.exitEvent = w->threadEventA;
    spec.flags = THREAD_SPEC_FLAGS;
    w->thread = kernel && kernel->createThread ? kernel->createThread(kernel, &spec, 0, kThreadName) : nullptr;
    if (!w->thread) return MSG_NOMEMORY;
    engStoreWorkerFlag(w->running, 0);
    engStoreWorkerFlag(w->exited, 0);
    return 0;
}

// Waits for the done events of the first `count` workers: takes and resets each as
// it arrives, calls the client's poll after every step in which none arrived, and

Status engResetWorkers(EngineState* state, uint8_t dropRows)
{
    ExtensionHeader* corvel = state->recordStoreExtension;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w) continue;
        if (w->pool) {
            // Every pointer into the pool goes with it; the histogram copy and its counts
            // lived there too, so nothing is written through it once the pool is gone.
            w->histogram = nullptr;
            w->pool->release(w->pool);
            w->pool = nullptr;
            w->workspace = nullptr;
            w->jumpBuffer = nullptr;
            w->row = nullptr;
            w->outputRow = nullptr;
            w->taskScratch = nullptr;
            w->categoryScratch = nullptr;
            w->momentScratch = nullptr;
            w->crossProducts = nullptr;
            w->mcmcSums = nullptr;
            w->mcmcAlloc = nullptr;
        }
        if (corvel && !w->rowStore && corvel->creator)
            w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
        if (dropRows) {
            engDropRunRows(w);
            engReleaseStoreHandle(w->rowStore, w->rowHandle);
            engReleaseStoreHandle(w->rowStore, w->outHandle);
            w->rowsStored = 0;
        }
        w->categoryScratchLength = 0;
    }
    return 0;
}

void engShutdownWorkers(EngineState* state)
{
    engStopWorkers(state);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers ? state->workers[i] : nullptr;
        if (!w) continue;
        if (w->rowStore && w->rowStore->ops && w->rowStore->ops->destroy) w->rowStore->ops->destroy(&w->rowStore);
        w->rowStore = nullptr;
        w->rowHandle = nullptr;
        w->outHandle = nullptr;
        engReleaseObject(w->doneEvent);
        engReleaseObject(w->startMailbox);
        engReleaseObject(w->threadEventA);
        engReleaseObject(w->threadEventB);
        engReleaseObject(w->journal);
        engDropRunRows(w);
        engReleaseObject(w->runPool);
        engReleaseObject(w->pool);
        w->mcmcSums = nullptr;
        w->mcmcAlloc = nullptr;
        if (w->mainStream && state->pool) state->pool->free(state->pool, w->mainStream);
        w->mainStream = nullptr;
    }
}

Status engStopWorkers(EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers ? state->workers[i] : nullptr;
        if (!w) continue;
        if (w->thread && engLoadWorkerFlag(w->running) && !engLoadWorkerFlag(w->exited) && w->startMailbox && w->startMailbox->post) {
            w->startMailbox->post(w->startMailbox, MSG_KILLTHREAD);
            waitWithoutLimit(w->threadEventA);
        }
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
        engStoreWorkerFlag(w->exited, 1);
        engStoreWorkerFlag(w->running, 0);
    }
    return 0;
}
