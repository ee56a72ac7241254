// A fit of one more component than the previous combination, started from the
// previous fit with one of its components (the last, unless the driver asks for
// another) split in two.
//
// The split start holds the previous components as they were, the new last component
// as a copy of the split one, and the split one's mixing probability shared equally by
// the two copies: the mixture is the previous one, and so is its likelihood. An
// optimizer that only accepts steps that lower the objective ends there or below, so a
// range of component counts fitted this way never has a fit of K + 1 components end
// below the fit of K on the same data; the search from the computed and perturbed
// starts can miss that, ending at a local maximum of K + 1 components that is lower
// than the maximum of K. A split can still end degenerate (a copy emptied onto one or
// two rows, whose likelihood rises without a maximum), which the driver ranks below
// every other end: it then splits each other component in turn.
//
// Two equal copies are a stationary point of the likelihood (swapping them changes
// nothing, so the gradient along their difference vanishes), often a saddle, where an
// optimizer without a way off a saddle stops at once. The split is therefore first
// tried with the copies moved apart along the split component's own spread; the
// driver falls back on the equal copies when that refit ends below the previous fit.
//
// The estimates of both fits are on the working scale, where every component's block
// of mean parameters takes the same transformation, so blocks are copied as they stand.
//
// The same move apart serves an end whose two components are equal
// (mleFindEqualComponents): the pair is moved apart by a given separation and shares its
// mixing probability equally, the rest of the end as it was.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "estimation/fit.h"
#include "likelihood/mixing.h"

namespace {

// How far the two copies move apart: each by this many spreads of the predictor (or
// this fraction of the scale) on its own side.
constexpr double kSplitSeparation = 0.5;

// The one response model of the state, or null when there are several.
ModelRecord* onlyResponseModel(EngineState* state)
{
    if (state->responseModelCount != 1) return nullptr;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m;
    return nullptr;
}

// Where the response model's values begin in the previous fit's vector: after the
// values the models listed before it had in that fit. The counts are read from the
// fit's own record, not from the models' previous counts, which every fit set-up
// since (a search sets up its fits twice) has overwritten.
int64_t previousStart(const EngineState* state, const FitResult* previous, const ModelRecord* model)
{
    int64_t at = 0;
    for (const ModelRecord* m = state->modelsHead; m && m != model; m = m->next)
        at += std::max(mleRecordedParameterCount(state, previous, m), 0);
    return at;
}

bool hasIntercept(const ModelRecord* m)
{
    return m->spec.design && !(m->spec.design->designFlags & DESIGN_NO_INTERCEPT);
}

// Moves components `a` and `b` of `model` apart in `values`: their intercepts by
// -+ `step` spreads of the predictor, or, where the means are shared or have no
// intercept, their scales to `low` and `high` times the larger of the two.
void moveApart(ModelRecord* model, double* values, int32_t a, int32_t b, double step, double low, double high)
{
    const int32_t m = model->meanParams;
    const bool sharedScale = (model->spec.flags & MODEL_SHARED_SCALE) != 0;
    const double scaleA = model->hasScale ? values[model->scaleOffset + (sharedScale ? 0 : a)] : MISSING_DOT;
    const double scaleB = model->hasScale ? values[model->scaleOffset + (sharedScale ? 0 : b)] : MISSING_DOT;
    const double scale = std::isfinite(scaleB) && !(scaleB < scaleA) ? scaleB : scaleA;
    if (!(model->spec.flags & MODEL_SHARED_MEANS) && m > 0 && hasIntercept(model)) {
        const double shift = step * mlePredictorSpread(model, scale);
        values[model->meanOffset + int64_t{a} * m] -= shift;
        values[model->meanOffset + int64_t{b} * m] += shift;
        return;
    }
    if (model->hasScale && !sharedScale && std::isfinite(scale) && scale > 0.0) {
        values[model->scaleOffset + a] = scale * low;
        values[model->scaleOffset + b] = scale * high;
    }
}

// The running number of the first component of `model` among all components (worker
// 0's blocks), -1 when it has no block.
int32_t firstBlockNumber(const EngineState* state, const ModelRecord* model)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    for (int32_t i = 0; ws && ws->blocks && i < ws->blockCount; ++i)
        if (ws->blocks[i].model == model) return ws->blocks[i].blockNumber;
    return -1;
}

}  // namespace

