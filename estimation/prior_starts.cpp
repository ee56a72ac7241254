// The initial values of a Bayesian chain taken from the priors: every parameter the
// start sets and the client left missing becomes its prior's mode (INIT_PRIOR_MODE) or
// one draw from its prior (INIT_PRIOR_DRAW), and the mixing probabilities come from the
// Dirichlet prior, a Dirichlet draw or the given values.
//
// Records: worker 0's, as the Bayesian set-up made them. Its McmcComponentBlocks give
// each component's coefficient prior (mean vector and packed covariance) and the
// coefficient stream; its McmcWorkerState the per-parameter priors (indexed by the
// parameter's number) and the main stream, from which the single parameters are drawn
// in descriptor order. Without those records the values stay missing for the defaults.
//
// Scratch: under INIT_PRIOR_DRAW the `crossProducts` (c(c + 1)/2 values) and
// `sweepDiagonal` (c values) of the model that owns a component's block of c
// coefficients hold the Cholesky factor of its prior covariance; worker 0's
// `posterior` (K values) the Dirichlet parameters of the mode.
#include <algorithm>
#include <cmath>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/options.h"
#include "likelihood/mixing.h"
#include "numeric/cholesky.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"
#include "random/stream.h"

namespace {

// A Dirichlet parameter of exactly 1 is taken as this in the mode, so that the mode of
// Dirichlet(1, ..., 1) is the uniform vector rather than 0/0.
constexpr double kUnitDirichletStandIn = 1.001;

struct PriorRun {
    EngineState* state;
    WorkerContext* first;
    ThreadWorkspace* ws;
    double* values;
    int32_t n;
    int32_t K;
    bool draw;  // INIT_PRIOR_DRAW; else INIT_PRIOR_MODE
};

// Each component's block of coefficients that holds a missing value becomes, as a
// whole, its prior mean or a draw mean + L z from its prior N(mean, L L').
void takeCoefficientBlocks(const PriorRun& run, McmcComponentBlocks* blocks)
{
    EngineState* state = run.state;
    for (int32_t k = 0; k < run.K; ++k) {
        const int32_t c = blocks->blockSizes[k];
        const ComponentBlock& owner = run.ws->blocks[k];
        if (c <= 0 || owner.meanOffset < 0 || owner.meanOffset + c > run.n) continue;
        double* block = run.values + owner.meanOffset;
        if (!engAnyMissing(block, static_cast<uint64_t>(c))) continue;
        const double* mean = blocks->priorMeans[k];
        if (!run.draw) {
            std::copy_n(mean, c, block);
            continue;
        }
        ModelRecord* model = owner.model;
        RandomStream* stream = blocks->stream;
        if (!model || !model->crossProducts || !model->sweepDiagonal || !stream) continue;
        double* factor = model->crossProducts;
        std::copy_n(blocks->priorPrecisions[k], c * (c + 1) / 2, factor);
        // A semi-definite covariance gives a factor with zero columns: the draw is taken
        // from the factor as it stands.
        numCholeskyPacked(state->pool, state->options.tolerances->choleskyTolerance, factor, c, model->sweepDiagonal,
                          nullptr, true);
        stream->variates.fillNormal(stream);
        numTriangularTimesMatrix(factor, stream->drawBuffer, block, c, 1);
        numAdd(block, block, mean, c);
    }
}

// The mode of a prior, or one draw from it; MISSING_DOT for a code without either.
double priorValue(const ParameterPrior& prior, bool draw, RandomStream* stream)
{
    const double a = prior.parameter1;
    const double b = prior.parameter2;
    switch (prior.distribution) {
        case DIST_NORMAL:  // mean a, variance b
            return draw ? a + std::sqrt(b) * stream->variates.drawNormal(stream) : a;
        case DIST_BETA:
            if (draw) return stream->variates.drawBeta(stream, a, b);
            return a > 1.0 && b > 1.0 ? (a - 1.0) / (a + b - 2.0) : a / (a + b);
        case DIST_GAMMA:  // shape a, rate b
            if (draw) return stream->variates.drawGamma(stream, a) / b;
            return a > 1.0 ? (a - 1.0) / b : a / b;
        case DIST_INVERSE_GAMMA:  // shape a, scale b
            return draw ? b / stream->variates.drawGamma(stream, a) : b / (a + 1.0);
        default:
            return MISSING_DOT;
    }
}

// Keeps a value away from where the model's inverse link is undefined: above epsilon
// for the log links, at least epsilon from 0 for the reciprocal link.
double guardForLink(double v, uint32_t link, double epsilon)
{
    if (engIsMissing(v)) return v;
    switch (link) {
        case LINK_LOG:
        case LINK_LOGLOG:
            return std::max(v, epsilon);
        case LINK_RECIPROCAL:
            if (std::fabs(v) < epsilon) return v < 0.0 ? -epsilon : epsilon;
            return v;
        default:
            return v;
    }
}

// Every missing parameter but the mixing ones, in descriptor order, from its prior.
void takeSingleParameters(const PriorRun& run, McmcWorkerState* sums)
{
    const ParameterDescriptor* info = run.ws->parameterInfo;
    const double epsilon = run.state->options.tolerances->epsilon;
    for (int32_t i = 0; i < run.n; ++i) {
        const ParameterDescriptor& d = info[i];
        if (d.kind == PARM_MIXING || d.number < 0 || d.number >= run.n) continue;
        double* slot = run.values + d.number;
        if (!engIsMissing(*slot)) continue;
        double v = priorValue(sums->priors[d.number], run.draw, sums->stream);
        const bool owned = d.component >= 0 && d.component < run.ws->blockCount && run.ws->blocks[d.component].model;
        if (owned) v = guardForLink(v, run.ws->blocks[d.component].model->spec.link, epsilon);
        *slot = v;
    }
}

// The mode of the Dirichlet prior into worker 0's priorMixing: (a_k - 1)/(S - K), a
// parameter of 1 taken as kUnitDirichletStandIn. With some a_k below 1 the density has
// no interior mode (that formula would give negative or unbounded values there), and
// the prior mean a_k/S is taken instead.
void dirichletMode(const PriorRun& run, const double* dirichlet)
{
    double* a = run.ws->posterior;
    bool belowOne = false;
    for (int32_t k = 0; k < run.K; ++k) {
        a[k] = dirichlet[k] == 1.0 ? kUnitDirichletStandIn : dirichlet[k];
        belowOne = belowOne || a[k] < 1.0;
    }
    const double sum = numSum(a, run.K);
    double* pi = run.ws->priorMixing;
    for (int32_t k = 0; k < run.K; ++k) pi[k] = belowOne ? a[k] / sum : (a[k] - 1.0) / (sum - run.K);
}

// The mixing probabilities: from a Dirichlet draw, the Dirichlet mode, or the
// probability model's given values when its start set completed it.
void takeMixing(const PriorRun& run)
{
    WorkerContext* first = run.first;
    const bool given = run.state->givenMixingCount >= run.K - 1;
    if (run.K == 1 || (run.draw && !given)) {
        baySampleMixingProbabilities(first);
    } else if (given) {
        likPriorMixingProbabilities(first);
    } else {
        const BayesState* bayes = run.state->bayesState;
        if (!bayes || !bayes->dirichlet) return;
        dirichletMode(run, bayes->dirichlet);
        likMixingToParameters(run.state, run.ws->priorMixing, 0);
    }
}

}  // namespace

Status mlePriorStartValues(EngineInstance* instance)
{
    EngineState* state = instance->state;
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    FitVector* fit = state->fitVector;
    if (!first || !first->workspace || !fit || !fit->values) return 0;
    const PriorRun run{state,           first, first->workspace, fit->values, fit->parameterCount, first->components,
                       state->initialValues == INIT_PRIOR_DRAW};

    const BayesState* bayes = state->bayesState;
    McmcComponentBlocks* blocks = first->mcmcAlloc;
    if (bayes && bayes->coefficientBlocks && blocks && run.ws->blocks) takeCoefficientBlocks(run, blocks);
    McmcWorkerState* sums = first->mcmcSums;
    if (sums && sums->priors && (sums->stream || !run.draw) && run.ws->parameterInfo && run.ws->blocks)
        takeSingleParameters(run, sums);
    takeMixing(run);
    return 0;
}
