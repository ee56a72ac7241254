// Creating output tables through the host's table service, and the small helpers
// every table builder shares.
#pragma once
#include <cstdint>

#include "host/data_source.h"
#include "host/table_service.h"

struct EngineInstance;
struct EngineState;
struct ModelRecord;
struct ParameterDescriptor;
struct PosteriorSummary;
struct DiagnosticsOptions;

// A request to build one output table; the caller zeroes it before setting the fields
// and keeps it.
struct TableRequest {
    uint32_t tableId;    // TableId: the status of the table's title message
    void* argument;      // meaning by table (the builder's contract says which)
    uint8_t keep;        // a table whose disposition ends up TABLE_DISP_DEFAULT stays in the set
    uint8_t buildOnly;   // build and return it: no hand-over to the client, no release
};

// A table builder: the new table, or null when it cannot be built (a builder that
// gives a table up releases what it made and reports nothing).
using TableBuilder = Table* (*)(EngineInstance* instance, const TableRequest* request);

// The instance's table set, the table service loaded and the set made (with the
// given first word of its TableSetSpec: 1, or 0 for the posterior sample's) on first
// use. Null on failure.
TableSet* tabTableSet(EngineInstance* instance, uint32_t setKind);

// Creates a named table with the title of message `titleId`, loading the table
// service and making the table set on first use. With id 0, or an id whose text takes
// arguments, the title is the text the caller left in the state's text buffer
// (`textLength` units; none when 0). Null on failure.
Table* tabCreateTable(EngineInstance* instance, const char16_t* name, uint32_t titleId);

// Length in units of the longest formatted text among the statuses (zeros skipped).
int64_t tabMaxMessageWidth(EngineInstance* instance, const int32_t* statuses, int32_t count);

// Formats the catalog text of the status into the column's current cell: 0 or the
// setter's result; -1 without a column or setter; 0 for an empty text (cell untouched).
int32_t tabSetCellFromMessage(EngineInstance* instance, TableColumn* column, int32_t status);

// The catalog text of a status in the state's text buffer, terminated; null when it
// cannot be formatted or is empty.
char16_t* tabMessageText(EngineState* state, int32_t status);

// Units of a buffer that holds every reason of a degenerate end.
inline constexpr int64_t TAB_DEGENERATE_REASON_UNITS = 200;
// The reasons of the DegenerateEnd bits (engine/fit_result.h), each a catalog text,
// joined by "; " into `out` (at most `room` units, not terminated): the length, 0 when
// no reason can be formatted.
int64_t tabFormatDegenerateReasons(EngineState* state, uint8_t bits, char16_t* out, int64_t room);

// The note that the criteria of a table leave out `constant`, the -2 log L of the used
// rows outside the support of every response model (FitResult::outsideConstant), with
// those rows; nothing for a constant of 0 or a note that cannot be formatted.
void tabAddOutsideSupportNote(EngineState* state, Table* table, double constant);

// Resets the current row of the table (doubles to the dot-underscore missing value,
// text to blanks) and, for an effect, sets the class-level cells of its classification
// variables at the effect's level. 0, or -1 for a null table.
int32_t tabFillMissingCells(EngineInstance* instance, ModelRecord* model, Table* table, const DesignEffect* effect,
                            int32_t levelIndex);

// The table id of a table name (length 0: NUL-terminated), or 0. Every table that
// has an id here is also found by the name it carries.
uint32_t tabIdFromName(EngineState* state, const char16_t* name, uint64_t length);

// The name the table built for an id that tabIdFromName gives carries (for the
// Hessian's id "Hessian", although a host asks for it as "Hess"); null for other ids.
const char16_t* tabTableName(uint32_t tableId);

// The status of the display name of the model's distribution, or 0.
uint32_t tabDistributionLabel(const ModelRecord* model);

// Template index of a table id (with id 0, TPL_PARM for "ParameterEstimates").
uint32_t tabTemplateOf(uint32_t id, const char16_t* name);

