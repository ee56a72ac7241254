// The workers' MCMC buffers made at the fit set-up: the seeds of the two streams of
// every worker, the main stream's life across fits, the shared priors, the component
// blocks by method and model, and the component marks of the Metropolis allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/status_codes.h"
#include "host/missing.h"
#include "tests/bayes/bayes_fixture.h"

namespace {

using baytest::BayesTest;

class WorkerBuffersTest : public BayesTest {};

// Both streams of worker w take base seed + w, every 32-bit value kept as it is.
TEST_F(WorkerBuffersTest, StreamsAreSeededFromTheBaseSeed)
{
    const uint32_t bases[] = {100u, 0x80000005u, 0xFFFFFFFCu};
    for (const uint32_t base : bases) {
        SCOPED_TRACE(base);
        options.seed = base;
        ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
        EXPECT_EQ(state()->baseSeed, base);
        ASSERT_EQ(setUp(), 0u);
        for (int w = 0; w < 3; ++w) {
            const uint32_t seed = base + static_cast<uint32_t>(w);
            const McmcWorkerState* sums = worker(w)->mcmcSums;
            ASSERT_NE(sums, nullptr);
            ASSERT_NE(sums->stream, nullptr);
            EXPECT_EQ(sums->stream, worker(w)->mainStream);
            EXPECT_EQ(sums->stream->seed, seed) << "worker " << w;
            ASSERT_NE(worker(w)->mcmcAlloc, nullptr);
            EXPECT_EQ(worker(w)->mcmcAlloc->stream->seed, seed) << "worker " << w;
            EXPECT_EQ(uniform(sums->stream), reference(seed, 1)[0]);
        }
        destroy();
    }
}

// A Bayesian analysis without a seed gets an automatic base seed at the option intake;
// a base seed of 0 at the set-up gives worker 0's main stream an automatic seed, which
// becomes the base of every later stream.
TEST_F(WorkerBuffersTest, BaseSeedZeroBecomesWorkerZerosAutomaticSeed)
{
    options.seed = 0;
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    EXPECT_NE(state()->baseSeed, 0u);
    EXPECT_EQ(state()->seed, state()->baseSeed);

    state()->baseSeed = 0;
    ASSERT_EQ(setUp(), 0u);
    const uint32_t base = state()->baseSeed;
    EXPECT_NE(base, 0u);
    EXPECT_EQ(base, static_cast<uint32_t>(worker(0)->mainStream->seed));
    for (int w = 0; w < 3; ++w) {
        const uint32_t seed = base + static_cast<uint32_t>(w);
        EXPECT_EQ(worker(w)->mainStream->seed, seed) << w;
        EXPECT_EQ(worker(w)->mcmcAlloc->stream->seed, seed) << w;
    }
}

// A second set-up keeps every worker's main stream where it was and starts the
// coefficient stream again from its seed.
TEST_F(WorkerBuffersTest, SecondFitContinuesTheMainStreamAndRestartsTheCoefficientStream)
{
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    ASSERT_EQ(setUp(), 0u);
    std::vector<RandomStream*> streams;
    for (int w = 0; w < 3; ++w) {
        streams.push_back(worker(w)->mainStream);
        EXPECT_EQ(uniform(worker(w)->mainStream), reference(100 + w, 1)[0]);
        EXPECT_EQ(uniform(worker(w)->mcmcAlloc->stream), reference(100 + w, 1)[0]);
    }
    ASSERT_EQ(setUp(), 0u);
    for (int w = 0; w < 3; ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(worker(w)->mainStream, streams[w]);
        EXPECT_EQ(worker(w)->mcmcSums->stream, streams[w]);
        const std::vector<double> expected = reference(100 + w, 2);
        EXPECT_EQ(uniform(worker(w)->mcmcSums->stream), expected[1]);
        EXPECT_EQ(uniform(worker(w)->mcmcAlloc->stream), expected[0]);
    }
}

TEST_F(WorkerBuffersTest, PriorsAreWorkerZerosAndUnset)
{
    ASSERT_TRUE(prepareModel(2, EST_GIBBS));
    ASSERT_EQ(setUp(), 0u);
    const int32_t p = fitVector()->parameterCount;
    ASSERT_EQ(p, 7);
    const ParameterPrior* priors = worker(0)->mcmcSums->priors;
    ASSERT_NE(priors, nullptr);
    for (int32_t i = 0; i < p; ++i) {
        EXPECT_EQ(priors[i].distribution, PRIOR_NONE);
        EXPECT_EQ(priors[i].runLength, 0);
        EXPECT_TRUE(engIsMissing(priors[i].parameter1));
        EXPECT_TRUE(engIsMissing(priors[i].parameter2));
        EXPECT_EQ(priors[i].priorMean, 0.0);
        EXPECT_EQ(priors[i].priorVariance, 0.0);
    }
    for (int w = 1; w < 3; ++w) EXPECT_EQ(worker(w)->mcmcSums->priors, priors);
}

// The sums of a Gibbs method are six runs of K, a Metropolis method's two; the
// component blocks are made unless the means are sampled by conjugate draws.
TEST_F(WorkerBuffersTest, BuffersFollowTheMethod)
{
    struct Case {
        uint32_t method;
        uint8_t dataScaleMeans;
        bool gibbsSums, blocks, metropolisValues;
    };
    const Case cases[] = {
        {EST_GIBBS, 0, true, true, false},
        {EST_AUG_GIBBS, 0, true, true, false},
        {EST_GIBBS, 1, true, false, false},
        {EST_METROPOLIS, 0, false, true, true},
        {EST_AUG_METROPOLIS, 0, false, true, true},
    };
    const int64_t K = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.method << std::dec << " data scale " << int(c.dataScaleMeans));
        ASSERT_TRUE(prepareModel(2, c.method));
        state()->dataScaleMeans = c.dataScaleMeans;
        ASSERT_EQ(setUp(), 0u);
        for (int w = 0; w < 3; ++w) {
            const McmcWorkerState* s = worker(w)->mcmcSums;
            ASSERT_NE(s, nullptr);
            ASSERT_NE(s->componentCounts, nullptr);
            ASSERT_NE(s->dirichletMean, nullptr);
            ASSERT_NE(s->dirichletShape, nullptr);
            ASSERT_NE(s->residualSums, nullptr);
            if (c.gibbsSums) {
                ASSERT_NE(s->responseSums, nullptr);
                EXPECT_EQ(s->weightSums, s->responseSums + K);
                EXPECT_EQ(s->scaleStatistics, s->responseSums + 2 * K);
                EXPECT_EQ(s->posteriorProbabilities, s->responseSums + 3 * K);
                EXPECT_EQ(s->componentLogLik, s->responseSums + 4 * K);
                EXPECT_EQ(s->failureSums, s->responseSums + 5 * K);
            } else {
                EXPECT_EQ(s->responseSums, nullptr);
                EXPECT_EQ(s->weightSums, nullptr);
                EXPECT_EQ(s->scaleStatistics, nullptr);
                EXPECT_EQ(s->failureSums, nullptr);
                ASSERT_NE(s->posteriorProbabilities, nullptr);
                EXPECT_EQ(s->componentLogLik, s->posteriorProbabilities + K);
            }
            const McmcComponentBlocks* a = worker(w)->mcmcAlloc;
            EXPECT_EQ(a != nullptr, c.blocks) << w;
            if (!a) continue;
            ASSERT_NE(a->currentLogPost, nullptr);
            if (c.metropolisValues) {
                EXPECT_EQ(a->proposalLogPost, a->currentLogPost + K);
                EXPECT_EQ(a->forwardLogProposal, a->currentLogPost + 2 * K);
                EXPECT_EQ(a->reverseLogProposal, a->currentLogPost + 3 * K);
                EXPECT_EQ(a->currentLogPrior, a->currentLogPost + 4 * K);
                EXPECT_EQ(a->proposalLogPrior, a->currentLogPost + 5 * K);
            } else {
                EXPECT_EQ(a->forwardLogProposal, a->currentLogPost + K);
                EXPECT_EQ(a->currentLogPrior, a->currentLogPost + 2 * K);
                EXPECT_EQ(a->proposalLogPost, nullptr);
                EXPECT_EQ(a->reverseLogProposal, nullptr);
                EXPECT_EQ(a->proposalLogPrior, nullptr);
            }
            if (w == 0) {
                EXPECT_NE(a->sweptFlags, nullptr);
                EXPECT_EQ(a->accepted != nullptr, c.metropolisValues);
            }
        }
        destroy();
    }
}

