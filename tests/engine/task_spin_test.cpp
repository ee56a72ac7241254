// The brief spins at the ends of a pass: how long they last and when they are allowed.
#include <gtest/gtest.h>

#include <thread>

#include "engine/task_steps.h"
#include "tests/engine/core_limit.h"

namespace {

using enginetest::CoreLimit;

TEST(TaskSpin, APassSpinsOnlyWhenItsThreadsHaveACoreEach)
{
    EXPECT_EQ(engPassSpinNanoseconds(0), 0);
    EXPECT_EQ(engPassSpinNanoseconds(-3), 0);
    const int cores = CoreLimit::available();
    ASSERT_GE(cores, 1);
    // The workers and the driving thread: workers + 1 threads.
    for (int limit : {1, 2, 4}) {
        if (limit > cores) continue;
        const CoreLimit scope(limit);
        EXPECT_EQ(engPassSpinNanoseconds(limit), 0) << limit << " cores";
        if (limit > 1) {
            const int64_t spin = engPassSpinNanoseconds(limit - 1);
            EXPECT_GT(spin, 0) << limit << " cores";
            EXPECT_LE(spin, 100000);  // tens of microseconds at most
        }
    }
}

TEST(TaskSpin, AThreadSpinsNothingOfNothingNorBeforeItKnowsItsSwitches)
{
    EXPECT_EQ(engThreadSpinNanoseconds(0), 0);
    EXPECT_EQ(engThreadSpinNanoseconds(-5), 0);
    // A new thread has no record of its involuntary switches yet: it blocks at once.
    int64_t first = -1;
    std::thread([&first] { first = engThreadSpinNanoseconds(30000); }).join();
    EXPECT_EQ(first, 0);
    // Later calls give either nothing or all that is allowed.
    const int64_t later = engThreadSpinNanoseconds(30000);
    EXPECT_TRUE(later == 0 || later == 30000) << later;
}

TEST(TaskSpin, SpinEndsWhenDoneOrWhenItsTimeIsUp)
{
    int calls = 0;
    // Done at once: no spin at all, even without time.
    EXPECT_TRUE(engSpinUntil(0, [&calls] { return ++calls > 0; }));
    EXPECT_EQ(calls, 1);
    // Never done without time: one look.
    calls = 0;
    EXPECT_FALSE(engSpinUntil(0, [&calls] { return ++calls < 0; }));
    EXPECT_EQ(calls, 1);
    // Never done: it gives up (a millisecond's spin ends; the test holds no clock to it).
    calls = 0;
    EXPECT_FALSE(engSpinUntil(1000000, [&calls] { return ++calls < 0; }));
    EXPECT_GT(calls, 1);
    // Done on the fifth look with time to spare: it stops there.
    calls = 0;
    EXPECT_TRUE(engSpinUntil(int64_t{1} << 40, [&calls] { return ++calls == 5; }));
    EXPECT_EQ(calls, 5);
}

}  // namespace
