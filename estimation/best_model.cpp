// The choice of the best fit among the combinations of component counts: by the
// state's criterion (the smallest value among the converged fits, the earliest of
// equal values), or simply the last or the first fit. The choice is noted, the
// component tables are built, and the best fit is made the current fit again.
#include <algorithm>
#include <string>

#include "bayes/sample_store.h"
#include "engine/bayes_state.h"
#include "engine/distributions.h"
#include "engine/executor.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "numeric/constants.h"
#include "tables/tables.h"

namespace {

constexpr Status kNoBestFit = msgStatus(VARNIX_NOBESTFIT);

// The compared field and the criterion's name in the notes, by SelectionCriterion.
struct Criterion {
    int32_t code;
    double FitResult::*field;
    uint32_t name;
};

constexpr Criterion kCriteria[] = {
    {CRIT_M2LOGL, &FitResult::m2LogL, msgStatus(VARNIX_Fit_M2LL2)},
    {CRIT_AIC, &FitResult::aic, msgStatus(VARNIX_Fit_AIC2)},
    {CRIT_AICC, &FitResult::aicc, msgStatus(VARNIX_Fit_AICC2)},
    {CRIT_BIC, &FitResult::bic, msgStatus(VARNIX_Fit_BIC)},
    {CRIT_PEARSON, &FitResult::pearson, msgStatus(VARNIX_Fit_Pearson2)},
    {CRIT_GRADIENT, &FitResult::maxGradient, msgStatus(VARNIX_Fit_Gradient)},
    {CRIT_DIC, &FitResult::dic, msgStatus(VARNIX_Fit_DIC)},
};

// The criterion of a code; any code without one compares -2 log L and has no name.
Criterion criterionOf(int32_t code)
{
    for (const Criterion& c : kCriteria)
        if (c.code == code) return c;
    return {code, &FitResult::m2LogL, 0};
}

// The converged fit with the smallest value, the earliest of equal values, among the
// fits without a degenerate end, or among all with `degenerateToo`. A missing value, and
// one at or above the largest double, never wins.
FitResult* smallestCriterion(FitResult* head, double FitResult::*field, bool degenerateToo)
{
    FitResult* best = nullptr;
    double smallest = NUM_LARGEST_DOUBLE;
    for (FitResult* r = head; r; r = r->next) {
        if (r->notConverged || (r->degenerate && !degenerateToo)) continue;
        const double v = r->*field;
        if (engIsMissing(v)) continue;
        if (v < smallest) {
            best = r;
            smallest = v;
        }
    }
    return best;
}

// A fit whose end is degenerate is passed over while a converged fit without one has a
// value; among degenerate fits alone the smallest value is taken. The degenerate fits of
// a smaller value than the chosen one are marked as passed over.
FitResult* smallestNonDegenerate(FitResult* head, double FitResult::*field)
{
    FitResult* best = smallestCriterion(head, field, false);
    if (!best) return smallestCriterion(head, field, true);
    for (FitResult* r = head; r; r = r->next)
        r->passedOver = !r->notConverged && r->degenerate && !engIsMissing(r->*field) && r->*field < best->*field;
    return best;
}

FitResult* chooseBest(const EngineState* state)
{
    switch (state->options.criterion) {
        case CRIT_FIRST: return state->fitResultsHead;
        case CRIT_LAST: return state->fitResultsTail;
        default: return smallestNonDegenerate(state->fitResultsHead, criterionOf(state->options.criterion).field);
    }
}

// The best fit's counts become the models' current counts, in response-model order.
void restoreCounts(EngineState* state, const FitResult* best)
{
    if (!best->componentsPerModel) return;
    state->componentCount = 0;
    int32_t i = 0;
    for (ModelRecord* m = state->modelsHead; m && i < state->responseModelCount; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        m->currentComponents = best->componentsPerModel[i++];
        state->componentCount += m->currentComponents;
    }
}

// A note for each fit passed over for its degenerate end (FitResult::passedOver), the
// criterion named by `criterion`.
void notePassedOver(EngineState* state, const std::u16string& criterion)
{
    for (const FitResult* r = state->fitResultsHead; r; r = r->next) {
        if (!r->passedOver) continue;
        char16_t reasons[TAB_DEGENERATE_REASON_UNITS];
        const int64_t length = tabFormatDegenerateReasons(state, r->degenerate, reasons, TAB_DEGENERATE_REASON_UNITS);
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_BESTMODEL_PASSEDOVER), r->componentCount, r->modelId,
                         static_cast<int>(criterion.size()), criterion.c_str(), static_cast<int>(length), reasons);
    }
}

