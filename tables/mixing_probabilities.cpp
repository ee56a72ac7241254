// The MixingProbs table: the estimates of the probability model, whose K - 1 blocks
// (one per component but the last, the reference) give the mixing probabilities.
// Under constant mixing the table also shows the probabilities themselves with
// confidence limits, and a closing row for the last component.
//
// Limits of the probabilities under constant mixing:
// - K = 2: the inverse link of the limits of the one linear predictor.
// - K > 2: the delta method on the generalized logits eta_0 ... eta_{K-2} (eta_{K-1} =
//   0): d pi_c / d eta_l = pi_c (delta_cl - pi_l), so Var(pi_c) = g' P g with that
//   gradient g and P the covariance of the K - 1 mixing parameters; the limits
//   pi_c -/+ z sqrt(g' P g) are clipped to [0, 1].
// The mixing parameters are read where the layout puts them: block c of the
// probability model at its own offset, wherever the model stands in the model list.
#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/design_sweep.h"
#include "engine/level_labels.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

struct MixingBuild {
    EngineInstance* instance;
    EngineState* state;
    ModelRecord* prob;
    const DesignInfo* design;
    Table* table;
    int32_t K;
    bool constant;
    bool classColumns;
    double quantile;
    double epsilon;
    const double* pi;  // K mixing probabilities (constant mixing)
    double* P;         // covariance of the K - 1 mixing parameters (constant mixing, K > 2), packed
    double* gradient;  // K - 1 doubles of scratch for the delta method
    bool switched;     // the parameter vector is on the data scale
    TableColumn* component;
    TableColumn* parameter;
    TableColumn* effect;
    WaldColumns wald;
    TableColumn* probability;
    TableColumn* lowerProbability;
    TableColumn* upperProbability;
};

WorkerContext* firstWorker(const EngineState* state)
{
    return state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
}

// The parameter of mixing component c's intercept: the first of the probability
// model's block c, or without a probability model one of the last K - 1 parameters.
int64_t mixingParameter(const EngineState* state, const ModelRecord* prob, int32_t c)
{
    if (prob) return int64_t{prob->meanOffset} + int64_t{c} * prob->meanParams;
    const int64_t n = state->fitVector ? state->fitVector->parameterCount : 0;
    return n - (int64_t{state->componentCount} - 1) + c;
}

// The label of the constant-mixing rows: the logit for two components, else the
// generalized logit.
uint32_t logitMessage(int32_t K)
{
    return msgStatus(K <= 2 ? VARNIX_Simple_Parm2 : VARNIX_Simple_ParmK);
}

bool addColumns(MixingBuild& b)
{
    EngineInstance* instance = b.instance;
    EngineState* state = b.state;
    const ModelRecord* prob = b.prob;
    Table* t = b.table;
    int64_t parameterWidth = state->parameterLabelWidth;
    if (b.constant) {
        const auto logit = static_cast<int32_t>(logitMessage(b.K));
        parameterWidth = tabMaxMessageWidth(instance, &logit, 1);
    }
    b.component = tabAddColumn(instance, t, u"Component", msgStatus(VARNIX_Col_Component), COL_INT, 4);
    b.parameter = b.component ? tabAddColumn(instance, t, u"Parameter", msgStatus(VARNIX_Col_Parameter), COL_TEXT,
                                             parameterWidth)
                              : nullptr;
    if (!b.parameter) return false;
    if (prob->hasEffects || prob->hasScale) {
        b.effect = tabAddColumn(instance, t, u"Effect", msgStatus(VARNIX_Col_Effect), COL_TEXT,
                                tabLongestEffectName(b.design));
        if (!b.effect) return false;
    }
    if (b.classColumns && !tabAddClassColumns(instance, t, b.design)) return false;
    const bool limits = prob->spec.alphaInUse != 0;
    const uint32_t estimateLabel = b.constant ? logitMessage(b.K) : msgStatus(VARNIX_Col_Estimate);
    if (!tabAddWaldColumns(instance, t, estimateLabel, state->covariance != nullptr, limits, &b.wald)) return false;
    if (!b.constant) return true;
    const uint32_t probabilityLabel = msgStatus(limits ? VARNIX_Col_Estimate : VARNIX_Col_MixingProb);
    b.probability = tabAddColumn(instance, t, u"Prob", probabilityLabel, COL_DOUBLE, 8);
    if (!b.probability) return false;
    return !limits ||
           tabAddLimitColumns(instance, t, u"LowerProb", u"UpperProb", &b.lowerProbability, &b.upperProbability);
}

