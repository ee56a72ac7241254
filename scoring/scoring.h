// The scoring subsystem: the predicted moments of an observation, the statistics of
// scored rows, the scoring set-up and the fetch of the scored rows.
#pragma once
#include <cstdint>

#include "engine/scoring_records.h"
#include "host/status.h"

struct ComponentBlock;
struct DensityData;
struct DensityRequest;
struct EngineInstance;
struct EngineState;
struct FitPlotRequest;
struct Locale;
struct ModelRecord;
struct Pool;
struct ScoreRequest;
struct Table;
struct ThreadWorkspace;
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

// ---------------------------------------------------------------------------
// The histogram of a response (scoring/histogram.cpp) and the rounded bin width
// (scoring/bin_width.cpp).

// The anchor letter that keeps the lower end of the range; every other letter puts the
// lower end on a multiple of the width.
inline constexpr int32_t BIN_ANCHOR_LOWER = 'L';
// The anchor the bin-count layout passes.
inline constexpr int32_t BIN_ANCHOR_GRID = 'X';

// The work record of scrChooseBinWidth: the range on entry, the chosen range and width
// on exit.
struct BinSpec {
    int32_t anchor;     // BIN_ANCHOR_LOWER, or any other letter
    int32_t intervals;  // intervals wanted; the sign is ignored
    double lower;
    double upper;
    double width;
};

// A rounded width (1, 2, 2.5 or 5 times a power of ten) whose grid covers the range in
// at most n = |intervals| intervals. A range of no width is first widened around its
// centre h (1 when h is 0): to [lower, upper + 2h] with the lower anchor, else to
// [lower - h, upper + h]. Then the range becomes [lower, lower + n w] with the lower
// anchor, else [a w, (a + n) w] for the grid point a w at or below the lower end (within
// a relative 2^-26.5 of the range). n, or -1 with no width written when n is 0 or the
// range is not finite, and -1 with the last grid tried written when no width fits.
int32_t scrChooseBinWidth(BinSpec* spec);

// The host's histogram: the bins of the response variable the request names over the
// observations the workers hold, counted by the histogram pass (or the level counts of
// a levelized response), then scaled and accumulated as asked. The record lives in the
// instance pool and is refilled by every request. Reports its own messages: warning 324
// for a request it cannot lay out, giving the record as it stands: null for a null
// request; the previous record (or null) without observations used; the record cleared
// (no bins) for a response index outside the responses or a range or layout it cannot
// settle; null, the record gone, for a levelized response without a level table. The
// status of message 1 as an error and null without memory; a failed pass as an error
// with its status, giving the counts unscaled.
HistogramData* scrHistogram(EngineInstance* instance, const HistogramRequest* request);

// The kernel of the histogram pass: each of `count` stored rows of `rowBytes` bytes
// copied into the row buffer and its response counted, times its frequency, into the
// bin of the worker's copy of the record that holds it. Missing values and values
// outside [start, end] are not counted. 0; null rows or a count below 1 do nothing;
// HOST_NULL_OBJECT without the worker's copy or for rows wider than the row buffer.
Status scrBinRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
// Plot data.

// The host's densityPlot (scoring/density_plot.cpp): the fitted mixture density of the
// response over an evenly spaced grid (of a count, its mass function at integers),
// scaled to the request's area or accumulated to cumulative percentages, with a curve
// and a label per component on request, in a new record of a pool of its own (the
// previous record's pool released first), kept in the state's densityData. Runs the fit
// first when the run has none. Null, densityData null, without a response model of a
// continuous or count distribution or with a count off the integers (no message), when
// the fit fails (it has reported), or with error 325 or 1 reported.
DensityData* scrDensityPlot(EngineInstance* instance, const DensityRequest* request);

// The response values a density is evaluated at, with each model's support there: for
// grid value i, supportWidth bytes from support + i supportWidth, byte m - 1 that of the
// model numbered m (ModelRecord::modelIndex), as a row's validity marks hold them.
struct ScrDensityGrid {
    const double* values = nullptr;
    int32_t points = 0;
    const uint8_t* support = nullptr;
    int32_t supportWidth = 0;
};

