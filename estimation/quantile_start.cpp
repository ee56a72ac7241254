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
// beforehand, and the optimizer's path from such a start depends on it: the driver tries
// a ladder of multiples of the variance from 2 to 1/2 by factors of sqrt 2 (the four
// galaxy components reach their best maximum from 1/sqrt 2, others from the rest).
//
// The quantiles weigh each observation by its weight times its frequency, so that a
// frequency of 3 gives the start of every row written three times.
#include <algorithm>
#include <cmath>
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

bool mleWriteQuantileStart(EngineState* state, const std::vector<std::pair<double, double>>& values, double spread)
{
    ModelRecord* model = onlyResponseModel(state);
    FitVector* fit = state->fitVector;
    if (!model || !fit || !fit->values || values.empty()) return false;
    const int32_t K = model->currentComponents;
    double total = 0.0, sum = 0.0;
    for (const auto& [y, h] : values) {
        total += h;
        sum += h * y;
    }
    const double mean = sum / total;
    double squares = 0.0;
    for (const auto& [y, h] : values) squares += h * (y - mean) * (y - mean);
    const double variance = spread * squares / total;
    if (!(variance > 0.0) || !std::isfinite(variance)) return false;

    if (engSwitchParameterScale(state, 0) != 0) return false;
    double* v = fit->values;
    // The quantile at p: the smallest value whose cumulative weight reaches p times the
    // total (the smallest value at p = 0).
    size_t at = 0;
    double cumulative = values[0].second;
    for (int32_t k = 0; k < K; ++k) {
        const double target = total * static_cast<double>(k) / static_cast<double>(K - 1);
        while (at + 1 < values.size() && cumulative < target * (1.0 - 1e-12)) cumulative += values[++at].second;
        v[model->meanOffset + k] = values[at].first;
        v[model->scaleOffset + k] = variance;
    }
    const std::vector<double> pi(static_cast<size_t>(K), 1.0 / K);
    likMixingToParameters(state, pi.data(), 1);
    return engSwitchParameterScale(state, state->standardizationMode) == 0;
}
