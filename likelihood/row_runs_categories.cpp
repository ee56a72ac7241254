// Runs of the category families (likelihood/row_runs.h): mixtures of K multinomial or
// Dirichlet-multinomial regressions on the generalized logit or the cumulative logit
// (a single regression for K = 1), whose components have one category block per
// response category but the last, each with its own coefficients.
// The response is the row's category counts: m - 1 slots and the trials (the last count
// n less the others) or m slots. The kernels are row_run_category_kernels.cpp.
//
// The two cluster models go in runs as well (row_run_category_kernels.cpp takes their
// rows): the binomial cluster model, two components sharing one regression on the logit
// link, whose success probabilities depend on the first mixing probability; and the
// multinomial cluster model, a component per category of the counts, all sharing one
// regression on the logit link, whose category probabilities depend on all the mixing
// probabilities.
//
// A pass of these shapes is recognised here, not by likPreparePass's plain shape (one
// block per component): its rows never go the plain way one by one, only in runs. The
// fits with these families have no Hessian, so only objective and gradient passes run.
#include <algorithm>
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "likelihood/mixing.h"
#include "likelihood/row_runs.h"
#include "numeric/gamma.h"

namespace {

bool familyOf(uint32_t code, LikRunFamily* family)
{
    if (code == DIST_MULTINOMIAL) *family = LIK_RUN_MULTINOMIAL;
    else if (code == DIST_DIRICHLET_MULTINOMIAL) *family = LIK_RUN_DIRICHLET_MULTINOMIAL;
    else return false;
    return true;
}

// The categories of the pass's one response model, 0 when its response is not a vector
// of counts the runs read from consecutive slots: a levelized classification response,
// or fewer response slots than counts.
int32_t countCategories(const WorkerContext* worker, const ModelRecord* model)
{
    const EngineState* state = worker->state;
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized && response->levelCount) return 0;
    const int32_t m = engCategoriesBeyondLast(state, model) + 1;
    const int32_t slots = worker->trials ? m - 1 : m;
    return m >= 2 && slots <= state->responseCount ? m : 0;
}

// What every run of these families asks of its pass: an objective or gradient pass with
// constant mixing, K components, rows of nothing but their model's values (no known
// components, effect levels, point masses, offsets, scoring marks or row dumps).
bool plainOwnPass(const WorkerContext* worker, int32_t K)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT) return false;
    if (!ws || !ws->passPrepared || !ws->constantLogPrior || K < 1 || K > ws->componentSlots) return false;
    if (state->componentVariable || state->effectLevelRows || state->constantModelCount != 0) return false;
    if (worker->offsets || worker->modelStatus || !worker->response || !worker->valid) return false;
    // A single component has no mixing parameters, so no Jacobian to read.
    if (worker->task == TASK_GRADIENT && (!ws->gradient || (K >= 2 && !ws->mixingJacobian))) return false;
    if (likDumpsRows(worker)) return false;
    for (int32_t k = 0; k < K; ++k)
        if (engIsMissing(ws->logPrior[k])) return false;
    return true;
}

// What the plans of the two cluster models share: their family, K components on the
// model's link (linkModel), the row slots (plan->responseSlots of them from the response
// on, and the trials when the rows have them), and each component's design values and
// prior terms; false when a slot lies outside the rows or the components or sums exceed
// what a run keeps.
bool placeClusterPlan(const WorkerContext* worker, int64_t width, LikRunFamily family, int32_t K, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    if (!(worker->state->options.tolerances->epsilon > 0.0) || K > LIK_RUN_COMPONENTS) return false;
    plan->family = family;
    plan->K = K;
    if (!likPlaceRowSlots(worker, width, true, plan)) return false;
    plan->gradient = worker->task == TASK_GRADIENT;
    plan->hessian = false;
    plan->linkModel = ws->blocks[0].model;
    int32_t sums = 0;
    if (!likPlaceCategoryDesigns(worker, width, K, plan->c, &sums)) return false;
    for (int32_t k = 0; k < K; ++k) {
        LikRunComponent& c = plan->c[k];
        c.logPrior = ws->logPrior[k];
        c.inversePrior = ws->inversePrior[k];
        c.prior = ws->priorMixing[k];
    }
    plan->sums = sums;
    return true;
}

}  // namespace

bool likPlaceCategoryDesigns(const WorkerContext* worker, int64_t width, int32_t n, LikRunComponent* designs, int32_t* sums)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int64_t validAt = likRowOffset(worker, worker->valid + ws->blocks[0].modelIndex);
    if (validAt < 0 || validAt >= width) return false;
    for (int32_t i = 0; i < n; ++i) {
        const ComponentBlock& b = ws->blocks[i];
        LikRunComponent& c = designs[i];
        c.beta = ws->parameters + b.meanOffset;
        c.xAt = likRowOffset(worker, b.x);
        c.validAt = validAt;
        c.meanParams = b.meanParams;
        c.leadingOnes = 0;
        c.sumAt = *sums;
        *sums += b.meanParams;
        if (!likInsideRow(c.xAt, c.meanParams, width) || *sums > LIK_RUN_SUMS) return false;
    }
    return true;
}

