// The "ResponseProfile" table: the levels of a levelized response in profile order,
// with their frequencies, and a note naming the event level that a two-level
// analysis models.
#include "tables/tables.h"

#include <cstring>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/state.h"

namespace {

// Event levels beyond this index get no note.
constexpr int32_t kLastNotedEventLevel = 2;

// The column of the response's values, named after the variable.
TableColumn* addValueColumn(Table* table, const VariableInfo* response)
{
    if (!table->ops || !table->ops->addColumn) return nullptr;
    const bool numeric = response->valueType == VALUE_NUMERIC;
    ColumnSpec spec{};
    spec.byteName = response->name;
    spec.type = numeric ? COL_DOUBLE : COL_TEXT;
    spec.width = numeric ? 8 : response->storedWidth;
    spec.variableColumn = 1;
    return table->ops->addColumn(table, &spec, 0);
}

void setDouble(TableColumn* column, double value)
{
    if (column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

// One row per level: its place in the profile, its value and its frequency.
void fillRows(Table* table, TableColumn* ordered, TableColumn* value, TableColumn* count, const VariableInfo* response)
{
    const LevelTable* levels = response->levelTable;
    const bool numeric = response->valueType == VALUE_NUMERIC;
    const int64_t width = numeric ? 8 : response->storedWidth;
    for (int32_t k = 0; k < levels->levelCount; ++k) {
        const int32_t o = levels->profileOrder ? levels->profileOrder[k] : k;
        if (o < 0 || o >= levels->levelCount) continue;  // no such level to show
        const int32_t place = k + 1;
        if (ordered->ops && ordered->ops->setValues) ordered->ops->setValues(ordered, &place, 1);
        if (levels->storedValues && width > 0) {
            const char* stored = static_cast<const char*>(levels->storedValues) + o * width;
            if (numeric) {
                double v;
                std::memcpy(&v, stored, sizeof v);
                setDouble(value, v);
            } else if (value->ops && value->ops->setBytes) {
                int64_t length = width;
                while (length > 0 && stored[length - 1] == ' ') --length;
                value->ops->setBytes(value, stored, length);
            }
        }
        if (levels->frequencies) setDouble(count, levels->frequencies[o]);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
}

// The note on the modeled event: false when it cannot be formatted.
bool addEventNote(EngineState* state, Table* table, const VariableInfo* response)
{
    const char* analysis = state->options.optionTextA;
    const int32_t event = state->eventLevel;
    // Only an event level the response has is named; another index gives no note.
    if (!analysis || !*analysis || event < 0 || event > kLastNotedEventLevel || event >= response->levelTable->levelCount)
        return true;
    const LevelText text = tabLevelText(response, event);
    int64_t length = 0;
    if (!state->journal ||
        engFormatMessage(state->journal, msgStatus(VARNIX_RESPPROFILE_NOTE), state->textBuffer, TEXT_BUFFER_UNITS - 1,
                         &length, static_cast<int32_t>(std::strlen(analysis)), analysis, response->nameLength,
                         response->name, static_cast<int32_t>(text.length), text.text ? text.text : "") != 0)
        return false;
    state->textLength = length;
    if (table->ops->addNote) table->ops->addNote(table, state->textBuffer, length);
    return true;
}

}  // namespace

Table* tabBuildResponseProfile(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const VariableInfo* response = state->responseVariable;
    // Without its level table a levelized response has no levels to show.
    if (!response || !response->levelized || !response->levelTable) return nullptr;

    Table* table = tabCreateTable(instance, u"ResponseProfile", msgStatus(VARNIX_Resp_Label));
    if (!table) return nullptr;
    TableColumn* ordered = tabAddColumn(instance, table, u"OrderedValue", 0, COL_INT, 4);
    TableColumn* value = ordered ? addValueColumn(table, response) : nullptr;
    TableColumn* count = value ? tabAddColumn(instance, table, u"Count", 0, COL_DOUBLE, 8) : nullptr;
    if (!count) return tabGiveUp(instance, &table);
    fillRows(table, ordered, value, count, response);
    if (!addEventNote(state, table, response)) return tabGiveUp(instance, &table);
    return table;
}
