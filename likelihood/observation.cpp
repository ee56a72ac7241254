// The mixture log likelihood of a worker's current row, and the posterior component
// probabilities that follow from it.
//
// Per row, with pi_k the prior mixing probabilities and f_k the component densities:
//   lambda_k = lg(pi_k) + log f_k          (logJoint; lg the clamped logarithm)
//   l        = lambda_max + log1p(s),      s = sum over k != max of r_k,
//   r_k      = E(lambda_k - lambda_max)    (relWeight; 1 for the largest term)
// so every exponential has an argument of at most 0 and components far apart never
// underflow the sum. The posterior of component k is r_k / (s + 1). The pass objective
// decreases by the row's log likelihood times its frequency (and for the cluster
// distributions its weight).
//
// A row whose weight is missing or not positive is not part of the fit: it adds nothing
// to any sum and its posteriors are missing. The weight scales each component's
// dispersion, so such a row has no density at all: its posterior evaluation leaves its
// own prior mixing probabilities and missing log densities and log likelihoods, never
// those of the row before it.
//
// A row whose log density is logZero in every component that counts for it lies outside
// the mixture's support: it has no likelihood, and no posterior probabilities, for any K.
// A row outside the support of every response model (one an observation rule keeps)
// has the log likelihood logZero whatever the parameters: the optimizer's passes leave
// that constant out of the objective and its derivatives, where its size (about 1e20)
// would swamp the objective's digits and the stopping rules, as the chains' passes leave
// the row out (bayes/augmentation.cpp), and the fit statistics add it (the engine
// state's outsideSupportFrequency).
#include <algorithm>
#include <cmath>

#include "engine/distributions.h"
#include "host/missing.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/predictors.h"
#include "numeric/gamma.h"
#include "numeric/vector_kernels.h"

namespace {

// The failure status of a row in the worker's pass.
Status failureStatus(int32_t task)
{
    switch (task) {
    case TASK_OBJECTIVE: return msgStatus(VARNIX_OBJ_FAILURE);
    case TASK_GRADIENT: return msgStatus(VARNIX_GRAD_FAILURE);
    case TASK_HESSIAN: return msgStatus(VARNIX_HESS_FAILURE);
    default: return msgStatus(VARNIX_NAN);
    }
}

bool optimizerTask(int32_t task)
{
    return task == TASK_OBJECTIVE || task == TASK_GRADIENT || task == TASK_HESSIAN;
}

bool accumulatingTask(int32_t task)
{
    return optimizerTask(task) || task == TASK_MCMC_LIKELIHOOD || task == TASK_MCMC_ALLOCATE;
}

Status fail(WorkerContext* worker)
{
    worker->workspace->weightedLogLik = MISSING_DOT;
    worker->workspace->objective = MISSING_DOT;
    return failureStatus(worker->task);
}

double slotValue(const double* slot)
{
    return slot ? *slot : 1.0;
}

// Log-sum-exp of logJoint into maxComponent, relWeight, sigma and logLik: false when a
// relative weight overflows.
bool combineComponents(ThreadWorkspace* ws, int32_t K)
{
    LikMixtureSum sum;
    if (!likSumComponents(ws->logJoint, ws->relWeight, K, &sum)) return false;
    ws->maxComponent = sum.top;
    ws->sigma = sum.sigma;
    ws->logLik = sum.logLik;
    return true;
}

// lg(pi_k) and 1 / pi_k (0 for pi_k = 0) of the row into the workspace's logPrior and
// inversePrior when its mixing probabilities have covariates (under constant mixing they
// hold the pass's): false when the probabilities fail.
bool rowPriors(WorkerContext* worker, double epsilon)
{
    ThreadWorkspace* ws = worker->workspace;
    if (ws->constantLogPrior) return true;
    if (likPriorMixingProbabilities(worker) != 0) return false;
    for (int32_t k = 0; k < worker->components; ++k) {
        const double pi = ws->priorMixing[k];
        ws->logPrior[k] = numClampedLog(pi, epsilon);
        ws->inversePrior[k] = pi != 0.0 ? 1.0 / pi : 0.0;
    }
    return true;
}

// The row the plain way (likPreparePass says when): per component its linear predictor,
// mean, log density through the block's resolved case and, in a gradient pass, its
// derivatives; then the log-sum-exp and the accumulation, as the general path does them.
// Gives false, having added nothing to any sum, for a row that is not ordinary (a
// weight that leaves it out, a missing value, a row invalid for a model, a mean, case
// or density that fails or leaves the support, a sum that is not finite); the general
// path then evaluates that row from scratch and decides what it is.
//
// Case::evaluate gives a block's density: inline when the pass found one case for every
// block, else through the block's resolved case.
template <typename Case>
bool plainRowWith(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const ToleranceOptions* tol = worker->state->options.tolerances;
    const int32_t K = worker->components;
    const double w = slotValue(worker->weight);
    const double frequency = slotValue(worker->frequency);
    const double y = *worker->response;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(frequency) || engIsMissing(y)) return false;
    // A row known to come from a component, and an effect-level row, go the general way.
    if (likKnownComponent(worker) >= 0 || worker->state->effectLevelRows) return false;
    if (!rowPriors(worker, tol->epsilon)) return false;
    const bool gradient = worker->task == TASK_GRADIENT;

