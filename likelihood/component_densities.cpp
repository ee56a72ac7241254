// The walk over a worker's component blocks for its current row: each component's log
// density into the workspace and, in the gradient and Hessian passes, its derivatives
// into the block.
//
// Derivatives in a block: d1 = dL/deta and d2 = d2L/deta2, formed from the case's mean
// derivatives through the link (X = dmu/deta, W = d2mu/deta2): d1 = X L_mu, d2 = W L_mu
// + X^2 L_mumu; scaleScratch = (L_phi, L_phiphi, X L_muphi). Canonical cases give the
// eta-derivatives themselves. Every visited block is written afresh for every row
// (zeros where there is no derivative), so nothing of an earlier row is ever read.
#include <algorithm>
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/predictors.h"

namespace {

bool categoryCode(uint32_t code)
{
    return engDistribution(code)->categoryBlocks != 0;
}

// Clears the derivative outputs of a block (and of its cluster outputs).
void clearDerivatives(ComponentBlock* b)
{
    b->d1 = 0.0;
    b->d2 = 0.0;
    if (b->scaleScratch) std::fill_n(b->scaleScratch, 3, 0.0);
    const uint32_t code = b->model->spec.dist;
    if (code == DIST_BINOMIAL_CLUSTER && b->clusterScratch) std::fill_n(static_cast<double*>(b->clusterScratch), 4, 0.0);
    if (code == DIST_MULTINOMIAL_CLUSTER) {
        const int32_t k = b->model->currentComponents;
        if (b->clusterScratch) std::fill_n(static_cast<double*>(b->clusterScratch), k, 0.0);
        if (b->clusterK) std::fill_n(b->clusterK, k, 0.0);
    }
}

bool onPointMass(const EngineState* state, double y, double epsilon)
{
    if (engIsMissing(y)) return false;
    for (int32_t i = 0; i < state->constantModelCount; ++i)
        if (std::fabs(y - state->constantValues[i]) < epsilon) return true;
    return false;
}

int32_t derivativeOrder(int32_t task)
{
    if (task == TASK_HESSIAN) return 2;
    return task == TASK_GRADIENT ? 1 : 0;
}

// Gives the block its mean and linear predictor: false when the row cannot be evaluated.
bool bindMean(WorkerContext* worker, ComponentBlock* b)
{
    const ModelRecord* model = b->model;
    if (!model->hasEffects) return true;
    const double* parameters = worker->workspace->parameters;
    if (b->dataScaleMean) {
        b->mean = parameters[b->meanOffset];
        b->eta = MISSING_DOT;
        return true;
    }
    // The identity link of an intercept alone: the intercept and the row's offset.
    if (b->identityKind6) {
        const double eta = parameters[b->meanOffset] + likPredictorOffset(worker, model);
        if (std::isnan(eta)) {
            b->eta = b->mean = MISSING_DOT;
            return false;
        }
        b->mean = b->eta = eta;
        return true;
    }
    return likComponentPredictor(worker, b) == 0;
}

// Evaluates one block (the first category block for the multinomial family): 0 with
// *logDensity set, or the status of its failure (the walk goes on to the other blocks).
Status evaluateBlock(WorkerContext* worker, ComponentBlock* b, const DensityArgs& base, bool pointMass,
                     double* logDensity)
{
    ModelRecord* model = b->model;
    const uint32_t code = model->spec.dist;
    *logDensity = MISSING_DOT;
    if (engIsMissing(base.y)) return 0;
    if (worker->valid && !worker->valid[b->modelIndex]) {
        *logDensity = base.logZero;
        return 0;
    }
    if (!bindMean(worker, b)) return 0;

    DensityArgs a = base;
    a.mu = b->mean;
    a.phi = model->hasScale ? worker->workspace->parameters[b->scaleOffset] : 1.0;
    if (model->hasScale && worker->workspace->passPrepared) {
        a.lgPhi = b->lgScale;
        a.lgPhiKnown = true;
    }
    a.statement = &model->spec;
    a.scaleUnit = engScaleUnit(model);
    a.canonical = likCanonicalCase(model);
    double x = 0.0, wx = 0.0;
    if (a.order > 0 && !a.canonical) {
        x = likInverseLinkDerivative(model, b->mean, b->eta, a.epsilon);
        if (engIsMissing(x)) return 0;
        if (a.order > 1) {
            wx = likInverseLinkSecondDerivative(model, b->mean, b->eta, a.epsilon);
            if (engIsMissing(wx)) return 0;
        }
    }

    DensityValue v;
    Status st = 0;
    if (categoryCode(code)) st = likCategoryDensity(worker, b, a, &v);
    else if (code == DIST_BINOMIAL_CLUSTER) st = likBinomialClusterDensity(worker, b, a, x, wx, &v);
    else if (code == DIST_MULTINOMIAL_CLUSTER) st = likMultinomialClusterDensity(worker, b, a, &v);
    else st = likDensityCase(code, a, &v);
    if (st != 0) return st;

    if (categoryCode(code)) {
        if (a.order > 0 && !v.outOfSupport && !engIsMissing(v.logDensity)) {
            st = likCategoryGradient(worker, model, b);
            if (st != 0) return st;
        }
    } else {
        likStoreDerivatives(b, v, x, wx, a.order);
    }
    *logDensity = pointMass && engDistribution(code)->response == RESPONSE_CONTINUOUS ? a.logZero : v.logDensity;
    return 0;
}

}  // namespace

