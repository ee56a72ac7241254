// A fit of one more component than the previous combination, started from the
// previous fit with its last component split in two.
//
// The split start holds the previous components as they were, the new last component
// as a copy of the previous last one, and the previous last mixing probability shared
// equally by the two copies: the mixture is the previous one, and so is its
// likelihood. An optimizer that only accepts steps that lower the objective ends there
// or below, so a range of component counts fitted this way never has a fit of K + 1
// components end below the fit of K on the same data; the search from the computed
// and perturbed starts can miss that, ending at a local maximum of K + 1 components
// that is lower than the maximum of K.
//
// Two equal copies are a stationary point of the likelihood (swapping them changes
// nothing, so the gradient along their difference vanishes), often a saddle, where an
// optimizer without a way off a saddle stops at once. The split is therefore first
// tried with the copies moved apart along the split component's own spread; the
// driver falls back on the equal copies when that refit ends below the previous fit.
//
// The estimates of both fits are on the working scale, where every component's block
// of mean parameters takes the same transformation, so blocks are copied as they stand.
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

// Moves the two copies (components K - 2 and K - 1) of the split start apart.
void moveCopiesApart(ModelRecord* model, double* values)
{
    const int32_t K = model->currentComponents;
    const int32_t m = model->meanParams;
    const bool sharedScale = (model->spec.flags & MODEL_SHARED_SCALE) != 0;
    const double scale = model->hasScale ? values[model->scaleOffset + (sharedScale ? 0 : K - 2)] : MISSING_DOT;
    if (!(model->spec.flags & MODEL_SHARED_MEANS) && m > 0 && hasIntercept(model)) {
        const double step = kSplitSeparation * mlePredictorSpread(model, scale);
        values[model->meanOffset + int64_t{K - 2} * m] -= step;
        values[model->meanOffset + int64_t{K - 1} * m] += step;
        return;
    }
    if (model->hasScale && !sharedScale && std::isfinite(scale) && scale > 0.0) {
        values[model->scaleOffset + K - 2] = scale * (1.0 - kSplitSeparation);
        values[model->scaleOffset + K - 1] = scale * (1.0 + kSplitSeparation);
    }
}

}  // namespace

bool mleSplitStartApplies(const EngineState* state, const FitResult* previous, int32_t previousMixingCount)
{
    const ModelRecord* model = onlyResponseModel(const_cast<EngineState*>(state));
    if (!state->componentCountVaries || !state->constantMixing || !model || !previous || state->constraintSet)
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

void mleWriteSplitStart(EngineState* state, const FitResult* previous, const double* previousMixing, bool apart)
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

    // Component k takes the previous component min(k, K - 2): the last is copied.
    for (int32_t k = 0; k < (sharedMeans ? 1 : K) && m > 0; ++k)
        std::copy_n(from + int64_t{std::min(k, K - 2)} * m, m, values + model->meanOffset + int64_t{k} * m);
    if (model->hasScale) {
        const double* scales = from + int64_t{previousMeans} * m;
        for (int32_t k = 0; k < (sharedScale ? 1 : K); ++k) values[model->scaleOffset + k] = scales[std::min(k, K - 2)];
    }
    if (apart) moveCopiesApart(model, values);
    std::vector<double> pi(previousMixing, previousMixing + (K - 1));
    pi[K - 2] *= 0.5;
    pi.push_back(pi[K - 2]);
    likMixingToParameters(state, pi.data(), 1);
}