    DensityArgs base;
    base.y = y;
    base.n = worker->trials ? *worker->trials : 1.0;
    base.w = w;
    base.epsilon = tol->epsilon;
    base.logZero = tol->logZero;
    base.optimizerTolerance = tol->optimizerTolerance;
    base.order = gradient ? 1 : 0;
    base.withConstant = worker->withConstants != 0;
    if constexpr (Case::countConstant) {
        // Every component of a count model needs the count's log constant, the same for
        // all of them.
        if (base.withConstant) {
            base.countConstant = likCountLogConstant(y);
            base.countConstantKnown = true;
        }
    }

    const double* parameters = ws->parameters;
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock* b = &ws->blocks[k];
        const ModelRecord* model = b->model;
        if (worker->valid && !worker->valid[b->modelIndex]) return false;
        // A model without effects (the uniform) has no predictor: its block keeps its
        // values, as the general path leaves them.
        double eta = b->eta, mean = b->mean;
        if (model->hasEffects) {
            eta = numDot(b->x, parameters + b->meanOffset, b->meanParams);
            eta += likPredictorOffset(worker, model);
            if (std::isnan(eta)) return false;
            mean = b->plainIdentity ? eta : likInverseLink(model, eta, base.epsilon);
            if (engIsMissing(mean)) return false;
            b->eta = eta;
            b->mean = mean;
        }
        DensityArgs a = base;
        a.mu = mean;
        a.statement = &model->spec;
        a.scaleUnit = engScaleUnit(model);
        a.canonical = b->plainCanonical != 0;
        if (model->hasScale) {
            a.phi = parameters[b->scaleOffset];
            a.lgPhi = b->lgScale;
            a.lgPhiKnown = true;
        }
        // A model without effects (the uniform) has no predictor: its mean moves with no
        // parameter, and dmu/deta stays 0.
        double x = 0.0;
        if (gradient && !a.canonical && model->hasEffects) {
            x = b->plainIdentity ? 1.0 : likInverseLinkDerivative(model, mean, eta, base.epsilon);
            if (engIsMissing(x)) return false;
        }
        DensityValue v;
        if (Case::evaluate(b, a, &v) != 0 || v.outOfSupport || engIsMissing(v.logDensity)) return false;
        likStoreDerivatives(b, v, x, 0.0, a.order);
        ws->logDensity[k] = v.logDensity;
        ws->logJoint[k] = ws->logPrior[k] + v.logDensity;
    }
    if (!combineComponents(ws, K)) return false;
    const double weighted = ws->logLik * frequency;
    if (!std::isfinite(weighted)) return false;
    // One component: l is its log density (lg(1) = 0, log1p(0) = 0), and the row leaves
    // it times the frequency, as the general path does.
    if (K == 1) ws->logDensity[0] = weighted;
    likDumpObservation(worker);

    for (int32_t k = 0; k < K; ++k)
        if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += ws->logDensity[k];
    ws->weightedLogLik = weighted;
    if (gradient) likAccumulatePlainGradient(worker);
    ws->objective -= weighted;
    return true;
}

// The cases of plainRowWith; countConstant says whether the row's count constant is
// worked out once for all its components.
struct NormalCase {
    static constexpr bool countConstant = false;
    static Status evaluate(const ComponentBlock*, const DensityArgs& a, DensityValue* v) { return likNormalCase(a, v); }
};
struct PoissonCase {
    static constexpr bool countConstant = true;
    static Status evaluate(const ComponentBlock*, const DensityArgs& a, DensityValue* v) { return likPoissonCase(a, v); }
};
struct BlockCase {
    static constexpr bool countConstant = false;
    static Status evaluate(const ComponentBlock* b, const DensityArgs& a, DensityValue* v) { return b->plainCase(a, v); }
};

bool plainRow(WorkerContext* worker)
{
    const ThreadWorkspace* ws = worker->workspace;
    if (ws->plainRows == 2) {
        const LikDensityCase shared = ws->blocks[0].plainCase;
        if (shared == likNormalCase) return plainRowWith<NormalCase>(worker);
        if (shared == likPoissonCase) return plainRowWith<PoissonCase>(worker);
    }
    return plainRowWith<BlockCase>(worker);
}

