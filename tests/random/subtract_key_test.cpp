/*
 * Checks two generators that step by subtracting a key from their state word, one with 32-bit and
 * one with 64-bit words. Descriptors come from the install functions, and their operations run on
 * a plain state block owned by the test. The tests follow the arithmetic by hand and check how
 * keys are set, refused, reduced and kept. A key has to be in place before drawing, either set
 * directly or supplied by seeding.
 */
#include <cstdint>
#include <cstring>

#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using SubtractKeyTest = RandomTest;

// Mirrors the state the operations work on: the current word first and the key directly after it,
// at an offset of one word.
template <typename Word>
struct KeyedState {
    Word x;
    Word key;
};

using rngtest::installed;

TEST_F(SubtractKeyTest, DescriptorsMatchTheFamilyTable)
{
    const rngtest::FamilyRow rows[] = {
        {genInstallSubkey32, "SUBKEY32", "32-bit Subtract Key", 0x82F, 4, 32, UINT32_MAX, UINT32_MAX, 8},
        {genInstallSubkey64, "SUBKEY64", "64-bit Subtract Key", 0x1057, 8, 64, UINT64_MAX, UINT64_MAX, 16},
    };
    for (const rngtest::FamilyRow& row : rows) {
        rngtest::expectFamilyRow(row);
        // No state is passed, so the operation has to return 0 without touching it.
        EXPECT_EQ(installed(row.install).ops.setCounter64(nullptr, 3), 0);
    }
}

TEST(SubtractKey, ThirtyTwoBitStepsDownByItsKey)
{
    const GeneratorDescriptor d = installed(genInstallSubkey32);
    KeyedState<uint32_t> s{5, 0};
    // The result tells how the key fitted: 2 when its width is that of the generator's word, 1
    // when it was converted from the other width, 0 when it was refused.
    EXPECT_EQ(d.ops.setKey32(&s, 2), 2);
    // The key is subtracted before the word is returned, so 5 gives 3, then 1, then wraps to
    // 0xFFFFFFFF.
    EXPECT_EQ(d.ops.nextU32(&s), 3u);
    EXPECT_EQ(d.ops.nextU32(&s), 1u);
    EXPECT_EQ(d.ops.nextU32(&s), 0xFFFFFFFFu);
    s.x = 5;
    // Two steps make one 64-bit draw, and the first step, 3, becomes the high half.
    EXPECT_EQ(d.ops.nextU64(&s), (3ull << 32) + 1);
    EXPECT_EQ(s.x, 1u);
    // Key operations: 0 is refused and the key stays; a 64-bit key is cut to 32 bits.
    EXPECT_EQ(d.ops.setKey32(&s, 0), 0);
    EXPECT_EQ(d.ops.setKey64(&s, 0), 0);
    EXPECT_EQ(s.key, 2u);
    EXPECT_EQ(d.ops.setKey64(&s, 0x700000009ull), 1);
    EXPECT_EQ(s.key, 9u);
    // Stir reduces modulo 2^32; a value that reduces to 0 sets key 0.
    EXPECT_EQ(d.ops.stir(&s, 0x1p32 + 6), 1);
    EXPECT_EQ(s.key, 6u);
    EXPECT_EQ(d.ops.stir(&s, -1.0), 1);
    EXPECT_EQ(s.key, 0xFFFFFFFFu);
    // The refusal looks at the value before reduction: 0.0 is refused, while 2^32 is accepted
    // although it reduces to 0.
    EXPECT_EQ(d.ops.stir(&s, 0.0), 0);
    EXPECT_EQ(d.ops.stir(&s, 0x1p32), 1);
    EXPECT_EQ(s.key, 0u);
}

TEST(SubtractKey, SixtyFourBitRejectionCountsItsSteps)
{
    const GeneratorDescriptor d = installed(genInstallSubkey64);
    KeyedState<uint64_t> s{2049, 1};
    // The step to 2048 leaves 1 in the top 53 bits, since 2048 >> 11 is 1, and that gives 2^-53.
    EXPECT_EQ(d.ops.uniform53Reject(&s), 0x1p-53);
    EXPECT_EQ(s.x, 2048u);
    // From 2047 down those bits are 0 and the draw is retried. After 99 tries it gives up and
    // returns 0.0, which keeps a small key from looping for very long.
    EXPECT_EQ(d.ops.uniform53Reject(&s), 0.0);
    EXPECT_EQ(s.x, 1949u);  // 99 steps, each with top 53 bits 0
    EXPECT_EQ(d.ops.stir(&s, 0x1p64 + 0x1p20), 1);
    EXPECT_EQ(s.key, 1ull << 20);
    EXPECT_EQ(d.ops.setKey32(&s, 7), 1);
    EXPECT_EQ(s.key, 7u);
    EXPECT_EQ(d.ops.setKey64(&s, 0xFFFFFFFF00000000ull), 2);
    EXPECT_EQ(s.key, 0xFFFFFFFF00000000ull);
}

TEST(SubtractKey, SeedingAndLoadingLeaveASetKeyAndGiveAZeroKeyADefault)
{
    for (auto install : {genInstallSubkey32, genInstallSubkey64}) {
        const GeneratorDescriptor d = installed(install);
        KeyedState<uint64_t> s{0, 0};  // big enough for either width
        d.ops.seed32(&s, 77);
        uint64_t defaultKey = 0;
        // With 32-bit words the key sits in the upper half of s.x, not in s.key, so it is read at
        // the offset the descriptor gives.
        std::memcpy(&defaultKey, reinterpret_cast<uint8_t*>(&s) + d.stateWordBytes, d.stateWordBytes);
        EXPECT_NE(defaultKey, 0u) << d.name;
        EXPECT_EQ(defaultKey & 1, 1u) << "an odd key runs through every word";
        // Successive draws differ: the stream is not stuck on its seed.
        EXPECT_NE(d.ops.nextU64(&s), d.ops.nextU64(&s));

        EXPECT_EQ(d.ops.setKey32(&s, 3), d.outputBits == 32 ? 2 : 1);
        d.ops.seed64(&s, 1000);
        const uint8_t bytes[2] = {1, 2};
        EXPECT_EQ(d.ops.setStateFromBytes(&s, bytes, 2, 0), 4);
        uint64_t key = 0;
        std::memcpy(&key, reinterpret_cast<uint8_t*>(&s) + d.stateWordBytes, d.stateWordBytes);
        EXPECT_EQ(key, 3u) << d.name;
        // The bytes 1, 2 load low byte first as 0x201, and subtracting key 3 gives 0x1FE. The
        // 64-bit generator returns the upper half of that, which is 0.
        EXPECT_EQ(d.ops.nextU32(&s), d.outputBits == 32 ? 0x201u - 3 : 0u);  // 64-bit: the high half
    }
}

}  // namespace