// Two components of y on x (two coefficients each), their means shared or not.
TEST_F(WorkerBuffersTest, ComponentBlocksFollowTheModel)
{
    struct Case {
        uint32_t modelFlags;
        int32_t sizes[2];
        int32_t p;
    };
    const Case cases[] = {
        {0, {2, 2}, 7},
        {MODEL_SHARED_MEANS, {2, 0}, 5},  // only component 0 has coefficients
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelFlags);
        ASSERT_TRUE(prepareModel(2, EST_METROPOLIS, c.modelFlags));
        ASSERT_EQ(setUp(), 0u);
        ASSERT_EQ(fitVector()->parameterCount, c.p);
        const McmcComponentBlocks* first = worker(0)->mcmcAlloc;
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->coefficientTotal, c.sizes[0] + c.sizes[1]);
        EXPECT_EQ(first->largestBlock, 2);
        EXPECT_EQ(first->stream->drawCount, 2);
        EXPECT_NE(first->stream->drawBuffer, nullptr);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const int32_t n = c.sizes[k];
            EXPECT_EQ(first->blockSizes[k], n);
            EXPECT_EQ(first->priorMeans[k] != nullptr, n > 0);
            EXPECT_EQ(first->priorPrecisions[k] != nullptr, n > 0);
            if (n > 0) {
                EXPECT_EQ(first->priorScaledMeans[k], first->priorMeans[k] + n);
            }
        }
        for (int w = 0; w < 3; ++w) {
            SCOPED_TRACE(w);
            const McmcComponentBlocks* a = worker(w)->mcmcAlloc;
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->blockSizes, first->blockSizes);
            EXPECT_EQ(a->priorMeans, first->priorMeans);
            EXPECT_EQ(a->priorScaledMeans, first->priorScaledMeans);
            EXPECT_EQ(a->priorPrecisions, first->priorPrecisions);
            EXPECT_EQ(a->priorLogDetTerms, first->priorLogDetTerms);
            EXPECT_EQ(a->coefficientTotal, first->coefficientTotal);
            EXPECT_EQ(a->largestBlock, first->largestBlock);
            if (w > 0) {
                EXPECT_NE(a->blockMatrices, first->blockMatrices);
            }
            for (int k = 0; k < 2; ++k) {
                const int32_t n = c.sizes[k];
                const bool own = n > 0;  // a component sharing component 0's means has none
                ASSERT_EQ(a->blockMatrices[k] != nullptr, own) << k;
                if (!own) continue;
                // The last row of the packed matrix of order n + 1 starts at n(n + 1)/2.
                EXPECT_EQ(a->proposalMeans[k], a->blockMatrices[k] + n * (n + 1) / 2);
                if (w > 0) {
                    EXPECT_NE(a->blockMatrices[k], first->blockMatrices[k]);
                }
            }
            // m = max(coefficientTotal + 1, p) values each.
            const int32_t m = std::max(c.sizes[0] + c.sizes[1] + 1, c.p);
            EXPECT_EQ(a->blockDifference, a->savedParameters + m);
        }
        destroy();
    }
}

