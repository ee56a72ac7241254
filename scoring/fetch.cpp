// The fetch of scored rows: the host's walk over the rows of the scoring pass, one per
// observation read, in the data's order.
//
// The workers hold the used observations in data order, worker 0 the first run of them,
// worker 1 the next, and so on; the scoring pass left each worker's scored rows under
// its output handle. When every observation read was used, the walk hands over those
// blocks as the store reads them, worker after worker. Otherwise it walks the data source
// again: each used observation takes the next stored row, each other one is scored on
// the spot with the worker whose rows are being taken (scoring/observation_statistics.cpp),
// and the rows are gathered into the batch.
//
// Storage: the batch is one block of the instance pool, laid out as
//   rows      batchRows rows of rowWidth doubles: the rows handed to the host,
//   outRow    rowWidth doubles: the scored row of an observation scored on the spot,
//   arrays    2 scrRowArraysLength(R) doubles: its task buffer (observed values and
//             mixture moments in the second half),
//   moments   scrComponentMomentsLength(R, K) doubles: its components' moments,
// made at the first fetch of a walk and released at its end, at a start-over and at a
// set-up. batchRows is the largest rows per block of any worker, so that no worker's
// block overruns it. The last three are lent to the worker for each observation scored
// on the spot, with the row flags (one status word per model) as its modelStatus, and
// taken back after it: no worker keeps a pointer into the walk between calls.
//
// Cursor (ScoringState): workerIndex is the worker whose rows are being taken, rowsTaken
// the rows taken from its output handle (the row from which readBlock reads), rowsLeft
// the rows of its current block not yet taken and currentRow the next of them, within
// one call (each call reads its first block from rowsTaken on);
// useCursor walks the use bytes of the observations (observationUse), and
// observationsWalked counts the observations passed, so that a call that finds the data
// source rewound since the last (sourceRewinds) first takes it back there. A worker whose
// output handle holds rows of another width than the set-up's (a pass that did not run
// to its end), or that has no readable store, has no rows. A used observation for which
// no stored row is left gets a row of missing values.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/data_access.h"
#include "engine/instance.h"
#include "engine/observations.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "scoring/scoring.h"

namespace {

// The rows a worker's output handle gives from row `from` on, with the address of the
// handle's buffer; 0 rows for a worker without a readable store or with rows of another
// width than `rowBytes`.
int64_t readStoredRows(const WorkerContext* w, int64_t rowBytes, int64_t from, uint8_t** buffer)
{
    *buffer = nullptr;
    RecordStore* store = w ? w->rowStore : nullptr;
    const RecordStoreOps* ops = store ? store->ops : nullptr;
    if (!ops || !ops->queryHandle || !ops->readBlock || !w->outHandle) return 0;
    int64_t width = 0;
    int64_t address = 0;
    if (ops->queryHandle(store, w->outHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 || width != rowBytes) return 0;
    if (ops->queryHandle(store, w->outHandle, STORE_QUERY_BUFFER, &address, 0) != 0 || address == 0) return 0;
    const int64_t n = ops->readBlock(store, w->outHandle, from);
    if (n < 1) return 0;
    *buffer = reinterpret_cast<uint8_t*>(address);
    return n;
}

WorkerContext* workerAt(const EngineState* state, int32_t index)
{
    return state->workers && index >= 0 && index < state->workerCount ? state->workers[index] : nullptr;
}

bool isLastWorker(const EngineState* state, int32_t index) { return index + 1 >= state->workerCount; }

// The batch's parts after its rows: the scratch of the observations scored on the spot.
struct SpotScratch {
    double* outRow;
    double* arrays;
    int64_t arraysLength;
    double* moments;
};

int64_t responsesOf(const EngineState* state) { return std::max<int64_t>(state->responseCount, 1); }

// Doubles of the batch after its rows.
int64_t spotScratchLength(const EngineState* state, const ScoringState* s)
{
    const int64_t R = responsesOf(state);
    return s->rowWidth + 2 * scrRowArraysLength(R) + scrComponentMomentsLength(R, state->componentCount);
}

SpotScratch spotScratchOf(const EngineState* state, const ScoringState* s)
{
    const int64_t R = responsesOf(state);
    SpotScratch spot{};
    spot.outRow = s->batch + s->batchRows * s->rowWidth;
    spot.arrays = spot.outRow + s->rowWidth;
    spot.arraysLength = 2 * scrRowArraysLength(R);
    spot.moments = spot.arrays + spot.arraysLength;
    return spot;
}

// The largest rows per block of any worker, at least 1.
int64_t largestBlockRows(const EngineState* state)
{
    int64_t rows = 1;
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (const WorkerContext* w = workerAt(state, i)) rows = std::max(rows, w->blockRows);
    return rows;
}

int64_t modelCount(const EngineState* state) { return state->responseModelCount + state->probabilityModelCount; }

// The batch and the row flags of a walk; false, nothing made, without memory.
bool makeBatch(EngineState* state, ScoringState* s)
{
    Pool* pool = state->pool;
    const int64_t rows = largestBlockRows(state);
    const int64_t scratch = spotScratchLength(state, s);
    int64_t doubles = 0;
    if (__builtin_mul_overflow(rows, s->rowWidth, &doubles) || __builtin_add_overflow(doubles, scratch, &doubles) ||
        doubles > INT64_MAX / static_cast<int64_t>(sizeof(double)))
        return false;
    auto* batch = static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(doubles), ALLOC_ENGINE));
    if (!batch) return false;
    const uint64_t flags = sizeof(int32_t) * static_cast<uint64_t>(std::max<int64_t>(modelCount(state), 1));
    auto* rowFlags = static_cast<int32_t*>(pool->allocate(pool, flags, ALLOC_ENGINE));
    if (!rowFlags) {
        pool->free(pool, batch);
        return false;
    }
    s->batch = batch;
    s->batchRows = rows;
    s->rowFlags = rowFlags;
    return true;
}

