// Columns of the result tables with their catalog labels, the description-and-value
// column pair, and giving up a table whose building failed.
#include "tables/tables.h"

#include "catalog/messages.h"
#include "engine/state.h"

TableColumn* tabAddColumn(EngineInstance* instance, Table* table, const char16_t* name, uint32_t label,
                          uint32_t type, int64_t width)
{
    if (!table || !table->ops || !table->ops->addColumn) return nullptr;
    ColumnSpec spec{};
    spec.name = name;
    spec.type = type;
    spec.width = width;
    // The service copies the label, so the shared text buffer may be reused at once.
    if (label != 0) spec.label = tabMessageText(instance->state, static_cast<int32_t>(label));
    return table->ops->addColumn(table, &spec, 0);
}

Table* tabGiveUp(EngineInstance* instance, Table** table)
{
    TableSet* set = instance->state->tableSet;
    if (*table && set && set->ops && set->ops->releaseTable) set->ops->releaseTable(set, 0, 0, table);
    // Without a release slot the table stays in the set until the set goes; the
    // caller is done with it all the same.
    *table = nullptr;
    return nullptr;
}

bool tabAddDescrValueColumns(EngineInstance* instance, Table* table, const int32_t* rowMessages, int32_t count,
                             uint32_t valueType, int64_t valueWidth, DescrValueColumns* columns)
{
    const int64_t descrWidth = tabMaxMessageWidth(instance, rowMessages, count);
    columns->descr = tabAddColumn(instance, table, u"Descr", msgStatus(VARNIX_Col_Descr), COL_TEXT, descrWidth);
    columns->value =
        columns->descr ? tabAddColumn(instance, table, u"Value", msgStatus(VARNIX_Col_Value), valueType, valueWidth)
                       : nullptr;
    return columns->descr && columns->value;
}
