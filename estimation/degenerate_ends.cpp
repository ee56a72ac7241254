// Degenerate ends: where a fit's likelihood stops rising without a maximum of as many
// distinct components as the fit has, which the data determine.
//
// - A component scale at its positive lower bound: a component on tied values (the
//   faithful waiting times in whole minutes, a galaxy velocity alone) whose variance the
//   optimizer drove to the bound; its likelihood grows without limit as the bound falls,
//   so the end's likelihood says where the bound sits, not how well the model fits.
// - A negligible component (estimation/negligible_components.cpp): fewer expected
//   observations than its own parameters, so that the data do not determine it.
// - Two components that are one in effect (estimation/equal_components.cpp): the fit of
//   one component fewer.
//
// A host whose search asks for it (OPT2_NEGLIGIBLE_LAST) has the search rank such an end
// below every end without one (SearchRank), the best-model choice pass it over while a
// fit without one is at hand (estimation/best_model.cpp), and a chosen fit that has one
// warned about: every end of its search was degenerate. The tests of two equal
// components and of estimates that run away try the end moved (mleTrialObjective) and
// put it back.
#include <algorithm>
#include <cmath>
#include <vector>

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

// A scale within this fraction of its positive lower bound is at the bound: the
// optimizer stops a spike's variance a little above it (1.0001e-8 and 1.001e-8 for a
// bound of 1e-8), where the likelihood has risen without limit all the way down.
constexpr double kAtBound = 1e-2;

int32_t scalesAtLowerBound(const EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    if (!ws || !ws->lowerBounds || !fit || !fit->values) return 0;
    int32_t count = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->hasScale || m->scaleOffset < 0) continue;
        const int32_t scales = (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : m->currentComponents;
        for (int32_t k = 0; k < scales; ++k) {
            const int32_t i = m->scaleOffset + k;
            const double bound = i < fit->parameterCount ? ws->lowerBounds[i] : 0.0;
            if (bound > 0.0 && std::isfinite(bound) && fit->values[i] <= bound * (1.0 + kAtBound)) ++count;
        }
    }
    return count;
}

}  // namespace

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
    if (scalesAtLowerBound(state) > 0) bits |= DEGENERATE_SCALE_AT_BOUND;
    if (mleNegligibleComponentCount(state) > 0) bits |= DEGENERATE_NEGLIGIBLE_COMPONENT;
    if (mleFindEqualComponents(state, objective, nullptr)) bits |= DEGENERATE_EQUAL_COMPONENTS;
    return bits;
}

SearchRank mleSearchRank(EngineState* state, double objective)
{
    const uint8_t bits = mleDegenerateEnd(state, objective);
    const uint8_t level = (bits & DEGENERATE_SCALE_AT_BOUND) ? RANK_SCALE_AT_BOUND : bits ? RANK_DEGENERATE : RANK_ORDINARY;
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
