// The seeded sample of rows that the sampled search (OPT2_SAMPLED_SEARCH) runs its
// starts on.
//
// Membership: the workers store the used rows in their order, each worker a consecutive
// stretch of them, so a row's rank among the used rows is the rows of the workers before
// its own plus its place in its worker's store. The row of rank r is in the sample when
// fmix64(key + r) < p 2^64, with key = fmix64(seed) and p = target / used rows: a function
// of the row and the seed alone, the same at every run and for every number of workers.
// A sampled row is copied whole, its frequency and weight with it.
//
// Each worker copies its sampled rows into a second handle of its own record store.
// While the sample is in use, the worker's row handle, row counts, single-block mark and
// packed rows are exchanged with the sample's, so that every pass walks the sample as it
// walks the stored rows, and each set of rows keeps its packed form for the next time the
// passes walk it (packing every row again after each sampled search cost some tenths of
// a second on a million rows, most of it in memory touched afresh).
//
// A combination of one component (no point mass beside it) has nothing to search: every
// start reaches its one maximum. Above the threshold it takes no sample, and its random
// starts try the computed start alone, on every row (SingleStartCounts).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

#include "engine/host_objects.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "random/primitives.h"

namespace {

// Used rows above which the search samples, and the rows it aims to sample: enough for a
// sample's maximum to rank the ends as every row does (its estimates lie within a few
// hundredths of a standard deviation of the whole data's), few enough that ten starts on
// it cost a fraction of one fit on a million rows.
constexpr int64_t kDefaultThreshold = 100000;
constexpr int64_t kDefaultTarget = 30000;
// 2^64 as a double: p 2^64 is the bound of a row's 64-bit key.
constexpr double kTwoTo64 = 18446744073709551616.0;

int64_t threshold(const EngineState* state)
{
    return state->searchSampleThreshold > 0 ? state->searchSampleThreshold : kDefaultThreshold;
}

int64_t target(const EngineState* state)
{
    return state->searchSampleTarget > 0 ? state->searchSampleTarget : kDefaultTarget;
}

int64_t storedRows(const EngineState* state)
{
    int64_t rows = 0;
    for (int32_t i = 0; i < state->workerCount; ++i) rows += std::max<int64_t>(state->workers[i]->rowsStored, 0);
    return rows;
}

double storedFrequency(const EngineState* state)
{
    double frequency = 0.0;
    for (int32_t i = 0; i < state->workerCount; ++i) frequency += std::max(state->workers[i]->freqStored, 0.0);
    return frequency;
}

// The bound of the keys of sampled rows: p 2^64, at most the largest key.
uint64_t keyBound(int64_t sampled, int64_t rows)
{
    const double bound = static_cast<double>(sampled) / static_cast<double>(rows) * kTwoTo64;
    return bound >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(bound);
}

// The frequency a stored row counts with: 1 without a frequency variable; a missing
// frequency counts nowhere, as in the store.
double rowFrequency(const EngineState* state, const RowLayout& layout, const uint8_t* row)
{
    if (!state->frequencyVariable || layout.frequency < 0) return 1.0;
    double f = 0.0;
    std::copy_n(row + layout.frequency, sizeof f, reinterpret_cast<uint8_t*>(&f));
    return engIsMissing(f) ? 0.0 : f;
}

// Copies worker w's sampled rows (its first row of rank `first`) into a new handle of its
// store: 0, or the status of a store that cannot give or take them.
Status copySampledRows(const EngineState* state, WorkerContext* w, int64_t first, uint64_t key, uint64_t bound,
                       const RowLayout& layout, SearchSampleRows* out)
{
    RecordStore* store = w->rowStore;
    if (!store || !store->ops || !store->ops->open || !store->ops->writeRow || !store->ops->queryHandle)
        return HOST_NO_OPERATION;
    if (!w->rowHandle || w->rowsStored < 1) return 0;
    int64_t width = 0, blockRows = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 ||
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BLOCK_ROWS, &blockRows, 0) != 0 || width < 1 ||
        blockRows < 1)
        return HOST_BAD_ARGUMENT;
    RecordOpenSpec spec{};
    spec.rowBytes = width;
    spec.blockRows = blockRows;
    spec.mode = RECORD_OPEN_MODE;
    out->handle = store->ops->open(store, &spec);
    if (!out->handle) return MSG_NOMEMORY;
    int64_t rank = first;
    const Status walked = mleWalkStoredRows(w, [&](const uint8_t* row) -> Status {
        if (rngFmix64(key + static_cast<uint64_t>(rank++)) >= bound) return 0;
        if (Status s = store->ops->writeRow(store, out->handle, row)) return s;
        out->rows += 1;
        out->frequency += rowFrequency(state, layout, row);
        return 0;
    });
    if (walked != 0) return walked;
    // Rows beyond one block are read back block by block once writing has ended.
    out->singleBlock = out->rows <= blockRows ? 1 : 0;
    if (!out->singleBlock && store->ops->close)
        if (Status s = store->ops->close(store, out->handle)) return s;
    return 0;
}