bool likCategoryPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (!plainOwnPass(worker, K)) return false;
    if (state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC || likClusterDistribution(state)) return false;
    const ModelRecord* model = ws->blockCount > 0 ? ws->blocks[0].model : nullptr;
    LikRunFamily family;
    if (!model || model->spec.isProbabilityModel || !familyOf(model->spec.dist, &family)) return false;
    uint32_t link;
    if (!model->hasEffects ||
        !likRunLink(family, model->spec.link, model->spec.linkPower, state->options.tolerances->epsilon, &link))
        return false;
    // The multinomial on the logit takes the canonical link's derivative.
    if (family == LIK_RUN_MULTINOMIAL && link == LINK_LOGIT && !model->canonicalLink) return false;
    const int32_t m = countCategories(worker, model);
    if (m == 0 || int64_t{K} * (m - 1) != ws->rowBlocks || ws->rowBlocks > ws->blockCount) return false;
    for (int32_t i = 0; i < ws->rowBlocks; ++i) {
        const ComponentBlock& b = ws->blocks[i];
        if (b.model != model || b.dataScaleMean || b.identityKind6 || !b.x) return false;
        if (b.blockNumber != i / (m - 1) || b.category != i % (m - 1)) return false;
        if (b.meanOffset < 0 || b.meanParams < 0 || int64_t{b.meanOffset} + b.meanParams > ws->parameterCount)
            return false;
        if (model->hasScale && (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount)) return false;
        if (family == LIK_RUN_DIRICHLET_MULTINOMIAL && b.category == 0 && !b.scaleScratch) return false;
    }
    // The Dirichlet-multinomial's precision, and its derivative's place in the blocks.
    return family != LIK_RUN_DIRICHLET_MULTINOMIAL || model->hasScale;
}

bool likBinomialClusterPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    if (state->modelType != MTYPE_BINC || worker->components != 2 || !plainOwnPass(worker, 2)) return false;
    if (ws->rowBlocks != 2 || ws->blockCount < 2 || ws->priorMixing[0] == 0.0 || ws->priorMixing[1] == 0.0) return false;
    const ModelRecord* model = ws->blocks[0].model;
    if (!model || model->spec.isProbabilityModel || model->spec.dist != DIST_BINOMIAL_CLUSTER || !model->hasEffects ||
        model->hasScale)
        return false;
    uint32_t link;
    if (!likRunLink(LIK_RUN_BINOMIAL_CLUSTER, model->spec.link, model->spec.linkPower, state->options.tolerances->epsilon,
                    &link))
        return false;
    for (int32_t k = 0; k < 2; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (b.model != model || b.dataScaleMean || b.identityKind6 || !b.x || !b.clusterScratch) return false;
        if (b.blockNumber != k || b.category != 0 || b.component != k) return false;
        if (b.meanOffset < 0 || b.meanParams < 0 || int64_t{b.meanOffset} + b.meanParams > ws->parameterCount)
            return false;
    }
    return true;
}

bool likPlanBinomialClusterRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    return placeClusterPlan(worker, width, LIK_RUN_BINOMIAL_CLUSTER, 2, plan);
}

void likEndBinomialClusterRun(WorkerContext* worker, const LikRunRow& last)
{
    ThreadWorkspace* ws = worker->workspace;
    for (int32_t k = 0; k < 2; ++k) {
        ComponentBlock& b = ws->blocks[k];
        b.location = last.location[k];
        auto* out = static_cast<double*>(b.clusterScratch);
        std::fill_n(out, 4, 0.0);
        out[0] = worker->task == TASK_GRADIENT ? last.cluster[k] : 0.0;
    }
}

bool likMultinomialClusterPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (state->modelType != MTYPE_MULC || K < 2 || !plainOwnPass(worker, K) || !ws->posterior) return false;
    if (ws->rowBlocks != K || ws->blockCount < K) return false;
    const ModelRecord* model = ws->blocks[0].model;
    if (!model || model->spec.isProbabilityModel || model->spec.dist != DIST_MULTINOMIAL_CLUSTER || !model->hasEffects ||
        model->hasScale)
        return false;
    uint32_t link;
    if (!likRunLink(LIK_RUN_MULTINOMIAL_CLUSTER, model->spec.link, model->spec.linkPower,
                    state->options.tolerances->epsilon, &link))
        return false;
    // A component per category, each one's probabilities and outputs in its block, all
    // on the one regression the components share (as the fits lay them out: the
    // derivatives by the mixing probabilities assume one rho).
    if (countCategories(worker, model) != K || K > model->currentComponents) return false;
    const ComponentBlock& first = ws->blocks[0];
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (b.model != model || b.dataScaleMean || b.identityKind6 || !b.x || !b.clusterScratch || !b.clusterK) return false;
        if (b.blockNumber != k || b.category != 0) return false;
        if (b.meanOffset != first.meanOffset || b.meanParams != first.meanParams || b.x != first.x) return false;
        if (b.meanOffset < 0 || b.meanParams < 0 || int64_t{b.meanOffset} + b.meanParams > ws->parameterCount)
            return false;
    }
    return true;
}

bool likPlanMultinomialClusterRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    const int32_t K = worker->components;
    plan->responseSlots = worker->trials ? K - 1 : K;
    plan->withConstant = worker->noConstant != 0;
    return placeClusterPlan(worker, width, LIK_RUN_MULTINOMIAL_CLUSTER, K, plan);
}

void likEndMultinomialClusterRun(WorkerContext* worker, const LikRunPlan& plan)
{
    if (plan.gradient) return;
    ThreadWorkspace* ws = worker->workspace;
    const int32_t count = std::max(ws->blocks[0].model->currentComponents, 0);
    for (int32_t k = 0; k < plan.K; ++k) {
        std::fill_n(static_cast<double*>(ws->blocks[k].clusterScratch), count, 0.0);
        std::fill_n(ws->blocks[k].clusterK, count, 0.0);
    }
}

bool likPlanCategoryRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const ModelRecord* model = ws->blocks[0].model;
    const int32_t K = worker->components;
    const int32_t m = countCategories(worker, model);
    if (K > LIK_RUN_COMPONENTS || int64_t{K} * (m - 1) > LIK_RUN_CATEGORY_BLOCKS ||
        !familyOf(model->spec.dist, &plan->family))
        return false;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!(tol->epsilon > 0.0)) return false;
    plan->K = K;
    plan->link = model->spec.link;
    plan->categories = m;
    plan->blocks = K * (m - 1);
    plan->responseSlots = worker->trials ? m - 1 : m;
    if (!likPlaceRowSlots(worker, width, worker->trials != nullptr, plan)) return false;
    plan->withConstant = worker->noConstant != 0;
    plan->gradient = worker->task == TASK_GRADIENT;
    plan->hessian = false;
    plan->logZero = tol->logZero;
    const double* pi = ws->priorMixing;
    const bool scaled = plan->family == LIK_RUN_DIRICHLET_MULTINOMIAL;
    int32_t sums = 0;
    if (!likPlaceCategoryDesigns(worker, width, plan->blocks, plan->block, &sums)) return false;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& first = ws->blocks[k * (m - 1)];
        LikRunComponent& c = plan->c[k];
        c = plan->block[k * (m - 1)];
        c.logPrior = ws->logPrior[k];
        c.inversePrior = ws->inversePrior[k];
        c.prior = pi[k];
        if (!scaled) continue;
        c.sumAt = sums++;
        if (sums > LIK_RUN_SUMS) return false;
        c.phi = ws->parameters[first.scaleOffset];
        if (!(c.phi > 0.0) || !std::isfinite(c.phi)) return false;
        c.logGammaShape = numLogGamma(c.phi);
        if (!std::isfinite(c.logGammaShape)) return false;
    }
    plan->sums = sums;
    return true;
}

void likEndCategoryRun(WorkerContext* worker, const LikRunPlan& plan, const LikRunSums& sums, const LikRunRow& last)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    const int32_t perComponent = plan.categories - 1;
    for (int32_t i = 0; i < plan.blocks; ++i) {
        ComponentBlock& b = ws->blocks[i];
        b.eta = last.eta[i];
        b.mean = last.mean[i];
        b.d1 = plan.gradient ? last.d1[i] : 0.0;
        b.d2 = 0.0;
        if (!b.scaleScratch) continue;
        // The scale's derivative sits in the component's first category block alone.
        const bool first = b.category == 0 && plan.family == LIK_RUN_DIRICHLET_MULTINOMIAL;
        std::fill_n(b.scaleScratch, 3, 0.0);
        if (first && plan.gradient) b.scaleScratch[0] = last.dPhi[i / perComponent];
    }
    if (!plan.gradient) return;
    for (int32_t i = 0; i < plan.blocks; ++i) {
        const ComponentBlock& b = ws->blocks[i];
        const double* g = sums.gradient + plan.block[i].sumAt;
        for (int32_t j = 0; j < b.meanParams; ++j) ws->gradient[b.meanOffset + j] += g[j];
    }
    if (plan.family == LIK_RUN_DIRICHLET_MULTINOMIAL)
        for (int32_t k = 0; k < K; ++k)
            ws->gradient[ws->blocks[k * perComponent].scaleOffset] += sums.gradient[plan.c[k].sumAt];
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, sums.mixing[j]);
}