// Notes the choice (or that there is none) when tables are off: the tables say it
// otherwise.
void noteChoice(EngineInstance* instance, const FitResult* best)
{
    EngineState* state = instance->state;
    if (!instance->journal || !(state->options.flags & OPT_NO_TABLES)) return;
    if (!best) {
        engReportMessage(state, SEV_NOTE, kNoBestFit);
        return;
    }
    const int32_t K = best->componentCount;
    const uint32_t name = criterionOf(state->options.criterion).name;
    const char16_t* text = name ? tabMessageText(state, static_cast<int32_t>(name)) : nullptr;
    if (name != 0) {
        const int length = text ? static_cast<int>(state->textLength) : 0;
        const std::u16string shown = text ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
        if (K == 1)
            engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_BESTMODEL_CRIT1), best->modelId, length, shown.c_str());
        else
            engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_BESTMODEL_CRIT), K, best->modelId, length, shown.c_str());
        notePassedOver(state, shown);
    } else {
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_BESTMODEL), K, best->modelId);
    }
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_NOTE);
}

// The mean parameter of component `component` (from 0) of `model` in the estimates of the
// recorded fit `r`, laid out by that fit's counts; missing where they are not kept.
double recordedMean(const EngineState* state, const FitResult* r, const ModelRecord* model, int32_t component)
{
    int32_t offset = 0;
    for (const ModelRecord* m = state->modelsHead; m && m != model; m = m->next)
        offset += mleRecordedParameterCount(state, r, m);
    offset += component * model->meanParams;
    return r->estimates && offset >= 0 && offset < r->parameterCount ? r->estimates[offset] : MISSING_DOT;
}

// Whether the estimates of the recorded fit `r` run away towards a point mass at 0: a
// count on the log link whose component (r->noMaximum) is an intercept alone, running
// to minus infinity, so that its mean runs to 0. A point mass at 0 beside the model (a
// constant component) fits that limit.
bool runsToPointMassAtZero(const EngineState* state, const FitResult* r)
{
    if (state->responseModelCount != 1) return false;
    const ModelRecord* model = state->modelsHead;
    while (model && model->spec.isProbabilityModel) model = model->next;
    if (!model || model->spec.link != LINK_LOG || model->meanParams != 1 || (model->spec.flags & MODEL_SHARED_MEANS))
        return false;
    if (engDistribution(model->spec.dist)->response != RESPONSE_COUNT) return false;
    const double intercept = recordedMean(state, r, model, r->noMaximum - 1);
    return !engIsMissing(intercept) && intercept < 0.0;
}

// Warns about each fit of the range passed over because its estimates run away or it
// ended outside the range of the link's means (engNoMaximum): its likelihood approaches a limit that no maximum of the model attains,
// and which may fit better than the fit chosen. Where that limit is a point mass at 0,
// the warning names it.
void warnPassedOverRunaways(EngineState* state, const FitResult* best)
{
    for (const FitResult* r = state->fitResultsHead; r; r = r->next) {
        if (r == best || !engNoMaximum(r)) continue;
        if (r->rowsWithoutMean > 0.0) {
            engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PASSEDOVER_NO_MEAN), r->componentCount, r->modelId,
                             r->rowsWithoutMean);
            state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
            continue;
        }
        if (r->risesAlongPredictor > 0) {
            engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PASSEDOVER_RISES_ALONG_PREDICTOR), r->componentCount,
                             r->modelId, r->risesAlongPredictor);
            state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
            continue;
        }
        const uint32_t message = runsToPointMassAtZero(state, r) ? VARNIX_PASSEDOVER_POINT_MASS : VARNIX_PASSEDOVER_NO_MAXIMUM;
        engReportMessage(state, SEV_WARNING, msgStatus(message), r->componentCount, r->modelId, r->noMaximum);
        state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
    }
}

void requestTable(EngineInstance* instance, uint32_t id, void* argument)
{
    TableRequest request{};
    request.tableId = id;
    request.argument = argument;
    tabBuild(instance, &request);
}

// The estimates of a kept fit into the new set-up's parameter vector.
void placeEstimates(EngineState* state, const double* values, int32_t count)
{
    FitVector* fit = state->fitVector;
    if (!fit || !fit->values || !values) return;
    const int32_t n = std::min(fit->parameterCount, count);
    if (n > 0) engCopyBytes(values, fit->values, sizeof(double) * static_cast<uint64_t>(n));
}

bool hasEqualityRows(const EngineState* state)
{
    const ConstraintSet* set = state->constraintSet;
    return set && set->equality && set->equality->rows > 0;
}

// A maximum-likelihood fit is set up again at its estimates and evaluated there: by
// an optimization without iterations under equality rows, else by the gradient
// callback (objective and gradient), or the objective alone without one.
Status restoreLikelihoodFit(EngineInstance* instance, const FitResult* best)
{
    EngineState* state = instance->state;
    const bool evaluate = hasEqualityRows(state);
    if (Status s = engSetupFit(instance, evaluate ? FIT_SETUP_EVALUATE : FIT_SETUP_OPTIMIZE)) return s;
    placeEstimates(state, best->estimates, best->parameterCount);
    if (evaluate) {
        engRunOptimization(instance);
        return 0;
    }
    Optimizer* optimizer = state->optimizer;
    OptimizerCallbackOps* callbacks = optimizer ? optimizer->callbacks : nullptr;
    if (callbacks && callbacks->computeGradient) callbacks->computeGradient(optimizer);
    else if (callbacks && callbacks->computeObjective) callbacks->computeObjective(optimizer);
    return 0;
}

