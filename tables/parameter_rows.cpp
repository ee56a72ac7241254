// The parameter positions of the model set and the rows of the tables that show one
// row per position: the index map that links positions to estimated parameters, the
// leading columns that identify a position (model, label, component, parameter,
// effect, classification levels), the writing of those cells, and the walk that makes
// the rows.
//
// One walk defines the order of the positions for the map and the rows alike, so the
// two never disagree: over the models in list order, each model without parameters
// passed over, the probability model's K - 1 blocks of design columns, then each
// response model's blocks (component by component, the response categories of a
// component in turn; only the first component's blocks when the means are shared),
// then its scale positions. Component numbers of the response models run over all of
// them, as the component blocks number them; the probability model's rows read
// 1 .. K - 1.
#include "engine/level_labels.h"
#include "engine/parameter_descriptor.h"
#include "tables/tables.h"

#include <algorithm>

#include "catalog/messages.h"
#include "engine/design_sweep.h"
#include "engine/distributions.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/posterior_statistics.h"
#include "engine/bayes_state.h"
#include "engine/state.h"

namespace {

// One block of design columns: a component (and response category) of a model.
struct PositionBlock {
    ModelRecord* model;
    int32_t component;  // the number the rows show
    int32_t response;   // response category number, 0 for the probability model
};

int32_t designColumns(const ModelRecord* m)
{
    return m->spec.design ? std::max(m->spec.design->columnCount, 0) : 0;
}

const DesignEffect* firstEffect(const ModelRecord* m)
{
    const DesignInfo* design = m->spec.design;
    return design && design->effects ? design->effects->firstEffect : nullptr;
}

bool columnEstimable(const ModelRecord* m, int32_t column)
{
    return !m->estimable || m->estimable[column] != ENG_COLUMN_NOT_ESTIMABLE;
}

// Category sets of a component: the response categories less one for the codes that
// give each category its own means, else one. The layout reserves as many.
int32_t categorySets(const EngineState* state, const ModelRecord* m)
{
    const uint32_t code = m->spec.dist;
    if (code != DIST_MULTINOMIAL && code != DIST_DIRICHLET_MULTINOMIAL) return 1;
    return std::max(engCategoriesBeyondLast(state, m), 0);
}

// Walks every position: block(PositionBlock) for each block of design columns,
// scale(model, component number) for each scale position.
template <typename Block, typename Scale>
void walkPositions(EngineState* state, Block block, Scale scale)
{
    int32_t componentBase = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) {
            if (m->parameterCount > 0)
                for (int32_t c = 1; c < m->currentComponents; ++c) block(PositionBlock{m, c, 0});
            continue;
        }
        const int32_t J = std::max(m->currentComponents, 0);
        const uint32_t code = m->spec.dist;
        if (m->parameterCount > 0 && code != DIST_CONSTANT && code != DIST_UNIFORM) {
            const int32_t sets = categorySets(state, m);
            const int32_t meanComponents = (m->spec.flags & MODEL_SHARED_MEANS) ? std::min(J, 1) : J;
            for (int32_t k = 0; k < meanComponents; ++k)
                for (int32_t r = 0; r < sets; ++r) block(PositionBlock{m, componentBase + k + 1, r + 1});
            if (m->hasScale) {
                const int32_t scales = (m->spec.flags & MODEL_SHARED_SCALE) ? std::min(J, 1) : J;
                for (int32_t k = 0; k < scales; ++k) scale(m, componentBase + k + 1);
            }
        }
        componentBase += J;
    }
}

// Moves to design column `column` of a block: the next level of the current effect
// while the column lies inside it, else the first level of the next effect.
void stepEffect(const DesignEffect*& effect, int32_t& level, int32_t column)
{
    if (!effect) return;
    if (column < effect->firstColumn + effect->effectColumns) {
        level += 1;
    } else {
        effect = effect->next;
        level = 0;
    }
}