// ---------------------------------------------------------------------------
// The dispatcher and the hand-over (dispatch.cpp, handover.cpp).
//
// Every table the engine makes on its own initiative or on the host's request goes
// through tabBuild:
// - With OPT_NO_TABLES in the option copy's flags nothing happens: null, nothing timed.
// - The builder of the request's tableId makes the table. A ParameterEstimates table
//   gets the request's model as its ownerModel, a MixingProbs table the probability
//   model.
// - With timing enabled in the thread options, the build is added to the Timing row
//   "Result accumulation"; the taskStart of a step around the build is kept.
// - Unless the request is build-only, the engine runs a fit for getTable, or the
//   client has no deliverTable, the table is delivered; a TABLE_DISP_DEFAULT answer
//   asks the table itself (query code 4).
// - A build-only table stays in the set. Otherwise the table is released on
//   TABLE_DISP_RELEASE or TABLE_DISP_STOP, and on TABLE_DISP_DEFAULT without `keep`;
//   any other answer keeps it. TABLE_DISP_STOP also sets OPT_NO_TABLES for the rest
//   of the instance's life.
// Returns the table, or null when none was built or it was released.
Table* tabBuild(EngineInstance* instance, const TableRequest* request);

// The same road with the given builder in place of the one of the request's id
// (null: no table), for a builder reached other than through the id.
Table* tabBuildWith(EngineInstance* instance, const TableRequest* request, TableBuilder builder);

// The tables the data reading keeps once the levels are read: the model information,
// the class levels, and the response profile of a levelized response.
void tabBuildReadTables(EngineInstance* instance);

// The builder of a table id. Every id without a builder in this build, whether it
// names a table whose builder comes later or no table at all, gets tabNotAvailable.
TableBuilder tabBuilderOf(uint32_t tableId);

// The one answer for a table that cannot be built here: no table.
Table* tabNotAvailable(EngineInstance* instance, const TableRequest* request);

// ---------------------------------------------------------------------------
// Helpers of the builders (columns.cpp).

// Adds a column from a zero-filled ColumnSpec: UTF-16 name, the catalog text of
// `label` (0, or a text that cannot be formatted or is empty: no label), type and
// width, and the value that qualifies the column (null: none; the service copies it).
// The label passes through the state's text buffer. Null when the table has no
// addColumn or the service refuses the column.
TableColumn* tabAddColumn(EngineInstance* instance, Table* table, const char16_t* name, uint32_t label,
                          uint32_t type, int64_t width, const double* columnValue = nullptr);

// A double column's name and the message of its label.
struct NumberColumn {
    const char16_t* name;
    uint32_t label;  // message number
};
// Adds `count` double columns (width 8) in order into `columns`: false at the first the
// service refuses (the later ones are not added).
bool tabAddNumberColumns(EngineInstance* instance, Table* table, const NumberColumn* specs, int32_t count,
                         TableColumn** columns);

// Gives a half-built table up: releases it through the instance's table set and
// clears the caller's pointer. Always null, for `return tabGiveUp(...)`.
Table* tabGiveUp(EngineInstance* instance, Table** table);

// The two columns of a description-and-value table.
struct DescrValueColumns {
    TableColumn* descr;
    TableColumn* value;
};

// Adds "Descr" (label "Description", text as wide as the longest of the `count` row
// messages) and "Value" (label "Value", `valueType` of `valueWidth`). False, with
// the columns that were added left in the table, when either cannot be added.
bool tabAddDescrValueColumns(EngineInstance* instance, Table* table, const int32_t* rowMessages, int32_t count,
                             uint32_t valueType, int64_t valueWidth, DescrValueColumns* columns);

// One row of a description-and-value table whose Value column is text: the catalog
// message of the description, and the value as a CellKind with its number; CELL_TEXT:
// `value` is the status of a catalog text.
struct DescrValueRow {
    uint32_t message;
    uint32_t kind;
    int64_t value;
};

// Units the Value column needs to hold every row's value in full (at least 1).
int64_t tabDescrValueWidth(EngineInstance* instance, const DescrValueRow* rows, int32_t count);

// Writes and commits the rows: the description's text, then the value (a CELL_INT32
// value is narrowed to 32 bits); an empty slot skips its step.
void tabWriteDescrValueRows(EngineInstance* instance, Table* table, const DescrValueColumns& columns,
                            const DescrValueRow* rows, int32_t count);

