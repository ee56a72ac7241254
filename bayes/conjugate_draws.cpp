// The conjugate draws of a Gibbs iteration, taken on the master thread from worker 0's
// sums after the augmentation pass: the inverse-gamma draw of every component's scale
// and the multivariate-normal draw of every component's coefficient block.
//
// Storage: a coefficient block of p values sits at its component block's meanOffset
// in the parameter vector. Its entry of blockMatrices is the packed augmented matrix
// of order p + 1 that the augmentation pass and its finishing sweep leave behind: the
// leading packed p x p part is the covariance V of the block's conditional normal
// distribution, the last row (proposalMeans) its mean m. The component model's
// crossProducts (at least p(p + 1)/2 doubles) takes the Cholesky factor L of V, V = L L',
// and its sweepDiagonal (at least 2p doubles) is the scratch of the factorization and of
// the log density. A missing value anywhere in V or m makes the block's draw and its log
// density missing, and so does a factorization that cannot be done; a factor that cannot
// be inverted makes only the log density missing (the draw stands).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/log_prior_term.h"
#include "bayes/priors.h"
#include "bayes/variants.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "numeric/cholesky.h"
#include "numeric/constants.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"
#include "random/stream.h"

// The coefficient draw has two builds (see common/processor_variants.h); both compute the
// same. The factorization and the inversion it calls are built once.
VARNIX_VARIANT_BEGIN

