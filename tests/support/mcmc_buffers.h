// One worker's MCMC buffers made by hand, in the layout the Bayesian state's preparation
// gives them (the Gibbs methods' six runs of K sums, coefficient blocks of one size for
// every component, a drawn list), with the worker's stream, which also serves as the
// stream of its rows: for the tests and the benchmark of the augmentation passes.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/mcmc_buffers.h"
#include "numeric/sweep.h"
#include "random/stream.h"

namespace mcmcbuf {

// A count no kernel writes into the slot behind the K counts.
inline constexpr int64_t kSentinel = -777;

// One worker's MCMC buffers: the Gibbs layout of McmcWorkerState (six runs of K), and
// coefficient blocks of `size` coefficients per component with a drawn list.
struct WorkerBuffers {
    std::vector<int64_t> counts;
    std::vector<double> residuals, gibbs, difference;
    std::vector<int32_t> sizes;
    std::vector<std::vector<double>> matrices, precisions, scaledMeans;
    std::vector<double*> matrixPointers, proposalPointers, precisionPointers, scaledMeanPointers;
    std::vector<int32_t> drawn;
    std::vector<char> flags;
    RandomStream stream{};
    McmcWorkerState sums{};
    McmcComponentBlocks blocks{};

    WorkerBuffers(int32_t K, int32_t size, int64_t drawnCapacity, double seed)
    {
        const auto k = static_cast<size_t>(K);
        counts.assign(k + 1, 0);
        counts[k] = kSentinel;
        residuals.assign(2 * k, 0.0);
        gibbs.assign(6 * k, 0.0);
        sums.componentCounts = counts.data();
        sums.residualSums = residuals.data();
        sums.responseSums = gibbs.data();
        sums.weightSums = gibbs.data() + k;
        sums.scaleStatistics = gibbs.data() + 2 * k;
        sums.posteriorProbabilities = gibbs.data() + 3 * k;
        sums.componentLogLik = gibbs.data() + 4 * k;
        sums.failureSums = gibbs.data() + 5 * k;
        stream.seedValue = seed;
        rngInitStream(&stream);
        sums.stream = &stream;
        // The same stream serves the worker's rows: the first block of rows, which holds
        // every row the tests give one worker.
        sums.rowStreams = &stream;
        sums.rowStreamCount = 1;

        sizes.assign(k, size);
        matrices.assign(k, std::vector<double>(static_cast<size_t>(numPackedSize(size + 1)), 0.0));
        precisions.assign(k, std::vector<double>(static_cast<size_t>(numPackedSize(size)), 0.0));
        scaledMeans.assign(k, std::vector<double>(static_cast<size_t>(size), 0.0));
        for (size_t i = 0; i < k; ++i) {
            matrixPointers.push_back(matrices[i].data());
            proposalPointers.push_back(matrices[i].data() + numPackedSize(size));
            precisionPointers.push_back(precisions[i].data());
            scaledMeanPointers.push_back(scaledMeans[i].data());
        }
        drawn.assign(static_cast<size_t>(drawnCapacity), 0);
        difference.assign(static_cast<size_t>(K * size + 1), 0.0);
        flags.assign(static_cast<size_t>(size + 1), '0');
        blocks.blockSizes = sizes.data();
        blocks.coefficientTotal = K * size;
        blocks.largestBlock = size;
        blocks.blockMatrices = matrixPointers.data();
        blocks.proposalMeans = proposalPointers.data();
        blocks.priorPrecisions = precisionPointers.data();
        blocks.priorScaledMeans = scaledMeanPointers.data();
        blocks.drawnComponents = drawnCapacity > 0 ? drawn.data() : nullptr;
        blocks.drawnCapacity = drawnCapacity > 0 ? drawnCapacity : 0;
        blocks.blockDifference = difference.data();
        blocks.sweptFlags = flags.data();
    }
};

}  // namespace mcmcbuf