// The formatted text of a classification variable's level at `slot` of its level list
// (the level table's position array says where the text lies), without its trailing
// blanks; empty (null text) without a level table or for a slot or position it lacks.
struct LevelText {
    const char* text;
    int64_t length;
};
LevelText tabLevelText(const VariableInfo* variable, int32_t slot);

// ---------------------------------------------------------------------------
// Builders of the data tables that the read requests (class_levels.cpp,
// response_profile.cpp).

// "ClassLevels": with a class-level limit of at least 1, levelizes the first model's
// classification variables that have no levels yet and lists every one that has them
// (name, number of levels, level texts each followed by one blank). A variable with
// at least `limit` levels, or whose list would exceed 32767 characters, shows "not
// printed" and raises the warning of excessive size. Null without a limit, without
// classification variables, when no variable was newly levelized, or on a failure.
Table* tabBuildClassLevels(EngineInstance* instance, const TableRequest* request);

// "ResponseProfile": the levels of the levelized response in profile order with their
// values and frequencies, and, with an analysis name and an event level 0 to 2 that the
// response has, a note naming the modeled event. Null without a levelized response
// with levels, or on a failure.
Table* tabBuildResponseProfile(EngineInstance* instance, const TableRequest* request);

// ---------------------------------------------------------------------------
// Builders of the dispatcher's routes.

// "FitStatistics" (id of "Fit Statistics"): the request's argument is the FitResult.
// Null for a result that did not converge. A Bayesian result has the title "Bayesian
// Fit Statistics" and the average -2 log likelihood, DIC and pD; a maximum-likelihood
// result -2 log likelihood, AIC, AICC, BIC, the Pearson statistic, the unscaled Pearson
// chi-square when it exists, and the effective parameters and components when the run
// has several components or several component counts.
Table* tabFitStatistics(EngineInstance* instance, const TableRequest* request);
// The parameter counts of the information tables (optimization_info.cpp): the mean
// parameters of the response models with effects (per response category of the
// multinomial codes when `perCategory` is set), the scale parameters, and whether the
// thread count is shown (no executor, and the host asked for a number of threads).
int64_t tabMeanParameterCount(const EngineState* state, bool perCategory);
int64_t tabScaleParameterCount(const EngineState* state);
bool tabShowsThreadCount(const EngineState* state);

// "BayesInfo" (title "Bayes Information", bayes_info.cpp): the sampling algorithm, the
// data augmentation of a mixture, the initial values of the chain, burn-in, sample
// size and thinning, the parameters sampled by kind, and the threads. Null without a
// Bayesian state.
Table* tabBayesInformation(EngineInstance* instance, const TableRequest* request);
// "MetropolisAcceptance" (title "Metropolis Acceptance", metropolis_acceptance.cpp): the
// acceptance rate over the sampling iterations and the tuned proposal scale of each
// coefficient block of the Metropolis chain that just ran (worker 0's sampler buffers).
// Null without them or before a sampling iteration.
Table* tabMetropolisAcceptance(EngineInstance* instance, const TableRequest* request);

// "OptInfo": the technique in use, the parameter counts by kind, bounds, linear
// constraints and threads of the current fit set-up. The argument is not read.
Table* tabOptimizationInfo(EngineInstance* instance, const TableRequest* request);

// "GradientCheck" (ids of the initial and final gradient checks): the argument is the
// caller's copy of the analytic gradient, n doubles; the finite differences are the
// FitVector's gradient. One row per parameter: label, current value, analytic and
// finite-difference element and, except in the final check, their absolute and
// relative deviations. Null without an argument, a FitVector or parameter labels.
Table* tabGradientCheck(EngineInstance* instance, const TableRequest* request);
// "HessianCheck" (ids of the initial and final Hessian checks): the argument is the
// caller's packed copy of the analytic Hessian; the finite differences are the
// optimizer's packed matrix. One row per element of the lower triangle, row by row:
// both parameters as "label, component", the two values and their deviations. Null
// without an argument, a FitVector, parameter labels or the optimizer's matrix.
Table* tabHessianCheck(EngineInstance* instance, const TableRequest* request);