// The covariance P of the K - 1 mixing parameters, with room for the delta method's
// gradient behind it, from the instance pool. False when it is too large or cannot be
// allocated.
bool buildMixingCovariance(MixingBuild& b)
{
    EngineState* state = b.state;
    const int32_t m = b.K - 1;
    if (!engPackedSizeAllowed(b.K)) return false;
    Pool* pool = state->pool;
    const uint64_t doubles = static_cast<uint64_t>(numPackedSize(b.K)) + static_cast<uint64_t>(m);
    b.P = static_cast<double*>(pool->allocate(pool, sizeof(double) * doubles, ALLOC_ENGINE));
    if (!b.P) return false;
    b.gradient = b.P + numPackedSize(b.K);
    for (int32_t j = 0; j < m; ++j)
        for (int32_t i = 0; i <= j; ++i)
            b.P[numPackedIndex(j, i)] =
                tabCovarianceAt(state, mixingParameter(state, b.prob, j), mixingParameter(state, b.prob, i));
    return true;
}

void freeMixingCovariance(MixingBuild& b)
{
    if (b.P) b.state->pool->free(b.state->pool, b.P);
    b.P = nullptr;
    b.gradient = nullptr;
}

// The delta-method half-width of the limits of pi_c (K > 2), or MISSING_DOT.
double deltaHalfWidth(MixingBuild& b, int32_t c)
{
    const int32_t m = b.K - 1;
    if (!b.P || engAnyMissing(b.pi, static_cast<uint64_t>(m)) ||
        engAnyMissing(b.P, static_cast<uint64_t>(numPackedSize(m))))
        return MISSING_DOT;
    for (int32_t l = 0; l < m; ++l) b.gradient[l] = (l == c ? 1.0 : 0.0) - b.pi[l];
    numScale(b.gradient, b.gradient, m, b.pi[c]);
    const double q = numQuadraticForm(b.gradient, b.P, m, 1);
    if (std::isnan(q) || q < 0.0 || engIsMissing(b.quantile)) return MISSING_DOT;
    return b.quantile * std::sqrt(q);
}

void setProbabilityCells(MixingBuild& b, int32_t c, const WaldStatistics& w)
{
    const double pi = b.pi[c];
    tabSetDouble(b.probability, pi);
    if (!b.lowerProbability) return;
    if (b.K <= 2) {
        tabSetDouble(b.lowerProbability, likInverseLink(b.prob, w.lower, b.epsilon));
        tabSetDouble(b.upperProbability, likInverseLink(b.prob, w.upper, b.epsilon));
        return;
    }
    const double h = engIsMissing(pi) ? MISSING_DOT : deltaHalfWidth(b, c);
    tabSetDouble(b.lowerProbability, engIsMissing(h) ? MISSING_DOT : std::max(0.0, pi - h));
    tabSetDouble(b.upperProbability, engIsMissing(h) ? MISSING_DOT : std::min(1.0, pi + h));
}

void setLabelText(MixingBuild& b, uint32_t status)
{
    if (const char16_t* text = tabMessageText(b.state, static_cast<int32_t>(status)))
        tabSetWide(b.parameter, text, b.state->textLength);
}

