/*
 * Routes the engine's requests for observations, variables and design rows either to an installed
 * override or to the host's data source. A pass over the data starts with engFirstObservation;
 * engRowCalls then fixes the route for that pass, and each row is fetched, loaded and expanded
 * through it. Where nobody offers an operation, the row walk answers 0, a variable look-up null,
 * and the other requests an error status. Block reads and the unbinding of a design row do not go
 * through an override's slot.
 */
#include "engine/data_access.h"

#include "engine/override.h"
#include "engine/models.h"

DataSource* engDataSource(const EngineState* state)
{
    return state->options.dataSource;
}

// Null both without a source and for a source without a table, so callers test only this result:
// when it is not null, engDataSource is not null either.
DataSourceOps* engDataSourceOps(const EngineState* state)
{
    DataSource* source = state->options.dataSource;
    return source ? source->ops : nullptr;
}

Status engFirstObservation(EngineInstance* instance)
{
    EngineState* state = instance->state;
    // Counted before the route is chosen, so a pass served by an override, or one without any
    // source, counts too.
    state->sourceRewinds += 1;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::firstObservation)) return slot(instance);
    DataSourceOps* ops = engDataSourceOps(state);
    return ops && ops->firstObservation ? ops->firstObservation(engDataSource(state)) : 0;
}

int32_t engNextObservation(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::nextObservation)) return slot(instance);
    DataSourceOps* ops = engDataSourceOps(state);
    // The same 0 as engNextRow gives for a missing operation, so a walk behaves alike on either
    // route.
    return ops && ops->nextObservation ? ops->nextObservation(engDataSource(state)) : 0;
}

EngRowCalls engRowCalls(EngineInstance* instance)
{
    EngineState* state = instance->state;
    EngRowCalls calls;
    calls.instance = instance;
    DataSourceOps* ops = engDataSourceOps(state);
    // Returning with `source` still null sends every row call back through the shims. Past this
    // line `source` is set, but single operations may still be null, which the inline row
    // functions check.
    if (state->executor || !ops) return calls;
    calls.source = engDataSource(state);
    calls.next = ops->nextObservation;
    calls.load = ops->loadEffectValues;
    calls.expand = ops->expandDesignRow;
    return calls;
}

Status engLoadEffectValues(EngineInstance* instance, ModelRecord* model)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::loadEffectValues)) return slot(instance, model);
    DataSourceOps* ops = engDataSourceOps(state);
    // A missing operation is an error here, unlike in engFirstObservation, so that a row never
    // loaded is not taken for a loaded one.
    return ops && ops->loadEffectValues ? ops->loadEffectValues(engDataSource(state), model->spec.design, 0)
                                        : HOST_NO_OPERATION;
}

Status engExpandDesignRow(EngineInstance* instance, ModelRecord* model)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::expandDesignRow)) return slot(instance, model);
    DataSourceOps* ops = engDataSourceOps(state);
    return ops && ops->expandDesignRow ? ops->expandDesignRow(engDataSource(state), model->spec.design, 0, 0)
                                       : HOST_NO_OPERATION;
}

VariableInfo* engGetVariableLevels(EngineInstance* instance, DesignInfo* design, uint64_t zero1, uint64_t zero2,
                                   int32_t variableIndex, Pool* pool)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::getVariableLevels))
        return static_cast<VariableInfo*>(slot(instance, design, zero1, zero2, variableIndex, pool));
    DataSourceOps* ops = engDataSourceOps(state);
    // Null also stands for a missing operation, so the caller has to test the result before using
    // it.
    return ops && ops->getVariableLevels
               ? ops->getVariableLevels(engDataSource(state), design, zero1, zero2, variableIndex, pool)
               : nullptr;
}

VariableInfo* engGetVariableByRole(EngineInstance* instance, uint64_t zero1, int32_t role, int32_t index,
                                   uint64_t zero2)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::getVariableByRole))
        return static_cast<VariableInfo*>(slot(instance, zero1, role, index, zero2));
    DataSourceOps* ops = engDataSourceOps(state);
    return ops && ops->getVariableByRole ? ops->getVariableByRole(engDataSource(state), zero1, role, index, zero2)
                                         : nullptr;
}

Status engCountObservations(EngineInstance* instance, uint64_t* count)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::countObservations)) return slot(instance, count);
    DataSourceOps* ops = engDataSourceOps(state);
    // The count comes from the source's general query operation. Without it `*count` is not
    // written, so it may be read only after a status of 0.
    return ops && ops->query ? ops->query(engDataSource(state), DS_QUERY_OBSERVATION_COUNT, count, 0)
                             : HOST_BAD_ARGUMENT;
}

Status engReadRows(EngineInstance* instance, RowBlock* block)
{
    EngineState* state = instance->state;
    DataSourceOps* ops = engDataSourceOps(state);
    // Tests for the override itself instead of asking it for a slot: any override at all turns
    // block reads off.
    if (state->executor || !ops || !ops->readRows) return HOST_NO_OPERATION;
    return ops->readRows(engDataSource(state), block);
}

Status engBindDesignRow(EngineInstance* instance, ModelRecord* model)
{
    EngineState* state = instance->state;
    if (auto slot = engOverrideSlot(state, &ExecutorOps::bindDesignRow)) return slot(instance, model);
    DataSourceOps* ops = engDataSourceOps(state);
    // The source receives the address of the model's `designRow` field, not its value, so the
    // model record must stay where it is until engUnbindDesignRow has run.
    return ops && ops->setDesignOption ? ops->setDesignOption(engDataSource(state), model->spec.design,
                                                              DESIGN_OPTION_ROW, &model->designRow, 0)
                                       : HOST_BAD_ARGUMENT;
}

void engUnbindDesignRow(EngineState* state, ModelRecord* model)
{
    DataSourceOps* ops = engDataSourceOps(state);
    // The option's status is dropped, since the unbinding has no way to fail.
    if (ops && ops->setDesignOption && model->spec.design)
        ops->setDesignOption(engDataSource(state), model->spec.design, DESIGN_OPTION_ROW, nullptr, 0);
    // Cleared even when the source could not be told, so that the model keeps no pointer to a row
    // it no longer owns a binding for.
    model->designRow = nullptr;
}
