// The first-stage settings: the criterion at byte 0x40 of the optimization settings
// replaced, the iteration limit capped at 20 only for a host that asks for the cap and
// a caller that takes it, the iteration reports off, and everything put back by
// restore() and by the destructor.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/state.h"
#include "estimation/fit.h"

namespace {

// Byte 0x40 of OptimizationSettings: values[7]; the iteration limit is values[0].
constexpr size_t kCriterion = 7;
constexpr size_t kIterations = 0;

double valueAt(const OptimizationSettings& s, size_t i)
{
    double v = 0.0;
    std::memcpy(&v, &s.values[i], sizeof v);
    return v;
}

void setValue(OptimizationSettings& s, size_t i, double v)
{
    std::memcpy(&s.values[i], &v, sizeof v);
}

TEST(FirstStageSettingsTest, CriterionAndCapAppliedAndPutBack)
{
    const struct {
        bool hostCap;    // OPT2_FIRST_STAGE_CAP
        bool takesCap;   // the caller's `cap`
        double limit;    // the settings' own iteration limit
        double applied;  // the limit while applied
    } cases[] = {
        {true, true, 0.0, 20.0},    {true, true, 200.0, 20.0}, {true, true, 7.0, 7.0},
        {true, false, 200.0, 200.0}, {false, true, 200.0, 200.0}, {false, false, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hostCap << c.takesCap << " " << c.limit);
        OptimizationSettings settings{};
        setValue(settings, kIterations, c.limit);
        setValue(settings, kCriterion, 1e-8);
        EngineState state{};
        state.options.optimization = &settings;
        state.options.flags2 = c.hostCap ? OPT2_FIRST_STAGE_CAP : 0;
        RandomStartOptions options{};
        options.firstStageCriterion = 1e-4;
        {
            FirstStageSettings first(&state);
            first.apply(options, c.takesCap);
            EXPECT_EQ(valueAt(settings, kCriterion), 1e-4);
            EXPECT_EQ(valueAt(settings, kIterations), c.applied);
            EXPECT_NE(state.options.flags & OPT_NO_ITERATION_REPORT, 0u);
            // A run stopped at the limit ranks only under the cap.
            EXPECT_TRUE(first.ranks(OPTIM_RC_GCONV));
            EXPECT_EQ(first.ranks(OPTIM_RC_MAX_ITER), c.hostCap && c.takesCap);
            EXPECT_FALSE(first.ranks(OPTIM_RC_NO_IMPROVE));
        }
        EXPECT_EQ(valueAt(settings, kCriterion), 1e-8);
        EXPECT_EQ(valueAt(settings, kIterations), c.limit);
        EXPECT_EQ(state.options.flags & OPT_NO_ITERATION_REPORT, 0u);
    }
}

}  // namespace
