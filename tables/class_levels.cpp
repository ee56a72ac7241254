// The "ClassLevels" table: the classification variables of the first model's design,
// each with its number of levels and the list of its level texts. Building it also
// levelizes those variables, so the table exists only for the read that first does.
#include "tables/tables.h"

#include <algorithm>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/data_access.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/state.h"

namespace {

// A variable whose level list would be longer than this is not printed.
constexpr int64_t kMostValuesWidth = 0x7FFF;

// The variables the table lists: data variables that have their levels.
bool listed(const VariableInfo* v)
{
    return v && v->kindWord == 0 && v->levelTable;
}

// Sum over the levels of (trimmed text + one blank): the width of the Values text.
int64_t valuesWidth(const VariableInfo* v)
{
    int64_t total = 0;
    for (int32_t k = 0; k < v->levelTable->levelCount; ++k) total += tabLevelText(v, k).length + 1;
    return total;
}

// Writes the level texts, each followed by one blank, straight into the Values cell.
void writeValues(TableColumn* column, char* row, const VariableInfo* v)
{
    char* cell = row + column->cellOffset;
    int64_t used = 0;
    for (int32_t k = 0; k < v->levelTable->levelCount; ++k) {
        const LevelText t = tabLevelText(v, k);
        if (used + t.length + 1 > static_cast<int64_t>(column->width)) break;  // the measuring pass sized the cell
        std::copy_n(t.text, t.length, cell + used);
        used += t.length;
        cell[used++] = ' ';
    }
    column->usedWidth = std::max(column->usedWidth, used);
}

struct Columns {
    TableColumn* name;
    TableColumn* levels;
    TableColumn* values;
};

bool addColumns(EngineInstance* instance, Table* table, int64_t nameWidth, int64_t valuesWidth, Columns* c)
{
    c->name = tabAddColumn(instance, table, u"Class", msgStatus(VARNIX_Col_Class), COL_TEXT, nameWidth);
    c->levels = c->name ? tabAddColumn(instance, table, u"Levels", msgStatus(VARNIX_Col_Levels), COL_DOUBLE, 8) : nullptr;
    c->values =
        c->levels ? tabAddColumn(instance, table, u"Values", msgStatus(VARNIX_Col_Values), COL_TEXT, valuesWidth) : nullptr;
    return c->values != nullptr;
}

// The rows, one per listed variable in entry order; false when the table has no row buffer.
bool fillRows(EngineInstance* instance, Table* table, const Columns& c, const uint8_t* notPrinted)
{
    EngineState* state = instance->state;
    TableOps* ops = table->ops;
    char* row = ops->rowBuffer ? static_cast<char*>(ops->rowBuffer(table)) : nullptr;
    if (!row) return false;
    for (int32_t i = 0; i < state->classVariableCount; ++i) {
        const VariableInfo* v = state->classVariables[i] ? state->classVariables[i]->variable : nullptr;
        if (!listed(v)) continue;
        if (c.name->ops && c.name->ops->setBytes) c.name->ops->setBytes(c.name, v->name, v->nameLength);
        const double levels = v->levelTable->levelCount;
        if (c.levels->ops && c.levels->ops->setValues) c.levels->ops->setValues(c.levels, &levels, 1);
        if (notPrinted[i])
            tabSetCellFromMessage(instance, c.values, msgStatus(VARNIX_Clas_notPrint));
        else
            writeValues(c.values, row, v);
        if (ops->commitRow) ops->commitRow(table);
    }
    return true;
}

}  // namespace

LevelText tabLevelText(const VariableInfo* variable, int32_t slot)
{
    const LevelTable* levels = variable ? variable->levelTable : nullptr;
    const int64_t width = variable ? variable->formattedWidth : 0;
    if (!levels || !levels->formattedValues || !levels->levelPosition || width <= 0) return {};
    if (slot < 0 || slot >= levels->levelCount) return {};
    const int32_t position = levels->levelPosition[slot];
    if (position < 0 || position >= levels->levelCount) return {};
    const char* text = levels->formattedValues + position * width;
    int64_t length = width;
    while (length > 0 && text[length - 1] == ' ') --length;
    return {text, length};
}

Table* tabBuildClassLevels(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const int32_t limit = state->options.classLevelLimit;
    if (limit < 1) return nullptr;

    const ModelRecord* first = state->modelsHead;
    const EffectTable* effects = first && first->spec.design ? first->spec.design->effects : nullptr;
    const ClassVariableList* list = effects ? effects->classTable : nullptr;
    if (!list) return nullptr;
    state->classVariableCount = list->count;
    if (list->count <= 0 || !list->entries) return nullptr;
    state->classVariables = list->entries;
    if (!state->workPool && engCreateWorkPool(state) != 0) return nullptr;

    // Levelize the variables that have no levels yet; nothing new, no table.
    int32_t levelized = 0;
    int64_t nameWidth = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const VariableInfo* v = list->entries[i] ? list->entries[i]->variable : nullptr;
        if (!v || v->levelTable) continue;
        const VariableInfo* got = engGetVariableLevels(instance, nullptr, 0, 0, v->variableIndex, state->workPool);
        if (!got || got->kindWord != 0) continue;
        ++levelized;
        nameWidth = std::max<int64_t>(nameWidth, got->nameLength);
    }
    if (levelized == 0) return nullptr;

    const int32_t notPrintedCode = static_cast<int32_t>(msgStatus(VARNIX_Clas_notPrint));
    const int64_t notPrintedLength = tabMaxMessageWidth(instance, &notPrintedCode, 1);
    Pool* pool = state->workPool;
    auto* notPrinted = static_cast<uint8_t*>(pool->allocate ? pool->allocate(pool, uint64_t(list->count), ALLOC_ENGINE)
                                                            : nullptr);
    if (!notPrinted) return nullptr;

    // Measure every listed variable; one whose list is too long is not printed.
    int64_t width = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const VariableInfo* v = list->entries[i] ? list->entries[i]->variable : nullptr;
        notPrinted[i] = 0;
        if (!listed(v)) continue;
        // A name wider than those just levelized still shows whole.
        nameWidth = std::max<int64_t>(nameWidth, v->nameLength);
        const int64_t total = valuesWidth(v);
        if (v->levelTable->levelCount >= limit || total > kMostValuesWidth) {
            notPrinted[i] = 1;
            if (state->journal)
                engIssueMessage(state->journal, SEV_PLAIN, msgStatus(VARNIX_Clas_ExcSize), v->nameLength, v->name);
            state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
            width = std::max(width, notPrintedLength);
        } else {
            width = std::max(width, total);
        }
    }

    Table* table = tabCreateTable(instance, u"ClassLevels", msgStatus(VARNIX_Clas_Label));
    Columns columns{};
    if (table && (!addColumns(instance, table, nameWidth, width, &columns) ||
                  !fillRows(instance, table, columns, notPrinted)))
        tabGiveUp(instance, &table);
    if (pool->free) pool->free(pool, notPrinted);
    return table;
}
