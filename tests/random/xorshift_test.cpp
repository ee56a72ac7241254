/*
 * Checks the four xorshift generators through their descriptor tables: each test installs a
 * generator, seeds or loads a zeroed Block as its state, then compares draws and state words with
 * the recurrence worked out by hand. The two array generators also keep a running index in the
 * word just after their array, so several tests read the state directly to see that draws, byte
 * loads and dumps treat it rightly. Tests of printed dumps read the lines back through the
 * fixture's journal.
 */
#include <cstdint>
#include <cstring>

#include "random/primitives.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using XorshiftTest = RandomTest;

// A state block as big as a stream's, viewed as 64-bit words.
struct Block {
    alignas(8) uint64_t w[RNG_STATE_BLOCK_BYTES / 8] = {};
    // The index is a 32-bit value at the start of the word after an array of `words` words; memcpy
    // reads it without breaking the aliasing rules.
    int32_t index(int words) const
    {
        int32_t p;
        std::memcpy(&p, &w[words], sizeof p);
        return p;
    }
};

using rngtest::installed;

TEST_F(XorshiftTest, DescriptorsMatchTheFamilyTable)
{
    const rngtest::FamilyRow rows[] = {
        {genInstallXor64, "XOR64", "64-bit XORSHIFT64*", 0x1017, 8, 64, UINT64_MAX, 0, 8},
        {genInstallXor128, "XOR128", "64-bit XORSHIFT128+", 0x1017, 16, 64, UINT64_MAX, 0, 16},
        {genInstallXor1024, "XOR1024", "64-bit XORSHIFT1024*", 0x1017, 128, 64, UINT64_MAX, 0, 136},
        {genInstallXor4096, "XOR4096", "64-bit XORSHIFT4096*", 0x1017, 512, 64, UINT64_MAX, 0, 520},
    };
    for (const rngtest::FamilyRow& row : rows) {
        rngtest::expectFamilyRow(row);
        const GeneratorDescriptor d = installed(row.install);
        EXPECT_EQ(d.ops.uniform32Reject, nullptr);
        EXPECT_EQ(d.ops.uniformAlternate, nullptr);
        Block b;
        EXPECT_EQ(d.ops.setKey64(b.w, 5), 0);
        EXPECT_EQ(d.ops.setCounter32(b.w, 5), 0);
        EXPECT_EQ(d.ops.stir(b.w, 5.0), 0);
    }
}

TEST(Xorshift, FirstDrawsAfterSeedingOne)
{
    // xorshift64*: 1 -> 2^25 + 1 after the three shifts, scrambled by the multiplier.
    GeneratorDescriptor d = installed(genInstallXor64);
    Block b;
    d.ops.seed64(b.w, 1);
    EXPECT_EQ(d.ops.nextU64(b.w), ((1ull << 25) + 1) * 0x2545F4914F6CDD1Dull);
    EXPECT_EQ(b.w[0], (1ull << 25) + 1);  // the state keeps the unscrambled word

    // xorshift128+: s = (1, f); t = 1 ^ 1 << 23, s[1] = t ^ f ^ t >> 17 ^ f >> 26.
    d = installed(genInstallXor128);
    d.ops.seed64(b.w, 1);
    const uint64_t f = rngFmix64(2);
    EXPECT_EQ(b.w[0], 1u);
    EXPECT_EQ(b.w[1], f);
    // The literal 64 is t >> 17 for t = 2^23 + 1: bit 23 moves to bit 6 and the low bit drops out.
    const uint64_t x = ((1ull << 23) + 1) ^ f ^ 64 ^ (f >> 26);
    EXPECT_EQ(d.ops.nextU64(b.w), x + f);
    EXPECT_EQ(b.w[0], f);
    EXPECT_EQ(b.w[1], x);
    // nextU32 is the high half of one draw.
    Block c = b;
    // The copy was taken before this draw, so both calls start from the same state.
    const uint64_t full = d.ops.nextU64(b.w);
    EXPECT_EQ(d.ops.nextU32(c.w), static_cast<uint32_t>(full >> 32));
}

