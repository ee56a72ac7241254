// The random streams of the augmentation passes. Stream layout:
//
// - The stored rows of all workers are numbered in the order the distribution stored
//   them, worker after worker: a worker's first row sits at the number of rows the
//   workers before it hold (its firstRow).
// - Those numbers fall into fixed blocks of MCMC_STREAM_BLOCK_ROWS rows: block j holds
//   the rows jB ... jB + B - 1. Each block has a stream of its own, with the seed
//       1 + ((fmix32(base) + s) mod (2^32 - 1)),
//   where base is worker 0's seed (engWorkerSeed) and s the number of the block's first
//   row, jB: distinct blocks get distinct seeds, every method keeps the seed as it is
//   (each seedable method takes every seed up to 2^32 - 1), and the blocks of nearby
//   base seeds do not share streams.
// - Every per-row draw of a pass (the component of a replicate, the latent precision of
//   a t row) comes from the stream of the row's block, in the order of the block's rows.
//   The draws that are not per row (mixing probabilities, scales, coefficients, the
//   acceptance of a proposal) come from worker 0's main and coefficient streams.
// - A Bayesian fit distributes its rows in whole blocks, so each block's rows belong
//   to one worker, which holds its stream: the draws of a block, and with them the
//   chain, do not depend on the number of workers. (Rows distributed otherwise, by an
//   execution override, may start a worker inside a block; that worker's part of the
//   block has a stream of its own, seeded from the number of its first row.)
// - The streams are made anew at every fit set-up, in the worker's pool.
// - A Metropolis chain rejects a proposal whose likelihood pass fails, and goes on. The
//   workers of such a pass stop drawing wherever the stop finds them, so a pass that
//   draws per row (a t row's latent precision) keeps each worker's streams as it finds
//   them, and puts them back when it fails: the chain goes on as if the failed pass had
//   drawn nothing, the same from run to run and on any number of workers.
#include "bayes/row_streams.h"

#include <algorithm>

#include "engine/bayes_state.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/model_spec.h"
#include "random/descriptor.h"
#include "random/primitives.h"
#include "random/stream.h"

namespace {

constexpr uint64_t kSeedModulus = 0xFFFFFFFFull;  // 2^32 - 1

uint32_t rowStreamSeed(uint32_t base, int64_t firstRow)
{
    const uint64_t mixed = rngFmix32(base);
    return static_cast<uint32_t>(1 + (mixed + static_cast<uint64_t>(firstRow)) % kSeedModulus);
}

// Whether a likelihood pass of the fit draws per row and may fail without ending the
// chain: a Metropolis chain rejects a proposal whose pass fails, and a t model's rows
// draw their latent precisions in every likelihood pass.
bool keepsRowStreams(const EngineState* state)
{
    if (!engMetropolisMethod(state->estimationMethod)) return false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (m->spec.dist == DIST_T) return true;
    return false;
}

// The position of the worker's first stored row among all workers' rows.
int64_t firstRowOf(const EngineState* state, const WorkerContext* worker)
{
    int64_t first = 0;
    for (int32_t i = 0; i < state->workerCount && state->workers[i] != worker; ++i)
        first += std::max<int64_t>(state->workers[i]->rowsStored, 0);
    return first;
}

}  // namespace

BayRowStreams bayRowStreamsFrom(const McmcWorkerState* sums, int64_t ordinal)
{
    constexpr int64_t B = MCMC_STREAM_BLOCK_ROWS;
    const int64_t position = sums->firstRow + ordinal;
    return BayRowStreams{sums->rowStreams, sums->rowStreamCount, position / B - sums->firstRow / B, B - position % B};
}

Status bayPrepareRowStreams(WorkerContext* worker)
{
    constexpr int64_t B = MCMC_STREAM_BLOCK_ROWS;
    EngineState* state = worker->state;
    McmcWorkerState* sums = worker->mcmcSums;
    Pool* pool = worker->pool;
    if (!sums || !pool || !state->workers || state->workerCount < 1) return MSG_NOMEMORY;
    if (sums->rowStreams) pool->free(pool, sums->rowStreams);
    sums->rowStreams = sums->keptRowStreams = nullptr;
    sums->rowStreamCount = 0;
    sums->rowStreamsKept = 0;
    sums->firstRow = firstRowOf(state, worker);
    const int64_t rows = std::max<int64_t>(worker->rowsStored, 0);
    if (rows == 0) return 0;

    const int64_t first = sums->firstRow;
    const int64_t count = (first + rows - 1) / B - first / B + 1;
    // The copy, where the fit needs one, right behind the streams.
    const uint64_t copies = keepsRowStreams(state) ? 2 : 1;
    auto* streams = static_cast<RandomStream*>(
        engWorkerAllocate(pool, sizeof(RandomStream) * copies * static_cast<uint64_t>(count)));
    if (!streams) return MSG_NOMEMORY;
    sums->rowStreams = streams;
    sums->rowStreamCount = count;
    if (copies == 2) sums->keptRowStreams = streams + count;

    const uint32_t base = engWorkerSeed(state, state->workers[0]);
    bool seeded = true;
    for (int64_t i = 0; i < count; ++i) {
        RandomStream* stream = streams + i;
        const int64_t blockStart = std::max(first, (first / B + i) * B);
        // A method that takes no seed gets none: it would warn of the seed it ignores
        // once per block.
        stream->seedValue = seeded ? static_cast<double>(rowStreamSeed(base, blockStart)) : 0.0;
        if (rngInitStream(stream) != 0) return MSG_NOMEMORY;
        seeded = (stream->descriptor->flags & GEN_FLAGS_SEEDED) != 0;
    }
    return 0;
}

void bayKeepRowStreams(WorkerContext* worker)
{
    McmcWorkerState* sums = worker->mcmcSums;
    const BayesState* bayes = worker->state->bayesState;
    if (!sums || !sums->keptRowStreams || !bayes || !bayes->keepRowStreams) return;
    std::copy_n(sums->rowStreams, sums->rowStreamCount, sums->keptRowStreams);
    sums->rowStreamsKept = 1;
}

Status bayRunRowStreamsKept(EngineInstance* instance)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    // Every mark is cleared first: a worker that fails before it keeps its streams has
    // drawn nothing, and must not take back an older copy.
    bool keeps = false;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        McmcWorkerState* sums = state->workers[i]->mcmcSums;
        if (!sums) continue;
        sums->rowStreamsKept = 0;
        keeps = keeps || sums->keptRowStreams != nullptr;
    }
    bayes->keepRowStreams = keeps ? 1 : 0;
    const Status status = engRunTask(instance, TASK_MCMC_LIKELIHOOD);
    bayes->keepRowStreams = 0;
    if (status == 0) return 0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        McmcWorkerState* sums = state->workers[i]->mcmcSums;
        if (sums && sums->rowStreamsKept) std::copy_n(sums->keptRowStreams, sums->rowStreamCount, sums->rowStreams);
    }
    return status;
}