template <typename T>
T* allocateArray(Pool* pool, int32_t count)
{
    const uint64_t bytes = sizeof(T) * static_cast<uint64_t>(std::max(count, 1));
    return static_cast<T*>(pool->allocate(pool, bytes, ALLOC_ENGINE));
}

bool allFullRank(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->fullRank) return false;
    return true;
}

}  // namespace

ParameterIndexMap* tabBuildParameterMap(EngineInstance* instance, Pool* pool, uint8_t fullMap)
{
    EngineState* state = instance->state;
    if (!pool || !pool->allocate) return nullptr;
    auto* map = static_cast<ParameterIndexMap*>(pool->allocate(pool, sizeof(ParameterIndexMap), ALLOC_ENGINE));
    if (!map) return nullptr;
    *map = ParameterIndexMap{};

    int32_t count = 0;
    walkPositions(state, [&](const PositionBlock& b) { count += designColumns(b.model); },
                  [&](ModelRecord*, int32_t) { count += 1; });
    map->count = count;

    const bool indexes = !allFullRank(state);
    if (indexes && !(map->estimatedIndex = allocateArray<int32_t>(pool, count))) return nullptr;
    if (fullMap) {
        map->estimableColumn = allocateArray<uint8_t>(pool, count);
        map->levelIndex = allocateArray<int32_t>(pool, count);
        map->effect = allocateArray<const DesignEffect*>(pool, count);
        map->model = allocateArray<ModelRecord*>(pool, count);
        if (!map->estimableColumn || !map->levelIndex || !map->effect || !map->model) return nullptr;
    }
    if (!indexes && !fullMap) return map;

    int32_t p = 0;
    int32_t next = 0;  // the next estimated-parameter number
    auto record = [&](ModelRecord* m, int32_t index, bool estimable, int32_t level, const DesignEffect* effect) {
        if (map->estimatedIndex) map->estimatedIndex[p] = index;
        if (fullMap) {
            map->estimableColumn[p] = estimable ? 1 : 0;
            map->levelIndex[p] = level;
            map->effect[p] = effect;
            map->model[p] = m;
        }
        p += 1;
    };
    walkPositions(
        state,
        [&](const PositionBlock& b) {
            const DesignEffect* effect = firstEffect(b.model);
            int32_t level = -1;
            for (int32_t j = 0; j < designColumns(b.model); ++j) {
                stepEffect(effect, level, j);
                const bool estimable = columnEstimable(b.model, j);
                record(b.model, estimable ? next++ : -1, estimable, level, effect);
            }
        },
        [&](ModelRecord* m, int32_t) { record(m, next++, false, 0, nullptr); });
    return map;
}

// ---------------------------------------------------------------------------
// Leading columns.

namespace {

// Widest text of the Effect column: every effect name, and the texts that scale
// rows and the probability rows of constant mixing show.
int64_t effectWidth(EngineInstance* instance)
{
    EngineState* state = instance->state;
    int64_t width = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        for (const DesignEffect* e = firstEffect(m); e; e = e->next) width = std::max<int64_t>(width, e->nameLength);
        if (!m->hasScale) continue;
        // The scale rows' text, and the matrices' text for a scale by its role.
        const int32_t texts[2] = {static_cast<int32_t>(tabScaleEffectMessage(m)),
                                  static_cast<int32_t>(msgStatus(VARNIX_Parm_ScaleP))};
        width = std::max(width, tabMaxMessageWidth(instance, texts, 2));
    }
    const int32_t probability = static_cast<int32_t>(msgStatus(VARNIX_Prior_Prob));
    if (state->probabilityModel && state->constantMixing)
        width = std::max(width, tabMaxMessageWidth(instance, &probability, 1));
    return width;
}

int64_t labelWidth(const EngineState* state)
{
    int64_t width = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        width = std::max<int64_t>(width, m->spec.labelLength);
    return width;
}

