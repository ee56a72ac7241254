// What the two tables of parameter estimates share (the ParameterEstimates table of a
// response model and the MixingProbs table of the probability model): the walk over a
// design's columns with their effects, the classification-variable columns, and the
// Wald statistics of one estimate with their cells.
//
// Conventions:
// - Parameter values and covariances are those of the current fit, read from the
//   FitVector and the state's packed covariance (lower triangle by rows); a position
//   outside the vector reads as MISSING_DOT.
// - A Wald row has estimate b, variance v and the normal quantile z of the model's
//   alpha: s = sqrt(v) for v > 0, 0 for v <= 0, missing with v; ZValue = b / s for
//   s > 0; ProbZ = Pr(chi-square(1) > ZValue^2), the two-sided normal p-value; limits
//   b -/+ z s. A missing input gives missing outputs (MISSING_DOT).
// - The classification columns of a table live in the column slots of the design's
//   class entries while the table is built; the builder clears them again before it
//   returns, so that no slot outlives its table.
#pragma once
#include <cstdint>

#include "host/data_source.h"
#include "host/table_service.h"

struct EngineInstance;
struct EngineState;
struct ModelRecord;

// ---------------------------------------------------------------------------
// Design columns and their effects.

// The effect of the current design column and the column's index within it. Start
// with tabStartEffects, then call tabAdvanceEffects once per column j = 0, 1, ...
struct EffectCursor {
    const DesignEffect* effect;
    int32_t level;  // -1 before the first column
};

void tabStartEffects(const DesignInfo* design, EffectCursor* cursor);
void tabAdvanceEffects(EffectCursor* cursor, int32_t column);

// Length in units of the longest effect name of the design (0 without effects).
int64_t tabLongestEffectName(const DesignInfo* design);

// ---------------------------------------------------------------------------
// Classification-variable columns.

// The design has a class list with entries and some effect has classification
// variables: the table shows one column per classification variable.
bool tabDesignHasClassColumns(const DesignInfo* design);

// Gets the design's classification variables ready for their columns. The design's
// class list becomes the state's classification variables when `record` is set or the
// engine has no work pool yet; the work pool is created when missing; every entry
// without a level table gets its levels (in the work pool); every column slot of the
// design's entries is cleared. False when the work pool cannot be made.
bool tabPrepareClassVariables(EngineInstance* instance, const DesignInfo* design, bool record);

// Adds one column per classification variable, in the order of the effects and of
// their variables (a variable used by several effects gets one column): named after
// the variable, COL_DOUBLE for a numeric one, else COL_TEXT, as wide as its stored
// values, no label. The column is kept in the entry's slot. False on a failure.
bool tabAddClassColumns(EngineInstance* instance, Table* table, const DesignInfo* design);

// Clears the column slots of the design's class entries.
void tabClearClassColumns(const DesignInfo* design);

// ---------------------------------------------------------------------------
// Estimates and their Wald statistics.

// A fit is laid out: the FitVector's values are worker 0's parameters. A reset
// releases the workspace, and with it the values the vector pointed at.
bool tabFitIsCurrent(const EngineState* state);

struct ParameterDescriptor;
// The descriptor of parameter p in worker 0's workspace, or null.
const ParameterDescriptor* tabDescriptorOf(const EngineState* state, int64_t p);

// Parameter p of the current fit, or MISSING_DOT outside the vector.
double tabParameterValue(const EngineState* state, int64_t p);
// Covariance element (i, j) of the estimates, or MISSING_DOT without a covariance or
// outside the vector.
double tabCovarianceAt(const EngineState* state, int64_t i, int64_t j);

// z = Phi^-1(1 - alpha/2), as -Phi^-1(alpha/2), for a model that shows confidence
// limits; MISSING_DOT for an alpha outside (0, 1); 0 for a model without limits.
double tabWaldQuantile(const ModelRecord* model);

struct WaldStatistics {
    double estimate;
    double stdErr;
    double zValue;
    double probZ;
    double lower;
    double upper;
};

WaldStatistics tabWaldStatistics(double estimate, double variance, double quantile);

// The Estimate column and, as the table shows them, StdErr, ZValue and ProbZ (with a
// covariance) and Lower and Upper (with limits). A column the table does not show is
// null.
struct WaldColumns {
    TableColumn* estimate;
    TableColumn* stdErr;
    TableColumn* zValue;
    TableColumn* probZ;
    TableColumn* lower;
    TableColumn* upper;
};

// Adds an unlabelled pair of confidence-limit columns of doubles. False when either
// cannot be added.
bool tabAddLimitColumns(EngineInstance* instance, Table* table, const char16_t* lowerName,
                        const char16_t* upperName, TableColumn** lower, TableColumn** upper);

// Adds the columns, the estimate labelled with the text of `estimateLabel`. False
// when a column cannot be added.
bool tabAddWaldColumns(EngineInstance* instance, Table* table, uint32_t estimateLabel, bool covariance, bool limits,
                       WaldColumns* columns);

// Sets a double cell; a null column or setter skips it.
void tabSetDouble(TableColumn* column, double value);
// Sets an integer cell; a null column or setter skips it.
void tabSetInteger(TableColumn* column, int32_t value);
// Sets a text cell from UTF-16 text; a null column, setter or text skips it.
void tabSetWide(TableColumn* column, const char16_t* text, int64_t length);

// Sets the descriptor's label of parameter p as a text cell; nothing without a label.
void tabSetDescriptorLabel(TableColumn* column, const EngineState* state, int64_t p);
// Ends the current row; an empty slot skips it.
void tabCommitRow(Table* table);

// The estimate and every statistic the table shows.
void tabSetWaldCells(const WaldColumns& columns, const WaldStatistics& statistics);
// The estimate and the standard error, with every other statistic the table shows set
// to `fill` (rows whose test and limits do not apply).
void tabSetWaldFilled(const WaldColumns& columns, double estimate, double stdErr, double fill);
