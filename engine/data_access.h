// Access to the host's data source. Every per-observation access goes through one of
// these shims: the execution override's slot when one is installed, else the data
// source's operation, else a fixed value.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "host/data_source.h"

Status engFirstObservation(EngineInstance* instance);
int32_t engNextObservation(EngineInstance* instance);
Status engLoadEffectValues(EngineInstance* instance, ModelRecord* model);
Status engExpandDesignRow(EngineInstance* instance, ModelRecord* model);
VariableInfo* engGetVariableLevels(EngineInstance* instance, DesignInfo* design, uint64_t zero1, uint64_t zero2,
                                   int32_t variableIndex, Pool* pool);
VariableInfo* engGetVariableByRole(EngineInstance* instance, uint64_t zero1, int32_t role, int32_t index,
                                   uint64_t zero2);
Status engCountObservations(EngineInstance* instance, uint64_t* count);
Status engBindDesignRow(EngineInstance* instance, ModelRecord* model);
// Withdraws the binding of the model's design row from the data source (option 16 with
// a null value), so that the source keeps no pointer into a model about to go. Never
// offered to an override: the source must forget the engine's address whoever bound it.
void engUnbindDesignRow(EngineState* state, ModelRecord* model);

// The data source of the instance and its table, or null.
DataSource* engDataSource(const EngineState* state);
DataSourceOps* engDataSourceOps(const EngineState* state);