Status likComponentLogDensities(WorkerContext* worker)
{
    const EngineState* state = worker->state;
    ThreadWorkspace* ws = worker->workspace;
    const ToleranceOptions* tol = state->options.tolerances;
    const int32_t count = ws->passPrepared ? ws->rowBlocks : likBlocksToVisit(worker);

    // Every block starts the row unevaluated, so that a row that ends early leaves no
    // value of an earlier row behind.
    for (int32_t i = 0; i < count; ++i) {
        ComponentBlock* b = &ws->blocks[i];
        clearDerivatives(b);
        if (b->blockNumber >= 0 && b->blockNumber < ws->componentSlots) ws->logDensity[b->blockNumber] = MISSING_DOT;
    }

    const double w = worker->weight ? *worker->weight : 1.0;
    if (engIsMissing(w) || !(w > 0.0)) return LIK_DENSITY_FAILED;

    DensityArgs base;
    base.y = *worker->response;
    base.n = worker->trials ? *worker->trials : 1.0;
    base.w = w;
    base.epsilon = tol->epsilon;
    base.logZero = tol->logZero;
    base.optimizerTolerance = tol->optimizerTolerance;
    base.order = derivativeOrder(worker->task);
    base.withConstant = worker->withConstants != 0;
    const bool pointMass = onPointMass(state, base.y, base.epsilon);

    // A block whose case fails keeps MISSING_DOT and the walk goes on, so that every
    // other component's density is there whatever the order of the components (a row
    // known to come from one component counts that one alone); the call then reports
    // the first failure.
    double last = MISSING_DOT;
    Status failure = 0;
    for (int32_t i = 0; i < count; ++i) {
        ComponentBlock* b = &ws->blocks[i];
        if (categoryCode(b->model->spec.dist) && b->category != 0) continue;
        if (b->blockNumber < 0 || b->blockNumber >= ws->componentSlots) return LIK_DENSITY_FAILED;
        const Status st = evaluateBlock(worker, b, base, pointMass, &last);
        if (st != 0) {
            if (failure == 0) failure = st;
            last = MISSING_DOT;
            continue;
        }
        ws->logDensity[b->blockNumber] = last;
    }
    if (failure != 0) return failure;
    return engIsMissing(last) ? LIK_DENSITY_FAILED : 0;
}

bool likCanonicalCase(const ModelRecord* model)
{
    const uint32_t code = model->spec.dist;
    return model->canonicalLink &&
           (code == DIST_POISSON || code == DIST_BINOMIAL || code == DIST_BINARY || code == DIST_MULTINOMIAL);
}

