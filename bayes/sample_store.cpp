/*
 * Lays out the rows of a chain's kept samples and manages the record store that holds them. The
 * Bayesian state either owns its store or borrows one that a fit result's bundle also points to;
 * no flag records which, so ownership is found by searching the state's result list. Dropping,
 * lending and opening all rest on that search, so the list must be current when they run.
 */
#include "bayes/sample_store.h"

#include <algorithm>

#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "host/record_store.h"

namespace {

// Rows per block when the chain keeps more samples than that.
constexpr int64_t kLargestBlockRows = 500;

// Leading values of every row: Iteration, LogLike and LogPost.
constexpr int32_t kLeadingValues = 3;

}  // namespace

// A kept log prior takes column 1 and shifts the later ones: 5 parameters give firstParameter 4
// and width 9 with it, 3 and 8 without.
PosteriorSampleLayout bayPosteriorSampleLayout(int32_t parameterColumns, uint8_t keepLogPrior)
{
    const int32_t kept = keepLogPrior ? 1 : 0;
    PosteriorSampleLayout layout{};
    layout.iteration = 0;
    layout.logPrior = kept ? 1 : -1;
    layout.logLike = 1 + kept;
    layout.logPost = 2 + kept;
    layout.firstParameter = kLeadingValues + kept;
    layout.width = kLeadingValues + kept + std::max(parameterColumns, 0);
    return layout;
}

int64_t bayPosteriorBlockRows(int64_t keptSamples, const DiagnosticsOptions* diagnostics)
{
    int64_t rows = std::min(keptSamples, kLargestBlockRows);
    // A block must be longer than the lag bound, so that it can span a row and the one lagBound
    // before it: 2000 samples with lagBound 500 give 501 rows, not 500.
    if (diagnostics && diagnostics->lagBound >= rows) rows = int64_t{diagnostics->lagBound} + 1;
    return rows;
}

bool baySampleStoreOwned(const EngineState* state, const BayesState* bayes)
{
    const RecordStore* store = bayes->sampleStore;
    if (!store) return false;
    for (const FitResult* r = state->fitResultsHead; r; r = r->next)
        if (r->bayesBundle && r->bayesBundle->sampleStore == store) return false;
    return true;
}

void bayDropSampleStore(const EngineState* state, BayesState* bayes)
{
    RecordStore* store = bayes->sampleStore;
    // A lent store is merely forgotten, since destroying it would leave the result's bundle with a
    // dangling pointer.
    if (store && baySampleStoreOwned(state, bayes) && store->ops && store->ops->destroy)
        store->ops->destroy(&bayes->sampleStore);
    bayes->sampleStore = nullptr;
    bayes->sampleHandle = nullptr;
}

void bayLendSampleStore(EngineState* state, RecordStore* store, RecordHandle* handle)
{
    BayesState* bayes = state->bayesState;
    if (!bayes) return;
    // Lending the store already held must not drop it: while still owned, it would be destroyed
    // here.
    if (bayes->sampleStore != store) bayDropSampleStore(state, bayes);
    bayes->sampleStore = store;
    bayes->sampleHandle = store ? handle : nullptr;
}

Status bayOpenSampleStore(EngineState* state, BayesState* bayes, int64_t rowBytes, bool* madeStore)
{
    *madeStore = false;
    ExtensionHeader* extension = state->recordStoreExtension;
    // A lent store stays as its result left it; with a varying component count every
    // combination samples into a store of its own.
    if (!baySampleStoreOwned(state, bayes) || state->componentCountVaries) bayDropSampleStore(state, bayes);
    if (!bayes->sampleStore && extension && extension->creator) {
        bayes->sampleStore = reinterpret_cast<RecordStoreCreateFn>(extension->creator)(extension, 0);
        *madeStore = bayes->sampleStore != nullptr;
    }
    RecordStore* store = bayes->sampleStore;
    const RecordStoreOps* ops = store ? store->ops : nullptr;
    if (!store) return MSG_NOMEMORY;
    // A reused store may still have the previous fit's handle open.
    if (bayes->sampleHandle && ops && ops->releaseHandle) ops->releaseHandle(store, bayes->sampleHandle);
    bayes->sampleHandle = nullptr;

    RecordOpenSpec spec{};
    spec.rowBytes = rowBytes;
    spec.blockRows = bayPosteriorBlockRows(bayes->keptSamples, state->options.diagnostics);
    spec.mode = RECORD_OPEN_MODE;
    bayes->sampleHandle = ops && ops->open ? ops->open(store, &spec) : nullptr;
    // When opening fails the store stays in place, and madeStore still tells whether this call
    // created it.
    return bayes->sampleHandle ? 0 : MSG_NOMEMORY;
}