// The random-start tables (random_start_tables.cpp); both need an enabled
// RandomStartOptions block, else null.
// "RandomStartInfo": the first-stage, second-stage and largest first-stage counts,
// the first-stage criterion, the draws' standard deviation, and the best first- and
// second-stage set numbers of the latest combination (missing when none).
Table* tabRandomStartInfo(EngineInstance* instance, const TableRequest* request);
// "RandomStartConvergence": the argument is the first archived set; one row per set
// of its list: SetID, TopSet (selected), Stage, Converged (status 0 to 9), Objective
// and its values in "Parm_1" ... up to the largest parameter count of the list (the
// dot-underscore missing value past a set's own count). Null without a set.
Table* tabRandomStartConvergence(EngineInstance* instance, const TableRequest* request);

// ---------------------------------------------------------------------------
// Builders that the estimation calls directly.

struct FitResult;
// Judges the convergence of a fit from its optimizer return code: sets the result's
// notConverged, builds its ConvergenceStatus table and, with `report`, hands it over
// (or writes the status to the journal). Gives the result's convergenceTable at the
// end: null after a hand-over, a failure, or when no table was built.
Table* tabReportConvergence(EngineInstance* instance, FitResult* result, uint8_t report);
// Whether the current fit stopped on separated data (the convergence report's test): a
// model of two outcomes whose -2 log likelihood lies below what any finite estimates
// give some observation, so that the likelihood approaches its supremum only as the
// estimates grow without end.
bool tabSeparatedFit(const EngineState* state);

// ---------------------------------------------------------------------------
// Builders of the parameter-estimate tables (parameter_estimates.cpp,
// mixing_probabilities.cpp); the dispatcher reaches them by table id.

// The ParameterEstimates table of a response model, estimates on the data scale: null
// for a model without parameters, or with neither effects nor a scale, and when the
// fit's blocks or a column cannot be had.
Table* tabBuildParameterEstimates(EngineInstance* instance, ModelRecord* model);

// The MixingProbs table of the probability model: null without one.
Table* tabBuildMixingProbabilities(EngineInstance* instance);

// ---------------------------------------------------------------------------
// Builder of the constraints table (constraints_table.cpp).

// The "Constraints" table (title "Linear Constraints at Solution") of the current fit:
// one row per constraint row of the optimizer, in its numbering, with the row's label
// (a "Label" column only when some row has one), its terms per component written out
// ("Component" columns k = 1 .. one past the largest component of a parameter that
// some row uses), the operator and right-hand side as the host gave them (a structural
// row reads " = " and 0; an operator code above CON_GE reads " >="), and "Yes" or "No"
// for the optimizer's active flag at the current point (the active-set request). Null,
// with nothing reported, without a constraint set, its rows or an optimizer, when the
// request fails or flags no row, or when the scratch, the table or a column cannot be
// had (the table is given up).
Table* mleBuildConstraintsTable(EngineInstance* instance);

// ---------------------------------------------------------------------------
// Parameter positions and the rows of parameter-indexed tables (parameter_rows.cpp).
//
// A parameter position is a design column of a model in one component (and response
// category), or one scale parameter; columns the sweep found not estimable have
// positions too, so every table shows the full design. Over the models in list order:
// - the probability model: for each component c = 1 .. K-1, one position per column
//   of its design;
// - a constant or uniform model: none;
// - any other model: component by component, its category sets (the response
//   categories less one for the multinomial and Dirichlet-multinomial codes, else
//   one), each one position per design column; with means shared by all components
//   only the first component's sets. Then one scale position per component, or one
//   when the scale is shared.

// The link between positions and estimated parameters, from the caller's pool.
struct ParameterIndexMap {
    int32_t count;                 // positions
    int32_t* estimatedIndex;       // per position its parameter among the estimated ones, -1 when
                                   // the column is not estimable; null when all are (identity)
    uint8_t* estimableColumn;      // 1 for an estimable design column, 0 otherwise and for scales
    int32_t* levelIndex;           // the column's index within its effect; 0 for scales
    const DesignEffect** effect;   // the column's effect; null for scales
    ModelRecord** model;           // the position's model
};

