// The workers' buffers of a Bayesian fit (engine/mcmc_buffers.h), made at every fit
// set-up after the workers' workspaces and component blocks, worker 0 first: the
// other workers take worker 0's shared arrays.
//
// Everything comes zero-filled from the worker's own pool, which the fit set-up
// releases before it, except the worker's main random stream: that one is made once,
// in the instance pool (WorkerContext::mainStream), and keeps its position from fit to
// fit. The coefficient stream is made anew, from the same seed, at every set-up.
//
// The per-row draws of the augmentation passes come from the streams of fixed blocks of
// rows (row_streams.cpp), made anew at every set-up; worker 0's main and coefficient
// streams serve the draws that are not per row.
//
// Seeds: the main stream takes engWorkerSeed (base seed + worker number, plus the
// execution override's offset), the coefficient stream base seed + worker number;
// both as the unsigned 32-bit value, so that every seed up to 2^32 - 1 is kept. A base
// seed of 0 gives worker 0's main stream an automatic seed, whose low 32 bits then
// become the base seed of every later stream.
#include <algorithm>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/row_streams.h"
#include "engine/executor.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "random/random.h"

namespace {

// Largest packed matrix made here, in bytes: 0.98 (2^31 - 1).
constexpr double kPackedBytesBound = 2104533974.06;

// Largest replicate count whose component marks are allocated (beyond it the count
// would not convert to an integer; the allocation fails first in any case).
constexpr double kLargestReplicateCount = 0x1p62;

// Frees `old` (when present) and allocates `count` zero-filled values of T in its
// place; null on failure.
template <typename T>
T* replaceArray(Pool* pool, T* old, uint64_t count)
{
    if (old) pool->free(pool, old);
    return static_cast<T*>(engWorkerAllocate(pool, sizeof(T) * std::max<uint64_t>(count, 1)));
}

template <typename T>
T* allocateArray(Pool* pool, uint64_t count)
{
    return replaceArray<T>(pool, nullptr, count);
}

// A packed symmetric matrix of order n, or null on failure or when its bytes exceed
// the bound.
double* allocatePacked(Pool* pool, int64_t order)
{
    const double bytes = 8.0 * static_cast<double>(numPackedSize(order));
    if (bytes > kPackedBytesBound) return nullptr;
    return allocateArray<double>(pool, static_cast<uint64_t>(numPackedSize(order)));
}

// The worker's main stream: made once per worker in the instance pool and seeded
// with engWorkerSeed; a base seed of 0 becomes the low 32 bits of its automatic seed.
RandomStream* mainStream(EngineState* state, WorkerContext* w)
{
    if (w->mainStream) return w->mainStream;
    Pool* pool = state->pool;
    auto* stream = static_cast<RandomStream*>(pool->allocate(pool, sizeof(RandomStream), ALLOC_ENGINE));
    if (!stream) return nullptr;
    stream->seedValue = static_cast<double>(engWorkerSeed(state, w));
    if (rngInitStream(stream) != 0) {
        pool->free(pool, stream);
        return nullptr;
    }
    if (state->baseSeed == 0) state->baseSeed = static_cast<uint32_t>(stream->seed);
    return w->mainStream = stream;
}

// The per-component sums: six runs of K of one block under a Gibbs method (responseSums,
// weightSums, scaleStatistics, posteriorProbabilities, componentLogLik, failureSums),
// else posteriorProbabilities and componentLogLik, two runs.
bool prepareComponentSums(Pool* pool, McmcWorkerState* sums, bool gibbs, uint64_t K)
{
    double* old = sums->responseSums ? sums->responseSums : sums->posteriorProbabilities;
    sums->responseSums = sums->weightSums = sums->scaleStatistics = nullptr;
    sums->posteriorProbabilities = sums->componentLogLik = sums->failureSums = nullptr;
    double* block = replaceArray<double>(pool, old, (gibbs ? 6 : 2) * K);
    if (!block) return false;
    if (gibbs) {
        double** runs[] = {&sums->responseSums,           &sums->weightSums,      &sums->scaleStatistics,
                           &sums->posteriorProbabilities, &sums->componentLogLik, &sums->failureSums};
        for (uint64_t r = 0; r < 6; ++r) *runs[r] = block + r * K;
    } else {
        sums->posteriorProbabilities = block;
        sums->componentLogLik = block + K;
    }
    return true;
}

// Worker 0's shared block arrays: per component its block size n_k, the prior means
// (with the scaled means behind them) and packed prior precisions when n_k > 0, and its
// own augmented matrix unless the component takes its coefficients from component 0.
bool prepareSharedBlocks(Pool* pool, const WorkerContext* w, McmcComponentBlocks* a, int32_t K, bool metropolis)
{
    const uint64_t k = static_cast<uint64_t>(K);
    if (a->blockSizes) pool->free(pool, a->blockSizes);
    if (a->priorLogDetTerms) pool->free(pool, a->priorLogDetTerms);
    double** oldPointers = a->priorMeans;
    a->blockSizes = allocateArray<int32_t>(pool, k);
    a->priorLogDetTerms = allocateArray<double>(pool, k);
    auto** pointers = replaceArray<double*>(pool, oldPointers, 5 * k);
    if (!a->blockSizes || !a->priorLogDetTerms || !pointers) return false;
    a->priorMeans = pointers;
    a->priorScaledMeans = pointers + k;
    a->priorPrecisions = pointers + 2 * k;
    a->blockMatrices = pointers + 3 * k;
    a->proposalMeans = pointers + 4 * k;
    a->coefficientTotal = a->largestBlock = 0;

    const ThreadWorkspace* ws = w->workspace;
    if (!ws || !ws->blocks || ws->blockCount < K) return false;
    for (int32_t c = 0; c < K; ++c) {
        const ComponentBlock& block = ws->blocks[c];
        const ModelRecord* model = block.model;
        const bool fromFirst = block.component != 0 && model && (model->spec.flags & MODEL_SHARED_MEANS);
        if (fromFirst) continue;
        const int32_t n = model && model->hasEffects ? model->meanParams : 0;
        a->blockSizes[c] = n;
        a->largestBlock = std::max(a->largestBlock, n);
        a->coefficientTotal += n;
        if (n != 0) {
            a->priorMeans[c] = allocateArray<double>(pool, 2 * static_cast<uint64_t>(n));
            a->priorPrecisions[c] = allocatePacked(pool, n);
            if (!a->priorMeans[c] || !a->priorPrecisions[c]) return false;
            a->priorScaledMeans[c] = a->priorMeans[c] + n;
        }
        if (!(a->blockMatrices[c] = allocatePacked(pool, int64_t{n} + 1))) return false;
        a->proposalMeans[c] = a->blockMatrices[c] + numPackedRowStart(n);
    }
    a->sweptFlags = replaceArray<char>(pool, a->sweptFlags, static_cast<uint64_t>(a->largestBlock) + 1);
    if (!a->sweptFlags) return false;
    if (metropolis) {
        a->accepted = replaceArray<uint8_t>(pool, a->accepted, k);
        a->moves = replaceArray<BlockMove>(pool, a->moves, k);
        return a->accepted && a->moves;
    }
    if (a->accepted) pool->free(pool, a->accepted);
    if (a->moves) pool->free(pool, a->moves);
    a->accepted = nullptr;
    a->moves = nullptr;
    return true;
}

// Another worker's view of worker 0's shared arrays, with augmented matrices of its
// own where worker 0 has them.
bool prepareOwnBlocks(Pool* pool, McmcComponentBlocks* a, const McmcComponentBlocks* first, int32_t K)
{
    const uint64_t k = static_cast<uint64_t>(K);
    a->blockSizes = first->blockSizes;
    a->coefficientTotal = first->coefficientTotal;
    a->largestBlock = first->largestBlock;
    a->priorMeans = first->priorMeans;
    a->priorScaledMeans = first->priorScaledMeans;
    a->priorPrecisions = first->priorPrecisions;
    a->priorLogDetTerms = first->priorLogDetTerms;
    auto** pointers = replaceArray<double*>(pool, a->blockMatrices, 2 * k);
    a->blockMatrices = a->proposalMeans = nullptr;
    if (!pointers) return false;
    a->blockMatrices = pointers;
    a->proposalMeans = pointers + k;
    for (int32_t c = 0; c < K; ++c) {
        if (!first->blockMatrices[c]) continue;
        const int32_t n = first->blockSizes[c];
        if (!(a->blockMatrices[c] = allocatePacked(pool, int64_t{n} + 1))) return false;
        a->proposalMeans[c] = a->blockMatrices[c] + numPackedRowStart(n);
    }
    return true;
}

// The per-block values of the sampler: eighteen runs of K of one block under a
// Metropolis method, else currentLogPost, forwardLogProposal and currentLogPrior, three
// runs.
bool prepareBlockValues(Pool* pool, McmcComponentBlocks* a, bool metropolis, uint64_t K)
{
    double* block = replaceArray<double>(pool, a->currentLogPost, (metropolis ? 18 : 3) * K);
    a->currentLogPost = a->proposalLogPost = a->forwardLogProposal = nullptr;
    a->reverseLogProposal = a->currentLogPrior = a->proposalLogPrior = nullptr;
    a->proposalScales = a->acceptances = a->scoredLogProposal = nullptr;
    a->walkProposals = a->walkAcceptances = a->walkShares = nullptr;
    a->oneStepProposals = a->oneStepAcceptances = a->travelSteps = nullptr;
    a->farIterations = a->squaredJumps = a->earlyFarIterations = nullptr;
    a->samplingIterations = 0;
    if (!block) return false;
    a->currentLogPost = block;
    if (metropolis) {
        a->proposalLogPost = block + K;
        a->forwardLogProposal = block + 2 * K;
        a->reverseLogProposal = block + 3 * K;
        a->currentLogPrior = block + 4 * K;
        a->proposalLogPrior = block + 5 * K;
        a->proposalScales = block + 6 * K;
        a->acceptances = block + 7 * K;
        a->scoredLogProposal = block + 8 * K;
        a->walkProposals = block + 9 * K;
        a->walkAcceptances = block + 10 * K;
        a->walkShares = block + 11 * K;
        a->oneStepProposals = block + 12 * K;
        a->oneStepAcceptances = block + 13 * K;
        a->travelSteps = block + 14 * K;
        a->farIterations = block + 15 * K;
        a->squaredJumps = block + 16 * K;
        a->earlyFarIterations = block + 17 * K;
    } else {
        a->forwardLogProposal = block + K;
        a->currentLogPrior = block + 2 * K;
    }
    return true;
}

// The coefficient draws' stream, made anew from base seed + worker number, with a
// buffer of largestBlock draws.
bool prepareCoefficientStream(Pool* pool, const EngineState* state, const WorkerContext* w, McmcComponentBlocks* a)
{
    if (a->stream) {
        if (a->stream->drawBuffer) pool->free(pool, a->stream->drawBuffer);
        pool->free(pool, a->stream);
    }
    a->stream = allocateArray<RandomStream>(pool, 1);
    if (!a->stream) return false;
    const uint32_t seed = state->baseSeed + static_cast<uint32_t>(w->index);
    a->stream->seedValue = static_cast<double>(seed);
    a->stream->drawCount = a->largestBlock;
    if (a->largestBlock > 0) {
        a->stream->drawBuffer = allocateArray<double>(pool, static_cast<uint64_t>(a->largestBlock));
        if (!a->stream->drawBuffer) return false;
    }
    return rngInitStream(a->stream) == 0;
}

}  // namespace

