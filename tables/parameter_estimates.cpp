// The ParameterEstimates table of one response model: a row per design column of every
// component block (estimable or not) and a row per component for the scale, each with
// its estimate on the data scale, standard error, Wald test, confidence limits and,
// for an intercept-only design with a link, the inverse-linked estimate.
//
// Every row starts from a reset row buffer: the classification cells are written (which
// resets the whole row) before any other cell, so that no cell set for the row is lost.
#include <algorithm>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/design_sweep.h"
#include "engine/distributions.h"
#include "engine/level_labels.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

struct EstimatesBuild {
    EngineInstance* instance;
    EngineState* state;
    ModelRecord* model;
    const DesignInfo* design;
    Table* table;
    ComponentBlock* blocks;  // the model's blocks in worker 0
    int32_t blockCount;      // of them, from the first
    bool classColumns;
    bool multiResponse;
    bool categoryKind;       // the multinomial family: one block per category but the last
    int32_t categories;      // J of the multinomial family
    double quantile;
    double epsilon;
    TableColumn* modelNo;
    TableColumn* label;
    TableColumn* component;
    TableColumn* response;
    TableColumn* parameter;
    TableColumn* effect;
    WaldColumns wald;
    TableColumn* ilink;
    TableColumn* lowerILink;
    TableColumn* upperILink;
};

// The multinomial family: one component block per response category but the last.
bool categoryKind(uint32_t code)
{
    return engDistribution(code)->categoryBlocks != 0;
}

// More than one response variable carries the categories: the rows name their response.
bool multiResponse(const EngineState* state, const ModelRecord* model)
{
    if (!categoryKind(model->spec.dist)) return false;
    return state->responseCount > 2 || (state->responseCount == 2 && state->trialsVariable);
}

// The model's component blocks in worker 0 and how many of them lie in its array.
ComponentBlock* modelBlocks(const EngineState* state, const ModelRecord* model, int32_t* count)
{
    *count = 0;
    const WorkerContext* w = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = w ? w->workspace : nullptr;
    ComponentBlock* first = model->blocks;
    if (!ws || !ws->blocks || !first || first < ws->blocks || first >= ws->blocks + ws->blockCount) return nullptr;
    *count = static_cast<int32_t>(ws->blocks + ws->blockCount - first);
    return first;
}

// The title names the model by its label; an empty label gives no title.
void formatTitle(EstimatesBuild& b)
{
    EngineState* state = b.state;
    const ModelSpec& spec = b.model->spec;
    state->textLength = 0;
    if (spec.labelLength <= 0 || !spec.label || !state->journal || !state->textBuffer) return;
    int64_t length = 0;
    if (engFormatMessage(state->journal, msgStatus(VARNIX_Parm_Label), state->textBuffer, TEXT_BUFFER_UNITS - 1,
                         &length, static_cast<int>(spec.labelLength), spec.label) != 0)
        return;
    state->textLength = length > 0 && length < TEXT_BUFFER_UNITS ? length : 0;
}

bool addColumns(EstimatesBuild& b)
{
    EngineInstance* instance = b.instance;
    EngineState* state = b.state;
    const ModelRecord* m = b.model;
    Table* t = b.table;
    int64_t effectWidth = tabLongestEffectName(b.design);
    if (m->hasScale) {
        const int32_t scaleText[2] = {static_cast<int32_t>(msgStatus(VARNIX_Parm_ScaleP)),
                                      static_cast<int32_t>(tabScaleEffectMessage(m))};
        effectWidth = std::max(effectWidth, tabMaxMessageWidth(instance, scaleText, 2));
    }
    b.modelNo = tabAddColumn(instance, t, u"ModelNo", msgStatus(VARNIX_Col_ModelNo), COL_INT, 4);
    b.label = b.modelNo ? tabAddColumn(instance, t, u"Label", msgStatus(VARNIX_Col_Label), COL_TEXT,
                                       std::max(m->spec.labelLength, 0))
                        : nullptr;
    b.component = b.label ? tabAddColumn(instance, t, u"Component", msgStatus(VARNIX_Col_Component), COL_INT, 4)
                          : nullptr;
    if (!b.component) return false;
    if (b.multiResponse) {
        b.response = tabAddColumn(instance, t, u"Response", msgStatus(VARNIX_Col_Response), COL_DOUBLE, 8);
        if (!b.response) return false;
    }
    b.parameter =
        tabAddColumn(instance, t, u"Parameter", msgStatus(VARNIX_Col_Parameter), COL_TEXT, state->parameterLabelWidth);
    b.effect = b.parameter ? tabAddColumn(instance, t, u"Effect", msgStatus(VARNIX_Col_Effect), COL_TEXT, effectWidth)
                           : nullptr;
    if (!b.effect) return false;
    if (b.classColumns && !tabAddClassColumns(instance, t, b.design)) return false;
    const bool limits = m->spec.alphaInUse != 0;
    if (!tabAddWaldColumns(instance, t, msgStatus(VARNIX_Col_Estimate), state->covariance != nullptr, limits, &b.wald))
        return false;
    if (m->noStandardize && m->spec.link != LINK_IDENTITY) {
        b.ilink = tabAddColumn(instance, t, u"ILink", msgStatus(VARNIX_Col_Ilink), COL_DOUBLE, 8);
        if (!b.ilink) return false;
        if (limits && !tabAddLimitColumns(instance, t, u"LowerILink", u"UpperILink", &b.lowerILink, &b.upperILink))
            return false;
    }
    return true;
}