bool mleSplitStartApplies(const EngineState* state, const FitResult* previous, int32_t previousMixingCount)
{
    const ModelRecord* model = onlyResponseModel(const_cast<EngineState*>(state));
    if (!state->constantMixing || !model || !previous || state->constraintSet)
        return false;
    if (previous->notConverged || !previous->estimates || !previous->componentsPerModel) return false;
    const int32_t K = model->currentComponents;
    if (previous->componentsPerModel[0] != K - 1 || previousMixingCount != K - 1 || K < 2) return false;
    if (engDistribution(model->spec.dist)->categoryBlocks || model->meanParams < 0) return false;
    const int32_t means = (model->spec.flags & MODEL_SHARED_MEANS) ? 1 : K - 1;
    const int32_t scales = !model->hasScale ? 0 : (model->spec.flags & MODEL_SHARED_SCALE) ? 1 : K - 1;
    const int32_t count = mleRecordedParameterCount(state, previous, model);
    return count == means * model->meanParams + scales && previousStart(state, previous, model) + count <= previous->parameterCount;
}

void mleWriteSplitStart(EngineState* state, const FitResult* previous, const double* previousMixing, int32_t split,
                        bool apart)
{
    ModelRecord* model = onlyResponseModel(state);
    FitVector* fit = state->fitVector;
    double* values = fit->values;
    const int32_t K = model->currentComponents;
    const int32_t m = model->meanParams;
    const bool sharedMeans = (model->spec.flags & MODEL_SHARED_MEANS) != 0;
    const bool sharedScale = (model->spec.flags & MODEL_SHARED_SCALE) != 0;
    const double* from = previous->estimates + previousStart(state, previous, model);
    const int32_t previousMeans = sharedMeans ? 1 : K - 1;

    // Component k takes the previous component k, and the last a copy of `split`.
    split = std::clamp(split, 0, K - 2);
    const auto source = [&](int32_t k) { return k < K - 1 ? k : split; };
    for (int32_t k = 0; k < (sharedMeans ? 1 : K) && m > 0; ++k)
        std::copy_n(from + int64_t{source(k)} * m, m, values + model->meanOffset + int64_t{k} * m);
    if (model->hasScale) {
        const double* scales = from + int64_t{previousMeans} * m;
        for (int32_t k = 0; k < (sharedScale ? 1 : K); ++k) values[model->scaleOffset + k] = scales[source(k)];
    }
    if (apart) moveApart(model, values, split, K - 1, kSplitSeparation, 1.0 - kSplitSeparation, 1.0 + kSplitSeparation);
    std::vector<double> pi(previousMixing, previousMixing + (K - 1));
    pi[split] *= 0.5;
    pi.push_back(pi[split]);
    likMixingToParameters(state, pi.data(), 1);
}

bool mleSplitEqualApplies(const EngineState* state, const EqualComponents& pair)
{
    const ModelRecord* model = pair.model;
    if (state->constraintSet || !model || engDistribution(model->spec.dist)->categoryBlocks) return false;
    const bool ownScales = model->hasScale && !(model->spec.flags & MODEL_SHARED_SCALE);
    return (model->meanParams > 0 && hasIntercept(model)) || ownScales;
}

void mleWriteEqualSplit(EngineState* state, const EqualComponents& pair, double separation)
{
    moveApart(pair.model, state->fitVector->values, pair.first, pair.second, separation, 1.0 / (1.0 + separation),
              1.0 + separation);
    const double* mixing = mleConstantMixing(state);
    if (!mixing) return;
    const int32_t K = state->componentCount;
    std::vector<double> pi(mixing, mixing + K);
    const int32_t base = firstBlockNumber(state, pair.model);
    const int32_t a = base + pair.first;
    const int32_t b = base + pair.second;
    if (base < 0 || b >= K) return;
    const double shared = 0.5 * (pi[a] + pi[b]);
    pi[a] = pi[b] = shared;
    likMixingToParameters(state, pi.data(), 1);
}
