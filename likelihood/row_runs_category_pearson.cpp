// The plan of a run of the Pearson pass over a category response (row_run_pearson.h,
// likCategoryPearsonPlan): mixtures of K multinomial or Dirichlet-multinomial
// regressions on the generalized or the cumulative logit (a single one for K = 1),
// whose components have a category block per category but the last, and the
// multinomial cluster model on the logit link (a component per category, all sharing
// one regression). The response is the row's counts in n slots: m - 1 of them and the
// trials, or all m. The kernels are row_run_category_pearson_kernels.cpp.
//
// The plan takes the components as the predicted moments walk them: the worker's
// blocks from the first, with the pass's prior probabilities and the coefficients (and
// the Dirichlet-multinomial's precisions) in the parameter vector. Its run part is the
// plan of the likelihood's category runs (its category blocks, or the cluster's
// components, with their design values), so packed rows are those runs' rows.
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/row_run_pearson.h"

namespace {

// Whether the rows' responses are counts the run reads as the moments read them: the
// pass's n numeric responses, which the moments total themselves (no classification
// response), with trials exactly when the model uses them.
bool countResponses(const WorkerContext* worker, const ModelRecord* model, int32_t m)
{
    const EngineState* state = worker->state;
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized) return false;
    const bool trials = worker->trials != nullptr;
    if ((model->usesTrials != 0) != trials || (state->trialsVariable != nullptr) != trials) return false;
    const int32_t n = state->responseCount;
    if (n != (trials ? m - 1 : m) || n > LIK_PEARSON_RESPONSES || !state->responses) return false;
    // The variance function covers the design's responses: the same n.
    if (!model->spec.design || model->spec.design->responseCount != n) return false;
    if (!trials && !worker->responseTotal) return false;
    for (int32_t k = 0; k < n; ++k)
        if (!state->responses[k] || state->responses[k]->valueType != VALUE_NUMERIC) return false;
    return true;
}

// Whether block i has its coefficients inside the parameter vector and design values.
bool placedBlock(const ThreadWorkspace* ws, const ComponentBlock& b, const ModelRecord* model)
{
    return b.model == model && b.x && b.meanOffset >= 0 && b.meanParams >= 0 &&
           int64_t{b.meanOffset} + b.meanParams <= ws->parameterCount;
}

// The mixing probability of component k (1 for a single one, which the moments do not
// read): false when it is missing.
bool placePrior(const ThreadWorkspace* ws, int32_t K, int32_t k, LikRunComponent* c)
{
    c->prior = K == 1 ? 1.0 : ws->priorMixing[k];
    return !engIsMissing(c->prior) && !std::isnan(c->prior);
}

// The multinomial and Dirichlet-multinomial: K components of m - 1 category blocks.
bool placeCategoryComponents(const WorkerContext* worker, const ModelRecord* model, int32_t m, int64_t width,
                             LikPearsonPlan* p)
{
    const ThreadWorkspace* ws = worker->workspace;
    LikRunPlan& plan = p->run;
    const int32_t K = plan.K;
    const int32_t perComponent = m - 1;
    if (int64_t{K} * perComponent > LIK_RUN_CATEGORY_BLOCKS || K * perComponent > ws->blockCount) return false;
    plan.categories = m;
    plan.blocks = K * perComponent;
    for (int32_t i = 0; i < plan.blocks; ++i) {
        const ComponentBlock& b = ws->blocks[i];
        if (!placedBlock(ws, b, model) || b.category != i % perComponent) return false;
    }
    int32_t sums = 0;
    if (!likPlaceCategoryDesigns(worker, width, plan.blocks, plan.block, &sums)) return false;
    plan.sums = sums;
    const bool scaled = plan.family == LIK_RUN_DIRICHLET_MULTINOMIAL;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& first = ws->blocks[k * perComponent];
        LikRunComponent& c = plan.c[k];
        c = plan.block[k * perComponent];
        if (!placePrior(ws, K, k, &c)) return false;
        if (!scaled) continue;
        // The precision of the overdispersion factor (phi + N) / (phi + 1).
        if (!model->hasScale || first.scaleOffset < 0 || first.scaleOffset >= ws->parameterCount) return false;
        c.phi = ws->parameters[first.scaleOffset];
        if (!std::isfinite(c.phi) || !(c.phi > 0.0)) return false;
    }
    return true;
}

// The multinomial cluster model: a component per category, each of its own block, all
// on the one regression they share.
bool placeClusterComponents(const WorkerContext* worker, const ModelRecord* model, int32_t m, int64_t width,
                            LikPearsonPlan* p)
{
    const ThreadWorkspace* ws = worker->workspace;
    LikRunPlan& plan = p->run;
    const int32_t K = plan.K;
    if (K != m || K < 2 || K > ws->blockCount || K > ws->componentSlots || model->hasScale) return false;
    const ComponentBlock& first = ws->blocks[0];
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (!placedBlock(ws, b, model) || b.category != 0 || b.component != k) return false;
        if (b.meanOffset != first.meanOffset || b.meanParams != first.meanParams || b.x != first.x) return false;
    }
    int32_t sums = 0;
    if (!likPlaceCategoryDesigns(worker, width, K, plan.c, &sums)) return false;
    plan.sums = sums;
    for (int32_t k = 0; k < K; ++k)
        if (!placePrior(ws, K, k, &plan.c[k]) || !likPlaceOffset(worker, model, width, &plan.c[k])) return false;
    return true;
}

}  // namespace

bool likCategoryPearsonPlan(const WorkerContext* worker, int64_t width, LikPearsonPlan* p)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = state->componentCount;
    if (K < 1 || K > LIK_RUN_COMPONENTS || K != worker->components || !ws->blocks || ws->blockCount < 1) return false;
    if (K > 1 && (!ws->priorMixing || K > ws->componentSlots)) return false;
    const ModelRecord* model = ws->blocks[0].model;
    if (!model || model->spec.isProbabilityModel || !model->hasEffects) return false;
    LikRunPlan& plan = p->run;
    const uint32_t code = model->spec.dist;
    if (code == DIST_MULTINOMIAL) plan.family = LIK_RUN_MULTINOMIAL;
    else if (code == DIST_DIRICHLET_MULTINOMIAL) plan.family = LIK_RUN_DIRICHLET_MULTINOMIAL;
    else if (code == DIST_MULTINOMIAL_CLUSTER && state->modelType == MTYPE_MULC) plan.family = LIK_RUN_MULTINOMIAL_CLUSTER;
    else return false;
    const bool cluster = plan.family == LIK_RUN_MULTINOMIAL_CLUSTER;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!tol || !(tol->epsilon > 0.0)) return false;
    plan.K = K;
    plan.epsilon = tol->epsilon;
    if (!likRunLink(plan.family, model->spec.link, model->spec.linkPower, plan.epsilon, &plan.link)) return false;
    plan.linkModel = model;
    const int32_t m = cluster ? K : engResponseCategories(state, model) + 1;
    if (m < 2 || !countResponses(worker, model, m)) return false;
    plan.responseSlots = state->responseCount;
    if (!likPlaceRowSlots(worker, width, worker->trials != nullptr, &plan)) return false;
    if (!(cluster ? placeClusterComponents(worker, model, m, width, p)
                  : placeCategoryComponents(worker, model, m, width, p)))
        return false;
    p->responses = state->responseCount;
    p->residuals = m - 1;
    p->singularity = tol->singularityTolerance;
    return true;
}
