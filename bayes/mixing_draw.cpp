// The Dirichlet draw of the mixing probabilities: K gamma variates normalized, the log
// Dirichlet prior density of the draw added to the iteration's log prior, and, when
// the probabilities are the same for every observation, the probability model's
// parameters that give them.
#include <cmath>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/log_prior_term.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "likelihood/mixing.h"
#include "numeric/gamma.h"
#include "random/stream.h"

namespace {

// The sum of the first K - 1 drawn probabilities must stay below this for the log
// density to be formed: closer to 1 the last probability, 1 minus that sum, has lost
// too many of its digits for its logarithm to mean anything.
constexpr double kLeadingSumBound = 0.9999999894632878;

// Log density of the Dirichlet(alpha) distribution at the K probabilities pi, of
// which the first K - 1 are read (the last is 1 minus their sum):
//   lg Gamma(A) - sum_k lg Gamma(alpha_k) + sum_{k<K-1} (alpha_k - 1) L(pi_k)
//     + (alpha_{K-1} - 1) log(1 - S),  A = sum_k alpha_k, S = sum_{k<K-1} pi_k,
// L the guarded logarithm. MISSING_DOT when a pi_k or alpha_k is missing, a pi_k lies
// outside [0, 1], an alpha_k is negative, or S is not inside (0, kLeadingSumBound).
double logDirichletDensity(const double* pi, const double* alpha, int32_t K, double epsilon)
{
    if (engAnyMissing(pi, static_cast<uint64_t>(K - 1)) || engAnyMissing(alpha, static_cast<uint64_t>(K)))
        return MISSING_DOT;
    double leading = 0.0;
    for (int32_t k = 0; k < K - 1; ++k) {
        if (!(pi[k] >= 0.0 && pi[k] <= 1.0)) return MISSING_DOT;
        leading += pi[k];
    }
    for (int32_t k = 0; k < K; ++k)
        if (!(alpha[k] >= 0.0)) return MISSING_DOT;
    if (!(leading > 0.0 && leading < kLeadingSumBound)) return MISSING_DOT;

    double total = 0.0;
    double density = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        total += alpha[k];
        density -= numLogGamma(alpha[k]);
    }
    density += numLogGamma(total);
    for (int32_t k = 0; k < K - 1; ++k) density += (alpha[k] - 1.0) * numClampedLog(pi[k], epsilon);
    return density + (alpha[K - 1] - 1.0) * numLog1p(-leading);
}

}  // namespace

void baySampleMixingProbabilities(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    double* pi = ws->priorMixing;
    if (K == 1) {
        pi[0] = 1.0;
        return;
    }
    EngineState* state = worker->state;
    McmcWorkerState* sums = worker->mcmcSums;
    BayesState* bayes = state->bayesState;
    if (K < 1 || !sums || !sums->stream || !bayes || !bayes->dirichlet) return;

    // The Dirichlet parameters of the draw: the prior's, plus the allocation counts of
    // the last pass when the worker has them.
    const double* alpha = bayes->dirichlet;
    double* shape = sums->dirichletShape;
    const double* shapes = alpha;
    if (sums->componentCounts) {
        for (int32_t k = 0; k < K; ++k) shape[k] = static_cast<double>(sums->componentCounts[k]) + alpha[k];
        shapes = shape;
    }
    double shapeSum = 0.0;
    for (int32_t k = 0; k < K; ++k) shapeSum += shapes[k];
    for (int32_t k = 0; k < K; ++k) sums->dirichletMean[k] = shapes[k] / shapeSum;

    // Gamma variates in component order, normalized; the last probability takes what
    // the others leave, so that the K sum to 1 exactly as they are stored.
    RandomStream* stream = sums->stream;
    double gammaSum = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        pi[k] = stream->variates.drawGamma(stream, shapes[k]);
        gammaSum += pi[k];
    }
    double leading = 0.0;
    for (int32_t k = 0; k < K - 1; ++k) {
        pi[k] /= gammaSum;
        leading += pi[k];
    }
    pi[K - 1] = 1.0 - leading;

    // The prior's log density at the draw: with every parameter 1 the density is the
    // constant Gamma(K).
    const double logDensity = bayes->uniformDirichlet
                                  ? numLogGamma(static_cast<double>(state->componentCount))
                                  : logDirichletDensity(pi, alpha, K, state->options.tolerances->epsilon);
    bayAddLogPriorTerm(bayes, logDensity);

    if (state->constantMixing) likMixingToParameters(state, pi, 0);
}
