// Predicted moments of the mixture for the observation in a worker's row.
//
// Storage: the worker's momentScratch holds four consecutive arrays, n = the number of
// responses and N = n(n + 1)/2 the length of a packed n x n matrix (lower triangle row
// by row, numPackedIndex):
//   M (n)  the mixture mean, V (N) the mixture covariance,
//   m (n)  the mean vector of the component in hand, S (N) its covariance.
// A component's m and S are formed on the response scale (times the trials, or the
// response total of a category response), then folded into the mixture:
//   M = sum_c pi_c m_c,  V = sum_c pi_c (S_c + m_c m_c') - M M',  V := V / w.
// A missing value anywhere in m (or S) makes M (or V) missing for the rest of the walk;
// a value that arithmetic leaves infinite or not-a-number is made missing as well, so
// that every result that cannot be formed reads as MISSING_DOT and nothing else.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "catalog/messages.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/predictors.h"
#include "likelihood/variance.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"

// The prediction has two builds (see common/processor_variants.h); both compute the
// same. The predictor and variance it calls are built once.
VARNIX_VARIANT_BEGIN

namespace {

constexpr Status kMissingStatus = msgStatus(VARNIX_NAN);

void fillMissing(double* a, int64_t n) { std::fill_n(a, n, MISSING_DOT); }

bool anyMissing(const double* a, int64_t n) { return engAnyMissing(a, static_cast<uint64_t>(n)) != 0; }

double finiteOrMissing(double v) { return std::isfinite(v) ? v : MISSING_DOT; }

// Infinities and not-a-number values left by arithmetic become MISSING_DOT.
void markNonFinite(double* a, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) a[i] = finiteOrMissing(a[i]);
}

bool isCategoryCode(uint32_t code)
{
    return code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL || code == DIST_MULTINOMIAL_CLUSTER;
}

// A follow-on category block: it belongs to the component whose first block precedes it.
bool isFollowOnBlock(const ComponentBlock& block)
{
    return engDistribution(block.model->spec.dist)->categoryBlocks && block.category > 0;
}

// The mean of a single-response component from its block's mean mu and scale s.
double scalarMean(const ComponentBlock& block, const double* priorMixing, double s, double epsilon)
{
    const ModelRecord* model = block.model;
    const ModelSpec& spec = model->spec;
    const double mu = block.mean;
    // Constant and uniform predictions hold whatever the observation's flags say.
    if (spec.dist == DIST_CONSTANT) return spec.constantValue;
    if (spec.dist == DIST_UNIFORM) return finiteOrMissing(spec.uniformLower / 2.0 + spec.uniformUpper / 2.0);
    const double pi0 = spec.dist == DIST_BINOMIAL_CLUSTER ? priorMixing[0] : MISSING_DOT;
    return likExpectedResponse(model, mu, s, block.component, pi0, epsilon);
}

// The category probabilities of a multinomial-type component from its `available`
// category blocks: o = n with trials, else n - 1 and the reference last.
void categoryMean(const ComponentBlock* first, int32_t available, int n, double* m)
{
    const int o = first->model->usesTrials ? n : n - 1;
    fillMissing(m, n);
    double sum = 0.0;
    for (int j = 0; j < o; ++j) {
        if (j >= available || engIsMissing(first[j].mean)) return;
        m[j] = first[j].mean;
        sum += m[j];
    }
    if (o < n) m[o] = std::max(0.0, 1.0 - sum);
}

// m[k] = pi_k (1 - mu), plus mu for the block's own component.
void clusterMean(const ComponentBlock& block, const ThreadWorkspace* ws, int n, double* m)
{
    const double mu = block.mean;
    for (int k = 0; k < n; ++k) {
        if (engIsMissing(mu) || k >= ws->componentSlots) {
            fillMissing(m, n);
            return;
        }
        m[k] = finiteOrMissing(ws->priorMixing[k] * (1.0 - mu) + (k == block.component ? mu : 0.0));
    }
}

// Scales the mean by the trials (covariance by their square), or a category
// response's mean and covariance by its total.
void toResponseScale(const WorkerContext* worker, const ModelRecord* model, double* m, int n, double* S, int64_t N)
{
    if (model->usesTrials) {
        const double t = worker->trials ? *worker->trials : MISSING_DOT;
        if (engIsMissing(t)) {
            fillMissing(m, n);
            fillMissing(S, N);
            return;
        }
        if (!anyMissing(m, n)) VARNIX_VARIANT::numScale(m, m, n, t);
        if (!anyMissing(S, N)) VARNIX_VARIANT::numScale(S, S, static_cast<int>(N), t * t);
        return;
    }
    if (!isCategoryCode(model->spec.dist)) return;
    const double total = worker->responseTotal ? *worker->responseTotal : MISSING_DOT;
    if (engIsMissing(total)) {
        fillMissing(m, n);
        fillMissing(S, N);
    } else if (total <= 0.0) {
        std::fill_n(m, n, 0.0);
        fillMissing(S, N);
    } else {
        if (!anyMissing(m, n)) VARNIX_VARIANT::numScale(m, m, n, total);
        if (!anyMissing(S, N)) VARNIX_VARIANT::numScale(S, S, static_cast<int>(N), total);
    }
}

