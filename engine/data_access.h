// Access to the host's data source. Every per-observation access goes through one of
// these shims: the execution override's slot when one is installed, else the data
// source's operation, else a fixed value. A walk over the observations takes the same
// choice once, when it starts (EngRowCalls below).
#pragma once
#include <cstdint>

#include "engine/models.h"
#include "host/data_source.h"
#include "host/status.h"

struct EngineState;
struct EngineInstance;

Status engFirstObservation(EngineInstance* instance);
int32_t engNextObservation(EngineInstance* instance);
Status engLoadEffectValues(EngineInstance* instance, ModelRecord* model);
Status engExpandDesignRow(EngineInstance* instance, ModelRecord* model);
VariableInfo* engGetVariableLevels(EngineInstance* instance, DesignInfo* design, uint64_t zero1, uint64_t zero2,
                                   int32_t variableIndex, Pool* pool);
VariableInfo* engGetVariableByRole(EngineInstance* instance, uint64_t zero1, int32_t role, int32_t index,
                                   uint64_t zero2);
Status engCountObservations(EngineInstance* instance, uint64_t* count);
// Reads a block of rows at once through the data source's optional operation, which
// may run on several threads at once: its status, or HOST_NO_OPERATION when the
// source has none or an override is installed (whose walks go row by row), so that
// the caller keeps to the row-by-row calls.
Status engReadRows(EngineInstance* instance, RowBlock* block);
Status engBindDesignRow(EngineInstance* instance, ModelRecord* model);
// Withdraws the binding of the model's design row from the data source (option 16 with
// a null value), so that the source keeps no pointer into a model about to go. Never
// offered to an override: the source must forget the engine's address whoever bound it.
void engUnbindDesignRow(EngineState* state, ModelRecord* model);

// The row calls of one walk over the observations, taken once when the walk starts:
// the data source's own operations when no override is installed (then called
// straight, without asking for the override again at every row), else the shims,
// which ask it. Each call gives what the shim of the same name would; an override
// installed while a walk runs takes the calls of the next walk.
struct EngRowCalls {
    EngineInstance* instance = nullptr;
    DataSource* source = nullptr;  // null: every call goes through the shims
    int32_t (*next)(DataSource* source) = nullptr;
    Status (*load)(DataSource* source, DesignInfo* design, uint64_t zero) = nullptr;
    Status (*expand)(DataSource* source, DesignInfo* design, uint64_t zero1, uint64_t zero2) = nullptr;
};

// The calls for the rows of a walk, taken when it starts (after `engFirstObservation`).
EngRowCalls engRowCalls(EngineInstance* instance);

inline int32_t engNextRow(const EngRowCalls& calls)
{
    if (!calls.source) return engNextObservation(calls.instance);
    return calls.next ? calls.next(calls.source) : 0;
}

inline Status engLoadRow(const EngRowCalls& calls, ModelRecord* model)
{
    if (!calls.source) return engLoadEffectValues(calls.instance, model);
    return calls.load ? calls.load(calls.source, model->spec.design, 0) : HOST_NO_OPERATION;
}

inline Status engExpandRow(const EngRowCalls& calls, ModelRecord* model)
{
    if (!calls.source) return engExpandDesignRow(calls.instance, model);
    return calls.expand ? calls.expand(calls.source, model->spec.design, 0, 0) : HOST_NO_OPERATION;
}

// The data source of the instance and its table, or null.
DataSource* engDataSource(const EngineState* state);
DataSourceOps* engDataSourceOps(const EngineState* state);
