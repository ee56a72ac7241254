// The first-stage settings of a search (FirstStageSettings): the looser criterion and,
// under the host's cap, the iteration limit that a quick ranking pass runs with, put
// back as they were afterwards.
#include <cstddef>
#include <cstring>

#include "engine/state.h"
#include "estimation/fit.h"

namespace {

// The optimization setting the first stage replaces: GCONV, byte 0x40 of OptimizationSettings.
constexpr size_t kCriterionSlot = kSettingsGConv;
static_assert(offsetof(OptimizationSettings, values) + kSettingsGConv * sizeof(uint64_t) == 0x40);
static_assert(offsetof(OptimizationSettings, values) + kSettingsAbsGConv * sizeof(uint64_t) == 0x48);
// The iteration limit, the first of the settings' values.
constexpr size_t kIterationSlot = 0;
// Iterations of one first-stage start under the cap, unless the settings ask for fewer.
// The first stage only ranks the starts, and a second finishes the best few:
// Newton-type techniques bring a start to the first-stage criterion in 10 to 25
// iterations (a normal mixture of 100,000 rows), while the quasi-Newton and
// conjugate-gradient ones may run to their limits of 200 and more from a poor start, so
// that a search of N starts would cost far more than N fits. A start stopped at the cap
// ranks by its objective.
constexpr double kFirstStageIterations = 20.0;

// The iteration limit of a first-stage start under the cap: the settings' limit when it
// is a positive number of at most kFirstStageIterations, else kFirstStageIterations (no
// limit given, 0 or missing, leaves the optimizer's default of 50 and more). The limit
// never exceeds the settings' own and grows with it up to the cap.
double firstStageLimit(double limit, double most)
{
    return limit > 0.0 && limit < most ? limit : most;
}

}  // namespace

void FirstStageSettings::apply(const RandomStartOptions& options, bool cap, double iterations)
{
    OptimizationSettings* settings = state_->options.optimization;
    if (settings) {
        savedCriterion_ = settings->values[kCriterionSlot];
        std::memcpy(&settings->values[kCriterionSlot], &options.firstStageCriterion, sizeof(double));
        savedIterations_ = settings->values[kIterationSlot];
        if (cap && (state_->options.flags2 & OPT2_FIRST_STAGE_CAP)) {
            double limit = 0.0;
            std::memcpy(&limit, &savedIterations_, sizeof(double));
            limit = firstStageLimit(limit, iterations > 0.0 ? iterations : kFirstStageIterations);
            std::memcpy(&settings->values[kIterationSlot], &limit, sizeof(double));
            capped_ = true;
        }
    }
    quietBefore_ = (state_->options.flags & OPT_NO_ITERATION_REPORT) != 0;
    if (!options.reportIterations) state_->options.flags |= OPT_NO_ITERATION_REPORT;
    applied_ = true;
}

void FirstStageSettings::restore()
{
    if (!applied_) return;
    applied_ = false;
    if (OptimizationSettings* settings = state_->options.optimization) {
        settings->values[kCriterionSlot] = savedCriterion_;
        settings->values[kIterationSlot] = savedIterations_;
    }
    if (quietBefore_) state_->options.flags |= OPT_NO_ITERATION_REPORT;
    else state_->options.flags &= ~OPT_NO_ITERATION_REPORT;
}

bool FirstStageSettings::ranks(int32_t rc) const
{
    return optimConvergedCode(rc) || (capped_ && rc == OPTIM_RC_MAX_ITER);
}
