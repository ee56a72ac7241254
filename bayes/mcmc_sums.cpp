// The per-pass bookkeeping of the workers' MCMC sums around the augmentation passes:
// each worker clears the sums its pass is about to add to (on its own thread, before its
// rows), and after the pass the driving thread adds every other worker's sums into
// worker 0's, where the draws read them.
//
// Which sums a pass touches depends on the pass and on the sampler's flags in the
// BayesState: a likelihood pass (TASK_MCMC_LIKELIHOOD) the residual sums, the coefficient
// blocks' matrices and drawn position with coefficientBlocks, the conjugate statistics
// with conjugate (cleared) or conjugateUpdate (summed), the counts when it draws
// components (drawInAugmentation or conjugate); an allocation pass (TASK_MCMC_ALLOCATE)
// the drawn position and the counts. Both clear and sum the per-component log
// likelihoods and residual sums. Only the first K residual sums take part: the second K
// hold the copy the samplers saved. A likelihood pass that keeps the row streams
// (bayes/row_streams.h) has each worker copy its own here, before its rows.
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/row_streams.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/override.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "numeric/sweep.h"

namespace {

template <typename T>
void clearValues(T* values, int64_t n)
{
    for (int64_t i = 0; values && i < n; ++i) values[i] = T{};
}

template <typename T>
void addValues(T* into, const T* from, int64_t n)
{
    if (!into || !from) return;
    for (int64_t i = 0; i < n; ++i) into[i] += from[i];
}

// Values of component k's block matrix: (n_k + 1)(n_k + 2)/2; 0 for a block without
// coefficients or without a matrix.
int64_t blockMatrixValues(const McmcComponentBlocks* blocks, int32_t k)
{
    if (!blocks || !blocks->blockSizes || !blocks->blockMatrices || !blocks->blockMatrices[k]) return 0;
    const int32_t n = blocks->blockSizes[k];
    return n > 0 ? numPackedSize(int64_t{n} + 1) : 0;
}

}  // namespace

void bayClearMcmcSums(WorkerContext* worker)
{
    McmcWorkerState* sums = worker->mcmcSums;
    McmcComponentBlocks* blocks = worker->mcmcAlloc;
    const BayesState* bayes = worker->state->bayesState;
    const int64_t K = worker->components;
    if (!sums || !bayes || K < 1) return;
    const uint32_t kind = static_cast<uint32_t>(worker->task);
    if (kind != TASK_MCMC_LIKELIHOOD && kind != TASK_MCMC_ALLOCATE) return;
    clearValues(sums->componentLogLik, K);
    clearValues(sums->residualSums, K);
    if (kind == TASK_MCMC_ALLOCATE) {
        if (blocks) blocks->drawnIndex = 0;
        clearValues(sums->componentCounts, K);
        return;
    }
    bayKeepRowStreams(worker);
    if (bayes->coefficientBlocks && blocks) {
        blocks->drawnIndex = 0;
        for (int32_t k = 0; k < K; ++k)
            if (const int64_t n = blockMatrixValues(blocks, k)) clearValues(blocks->blockMatrices[k], n);
    }
    if (bayes->conjugate) {
        clearValues(sums->weightSums, K);
        clearValues(sums->responseSums, K);
        clearValues(sums->failureSums, K);
    }
    if (bayes->drawInAugmentation || bayes->conjugate) clearValues(sums->componentCounts, K);
}

void bayReduceMcmcSums(EngineState* state, uint32_t kind)
{
    const BayesState* bayes = state->bayesState;
    if (!bayes || state->workerCount < 1 || (kind != TASK_MCMC_LIKELIHOOD && kind != TASK_MCMC_ALLOCATE)) return;
    WorkerContext* first = state->workers[0];
    McmcWorkerState* total = first->mcmcSums;
    McmcComponentBlocks* totalBlocks = first->mcmcAlloc;
    const int64_t K = first->components;
    if (!total || K < 1) return;
    const bool likelihood = kind == TASK_MCMC_LIKELIHOOD;
    const bool counts = !likelihood || bayes->drawInAugmentation || bayes->conjugate;
    for (int32_t i = 1; i < state->workerCount; ++i) {
        const WorkerContext* w = state->workers[i];
        const McmcWorkerState* part = w->mcmcSums;
        if (!part) continue;
        addValues(total->componentLogLik, part->componentLogLik, K);
        addValues(total->residualSums, part->residualSums, K);
        if (counts) addValues(total->componentCounts, part->componentCounts, K);
        if (!likelihood) continue;
        if (bayes->coefficientBlocks) {
            const McmcComponentBlocks* partBlocks = w->mcmcAlloc;
            for (int32_t k = 0; k < K && partBlocks; ++k)
                if (const int64_t n = blockMatrixValues(totalBlocks, k); n && blockMatrixValues(partBlocks, k) == n)
                    addValues(totalBlocks->blockMatrices[k], partBlocks->blockMatrices[k], n);
        } else if (bayes->conjugateUpdate) {
            addValues(total->responseSums, part->responseSums, K);
            addValues(total->failureSums, part->failureSums, K);
            addValues(total->weightSums, part->weightSums, K);
        }
    }
    // The first model's log-likelihood constant, which worker 0's objective gave up,
    // joins the first component's log likelihood of a pass over coefficient blocks.
    const ModelRecord* model = state->modelsHead;
    if (likelihood && bayes->coefficientBlocks && model && total->componentLogLik && !first->withConstants &&
        !engOverrideNodeMode(state))
        total->componentLogLik[0] += model->logLikConstant;
}