void writeParameterRows(MixingBuild& b)
{
    EngineState* state = b.state;
    const ModelRecord* prob = b.prob;
    const int32_t columns = b.design ? b.design->columnCount : 0;
    int64_t p = prob->meanOffset;
    for (int32_t c = 0; c < b.K - 1; ++c) {
        EffectCursor cursor;
        tabStartEffects(b.design, &cursor);
        for (int32_t j = 0; j < columns; ++j) {
            tabAdvanceEffects(&cursor, j);
            const DesignEffect* effect = cursor.effect;
            // The class cells reset the row: they come first.
            if (b.classColumns) tabFillMissingCells(b.instance, b.prob, b.table, effect, cursor.level);
            tabSetInteger(b.component, c + 1);
            if (effect) tabSetWide(b.effect, effect->name, effect->nameLength);
            double estimate = 0.0;
            double variance = MISSING_DOT;
            if (prob->estimable && prob->estimable[j] != ENG_COLUMN_NOT_ESTIMABLE) {
                estimate = tabParameterValue(state, p);
                variance = tabCovarianceAt(state, p, p);
                if (b.constant) {
                    setLabelText(b, logitMessage(b.K));
                } else {
                    tabSetDescriptorLabel(b.parameter, state, p);
                }
                p += 1;
            } else {
                mleFormatLevelLabel(state, b.prob, effect, cursor.level);
                tabSetWide(b.parameter, state->textBuffer, state->textLength);
            }
            const WaldStatistics w = tabWaldStatistics(estimate, variance, b.quantile);
            tabSetWaldCells(b.wald, w);
            if (b.constant && j == 0) setProbabilityCells(b, c, w);
            tabCommitRow(b.table);
        }
    }
}

// The last component's row under constant mixing: its probability, and for K = 2 the
// logit that gives it (the special missing values M and I at 0 and 1).
void writeClosingRow(MixingBuild& b)
{
    const double underscore = engMissingValue(u'_');
    if (b.classColumns) tabFillMissingCells(b.instance, b.prob, b.table, nullptr, -1);
    tabSetInteger(b.component, b.K);
    tabSetWide(b.effect, u"", 0);
    setLabelText(b, logitMessage(b.K));
    const double pi = b.pi[b.K - 1];
    double estimate = 0.0;
    if (b.K <= 2) {
        if (engIsMissing(pi) || std::isnan(pi)) estimate = MISSING_DOT;
        else if (pi <= 0.0) estimate = engMissingValue(u'M');
        else if (pi >= 1.0) estimate = engMissingValue(u'I');
        else estimate = std::log(pi / (1.0 - pi));
    }
    tabSetWaldFilled(b.wald, estimate, underscore, underscore);
    tabSetDouble(b.probability, pi);
    tabSetDouble(b.lowerProbability, underscore);
    tabSetDouble(b.upperProbability, underscore);
    tabCommitRow(b.table);
}

// Puts the parameter vector back on the fit's scale, frees P and the class-column
// slots, and gives the table, or gives it up.
Table* finish(MixingBuild& b, bool ok)
{
    if (b.switched) engSwitchParameterScale(b.state, b.state->standardizationMode);
    freeMixingCovariance(b);
    if (b.classColumns) tabClearClassColumns(b.design);
    if (!ok) return tabGiveUp(b.instance, &b.table);
    return b.table;
}

}  // namespace

Table* tabBuildMixingProbabilities(EngineInstance* instance)
{
    if (!instance) return nullptr;
    EngineState* state = instance->state;
    ModelRecord* prob = state->probabilityModel;
    if (!prob || !tabFitIsCurrent(state)) return nullptr;

    MixingBuild b{};
    b.instance = instance;
    b.state = state;
    b.prob = prob;
    b.design = prob->spec.design;
    b.K = state->componentCount;
    b.constant = state->constantMixing != 0;
    b.epsilon = state->options.tolerances ? state->options.tolerances->epsilon : 0.0;
    if (b.constant) {
        // The K probabilities at the current parameters, in worker 0's workspace.
        WorkerContext* worker = firstWorker(state);
        const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
        if (!ws || !ws->priorMixing || b.K < 1 || b.K > ws->componentSlots) return nullptr;
        likPriorMixingProbabilities(worker);
        b.pi = ws->priorMixing;
    }
    b.classColumns = tabDesignHasClassColumns(b.design);
    if (b.classColumns && !tabPrepareClassVariables(instance, b.design, true)) return nullptr;

    b.table = tabCreateTable(instance, u"MixingProbs", msgStatus(VARNIX_Prob_Label));
    if (!b.table) {
        if (b.classColumns) tabClearClassColumns(b.design);
        return nullptr;
    }
    if (!addColumns(b)) return finish(b, false);
    b.quantile = tabWaldQuantile(prob);
    if (b.constant && state->covariance && b.K > 2 && !buildMixingCovariance(b)) return finish(b, false);

    engSwitchParameterScale(state, 0);
    b.switched = true;
    writeParameterRows(b);
    if (b.constant) writeClosingRow(b);
    return finish(b, true);
}
