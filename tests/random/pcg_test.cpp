#include <cmath>
#include <cstdint>
#include <limits>

#include "host/missing.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::installed;
using rngtest::RandomTest;
using PcgTest = RandomTest;

template <typename Word>
struct State {
    Word s;
    Word inc;
};

// The generators written out on their own: a congruential step, then the published
// RXS-M-XS output function applied to the new state.
uint32_t referenceNext(State<uint32_t>& st)
{
    st.s = st.s * 747796405u + st.inc;
    const uint32_t word = ((st.s >> ((st.s >> 28u) + 4u)) ^ st.s) * 277803737u;
    return (word >> 22u) ^ word;
}

uint64_t referenceNext(State<uint64_t>& st)
{
    st.s = st.s * 6364136223846793005ull + st.inc;
    const uint64_t word = ((st.s >> ((st.s >> 59u) + 5u)) ^ st.s) * 12605985483714917081ull;
    return (word >> 43u) ^ word;
}

TEST_F(PcgTest, DescriptorsMatchTheFamilyTable)
{
    const rngtest::FamilyRow rows[] = {
        {genInstallPcg32i, "PCG32I", "32-bit PCG32i", 0x82F, 4, 32, UINT32_MAX, 0x7FFFFFFFu, 8},
        {genInstallPcg64i, "PCG64I", "64-bit PCG64i", 0x1057, 8, 64, UINT64_MAX, 0x7FFFFFFFFFFFFFFFull, 16},
    };
    for (const rngtest::FamilyRow& row : rows) {
        rngtest::expectFamilyRow(row);
        const GeneratorDescriptor d = installed(row.install);
        State<uint64_t> s{5, 7};
        EXPECT_EQ(d.ops.setCounter32(&s, 3), 0);
        EXPECT_EQ(d.ops.setCounter64(&s, 3), 0);
        EXPECT_EQ(d.ops.setPosition32, nullptr);
        EXPECT_EQ(d.ops.setPosition64, nullptr);
        EXPECT_EQ(d.ops.uniformAlternate, nullptr);
        EXPECT_EQ(d.outputBits == 32 ? d.ops.uniform53Reject : d.ops.uniform32Reject, nullptr);
    }
}

TEST(Pcg, ThirtyTwoBitSeedOneGivesTheKnownFirstValue)
{
    const GeneratorDescriptor d = installed(genInstallPcg32i);
    State<uint32_t> s{};
    EXPECT_EQ(d.ops.seed32(&s, 1), 2);
    EXPECT_EQ(s.s, 2u);
    EXPECT_EQ(s.inc, 1u);
    EXPECT_EQ(d.ops.nextU32(&s), 2751366707u);
    EXPECT_EQ(s.s, 1495592811u);
}

// Through a stream: the seed is applied, the combined key 0 is refused, and the
// stream's uniform is the first draw scaled by 2^-32.
TEST_F(PcgTest, AStreamSeededWithOneDrawsTheKnownFirstValue)
{
    auto s = rngtest::stream("pcg32i", 1);
    ASSERT_STREQ(s->generator.name, "PCG32I");
    EXPECT_EQ(s->uniformDraw(s->state), 2751366707.0 * 0x1p-32);
}

// Prepared again with this method after another one, a stream starts from its seed
// whatever increment the earlier method left behind the state word.
TEST_F(PcgTest, AStreamSwitchedFromAnotherMethodStartsFromItsSeed)
{
    for (const char* before : {"SUBKEY32", "MT64", "PCG64I"}) {
        auto s = rngtest::stream(before, 4321);
        for (int i = 0; i < 10; ++i) s->uniformDraw(s->state);
        s->methodText = "PCG32I";
        s->seedValue = 1;
        EXPECT_EQ(rngInitStream(s.get()), 0);
        ASSERT_STREQ(s->generator.name, "PCG32I");
        EXPECT_EQ(s->uniformDraw(s->state), 2751366707.0 * 0x1p-32) << before;
    }
}

