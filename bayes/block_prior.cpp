// The normal log prior of one component's coefficient block, which both samplers add
// to the block's log posterior at the current point and at a proposal.
#include "bayes/bayes.h"
#include "engine/mcmc_buffers.h"
#include "numeric/constants.h"
#include "numeric/sweep.h"

double bayBlockLogPrior(McmcComponentBlocks* blocks, int32_t k, const double* coefficients)
{
    const int32_t n = blocks->blockSizes[k];
    if (n <= 0) return 0.0;
    // d = beta - prior mean, in the block's scratch.
    double* d = blocks->blockDifference;
    const double* mean = blocks->priorMeans[k];
    for (int32_t j = 0; j < n; ++j) d[j] = coefficients[j] - mean[j];
    const double quadratic = numQuadraticForm(d, blocks->priorPrecisions[k], n, 1);
    return -0.5 * (static_cast<double>(n) * 2.0 * NUM_HALF_LOG_2PI + blocks->priorLogDetTerms[k] + quadratic);
}
