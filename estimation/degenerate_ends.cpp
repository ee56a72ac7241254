// Degenerate ends: where a fit's likelihood stops rising without a maximum of as many
// distinct components as the fit has, which the data determine.
//
// - A spike: a component whose variance is tiny against the response's and whose
//   likelihood still rises when its variance falls further: a component on tied values
//   (the faithful eruptions' six rows at 4.8, stamp thicknesses measured to the
//   micrometre) or on one value alone, whose likelihood grows without limit as the
//   variance falls to 0. The optimizer stops such a variance anywhere from its floor to
//   ten times above it and more, so the spike is judged by what it is, not by how near
//   the floor it stopped: the end's likelihood says where the optimizer stopped, not how
//   well the model fits.
// - A scale without units of the response at its positive lower bound (a gamma's shape,
//   a negative binomial's dispersion): the bound, not the data, holds it.
// - A negligible component (estimation/negligible_components.cpp): fewer expected
//   observations than its own parameters, so that the data do not determine it.
// - Two components that are one in effect (estimation/equal_components.cpp): the fit of
//   one component fewer.
//
// A host whose search asks for it (OPT2_NEGLIGIBLE_LAST) has the search rank such an end
// below every end without one (SearchRank), the best-model choice pass it over while a
// fit without one is at hand (estimation/best_model.cpp), and a chosen fit that has one
// warned about: every end of its search was degenerate. The tests of a spike, of two
// equal components and of estimates that run away try the end moved (mleTrialObjective)
// and put it back.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/fit_result.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "tables/tables.h"

namespace {

// A scale within this fraction of its positive lower bound is at the bound.
constexpr double kAtBound = 1e-2;
// A variance below this fraction of the response's is tiny enough to be tested as a
// spike's: a spike's variance, driven towards its floor at 1e-8 of the response's, lies
// far below it; the few real components this narrow (the tone perception data's 58 rows
// at a variance of 2e-5, 2.6e-4 of the response's) are tested too, and stand.
constexpr double kTinyVariance = 1e-3;
// A spike's variance, cut to this fraction of its value, raises the likelihood: each of
// its tied rows gains log 10 while the component's shape barely moves. At a maximum the
// cut lowers it by about half the component's rows times 97.
constexpr double kSpikeFall = 1e-2;
// A change of the objective within this fraction of its size is rounding.
constexpr double kObjectiveRounding = 1e-12;

// The positions of a model's scale parameters in the parameter vector: one shared, or
// one per component.
int32_t scaleCount(const ModelRecord* m)
{
    return (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : m->currentComponents;
}

// Scales without units of the response at their positive lower bound; the variances
// are judged as spikes instead.
int32_t scalesAtLowerBound(const EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    if (!ws || !ws->lowerBounds || !fit || !fit->values) return 0;
    int32_t count = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->hasScale || m->scaleOffset < 0) continue;
        if (engScaleIsVariance(engDistribution(m->spec.dist))) continue;
        for (int32_t k = 0; k < scaleCount(m); ++k) {
            const int32_t i = m->scaleOffset + k;
            const double bound = i < fit->parameterCount ? ws->lowerBounds[i] : 0.0;
            if (bound > 0.0 && std::isfinite(bound) && fit->values[i] <= bound * (1.0 + kAtBound)) ++count;
        }
    }
    return count;
}

// Whether the variance at position i (of value v, lower bound `floor`) is a spike's: at
// its floor, which alone stopped it, or the objective with it cut to kSpikeFall times its
// value (no lower than the floor, below which the likelihood is no longer the model's)
// below the end's `objective`, beyond rounding.
bool spikeVariance(EngineState* state, int32_t i, double v, double floor, double objective)
{
    if (v <= floor * (1.0 + kAtBound)) return true;
    const KeptEnd end = mleKeepEnd(state);
    state->fitVector->values[i] = std::max(v * kSpikeFall, floor);
    const double fallen = mleTrialObjective(state, end);
    return !engIsMissing(fallen) && fallen < objective - kObjectiveRounding * std::max(1.0, std::fabs(objective));
}

}  // namespace

int32_t mleSpikeComponent(EngineState* state, double objective)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    if (!ws || !ws->lowerBounds || !fit || !fit->values || !state->instance || state->runStatus != 0) return 0;
    if (engIsMissing(objective) || !std::isfinite(objective)) return 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->hasScale || m->scaleOffset < 0) continue;
        if (!engScaleIsVariance(engDistribution(m->spec.dist))) continue;
        const double tiny = kTinyVariance * engScaleUnit(m);
        for (int32_t k = 0; k < scaleCount(m) && m->scaleOffset + k < fit->parameterCount; ++k) {
            const int32_t i = m->scaleOffset + k;
            const double v = fit->values[i];
            if (engIsMissing(v) || !(v > 0.0 && v < tiny)) continue;
            const double floor = std::max(ws->lowerBounds[i], 0.0);
            if (spikeVariance(state, i, v, floor, objective)) return k + 1;
            if (state->runStatus != 0 || state->passResourceFailure) return 0;
        }
    }
    return 0;
}

KeptEnd mleKeepEnd(const EngineState* state)
{
    const FitVector* fit = state->fitVector;
    return {std::vector<double>(fit->values, fit->values + fit->parameterCount), fit->objective};
}

double mleTrialObjective(EngineState* state, const KeptEnd& end)
{
    FitVector* fit = state->fitVector;
    const Status trial = engRunTask(state->instance, TASK_OBJECTIVE);
    const double objective = fit->objective;
    std::copy(end.values.begin(), end.values.end(), fit->values);
    engRunTask(state->instance, TASK_OBJECTIVE);
    fit->objective = end.objective;
    return trial == 0 && std::isfinite(objective) ? objective : MISSING_DOT;
}

uint8_t mleDegenerateEnd(EngineState* state, double objective)
{
    if (!(state->options.flags2 & OPT2_NEGLIGIBLE_LAST)) return 0;
    uint8_t bits = 0;
    if (mleSpikeComponent(state, objective) > 0) bits |= DEGENERATE_SPIKE;
    if (scalesAtLowerBound(state) > 0) bits |= DEGENERATE_SCALE_AT_BOUND;
    if (mleNegligibleComponentCount(state) > 0) bits |= DEGENERATE_NEGLIGIBLE_COMPONENT;
    if (mleFindEqualComponents(state, objective, nullptr)) bits |= DEGENERATE_EQUAL_COMPONENTS;
    return bits;
}

SearchRank mleSearchRank(EngineState* state, double objective)
{
    const uint8_t bits = mleDegenerateEnd(state, objective);
    const uint8_t unbounded = DEGENERATE_SPIKE | DEGENERATE_SCALE_AT_BOUND;
    const uint8_t level = (bits & unbounded) ? RANK_SCALE_AT_BOUND : bits ? RANK_DEGENERATE : RANK_ORDINARY;
    return {level, objective};
}

void mleWarnDegenerateFit(EngineState* state, const FitResult* best)
{
    if (!best || !best->degenerate) return;
    char16_t reasons[TAB_DEGENERATE_REASON_UNITS];
    const int64_t length = tabFormatDegenerateReasons(state, best->degenerate, reasons, TAB_DEGENERATE_REASON_UNITS);
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
    engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_DEGENERATE_FIT), best->componentCount,
                     static_cast<int>(length), reasons);
}