void exchange(WorkerContext* w, SearchSampleRows& rows)
{
    std::swap(w->runRows, rows.runRows);
    std::swap(w->rowHandle, rows.handle);
    std::swap(w->rowsStored, rows.rows);
    std::swap(w->freqStored, rows.frequency);
    std::swap(w->singleBlock, rows.singleBlock);
}

}  // namespace

namespace {

// The host asks for the sampled search, the random starts are on, and the workers store
// more used rows than the threshold and the target.
bool aboveThreshold(const EngineState* state)
{
    const RandomStartOptions* r = state->options.randomStart;
    if (!(state->options.flags2 & OPT2_SAMPLED_SEARCH) || !r || !r->enabled) return false;
    if (!state->workers || state->workerCount < 1) return false;
    const int64_t rows = storedRows(state);
    return rows > threshold(state) && rows > target(state);
}

}  // namespace

bool mleSearchSampleApplies(const EngineState* state)
{
    return state->componentCount > 1 && aboveThreshold(state);
}

bool mleNothingToSearch(const EngineState* state)
{
    return state->componentCount == 1 && aboveThreshold(state);
}

void SingleStartCounts::apply()
{
    RandomStartOptions* r = state_->options.randomStart;
    if (applied_ || !r) return;
    saved_ = {r->firstStageSets, r->secondStageSets, r->maxFirstStageSets};
    r->firstStageSets = r->secondStageSets = r->maxFirstStageSets = 1;
    applied_ = true;
}

void SingleStartCounts::restore()
{
    RandomStartOptions* r = state_->options.randomStart;
    if (!applied_ || !r) return;
    r->firstStageSets = saved_[0];
    r->secondStageSets = saved_[1];
    r->maxFirstStageSets = saved_[2];
    applied_ = false;
}

Status mleOpenSearchSample(EngineState* state, SearchSample* sample)
{
    mleCloseSearchSample(state, sample);
    const int64_t rows = storedRows(state);
    const uint64_t key = rngFmix64(state->baseSeed);
    const uint64_t bound = keyBound(target(state), rows);
    RowLayout layout{};
    engComputeRowLayout(state, &layout);
    sample->workers.assign(static_cast<size_t>(state->workerCount), SearchSampleRows{});
    const double frequency = storedFrequency(state);
    double sampled = 0.0;
    int64_t first = 0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        SearchSampleRows& own = sample->workers[static_cast<size_t>(i)];
        const Status s = copySampledRows(state, w, first, key, bound, layout, &own);
        first += std::max<int64_t>(w->rowsStored, 0);
        sample->rows += own.rows;
        sampled += own.frequency;
        if (s != 0) {
            mleCloseSearchSample(state, sample);
            return s;
        }
    }
    sample->share = frequency > 0.0 ? std::min(sampled / frequency, 1.0) : 0.0;
    return 0;
}