// Resets the row (with the class cells of the effect level) and writes the cells that
// identify it.
void startRow(EstimatesBuild& b, const DesignEffect* effect, int32_t level, int32_t component, double response)
{
    const ModelSpec& spec = b.model->spec;
    if (b.classColumns) tabFillMissingCells(b.instance, b.model, b.table, effect, level);
    tabSetInteger(b.modelNo, b.model->modelIndex);
    if (spec.labelLength > 0 && spec.label && b.label->ops && b.label->ops->setBytes)
        b.label->ops->setBytes(b.label, spec.label, spec.labelLength);
    tabSetInteger(b.component, component);
    tabSetDouble(b.response, response);
}

void setLevelLabel(EstimatesBuild& b, const DesignEffect* effect, int32_t level)
{
    mleFormatLevelLabel(b.state, b.model, effect, level);
    tabSetWide(b.parameter, b.state->textBuffer, b.state->textLength);
}

// The category probabilities of one component from its estimates, into the `mean` of
// its category blocks.
bool categoryProbabilities(EstimatesBuild& b, int32_t first)
{
    const int32_t n = b.categories - 1;
    if (first + n > b.blockCount) return false;
    ComponentBlock* blocks = b.blocks + first;
    for (int32_t c = 0; c < n; ++c) blocks[c].eta = tabParameterValue(b.state, blocks[c].meanOffset);
    return likLinearPredictorsToMixing(blocks, b.categories) == 0;
}

bool writeMeanRows(EstimatesBuild& b)
{
    EngineState* state = b.state;
    const ModelRecord* m = b.model;
    const int32_t columns = b.design ? b.design->columnCount : 0;
    const int32_t G = b.categoryKind ? m->currentComponents * (b.categories - 1) : m->currentComponents;
    const bool firstBlockOnly = (m->spec.flags & MODEL_SHARED_MEANS) || m->spec.dist == DIST_BINOMIAL_CLUSTER;
    for (int32_t block = 0; block < G && block < b.blockCount; ++block) {
        const ComponentBlock& cb = b.blocks[block];
        // The inverse-linked category probabilities are computed from the estimates of
        // each component, at its first category block.
        if (b.ilink && b.categoryKind && cb.category == 0 && !categoryProbabilities(b, block)) return false;
        int64_t p = cb.meanOffset;
        EffectCursor cursor;
        tabStartEffects(b.design, &cursor);
        for (int32_t j = 0; j < columns; ++j) {
            tabAdvanceEffects(&cursor, j);
            const DesignEffect* effect = cursor.effect;
            startRow(b, effect, cursor.level, cb.blockNumber + 1, static_cast<double>(cb.category) + 1.0);
            if (effect) tabSetWide(b.effect, effect->name, effect->nameLength);
            double estimate = 0.0;
            double variance = MISSING_DOT;
            if (m->estimable && m->estimable[j] != ENG_COLUMN_NOT_ESTIMABLE) {
                estimate = tabParameterValue(state, p);
                variance = tabCovarianceAt(state, p, p);
                if (state->constantMixing) setLevelLabel(b, effect, cursor.level);
                else tabSetDescriptorLabel(b.parameter, state, p);
                p += 1;
            } else {
                setLevelLabel(b, effect, cursor.level);
            }
            const WaldStatistics w = tabWaldStatistics(estimate, variance, b.quantile);
            tabSetWaldCells(b.wald, w);
            if (b.ilink) {
                tabSetDouble(b.ilink, b.categoryKind ? cb.mean : likInverseLink(m, estimate, b.epsilon));
                tabSetDouble(b.lowerILink, likInverseLink(m, w.lower, b.epsilon));
                tabSetDouble(b.upperILink, likInverseLink(m, w.upper, b.epsilon));
            }
            tabCommitRow(b.table);
        }
        if (firstBlockOnly) break;
    }
    return true;
}