bool usesClassVariables(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        for (const DesignEffect* e = firstEffect(m); e; e = e->next)
            if (e->classCount > 0) return true;
    return false;
}

template <typename Visit>
void forEachClassEntry(const EngineState* state, Visit visit)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        for (const DesignEffect* e = firstEffect(m); e; e = e->next)
            for (int32_t i = 0; e->classEntries && i < e->classCount; ++i)
                if (e->classEntries[i]) visit(m, e->classEntries[i]);
}

// A column that shows the values of the entry's variable, named after it.
TableColumn* addClassColumn(EngineState* state, Table* table, const ClassVariableEntry* entry, bool* failed)
{
    Pool* pool = state->workPool;
    const int64_t units = std::max<int64_t>(entry->nameLength, 0);
    auto* name = static_cast<char16_t*>(
        pool->allocate(pool, sizeof(char16_t) * static_cast<uint64_t>(units + 1), ALLOC_ENGINE));
    if (!name) {
        *failed = true;
        return nullptr;
    }
    if (entry->name) engCopyBytes(entry->name, name, sizeof(char16_t) * static_cast<uint64_t>(units));
    name[units] = 0;
    const VariableInfo* variable = entry->variable;
    ColumnSpec spec{};
    spec.name = name;
    spec.type = entry->kind == VALUE_NUMERIC ? COL_DOUBLE : COL_TEXT;
    spec.width = spec.type == COL_DOUBLE ? 8 : (variable ? variable->storedWidth : 0);
    spec.variableColumn = 1;
    TableColumn* column = table->ops->addColumn(table, &spec, 0);
    if (pool->free) pool->free(pool, name);
    if (!column) *failed = true;
    return column;
}

// One column per classification variable, shared by every model that uses it: the
// first model's entries keep their own column; another model's entry takes the
// column of the first model's matching entry, or gets its own when there is none.
bool addClassColumns(EngineState* state, Table* table)
{
    forEachClassEntry(state, [](const ModelRecord*, ClassVariableEntry* entry) { entry->engineSlot = nullptr; });
    const ModelRecord* first = state->modelsHead;
    const EffectTable* firstEffects = first && first->spec.design ? first->spec.design->effects : nullptr;
    ClassVariableList* firstList = firstEffects ? firstEffects->classTable : nullptr;
    for (int32_t i = 0; firstList && firstList->entries && i < firstList->count; ++i)
        if (firstList->entries[i]) firstList->entries[i]->engineSlot = nullptr;
    bool failed = false;
    forEachClassEntry(state, [&](const ModelRecord* m, ClassVariableEntry* entry) {
        if (failed || entry->engineSlot) return;
        ClassVariableEntry* own = entry;
        if (m != first) {
            own = firstList && firstList->lookup ? firstList->lookup(firstList, entry, 1) : nullptr;
            if (!own) return;
        }
        // The first model's entry keeps the column even when only later models use
        // the variable, so that a third model finds it there too.
        if (!own->engineSlot) own->engineSlot = addClassColumn(state, table, entry, &failed);
        entry->engineSlot = own->engineSlot;
    });
    return !failed;
}

}  // namespace