// The prior mixing probabilities of the worker's current row: false, with every one
// missing, when they cannot be formed.
bool rowMixingProbabilities(WorkerContext* worker)
{
    if (likPriorMixingProbabilities(worker) == 0) return true;
    ThreadWorkspace* ws = worker->workspace;
    if (!ws->priorMixing) return false;
    const int32_t K = std::min(worker->components, ws->componentSlots);
    for (int32_t k = 0; k < K; ++k) ws->priorMixing[k] = MISSING_DOT;
    return false;
}

// Missing log densities, log joints and log likelihoods for the worker's current row.
void clearRowValues(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = std::min(worker->components, ws->componentSlots);
    for (int32_t k = 0; k < K; ++k) ws->logDensity[k] = ws->logJoint[k] = MISSING_DOT;
    ws->logLik = ws->weightedLogLik = ws->sigma = MISSING_DOT;
}

// The per-row values of a row the fit leaves out by its weight: its own prior mixing
// probabilities (missing when they cannot be formed; under constant mixing the pass's
// stay), and missing log densities, log joints and log likelihoods.
void leaveRowOut(WorkerContext* worker)
{
    if (!worker->state->constantMixing) rowMixingProbabilities(worker);
    clearRowValues(worker);
}

// lg(pi_k): the pass's value when the mixing is constant, else worked out for the row.
double logPrior(const ThreadWorkspace* ws, int32_t k, double epsilon)
{
    return ws->passPrepared && ws->constantLogPrior ? ws->logPrior[k] : numClampedLog(ws->priorMixing[k], epsilon);
}

}  // namespace

Status likObservationLogLikelihood(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    const double epsilon = state->options.tolerances->epsilon;

    // A fit whose Hessian has no form here says so rather than return an objective
    // without it.
    if (worker->task == TASK_HESSIAN && !likHessianDefined(worker)) return HOST_NO_OPERATION;
    // Rows with point masses go in runs alone; the general path takes the others.
    if (ws->passPrepared && ws->plainRows && ws->plainRows != LIK_POINT_MASS_ROWS && plainRow(worker)) return 0;
    if (likObservationExcluded(worker)) {
        ws->logLik = 0.0;
        ws->weightedLogLik = 0.0;
        return 0;
    }
    if (K <= 0 || K > ws->componentSlots) return fail(worker);
    // Without its mixing probabilities the row is not evaluated: nothing of the row
    // before it stays behind.
    if (!state->constantMixing && !rowMixingProbabilities(worker)) {
        clearRowValues(worker);
        return fail(worker);
    }
    // A block that failed keeps MISSING_DOT, which fails a row of open component below
    // (a known row reads its own block alone); a walk that found no block to evaluate
    // fails the row as well.
    const Status densities = likComponentLogDensities(worker);

    const double frequency = slotValue(worker->frequency);
    // The diagnostic lines describe every row whose log likelihood was formed, missing
    // or not.
    const auto failAfterDump = [worker] {
        likDumpObservation(worker);
        return fail(worker);
    };
    double* logDensity = ws->logDensity;
    const double* pi = ws->priorMixing;
    // A row known to come from component c counts c's density alone: the walk's status,
    // which tells of the last block it evaluated, is not the row's then.
    const int32_t known = K == 1 ? -1 : likKnownComponent(worker);

    if (K == 1) {
        ws->logLik = logDensity[0];
        if (engIsMissing(logDensity[0]) || engIsMissing(frequency)) {
            ws->componentLogLik[0] = MISSING_DOT;
            return failAfterDump();
        }
        if (frequency != 1.0) logDensity[0] *= frequency;
        if (!engIsMissing(ws->componentLogLik[0])) ws->componentLogLik[0] += logDensity[0];
        ws->weightedLogLik = logDensity[0];
    } else {
        const int32_t c = known;
        if (c >= 0) {
            if (engIsMissing(pi[c]) || engIsMissing(logDensity[c])) {
                ws->logLik = ws->logJoint[c] = ws->componentLogLik[c] = MISSING_DOT;
                return failAfterDump();
            }
            ws->logJoint[c] = logPrior(ws, c, epsilon) + logDensity[c];
            if (!engIsMissing(ws->componentLogLik[c])) ws->componentLogLik[c] += ws->logJoint[c];
            ws->logLik = ws->logJoint[c];
        } else {
            bool missing = false;
            for (int32_t k = 0; k < K; ++k) {
                if (engIsMissing(pi[k]) || engIsMissing(logDensity[k])) {
                    ws->componentLogLik[k] = ws->logJoint[k] = MISSING_DOT;
                    missing = true;
                    continue;
                }
                ws->logJoint[k] = logPrior(ws, k, epsilon) + logDensity[k];
                if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += logDensity[k];
            }
            if (missing || !combineComponents(ws, K)) {
                ws->sigma = ws->logLik = MISSING_DOT;
                return failAfterDump();
            }
        }
        if (engIsMissing(frequency)) return failAfterDump();
        double weighted = ws->logLik * frequency;
        if (likClusterDistribution(state)) weighted *= slotValue(worker->weight);
        ws->weightedLogLik = weighted;
    }

    likDumpObservation(worker);
    if ((densities != 0 && known < 0) || !std::isfinite(ws->weightedLogLik)) return fail(worker);
    if (optimizerTask(worker->task) && likRowOutsideEveryModel(worker)) return 0;
    if (worker->task == TASK_GRADIENT) likAccumulateGradient(worker);
    if (worker->task == TASK_HESSIAN) likAccumulateHessian(worker);
    if (accumulatingTask(worker->task)) ws->objective -= ws->weightedLogLik;
    return 0;
}