// The working record of one walk over the positions, zeroed before the walk.
struct ParameterRowCursor {
    TableColumn* firstValueColumn;          // the first column after the leading ones
    int32_t component;                      // the component number the row shows
    int32_t valueCount;                     // repeated value columns or rows
    int32_t levelIndex;                     // the column's index within the effect, -1 before the first
    int32_t positionInBlock;                // the column's index within the block
    int32_t estimatedIndex;                 // -1 for a column that is not estimable
    const DiagnosticsOptions* diagnosticsFlags;
    ModelRecord* model;
    const ParameterDescriptor* descriptor;  // null when not estimable
    TableColumn* parameterColumn;           // "Parameter"
    TableColumn* effectColumn;              // "Effect", the column after it
    const DesignEffect* effect;             // null in scale rows
    const PosteriorSummary* summary;        // null without one
    const double* alphaList;                // the interval levels of the posterior intervals
    uint8_t classColumns;                   // classification-variable columns exist
    uint8_t advance;                        // writing the leading cells moves to the next column
    int32_t response;                       // response category number (TPL_PARMMAPRS)
};

// The positions of the model set. With `fullMap` 0 only `count`, plus
// `estimatedIndex` when some model is not of full rank; otherwise every array (and
// `estimatedIndex` under the same condition). Estimable columns and every scale
// position take consecutive numbers in position order. Null when an allocation
// fails (what was allocated stays in the pool).
ParameterIndexMap* tabBuildParameterMap(EngineInstance* instance, Pool* pool, uint8_t fullMap);

// Adds the leading columns: "ModelNo", "Label", "Component", "Response" (template
// TPL_PARMMAPRS only), "Parameter", "Effect" and one column per classification
// variable of the model set (shared by all models that use it, kept in the variable's
// entry slot). Gives the Parameter column and whether class columns exist. 0, or the
// status of message 1 when a column, a name buffer or the work pool cannot be made
// (not reported; the caller gives the table up).
Status tabAddLeadingColumns(Table* table, TableColumn** parameterColumn, uint8_t* classColumns);

// Writes the rows of every position, by the table's template. `estimatedIndex`:
// per position its estimated-parameter index, or null for the identity.
void tabWriteParameterRows(EngineInstance* instance, Table* table, TableColumn* parameterColumn,
                           TableColumn* firstValueColumn, const int32_t* estimatedIndex, uint8_t classColumns);

// One parameter position of a walk: the cursor holds its model, component number,
// response category, effect (null for a scale) and column within its block;
// `position` counts the positions from 0 in the order of the index map.
using ParameterPositionVisitor = void (*)(EngineInstance* instance, Table* table, ParameterRowCursor* cursor,
                                          int32_t position, void* context);

// Visits every position that has a row, in the order of the index map: each design
// column of the blocks whose design has effects, and each scale position. The cursor's
// own fields (columns, flags) are left as the caller set them.
void tabVisitParameterPositions(EngineInstance* instance, Table* table, ParameterRowCursor* cursor,
                                ParameterPositionVisitor visit, void* context);

// Writes the leading cells of the cursor's position into the current row: the row is
// reset first (doubles dot-underscore, text blank), then ModelNo, Label, Component,
// Response, Parameter and Effect, then the classification levels of the effect level.
void tabWriteLeadingCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor);

// Writes one row of a parameter-indexed table: the leading cells, the value cells of
// the table's template, commitRow. A template without value cells writes nothing.
// The parameter maps name an estimated parameter "Parm_" and its 1-based number.
void tabFillParameterRow(EngineInstance* instance, Table* table, ParameterRowCursor* cursor);

// The value cells of the prior and posterior templates (posterior_cells.cpp): the
// leading cells, the values of the cursor's position from its first value column on,
// commitRow; the posterior intervals write one such row per interval level (none
// without levels), the rows after the first repeating the position. A template
// without value cells writes nothing.
void tabFillValueCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor);

// A table with one row per parameter position (parameter_map.cpp): created with the
// name and title id, its leading columns, then the columns `addOwnColumns` adds with
// the caller's `context` (the first of them is the first value column; false gives
// the table up), then the rows, positions mapped by the state's parameterIndexMap or
// by one made for this table in a temporary pool, released on every path. Null when
// any step fails.
using ParameterTableColumns = bool (*)(EngineInstance* instance, Table* table, const void* context);
Table* tabBuildParameterTable(EngineInstance* instance, const char16_t* name, uint32_t tableId,
                              ParameterTableColumns addOwnColumns, const void* context = nullptr);
