// The posterior sample: the layout of one stored row and the record store that holds
// the kept iterations of a chain.
//
// A PosteriorSampleRow is a run of doubles, in this order:
//   Iteration   the burn-in count plus the sampling iteration; 0 for the initial values
//   LogPrior    the iteration's log prior density; only when the state keeps it
//               (BayesState::keepLogPrior)
//   LogLike     the log likelihood (minus the pass's objective)
//   LogPost     the log posterior (the LogPrior sum plus LogLike)
//   parameters  one value per parameter column: with the parameter index map, one per
//               map position (a fixed position holds 0), else one per parameter of the
//               fit in parameter order.
// The initial-values row holds MISSING_DOT in LogPrior, LogLike and LogPost.
//
// The store is the state's sampleStore, written through sampleHandle, made (or kept)
// by the state's rebuild before every fit (bayes/bayes.h); rows are 8 x width bytes.
#pragma once
#include <cstdint>

#include "host/status.h"

struct BayesState;
struct DiagnosticsOptions;
struct EngineState;
struct RecordHandle;
struct RecordStore;

// Where the values of a row lie: indexes of doubles from the row's start.
struct PosteriorSampleLayout {
    int32_t iteration;       // 0
    int32_t logPrior;        // 1 when kept, else -1
    int32_t logLike;         // 1 + kept
    int32_t logPost;         // 2 + kept
    int32_t firstParameter;  // 3 + kept
    int32_t width;           // doubles per row: parameterColumns + kept + 3
};

// The layout of rows with `parameterColumns` parameter columns (at least 0), the
// LogPrior column present when keepLogPrior is nonzero.
PosteriorSampleLayout bayPosteriorSampleLayout(int32_t parameterColumns, uint8_t keepLogPrior);

// Rows per block of the store's handle: min(keptSamples, 500), replaced by L + 1 when
// the diagnostics block is given (non-null) and its lag bound L is
// at least that number, so that a block holds every lag the diagnostics look at.
int64_t bayPosteriorBlockRows(int64_t keptSamples, const DiagnosticsOptions* diagnostics);

// Ownership. The state owns the store it holds unless a fitted combination's result
// holds the same store (BayesFitBundle, engine/fit_result.h): with a varying component
// count each result takes its combination's store, and the chosen one is lent back to
// the state (bayLendSampleStore). The state releases the handle of, and destroys, only
// a store it owns; a lent store is only forgotten.

// Whether the state holds a store that no recorded result holds.
bool baySampleStoreOwned(const EngineState* state, const BayesState* bayes);

// Gives the state a store and a fresh write handle of `rowBytes` per row and
// bayPosteriorBlockRows rows per block. A lent store is forgotten, never touched. With
// a varying component count a new store is taken from the record-store extension every
// time (a store of the state's own that no result took is destroyed first); otherwise
// the state's own store is kept (taken when there is none) and its previous handle
// released. `madeStore` says whether the store now held was taken by this call. 0, or
// the status of message 1 when there is no extension, no store or no handle (the store
// stays in the state, the handle null).
Status bayOpenSampleStore(EngineState* state, BayesState* bayes, int64_t rowBytes, bool* madeStore);

// Lets go of the state's store: destroys it (and with it every handle of it) when the
// state owns it, else forgets it. The store and handle pointers become null.
void bayDropSampleStore(const EngineState* state, BayesState* bayes);

// Lends a recorded result's store and handle to the state (the chosen fit's sample,
// which the posterior results and the point estimates then read): the state's own
// store, if any, is destroyed first. A null store leaves the state without one.
void bayLendSampleStore(EngineState* state, RecordStore* store, RecordHandle* handle);