Status tabAddLeadingColumns(Table* table, TableColumn** parameterColumn, uint8_t* classColumns)
{
    *parameterColumn = nullptr;
    *classColumns = 0;
    if (!table || !table->instance || !table->ops || !table->ops->addColumn) return MSG_NOMEMORY;
    EngineInstance* instance = table->instance;
    EngineState* state = instance->state;

    const int64_t effects = effectWidth(instance);
    const int64_t labels = labelWidth(state);
    const bool classes = usesClassVariables(state);
    if (classes) {
        if (engLoadClassLevels(state) != 0) return MSG_NOMEMORY;
        for (int32_t i = 0; state->classVariables && i < state->classVariableCount; ++i)
            if (state->classVariables[i]) state->classVariables[i]->engineSlot = nullptr;
    }

    const bool responseColumn = table->tableTemplate == TPL_PARMMAPRS;
    if (!tabAddColumn(instance, table, u"ModelNo", msgStatus(VARNIX_Col_ModelNo), COL_INT, 4) ||
        !tabAddColumn(instance, table, u"Label", msgStatus(VARNIX_Col_Label), COL_TEXT, labels) ||
        !tabAddColumn(instance, table, u"Component", msgStatus(VARNIX_Col_Component), COL_INT, 4) ||
        (responseColumn &&
         !tabAddColumn(instance, table, u"Response", msgStatus(VARNIX_Col_Response), COL_DOUBLE, 8)))
        return MSG_NOMEMORY;
    TableColumn* parameter = tabAddColumn(instance, table, u"Parameter", msgStatus(VARNIX_Col_Parameter), COL_TEXT,
                                          std::max<int64_t>(state->parameterLabelWidth, 0));
    if (!parameter || !tabAddColumn(instance, table, u"Effect", msgStatus(VARNIX_Col_Effect), COL_TEXT, effects))
        return MSG_NOMEMORY;
    if (classes && !addClassColumns(state, table)) return MSG_NOMEMORY;
    *parameterColumn = parameter;
    *classColumns = classes ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Cells and rows.

uint32_t tabScaleEffectMessage(const ModelRecord* model)
{
    const uint32_t name = engDistribution(model->spec.dist)->scaleName;
    if (name != 0 && name != VARNIX_Parm_Scale) return msgStatus(name);
    return msgStatus(firstEffect(model) ? VARNIX_Parm_ScaleP : VARNIX_Parm_Scale);
}

namespace {

void setInt(TableColumn* column, int32_t value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void setDouble(TableColumn* column, double value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void setText(TableColumn* column, const char16_t* text, int64_t length)
{
    if (column && column->ops && column->ops->setText && text && length > 0) column->ops->setText(column, text, length);
}

// Moves the cursor to its next design column when the row writer asked for it.
void advanceColumn(ParameterRowCursor* cursor)
{
    if (!cursor->advance) return;
    cursor->advance = 0;
    stepEffect(cursor->effect, cursor->levelIndex, cursor->positionInBlock);
}

}  // namespace

void tabWriteLeadingCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    EngineState* state = instance->state;
    ModelRecord* model = cursor->model;
    if (!table || !model) return;
    // The row is reset before any cell of it is written, so that only the cells no
    // writer sets keep the missing value.
    if (cursor->classColumns) tabResetRowCells(table);
    const bool scaleRow = cursor->effect == nullptr;
    advanceColumn(cursor);

    TableColumn* modelNo = table->firstColumn;
    TableColumn* label = modelNo ? modelNo->next : nullptr;
    TableColumn* component = label ? label->next : nullptr;
    setInt(modelNo, model->modelIndex);
    if (label && label->ops && label->ops->setBytes && model->spec.label)
        label->ops->setBytes(label, model->spec.label, model->spec.labelLength);
    setInt(component, cursor->component);
    if (table->tableTemplate == TPL_PARMMAPRS && component)
        setDouble(component->next, cursor->response > 0 ? static_cast<double>(cursor->response) : MISSING_DOT);

    const ParameterDescriptor* descriptor = cursor->descriptor;
    if (descriptor && descriptor->labelLength > 0)
        setText(cursor->parameterColumn, descriptor->label, descriptor->labelLength);
    if (scaleRow) {
        tabSetCellFromMessage(instance, cursor->effectColumn, static_cast<int32_t>(tabScaleEffectMessage(model)));
        return;
    }
    const DesignEffect* effect = cursor->effect;
    if (!effect) return;  // a design column past the design's last effect
    if (!descriptor) {
        mleFormatLevelLabel(state, model, effect, cursor->levelIndex);
        setText(cursor->parameterColumn, state->textBuffer, state->textLength);
    }
    if (model == state->probabilityModel && state->constantMixing && state->options.bayes)
        tabSetCellFromMessage(instance, cursor->effectColumn, static_cast<int32_t>(msgStatus(VARNIX_Prior_Prob)));
    else
        setText(cursor->effectColumn, effect->name, effect->nameLength);
    if (cursor->classColumns) tabSetClassLevelCells(table, effect, cursor->levelIndex);
}

namespace {

// The parameter maps name each estimated parameter; a position without one gets no
// row, but the cursor still moves past its design column.
void fillParameterMapRow(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    if (cursor->estimatedIndex < 0) {
        advanceColumn(cursor);
        return;
    }
    tabWriteLeadingCells(instance, table, cursor);
    EngineState* state = instance->state;
    int64_t length = 0;
    if (engFormatLocalized(state->locale, u"Parm_%d", 0, state->textBuffer, TEXT_BUFFER_UNITS - 1, &length,
                           cursor->estimatedIndex + 1) != 0)
        length = 0;
    state->textLength = std::clamp<int64_t>(length, 0, TEXT_BUFFER_UNITS - 1);
    setText(cursor->firstValueColumn, state->textBuffer, state->textLength);
    table->ops->commitRow(table);
}

}  // namespace

void tabFillParameterRow(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    cursor->advance = 1;
    if (!table || !table->ops || !table->ops->commitRow) {
        advanceColumn(cursor);
        return;
    }
    switch (table->tableTemplate) {
        case TPL_PARMMAP:
        case TPL_PARMMAPRS: fillParameterMapRow(instance, table, cursor); break;
        default: tabFillValueCells(instance, table, cursor); break;
    }
    // A position that got no row (no interval levels, a template without value cells)
    // still moves the cursor past its design column.
    advanceColumn(cursor);
}

namespace {

const ParameterDescriptor* descriptorAt(const EngineState* state, int32_t index)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!ws || !ws->parameterInfo || index < 0 || index >= ws->parameterCount) return nullptr;
    return &ws->parameterInfo[index];
}

const PosteriorSummary* summaryAt(const EngineState* state, int32_t index)
{
    const BayesState* bayes = state->bayesState;
    auto* statistics = bayes ? static_cast<PosteriorStatistics*>(bayes->statistics) : nullptr;
    const PosteriorStatisticsOps* ops = statistics ? statistics->ops : nullptr;
    if (!ops || !ops->parameterSummary || index < 0) return nullptr;
    return ops->parameterSummary(statistics, static_cast<uint32_t>(index));
}

// The repeated values of the table's template; false for a template without rows.
bool prepareTemplate(const EngineState* state, uint32_t tableTemplate, ParameterRowCursor* cursor)
{
    switch (tableTemplate) {
        case TPL_PARMMAP:
        case TPL_PRIOR:
        case TPL_ESS:
        case TPL_MCERROR:
        case TPL_GEWEKE:
        case TPL_RAFTERY:
        case TPL_HEIDEL:
        case TPL_PARMMAPRS: return true;
        case TPL_POSTSUM: {
            // One quantile column per percentile of the list, as the builder added them.
            const DiagnosticsOptions* d = state->options.diagnostics;
            cursor->valueCount = d && d->summaryValues ? std::max(d->summaryValueCount, 0) : 0;
            return true;
        }
        case TPL_POSTINT: {
            const DiagnosticsOptions* d = state->options.diagnostics;
            cursor->alphaList = d ? d->intervalValues : nullptr;
            cursor->valueCount = cursor->alphaList ? std::max(d->intervalValueCount, 0) : 0;
            return true;
        }
        case TPL_ACORR: {
            const BayesState* bayes = state->bayesState;
            auto* statistics = bayes ? static_cast<PosteriorStatistics*>(bayes->statistics) : nullptr;
            int32_t lags = 0;
            if (statistics && statistics->ops && statistics->ops->query &&
                statistics->ops->query(statistics, STATS_QUERY_LAG_COUNT, &lags, 0) == 0)
                cursor->valueCount = std::max(lags, 0);
            return true;
        }
        default: return false;
    }
}

// Sets the cursor's parameter for position p: its estimated index, descriptor and
// posterior summary by the rules of the template.
void locateParameter(const EngineState* state, uint32_t tableTemplate, const int32_t* estimatedIndex, int32_t p,
                     bool probabilityBlock, ParameterRowCursor* cursor)
{
    const bool indexMap = state->options.bayes && state->options.bayes->useParameterMap;
    const int32_t index = estimatedIndex ? estimatedIndex[p] : p;
    cursor->estimatedIndex = index;
    cursor->descriptor = nullptr;
    cursor->summary = nullptr;
    if (index < 0) {
        // A run that numbers every position maps the not estimable ones too.
        if (indexMap && (probabilityBlock || tableTemplate == TPL_PARMMAP)) cursor->estimatedIndex = p;
        return;
    }
    cursor->descriptor = descriptorAt(state, index);
    if (tableTemplate == TPL_PRIOR) return;
    if (tableTemplate == TPL_PARMMAP || tableTemplate == TPL_PARMMAPRS) {
        if (indexMap) cursor->estimatedIndex = p;
        return;
    }
    cursor->summary = summaryAt(state, index);
}

}  // namespace