namespace {

// A neutralised pivot of the factor: its row and column are zeroed and its diagonal set
// to 1 for the inversion, which leaves the unit there; the mark is this value in the
// second half of the scratch, and the diagonal is set to 0 after the inversion.
constexpr double kNeutralised = 1.0;

// Turns the factor L into its inverse in place, pivots below the Cholesky tolerance left
// out (their rows and columns zero), as the factorization leaves them out of the log
// determinant. False when the inversion fails. scratch: 2p doubles.
bool invertFactor(EngineState* state, double* L, int p, double* scratch)
{
    const ToleranceOptions* tolerances = state->options.tolerances;
    double* marks = scratch + p;
    for (int i = 0; i < p; ++i) {
        marks[i] = 0.0;
        if (L[numPackedIndex(i, i)] >= tolerances->choleskyTolerance) continue;
        for (int j = 0; j < p; ++j) L[j <= i ? numPackedIndex(i, j) : numPackedIndex(j, i)] = 0.0;
        L[numPackedIndex(i, i)] = 1.0;
        marks[i] = kNeutralised;
    }
    if (numInvertPacked(tolerances->singularityTolerance, L, p, scratch) != 0) return false;
    for (int i = 0; i < p; ++i)
        if (marks[i] == kNeutralised) L[numPackedIndex(i, i)] = 0.0;
    return true;
}

// The log density -1/2 (e'e / s^2 + p log(2 pi) + log det V + 2 p log s),
// e = L^-1 (beta - centre), of beta under N(centre, s^2 V), from the inverted factor
// Linv of V. scratch: p doubles; difference: p doubles.
double normalLogDensity(const double* Linv, int p, const double* beta, const double* centre, double logDet,
                        double scale, double* scratch, double* difference)
{
    numAxpy(difference, beta, centre, p, -1.0);
    double* e = scratch;
    VARNIX_VARIANT::numTriangularTimesMatrix(Linv, difference, e, p, 1);
    double squares = 0.0;
    for (int i = 0; i < p; ++i) squares += e[i] * e[i];
    const double logScale = scale == 1.0 ? 0.0 : std::log(scale);
    return -0.5 * (squares / (scale * scale) + static_cast<double>(p) * 2.0 * (NUM_HALF_LOG_2PI + logScale) + logDet);
}

// log(e^a + e^b), a NaN when either is.
double logSum(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return MISSING_DOT;
    const double high = std::max(a, b);
    if (high == -HUGE_VAL) return high;
    return high + std::log1p(std::exp(std::min(a, b) - high));
}

// The squared length of the move from `from` to `to` in the approximation's own metric:
// |L^-1 (to - from)|^2, pivots of L below the Cholesky tolerance left out. scratch: p
// doubles.
double stepLengthSquared(const double* L, int p, const double* to, const double* from, double tolerance,
                         double* scratch)
{
    double sum = 0.0;
    for (int i = 0; i < p; ++i) {
        const double pivot = L[numPackedIndex(i, i)];
        double e = 0.0;
        if (pivot >= tolerance) {
            e = to[i] - from[i];
            for (int j = 0; j < i; ++j) e -= L[numPackedIndex(i, j)] * scratch[j];
            e /= pivot;
        }
        scratch[i] = e;
        sum += e * e;
    }
    return sum;
}

// beta = centre + c L z for p standard normals z from the coefficient stream. False when
// the stream cannot give them.
bool drawNormal(RandomStream* stream, const double* L, int p, const double* centre, double c, double* beta)
{
    const int64_t count = stream->drawCount;
    stream->drawCount = p;
    const int32_t filled = stream->variates.fillNormal(stream);
    stream->drawCount = count;
    if (filled != 0) return false;
    VARNIX_VARIANT::numTriangularTimesMatrix(L, stream->drawBuffer, beta, p, 1);
    for (int i = 0; i < p; ++i) beta[i] = centre[i] + c * beta[i];
    return true;
}

// One block's rule (ProposalRule, bayes.h): the one-step normal's scale, the walk's
// scale and share, and the burn-in's travel step (0: no travel).
struct BlockRule {
    double oneStep;
    double walk;
    double share;
    double travel;
};

// The normal N(m, V) of component k's block, V = L L' and m the block's conditional
// covariance and mean, and the Metropolis proposal built from it at `at` (the block of
// the point where the approximation was built). Without `at`, the normal itself. With
// `at`: the mixture (1 - w) N(m, (oneStep)^2 V) + w N(at, (s g)^2 V), w the rule's share
// and g the walk factor of the block's size; in the burn-in, a block that stands far from
// m (a one-step move longer than its step bound) travels instead: the deterministic move
// at + t (m - at), t the rule's travel step. With draw, a new block into beta (the
// mixture's component chosen by a uniform of the coefficient stream); with logDensity,
// the log density of beta (the new one after a draw) under the mixture (0 after a
// travel, which no ratio scores), missing when the factor cannot be inverted. `move`
// tells how the block was drawn and how far it stood. False when the block cannot be
// factored or drawn: its draw and density are then missing.
bool proposeBlock(EngineState* state, WorkerContext* worker, int32_t k, const double* at, double* beta, bool draw,
                  const BlockRule& rule, double* logDensity, BlockMove* move)
{
    McmcComponentBlocks* blocks = worker->mcmcAlloc;
    const int p = blocks->blockSizes[k];
    const ModelRecord* model = worker->workspace->blocks[k].model;
    const double* packed = blocks->blockMatrices[k];
    const double* mean = blocks->proposalMeans[k];
    RandomStream* stream = blocks->stream;
    const int64_t size = numPackedSize(p);
    if (engAnyMissing(packed, static_cast<uint64_t>(size)) || engAnyMissing(mean, static_cast<uint64_t>(p)))
        return false;
    if (draw && (!stream || !stream->drawBuffer || p > stream->drawCount)) return false;

    double* L = model->crossProducts;
    double* scratch = model->sweepDiagonal;
    std::copy_n(packed, size, L);
    const double tolerance = state->options.tolerances->choleskyTolerance;
    double logDet = MISSING_DOT;
    if (numCholeskyPacked(state->pool, tolerance, L, p, scratch, &logDet, true) < 0) return false;

    const double walkScale = rule.walk * bayWalkFactor(p);
    if (at) {
        const double bound = std::sqrt(static_cast<double>(p)) + BAY_STEP_BOUND_MARGIN;
        move->far = !(stepLengthSquared(L, p, mean, at, tolerance, scratch) <= bound * bound);
    }
    if (draw) {
        if (!at) {
            if (!drawNormal(stream, L, p, mean, 1.0, beta)) return false;
        } else if (move->far && rule.travel > 0.0) {
            for (int i = 0; i < p; ++i) beta[i] = at[i] + rule.travel * (mean[i] - at[i]);
            move->traveled = true;
        } else {
            move->walked = rule.share > 0.0 && stream->variates.drawUniform(stream) < rule.share;
            if (!drawNormal(stream, L, p, move->walked ? at : mean, move->walked ? walkScale : rule.oneStep, beta))
                return false;
        }
        if (at) move->jump = stepLengthSquared(L, p, beta, at, tolerance, scratch);
    }
    if (!logDensity) return true;
    if (move->traveled) {
        *logDensity = 0.0;
        return true;
    }
    if (!invertFactor(state, L, p, scratch)) {
        *logDensity = MISSING_DOT;
        return true;
    }
    double* difference = blocks->blockDifference;
    const double oneStep =
        normalLogDensity(L, p, beta, mean, logDet, at ? rule.oneStep : 1.0, scratch, difference);
    if (!at || rule.share <= 0.0) {
        *logDensity = oneStep;
        return true;
    }
    const double walk = normalLogDensity(L, p, beta, at, logDet, walkScale, scratch, difference);
    *logDensity = rule.share >= 1.0 ? walk : logSum(std::log1p(-rule.share) + oneStep, std::log(rule.share) + walk);
    return true;
}

}  // namespace

