// Creating output tables through the host's table service, and the small helpers
// every table builder shares.
#pragma once
#include <cstdint>

#include "host/data_source.h"
#include "host/table_service.h"

struct EngineInstance;
struct EngineState;
struct ModelRecord;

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

// Creates a named table with the title of message `titleId` (0: no catalog title),
// loading the table service and making the table set on first use. Null on failure.
Table* tabCreateTable(EngineInstance* instance, const char16_t* name, uint32_t titleId);

// Length in units of the longest formatted text among the statuses (zeros skipped).
int64_t tabMaxMessageWidth(EngineInstance* instance, const int32_t* statuses, int32_t count);

// Formats the catalog text of the status into the column's current cell: 0 or the
// setter's result; -1 without a column or setter; 0 for an empty text (cell untouched).
int32_t tabSetCellFromMessage(EngineInstance* instance, TableColumn* column, int32_t status);

// The catalog text of a status in the state's text buffer, terminated; null when it
// cannot be formatted or is empty.
char16_t* tabMessageText(EngineState* state, int32_t status);

// Resets the current row of the table (doubles to the dot-underscore missing value,
// text to blanks) and, for an effect, sets the class-level cells of its classification
// variables at the effect's level. 0, or -1 for a null table.
int32_t tabFillMissingCells(EngineInstance* instance, ModelRecord* model, Table* table, const DesignEffect* effect,
                            int32_t levelIndex);

// The table id of a table name (length 0: NUL-terminated), or 0.
uint32_t tabIdFromName(EngineState* state, const char16_t* name, uint64_t length);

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

// The builder of a table id. Every id without a builder in this build, whether it
// names a table whose builder comes later or no table at all, gets tabNotAvailable.
TableBuilder tabBuilderOf(uint32_t tableId);

// The one answer for a table that cannot be built here: no table.
Table* tabNotAvailable(EngineInstance* instance, const TableRequest* request);

// ---------------------------------------------------------------------------
// Helpers of the builders (columns.cpp).

// Adds a column from a zero-filled ColumnSpec: UTF-16 name, the catalog text of
// `label` (0, or a text that cannot be formatted or is empty: no label), type and
// width. The label passes through the state's text buffer. Null when the table has
// no addColumn or the service refuses the column.
TableColumn* tabAddColumn(EngineInstance* instance, Table* table, const char16_t* name, uint32_t label,
                          uint32_t type, int64_t width);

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

// ---------------------------------------------------------------------------
// Builders of the dispatcher's routes.

// "FitStatistics" (id of "Fit Statistics"): the request's argument is the FitResult.
// Null for a result that did not converge. A Bayesian result has the title "Bayesian
// Fit Statistics" and the average -2 log likelihood, DIC and pD; a maximum-likelihood
// result -2 log likelihood, AIC, AICC, BIC, the Pearson statistic, the unscaled Pearson
// chi-square when it exists, and the effective parameters and components when the run
// has several components or several component counts.
Table* tabFitStatistics(EngineInstance* instance, const TableRequest* request);
// "OptInfo": the technique in use, the parameter counts by kind, bounds, linear
// constraints and threads of the current fit set-up. The argument is not read.
Table* tabOptimizationInfo(EngineInstance* instance, const TableRequest* request);

// ---------------------------------------------------------------------------
// Builders that the estimation calls directly.

struct FitResult;
// Judges the convergence of a fit from its optimizer return code: sets the result's
// notConverged, builds its ConvergenceStatus table and, with `report`, hands it over
// (or writes the status to the journal). Gives the result's convergenceTable at the
// end: null after a hand-over, a failure, or when no table was built.
Table* tabReportConvergence(EngineInstance* instance, FitResult* result, uint8_t report);
