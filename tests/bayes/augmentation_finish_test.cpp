// The end of a likelihood pass on hand-made buffers of worker 0: each coefficient block,
// its prior added, swept into the conditional covariance (X'WX + P)^-1 and mean
// (X'WX + P)^-1 (X'Wz + b), against the inverse and product of the reference matrices;
// and the conjugate scale statistics of the normal and the t, 0 for an empty component.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/options.h"
#include "numeric/sweep.h"
#include "tests/support/mcmc_buffers.h"
#include "tests/support/reference_matrix.h"

namespace {

class AugmentationFinishTest : public ::testing::Test {
protected:
    // Worker 0 of K components with blocks of p coefficients, all of one model.
    void make(int32_t K, int32_t p, uint32_t dist = DIST_NORMAL)
    {
        tolerances.singularityTolerance = 1.110223024625157e-12;
        state->options.tolerances = &tolerances;
        state->bayesState = &bayes;
        state->workerCount = 1;
        state->workers = &pointer;
        state->modelsHead = &model;
        model.spec.dist = dist;
        diagonal.assign(static_cast<size_t>(2 * (p + 1)), -1.0);
        model.sweepDiagonal = diagonal.data();
        blocks.assign(static_cast<size_t>(K), ComponentBlock{});
        for (ComponentBlock& b : blocks) b.model = &model;
        ws.blocks = blocks.data();
        buffers = std::make_unique<mcmcbuf::WorkerBuffers>(K, p, 0, 1.0);
        worker.components = K;
        worker.state = state.get();
        worker.workspace = &ws;
        worker.mcmcSums = &buffers->sums;
        worker.mcmcAlloc = &buffers->blocks;
        pointer = &worker;
        instance.state = state.get();
    }

    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    BayesState bayes{};
    ModelRecord model{};
    std::vector<double> diagonal;
    std::vector<ComponentBlock> blocks;
    ThreadWorkspace ws{};
    WorkerContext worker{};
    WorkerContext* pointer = nullptr;
    EngineInstance instance{};
    std::unique_ptr<mcmcbuf::WorkerBuffers> buffers;
};

// Random cross products of working rows [x z] and a random prior per block; the swept
// block against the reference inverse and solve.
TEST_F(AugmentationFinishTest, SweptBlocksHoldTheConditionalCovarianceAndMean)
{
    constexpr int32_t K = 2, p = 3;
    make(K, p);
    bayes.coefficientBlocks = 1;
    std::mt19937_64 generator(11);
    std::vector<ref::Matrix> crossProducts, precisions;
    std::vector<ref::Matrix> scaledMeans;
    for (int32_t k = 0; k < K; ++k) {
        const auto at = static_cast<size_t>(k);
        // X'WX and X'Wz from rows [x z] with positive weights.
        const ref::Matrix rows = ref::randomMatrix(8, p + 1, generator);
        ref::Matrix cross(p + 1, p + 1);
        for (int r = 0; r < 8; ++r)
            for (int i = 0; i <= p; ++i)
                for (int j = 0; j <= p; ++j) cross(i, j) += (1.0 + 0.25 * r) * rows(r, i) * rows(r, j);
        crossProducts.push_back(cross);
        const std::vector<double> packedCross = ref::packLower(cross);
        std::copy(packedCross.begin(), packedCross.end(), buffers->matrices[at].begin());
        const ref::Matrix precision = ref::randomPositiveDefinite(p, generator);
        precisions.push_back(precision);
        const std::vector<double> packedPrecision = ref::packLower(precision);
        std::copy(packedPrecision.begin(), packedPrecision.end(), buffers->precisions[at].begin());
        ref::Matrix b = ref::randomMatrix(p, 1, generator);
        scaledMeans.push_back(b);
        for (int j = 0; j < p; ++j) buffers->scaledMeans[at][static_cast<size_t>(j)] = b(j, 0);
    }
    // Flags a larger block's sweep left behind, the last row's among them.
    std::fill(buffers->flags.begin(), buffers->flags.end(), NUM_SWEPT);
    ASSERT_EQ(bayFinishAugmentation(&instance), 0u);
    for (int32_t k = 0; k < K; ++k) {
        SCOPED_TRACE(k);
        const auto at = static_cast<size_t>(k);
        ref::Matrix A(p, p), c(p, 1);
        for (int i = 0; i < p; ++i) {
            c(i, 0) = crossProducts[at](p, i) + scaledMeans[at](i, 0);
            for (int j = 0; j < p; ++j) A(i, j) = crossProducts[at](i, j) + precisions[at](i, j);
        }
        const ref::Matrix covariance = A.inverse();
        const ref::Matrix mean = covariance * c;
        const std::vector<double>& swept = buffers->matrices[at];
        for (int i = 0; i < p; ++i) {
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(swept[static_cast<size_t>(numPackedIndex(i, j))], covariance(i, j),
                            1e-12 * (1.0 + std::fabs(covariance(i, j))))
                    << i << "," << j;
            // The last row, which proposalMeans points to, holds the mean.
            EXPECT_NEAR(buffers->proposalPointers[at][i], mean(i, 0), 1e-12 * (1.0 + std::fabs(mean(i, 0)))) << i;
        }
        for (int j = 0; j < p; ++j) EXPECT_EQ(buffers->flags[static_cast<size_t>(j)], NUM_SWEPT);
        // The working response's corner holds z'Wz - c' A^-1 c, its residual.
        const double residual = crossProducts[at](p, p) - (c.transpose() * mean)(0, 0);
        EXPECT_NEAR(swept[static_cast<size_t>(numPackedIndex(p, p))], residual, 1e-10 * (1.0 + std::fabs(residual)));
    }
}

// The conjugate scale statistics: the normal's (S2 - S1^2/W)/W, the t's S2 - S1^2/W, 0
// for a component without observations, nothing for a model of another distribution.
TEST_F(AugmentationFinishTest, ScaleStatisticsOfTheConjugateSampler)
{
    struct Case {
        uint32_t dist;
        double first;  // component 0's statistic; component 1 is empty
    };
    const double S1 = 6.0, S2 = 20.0, W = 2.5;
    const Case cases[] = {
        {DIST_NORMAL, (S2 - S1 * S1 / W) / W},
        {DIST_T, S2 - S1 * S1 / W},
        {DIST_POISSON, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dist);
        make(2, 0, c.dist);
        bayes.conjugateUpdate = 1;
        McmcWorkerState& s = buffers->sums;
        s.componentCounts[0] = 3;
        s.componentCounts[1] = 0;
        s.responseSums[0] = S1;
        s.residualSums[0] = S2;
        s.weightSums[0] = W;
        s.scaleStatistics[0] = s.scaleStatistics[1] = -1.0;
        ASSERT_EQ(bayFinishAugmentation(&instance), 0u);
        EXPECT_DOUBLE_EQ(s.scaleStatistics[0], c.first);
        EXPECT_EQ(s.scaleStatistics[1], c.dist == DIST_POISSON ? -1.0 : 0.0);
    }
}

}  // namespace
