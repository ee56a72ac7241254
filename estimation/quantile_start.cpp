// Starts of K components spread over the response's distribution: component k's mean at
// the (k / (K - 1)) quantile of the response (the smallest value, then evenly in
// probability, the largest), every scale a multiple of the response's variance, the
// mixing probabilities equal.
//
// The computed start puts every component at one point, and the random starts draw
// around it; a local maximum whose components sit apart in the tails and in a dense
// stretch of the data (the galaxy velocities: a narrow cluster beside a wide middle
// component) can have a basin that few of those draws reach. Means at the quantiles
// lie where the data are, as many components in a dense stretch as it holds
// probability, whatever the response's units. How wide the components are is not known
// beforehand, and the optimizer's path from such a start depends on it: the starts of a
// mixture of intercepts are a ladder of multiples of the variance from 2 to 1/2 by
// factors of sqrt 2 (the four galaxy components reach their best maximum from 1/sqrt 2,
// others from the rest), then the start of a broad background component
// (estimation/broad_start.cpp), which the response's variance cannot give.
//
// The quantiles weigh each observation by its weight times its frequency, so that a
// frequency of 3 gives the start of every row written three times.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/walk.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "likelihood/mixing.h"

namespace {

ModelRecord* onlyResponseModel(EngineState* state)
{
    if (state->responseModelCount != 1) return nullptr;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m;
    return nullptr;
}

// A present, positive factor of an observation's weight; 1 when the variable is absent.
double factor(double value)
{
    if (engIsMissing(value)) return 1.0;
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

}  // namespace

bool mleQuantileStartApplies(const EngineState* state)
{
    const ModelRecord* model = onlyResponseModel(const_cast<EngineState*>(state));
    if (!model || !state->constantMixing || state->constraintSet || model->currentComponents < 2) return false;
    const ModelSpec& spec = model->spec;
    if (spec.link != LINK_IDENTITY || !model->hasScale || (spec.flags & (MODEL_SHARED_MEANS | MODEL_SHARED_SCALE)))
        return false;
    const DistributionInfo* info = engDistribution(spec.dist);
    if (info->categoryBlocks || info->variance != VARIANCE_SCALE) return false;
    // The intercept alone: a covariate's coefficient has no quantile to sit at.
    return model->meanParams == 1 && spec.design && !(spec.design->designFlags & DESIGN_NO_INTERCEPT);
}

Status mleReadWeightedResponse(EngineInstance* instance, std::vector<std::pair<double, double>>* values)
{
    EngineState* state = instance->state;
    values->clear();
    if (Status s = engFirstObservation(instance)) return s;
    const EngRowCalls calls = engRowCalls(instance);
    EngCurrentRow current;
    engPrepareCurrentRow(state, &calls, &current);
    while (engNextRow(calls)) {
        engReadCurrentRow(state, &current);
        const EngRow& row = current.row;
        const double h = factor(row.weight) * factor(row.frequency);
        if (engIsMissing(row.y) || !std::isfinite(row.y) || !(h > 0.0)) continue;
        values->emplace_back(row.y, h);
    }
    std::sort(values->begin(), values->end());
    return 0;
}

WeightedMoments mleWeightedMoments(const std::vector<std::pair<double, double>>& values)
{
    WeightedMoments m;
    double sum = 0.0;
    for (const auto& [y, h] : values) {
        m.total += h;
        sum += h * y;
    }
    if (!(m.total > 0.0)) return m;
    m.mean = sum / m.total;
    double squares = 0.0;
    for (const auto& [y, h] : values) squares += h * (y - m.mean) * (y - m.mean);
    m.variance = squares / m.total;
    return m;
}

double mleWeightedQuantile(const std::vector<std::pair<double, double>>& values, double total, double p)
{
    if (values.empty()) return MISSING_DOT;
    const double target = total * std::clamp(p, 0.0, 1.0) * (1.0 - 1e-12);
    double cumulative = 0.0;
    for (const auto& [y, h] : values) {
        cumulative += h;
        if (cumulative >= target) return y;
    }
    return values.back().first;
}

bool mleWriteInterceptComponents(EngineState* state, const double* means, const double* variances)
{
    ModelRecord* model = onlyResponseModel(state);
    FitVector* fit = state->fitVector;
    if (!model || !fit || !fit->values) return false;
    const int32_t K = model->currentComponents;
    for (int32_t k = 0; k < K; ++k)
        if (!std::isfinite(means[k]) || !(variances[k] > 0.0) || !std::isfinite(variances[k])) return false;
    if (engSwitchParameterScale(state, 0) != 0) return false;
    double* v = fit->values;
    for (int32_t k = 0; k < K; ++k) {
        v[model->meanOffset + k] = means[k];
        v[model->scaleOffset + k] = variances[k];
    }
    const std::vector<double> pi(static_cast<size_t>(K), 1.0 / K);
    likMixingToParameters(state, pi.data(), 1);
    return engSwitchParameterScale(state, state->standardizationMode) == 0;
}

namespace {

// The multiples of the response's variance the quantile starts give every component: a
// ladder of factors sqrt 2 from twice the variance to half of it.
constexpr double kQuantileSpreads[] = {2.0, 1.4142135623730951, 1.0, 0.70710678118654752, 0.5};
static_assert(std::size(kQuantileSpreads) + 1 == kInterceptStarts);

}  // namespace

bool mleWriteQuantileStart(EngineState* state, const std::vector<std::pair<double, double>>& values, double spread)
{
    const ModelRecord* model = onlyResponseModel(state);
    if (!model || values.empty()) return false;
    const int32_t K = model->currentComponents;
    const WeightedMoments moments = mleWeightedMoments(values);
    const double variance = spread * moments.variance;
    std::vector<double> means(static_cast<size_t>(K)), variances(static_cast<size_t>(K), variance);
    for (int32_t k = 0; k < K; ++k)
        means[static_cast<size_t>(k)] =
            mleWeightedQuantile(values, moments.total, static_cast<double>(k) / static_cast<double>(K - 1));
    return mleWriteInterceptComponents(state, means.data(), variances.data());
}

bool mleWriteInterceptStart(EngineState* state, const std::vector<std::pair<double, double>>& values, size_t i)
{
    if (i < std::size(kQuantileSpreads)) return mleWriteQuantileStart(state, values, kQuantileSpreads[i]);
    return i == std::size(kQuantileSpreads) && mleWriteBroadStart(state, values);
}
