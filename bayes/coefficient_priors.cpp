// The priors of the general path: a multivariate normal prior per component's block of
// coefficients, held in worker 0's McmcComponentBlocks (priorMeans, and the prior
// covariance in priorPrecisions until the set-up turns it into a precision), then a
// prior per parameter in worker 0's ParameterPrior array.
#include <cmath>
#include <cstdint>

#include "bayes/prior_lists.h"
#include "bayes/priors.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/cholesky.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

// The records the set-up works on, all worker 0's.
struct PriorSetup {
    EngineState* state;
    ThreadWorkspace* ws;
    const ParameterDescriptor* info;
    int64_t p;
    ParameterPrior* priors;
    McmcComponentBlocks* blocks;  // null when the coefficients have no blocks
    int32_t K;
    double d;
};

// Block k's size, 0 for no block or one without its arrays.
int32_t blockSize(const PriorSetup& s, int64_t k)
{
    if (!s.blocks || !s.blocks->blockSizes || k < 0 || k >= s.K) return 0;
    const int32_t n = s.blocks->blockSizes[k];
    return n > 0 && s.blocks->priorMeans[k] && s.blocks->priorPrecisions[k] ? n : 0;
}

// The weighted variance of the model's response; 1 without weight.
double responseVariance(const ModelRecord* model)
{
    const ResponseSummary* r = model ? model->summary : nullptr;
    if (!r || !(r->weightTotal > 0.0)) return 1.0;
    return (r->weightedSquares - r->weightedSum * r->weightedSum / r->weightTotal) / r->weightTotal;
}

// The default prior variance of coefficient i of block k: d, and under dataPriors, for
// a response model on the identity link, d v / s_i^2, v the response's weighted variance
// and s_i the coefficient's column's standard deviation (1 for the intercept, and for
// every column of a model that is not standardized). Such a prior follows the units
// of the response and of the covariates: a response a thousand times larger gets
// coefficients a thousand times larger with the same prior weight.
double defaultVariance(const PriorSetup& s, int32_t k, int32_t i)
{
    const BayesOptions* options = s.state->options.bayes;
    const ModelRecord* model = k < s.ws->blockCount ? s.ws->blocks[k].model : nullptr;
    if (!options || !options->dataPriors || !model || model->spec.isProbabilityModel ||
        model->spec.link != LINK_IDENTITY)
        return s.d;
    const double v = responseVariance(model);
    const double scale = model->scales && i < model->meanParams ? model->scales[i] : 1.0;
    const double variance = s.d * v / (scale * scale);
    return std::isfinite(variance) && variance > 0.0 ? variance : s.d;
}

// Each block's prior: the estimates and their covariance block (times mlPriorFactor),
// or mean 0 and the diagonal covariance of the default variances.
void buildBlocks(const PriorSetup& s, bool fromEstimates)
{
    const EngineState* state = s.state;
    const double factor = state->options.bayes ? state->options.bayes->mlPriorFactor : 1.0;
    for (int32_t k = 0; k < s.K; ++k) {
        const int32_t n = blockSize(s, k);
        if (n == 0) continue;
        double* means = s.blocks->priorMeans[k];
        double* covariance = s.blocks->priorPrecisions[k];
        const int64_t offset = s.ws->blocks[k].meanOffset;
        if (fromEstimates && offset >= 0 && offset + n <= s.p) {
            for (int32_t i = 0; i < n; ++i) {
                means[i] = s.ws->parameters[offset + i];
                for (int32_t j = 0; j <= i; ++j)
                    covariance[numPackedIndex(i, j)] = state->covariance[numPackedIndex(offset + i, offset + j)];
            }
            if (factor != 1.0) numScale(covariance, covariance, static_cast<int>(numPackedSize(n)), factor);
            continue;
        }
        for (int32_t i = 0; i < n; ++i) {
            means[i] = 0.0;
            for (int32_t j = 0; j < i; ++j) covariance[numPackedIndex(i, j)] = 0.0;
            covariance[numPackedIndex(i, i)] = defaultVariance(s, k, i);
        }
    }
}

// The host's coefficient list over the parameter vector from position 0: a mean it
// covers gets the entry's normal prior, whose valid mean and variance become the next
// coefficient's of its block; `taken` counts a block's coefficients so set.
void applyCoefficientList(const PriorSetup& s, const PriorEntry* entries, int32_t count, int64_t* taken)
{
    int64_t position = 0;
    for (int32_t e = 0; e < count; ++e) {
        for (int32_t r = 0; r < entries[e].runLength; ++r, ++position) {
            if (position >= s.p) return;
            if (s.info[position].kind != PARM_MEAN) continue;
            ParameterPrior* prior = &s.priors[position];
            bayCopyEntry(prior, entries[e]);
            prior->distribution = DIST_NORMAL;
            if (bayCheckPrior(s.state, prior, 1) != 0) {
                prior->priorMean = prior->parameter1;
                prior->priorVariance = prior->parameter2;
            }
            const int32_t c = s.info[position].component;
            const int32_t n = blockSize(s, c);
            if (n == 0 || taken[c] >= n) continue;
            const int64_t at = taken[c]++;
            if (!engIsMissing(prior->priorMean)) s.blocks->priorMeans[c][at] = prior->priorMean;
            if (!engIsMissing(prior->priorVariance))
                s.blocks->priorPrecisions[c][numPackedIndex(at, at)] = prior->priorVariance;
        }
    }
}

