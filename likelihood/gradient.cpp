// One row's contribution to the gradient of the objective, -nu dl/dtheta, right after
// likObservationLogLikelihood has left the row's values in the workspace.
//
// With post_k = r_k / sigma the posterior of component k (1 for the only or the known
// component), the regression and scale parameters of component k get post_k times the
// derivatives of log f_k in its blocks (d1 x for the mean, scaleScratch[0] for the
// scale); a component of the multinomial family has one block per category but the
// last, each with its own mean parameters, and takes its scale term once, from category
// 0. The probability model's logit j gets the derivative of l with respect to its
// predictor: post_j - pi_j for the generalized logits, (post_0 / pi_0 - post_1 / pi_1)
// dpi_0/deta for two components under any link. The two cluster model types, whose
// component densities also depend on the mixing probabilities, have their own forms.
// Frequency nu multiplies every term; the weight w every term of the two cluster
// distributions.
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "likelihood/likelihood.h"
#include "numeric/vector_kernels.h"

namespace {

bool multinomialFamily(uint32_t code)
{
    return code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL;
}

// g[offset ...] -= a x over n entries, inside the parameter vector only.
void subtractScaled(ThreadWorkspace* ws, int32_t offset, const double* x, int32_t n, double a)
{
    if (a == 0.0 || n <= 0 || offset < 0 || int64_t{offset} + n > ws->parameterCount) return;
    numAxpyInPlace(ws->gradient + offset, x, n, -a);
}

void subtractAt(ThreadWorkspace* ws, int32_t offset, double a)
{
    if (a == 0.0 || offset < 0 || offset >= ws->parameterCount) return;
    ws->gradient[offset] -= a;
}

// In the effect-level row mode the row holds, per effect, the design column of its
// level; a level without a parameter, or outside the model's ranges, adds nothing.
void subtractEffectLevels(const WorkerContext* worker, const ComponentBlock& b, double a)
{
    const DesignInfo* design = b.model->spec.design;
    const int32_t effects = design ? design->effectCount : 0;
    for (int32_t e = 0; e < effects; ++e) {
        const int32_t parameter = likEffectLevelParameter(b.model, b.x[e]);
        if (parameter >= 0) subtractAt(worker->workspace, b.meanOffset + parameter, a);
    }
}

// A block's mean and scale terms with the factor a (posterior times frequency and
// cluster weight).
void subtractBlock(const WorkerContext* worker, const ComponentBlock& b, double a)
{
    const ModelRecord* model = b.model;
    ThreadWorkspace* ws = worker->workspace;
    if (model->hasEffects && b.d1 != 0.0) {
        if (worker->state->effectLevelRows) subtractEffectLevels(worker, b, a * b.d1);
        else subtractScaled(ws, b.meanOffset, b.x, b.meanParams, a * b.d1);
    }
    if (model->hasScale && b.category == 0 && b.scaleScratch) subtractAt(ws, b.scaleOffset, a * b.scaleScratch[0]);
}

double posteriorOf(const ThreadWorkspace* ws, int32_t k, int32_t known)
{
    if (known >= 0) return k == known ? 1.0 : 0.0;
    return ws->relWeight[k] / ws->sigma;
}

// Part of the regression and scale parameters: every block of the first K components.
void subtractComponentTerms(const WorkerContext* worker, double factor, int32_t known)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    int32_t k = 0;
    for (int32_t i = 0; i < ws->blockCount && k < K; ++i) {
        const ComponentBlock& b = ws->blocks[i];
        const double post = K == 1 ? 1.0 : posteriorOf(ws, k, known);
        if (post != 0.0) subtractBlock(worker, b, factor * post);
        const bool lastCategory =
            !multinomialFamily(b.model->spec.dist) || b.category >= engResponseCategories(state, b.model) - 1;
        if (lastCategory) ++k;
    }
}

// Binomial cluster: both component densities depend on pi_0 as well.
void subtractBinomialCluster(WorkerContext* worker, double factor)
{
    const ThreadWorkspace* ws = worker->workspace;
    if (ws->blockCount < 2) return;
    const double* pi = ws->priorMixing;
    const double c0 = static_cast<const double*>(ws->blocks[0].clusterScratch)[0];
    const double c1 = static_cast<const double*>(ws->blocks[1].clusterScratch)[0];
    const double post0 = ws->relWeight[0] / ws->sigma, post1 = ws->relWeight[1] / ws->sigma;
    const double D = post0 * (1.0 / pi[0] + c0) + post1 * (c1 - 1.0 / pi[1]);
    likSubtractMixingGradient(worker, 0, ws->mixingJacobian[0] * D * factor);
}

