// Estimates that run away: a fit whose likelihood keeps rising as a component's
// coefficients grow, so that no maximum exists for the data and link.
//
// A link whose inverse is bounded (the logit, probit, complementary log-log and log-log
// between 0 and 1; the log above 0) cannot give a mean beyond its bound. Where the
// response reaches or passes the bound (a normal response above 1 on the logit link,
// say), the likelihood can rise without limit as a component's linear predictor grows
// and its means approach the bound: the optimizer then stops where the gradient has
// become small enough, at estimates whose standard errors grow with every iteration, and
// a convergence criterion is met without a maximum.
//
// The test runs along the ray of the component's own coefficients: the predictor
// doubled (every coefficient of its mean block twice its value; with the design
// standardized or not, the predictor doubles) pushes every mean further toward the
// bound it approaches. At a maximum that lowers the likelihood (the objective rises by
// about half the coefficients' quadratic form in its curvature); where the estimates run
// away it raises it, or, with the means at the bound to the last digit, leaves it where
// it is. The two-outcome and category models, whose mean is a probability of the
// response, are left to the separation test of the convergence report. A negligible
// component (one the fit has emptied) is not tested: with no rows of its own its
// objective is flat along any ray, which at a coefficient of 10 or more would read as a
// run away, and says nothing of the others' maximum.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"

namespace {

// The objective's rounding over the rows, relative to its size: a change of the
// objective within it is no change.
constexpr double kObjectiveRounding = 1e-12;
// A coefficient of at least this size (on the working scale) puts a mean at a bound of
// its link to the last digit where the likelihood no longer moves along the ray.
constexpr double kSaturatedCoefficient = 10.0;

// The range of means of a link whose inverse is bounded: false for the others.
bool boundedRange(uint32_t link, double* lower, double* upper)
{
    switch (link) {
        case LINK_LOGIT:
        case LINK_PROBIT:
        case LINK_CLOGLOG:
        case LINK_LOGLOG:
            *lower = 0.0;
            *upper = 1.0;
            return true;
        case LINK_LOG:
            *lower = 0.0;
            *upper = HUGE_VAL;
            return true;
        default: return false;
    }
}

// A response model whose responses reach or pass a bound of its link's means, with a
// mean on the response's own scale (not a probability of it) and a block of mean
// parameters per component.
bool responseBeyondLink(const ModelRecord* m)
{
    if (m->spec.isProbabilityModel || !m->hasEffects || m->meanParams <= 0 || !m->summary) return false;
    if (m->spec.flags & MODEL_SHARED_MEANS) return false;
    const DistributionInfo* d = engDistribution(m->spec.dist);
    if (d->categoryBlocks || d->cluster || d->support == SUPPORT_TRIALS || d->support == SUPPORT_UNIT_INTERVAL ||
        d->support == SUPPORT_CATEGORY)
        return false;
    double lower = 0.0, upper = 0.0;
    if (!boundedRange(m->spec.link, &lower, &upper)) return false;
    const ResponseSummary& s = m->summary[0];
    return s.minimum <= lower || s.maximum >= upper;
}

// The objective with the mean block at `offset` (count values) doubled; the end's
// values, objective and workers' state are put back. Missing when the pass fails.
double doubledObjective(EngineState* state, int32_t offset, int32_t count)
{
    const KeptEnd end = mleKeepEnd(state);
    double* x = state->fitVector->values;
    for (int32_t j = 0; j < count; ++j) x[offset + j] *= 2.0;
    return mleTrialObjective(state, end);
}

// Whether the coefficients of the block run away from the end of objective `objective`.
bool runsAway(EngineState* state, const ComponentBlock& block, double objective)
{
    const FitVector* fit = state->fitVector;
    const int32_t count = block.model->meanParams;
    if (block.meanOffset < 0 || block.meanOffset + count > fit->parameterCount) return false;
    double largest = 0.0;
    for (int32_t j = 0; j < count; ++j) largest = std::max(largest, std::fabs(fit->values[block.meanOffset + j]));
    const double doubled = doubledObjective(state, block.meanOffset, count);
    if (engIsMissing(doubled)) return false;
    const double rounding = kObjectiveRounding * std::max(1.0, std::fabs(objective));
    return doubled < objective - rounding || (largest >= kSaturatedCoefficient && doubled <= objective + rounding);
}

}  // namespace

int32_t mleRunawayComponent(EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    if (!ws || !ws->blocks || !fit || !fit->values || !state->instance || state->runStatus != 0) return 0;
    const double objective = fit->objective;
    if (engIsMissing(objective) || !std::isfinite(objective)) return 0;
    const std::vector<uint8_t> negligible = mleNegligibleComponents(state);
    const auto emptied = [&](int32_t k) {
        return k >= 0 && static_cast<size_t>(k) < negligible.size() && negligible[static_cast<size_t>(k)] != 0;
    };
    for (int32_t i = 0; i < ws->blockCount; ++i) {
        const ComponentBlock& block = ws->blocks[i];
        if (!block.model || !responseBeyondLink(block.model) || emptied(block.blockNumber)) continue;
        if (runsAway(state, block, objective)) return block.blockNumber + 1;
        if (state->runStatus != 0 || state->passResourceFailure) return 0;
    }
    return 0;
}