// "ParameterMap" of the random starts (title "Parameter Mapping for Random Start
// Convergence Table"): the leading columns with "Response", and "Name" giving each
// estimated parameter's column name in the Random Start Convergence table.
Table* tabRandomStartParameterMap(EngineInstance* instance, const TableRequest* request);
// "ParameterMap" of the posterior sample (title "Parameter Mapping for Posterior
// Output Data Set"): the leading columns without "Response", and "Name" giving each
// estimated parameter's column name "Parm_<n>" in the posterior sample.
Table* tabPosteriorParameterMap(EngineInstance* instance, const TableRequest* request);

// The prior and posterior tables of a Bayesian fit (posterior_tables.cpp), by the
// request's id: "PriorInfo" (the prior distribution, its mean and variance, the
// initial value), "PostSummaries" (samples, mean, standard deviation, one quantile
// column per percentile of the diagnostics options carrying its probability, named
// "Median" or "Q(p)" by it),
// "AutoCorr" (a column per lag of the statistics object), "PostIntervals" (a row per
// interval level: alpha and the equal-tail and HPD limits as the options ask),
// "Geweke", "Raftery", "Heidelberger", "ESS" (with a "SigAutoCorr" column and a note
// when some parameter's autocorrelation remained significant) and "MCSE". Null
// without a Bayesian state for the summaries, autocorrelations, intervals and ESS,
// without lags or interval levels for their tables, for another id, and when the
// table cannot be built (given up, any temporary map released).
Table* tabPosteriorTable(EngineInstance* instance, const TableRequest* request);

// Helpers shared with the builders that show parameters in their own columns.

// (The class levels themselves come from engLoadClassLevels, engine/levelize.h.)

// Resets the cells of the current row that live in the row buffer: doubles to the
// dot-underscore missing value, text to blanks; integers are left alone.
void tabResetRowCells(Table* table);

// Sets the class-level cells of the effect's classification variables at level
// `levelIndex` (the columns kept in the entries' slots); a level out of range or a
// variable without levels gives the missing cell of the column's type.
void tabSetClassLevelCells(Table* table, const DesignEffect* effect, int32_t levelIndex);

// The Effect text of a model's scale rows: the name of its distribution's scale parameter
// ("Variance" for a normal model, "Shape" for a gamma, ...; engine/distributions.h); for
// a distribution whose scale has no other name, "Scale Parameter" when the design has
// effects, else "Scale" (a status).
uint32_t tabScaleEffectMessage(const ModelRecord* model);

// ---------------------------------------------------------------------------
// Descriptive tables of a run (model_information.cpp, observation_counts.cpp).

// "ModelInfo" (title "Model Information"): the data, the roles of the variables, the
// model type, distribution, component counts, link, estimation method and seed.
Table* tabBuildModelInfo(EngineInstance* instance);

// "NObs" (title "Number of Observations"): observations read and used, sums of
// frequencies, events and trials, each row also carrying the four totals.
Table* tabBuildObservationCounts(EngineInstance* instance);

// ---------------------------------------------------------------------------
// The matrix tables (matrix_tables.cpp): a packed symmetric matrix over the estimated
// parameters shown over the parameter positions of the model set. The table's id says
// what it shows:
// - "Cov" (title of the covariance, or of the posterior covariance): the matrix;
// - "CovI" (its inverse, or the posterior's): the inverse by sweeping, with zero rows
//   and columns for the pivots that cannot be swept;
// - "Corr" (correlations, or posterior correlations): each element over the square
//   root of its two diagonal elements;
// - "Hessian": the matrix.
// Columns: the leading columns of the parameter tables, then one double "Col<k>" per
// position. One row per position with its leading cells; a scale row's Effect reads
// "Scale Parameter" (or "Scale" for a design without effects).
//
// The matrix order is the current fit's parameter count, bounded by the optimizer's
// matrix order when the matrix is the optimizer's own; no element outside it is read.
// The positions are those of the state's index map when it has one, else of a map made
// for the call. Null, with nothing built, for a null matrix, an id that is no matrix
// table, no fit laid out, or no position; null, the table given up, when the scratch,
// the map, a column or the row buffer cannot be had, or the inverse would need more
// than MATRIX_TABLE_MAX_BYTES.
Table* tabBuildMatrixTable(EngineInstance* instance, uint32_t tableId, const double* matrix);