// Multinomial cluster: t_r (kept in posterior, r < K - 1) through the blocks' C and E.
void subtractMultinomialCluster(WorkerContext* worker, double factor)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (ws->blockCount < K - 1 || !ws->posterior) return;
    const double l = ws->logLik;
    for (int32_t r = 0; r < K - 1; ++r) {
        const double* C = static_cast<const double*>(ws->blocks[r].clusterScratch);
        double t = likGuardedExp(ws->logDensity[r] - l) - likGuardedExp(ws->logDensity[K - 1] - l);
        for (int32_t k = 0; k < K; ++k) t += likGuardedExp(ws->logJoint[k] - l) * C[k];
        ws->posterior[r] = t;
    }
    for (int32_t j = 0; j < K - 1; ++j) {
        double G = 0.0;
        for (int32_t r = 0; r < K - 1; ++r) G += ws->posterior[r] * ws->blocks[r].clusterK[j];
        likSubtractMixingGradient(worker, j, G * factor);
    }
}

// The probability model's parameters for an ordinary mixture (known component or not).
void subtractMixingTerms(WorkerContext* worker, double nu, int32_t known)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const double* pi = ws->priorMixing;
    const double J = ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    const double epsilon = worker->state->options.tolerances->epsilon;
    if (known >= 0) {
        if (K == 2) {
            const double a = known == 0 ? J * likClampedLogSlope(pi[0], epsilon) : -J * likClampedLogSlope(pi[1], epsilon);
            likSubtractMixingGradient(worker, 0, nu * a);
        } else {
            for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, nu * ((j == known) - pi[j]));
        }
        return;
    }
    if (K == 2 && pi[0] != 0.0 && pi[1] != 0.0) {
        const double post0 = ws->relWeight[0] / ws->sigma, post1 = ws->relWeight[1] / ws->sigma;
        likSubtractMixingGradient(worker, 0, nu * (post0 / pi[0] - post1 / pi[1]) * J);
        return;
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, nu * (ws->relWeight[j] / ws->sigma - pi[j]));
}

}  // namespace

Status likAccumulateGradient(WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!worker->workspace->gradient || K < 1) return 0;
    const double nu = worker->frequency ? *worker->frequency : 1.0;
    const double w = worker->weight ? *worker->weight : 1.0;
    const double omega = K >= 2 && likClusterDistribution(state) ? w : 1.0;
    const int32_t known = K >= 2 ? likKnownComponent(worker) : -1;

    subtractComponentTerms(worker, nu * omega, known);
    if (K < 2) return 0;
    if (state->modelType == MTYPE_BINC) subtractBinomialCluster(worker, nu * w);
    else if (state->modelType == MTYPE_MULC) subtractMultinomialCluster(worker, nu * w);
    else subtractMixingTerms(worker, nu, known);
    return 0;
}

void likAccumulatePlainGradient(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const double nu = worker->frequency ? *worker->frequency : 1.0;
    double* g = ws->gradient;
    // The mixture case of the regression and scale terms, each component one block.
    const double inverseSigma = 1.0 / ws->sigma;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        const double a = nu * (ws->relWeight[k] * inverseSigma);
        if (a == 0.0) continue;
        const double mean = -(a * b.d1);
        if (mean != 0.0)
            for (int32_t i = 0; i < b.meanParams; ++i) g[b.meanOffset + i] = b.x[i] * mean + g[b.meanOffset + i];
        if (b.model->hasScale) g[b.scaleOffset] -= a * b.scaleScratch[0];
    }

    // The mixing terms of the mixture case (constant mixing: the pass's 1 / pi_k).
    const double* pi = ws->priorMixing;
    const double* r = ws->relWeight;
    if (K == 2 && pi[0] != 0.0 && pi[1] != 0.0) {
        const double D = r[0] * inverseSigma * ws->inversePrior[0] - r[1] * inverseSigma * ws->inversePrior[1];
        likSubtractMixingGradient(worker, 0, nu * D * ws->mixingJacobian[0]);
        return;
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, nu * (r[j] * inverseSigma - pi[j]));
}