void tabVisitParameterPositions(EngineInstance* instance, Table* table, ParameterRowCursor* cursor,
                                ParameterPositionVisitor visit, void* context)
{
    int32_t p = 0;
    walkPositions(
        instance->state,
        [&](const PositionBlock& b) {
            cursor->model = b.model;
            cursor->component = b.component;
            cursor->response = b.response;
            cursor->effect = firstEffect(b.model);
            cursor->levelIndex = -1;
            // A block without effects has no columns; its rows would be scale rows.
            const int32_t columns = cursor->effect ? designColumns(b.model) : 0;
            for (cursor->positionInBlock = 0; cursor->positionInBlock < columns; ++cursor->positionInBlock, ++p)
                visit(instance, table, cursor, p, context);
            p += designColumns(b.model) - columns;
        },
        [&](ModelRecord* m, int32_t component) {
            cursor->model = m;
            cursor->component = component;
            cursor->response = 0;
            cursor->effect = nullptr;
            cursor->levelIndex = 0;
            cursor->positionInBlock = 0;
            visit(instance, table, cursor, p, context);
            p += 1;
        });
}

namespace {

struct ParameterRows {
    const int32_t* estimatedIndex;
    uint32_t tableTemplate;
};

void writeParameterRow(EngineInstance* instance, Table* table, ParameterRowCursor* cursor, int32_t position,
                       void* context)
{
    const auto* rows = static_cast<const ParameterRows*>(context);
    const bool probabilityBlock = cursor->effect && cursor->model->spec.isProbabilityModel != 0;
    locateParameter(instance->state, rows->tableTemplate, rows->estimatedIndex, position, probabilityBlock, cursor);
    tabFillParameterRow(instance, table, cursor);
}

}  // namespace

void tabWriteParameterRows(EngineInstance* instance, Table* table, TableColumn* parameterColumn,
                           TableColumn* firstValueColumn, const int32_t* estimatedIndex, uint8_t classColumns)
{
    EngineState* state = instance->state;
    if (!table) return;
    ParameterRowCursor cursor{};
    cursor.firstValueColumn = firstValueColumn;
    cursor.parameterColumn = parameterColumn;
    cursor.effectColumn = parameterColumn ? parameterColumn->next : nullptr;
    cursor.classColumns = classColumns;
    cursor.diagnosticsFlags = state->options.diagnostics;
    ParameterRows rows{estimatedIndex, table->tableTemplate};
    if (!prepareTemplate(state, rows.tableTemplate, &cursor)) return;
    tabVisitParameterPositions(instance, table, &cursor, writeParameterRow, &rows);
}
