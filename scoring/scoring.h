// The scoring subsystem: the predicted moments of an observation, the statistics of
// scored rows and the scoring set-up.
#pragma once
#include <cstdint>

#include "engine/scoring_records.h"
#include "host/status.h"

struct EngineInstance;
struct EngineState;
struct FitPlotRequest;
struct ScoreRequest;
struct Table;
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

// ---------------------------------------------------------------------------
// Plot data (scoring/fit_plot.cpp).

// The host's fitPlot: the table "FitPlot" of the predicted mean of the response over a
// grid of the one regressor of the fitted model, in the instance's table set (kept
// there; the host frees nothing). The request (null: both ends 0, component curves and
// observed responses) is kept, ends resolved, in a copy with a pool of its own until the
// next request, resetRun or destroyInstance. Null, nothing reported, when no fit can be
// plotted (no fit; an offset; an effect with a classification part or of more than one
// variable; effects of two variables; no regressor extremes) or anything fails; after
// the copy was made a failure also gives up the table and the copy.
Table* scrFitPlot(EngineInstance* instance, const FitPlotRequest* request);