void mleUseSearchSample(EngineState* state, SearchSample* sample, bool on)
{
    if (sample->workers.empty() || sample->active == on) return;
    for (int32_t i = 0; i < state->workerCount && static_cast<size_t>(i) < sample->workers.size(); ++i)
        exchange(state->workers[i], sample->workers[static_cast<size_t>(i)]);
    sample->active = on;
    state->searchOnSample = on ? 1 : 0;
}

void mleCloseSearchSample(EngineState* state, SearchSample* sample)
{
    mleUseSearchSample(state, sample, false);
    for (size_t i = 0; i < sample->workers.size() && static_cast<int32_t>(i) < state->workerCount; ++i) {
        engReleaseRunRows(state->workers[i], &sample->workers[i].runRows);
        engReleaseStoreHandle(state->workers[i]->rowStore, sample->workers[i].handle);
    }
    sample->workers.clear();
    sample->rows = 0;
    sample->share = 0.0;
}

namespace {

constexpr size_t kFinishSlots[] = {kSettingsGConv, kSettingsAbsGConv};

// A criterion the settings give: a positive number (0 or missing leaves the optimizer's
// default).
bool given(double value)
{
    return !engIsMissing(value) && value > 0.0 && std::isfinite(value);
}

// The criterion in effect: the one the optimizer resolved at the latest fit set-up (the
// settings' value, or its default), else the settings' value; 0 when none is known.
double inEffect(const EngineState* state, size_t slot, uint64_t bits)
{
    const Optimizer* optimizer = state->optimizer;
    if (optimizer && optimizer->termination) {
        const double resolved = slot == kSettingsGConv ? optimizer->termination->gConv : optimizer->termination->absGConv;
        if (given(resolved)) return resolved;
    }
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return given(value) ? value : 0.0;
}

}  // namespace

void SampleFinishCriteria::apply(double share)
{
    OptimizationSettings* settings = state_->options.optimization;
    if (applied_ || !settings || !(share > 0.0 && share < 1.0)) return;
    for (size_t i = 0; i < std::size(kFinishSlots); ++i) {
        const size_t slot = kFinishSlots[i];
        saved_[i] = settings->values[slot];
        const double criterion = inEffect(state_, slot, saved_[i]);
        if (criterion <= 0.0) continue;
        const double scaled = slot == kSettingsAbsGConv ? criterion * share * share : criterion * share;
        std::memcpy(&settings->values[slot], &scaled, sizeof scaled);
    }
    applied_ = true;
}

void SampleFinishCriteria::restore()
{
    if (!applied_) return;
    applied_ = false;
    if (OptimizationSettings* settings = state_->options.optimization)
        for (size_t i = 0; i < std::size(kFinishSlots); ++i) settings->values[kFinishSlots[i]] = saved_[i];
}

Status mleWalkStoredRows(WorkerContext* w, const std::function<Status(const uint8_t* row)>& visit)
{
    RecordStore* store = w->rowStore;
    if (!w->rowHandle || w->rowsStored < 1) return 0;
    if (!store || !store->ops || !store->ops->queryHandle) return HOST_NO_OPERATION;
    int64_t width = 0, address = 0, blockRows = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 ||
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0) != 0 ||
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BLOCK_ROWS, &blockRows, 0) != 0 || width < 1 ||
        address == 0 || blockRows < 1)
        return HOST_BAD_ARGUMENT;
    const auto* buffer = reinterpret_cast<const uint8_t*>(address);
    int64_t taken = 0;
    while (taken < w->rowsStored) {
        int64_t rows = 0;
        if (w->singleBlock) rows = taken == 0 ? w->rowsStored : 0;  // the buffer holds the rows as written
        else if (store->ops->readBlock) rows = store->ops->readBlock(store, w->rowHandle, taken);
        if (rows < 1 || rows > blockRows) return HOST_BAD_ARGUMENT;
        for (int64_t i = 0; i < rows; ++i)
            if (Status s = visit(buffer + i * width)) return s;
        taken += rows;
    }
    return 0;
}