// The mean m and, when wanted, the covariance S of the component whose first block is
// blocks[b], on the response scale.
void componentMoments(WorkerContext* worker, int32_t b, int n, int64_t N, bool wantCovariance, double epsilon,
                      double* m, double* S)
{
    ThreadWorkspace* ws = worker->workspace;
    ComponentBlock* block = &ws->blocks[b];
    const ModelRecord* model = block->model;
    const uint32_t code = model->spec.dist;
    const Status predictor = likComponentPredictor(worker, block);
    const double* scale = model->hasScale ? ws->parameters + block->scaleOffset : nullptr;

    if (engDistribution(code)->categoryBlocks) {
        // A predictor that could not be formed for want of blocks or of a category link
        // leaves no probabilities of this row behind.
        const bool formed = predictor == 0 || predictor == kMissingStatus;
        const int32_t available =
            formed ? std::min(engResponseCategories(worker->state, model), ws->blockCount - b) : 0;
        categoryMean(block, available, n, m);
    } else if (code == DIST_MULTINOMIAL_CLUSTER) {
        clusterMean(*block, ws, n, m);
    } else {
        m[0] = scalarMean(*block, ws->priorMixing, scale ? *scale : MISSING_DOT, epsilon);
    }

    if (wantCovariance) {
        likVariance(model, S, m, &block->mean, scale, model->usesTrials ? worker->trials : nullptr,
                    worker->responseTotal, epsilon);
        if (isCategoryCode(code) && anyMissing(m, n)) fillMissing(S, N);
        markNonFinite(S, N);
    }
    toResponseScale(worker, model, m, n, S, N);
}

// Folds component c's m and S into the mixture's M and V with weight pi.
void accumulate(int K, double pi, int n, int64_t N, double* m, double* S, double* M, double* V)
{
    // One component stands alone: its mixing probability is not read.
    const bool meanMissing = anyMissing(m, n) || (K > 1 && (engIsMissing(pi) || std::isnan(pi)));
    if (meanMissing) fillMissing(M, n);
    else if (K == 1) std::copy_n(m, n, M);
    else if (!anyMissing(M, n)) numAxpy(M, M, m, n, pi);

    if (anyMissing(S, N) || (K > 1 && meanMissing)) {
        fillMissing(V, N);
    } else if (K == 1) {
        std::copy_n(S, N, V);
    } else if (!anyMissing(V, N)) {
        if (n == 1) {
            V[0] += pi * (m[0] * m[0] + S[0]);
            return;
        }
        for (int r = 0; r < n; ++r)
            for (int c = 0; c <= r; ++c) S[numPackedIndex(r, c)] += m[c] * m[r];
        numAxpy(V, V, S, static_cast<int>(N), pi);
    }
}

// V := V - M M' (several components), then V / w; a weight that is missing or not
// positive leaves no covariance.
void finishCovariance(int K, double w, int n, int64_t N, const double* M, double* V)
{
    if (anyMissing(V, N)) return;
    if (K > 1) {
        if (anyMissing(M, n)) {
            fillMissing(V, N);
            return;
        }
        for (int r = 0; r < n; ++r)
            for (int c = 0; c <= r; ++c) V[numPackedIndex(r, c)] -= M[r] * M[c];
    }
    if (engIsMissing(w) || std::isnan(w) || !(w > 0.0)) fillMissing(V, N);
    else if (w != 1.0) VARNIX_VARIANT::numScale(V, V, static_cast<int>(N), 1.0 / w);
    markNonFinite(V, N);
}

}  // namespace

Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance)
{
    const EngineState* state = worker->state;
    ThreadWorkspace* ws = worker->workspace;
    const int n = std::max(state->responseCount, 1);
    const int64_t N = numPackedSize(n);
    const int K = state->componentCount;
    const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
    const double w = worker->weight ? *worker->weight : 1.0;
    const bool wantCovariance = covariance != nullptr;

    double* M = worker->momentScratch;
    if (!M || !ws) {
        // Without its work area no prediction can be formed.
        if (responses) fillMissing(responses, n);
        if (means) fillMissing(means, n);
        if (covariance) fillMissing(covariance, N);
        return means || covariance ? kMissingStatus : 0;
    }
    double* V = M + n;
    double* m = V + N;
    double* S = m + n;
    fillMissing(M, 2 * (n + N));

    if (K > 0) {
        std::fill_n(M, n + N, 0.0);
        int c = 0;
        for (int32_t b = 0; c < K; ++b) {
            if (b >= ws->blockCount) {
                // Fewer components laid out than the fit has: nothing to predict from.
                fillMissing(M, n + N);
                break;
            }
            if (isFollowOnBlock(ws->blocks[b])) continue;
            componentMoments(worker, b, n, N, wantCovariance, epsilon, m, S);
            if (double* out = worker->componentMoments) {
                std::copy_n(m, n, out + int64_t{c} * n);
                std::copy_n(S, N, out + int64_t{K} * n + int64_t{c} * N);
            }
            const double pi = c < ws->componentSlots ? ws->priorMixing[c] : MISSING_DOT;
            accumulate(K, pi, n, N, m, S, M, V);
            ++c;
        }
        markNonFinite(M, n);
        finishCovariance(K, w, n, N, M, V);
    }

    if (responses) {
        if (worker->response) std::copy_n(worker->response, n, responses);
        else fillMissing(responses, n);
        const VariableInfo* y = state->responseVariable;
        if (y && y->levelized && !engIsMissing(responses[0]) && responses[0] < 0.0) responses[0] = MISSING_DOT;
    }
    Status status = 0;
    if (means) {
        std::copy_n(M, n, means);
        status = anyMissing(M, n) ? kMissingStatus : 0;
    }
    if (covariance) {
        std::copy_n(V, N, covariance);
        if (anyMissing(V, N)) status = kMissingStatus;
    }
    return status;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance)
{
    return VARNIX_DISPATCH(scrPredictMoments)(worker, responses, means, covariance);
}

#endif
