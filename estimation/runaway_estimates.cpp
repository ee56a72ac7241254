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
//
// The model of the mixing probabilities runs away the same way where a group of
// observations (a level of a classification variable, say) belongs to one component
// alone: the likelihood keeps rising as the group's probability of the other components
// goes to 0, a logit coefficient growing without end. Its test runs along rays of each
// component's block of mixing coefficients on the data's scale, where a level's own
// coefficient moves the level's rows alone (mleRunawayMixing in estimation/fit.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/design_sweep.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/data_source.h"
#include "host/missing.h"

namespace {

// The objective's rounding over the rows, relative to its size: a change of the
// objective within it is no change.
constexpr double kObjectiveRounding = 1e-12;
// A coefficient of at least this size (on the working scale) puts a mean at a bound of
// its link to the last digit where the likelihood no longer moves along the ray.
constexpr double kSaturatedCoefficient = 10.0;
// A level ray of the mixing coefficients that moves its rows' logit by less than this (a
// factor of 20 in their odds) leaves them near the other rows: a group that runs away
// from them has gone further, to where the optimizer no longer sees it move.
constexpr double kLeastLevelStep = 3.0;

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

// Whether the objective `moved` along a ray that moves its rows by `step` (on the scale
// of their predictor) says the end of objective `objective` has no maximum: lower, or,
// with the rows moved by kSaturatedCoefficient or more, no higher, beyond rounding.
bool lowerAlongRay(double moved, double objective, double step)
{
    if (engIsMissing(moved)) return false;
    const double rounding = kObjectiveRounding * std::max(1.0, std::fabs(objective));
    return moved < objective - rounding || (std::fabs(step) >= kSaturatedCoefficient && moved <= objective + rounding);
}

// Whether the coefficients of the block run away from the end of objective `objective`.
bool runsAway(EngineState* state, const ComponentBlock& block, double objective)
{
    const FitVector* fit = state->fitVector;
    const int32_t count = block.model->meanParams;
    if (block.meanOffset < 0 || block.meanOffset + count > fit->parameterCount) return false;
    double largest = 0.0;
    for (int32_t j = 0; j < count; ++j) largest = std::max(largest, std::fabs(fit->values[block.meanOffset + j]));
    return lowerAlongRay(doubledObjective(state, block.meanOffset, count), objective, largest);
}

// ---------------------------------------------------------------------------
// The mixing probabilities.

// A ray of one block of mixing coefficients on the data's scale: each coefficient's
// change, and how far it moves the logits of the rows it moves.
struct MixingRay {
    std::vector<double> change;
    double step;
};

// The place within a block of mean parameters of each design column's parameter, -1
// for a column without one.
std::vector<int32_t> columnParameters(const ModelRecord* m)
{
    const DesignInfo* design = m->spec.design;
    const int32_t columns = design && m->estimable ? std::min(design->columnCount, m->crossDim) : 0;
    std::vector<int32_t> place(static_cast<size_t>(std::max(columns, 0)), -1);
    int32_t next = 0;
    for (int32_t c = 0; c < columns; ++c)
        if (m->estimable[c] == ENG_COLUMN_ESTIMABLE) place[static_cast<size_t>(c)] = next++;
    return place;
}

// The parameter of a design column, -1 for none.
int32_t parameterOf(const std::vector<int32_t>& place, int64_t column)
{
    return column >= 0 && column < static_cast<int64_t>(place.size()) ? place[static_cast<size_t>(column)] : -1;
}

// A classification main effect: one classification variable, a column per level.
bool levelEffect(const DesignEffect* e)
{
    return e->kind == EFFECT_CLASS && e->continuousCount == 0 && e->classCount == 1;
}

// The rays of the block `block` (data scale) of the probability model `m`: the block
// doubled, then the level rays of each classification main effect (mleRunawayMixing).
// A level whose column has no parameter is the one the intercept stands for, when it
// is the effect's only such level.
std::vector<MixingRay> mixingRays(const ModelRecord* m, const std::vector<double>& block)
{
    const size_t p = block.size();
    std::vector<MixingRay> rays;
    double largest = 0.0;
    for (const double b : block) largest = std::max(largest, std::fabs(b));
    rays.push_back({block, largest});

    const std::vector<int32_t> place = columnParameters(m);
    const EffectTable* effects = m->spec.design ? m->spec.design->effects : nullptr;
    const DesignEffect* first = effects ? effects->firstEffect : nullptr;
    int32_t intercept = -1;
    for (const DesignEffect* e = first; e; e = e->next)
        if (e->kind == EFFECT_INTERCEPT) intercept = parameterOf(place, e->firstColumn);
    for (const DesignEffect* e = first; e; e = e->next) {
        if (!levelEffect(e)) continue;
        int32_t aliased = 0;
        for (int32_t l = 0; l < e->effectColumns; ++l) {
            const int32_t j = parameterOf(place, int64_t{e->firstColumn} + l);
            if (j < 0) {
                ++aliased;
                continue;
            }
            MixingRay ray{std::vector<double>(p, 0.0), block[static_cast<size_t>(j)]};
            ray.change[static_cast<size_t>(j)] = ray.step;
            rays.push_back(std::move(ray));
        }
        if (aliased != 1 || intercept < 0) continue;
        MixingRay ray{std::vector<double>(p, 0.0), block[static_cast<size_t>(intercept)]};
        ray.change[static_cast<size_t>(intercept)] = ray.step;
        for (int32_t l = 0; l < e->effectColumns; ++l) {
            const int32_t j = parameterOf(place, int64_t{e->firstColumn} + l);
            if (j >= 0) ray.change[static_cast<size_t>(j)] = -ray.step;
        }
        rays.push_back(std::move(ray));
    }
    return rays;
}

// The objective with the blocks at `offsets` of the probability model `m` (data scale,
// `blocks`) each moved by its change in `changes`; the end is put back. Missing when the
// pass fails.
double objectiveMoved(EngineState* state, ModelRecord* m, const std::vector<int32_t>& offsets,
                      const std::vector<std::vector<double>>& blocks, const std::vector<std::vector<double>>& changes)
{
    const KeptEnd end = mleKeepEnd(state);
    for (size_t k = 0; k < offsets.size(); ++k) {
        std::vector<double> moved(blocks[k]);
        for (size_t j = 0; j < moved.size(); ++j) moved[j] += changes[k][j];
        if (m->onStandardScale != 0) engStandardizeMeanVector(state, m, moved.data(), 0);
        std::copy(moved.begin(), moved.end(), state->fitVector->values + offsets[k]);
    }
    return mleTrialObjective(state, end);
}

// The block (data scale) of the probability model `m` at `offset`.
std::vector<double> dataScaleBlock(EngineState* state, ModelRecord* m, int32_t offset)
{
    const double* values = state->fitVector->values + offset;
    std::vector<double> block(values, values + m->meanParams);
    if (m->onStandardScale != 0) engDestandardizeMeanVector(state, m, block.data(), 0);
    return block;
}

// Whether some ray of the block at `offset` shows the end of objective `objective`
// without a maximum.
bool mixingBlockRunsAway(EngineState* state, ModelRecord* m, int32_t offset, double objective)
{
    const std::vector<double> block = dataScaleBlock(state, m, offset);
    const std::vector<MixingRay> rays = mixingRays(m, block);
    for (size_t r = 0; r < rays.size(); ++r) {
        // The first ray, the block doubled, is always tried; a level ray only where it
        // moves its rows far enough to follow a group that runs away.
        if (rays[r].step == 0.0 || (r > 0 && std::fabs(rays[r].step) < kLeastLevelStep)) continue;
        if (lowerAlongRay(objectiveMoved(state, m, {offset}, {block}, {rays[r].change}), objective, rays[r].step))
            return true;
        if (state->runStatus != 0 || state->passResourceFailure) return false;
    }
    return false;
}

// The step of the level ray `r` that every block's rays share: the smallest of the
// blocks' own when they all have one sign, 0 otherwise.
double commonStep(const std::vector<std::vector<MixingRay>>& rays, size_t r)
{
    double step = rays.front()[r].step;
    for (const std::vector<MixingRay>& own : rays) {
        const double s = own[r].step;
        if (!(s * step > 0.0)) return 0.0;
        if (std::fabs(s) < std::fabs(step)) step = s;
    }
    return step;
}

// Whether the last of 3 or more components, whose logit the others' blocks at
// `offsets` are taken relative to, runs away from the end of objective `objective`: its
// rays move every block by one change, which moves the last component's logit against
// all the others' alike and leaves theirs among themselves. (With two components the
// one block's rays move both.) The block of the last component, with component m's
// as the one the others are taken relative to, is minus m's: doubling it adds m's block
// to every block. A level ray moves every block's level by the smallest of their
// levels' steps, when they all have one sign (the last component is then beyond every
// other for the level's rows, as a group that runs away from it is).
bool lastComponentRunsAway(EngineState* state, ModelRecord* m, const std::vector<int32_t>& offsets, double objective)
{
    std::vector<std::vector<double>> blocks;
    std::vector<std::vector<MixingRay>> rays;
    for (const int32_t offset : offsets) {
        blocks.push_back(dataScaleBlock(state, m, offset));
        rays.push_back(mixingRays(m, blocks.back()));
    }
    const auto tried = [&](const std::vector<double>& change, double step) {
        const std::vector<std::vector<double>> changes(offsets.size(), change);
        return lowerAlongRay(objectiveMoved(state, m, offsets, blocks, changes), objective, step);
    };
    const auto stopped = [state] { return state->runStatus != 0 || state->passResourceFailure; };
    for (const std::vector<MixingRay>& own : rays) {
        if (own.front().step == 0.0) continue;
        if (tried(own.front().change, own.front().step)) return true;
        if (stopped()) return false;
    }
    for (size_t r = 1; r < rays.front().size(); ++r) {
        const double step = commonStep(rays, r);
        if (std::fabs(step) < kLeastLevelStep) continue;
        // The level's pattern (each change over its own step) at the common step.
        std::vector<double> change(rays.front()[r].change);
        for (double& c : change) c *= step / rays.front()[r].step;
        if (tried(change, step)) return true;
        if (stopped()) return false;
    }
    return false;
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

int32_t mleRunawayMixing(EngineState* state)
{
    ModelRecord* m = state->probabilityModel;
    const FitVector* fit = state->fitVector;
    const int32_t K = state->componentCount;
    if (!m || state->constantMixing || !fit || !fit->values || K < 2 || m->meanParams < 2 || m->meanOffset < 0 ||
        !state->instance || state->runStatus != 0)
        return 0;
    if (m->meanOffset + int64_t{K - 1} * m->meanParams > fit->parameterCount) return 0;
    const double objective = fit->objective;
    if (engIsMissing(objective) || !std::isfinite(objective)) return 0;
    const std::vector<uint8_t> negligible = mleNegligibleComponents(state);
    if (std::any_of(negligible.begin(), negligible.end(), [](uint8_t n) { return n != 0; })) return 0;
    std::vector<int32_t> offsets;
    for (int32_t k = 0; k + 1 < K; ++k) {
        offsets.push_back(m->meanOffset + k * m->meanParams);
        if (mixingBlockRunsAway(state, m, offsets.back(), objective)) return k + 1;
        if (state->runStatus != 0 || state->passResourceFailure) return 0;
    }
    return K > 2 && lastComponentRunsAway(state, m, offsets, objective) ? K : 0;
}
