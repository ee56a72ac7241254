/*
 * Checks how seeds are normalized to a generator's bound and how an automatic seed is chosen when
 * the caller gives none. The automatic seed comes from the host setting if that holds a usable
 * number, otherwise from the processor's instruction, otherwise from the clock. To reach the
 * clock, tests install SteppedHost::query in the fixture's kernel copy and load its readings with
 * set before each call. The tests share that static state, so they must not rely on readings left
 * by another one.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "random/messages.h"
#include "random/seeds.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// Larger than the integers a double holds exactly, so normalization works with the bound 2^53
// instead.
constexpr uint64_t kMax64 = ~uint64_t{0};

using SeedsTest = RandomTest;

TEST_F(SeedsTest, NormalizedSeeds)
{
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"ALL");
    // A NaN with a particular bit pattern, built from its bits because no arithmetic yields it
    // reliably; the plain NaN is a case of its own below.
    const double missing = std::bit_cast<double>(0xFFFFD10000000000ull);
    struct Case {
        double seed;
        uint64_t maxSeed;
        double expected;
        bool outOfRange;
    };
    // For 2.5 the mantissa is 0.625, so 0.125 * 2 * 4294967293 + 1 = 1073741824.25, whose floor is
    // 1073741824. A power of two has mantissa 0.5, which cancels the product and leaves 1. Zero,
    // negative, missing and infinite seeds give 0 without a message.
    const Case cases[] = {
        {7, kMax32, 7, false},
        {4294967295.0, kMax32, 4294967295.0, false},
        // Not an integer, or too large: floor((mantissa - 0.5) * 2 * (bound - 2) + 1).
        {2.5, kMax32, 1073741824, false},
        {4294967296.0, kMax32, 1, false},
        {0.75, kMax32, std::floor(0.25 * 2 * (4294967295.0 - 2) + 1), false},
        {18446744073709551616.0, kMax64, 1, false},  // bound 2^53, mantissa 0.5
        {1, 0, 1, true},                              // 1 exceeds the bound 0
        {0, kMax32, 0, false},
        {-4, kMax32, 0, false},
        {missing, kMax32, 0, false},
        {std::nan(""), kMax32, 0, false},
        {INFINITY, kMax32, 0, false},
        {-INFINITY, kMax32, 0, false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that issued() shows this case's messages alone.
        mh::clearJournal(journal());
        EXPECT_EQ(rngNormalizeSeed(c.seed, c.maxSeed), c.expected) << c.seed << " " << c.maxSeed;
        EXPECT_EQ(issued(), c.outOfRange ? std::vector<Status>{RNG_MSG_SEED_OUT_OF_RANGE} : std::vector<Status>{})
            << c.seed;
    }
}

// A host whose clock the test steps, and whose processor has no random-number instruction.
struct SteppedHost {
    // Room for four readings: set must be given one to four values, and they should change before
    // the end, since the last one repeats for ever.
    static inline double readings[4];
    static inline int next = 0;
    static inline int count = 0;
    static Status query(int32_t kind, void* out, uint32_t flags)
    {
        if (kind == QUERY_PROCESS && flags == QUERY_CLOCK_FLAGS) {
            // The index stops at count, so next tells how many of the loaded readings were used.
            const double pair[2] = {readings[next < count ? next++ : count - 1], 0.0};
            std::memcpy(out, pair, sizeof pair);
            return 0;
        }
        if (kind == QUERY_PROCESS && flags == QUERY_PROCESS_FLAGS) {
            // The zeroed record holds a null feature address, which rules out the instruction and
            // leaves the clock as the source.
            std::memset(out, 0, PROCESS_RECORD_BYTES);  // no feature record
            return 0;
        }
        return mh::kernel()->querySystem(kind, out, flags);
    }
    static void set(std::initializer_list<double> values)
    {
        count = 0;
        next = 0;
        for (double v : values) readings[count++] = v;
    }
};

TEST_F(SeedsTest, AutomaticSeedFromTheHostSetting)
{
    struct Case {
        double setting;
        int32_t expected32;
        uint64_t expected64;
    };
    // 4294967297 is 2^32 + 1, so the 32-bit seed is 1 while the 64-bit seed keeps the whole value.
    const Case cases[] = {
        {12345.0, 12345, 12345},
        {4294967297.0, 1, 4294967297ull},          // the low 32 bits, unreduced
        {2147483647.0, 2147483647, 2147483647ull},
        {-1.0, -1, kMax64},                         // two's complement of the truncation
    };
    for (const Case& c : cases) {
        mh::setSettingDouble(u"nimmet.RNGSEED", c.setting);
        EXPECT_EQ(rngAutoSeed32(), c.expected32) << c.setting;
        EXPECT_EQ(rngAutoSeed64(), c.expected64) << c.setting;
    }
}

TEST_F(SeedsTest, AutomaticSeedFromTheClockWhenNothingElseGivesOne)
{
    kernel.querySystem = SteppedHost::query;
    struct Case {
        double setting;  // values no integer holds are no seed
        double t0, t1;
        int32_t expected;
    };
    // The third case divides 1 + 1/4096 by 1/4096, which is 4097; the second divides 10.5 by 0.5,
    // which is 21.
    const Case cases[] = {
        // t = 1.0000000000000009 t1 / (t1 - t0), then its remainder modulo 2^32.
        {0.0, 1.0, 2.0, 2},
        {std::nan(""), 10.0, 10.5, 21},
        {INFINITY, 1.0, 1.0 + 1.0 / 4096, 4097},
        {1e300, 2147483646.0, 2147483647.0, 1},  // 0x7FFFFFFF becomes 1
        {0.0, 2147483647.0, 2147483648.0, 0},    // low 31 bits 0: the seed 0, left to the families
    };
    for (const Case& c : cases) {
        mh::setSettingDouble(u"nimmet.RNGSEED", c.setting);
        // The start reading is given twice, so the clock stands still once before it moves to t1.
        SteppedHost::set({c.t0, c.t0, c.t1});
        EXPECT_EQ(rngAutoSeed32(), c.expected) << c.t0 << " " << c.t1;
    }
}

TEST_F(SeedsTest, ClockSeedWaitsForTheClockToMove)
{
    kernel.querySystem = SteppedHost::query;
    SteppedHost::set({5.0, 5.0, 5.0, 7.0});
    // The quotient is 7 / (7 - 5) = 3.5, which truncates to 3; the repeated readings of 5 must not
    // enter as a zero difference.
    EXPECT_EQ(rngClockSeed32(), static_cast<uint32_t>(std::fmod(1.0000000000000009 * 7.0 / 2.0, 4294967296.0)));
    EXPECT_EQ(SteppedHost::next, 4);
}

TEST_F(SeedsTest, AutomaticSeedsWithTheInstruction)
{
    if (!rngtest::processorHasInstruction()) GTEST_SKIP() << "no random-number instruction";
    // With the instruction the 32-bit seed has 31 bits and is never 0x7FFFFFFF.
    for (int i = 0; i < 100; ++i) {
        // The fixture removed the seed setting in SetUp; a value left there would be used in place
        // of the instruction.
        const int32_t s = rngAutoSeed32();
        EXPECT_GE(s, 0);
        EXPECT_LT(s, 0x7FFFFFFF);
    }
    EXPECT_NE(rngAutoSeed64(), rngAutoSeed64());
}

}  // namespace