// The worker's buffers for one observation scored on the spot, lent from the batch
// and given back when the loan ends.
class SpotLoan {
public:
    SpotLoan(WorkerContext* w, const SpotScratch& spot, int32_t* rowFlags, int64_t rowWidth)
        : w_(w),
          outputRow_(w->outputRow),
          outWidth_(w->outWidth),
          categoryScratch_(w->categoryScratch),
          categoryScratchLength_(w->categoryScratchLength),
          componentMoments_(w->componentMoments),
          modelStatus_(w->modelStatus)
    {
        w->outputRow = spot.outRow;
        w->outWidth = rowWidth;
        w->categoryScratch = spot.arrays;
        w->categoryScratchLength = spot.arraysLength;
        w->componentMoments = spot.moments;
        w->modelStatus = rowFlags;
    }
    ~SpotLoan()
    {
        w_->outputRow = outputRow_;
        w_->outWidth = outWidth_;
        w_->categoryScratch = categoryScratch_;
        w_->categoryScratchLength = categoryScratchLength_;
        w_->componentMoments = componentMoments_;
        w_->modelStatus = modelStatus_;
    }
    SpotLoan(const SpotLoan&) = delete;
    SpotLoan& operator=(const SpotLoan&) = delete;

private:
    WorkerContext* w_;
    double* outputRow_;
    int64_t outWidth_;
    double* categoryScratch_;
    int64_t categoryScratchLength_;
    double* componentMoments_;
    int32_t* modelStatus_;
};

// The current observation, left out of the fit, scored with worker w into `slot`.
void scoreOnTheSpot(EngineState* state, ScoringState* s, WorkerContext* w, double* slot)
{
    std::fill_n(slot, s->rowWidth, MISSING_DOT);
    // A worker whose buffers went with a reset has no row to build the observation in
    // (the pointers into its old row buffer are not to be written through).
    if (!w || !w->row || !w->workspace) return;
    const SpotScratch spot = spotScratchOf(state, s);
    SpotLoan loan(w, spot, s->rowFlags, s->rowWidth);
    engPrepareObservation(w);
    if (scrObservationStatistics(w) == 0) std::copy_n(spot.outRow, s->rowWidth, slot);
}

// Moves the cursor to the next stored row, through the workers in order: false when
// none is left.
bool nextStoredRow(const EngineState* state, ScoringState* s, int64_t rowBytes)
{
    if (s->rowsLeft > 0) return true;
    for (;;) {
        uint8_t* buffer = nullptr;
        s->rowsLeft = readStoredRows(workerAt(state, s->workerIndex), rowBytes, s->rowsTaken, &buffer);
        s->currentRow = reinterpret_cast<double*>(buffer);
        if (s->rowsLeft > 0) return true;
        if (isLastWorker(state, s->workerIndex)) return false;
        s->workerIndex += 1;
        s->rowsTaken = 0;
    }
}

// The next stored row into `slot`, or missing values when the stored rows have run out.
void takeStoredRow(const EngineState* state, ScoringState* s, double* slot)
{
    const int64_t rowBytes = s->rowWidth * static_cast<int64_t>(sizeof(double));
    if (!nextStoredRow(state, s, rowBytes)) {
        std::fill_n(slot, s->rowWidth, MISSING_DOT);
        return;
    }
    std::memcpy(slot, s->currentRow, static_cast<size_t>(rowBytes));
    s->rowsLeft -= 1;
    s->rowsTaken += 1;
    if (s->rowsLeft > 0) s->currentRow += s->rowWidth;
}

// Whether the cursor points at one of the instance's use bytes. An observation past
// them was not counted, and so not used. A walk whose use bytes a new summary of the
// data has replaced (a refit between calls) reads nothing through its old cursor: it
// points outside the new bytes, or into them.
bool withinUseBytes(const EngineState* state, const uint8_t* cursor)
{
    const auto at = reinterpret_cast<uintptr_t>(cursor);
    const auto first = reinterpret_cast<uintptr_t>(state->observationUse);
    return cursor && state->observationUse && at >= first &&
           at - first < static_cast<uint64_t>(std::max<int64_t>(state->observationUseCount, 0));
}

