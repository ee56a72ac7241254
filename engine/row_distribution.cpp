#include "engine/row_distribution.h"

#include <algorithm>

#include "engine/mcmc_buffers.h"
#include "engine/observations.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "engine/host_objects.h"
#include "host/executor.h"

namespace {

constexpr int64_t kOverrideRows = 100;  // quota and block of a worker whose rows an override distributes

// Each worker's quota of the used observations: an equal share and one more; in a
// Bayesian fit rounded up to whole blocks of the sampler's row streams, so that a
// block's rows are stored by one worker and its draws do not depend on the workers'
// number.
int64_t workerQuota(const EngineState* state)
{
    const int64_t quota = std::max<int64_t>(state->nUsed, 0) / state->workerCount + 1;
    if (!state->options.bayes) return quota;
    return (quota + MCMC_STREAM_BLOCK_ROWS - 1) / MCMC_STREAM_BLOCK_ROWS * MCMC_STREAM_BLOCK_ROWS;
}

bool everyWorkerHasRows(const EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (!state->workers[i]->rowHandle) return false;
    return true;
}

// A distribution that failed leaves no worker with rows: the next fit distributes them
// afresh instead of taking the part already written for the whole data set.
void dropWorkerRows(EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w) continue;
        engDropRunRows(w);
        engReleaseStoreHandle(w->rowStore, w->rowHandle);
        w->rowsStored = 0;
        w->freqStored = 0.0;
        w->singleBlock = 0;
    }
}

}  // namespace

Status engDistributeObservations(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->workers || state->workerCount < 1) return MSG_NOMEMORY;
    if (everyWorkerHasRows(state)) return 0;
    ExecutorOps* executor = state->executor;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* worker = state->workers[i];
        int64_t quota = kOverrideRows;
        int64_t blockRows = kOverrideRows;
        if (executor) {
            executor->pendingCount = 0;
        } else {
            quota = workerQuota(state);
            blockRows = engRowsPerBlock(state, quota);
        }
        if (engOpenWorkerRows(state, worker, quota, blockRows) != 0) {
            dropWorkerRows(state);
            state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_ERROR);
            engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
            return MSG_NOMEMORY;
        }
    }
    const Status status = executor && executor->distributeObservations ? executor->distributeObservations(instance)
                                                                       : engObservationPass(instance, OBSPASS_STORE);
    if (status != 0) {
        dropWorkerRows(state);
        return status;
    }
    engCloseWorkerStores(state);
    return 0;
}

