// The scoring subsystem: the predicted moments of an observation, the statistics of
// scored rows, the scoring set-up and the fetch of the scored rows.
#pragma once
#include <cstdint>

#include "engine/scoring_records.h"
#include "host/status.h"

struct EngineInstance;
struct EngineState;
struct ScoreRequest;
struct WorkerContext;

// For the observation in the worker's row: the observed responses, the predicted mean
// of the mixture (one per response) and its predicted covariance (the variance for one
// response, else packed), each into the output given (null: not wanted). 0, or the
// status of message 37 when a predicted value is missing.
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);

// ---------------------------------------------------------------------------
// Scored rows (scoring/row_statistics.cpp). The statistics the instance's scoring state
// asks for, of the row in the worker's row buffer, into its outputRow (outWidth
// doubles, missing where nothing is written). They need the task start of the scoring
// pass: the task buffer (observed values, mixture moments), taskScratch (the components'
// moments, which componentMoments points at while it is written) and the constant
// mixing probabilities. Never fails; a value that cannot be formed is MISSING_DOT.
void scrScoreRow(WorkerContext* worker);
// The kernel of the scoring pass: each of `count` stored rows of `rowBytes` bytes
// copied into the row buffer (brought back to the data's scale when the pass asks),
// scored, and appended to the worker's output handle. 0; null rows or a count below 1
// do nothing; HOST_NULL_OBJECT without the pass's buffers or for rows wider than the
// row buffer.
Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);

// ---------------------------------------------------------------------------
// Observations scored on the spot (scoring/observation_statistics.cpp).

// Doubles of the arrays the row statistics keep in the second half of the task buffer
// (observed values, mixture mean, mixture covariance) for R responses, and of the
// components' moments (componentMoments) for K components.
int64_t scrRowArraysLength(int64_t R);
int64_t scrComponentMomentsLength(int64_t R, int64_t K);
// The scored row of the data source's current observation, prepared for the worker
// (engPrepareObservation): its row built as the observation store builds a stored row
// (the design values on the stored rows' scale, the coded response, the frequency
// truncated), brought back to the data's scale when the worker's rows are, with the
// known component and, while the worker has them, the designs' status words of the
// observation in its modelStatus; then scored as the scoring pass scores a stored row
// (the log densities with their constants), into outputRow. Writes to no store. 0;
// HOST_NULL_OBJECT, nothing written, without a scoring state, the worker's workspace,
// row buffer, outputRow, componentMoments or a task buffer of twice
// scrRowArraysLength doubles.
Status scrObservationStatistics(WorkerContext* worker);

// ---------------------------------------------------------------------------
// The fetch of scored rows (scoring/fetch.cpp).

// The host's nextScoredRows: the next block of scored rows, one per observation read,
// in the data's order. A row count of 0 or less on entry starts the walk over from the
// first observation, as does the first call after a set-up; a positive one goes on.
// Every observation used in the fit gets the row the scoring pass stored; with
// observations left out of the fit, their rows are scored on the spot between them and
// the rows are gathered into a batch of the largest rows per block of any worker. Out:
// the rows' count (0 at the end and after it, and before any set-up; -1 when memory
// fails, the walk keeping its place) and the bytes of one row. The block stays valid
// until the next call. Null with no rows.
double* scrNextScoredRows(EngineInstance* instance, int64_t* rowCount, uint64_t* rowBytes);
// The fetch's memory (the batch and the row flags) back to the instance pool, every
// worker's modelStatus cleared.
void scrReleaseFetch(EngineState* state);

// ---------------------------------------------------------------------------
// The scoring set-up (scoring/setup.cpp).

// The engine's validated copy of the request in a new scoring state (the old one, with
// its fetch batch and row flags, released), the row width in every worker's outWidth
// and every worker's model flags cleared. 0; HOST_BAD_ARGUMENT, nothing changed, for a
// null request, a bad entry (a kind's share outside the row: an offset or width that
// puts it past the row's end) or a row wider than SCR_MAX_ROW_WIDTH doubles; the status
// of message 1 without memory. A count below 1 gives a copy without entries.
Status scrCopyScoreRequest(EngineState* state, const ScoreRequest* request);
// The host's setupScoring: checks the fit, copies the request, puts a Bayesian fit's
// point estimate into the parameter vector and runs the scoring pass. 0; 0xFFFFFFFF for
// a null request, no entries or a null entry list; the status of message 7 (warning)
// without a converged maximum-likelihood fit; that of message 8 (error) when the point
// estimate or the pass fails.
Status scrSetupScoring(EngineInstance* instance, const ScoreRequest* request);
// The largest scored row, in doubles: 2^28 (2 GiB of row).
inline constexpr int64_t SCR_MAX_ROW_WIDTH = int64_t{1} << 28;