// Worker 0's priors (one per parameter) with what the bundle kept of them.
void restorePriors(EngineState* state, const BayesFitBundle* bundle)
{
    WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    ParameterPrior* priors = first && first->mcmcSums ? first->mcmcSums->priors : nullptr;
    const int32_t n = std::min(state->fitVector ? state->fitVector->parameterCount : 0, bundle->parameterCount);
    if (priors && bundle->priors && n > 0)
        engCopyBytes(bundle->priors, priors, sizeof(ParameterPrior) * static_cast<uint64_t>(n));
}

// A sampled fit is set up again with its own parameters; its last K - 1 values are
// the mixing probabilities, and its options byte, Dirichlet parameters, priors, chain's
// initial values and how it started, and its acceptance table's figures come back.
Status restoreSampledFit(EngineInstance* instance, const FitResult* best)
{
    EngineState* state = instance->state;
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return s;
    const BayesFitBundle* bundle = best->bayesBundle;
    if (!bundle) return 0;
    placeEstimates(state, bundle->parameters, bundle->parameterCount);
    const int32_t K = state->componentCount;
    ThreadWorkspace* ws = state->workerCount > 0 ? state->workers[0]->workspace : nullptr;
    const int32_t mixing = K - 1;
    if (ws && ws->priorMixing && mixing > 0 && mixing <= ws->componentSlots && bundle->parameterCount >= mixing)
        engCopyBytes(bundle->parameters + (bundle->parameterCount - mixing), ws->priorMixing,
                     sizeof(double) * static_cast<uint64_t>(mixing));
    if (BayesOptions* bayes = state->options.bayes) bayes->conditionalPrior = bundle->normalVarianceRule;
    BayesState* bayes = state->bayesState;
    if (bayes && bayes->dirichlet && bundle->dirichlet && K > 1)
        engCopyBytes(bundle->dirichlet, bayes->dirichlet, sizeof(double) * static_cast<uint64_t>(K));
    restorePriors(state, bundle);
    // The chain's initial values, which the Prior Distributions table shows.
    const int32_t p = state->fitVector ? state->fitVector->parameterCount : 0;
    if (bayes && bayes->chainStart && bundle->chainStart && bundle->chainStartCount == p) {
        engCopyBytes(bundle->chainStart, bayes->chainStart,
                     sizeof(double) * static_cast<uint64_t>(bundle->chainStartCount + std::max(K, 1)));
        bayes->chainStartCount = bundle->chainStartCount;
    }
    if (bayes) bayes->startFellBack = bundle->startFellBack;
    // The acceptance table's figures, for a Metropolis chain.
    if (bayes && bayes->acceptance && bundle->acceptance && bundle->acceptanceCount == std::max(K, 1)) {
        engCopyBytes(bundle->acceptance, bayes->acceptance, sizeof(double) * 2 * static_cast<uint64_t>(K));
        bayes->acceptanceCount = bundle->acceptanceCount;
    }
    return 0;
}

// The chosen sampled fit's posterior sample goes back to the Bayesian state, which the
// posterior results and the point estimates read; the result keeps owning it. It is
// lent after any set-up of the fit: a set-up rebuilds the state and would otherwise
// take the sample for the next chain.
void lendChosenSample(EngineState* state, const FitResult* best)
{
    const BayesFitBundle* bundle = best->bayesBundle;
    if (!state->bayesState || !bundle) return;
    bayLendSampleStore(state, bundle->sampleStore, bundle->sampleHandle);
}

}  // namespace

Status mleSelectBestModel(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->componentCountVaries) return state->bestFit ? 0 : kNoBestFit;

    const bool tablesOwed = !(state->options.flags & OPT_DETAILS_EACH_FIT) && !state->options.bayes;
    FitResult* best = chooseBest(state);
    state->bestFit = best;
    const bool last = best == state->fitResultsTail;
    if (best && !last) restoreCounts(state, best);

    noteChoice(instance, best);
    if (!state->options.bayes) warnPassedOverRunaways(state, best);
    if (!state->options.bayes) {
        requestTable(instance, msgStatus(VARNIX_CDesc_Label), nullptr);
        requestTable(instance, msgStatus(VARNIX_CEval_Label), nullptr);
    }
    if (!best) return kNoBestFit;

    if (!last) {
        const Status s = best->bayesian ? restoreSampledFit(instance, best) : restoreLikelihoodFit(instance, best);
        if (s != 0) return s;
    }
    if (best->bayesian) lendChosenSample(state, best);
    if (tablesOwed) {
        if (!best->bayesian) {
            mleStatusAtEnd(instance);
            tabReportConvergence(instance, best, 1);
        }
        if (!best->notConverged) requestTable(instance, msgStatus(VARNIX_Fit_Label), best);
    }
    return 0;
}