void bayProposeCoefficients(EngineState* state, const double* at, double* vector, uint8_t draw,
                            const ProposalRule* rule, double* logDensity)
{
    const int32_t K = state->componentCount;
    if (logDensity) std::fill_n(logDensity, std::max(K, 0), 0.0);
    WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    if (!worker || !worker->mcmcAlloc || !worker->mcmcAlloc->blockSizes) return;
    McmcComponentBlocks* b = worker->mcmcAlloc;
    const ComponentBlock* blocks = worker->workspace->blocks;
    BlockMove* moves = draw && at ? b->moves : nullptr;
    const BayesState* bayes = state->bayesState;
    const double oneStep = bayes && bayes->oneStepScale > 0.0 ? bayes->oneStepScale : 1.0;
    for (int32_t k = 0; k < K; ++k) {
        const int p = b->blockSizes[k];
        BlockMove move{};
        if (p > 0) {
            double* beta = vector + blocks[k].meanOffset;
            const double* from = at ? at + blocks[k].meanOffset : nullptr;
            double* density = logDensity ? logDensity + k : nullptr;
            BlockRule r{oneStep, 1.0, 0.0, 0.0};
            if (rule) {
                r.walk = rule->walkScales ? rule->walkScales[k] : 1.0;
                r.share = rule->walkShares ? rule->walkShares[k] : 0.0;
                r.travel = rule->travelSteps ? rule->travelSteps[k] : 0.0;
            }
            if (!proposeBlock(state, worker, k, from, beta, draw != 0, r, density, &move)) {
                if (draw) std::fill_n(beta, p, MISSING_DOT);
                if (density) *density = MISSING_DOT;
            }
        }
        if (moves) moves[k] = move;
    }
}

