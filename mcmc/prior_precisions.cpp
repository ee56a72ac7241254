// The coefficient blocks' normal priors as the samplers take them: each block's packed
// prior covariance swept into its precision, the log-determinant term of its log
// density, and the precision times the prior means.
#include <algorithm>
#include <cmath>

#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "mcmc/mcmc.h"
#include "numeric/gamma.h"
#include "numeric/sweep.h"

namespace {

// Sets row and column j of the packed n x n matrix A to 0.
void clearRowAndColumn(double* A, int32_t j, int32_t n)
{
    std::fill_n(A + numPackedRowStart(j), j + 1, 0.0);
    for (int32_t i = j + 1; i < n; ++i) A[numPackedIndex(i, j)] = 0.0;
}

// Sweeps the block's covariance P (order n) into its precision; gives the sum of the
// guarded logarithms of the swept pivots. `diagonal` holds 2n doubles of scratch: the
// diagonal before any sweep, then the sweep's work row.
double sweepToPrecision(double* P, int32_t n, char* flags, double* diagonal, double singularity, double epsilon)
{
    std::fill_n(flags, n, NUM_UNSWEPT);
    double* work = diagonal + n;
    for (int32_t j = 0; j < n; ++j) diagonal[j] = P[numPackedIndex(j, j)];
    double logDet = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        const double pivot = std::fabs(P[numPackedIndex(j, j)]);
        const double tolerance = diagonal[j] != 0.0 ? singularity * std::fabs(diagonal[j]) : singularity;
        numSweep(P, j, n, flags, work, tolerance);
        if (flags[j] == NUM_SWEPT) {
            logDet += numClampedLog(pivot, epsilon);
        } else {
            // No prior precision for this coefficient.
            clearRowAndColumn(P, j, n);
        }
    }
    return logDet;
}

}  // namespace

Status bayPriorPrecisions(EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    McmcComponentBlocks* blocks = first ? first->mcmcAlloc : nullptr;
    if (!ws || !blocks) return MSG_NOMEMORY;
    const ToleranceOptions* tolerances = state->options.tolerances;
    const double epsilon = tolerances ? tolerances->epsilon : TOL_EPSILON;
    const double singularity = tolerances ? tolerances->singularityTolerance : TOL_DEFAULT;
    const int32_t K = std::min(state->componentCount, ws->blockCount);

    std::fill_n(blocks->priorLogDetTerms, std::max(state->componentCount, 0), 0.0);
    for (int32_t k = 0; k < K; ++k) {
        const int32_t n = blocks->blockSizes[k];
        if (n <= 0) continue;
        ModelRecord* model = ws->blocks[k].model;
        if (!model || !model->sweepDiagonal) return MSG_NOMEMORY;
        double* P = blocks->priorPrecisions[k];
        blocks->priorLogDetTerms[k] =
            sweepToPrecision(P, n, blocks->sweptFlags, model->sweepDiagonal, singularity, epsilon);
        numSymmetricTimesMatrix(P, blocks->priorMeans[k], blocks->priorScaledMeans[k], n, 1);
    }
    if (state->standardizationMode == 0) return 0;
    // On a standardized fit the term also carries the column scales of the coefficients.
    for (int32_t k = 0; k < K; ++k) {
        const int32_t n = blocks->blockSizes[k];
        const ModelRecord* model = ws->blocks[k].model;
        if (n <= 0 || !model || !model->scales) continue;
        for (int32_t j = 0; j < n; ++j)
            blocks->priorLogDetTerms[k] += 2.0 * numClampedLog(1.0 / model->scales[j], epsilon);
    }
    return 0;
}
