// The end of a likelihood pass of the samplers, on the driving thread after the
// workers' sums are in worker 0's buffers: the inputs of the next coefficient or scale
// draws.
//
// Coefficient blocks: component k's block matrix (order p + 1, p = n_k) holds the
// weighted cross products of the working rows [x z]. With the prior precision P and
// the prior precision times the prior mean b added,
//     [ X'WX + P      . ]
//     [ z'WX + b'  z'Wz ]
// swept on the p coefficient pivots leaves (X'WX + P)^-1, the conditional covariance
// of the coefficients, in the leading p x p block and (X'WX + P)^-1 (X'Wz + b), their
// conditional mean, in the first p entries of the last row (the block's proposalMeans).
//
// Conjugate scale statistics: per component with c the count, the normal's
// (S2 - S1^2/c)/c and the t's S2 - S1^2/W (S2 the residual sums, S1 the response sums,
// W the weight sums); 0 for a component no observation went to.
#include <cmath>
#include <cstdint>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/model_spec.h"
#include "host/options.h"
#include "numeric/sweep.h"

namespace {

// Adds the block's prior (precision and scaled mean; none where null) and sweeps its
// augmented matrix on its p coefficient pivots, each against the
// singularity tolerance times its diagonal element before any sweep; the model's
// sweepDiagonal keeps those elements and the work space behind them.
void sweepBlock(double* matrix, int32_t p, const double* precision, const double* scaledMean, ModelRecord* model,
                char* flags, double tolerance)
{
    for (int64_t i = 0; precision && i < numPackedSize(p); ++i) matrix[i] += precision[i];
    for (int32_t j = 0; scaledMean && j < p; ++j) matrix[numPackedIndex(p, j)] += scaledMean[j];
    double* diagonal = model->sweepDiagonal;
    for (int32_t j = 0; j < p; ++j) {
        flags[j] = NUM_UNSWEPT;
        diagonal[j] = matrix[numPackedIndex(j, j)];
    }
    // The last row, the working response's, is never a pivot: its flag may still say
    // swept from a larger block's sweep.
    flags[p] = NUM_UNSWEPT;
    double* work = diagonal + p;
    for (int32_t j = 0; j < p; ++j) {
        const double pivotTolerance = diagonal[j] != 0.0 ? tolerance * std::fabs(diagonal[j]) : tolerance;
        numSweep(matrix, j, p + 1, flags, work, pivotTolerance);
    }
}

void finishCoefficientBlocks(EngineState* state, WorkerContext* first)
{
    McmcComponentBlocks* blocks = first->mcmcAlloc;
    if (!blocks || !blocks->blockSizes || !blocks->blockMatrices || !blocks->sweptFlags) return;
    const double tolerance = state->options.tolerances->singularityTolerance;
    for (int32_t k = 0; k < first->components; ++k) {
        const int32_t p = blocks->blockSizes[k];
        double* matrix = blocks->blockMatrices[k];
        ModelRecord* model = first->workspace->blocks[k].model;
        if (p <= 0 || !matrix || !model || !model->sweepDiagonal) continue;
        const double* precision = blocks->priorPrecisions ? blocks->priorPrecisions[k] : nullptr;
        const double* scaledMean = blocks->priorScaledMeans ? blocks->priorScaledMeans[k] : nullptr;
        sweepBlock(matrix, p, precision, scaledMean, model, blocks->sweptFlags, tolerance);
    }
}

void finishScaleStatistics(const WorkerContext* first, uint32_t dist)
{
    McmcWorkerState* s = first->mcmcSums;
    if (!s->scaleStatistics) return;
    for (int32_t k = 0; k < first->components; ++k) {
        const double W = s->weightSums[k];
        const double S1 = s->responseSums[k], S2 = s->residualSums[k];
        if (s->componentCounts[k] == 0) {
            s->scaleStatistics[k] = 0.0;
        } else if (dist == DIST_T) {
            s->scaleStatistics[k] = S2 - S1 * S1 / W;
        } else {
            s->scaleStatistics[k] = (S2 - S1 * S1 / W) / W;
        }
    }
}

}  // namespace

Status bayFinishAugmentation(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const BayesState* bayes = state->bayesState;
    if (!bayes || state->workerCount < 1) return 0;
    WorkerContext* first = state->workers[0];
    if (!first->mcmcSums || first->components < 1) return 0;
    if (bayes->coefficientBlocks) {
        finishCoefficientBlocks(state, first);
        return 0;
    }
    const ModelRecord* model = state->modelsHead;
    if (bayes->conjugateUpdate && model && (model->spec.dist == DIST_NORMAL || model->spec.dist == DIST_T))
        finishScaleStatistics(first, model->spec.dist);
    return 0;
}