TEST(Xorshift, ArrayGeneratorsWalkTheirIndexAroundTheArray)
{
    struct Case {
        void (*install)(GeneratorDescriptor*);
        int words;
        // Shifts: a to the left and b to the right on the word being rewritten, c to the right on
        // the word before it. The multiplier star scales only the output, not the stored word.
        int a, b, c;
        uint64_t star;
    };
    const Case cases[] = {
        {genInstallXor1024, 16, 31, 11, 30, 0x106689D45497FDB5ull},
        {genInstallXor4096, 64, 25, 3, 49, 0x74321163EEC4A005ull},
    };
    constexpr uint64_t v = 0xFEDCBA9876543210ull;
    for (const Case& k : cases) {
        GeneratorDescriptor d = installed(k.install);
        Block b;
        d.ops.seed64(b.w, v);
        EXPECT_EQ(b.index(k.words), 0);
        EXPECT_EQ(b.w[0], v);
        // Going two past the size covers the wrap: with 16 words, draw 16 rewrites word 0 from
        // word 15, and draw 17 rewrites word 1 from the new word 0.
        for (int j = 1; j < k.words; ++j) ASSERT_EQ(b.w[j], rngFmix64(v + j)) << j;
        // Draw n rewrites word n modulo the size from the word before it.
        for (int n = 1; n <= k.words + 2; ++n) {
            const int at = n % k.words;
            // Both words are read before the draw, which overwrites the one at `at`.
            const uint64_t a = b.w[(at + k.words - 1) % k.words];
            uint64_t s = b.w[at];
            s ^= s << k.a;
            const uint64_t expected = s ^ a ^ (s >> k.b) ^ (a >> k.c);
            ASSERT_EQ(d.ops.nextU64(b.w), expected * k.star) << n;
            ASSERT_EQ(b.w[at], expected) << n;
            ASSERT_EQ(b.index(k.words), at) << n;
        }
    }
}

TEST_F(XorshiftTest, LoadingBytesChainsTheWordsAndKeepsTheIndex)
{
    GeneratorDescriptor d = installed(genInstallXor1024);
    Block b;
    d.ops.seed64(b.w, 99);
    // Five draws move the index from 0 to 5, so a load that reset it would show below.
    for (int i = 0; i < 5; ++i) d.ops.nextU64(b.w);
    const uint64_t bytes = 0x0123456789ABCDEFull;
    EXPECT_EQ(d.ops.setStateFromBytes(b.w, &bytes, 8, 0), 4);
    EXPECT_EQ(b.w[0], bytes);
    for (int j = 1; j < 16; ++j) EXPECT_EQ(b.w[j], rngFmix64(b.w[j - 1])) << j;
    EXPECT_EQ(b.index(16), 5);
}

TEST_F(XorshiftTest, DumpOfTheLongStateShowsTheIndexWord)
{
    GeneratorDescriptor d = installed(genInstallXor1024);
    Block b;
    d.ops.seed64(b.w, 7);
    d.ops.nextU64(b.w);
    // Sixteen array words and the index word make 17: four lines of four and one holding the
    // index, 1 after a single draw.
    d.ops.dumpState64(b.w, 17);
    std::vector<std::string> got = printed();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], "    16:                1");
    mh::clearJournal(journal());
    d.ops.dumpState64(b.w, 16);
    got = printed();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], "        Further elements omitted.");
    mh::clearJournal(journal());
    d.ops.dumpState32(b.w, 100);
    EXPECT_EQ(printed().size(), 9u);  // 34 words: eight lines of four and one of two
}

TEST(Xorshift, AnAllZeroStateStillGivesUniformsInsideTheUnitInterval)
{
    for (auto install : {genInstallXor64, genInstallXor128, genInstallXor1024, genInstallXor4096}) {
        GeneratorDescriptor d = installed(install);
        Block b;
        const uint8_t zeros[8] = {};
        EXPECT_EQ(d.ops.setStateFromBytes(b.w, zeros, 8, 0), d.stateWordBytes == 8 ? 2 : 4);  // zeros hash to zeros
        const double u = d.ops.uniform(b.w);
        EXPECT_GT(u, 0.0);
        EXPECT_LT(u, 1.0);
        // The zero state maps to itself, so the draw above left it unchanged and this one still
        // sees zero bits; unlike uniform, this method returns exactly 0.
        EXPECT_EQ(d.ops.uniform53Reject(b.w), 0.0);
    }
}

}  // namespace