// The Metropolis allocation marks one component per stored replicate, when there are
// several components to choose from, in a list that keeps its capacity.
TEST_F(WorkerBuffersTest, ComponentMarksOnlyForSeveralComponentsUnderMetropolis)
{
    struct Case {
        int32_t components;
        uint32_t method;
        bool marks;
    };
    const Case cases[] = {
        {1, EST_METROPOLIS, false},
        {2, EST_METROPOLIS, true},
        {2, EST_GIBBS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.components << " components, " << std::hex << c.method);
        ASSERT_TRUE(prepareModel(c.components, c.method));
        ASSERT_EQ(setUp(), 0u);
        double replicates = 0;
        for (int w = 0; w < 3; ++w) {
            replicates += worker(w)->freqStored;
            const McmcComponentBlocks* a = worker(w)->mcmcAlloc;
            const bool marked = c.marks && worker(w)->freqStored >= 1;
            EXPECT_EQ(a->drawnComponents != nullptr, marked) << w;
            // The list's capacity is kept: one entry per stored replicate.
            EXPECT_EQ(a->drawnCapacity, marked ? static_cast<int64_t>(worker(w)->freqStored) : 0) << w;
        }
        EXPECT_EQ(replicates, 12.0);
        destroy();
    }
}

// The worker buffers failing at each of their allocations: the set-up stops with
// message 1, and the next one makes them.
TEST_F(WorkerBuffersTest, FailedAllocationStopsTheSetUpAndTheNextSetUpWorks)
{
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    ASSERT_EQ(setUp(), 0u);
    const uint32_t mainSeed = static_cast<uint32_t>(worker(2)->mainStream->seed);
    int64_t failures = 0;
    for (int64_t n = 1; n < 2000; ++n) {
        mh::failNthAllocation(n);
        const Status status = setUp();
        const bool fired = mh::pendingAllocationFailure() == 0;
        mh::failNthAllocation(0);
        if (!fired) {
            EXPECT_EQ(status, 0u);
            break;
        }
        ++failures;
        EXPECT_NE(status, 0u) << n;
        ASSERT_EQ(setUp(), 0u) << n;
        EXPECT_EQ(worker(2)->mainStream->seed, mainSeed);
    }
    EXPECT_GT(failures, 20);
}

}  // namespace