Status likPosteriorProbabilities(WorkerContext* worker, double* out)
{
    ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!out) out = ws->posterior;
    const auto allMissing = [&] {
        for (int32_t k = 0; k < K; ++k) out[k] = MISSING_DOT;
    };
    if (likObservationExcluded(worker)) {
        leaveRowOut(worker);
        allMissing();
        return 0;
    }
    if (likObservationLogLikelihood(worker) != 0) {
        allMissing();
        return msgStatus(VARNIX_NAN);
    }
    const ModelRecord* first = state->modelsHead;
    if (worker->modelStatus && first && first->modelIndex >= 1 &&
        (worker->modelStatus[first->modelIndex - 1] & (0x04 | 0x80))) {
        for (int32_t k = 0; k < K; ++k) ws->logDensity[k] = MISSING_DOT;
        ws->weightedLogLik = MISSING_DOT;
        allMissing();
        return msgStatus(VARNIX_NAN);
    }
    for (int32_t k = 0; k < K; ++k) out[k] = 0.0;
    const int32_t c = likKnownComponent(worker);
    if (c >= 0) {
        out[c] = 1.0;
        return 0;
    }
    if (likRowOutsideSupport(worker)) {
        allMissing();
        return msgStatus(VARNIX_NAN);
    }
    if (K == 1) {
        out[0] = 1.0;
        return 0;
    }
    bool missing = engIsMissing(ws->weightedLogLik);
    for (int32_t k = 0; k < K; ++k) missing = missing || engIsMissing(ws->logJoint[k]);
    if (missing) {
        allMissing();
        return msgStatus(VARNIX_NAN);
    }
    if (K == 2) {
        out[0] = likGuardedExp(ws->logJoint[0] - ws->logLik);
        out[1] = 1.0 - out[0];
        return 0;
    }
    const ToleranceOptions* tol = state->options.tolerances;
    double sum = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        out[k] = ws->logDensity[k] == tol->logZero ? 0.0 : likGuardedExp(ws->logJoint[k] - ws->logLik);
        sum += out[k];
    }
    if (!(sum >= tol->epsilon)) {
        allMissing();
        return msgStatus(VARNIX_NAN);
    }
    if (std::fabs(sum - 1.0) > tol->epsilon)
        for (int32_t k = 0; k < K; ++k) out[k] /= sum;
    return 0;
}

bool likClusterDistribution(const EngineState* state)
{
    const ModelRecord* first = state->modelsHead;
    return first && (first->spec.dist == DIST_BINOMIAL_CLUSTER || first->spec.dist == DIST_MULTINOMIAL_CLUSTER);
}

int32_t likKnownComponent(const WorkerContext* worker)
{
    const int32_t K = worker->components;
    if (!worker->state->componentVariable || !worker->componentVar) return -1;
    return likComponentOfBound(*worker->componentVar, K);
}

bool likRowOutsideEveryModel(const WorkerContext* worker)
{
    if (!worker->valid) return false;
    bool any = false;
    for (const ModelRecord* m = worker->state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || m->modelIndex < 1) continue;
        if (worker->valid[m->modelIndex - 1]) return false;
        any = true;
    }
    return any;
}

bool likRowOutsideSupport(const WorkerContext* worker)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const double logZero = worker->state->options.tolerances->logZero;
    if (K < 1 || K > ws->componentSlots) return false;
    // One component's log density carries the row's frequency; its log likelihood not.
    if (K == 1) return ws->logLik == logZero;
    const int32_t c = likKnownComponent(worker);
    if (c >= 0) return ws->logDensity[c] == logZero;
    for (int32_t k = 0; k < K; ++k)
        if (ws->logDensity[k] != logZero) return false;
    return true;
}

bool likObservationExcluded(const WorkerContext* worker)
{
    const double w = worker->weight ? *worker->weight : 1.0;
    return engIsMissing(w) || !(w > 0.0);
}

