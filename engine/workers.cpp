#include "engine/workers.h"

#include "engine/state.h"
#include "engine/tasks.h"
#include "scoring/scoring.h"

namespace {

template <typename Object>
void releaseObject(Object*& object)
{
    if (object && object->release) object->release(object);
    object = nullptr;
}

void releaseHandle(RecordStore* store, RecordHandle*& handle)
{
    if (handle && store && store->ops && store->ops->releaseHandle) store->ops->releaseHandle(store, handle);
    handle = nullptr;
}

}  // namespace

Status engResetWorkers(EngineState* state, uint8_t dropRows)
{
    ExtensionHeader* corvel = state->recordStoreExtension;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w) continue;
        if (w->pool) {
            w->pool->release(w->pool);
            w->pool = nullptr;
            w->workspace = nullptr;
            w->jumpBuffer = nullptr;
            w->row = nullptr;
            w->outputRow = nullptr;
            w->taskScratch = nullptr;
            w->categoryScratch = nullptr;
            w->crossProducts = nullptr;
            w->mcmcSums = nullptr;
            w->mcmcAlloc = nullptr;
            if (w->histogram) {
                w->histogram->binValues = nullptr;  // the counts lived in the worker's pool
                w->histogram = nullptr;
            }
        }
        if (corvel && !w->rowStore && corvel->creator)
            w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
        if (dropRows) {
            releaseHandle(w->rowStore, w->rowHandle);
            releaseHandle(w->rowStore, w->outHandle);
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
        releaseObject(w->doneEvent);
        releaseObject(w->startMailbox);
        releaseObject(w->threadEventA);
        releaseObject(w->threadEventB);
        releaseObject(w->journal);
        releaseObject(w->pool);
    }
}
