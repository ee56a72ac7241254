#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bayes/bayes.h"
#include "engine/mcmc_buffers.h"

namespace {

// The log density of N(m, Sigma) at beta for a 2 x 2 Sigma, written out: the block's
// prior precision is Sigma's inverse and its log-determinant term log det Sigma.
TEST(BlockPriorTest, IsTheNormalLogDensityOfTheBlock)
{
    const double s11 = 2.0, s21 = 0.6, s22 = 1.5;
    const double det = s11 * s22 - s21 * s21;
    // Packed lower triangle, row by row: P11, P21, P22.
    std::vector<double> precision = {s22 / det, -s21 / det, s11 / det};
    std::vector<double> mean = {1.0, -2.0};
    std::vector<double> scratch(3, 0.0);
    int32_t sizes[2] = {2, 0};
    double* means[2] = {mean.data(), nullptr};
    double* precisions[2] = {precision.data(), nullptr};
    double logDetTerms[2] = {std::log(det), 0.0};

    McmcComponentBlocks blocks{};
    blocks.blockSizes = sizes;
    blocks.priorMeans = means;
    blocks.priorPrecisions = precisions;
    blocks.priorLogDetTerms = logDetTerms;
    blocks.blockDifference = scratch.data();

    const double beta[2] = {0.25, -1.0};
    const double d1 = beta[0] - mean[0], d2 = beta[1] - mean[1];
    const double q = (s22 * d1 * d1 - 2.0 * s21 * d1 * d2 + s11 * d2 * d2) / det;
    const double expected = -std::log(2.0 * M_PI) - 0.5 * std::log(det) - 0.5 * q;
    EXPECT_NEAR(bayBlockLogPrior(&blocks, 0, beta), expected, 1e-13);
    // A component without coefficients has log prior 0.
    EXPECT_EQ(bayBlockLogPrior(&blocks, 1, beta), 0.0);
}

}  // namespace
