// The number of effective components of the current fit: the components whose mixing
// probability is usable and that differ from every component of their model counted
// before them. Values are worker 0's parameters; a component is read through its
// blocks in worker 0's block array (one per response category, consecutive, sharing
// the running component number `blockNumber`).
//
// Two values a, b are equal under the tolerance t when both are missing, or both lie
// at the same limit of the double range, or both are finite, no farther apart than t,
// and not on opposite sides of zero with one of them beyond t from it.
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "estimation/variants.h"
#include "host/missing.h"
#include "numeric/constants.h"

// The function has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

bool atUpperLimit(double v) { return v >= NUM_LARGEST_DOUBLE; }
bool atLowerLimit(double v) { return v <= -NUM_LARGEST_DOUBLE; }

bool sameValue(double a, double b, double t)
{
    const bool aMissing = engIsMissing(a);
    const bool bMissing = engIsMissing(b);
    if (aMissing || bMissing) return aMissing && bMissing;
    if (atUpperLimit(a)) return atUpperLimit(b);
    if (atLowerLimit(a)) return atLowerLimit(b);
    if (atUpperLimit(b) || atLowerLimit(b)) return false;
    if ((a < -t && b >= 0.0) || (a < 0.0 && b > t) || (b < -t && a >= 0.0) || (b < 0.0 && a > t)) return false;
    return !(std::fabs(a - b) > t);
}

// Index of the first block of component j, or -1.
int32_t firstBlockOf(const ThreadWorkspace* ws, int32_t j)
{
    for (int32_t b = 0; b < ws->blockCount; ++b)
        if (ws->blocks[b].blockNumber == j) return b;
    return -1;
}

// `count` parameter values from each of two offsets, all equal (an offset outside the
// vector compares nothing).
bool sameValues(const double* x, int32_t n, int32_t first, int32_t second, int32_t count, double t)
{
    if (first < 0 || second < 0 || first + count > n || second + count > n) return true;
    for (int32_t i = 0; i < count; ++i)
        if (!sameValue(x[first + i], x[second + i], t)) return false;
    return true;
}

// Components whose first blocks are `bj` and `be`, of the same model. Every response
// category's mean block is compared, unless the means are shared by all components,
// and the scale when the model has one.
bool sameComponents(const ThreadWorkspace* ws, int32_t bj, int32_t be, double t)
{
    const ComponentBlock* blocks = ws->blocks;
    const ModelRecord* model = blocks[bj].model;
    if (model->parameterCount == 0) return true;
    const double* x = ws->parameters;
    const int32_t n = ws->parameterCount;
    if (!(model->spec.flags & MODEL_SHARED_MEANS)) {
        const int32_t j = blocks[bj].blockNumber;
        const int32_t e = blocks[be].blockNumber;
        for (int32_t c = 0; bj + c < ws->blockCount && be + c < ws->blockCount; ++c) {
            const ComponentBlock& a = blocks[bj + c];
            const ComponentBlock& b = blocks[be + c];
            if (a.blockNumber != j || b.blockNumber != e) break;
            if (!sameValues(x, n, a.meanOffset, b.meanOffset, model->meanParams, t)) return false;
        }
    }
    if (model->hasScale && !sameValues(x, n, blocks[bj].scaleOffset, blocks[be].scaleOffset, 1, t)) return false;
    return true;
}

// True when a listed component other than j, of j's model, equals j.
bool equalsListed(const ThreadWorkspace* ws, const int32_t* listed, int32_t count, int32_t j, double t)
{
    const int32_t bj = firstBlockOf(ws, j);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t e = listed[i];
        if (e == j) continue;
        const int32_t be = firstBlockOf(ws, e);
        if (be < 0 || ws->blocks[be].model != ws->blocks[bj].model) continue;
        if (sameComponents(ws, bj, be, t)) return true;
    }
    return false;
}

// Components that one multinomial cluster component stands for beyond itself.
int32_t clusterFollowers(const ModelRecord* model)
{
    const int32_t responses = model->spec.design ? model->spec.design->responseCount : 0;
    return responses - 1 + (model->usesTrials ? 1 : 0);
}

}  // namespace

int32_t mleCountEffectiveComponents(EngineState* state)
{
    const int32_t K = state->componentCount;
    if (K <= 0) return 0;
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!ws || !ws->blocks || !ws->parameters) return 0;

    Pool* pool = state->pool;
    const uint64_t bytes = sizeof(int32_t) * static_cast<uint64_t>(K);
    auto* listed = static_cast<int32_t*>(pool->allocate(pool, bytes, ALLOC_ENGINE));
    if (!listed) return -1;
    const ToleranceOptions* tolerances = state->options.tolerances;
    const double t = tolerances ? tolerances->componentTolerance : 0.0;
    const double singular = tolerances ? tolerances->singularityTolerance : 0.0;

    int32_t count = 0;
    // Adds components j .. last (never beyond the last component) and gives the next.
    auto addRun = [&](int32_t j, int32_t last) {
        for (int32_t e = j; e <= last && e < K; ++e) listed[count++] = e;
        return last + 1;
    };
    for (int32_t j = 0; j < K;) {
        const int32_t b = firstBlockOf(ws, j);
        const bool lowMixing = ws->priorMixing && j < ws->componentSlots && ws->priorMixing[j] < t;
        if (b < 0 || lowMixing) {
            ++j;
            continue;
        }
        const ComponentBlock& block = ws->blocks[b];
        const ModelRecord* model = block.model;
        const uint32_t code = model->spec.dist;
        // The variance is compared in the response's own units (engScaleUnit).
        if (code == DIST_NORMAL && block.scaleOffset >= 0 && block.scaleOffset < ws->parameterCount &&
            singular * engScaleUnit(model) >= ws->parameters[block.scaleOffset]) {
            ++j;
            continue;
        }
        if (code == DIST_BINOMIAL_CLUSTER) {
            j = addRun(j, j + 1);
        } else if (code == DIST_MULTINOMIAL_CLUSTER) {
            const int32_t m = clusterFollowers(model);
            j = addRun(j, m > 0 ? j + m : j);
        } else {
            if (count == 0 || !equalsListed(ws, listed, count, j, t)) listed[count++] = j;
            ++j;
        }
    }
    pool->free(pool, listed);
    return count;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

int32_t mleCountEffectiveComponents(EngineState* state)
{
    return VARNIX_DISPATCH(mleCountEffectiveComponents)(state);
}

#endif