// After the list: no missing prior mean or variance is left in a block.
void completeBlocks(const PriorSetup& s)
{
    for (int32_t k = 0; k < s.K; ++k) {
        const int32_t n = blockSize(s, k);
        for (int32_t i = 0; i < n; ++i) {
            double& mean = s.blocks->priorMeans[k][i];
            double& variance = s.blocks->priorPrecisions[k][numPackedIndex(i, i)];
            if (engIsMissing(mean)) mean = 0.0;
            if (engIsMissing(variance)) variance = defaultVariance(s, k, i);
        }
    }
}

// A prior from the estimates must be positive definite: each block gets the smallest
// ridge that makes it so. 0, or the status of VARNIX_PRIOR_RIDGEFAILURE (reported).
Status ridgeBlocks(const PriorSetup& s)
{
    for (int32_t k = 0; k < s.K; ++k) {
        const int32_t n = blockSize(s, k);
        if (n == 0) continue;
        const double ridge = numRidgeForPositiveDefinite(s.state->pool, s.blocks->priorPrecisions[k], n, NUM_RIDGE_START);
        if (engIsMissing(ridge)) {
            engReportMessage(s.state, SEV_ERROR, msgStatus(VARNIX_PRIOR_RIDGEFAILURE), k + 1);
            return msgStatus(VARNIX_PRIOR_RIDGEFAILURE);
        }
        if (ridge != 0.0) engReportMessage(s.state, SEV_NOTE, msgStatus(VARNIX_PRIOR_RIDGE), k + 1);
    }
    return 0;
}

// The defaults of the parameters left without a complete prior: a mean takes its
// block's prior mean and variance (the o-th of its component's run of parameters), a
// scale an inverse gamma.
void setParameterDefaults(const PriorSetup& s)
{
    const BayesOptions* options = s.state->options.bayes;
    const bool fromData = options && options->dataPriors;
    const PriorPair plainScale = BAY_PLAIN_SCALE_PRIOR;
    bool varianceKnown = false;
    double variance = 1.0;
    int64_t o = 0;
    for (int64_t i = 0; i < s.p; ++i) {
        const ParameterDescriptor& d = s.info[i];
        o = i > 0 && d.component == s.info[i - 1].component ? o + 1 : 0;
        ParameterPrior* prior = &s.priors[i];
        if (d.kind == PARM_MIXING || !bayPriorIncomplete(*prior)) continue;
        if (d.kind == PARM_MEAN) {
            const int32_t n = blockSize(s, d.component);
            if (o >= n) continue;
            prior->distribution = DIST_NORMAL;
            prior->parameter1 = s.blocks->priorMeans[d.component][o];
            prior->parameter2 = s.blocks->priorPrecisions[d.component][numPackedIndex(o, o)];
            if (bayCheckPrior(s.state, prior, 1) != 0) bayFillMissing(s.state, prior, {0.0, s.d}, nullptr);
            prior->runLength = 1;
        } else if (d.kind == PARM_SCALE) {
            prior->distribution = DIST_INVERSE_GAMMA;
            if (bayCheckPrior(s.state, prior, 1) != 0) {
                if (fromData) {
                    if (!varianceKnown) {
                        const bool inside = d.component >= 0 && d.component < s.ws->blockCount;
                        variance = responseVariance(inside ? s.ws->blocks[d.component].model : nullptr);
                        varianceKnown = true;
                    }
                    bayFillMissing(s.state, prior, {BAY_DATA_SCALE_SHAPE, BAY_DATA_SCALE_FACTOR * variance},
                                   &plainScale);
                } else {
                    bayFillMissing(s.state, prior, plainScale, nullptr);
                }
            }
            prior->runLength = 1;
        }
    }
}

}  // namespace

Status baySetPriors(EngineState* state)
{
    WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    if (!ws || !ws->parameterInfo || !worker->mcmcSums || !worker->mcmcSums->priors) return 0;
    const PriorSetup s{state,          ws, ws->parameterInfo, ws->parameterCount, worker->mcmcSums->priors,
                       worker->mcmcAlloc, state->componentCount, bayVarianceFactor(state)};
    const BayesOptions* options = state->options.bayes;

    Pool* pool = state->pool;
    const uint64_t slots = static_cast<uint64_t>(s.K > 0 ? s.K : 1);
    auto* taken = static_cast<int64_t*>(pool->allocate(pool, slots * sizeof(int64_t), ALLOC_ENGINE));
    if (!taken) return MSG_NOMEMORY;

    const bool fromEstimates = state->covariance && state->bayesState && state->bayesState->mlPrior;
    buildBlocks(s, fromEstimates);
    if (options && options->coefficientPriors && options->coefficientPriorCount > 0) {
        applyCoefficientList(s, options->coefficientPriors, options->coefficientPriorCount, taken);
        completeBlocks(s);
    }
    const Status ridged = fromEstimates ? ridgeBlocks(s) : 0;
    pool->free(pool, taken);
    if (ridged != 0) return ridged;

    if (options) {
        int64_t scaleTotal = 0;
        for (const ModelRecord* m = state->modelsHead; m; m = m->next)
            if (!m->spec.isProbabilityModel) scaleTotal += m->scaleSets;
        bayWalkPriorList(options->scalePriors, options->scalePriorCount, s.info, s.p, PARM_SCALE, scaleTotal,
                         [&](const PriorEntry& entry, int64_t i) {
                             if (s.priors[i].distribution != PRIOR_NONE) return;
                             bayTakeListEntry(state, &s.priors[i], entry, DIST_INVERSE_GAMMA, true);
                         });
    }
    setParameterDefaults(s);
    return 0;
}
