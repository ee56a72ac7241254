/*
 * Runs the conversion templates on scripted draws and compares the resulting doubles bit for bit,
 * then checks byte loading, stirring, seeding and dumping against tables of worked cases. The
 * templates take their draw function as a template argument, so the script lives in static members
 * and the state pointer passed to a conversion is null. Those members are shared by all tests
 * here, so a script must be set before a conversion runs. The seed and dump tests need the
 * fixture, for its settings and its journal; the others work on local memory alone.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"
#include "random/family_conventions.h"
#include "random/primitives.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using FamilyConventionsTest = RandomTest;

// A draw source that replays a script, then repeats its last value, and counts the
// draws taken.
struct Script {
    // Must hold at least one value before a draw: with an empty script the index in next64 would
    // wrap around to the largest size_t.
    static inline std::vector<uint64_t> values;
    static inline size_t taken = 0;
    static void set(std::vector<uint64_t> v)
    {
        values = std::move(v);
        taken = 0;
    }
    static uint64_t next64(void*)
    {
        // Past the end the last value repeats while the count goes on, so a one-value script acts
        // as a stuck generator and still shows how many draws were taken.
        const uint64_t v = values[taken < values.size() ? taken : values.size() - 1];
        ++taken;
        return v;
    }
    // Uses up one whole script entry per 32-bit draw and keeps its low half.
    static uint32_t next32(void*) { return static_cast<uint32_t>(next64(nullptr)); }
};

constexpr uint64_t kTop = ~0ull;  // 2^64 - 1

TEST(FamilyConversions, SixtyFourBitConversionsKeepTheirRanges)
{
    struct Case {
        const char* name;
        double (*convert)(void*);
        std::vector<uint64_t> draws;
        double expected;
    };
    // The hard inputs lie near 2^64, where doubles are 2048 apart. 2^64-1024 is halfway and rounds
    // up to 2^64, which would scale to 1.0; the value expected instead is the low ten bits over
    // 1024, so 0 for plain, 1/1024 for odd, and 1023/1024 for 2^64-1. The 53-bit cases drop the
    // low 11 bits: 2047 becomes 0 and is rejected, while 3 * 2^11 becomes 3 and gives 3 * 2^-53.
    const Case cases[] = {
        {"plain of 2^64-1", genUniform64Plain<Script::next64>, {kTop}, 1023.0 / 1024.0},
        {"plain of 2^64-1024", genUniform64Plain<Script::next64>, {kTop - 1023}, 0.0},
        {"plain of 2^63", genUniform64Plain<Script::next64>, {1ull << 63}, 0.5},
        {"odd of 2^64-1024", genUniform64Odd<Script::next64>, {kTop - 1023}, 1.0 / 1024.0},
        {"odd of 0", genUniform64Odd<Script::next64>, {0}, 0x1p-64},
        {"raw of 2^64-1", genUniform64Raw<Script::next64>, {kTop}, 1.0},
        {"plus1 of 0", genUniform64Plus1<Script::next64>, {0}, 0x1p-64},
        {"53 plain of 2^11", genUniform53Plain<Script::next64>, {1ull << 11}, 0x1p-53},
        {"53 odd of 0", genUniform53Odd<Script::next64>, {0}, 0x1p-53},
        {"53 plus1 of 2^64-1", genUniform53Plus1<Script::next64>, {kTop}, 1.0},
        {"53 even of 2^11", genUniform53Even<Script::next64>, {1ull << 11}, 0x1p-52},
        {"53 reject skips a zero top", genUniform53Reject<Script::next64>, {2047, 3ull << 11}, 3 * 0x1p-53},
        {"64 reject skips 0 and 1.0", genUniform64Reject<Script::next64>, {0, kTop, 1ull << 62}, 0.25},
        {"full of 2^64-1", genUniformFull<Script::next64>, {kTop}, 1.0},
        {"full of 1 then 0", genUniformFull<Script::next64>, {1, 0}, 0x1p-64},
        {"full of 0 then 2^63", genUniformFull<Script::next64>, {0, 1ull << 63}, 0x1p-65},
    };
    for (const Case& c : cases) {
        Script::set(c.draws);
        EXPECT_EQ(c.convert(nullptr), c.expected) << c.name;
    }
    // A first draw of 1 takes a second draw and stays at most 2^-63.
    Script::set({1, kTop});
    // The exact sum 2^-64 + (2^64-1) * 2^-128 is just below 2^-63 but may round up to it, hence a
    // bound that includes the end.
    EXPECT_LE(genUniformFull<Script::next64>(nullptr), 0x1p-63);
    EXPECT_EQ(Script::taken, 2u);
}

TEST(FamilyConversions, RejectionsOfAStuckGeneratorEnd)
{
    struct Case {
        const char* name;
        double (*convert)(void*);
        size_t draws;
        double expected;
    };
    // Zero is the value these conversions draw again for, so a source stuck at it would never let
    // an unbounded loop finish. The limit is part of the expected result: 99 draws for the
    // rejecting conversions, 16 for the full one.
    const Case cases[] = {
        {"53 reject", genUniform53Reject<Script::next64>, 99, 0.0},
        {"32 reject", genUniform32Reject<Script::next32, GEN_TWO_POW_MINUS_32>, 99, 0.0},
        // The rejecting 64-bit conversion is bounded too, and stays inside (0, 1).
        {"64 reject", genUniform64Reject<Script::next64>, 99, 0x1p-64},
        {"full", genUniformFull<Script::next64>, 16, 0.0},
    };
    for (const Case& c : cases) {
        Script::set({0});
        EXPECT_EQ(c.convert(nullptr), c.expected) << c.name;
        // An exact count catches a loop that gives up early as well as one that runs on.
        EXPECT_EQ(Script::taken, c.draws) << c.name;
    }
}

TEST(FamilyConversions, ThirtyTwoBitConversions)
{
    constexpr auto half = genUniform32Half<Script::next32, GEN_TWO_POW_MINUS_32>;
    constexpr auto plus1 = genUniform32Plus1<Script::next32, GEN_TWO_POW_MINUS_32>;
    constexpr auto even = genUniform32Even<Script::next32, GEN_TWO_POW_MINUS_32>;
    Script::set({0});
    // Half a step is added to the draw: (0 + 0.5) * 2^-32 = 2^-33.
    EXPECT_EQ(half(nullptr), 0x1p-33);
    EXPECT_EQ(plus1(nullptr), 0x1p-32);
    Script::set({0xFFFFFFFFu});
    // The odd draw 2^32-1 goes up to the even 2^32, so this conversion can reach 1.0.
    EXPECT_EQ(even(nullptr), 1.0);
    EXPECT_EQ(plus1(nullptr), 1.0);
    // The first draw becomes the high half of the joined word; swapping the two would change every
    // 64-bit value built this way.
    Script::set({0x12345678u, 0x9ABCDEF0u});
    EXPECT_EQ(genJoin32<Script::next32>(nullptr), 0x123456789ABCDEF0ull);
}

TEST(FamilyLoadBytes, LoadsPadsAndRepeatsOverTheWordArea)
{
    const uint8_t input[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint64_t firstThree = 0;
    std::memcpy(&firstThree, input, 3);
    uint64_t firstEight = 0;
    std::memcpy(&firstEight, input, 8);
    constexpr uint64_t kOld = 0x5555555555555555ull;
    struct Case {
        int32_t length;
        uint64_t mode;
        // In these cases 0 means nothing was loaded, 1 a short copy with the rest left alone, 2 an
        // area filled from the input, 3 input repeated to the end, and 4 short input that was
        // padded.
        int32_t result;
        uint64_t word0, word1, guard;
    };
    // With 12 bytes for a 16-byte area only the first whole word survives: bytes 9 to 12 do not
    // show, because word 1 is the hash of word 0. Without padding, 3 bytes replace the low three
    // of word 0 and its upper five keep the old pattern.
    const Case cases[] = {
        {0, 0, 0, kOld, kOld, kOld},
        {-4, 0, 0, kOld, kOld, kOld},
        {3, 0, 4, firstThree, rngFmix64(firstThree), kOld},
        {3, GEN_LOAD_NO_PADDING, 1, (kOld & ~0xFFFFFFull) | firstThree, kOld, kOld},
        {12, 0, 4, firstEight, rngFmix64(firstEight), kOld},
        {16, 0, 2, firstEight, 0x100F0E0D0C0B0A09ull, kOld},
        {16, GEN_LOAD_REPEAT, 2, firstEight, 0x100F0E0D0C0B0A09ull, kOld},
        // Three bytes five times over, then the first byte again.
        {3, GEN_LOAD_REPEAT, 3, 0x0201030201030201ull, 0x0103020103020103ull, kOld},
    };
    for (const Case& c : cases) {
        // Three words are allocated but 16 bytes are announced, so the third one reveals a write
        // past the end.
        uint64_t area[3] = {kOld, kOld, kOld};
        EXPECT_EQ(genLoadBytes(area, 16, input, c.length, c.mode), c.result) << c.length << " " << c.mode;
        EXPECT_EQ(area[0], c.word0) << c.length << " " << c.mode;
        EXPECT_EQ(area[1], c.word1) << c.length << " " << c.mode;
        EXPECT_EQ(area[2], c.guard) << "the word behind the area is never written";
    }
    // A 4-byte area zero-fills behind short input; an 8-byte area hashes nothing.
    uint32_t narrow[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(genLoadBytes(narrow, 4, input, 1, 0), 4);
    EXPECT_EQ(narrow[0], 1u);
    EXPECT_EQ(narrow[1], 0xFFFFFFFFu);
    // Chaining over a longer area: each word is the hash of the one k words before.
    uint64_t wide[16] = {};
    EXPECT_EQ(genLoadBytes(wide, 128, input, 16, 0), 4);
    // Sixteen input bytes make two words, so the chain looks back two: word 2 hashes word 0, word
    // 3 hashes word 1.
    for (int j = 2; j < 16; ++j) EXPECT_EQ(wide[j], rngFmix64(wide[j - 2])) << j;
    EXPECT_EQ(genRefuseStateBytes(wide, input, 0, 0), 0);
    EXPECT_EQ(genRefuseStateBytes(wide, input, 5, 0), -1);
}

TEST(FamilyStir, ValuesReduceModuloTwoToTheSixtyFour)
{
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    for (double ignored : {0.0, -0.0, MISSING_DOT, kInfinity, -kInfinity, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(genStirIgnored(ignored)) << ignored;
    struct Case {
        double value;
        uint64_t word;
    };
    const Case cases[] = {
        {5.0, 5},
        {2.9, 2},                                  // truncated toward zero
        {-0.75, 0},                                // taken, and reduces to 0
        {-3.0, UINT64_MAX - 2},                    // two's complement
        {0x1p63, uint64_t{1} << 63},               // the top bit
        {-0x1p63, uint64_t{1} << 63},
        {0x1p64, 0},
        {0x1p64 + 0x1p20, uint64_t{1} << 20},
        {1e300, 0},                                // every double above 2^117 is a multiple of 2^64
        {-(0x1p64 - 0x1p11), uint64_t{1} << 11},   // -(2^64 - 2^11) = 2^11 modulo 2^64
    };
    for (const Case& c : cases) {
        // -0.75, 2^64 and 1e300 all reduce to the word 0 yet are not ignored, so a zero word alone
        // does not tell that a value was skipped.
        EXPECT_FALSE(genStirIgnored(c.value)) << c.value;
        EXPECT_EQ(genStirWord64(c.value), c.word) << c.value;
    }
}

TEST_F(FamilyConventionsTest, SeedZeroTakesTheAutomaticSeed)
{
    // Fixes the automatic seed, which makes the fallback comparable with a constant.
    mh::setSettingDouble(u"nimmet.RNGSEED", 4242);
    // These bits form a NaN, for which every ordered comparison is false; a test such as seed <= 0
    // would let it through.
    const double missing = std::bit_cast<double>(0xFFFFD10000000000ull);
    uint64_t w64 = 1;
    uint32_t w32 = 1;
    genSeedWord64(&w64, 0);
    EXPECT_EQ(w64, 4242u);
    w64 = 1;
    genSeedWord64From32(&w64, 0);
    EXPECT_EQ(w64, 4242u);
    for (double seed : {0.0, -3.0, missing}) {
        // Reset so that the 4242 of the preceding call cannot pass for a result of this one.
        w64 = 1;
        genSeedWord64FromDouble(&w64, seed);
        EXPECT_EQ(w64, 4242u) << seed;
        w32 = 1;
        genSeedWord32FromDouble(&w32, seed);
        EXPECT_EQ(w32, 4242u) << seed;
    }
    genSeedWord32(&w32, 0);
    EXPECT_EQ(w32, 4242u);
    // A nonzero seed is taken as it is; a 64-bit seed folds onto a 32-bit word.
    genSeedWord64(&w64, kTop);
    EXPECT_EQ(w64, kTop);
    // The halves 1 and 3 combine by exclusive or to 2; plain truncation would give 3 and a sum 4.
    genSeedWord32From64(&w32, 0x0000000100000003ull);
    EXPECT_EQ(w32, 2u);
    genSeedWord64FromDouble(&w64, 12345.0);
    EXPECT_EQ(w64, 12345u);
}

TEST_F(FamilyConventionsTest, DumpsPrintLinesOfFourThenTheRest)
{
    const uint64_t words[7] = {0, 1, 2, 3, 4, 5, 0xABCDEF};
    struct Case {
        int32_t count;
        size_t lines;
        bool omitted;
    };
    // Seven words fill one line of four and one of three. A count of 5 prints two lines plus the
    // notice; 0 and -1 print the notice alone; 100 is cut to the seven words that exist and omits
    // nothing.
    const Case cases[] = {{0, 1, true}, {-1, 1, true}, {5, 3, true}, {7, 2, false}, {100, 2, false}};
    for (const Case& c : cases) {
        mh::clearJournal(journal());
        genDumpWords64<sizeof words>(const_cast<uint64_t*>(words), c.count);
        const std::vector<std::string> got = printed();
        // Has to stop the test on a mismatch, since back() on an empty vector is undefined.
        ASSERT_EQ(got.size(), c.lines) << c.count;
        EXPECT_EQ(got.back() == "        Further elements omitted.", c.omitted) << c.count;
    }
    mh::clearJournal(journal());
    genDumpWords64<sizeof words>(const_cast<uint64_t*>(words), 7);
    const std::vector<std::string> got = printed();
    EXPECT_EQ(got[0], "     0:                0    1:                1    2:                2    3:                3");
    EXPECT_EQ(got[1], "     4:                4    5:                5    6:           abcdef");
}

}  // namespace