// One row per component. Only a component's first category block counts: the category
// blocks of a component share its scale.
void writeScaleRows(EstimatesBuild& b)
{
    EngineState* state = b.state;
    const ModelRecord* m = b.model;
    const double underscore = engMissingValue(u'_');
    int32_t written = 0;
    for (int32_t block = 0; block < b.blockCount && written < m->currentComponents; ++block) {
        const ComponentBlock& cb = b.blocks[block];
        if (cb.model != m) break;
        if (cb.category != 0) continue;
        startRow(b, nullptr, -1, cb.blockNumber + 1, MISSING_DOT);
        tabSetDescriptorLabel(b.parameter, state, cb.scaleOffset);
        tabSetCellFromMessage(b.instance, b.effect, static_cast<int32_t>(tabScaleEffectMessage(m)));
        const double estimate = tabParameterValue(state, cb.scaleOffset);
        const double variance = tabCovarianceAt(state, cb.scaleOffset, cb.scaleOffset);
        const WaldStatistics w = tabWaldStatistics(estimate, variance, b.quantile);
        tabSetWaldFilled(b.wald, estimate, w.stdErr, underscore);
        tabSetDouble(b.ilink, underscore);
        tabSetDouble(b.lowerILink, underscore);
        tabSetDouble(b.upperILink, underscore);
        tabCommitRow(b.table);
        written += 1;
    }
}

// Puts the parameter vector back on the fit's scale, frees the class-column slots and
// gives the table, or gives it up.
Table* finish(EstimatesBuild& b, bool ok)
{
    engSwitchParameterScale(b.state, b.state->standardizationMode);
    if (b.classColumns) tabClearClassColumns(b.design);
    if (!ok) return tabGiveUp(b.instance, &b.table);
    return b.table;
}

}  // namespace

Table* tabBuildParameterEstimates(EngineInstance* instance, ModelRecord* model)
{
    if (!instance || !model) return nullptr;
    EngineState* state = instance->state;
    if (model->parameterCount == 0 || (!model->hasEffects && !model->hasScale)) return nullptr;
    if (!tabFitIsCurrent(state)) return nullptr;

    EstimatesBuild b{};
    b.instance = instance;
    b.state = state;
    b.model = model;
    b.design = model->spec.design;
    b.blocks = modelBlocks(state, model, &b.blockCount);
    if (!b.blocks) return nullptr;
    b.categoryKind = categoryKind(model->spec.dist);
    b.categories = b.categoryKind ? engResponseCategories(state, model) + 1 : 1;
    b.multiResponse = multiResponse(state, model);
    b.classColumns = tabDesignHasClassColumns(b.design);
    b.epsilon = state->options.tolerances ? state->options.tolerances->epsilon : 0.0;
    if (b.classColumns && !tabPrepareClassVariables(instance, b.design, false)) return nullptr;

    formatTitle(b);
    b.table = tabCreateTable(instance, u"ParameterEstimates", 0);
    if (!b.table) {
        if (b.classColumns) tabClearClassColumns(b.design);
        return nullptr;
    }
    if (!addColumns(b)) {
        if (b.classColumns) tabClearClassColumns(b.design);
        return tabGiveUp(instance, &b.table);
    }
    b.quantile = tabWaldQuantile(model);

    engSwitchParameterScale(state, 0);
    if (model->hasEffects && !writeMeanRows(b)) return finish(b, false);
    if (model->hasScale) writeScaleRows(b);
    return finish(b, true);
}