// Each response model's support at each of the `points` values into the table `support`
// (points x width bytes, as ScrDensityGrid lays it out), for an observation of weight 1
// whose trials do not bound its response (a row's own trials bound its density). False,
// the table unfinished, when a model's number exceeds the width.
bool scrDensitySupport(const EngineState* state, const double* values, int32_t points, uint8_t* support,
                       int32_t width);
// The row in the worker's row buffer evaluated the general way at each value of the
// grid, its densities added, times `frequency`, to the density pass's sums
// (scoring/density_rows.cpp; layout of engDensitySumCount): 0, or the likelihood's
// failure at a grid value. Leaves the row with weight and frequency 1, no known
// component, the last grid value as its response and that value's validity.
Status scrAddRowDensities(WorkerContext* worker, const ScrDensityGrid& grid, double frequency, double* sums);
// The kernel of the density pass: the densities of each of `count` stored rows of
// `rowBytes` bytes over the grid of the state's density record and support table
// (densitySupport), added, times the row's frequency, to the worker's sums: under the
// pass's density plan through the row kernel, else each row copied into the row buffer
// (its design values to the data's scale when the pass says so) and evaluated by
// scrAddRowDensities. 0, the likelihood's failure, or HOST_NULL_OBJECT without the
// record, the table, the sums or a row buffer wide enough.
Status scrDensityRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);

// Component labels of the plots (scoring/plot_labels.cpp).

// Whether the model's mean depends on the observation beyond its parameters: an offset,
// or an effect that names a variable.
bool scrModelHasCovariates(const ModelRecord* model);
// The first block of component j (numbered as the blocks number their components) in
// the workspace's blocks: a component of a category family has a block per response
// category, and is labelled by the first. Null when there is none.
const ComponentBlock* scrComponentFirstBlock(const ThreadWorkspace* workspace, int32_t j);
// UTF-16 units of the field a label's number is formatted into.
inline constexpr int64_t SCR_LABEL_VALUE_UNITS = 12;
// A number of a label as the locale writes it (formatNumber with width 4 and flags
// 0x800; a value that width cannot hold in the narrowest wider field that holds it),
// moved to the start of `field` (SCR_LABEL_VALUE_UNITS units): its length, 0 for a
// missing value, no locale or a value that cannot be formatted.
int64_t scrFormatLabelValue(Locale* locale, double value, char16_t* field);
// The density plot's label of the component of `block` as a NUL-terminated 8-bit text
// of `pool`: the model's label with the inverse link of the component's intercept and
// its scale parameter as the distribution has them, from the current parameter vector,
// each with its distribution's name of it: "Normal(Mean=26.8, Variance=6.09)" (or ", k="
// and the component's number when the label was given in the model statement, the
// model's mean depends on covariates, or there are no values). Formatted in the state's
// text buffer; null when the text is empty or cannot be converted or stored.
char* scrDensityLabel(EngineState* state, Pool* pool, const ComponentBlock* block);
// The fit plot's label of the component of `block`, stored the same way: the model's
// label with the component's raw parameters as its distribution has them, each named as
// the tables name it (mean parameters by their effects, the second with two of them, and
// the scale parameter: "Normal(Intercept=26.8, eruptions=10.7, Variance=6.09)"; a
// binomial response given as events/trials leads with its name), or ", k=" and the
// component's number.
char* scrFitPlotLabel(EngineState* state, Pool* pool, const ComponentBlock* block);

// The fit plot (scoring/fit_plot.cpp).

// The host's fitPlot: the table "FitPlot" of the predicted mean of the response over a
// grid of the one regressor of the fitted model, in the instance's table set (kept
// there; the host frees nothing). The request (null: both ends 0, component curves and
// observed responses) is kept, ends resolved, in a copy with a pool of its own until the
// next request, resetRun or destroyInstance. Null, nothing reported, when no fit can be
// plotted (no fit; an offset; an effect with a classification part or of more than one
// variable; effects of two variables; no regressor extremes) or anything fails; after
// the copy was made a failure also gives up the table and the copy.
Table* scrFitPlot(EngineInstance* instance, const FitPlotRequest* request);
