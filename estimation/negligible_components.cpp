// Components of the chosen fit whose mixing probability is too small for the data to
// determine them.
//
// A component of probability pi takes, on average, pi f of the f observations used.
// When that is less than one observation for each of the component's own parameters
// (its mean parameters unless the means are shared, and its scale unless the scale is
// shared), its estimates rest on less data than they have degrees of freedom: the
// likelihood is nearly flat in them, their standard errors are huge, and the fit is
// most often a local maximum where the optimizer emptied a component, not a feature of
// the data (two Poisson regressions of 32 rolls of fabric can end at a component of
// probability 1.4e-7 whose intercept has the standard error 6e4). The threshold is
// relative to the data's size, so that a small component of a large sample is not
// flagged and an empty one of a small sample is.
//
// Only constant mixing probabilities are judged: with a model of the mixing
// probabilities a component's share varies from row to row.
#include <algorithm>

#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"

namespace {

// The parameters that belong to component k alone, summed over its blocks (one per
// response category); 0 when it has no block.
int32_t ownParameters(const ThreadWorkspace* ws, int32_t k)
{
    int32_t count = 0;
    bool scaleCounted = false;
    for (int32_t b = 0; ws->blocks && b < ws->blockCount; ++b) {
        const ComponentBlock& block = ws->blocks[b];
        if (block.blockNumber != k || !block.model) continue;
        const uint32_t flags = block.model->spec.flags;
        if (!(flags & MODEL_SHARED_MEANS)) count += block.meanParams;
        if (block.model->hasScale && !(flags & MODEL_SHARED_SCALE) && !scaleCounted) {
            count += 1;
            scaleCounted = true;
        }
    }
    return count;
}

}  // namespace

int32_t mleWarnNegligibleComponents(EngineState* state)
{
    const int32_t K = state->componentCount;
    const double f = state->frequencyUsed;
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (K < 2 || !state->constantMixing || !(f > 0.0) || !ws || !ws->priorMixing || K > ws->componentSlots) return 0;
    int32_t warned = 0;
    for (int32_t k = 0; k < K; ++k) {
        const double pi = ws->priorMixing[k];
        const int32_t p = ownParameters(ws, k);
        if (p <= 0 || !(pi * f < p)) continue;
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NEGLIGIBLE_COMPONENT), k + 1, K, pi, p);
        ++warned;
    }
    if (warned > 0) state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
    return warned;
}
