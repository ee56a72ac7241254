// Creating output tables through the host's table service, and the small helpers
// every table builder shares.
#pragma once
#include <cstdint>

#include "host/data_source.h"
#include "host/table_service.h"

struct EngineInstance;
struct EngineState;
struct ModelRecord;

// A request to build one output table.
struct TableRequest {
    uint32_t id;         // TableId: the status of the table's title message
    void* argument;      // meaning by table
    uint8_t keep;        // keep the table in the table set
    uint8_t buildOnly;   // do not hand it to the client
};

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

// Builds the output table the request names; null when it cannot be built.
Table* tabBuild(EngineInstance* instance, const TableRequest* request);