Status bayPrepareWorkerBuffers(WorkerContext* w)
{
    EngineState* state = w->state;
    if (!state->options.bayes) return 0;
    const BayesState* bayes = state->bayesState;
    Pool* pool = w->pool;
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    if (!bayes || !pool || !first) return MSG_NOMEMORY;
    const int32_t K = std::max(state->componentCount, 1);
    const uint64_t k = static_cast<uint64_t>(K);
    const int32_t p = state->fitVector ? std::max(state->fitVector->parameterCount, 0) : 0;
    const bool metropolis = engMetropolisMethod(state->estimationMethod);

    if (!w->mcmcSums && !(w->mcmcSums = allocateArray<McmcWorkerState>(pool, 1))) return MSG_NOMEMORY;
    McmcWorkerState* sums = w->mcmcSums;
    if (!sums->stream && !(sums->stream = mainStream(state, w))) return MSG_NOMEMORY;
    if (Status status = bayPrepareRowStreams(w)) return status;

    sums->componentCounts = replaceArray<int64_t>(pool, sums->componentCounts, k);
    sums->dirichletMean = replaceArray<double>(pool, sums->dirichletMean, k);
    sums->dirichletShape = replaceArray<double>(pool, sums->dirichletShape, std::max<uint64_t>(k, uint64_t(p)));
    sums->residualSums = replaceArray<double>(pool, sums->residualSums, 2 * k);
    if (!sums->componentCounts || !sums->dirichletMean || !sums->dirichletShape || !sums->residualSums)
        return MSG_NOMEMORY;

    if (w == first) {
        if (sums->priors) pool->free(pool, sums->priors);
        sums->priors = nullptr;
        if (p > 0) {
            if (!(sums->priors = allocateArray<ParameterPrior>(pool, uint64_t(p)))) return MSG_NOMEMORY;
            for (int32_t i = 0; i < p; ++i) {
                sums->priors[i].distribution = PRIOR_NONE;
                sums->priors[i].parameter1 = sums->priors[i].parameter2 = MISSING_DOT;
            }
        }
    } else {
        if (!first->mcmcSums) return MSG_NOMEMORY;
        sums->priors = first->mcmcSums->priors;
    }

    if (!prepareComponentSums(pool, sums, bayes->conjugate || bayes->conjugateUpdate, k)) return MSG_NOMEMORY;
    if (bayes->conjugateUpdate) return 0;

    if (!w->mcmcAlloc && !(w->mcmcAlloc = allocateArray<McmcComponentBlocks>(pool, 1))) return MSG_NOMEMORY;
    McmcComponentBlocks* a = w->mcmcAlloc;
    if (w == first) {
        if (!prepareSharedBlocks(pool, w, a, K, metropolis)) return MSG_NOMEMORY;
    } else if (!first->mcmcAlloc || !prepareOwnBlocks(pool, a, first->mcmcAlloc, K)) {
        return MSG_NOMEMORY;
    }

    if (a->drawnComponents) pool->free(pool, a->drawnComponents);
    a->drawnComponents = nullptr;
    a->drawnCapacity = 0;
    if (metropolis && K > 1 && w->freqStored >= 1) {
        const auto replicates = static_cast<int64_t>(std::min(w->freqStored, kLargestReplicateCount));
        if (!(a->drawnComponents = allocateArray<int32_t>(pool, static_cast<uint64_t>(replicates))))
            return MSG_NOMEMORY;
        a->drawnCapacity = replicates;
    }
    if (!prepareBlockValues(pool, a, metropolis, k)) return MSG_NOMEMORY;

    const uint64_t m = static_cast<uint64_t>(std::max(a->coefficientTotal + 1, p));
    double* saved = replaceArray<double>(pool, a->savedParameters, 3 * m);
    a->savedParameters = a->blockDifference = a->proposedParameters = nullptr;
    if (!saved) return MSG_NOMEMORY;
    a->savedParameters = saved;
    a->blockDifference = saved + m;
    a->proposedParameters = saved + 2 * m;

    return prepareCoefficientStream(pool, state, w, a) ? 0 : MSG_NOMEMORY;
}
