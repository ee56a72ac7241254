// The tables that describe the mixture's components:
// - "CompInfo": one row per component of the current fit, walking worker 0's component
//   blocks: the component's model, whether its means and scale vary over the
//   components, its mixing probability under constant mixing, and its log likelihood
//   summed over the workers;
// - "CompDescription": one row per fitted combination with each response model's
//   number of components.
#include <algorithm>

#include "catalog/messages.h"
#include "engine/executor.h"
#include "engine/fit_result.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

constexpr int64_t kMinimumLabelWidth = 4;

// How a kind of parameter behaves over the components: "None" for a model without
// such parameters, "Fixed" when all components share them, else "Varies".
int32_t parameterWord(bool present, bool shared)
{
    if (!present) return static_cast<int32_t>(msgStatus(VARNIX_Tech_None));
    return static_cast<int32_t>(msgStatus(shared ? VARNIX_CInf_Fixed : VARNIX_CInf_Varies));
}

int32_t meanWord(const ModelRecord* model)
{
    return parameterWord(model->hasEffects != 0, (model->spec.flags & MODEL_SHARED_MEANS) != 0);
}

int32_t scaleWord(const ModelRecord* model)
{
    return parameterWord(model->hasScale != 0, (model->spec.flags & MODEL_SHARED_SCALE) != 0);
}

// The width of a word column: the longest of the words the response models show.
int64_t wordWidth(EngineInstance* instance, int32_t (*word)(const ModelRecord*))
{
    int64_t widest = 0;
    for (const ModelRecord* m = instance->state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        const int32_t status = word(m);
        widest = std::max(widest, tabMaxMessageWidth(instance, &status, 1));
    }
    return widest;
}

int64_t labelWidth(const EngineState* state)
{
    int64_t width = kMinimumLabelWidth;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        width = std::max<int64_t>(width, m->spec.labelLength);
    return width;
}

// The blocks one component of the model takes in the walk: its category blocks for the
// multinomial family, else one. A count that comes out below one still moves the walk
// on by a block.
int32_t blocksPerComponent(const EngineState* state, const ModelRecord* model)
{
    return std::max(engResponseCategories(state, model), 1);
}

struct InfoColumns {
    TableColumn* modelNo;
    TableColumn* label;
    TableColumn* component;
    TableColumn* mean;
    TableColumn* scale;
    TableColumn* prob;  // null without constant mixing of several components
    TableColumn* logLike;
};

bool addInfoColumns(EngineInstance* instance, Table* table, bool prob, InfoColumns* c)
{
    EngineState* state = instance->state;
    const int64_t means = wordWidth(instance, meanWord);
    const int64_t scales = wordWidth(instance, scaleWord);
    c->modelNo = tabAddColumn(instance, table, u"ModelNo", msgStatus(VARNIX_Col_ModelNo), COL_INT, 4);
    if (!c->modelNo) return false;
    c->label = tabAddColumn(instance, table, u"Label", msgStatus(VARNIX_Col_Label), COL_TEXT, labelWidth(state));
    if (!c->label) return false;
    c->component = tabAddColumn(instance, table, u"Component", msgStatus(VARNIX_Col_Component), COL_INT, 4);
    if (!c->component) return false;
    c->mean = tabAddColumn(instance, table, u"Mean", msgStatus(VARNIX_Col_Mean), COL_TEXT, means);
    if (!c->mean) return false;
    c->scale = tabAddColumn(instance, table, u"Scale", msgStatus(VARNIX_Col_Scale), COL_TEXT, scales);
    if (!c->scale) return false;
    if (prob && !(c->prob = tabAddColumn(instance, table, u"Prob", msgStatus(VARNIX_Col_Prob), COL_DOUBLE, 8)))
        return false;
    c->logLike = tabAddColumn(instance, table, u"LogLike", msgStatus(VARNIX_Col_LogLike), COL_DOUBLE, 8);
    return c->logLike != nullptr;
}

}  // namespace

Table* tabBuildComponentInfo(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!(state->options.flags2 & OPT2_COMPONENT_INFO)) return nullptr;
    // The components are those of the current fit's blocks: none without them.
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!ws || !ws->blocks || ws->blockCount <= 0) return nullptr;
    const int32_t K = state->componentCount;

    Table* table = tabCreateTable(instance, u"CompInfo", msgStatus(VARNIX_CInf_Label));
    if (!table) return nullptr;
    InfoColumns c{};
    const bool prob = state->constantMixing && K >= 2;
    if (!addInfoColumns(instance, table, prob, &c)) return tabGiveUp(instance, &table);

    int32_t b = 0;
    for (int32_t k = 0; k < K && b < ws->blockCount; ++k) {
        const ModelRecord* model = ws->blocks[b].model;
        if (!model) break;
        tabSetInteger(c.modelNo, model->modelIndex);
        const int64_t labelLength = model->spec.label ? std::max(model->spec.labelLength, 0) : 0;
        if (c.label->ops && c.label->ops->setBytes) c.label->ops->setBytes(c.label, model->spec.label, labelLength);
        tabSetInteger(c.component, k + 1);
        tabSetCellFromMessage(instance, c.mean, meanWord(model));
        tabSetCellFromMessage(instance, c.scale, scaleWord(model));
        // The per-component arrays hold at least K entries (room for every block).
        if (c.prob) tabSetDouble(c.prob, ws->priorMixing && k < ws->componentSlots ? ws->priorMixing[k] : MISSING_DOT);
        tabSetDouble(c.logLike, engSumWorkerValues(instance, k));
        tabCommitRow(table);
        b += blocksPerComponent(state, model);
    }
    return table;
}

namespace {

// A column named after a model's 8-bit label, without a label of its own.
TableColumn* addModelColumn(Table* table, const ModelRecord* model)
{
    if (!table->ops || !table->ops->addColumn) return nullptr;
    ColumnSpec spec{};
    spec.byteName = model->spec.label ? model->spec.label : "";
    spec.type = COL_DOUBLE;
    spec.width = 8;
    return table->ops->addColumn(table, &spec, 0);
}

}  // namespace

Table* tabBuildComponentDescription(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->fitResultsHead) return nullptr;
    Table* table = tabCreateTable(instance, u"CompDescription", msgStatus(VARNIX_CDesc_Label));
    if (!table) return nullptr;
    TableColumn* modelId = tabAddColumn(instance, table, u"ModelID", msgStatus(VARNIX_Col_ModelID), COL_INT, 4);
    if (!modelId) return tabGiveUp(instance, &table);
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && !addModelColumn(table, m)) return tabGiveUp(instance, &table);

    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next) {
        tabSetInteger(modelId, fit->modelId);
        // The counts are kept only when the number of components varies; a fit without
        // them shows missing counts.
        TableColumn* column = modelId->next;
        for (int32_t j = 0; j < state->responseModelCount && column; ++j, column = column->next)
            tabSetDouble(column, fit->componentsPerModel ? fit->componentsPerModel[j] : MISSING_DOT);
        tabCommitRow(table);
    }
    if (state->bestFit) state->bestFit->describedInTables = 1;
    return table;
}
