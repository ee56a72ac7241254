// Columns of the result tables with their catalog labels, the description-and-value
// column pair with its rows, and giving up a table whose building failed.
#include "tables/tables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "catalog/messages.h"
#include "engine/state.h"

// Null comes back when the table offers no way to add columns, so a caller needs only one test per
// column. A label of 0 leaves the spec's label at its zero initial value.
TableColumn* tabAddColumn(EngineInstance* instance, Table* table, const char16_t* name, uint32_t label,
                          uint32_t type, int64_t width, const double* columnValue)
{
    if (!table || !table->ops || !table->ops->addColumn) return nullptr;
    ColumnSpec spec{};
    spec.name = name;
    spec.type = type;
    spec.width = width;
    spec.columnValue = columnValue;
    // The service copies the label, so the shared text buffer may be reused at once.
    if (label != 0) spec.label = tabMessageText(instance->state, static_cast<int32_t>(label));
    return table->ops->addColumn(table, &spec, 0);
}

// Columns are added in the order of `specs` and the first failure ends the loop, leaving later
// entries of `columns` unwritten; use them only after true.
bool tabAddNumberColumns(EngineInstance* instance, Table* table, const NumberColumn* specs, int32_t count,
                         TableColumn** columns)
{
    for (int32_t c = 0; c < count; ++c)
        if (!(columns[c] = tabAddColumn(instance, table, specs[c].name, msgStatus(specs[c].label), COL_DOUBLE, 8)))
            return false;
    return true;
}

// The null result lets a builder give up and return in one statement. Clearing the caller's
// pointer also serves a builder that still has cleanup to do before it returns that pointer.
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
    // The width comes from the messages passed in, not from the rows written later, so a caller
    // can list descriptions it may leave out and keep the column's width steady.
    const int64_t descrWidth = tabMaxMessageWidth(instance, rowMessages, count);
    columns->descr = tabAddColumn(instance, table, u"Descr", msgStatus(VARNIX_Col_Descr), COL_TEXT, descrWidth);
    columns->value =
        columns->descr ? tabAddColumn(instance, table, u"Value", msgStatus(VARNIX_Col_Value), valueType, valueWidth)
                       : nullptr;
    return columns->descr && columns->value;
}

// Text rows count by their message's width, others by their decimal digits with any minus sign:
// counts 2000 and 15 alone give 4. Starting at 1 keeps the width positive without rows.
int64_t tabDescrValueWidth(EngineInstance* instance, const DescrValueRow* rows, int32_t count)
{
    int64_t width = 1;
    for (int32_t i = 0; i < count; ++i) {
        const DescrValueRow& r = rows[i];
        if (r.kind == CELL_TEXT) {
            const int32_t status = static_cast<int32_t>(r.value);
            width = std::max(width, tabMaxMessageWidth(instance, &status, 1));
            continue;
        }
        // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
        char digits[24];
        const int written = std::snprintf(digits, sizeof digits, "%" PRId64, r.value);
        width = std::max<int64_t>(width, written);
    }
    return width;
}

void tabWriteDescrValueRows(EngineInstance* instance, Table* table, const DescrValueColumns& columns,
                            const DescrValueRow* rows, int32_t count)
{
    TableColumn* value = columns.value;
    for (int32_t i = 0; i < count; ++i) {
        const DescrValueRow& r = rows[i];
        tabSetCellFromMessage(instance, columns.descr, static_cast<int32_t>(msgStatus(r.message)));
        if (r.kind == CELL_TEXT) {
            tabSetCellFromMessage(instance, value, static_cast<int32_t>(r.value));
        } else if (value->ops && value->ops->setTyped) {
            // Clamping keeps a large count from wrapping: 3000000000 becomes 2147483647, not a
            // negative number.
            const int32_t narrow = static_cast<int32_t>(std::clamp<int64_t>(r.value, INT32_MIN, INT32_MAX));
            // The setter gets an untyped pointer, so the integer behind it must have the size the
            // kind names.
            value->ops->setTyped(value, r.kind, r.kind == CELL_INT32 ? static_cast<const void*>(&narrow) : &r.value);
        }
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
}