// Draws of both widths, seeded and keyed, against the reference written above.
TEST(Pcg, DrawsFollowTheReferenceForSeedsAndKeys)
{
    struct Case {
        uint64_t seed;
        uint64_t key;  // 0: none
    };
    const Case cases[] = {{1, 0}, {42, 0}, {0xFFFFFFFFu, 0}, {987654321, 5}, {3, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const GeneratorDescriptor d32 = installed(genInstallPcg32i);
        State<uint32_t> s32{};
        d32.ops.seed32(&s32, static_cast<uint32_t>(c.seed));
        if (c.key) {
            EXPECT_EQ(d32.ops.setKey32(&s32, static_cast<uint32_t>(c.key)), 2);
        }
        const uint32_t k32 = static_cast<uint32_t>(c.key);
        State<uint32_t> r32{static_cast<uint32_t>(c.seed + 1 + 2 * k32), c.key ? 2 * k32 + 1 : 1u};
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(d32.ops.nextU32(&s32), referenceNext(r32)) << i;
        // nextU64 joins two draws, the first in the high half.
        const uint64_t high = referenceNext(r32);
        EXPECT_EQ(d32.ops.nextU64(&s32), (high << 32) | referenceNext(r32));

        const GeneratorDescriptor d64 = installed(genInstallPcg64i);
        State<uint64_t> s64{};
        d64.ops.seed64(&s64, c.seed);
        if (c.key) {
            EXPECT_EQ(d64.ops.setKey64(&s64, c.key), 2);
        }
        State<uint64_t> r64{c.seed + 1 + 2 * c.key, 2 * c.key + 1};
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(d64.ops.nextU64(&s64), referenceNext(r64)) << i;
        EXPECT_EQ(d64.ops.nextU32(&s64), static_cast<uint32_t>(referenceNext(r64) >> 32));
        // The family's uniform is the rejecting 64-bit conversion of one draw.
        const double u = d64.ops.uniform(&s64);
        EXPECT_EQ(u, static_cast<double>(referenceNext(r64)) * 0x1p-64);
    }
}

TEST_F(PcgTest, SeedOperationsFoldWidenAndNormalizeTheSeed)
{
    const GeneratorDescriptor d32 = installed(genInstallPcg32i);
    const GeneratorDescriptor d64 = installed(genInstallPcg64i);
    State<uint32_t> s32{9, 77};
    // A 64-bit seed folds to the low half of seed ^ (seed >> 32): 2 ^ 1.
    EXPECT_EQ(d32.ops.seed64(&s32, 0x100000002ull), 1);
    EXPECT_EQ(s32.s, 4u);
    EXPECT_EQ(s32.inc, 1u);
    // 2.5 normalizes to floor((0.625 - 0.5) * 2 * (2^32 - 3) + 1).
    EXPECT_EQ(d32.ops.seedFromDouble(&s32, 2.5), 1);
    EXPECT_EQ(s32.s, 1073741825u);
    EXPECT_EQ(d32.ops.seedFromDouble(&s32, 12.0), 1);
    EXPECT_EQ(s32.s, 13u);

    State<uint64_t> s64{9, 77};
    EXPECT_EQ(d64.ops.seed32(&s64, 0xFFFFFFFFu), 1);
    EXPECT_EQ(s64.s, 0x100000000ull);
    EXPECT_EQ(d64.ops.seed64(&s64, UINT64_MAX), 2);
    EXPECT_EQ(s64.s, 0u);
    EXPECT_EQ(s64.inc, 1u);

    // Zero, negative and missing seeds take the automatic seed, here the host's.
    mh::setSettingDouble(u"nimmet.RNGSEED", 4242);
    EXPECT_EQ(d32.ops.seed32(&s32, 0), 2);
    EXPECT_EQ(s32.s, 4243u);
    for (double seed : {0.0, -3.0, MISSING_DOT}) {
        s64 = {9, 77};
        EXPECT_EQ(d64.ops.seedFromDouble(&s64, seed), 1);
        EXPECT_EQ(s64.s, 4243u);
        s32 = {9, 77};
        EXPECT_EQ(d32.ops.seedFromDouble(&s32, seed), 1);
        EXPECT_EQ(s32.s, 4243u);
    }
}

TEST(Pcg, KeysMoveTheStateAndSeedingForgetsThem)
{
    const GeneratorDescriptor d = installed(genInstallPcg32i);
    State<uint32_t> s{};
    d.ops.seed32(&s, 10);
    EXPECT_EQ(d.ops.setKey32(&s, 4), 2);
    EXPECT_EQ(s.s, 11u + 8u);
    EXPECT_EQ(s.inc, 9u);
    d.ops.seed32(&s, 10);
    EXPECT_EQ(s.s, 11u);
    EXPECT_EQ(s.inc, 1u);

    // Refusals change nothing: key 0 (result 0), a 64-bit key whose low half is 0
    // (result 1), a stir that reduces to 0 (result 1), a missing or zero stir (0).
    const State<uint32_t> before = s;
    EXPECT_EQ(d.ops.setKey32(&s, 0), 0);
    EXPECT_EQ(d.ops.setKey64(&s, 0), 0);
    EXPECT_EQ(d.ops.setKey64(&s, 1ull << 32), 1);
    EXPECT_EQ(d.ops.stir(&s, 0x1p32), 1);
    EXPECT_EQ(d.ops.stir(&s, MISSING_DOT), 0);
    EXPECT_EQ(d.ops.stir(&s, 0.0), 0);
    EXPECT_EQ(d.ops.stir(&s, std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(d.ops.stir(&s, std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(s.s, before.s);
    EXPECT_EQ(s.inc, before.inc);

    // A 64-bit key keys with its low half; stir with the value modulo 2^32.
    EXPECT_EQ(d.ops.setKey64(&s, (5ull << 32) | 3), 1);
    EXPECT_EQ(s.s, 11u + 6u);
    EXPECT_EQ(s.inc, 7u);
    EXPECT_EQ(d.ops.stir(&s, 0x1p32 + 2), 1);
    EXPECT_EQ(s.s, 11u + 6u + 4u);
    EXPECT_EQ(s.inc, 5u);
    EXPECT_EQ(d.ops.stir(&s, -1.0), 1);  // the remainder -1 as its two's complement
    EXPECT_EQ(s.inc, 0xFFFFFFFFu);
    EXPECT_EQ(s.s, 11u + 6u + 4u - 2u);
}

TEST(Pcg, SixtyFourBitKeysAndStir)
{
    const GeneratorDescriptor d = installed(genInstallPcg64i);
    State<uint64_t> s{};
    d.ops.seed64(&s, 100);
    EXPECT_EQ(d.ops.setKey32(&s, 0xFFFFFFFFu), 1);
    EXPECT_EQ(s.inc, 0x1FFFFFFFFull);
    EXPECT_EQ(s.s, 101u + 0x1FFFFFFFEull);
    d.ops.seed64(&s, 100);
    EXPECT_EQ(d.ops.stir(&s, -3.0), 1);  // k = 2^64 - 3
    EXPECT_EQ(s.inc, 0ull - 5);
    EXPECT_EQ(s.s, 101u - 6);
    d.ops.seed64(&s, 100);
    EXPECT_EQ(d.ops.stir(&s, 0x1p64 + 0x1p20), 1);
    EXPECT_EQ(s.inc, (1ull << 21) + 1);
    EXPECT_EQ(d.ops.stir(&s, 0x1p63), 1);  // values of 2^63 and more through the top bit
    EXPECT_EQ(s.inc, 1u);
    EXPECT_EQ(d.ops.stir(&s, 0x1p64), 1);
    EXPECT_EQ(s.inc, 1u);
    EXPECT_EQ(d.ops.setKey64(&s, 0), 0);
    EXPECT_EQ(d.ops.setKey32(&s, 0), 0);
}

TEST(Pcg, LoadingBytesReplacesTheStateWordAndKeepsTheIncrement)
{
    const GeneratorDescriptor d32 = installed(genInstallPcg32i);
    State<uint32_t> s32{0xAAAAAAAAu, 9};
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(d32.ops.setStateFromBytes(&s32, bytes, 4, 0), 2);
    EXPECT_EQ(s32.s, 0x04030201u);
    EXPECT_EQ(s32.inc, 9u);
    EXPECT_EQ(d32.ops.setStateFromBytes(&s32, bytes, 2, 0), 4);  // the rest of the word zero
    EXPECT_EQ(s32.s, 0x0201u);
    EXPECT_EQ(d32.ops.setStateFromBytes(&s32, bytes, 0, 0), 0);
    EXPECT_EQ(s32.s, 0x0201u);

    const GeneratorDescriptor d64 = installed(genInstallPcg64i);
    State<uint64_t> s64{UINT64_MAX, 9};
    EXPECT_EQ(d64.ops.setStateFromBytes(&s64, bytes, 3, 0), 4);
    EXPECT_EQ(s64.s, 0x030201u);
    EXPECT_EQ(d64.ops.setStateFromBytes(&s64, bytes, 12, 0), 2);
    EXPECT_EQ(s64.s, 0x0807060504030201ull);
    EXPECT_EQ(s64.inc, 9u);
}

TEST_F(PcgTest, DumpsShowTheStateAndTheIncrement)
{
    const GeneratorDescriptor d = installed(genInstallPcg32i);
    State<uint32_t> s{0x12345678u, 9};
    d.ops.dumpState32(&s, 10);
    d.ops.dumpState64(&s, 10);
    d.ops.dumpState32(&s, 1);
    const std::vector<std::string> got = printed();
    const std::vector<std::string> expected = {
        "     0: 12345678    1:        9",
        "     0:        912345678",
        "     0: 12345678",
        "        Further elements omitted.",
    };
    EXPECT_EQ(got, expected);
}

}  // namespace
