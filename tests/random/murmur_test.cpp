#include <cstdint>

#include "host/missing.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::installed;
using rngtest::RandomTest;
using MurmurTest = RandomTest;

// The finalization mix of MurmurHash3 with its published constants.
constexpr uint64_t kMix1 = 0xFF51AFD7ED558CCDull;
constexpr uint64_t kMix2 = 0xC4CEB9FE1A85EC53ull;

uint64_t referenceMix(uint64_t k)
{
    k ^= k >> 33;
    k *= kMix1;
    k ^= k >> 33;
    k *= kMix2;
    k ^= k >> 33;
    return k;
}

// The inverse of an odd number modulo 2^64 by Newton's iteration (each step doubles
// the correct low bits; x = a is right to 3 bits for odd a).
constexpr uint64_t inverseOdd(uint64_t a)
{
    uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

// Undoes the mix: x ^= x >> 33 is its own inverse on 64 bits, and each product is
// undone by the multiplier's inverse.
uint64_t unmix(uint64_t k)
{
    k ^= k >> 33;
    k *= inverseOdd(kMix2);
    k ^= k >> 33;
    k *= inverseOdd(kMix1);
    k ^= k >> 33;
    return k;
}

static_assert(kMix1 * inverseOdd(kMix1) == 1 && kMix2 * inverseOdd(kMix2) == 1);

TEST_F(MurmurTest, DescriptorMatchesTheFamilyTable)
{
    rngtest::expectFamilyRow({genInstallMh3, "MH3", "64-bit Murmur Hash 3", 0x1017, 8, 64, UINT64_MAX, 0, 8});
    const GeneratorDescriptor d = installed(genInstallMh3);
    uint64_t x = 5;
    EXPECT_EQ(d.ops.setKey32(&x, 3), 0);
    EXPECT_EQ(d.ops.setKey64(&x, 3), 0);
    EXPECT_EQ(d.ops.setCounter32(&x, 3), 0);
    EXPECT_EQ(d.ops.setCounter64(&x, 3), 0);
    EXPECT_EQ(d.ops.stir(&x, 3.0), 0);
    EXPECT_EQ(x, 5u);
    EXPECT_EQ(d.ops.setPosition64, nullptr);
    EXPECT_EQ(d.ops.uniformAlternate, nullptr);
    EXPECT_EQ(d.ops.uniform32Reject, nullptr);
}

TEST(Murmur, EachDrawIsTheFinalizationMixOfTheLast)
{
    const GeneratorDescriptor d = installed(genInstallMh3);
    for (const uint64_t seed : {uint64_t{1}, uint64_t{2}, uint64_t{1} << 63, UINT64_MAX}) {
        uint64_t x = 0;
        EXPECT_EQ(d.ops.seed64(&x, seed), 2);
        uint64_t expected = seed;
        for (int i = 0; i < 1000; ++i) {
            expected = referenceMix(expected);
            const uint64_t got = d.ops.nextU64(&x);
            ASSERT_EQ(got, expected) << seed << " " << i;
        }
        EXPECT_EQ(d.ops.nextU32(&x), static_cast<uint32_t>(referenceMix(expected) >> 32));
    }
}

// The mix is a bijection: undoing a draw, independently of the forward constants'
// use, gives the draw before it.
TEST(Murmur, TheMixUndoesToThePreviousState)
{
    const GeneratorDescriptor d = installed(genInstallMh3);
    uint64_t x = 0;
    d.ops.seed32(&x, 12345);
    uint64_t previous = 12345;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t got = d.ops.nextU64(&x);
        ASSERT_EQ(unmix(got), previous) << i;
        previous = got;
    }
    EXPECT_EQ(referenceMix(0), 0u);
}

TEST_F(MurmurTest, SeedsAndLoadedBytesSetTheWord)
{
    const GeneratorDescriptor d = installed(genInstallMh3);
    uint64_t x = 0;
    EXPECT_EQ(d.ops.seed32(&x, 0xFFFFFFFFu), 1);
    EXPECT_EQ(x, 0xFFFFFFFFull);
    EXPECT_EQ(d.ops.seedFromDouble(&x, 77.0), 1);
    EXPECT_EQ(x, 77u);
    mh::setSettingDouble(u"nimmet.RNGSEED", 31337);
    for (double seed : {0.0, -1.0, MISSING_DOT}) {
        x = 0;
        d.ops.seedFromDouble(&x, seed);
        EXPECT_EQ(x, 31337u);
    }
    x = 0;
    d.ops.seed64(&x, 0);
    EXPECT_EQ(x, 31337u);

    const uint8_t bytes[9] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(d.ops.setStateFromBytes(&x, bytes, 3, 0), 4);
    EXPECT_EQ(x, 0x332211u);
    EXPECT_EQ(d.ops.setStateFromBytes(&x, bytes, 9, 0), 2);
    EXPECT_EQ(x, 0x8877665544332211ull);
}

// A zero word (reachable only by loading zero bytes) draws 0 for ever: the bounded
// conversions give up, and the family's uniform still answers inside (0, 1).
TEST(Murmur, AZeroStateNeverHangsTheUniform)
{
    const GeneratorDescriptor d = installed(genInstallMh3);
    uint64_t x = 99;
    const uint8_t zeros[8] = {};
    EXPECT_EQ(d.ops.setStateFromBytes(&x, zeros, 8, 0), 2);
    EXPECT_EQ(d.ops.nextU64(&x), 0u);
    EXPECT_EQ(d.ops.uniform53Reject(&x), 0.0);
    EXPECT_EQ(d.ops.uniformFull(&x), 0.0);
    const double u = d.ops.uniform(&x);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
}

}  // namespace