// The data source back on the observation the walk reached, after another walk of it
// between two calls: rewound, and advanced over the observations the walk has passed.
void returnToWalkedObservation(EngineInstance* instance, ScoringState* s)
{
    engFirstObservation(instance);
    for (int64_t i = 0; i < s->observationsWalked; ++i)
        if (!engNextObservation(instance)) break;
    s->rewindsSeen = instance->state->sourceRewinds;
}

// The rows of the next observations, as many as the current worker's rows per block
// (bounded by the batch), into the batch.
double* gatherRows(EngineInstance* instance, ScoringState* s, int64_t* rowCount)
{
    EngineState* state = instance->state;
    if (!s->batch && !makeBatch(state, s)) {
        *rowCount = -1;
        return nullptr;
    }
    // The stored rows are read again from the cursor's row at every call: between calls
    // the host may have released the handles (a reset) or read them elsewhere, and no
    // pointer into a handle's buffer is kept from one call to the next.
    s->rowsLeft = 0;
    s->currentRow = nullptr;
    if (s->rewindsSeen != state->sourceRewinds) returnToWalkedObservation(instance, s);
    int64_t i = 0;
    for (;; ++i) {
        const WorkerContext* current = workerAt(state, s->workerIndex);
        const int64_t limit = current && current->blockRows > 0 ? current->blockRows : s->batchRows;
        if (i >= std::min(limit, s->batchRows) || !engNextObservation(instance)) break;
        s->observationsWalked += 1;
        double* slot = s->batch + i * s->rowWidth;
        const bool inside = withinUseBytes(state, s->useCursor);
        if (inside && *s->useCursor != 0) takeStoredRow(state, s, slot);
        else scoreOnTheSpot(state, s, workerAt(state, s->workerIndex), slot);
        if (inside) ++s->useCursor;
    }
    if (i > 0) {
        *rowCount = i;
        return s->batch;
    }
    scrReleaseFetch(state);
    s->walk = SCORING_WALK_ENDED;
    return nullptr;
}

// The next block of a worker's stored rows, as the store holds it.
double* storedBlock(const EngineState* state, ScoringState* s, int64_t* rowCount)
{
    const int64_t rowBytes = s->rowWidth * static_cast<int64_t>(sizeof(double));
    for (;;) {
        uint8_t* buffer = nullptr;
        const int64_t n = readStoredRows(workerAt(state, s->workerIndex), rowBytes, s->rowsTaken, &buffer);
        if (n > 0) {
            s->rowsTaken += n;
            s->rowsLeft = n;
            *rowCount = n;
            return reinterpret_cast<double*>(buffer);
        }
        if (isLastWorker(state, s->workerIndex)) break;
        s->workerIndex += 1;
        s->rowsTaken = 0;
    }
    s->rowsLeft = 0;
    s->walk = SCORING_WALK_ENDED;
    return nullptr;
}

// The walk from the first observation again: false, nothing changed, when the column
// map of effect-level rows cannot be made anew (the old one stays).
bool startOver(EngineInstance* instance, ScoringState* s)
{
    EngineState* state = instance->state;
    if (state->effectLevelRows && engBuildColumnMap(state) != 0) return false;
    scrReleaseFetch(state);
    s->rowsTaken = 0;
    s->rowsLeft = 0;
    s->currentRow = nullptr;
    s->workerIndex = 0;
    s->useCursor = state->observationUse;
    if (state->observationUse) engFirstObservation(instance);
    s->observationsWalked = 0;
    s->rewindsSeen = state->sourceRewinds;
    s->walk = SCORING_WALK_GOING;
    return true;
}

}  // namespace

void scrReleaseFetch(EngineState* state)
{
    ScoringState* s = state->scoringState;
    Pool* pool = state->pool;
    if (s && s->batch) pool->free(pool, s->batch);
    if (s && s->rowFlags) pool->free(pool, s->rowFlags);
    if (s) {
        s->batch = nullptr;
        s->batchRows = 0;
        s->rowFlags = nullptr;
    }
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (WorkerContext* w = workerAt(state, i)) w->modelStatus = nullptr;
}

double* scrNextScoredRows(EngineInstance* instance, int64_t* rowCount, uint64_t* rowBytes)
{
    if (!rowCount || !rowBytes) return nullptr;
    EngineState* state = instance->state;
    ScoringState* s = state->scoringState;
    // Before any set-up there is nothing to hand over, and no cursor to move.
    if (!s) {
        *rowCount = 0;
        *rowBytes = 0;
        return nullptr;
    }
    if ((*rowCount <= 0 || s->walk == SCORING_WALK_NOT_STARTED) && !startOver(instance, s)) {
        *rowCount = -1;
        return nullptr;
    }
    *rowCount = 0;
    *rowBytes = static_cast<uint64_t>(s->rowWidth) * sizeof(double);
    if (s->walk == SCORING_WALK_ENDED || s->rowWidth < 1) return nullptr;
    return state->observationUse ? gatherRows(instance, s, rowCount) : storedBlock(state, s, rowCount);
}