inline constexpr double MATRIX_TABLE_MAX_BYTES = 2104533974.06;

// ---------------------------------------------------------------------------
// Values of the matrix tables over the parameter positions (matrix_tables.cpp).
//
// M is a packed symmetric n x n matrix over the estimated parameters (numeric/sweep.h).
// `estimatedIndex` gives per position its parameter, or -1 for a design column swept
// out as not estimable; null means position r is parameter r. A swept-out position
// reads 0; an index that names no parameter of M reads MISSING_DOT.

// Replaces M by its inverse on the pivots that can be swept, with zero rows and
// columns for the others. Pivot k is swept when its diagonal exceeds `tolerance`
// times its original absolute value (`tolerance` itself for a zero diagonal).
// `flags` holds n bytes, `work` 2n doubles.
void tabInvertBySweeping(double* packed, int32_t n, double tolerance, char* flags, double* work);

// The diagonal element of a position's parameter: 0 when swept out.
double tabMatrixDiagonal(const double* packed, int32_t n, const int32_t* estimatedIndex, int32_t position);

// The `positions` cells of a position's row: M(g, index[l]) for g the row's parameter.
void tabMatrixRowCells(const double* packed, int32_t n, const int32_t* estimatedIndex, int32_t positions,
                       int32_t position, double* cells);

// The level below which a parameter's variance counts as zero in the correlations:
// `tolerance` times the parameter's squared estimate (on the matrix's scale; the matrix
// tables take the estimates on the data scale) where that is below 1, else
// `tolerance` itself (also for a missing estimate or one whose square is not finite).
// Parameters of size 1 or more keep the fixed level; a smaller parameter's variance is
// judged on its own scale, so that a slope in units far too large keeps its
// correlations. The level of one parameter never depends on another's variance, so no
// poorly determined parameter hides the correlations of the rest; an estimate of
// exactly 0 has the level 0 (only a variance that is not positive counts as zero).
double tabVarianceZeroLevel(double estimate, double tolerance);

// Rescales a row to correlations with the positions' diagonals: a row whose variance
// is not positive or below its zero level becomes a unit row (1 on its own cell), a
// column whose variance is such reads 0, a missing variance gives MISSING_DOT.
void tabCorrelationRow(double* cells, int32_t positions, int32_t position, const double* diagonal,
                       const double* zeroLevel);

// ---------------------------------------------------------------------------
// Tables of the mixture's components and of the comparison of the fitted component
// counts (component_evaluation.cpp, component_tables.cpp). Each reads the state
// alone, gives null without what it shows, and gives a half-built table up.

// "CompEvaluation": one row per FitResult in list order (ModelID, K, EffK, NParm,
// Npeff, then M2LogL, AIC, AICC, BIC, Pearson and MaxGrad, or in a Bayesian run the
// average M2LogL and DIC); a fit that did not converge shows its likelihood-based
// criteria missing. The note names the best model and the criterion that chose it,
// mentions the missing values when a fit did not converge, or says that no best
// model was found; a note that cannot be formatted is left out. Null without results.
Table* tabBuildComponentEvaluation(EngineInstance* instance);

// "CritExtreme": one row per FitResult (its K and criteria), one row with each
// criterion's smallest value over the converged fits and the K of the earliest fit
// that has it, and one row with the best fit's K; every other cell missing. DIC is
// read from sampled fits only and the largest gradient from maximum-likelihood fits
// only. Null without results.
Table* tabBuildCriterionExtremes(EngineInstance* instance);

// "CompInfo": with OPT2_COMPONENT_INFO, one row per component of the current fit,
// walking worker 0's component blocks (a component of the multinomial family takes
// its category blocks, any other one block, and every step moves at least one block):
// the model, whether its means and scale vary, the mixing probability under constant
// mixing of several components, and the component's log likelihood summed over the
// workers. Null without the option or without blocks.
Table* tabBuildComponentInfo(EngineInstance* instance);

// "CompDescription": one row per FitResult with its ModelID and each response model's
// number of components (a column per response model, named by its label; missing
// where the result kept no counts). Marks the best fit as described. Null without
// results.
Table* tabBuildComponentDescription(EngineInstance* instance);