void bayDrawCoefficients(EngineState* state, double* vector, uint8_t draw, double* logDensity)
{
    VARNIX_VARIANT::bayProposeCoefficients(state, nullptr, vector, draw, nullptr, logDensity);
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void bayDrawCoefficients(EngineState* state, double* vector, uint8_t draw, double* logDensity)
{
    VARNIX_DISPATCH(bayDrawCoefficients)(state, vector, draw, logDensity);
}

void bayProposeCoefficients(EngineState* state, const double* at, double* vector, uint8_t draw,
                            const ProposalRule* rule, double* logDensity)
{
    VARNIX_DISPATCH(bayProposeCoefficients)(state, at, vector, draw, rule, logDensity);
}

double bayWalkFactor(int32_t n)
{
    constexpr double kOptimalWalkScale = 2.38;
    return n > 0 ? kOptimalWalkScale / std::sqrt(static_cast<double>(n)) : 1.0;
}

namespace {

bool isGibbs(uint32_t method) { return method == EST_GIBBS || method == EST_AUG_GIBBS; }
bool isDataScaleModelType(int32_t type) { return type == MTYPE_DENS || type == MTYPE_HOMM; }

// The sum of squares Q that the component's observations add to the scale's inverse
// gamma on the data-scale Gibbs path, for a normal or t model (mean prior mu0, kappa0;
// current mean u; weighted sums R, W; scale statistic S; residual sum E). A weight w
// divides an observation's variance, so the observations count by their weights:
//   normal under the conditional prior:  S W + (W kappa0 / (kappa0 + W)) (R/W - mu0)^2
//   t under the conditional prior:       (kappa0 W / (kappa0 + W)) (R/W - mu0)^2 + S
//   either without it:                   u (W u - 2 R) + E
// Any other model has no such sum and takes E, as on the other paths.
double dataScaleSquares(uint32_t dist, bool conditional, const McmcWorkerState* sums, int32_t k,
                        const ParameterPrior& meanPrior, double u)
{
    const double mu0 = meanPrior.parameter1, kappa0 = meanPrior.parameter2;
    const double R = sums->responseSums[k], W = sums->weightSums[k], S = sums->scaleStatistics[k];
    const double E = sums->residualSums[k];
    if (dist != DIST_NORMAL && dist != DIST_T) return E;
    if (!conditional) return u * (W * u - 2.0 * R) + E;
    const double d = R / W - mu0;
    return (kappa0 * W / (kappa0 + W)) * d * d + (dist == DIST_NORMAL ? S * W : S);
}

// sigma^2 = beta / G, G a gamma variate of shape alpha. Missing, without a variate
// taken, when alpha or beta is not a finite positive number, and missing when the
// variate is or the quotient is not a finite positive number.
double drawInverseGamma(RandomStream* stream, double alpha, double beta)
{
    if (!(std::isfinite(alpha) && alpha > 0.0 && std::isfinite(beta) && beta > 0.0)) return MISSING_DOT;
    const double g = stream->variates.drawGamma(stream, alpha);
    if (engIsMissing(g)) return MISSING_DOT;
    const double s = beta / g;
    return std::isfinite(s) && s > 0.0 ? s : MISSING_DOT;
}

}  // namespace

void bayDrawScales(WorkerContext* worker)
{
    EngineState* state = worker->state;
    BayesState* bayes = state->bayesState;
    McmcWorkerState* sums = worker->mcmcSums;
    ThreadWorkspace* ws = worker->workspace;
    if (!bayes || !bayes->conjugateScaleDraw || !sums || !sums->priors || !sums->stream || !ws->blocks) return;
    const double epsilon = state->options.tolerances->epsilon;
    const bool dataScalePath = isGibbs(state->estimationMethod) && isDataScaleModelType(state->modelType);
    const bool conditional = state->options.bayes && state->options.bayes->conditionalPrior;

    for (int32_t k = 0; k < state->componentCount; ++k) {
        const ComponentBlock& block = ws->blocks[k];
        const ModelRecord* model = block.model;
        const int32_t c = block.scaleOffset;
        if (!model || !model->hasScale || c < 0 || c >= ws->parameterCount) continue;
        ParameterPrior& P = sums->priors[c];
        double alpha = P.parameter1, beta = P.parameter2;
        const double n = sums->componentCounts ? static_cast<double>(sums->componentCounts[k]) : 0.0;
        if (n > 0.0) {
            double Q = sums->residualSums[k];
            if (dataScalePath)
                Q = dataScaleSquares(model->spec.dist, conditional, sums, k, sums->priors[block.meanOffset],
                                     ws->parameters[block.meanOffset]);
            alpha += 0.5 * n;
            beta += 0.5 * Q;
        }
        P.priorMean = alpha > 1.0 ? beta / (alpha - 1.0) : MISSING_DOT;
        P.priorVariance = alpha > 2.0 ? P.priorMean * P.priorMean / (alpha - 2.0) : MISSING_DOT;

        const double variance = drawInverseGamma(sums->stream, alpha, beta);
        ws->parameters[c] = variance;
        const double parameters[2] = {P.parameter1, P.parameter2};
        bayAddLogPriorTerm(bayes, bayLogPriorDensity(P.distribution, parameters, variance, epsilon));
    }
}

#endif
