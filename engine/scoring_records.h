// Scoring and plot records, as far as the instance lifecycle and the workers reach
// into them.
#pragma once
#include <cstdint>

#include "host/density_plot.h"
#include "host/fit_plot.h"
#include "host/histogram.h"
#include "host/kernel.h"
#include "host/scoring.h"

// The engine's copy of the last fit-plot request, with the ends resolved, in a
// zero-filled block of a pool of its own, which the next request, resetRun and
// destroyInstance release through `pool`.
struct FitPlotCopy {
    FitPlotRequest request;
    Pool* pool;  // holds the copy and the component labels
};

// The engine's copy of the host's score request and the cursor of the fetch of scored
// rows; one per instance, in the instance pool, made anew by every scoring set-up.
struct ScoringState {
    int64_t rowsTaken;
    int64_t rowsLeft;
    int32_t workerIndex;
    int32_t* rowFlags;
    double* currentRow;
    uint8_t* useCursor;
    uint8_t needMeans;       // a statistic reads the predicted means
    uint8_t needVariance;    // ... the predicted covariances
    uint8_t needLikelihood;  // ... the likelihood and posterior probabilities
    double* batch;
    ScoreRequest request;    // statistics points to the copy's own entries
    int64_t rowWidth;        // doubles of a scored row
    // The fetch's own: the rows the batch holds (the largest rows per block of any
    // worker), with the scratch of the rows scored on the spot behind them in the same
    // block; and where the walk stands (ScoringWalk).
    int64_t batchRows;
    uint8_t walk;
    // The observations the walk has advanced the data source over since its start, and
    // the source's rewinds it has seen: another walk of the source between two calls
    // (a fit plot, a refit) sends it back to its place.
    int64_t observationsWalked;
    uint64_t rewindsSeen;
};

// Where the fetch of scored rows stands.
enum ScoringWalk : uint8_t {
    SCORING_WALK_NOT_STARTED = 0,  // no call since the set-up: the first starts over
    SCORING_WALK_GOING = 1,
    SCORING_WALK_ENDED = 2,        // the rows are all handed over: no rows until a start-over
};
