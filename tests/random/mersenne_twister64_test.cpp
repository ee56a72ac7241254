#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "host/missing.h"
#include "random/primitives.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::installed;
using rngtest::RandomTest;
using Mt64Test = RandomTest;

constexpr int kWords = 312;

// The state as the family lays it out, inside a block as big as a stream's.
struct Mt64Block {
    uint64_t words[kWords];
    int32_t index;
    int32_t unused;
    uint8_t rest[RNG_STATE_BLOCK_BYTES - 2504];
};
static_assert(sizeof(Mt64Block) == RNG_STATE_BLOCK_BYTES);

std::unique_ptr<Mt64Block> seeded(const GeneratorDescriptor& d, uint64_t seed)
{
    auto b = std::make_unique<Mt64Block>();
    std::memset(b.get(), 0, sizeof *b);
    d.ops.seed64(b.get(), seed);
    return b;
}

bool sameWords(const Mt64Block& a, const Mt64Block& b)
{
    return std::memcmp(a.words, b.words, sizeof a.words) == 0 && a.index == b.index;
}

TEST_F(Mt64Test, DescriptorMatchesTheFamilyTable)
{
    rngtest::expectFamilyRow(
        {genInstallMt64, "MT64", "64-bit Mersenne Twister", 0x1157, 2496, 64, UINT64_MAX, UINT64_MAX, 2504});
    const GeneratorDescriptor d = installed(genInstallMt64);
    EXPECT_EQ(d.ops.setStateFromBytes, rngMtSetStateFromBytes);
    EXPECT_EQ(d.ops.setPosition32, nullptr);
    EXPECT_EQ(d.ops.setPosition64, nullptr);
    EXPECT_EQ(d.ops.uniformAlternate, nullptr);
    EXPECT_EQ(d.ops.uniform32Reject, nullptr);
}

TEST(Mt64, DrawsEqualTheStandardLibrarysTwister)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    for (const uint64_t seed : {uint64_t{5489}, uint64_t{1}, uint64_t{0x123456789ABCDEF0}, UINT64_MAX}) {
        auto b = seeded(d, seed);
        std::mt19937_64 reference(seed);
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(d.ops.nextU64(b.get()), reference()) << seed << " " << i;
    }
}

// The standard fixes the 10000th value of the twister seeded with 5489.
TEST(Mt64, TenThousandthDrawIsThePublishedValue)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    auto b = seeded(d, 5489);
    uint64_t x = 0;
    for (int i = 0; i < 10000; ++i) x = d.ops.nextU64(b.get());
    EXPECT_EQ(x, 9981545732273789042ull);
}

TEST_F(Mt64Test, SeedOperationsAgreeOnTheSameValue)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    auto wide = seeded(d, 0xFFFFFFFFu);
    auto narrow = std::make_unique<Mt64Block>();
    EXPECT_EQ(d.ops.seed32(narrow.get(), 0xFFFFFFFFu), 1);
    EXPECT_TRUE(sameWords(*narrow, *wide));
    EXPECT_EQ(narrow->index, kWords);
    EXPECT_EQ(d.ops.seedFromDouble(narrow.get(), 4294967295.0), 1);
    EXPECT_TRUE(sameWords(*narrow, *wide));
    EXPECT_EQ(d.ops.seed64(narrow.get(), 0xFFFFFFFFu), 2);
    EXPECT_TRUE(sameWords(*narrow, *wide));

    mh::setSettingDouble(u"nimmet.RNGSEED", 13579);
    auto automatic = seeded(d, 13579);
    for (double seed : {0.0, -2.0, MISSING_DOT}) {
        EXPECT_EQ(d.ops.seedFromDouble(narrow.get(), seed), 1);
        EXPECT_TRUE(sameWords(*narrow, *automatic)) << seed;
    }
    d.ops.seed32(narrow.get(), 0);
    EXPECT_TRUE(sameWords(*narrow, *automatic));
}

// A stream seeds, counts and keys the family with its seed, substream 0 and stream
// 0: the counter and the refused key change nothing, and the stream's uniforms are
// the twister's draws from that seed.
TEST_F(Mt64Test, AStreamDrawsTheTwisterOfItsSeed)
{
    auto s = rngtest::stream("mt", 5489);
    ASSERT_STREQ(s->generator.name, "MT64");
    EXPECT_EQ(s->seed, 5489u);
    std::mt19937_64 reference(5489);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(s->uniformDraw(s->state), static_cast<double>(reference()) * 0x1p-64) << i;
}

// A stream that drew from another method and is prepared again with this one starts
// from its seed: nothing the earlier method left in the state block shows.
TEST_F(Mt64Test, AStreamSwitchedFromAnotherMethodStartsFromItsSeed)
{
    for (const char* before : {"XOR4096", "PCG64I", "MTHYBRID"}) {
        auto s = rngtest::stream(before, 777);
        for (int i = 0; i < 100; ++i) s->uniformDraw(s->state);
        s->methodText = "MT64";
        s->seedValue = 5489;
        EXPECT_EQ(rngInitStream(s.get()), 0);
        ASSERT_STREQ(s->generator.name, "MT64");
        std::mt19937_64 reference(5489);
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(s->uniformDraw(s->state), static_cast<double>(reference()) * 0x1p-64) << before << " " << i;
    }
}

TEST(Mt64, ThirtyTwoBitDrawIsTheHighHalfOfOneDraw)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    auto b = seeded(d, 5489);
    std::mt19937_64 reference(5489);
    EXPECT_EQ(d.ops.nextU32(b.get()), static_cast<uint32_t>(reference() >> 32));
    EXPECT_EQ(d.ops.nextU64(b.get()), reference());
    EXPECT_EQ(d.ops.uniform53Plain(b.get()), static_cast<double>(reference() >> 11) * 0x1p-53);
}

// Each word after a key or counter: the 64-bit hash of (position, tag, value) seeded
// with the word before.
void expectRehashed(const Mt64Block& before, const Mt64Block& after, uint64_t tag, uint64_t value)
{
    for (int i = 0; i < kWords; ++i) {
        const uint64_t message[3] = {static_cast<uint64_t>(i), tag, value};
        ASSERT_EQ(after.words[i], rngMurmur3Words64(message, 3, before.words[i])) << i;
    }
    EXPECT_EQ(after.index, before.index);
}

TEST(Mt64, KeysCountersAndStirRehashEveryWord)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    const GeneratorOps& ops = d.ops;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<int32_t(void*)> apply;
        int32_t result;
        uint64_t tag;  // 0: the state stays as it was
        uint64_t value;
    };
    const Case cases[] = {
        {"key64 0", [&](void* s) { return ops.setKey64(s, 0); }, 0, 0, 0},
        {"key32 0", [&](void* s) { return ops.setKey32(s, 0); }, 0, 0, 0},
        {"counter64 0", [&](void* s) { return ops.setCounter64(s, 0); }, 2, 0, 0},
        {"counter32 0", [&](void* s) { return ops.setCounter32(s, 0); }, 1, 0, 0},
        {"stir 0", [&](void* s) { return ops.stir(s, 0.0); }, 0, 0, 0},
        {"stir missing", [&](void* s) { return ops.stir(s, MISSING_DOT); }, 0, 0, 0},
        {"stir inf", [&](void* s) { return ops.stir(s, kInfinity); }, 0, 0, 0},
        {"stir -inf", [&](void* s) { return ops.stir(s, -kInfinity); }, 0, 0, 0},
        {"stir nan", [&](void* s) { return ops.stir(s, std::numeric_limits<double>::quiet_NaN()); }, 0, 0, 0},
        {"stir 2^64", [&](void* s) { return ops.stir(s, 0x1p64); }, 1, 0, 0},  // remainder 0
        {"key64 7", [&](void* s) { return ops.setKey64(s, 7); }, 2, 15, 7},
        {"key32 7", [&](void* s) { return ops.setKey32(s, 7); }, 1, 15, 7},
        {"stir 7", [&](void* s) { return ops.stir(s, 7.0); }, 1, 15, 7},
        {"stir -3", [&](void* s) { return ops.stir(s, -3.0); }, 1, 15, 0 - uint64_t{3}},  // two's complement
        {"counter64 3", [&](void* s) { return ops.setCounter64(s, 3); }, 2, 255, 3},
        {"counter32 3", [&](void* s) { return ops.setCounter32(s, 3); }, 1, 255, 3},
    };
    const auto fresh = seeded(d, 2024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = seeded(d, 2024);
        EXPECT_EQ(c.apply(b.get()), c.result);
        if (c.tag)
            expectRehashed(*fresh, *b, c.tag, c.value);
        else
            EXPECT_TRUE(sameWords(*b, *fresh));
    }
    // After a re-hash the draws regenerate from the new words: they leave the seed's
    // sequence.
    auto b = seeded(d, 2024);
    ops.setKey64(b.get(), 7);
    std::mt19937_64 reference(2024);
    EXPECT_NE(ops.nextU64(b.get()), reference());
}

TEST(Mt64, LoadingWordsKeepsTheIndex)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    // The words of a state seeded with 42, loaded over one seeded with 1 (index 312):
    // the draws are those of seed 42 from the first on.
    const auto source = seeded(d, 42);
    auto b = seeded(d, 1);
    EXPECT_EQ(d.ops.setStateFromBytes(b.get(), source->words, 2600, 0), 2);
    EXPECT_EQ(b->index, kWords);
    std::mt19937_64 reference(42);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(d.ops.nextU64(b.get()), reference()) << i;

    // Loaded in the middle of a block, the draws go on at the index over the new words.
    auto middle = seeded(d, 1);
    for (int i = 0; i < 5; ++i) d.ops.nextU64(middle.get());
    auto drawn = seeded(d, 42);
    for (int i = 0; i < 5; ++i) d.ops.nextU64(drawn.get());
    EXPECT_EQ(d.ops.setStateFromBytes(middle.get(), drawn->words, 2496, 0), 2);
    EXPECT_EQ(middle->index, 5);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(d.ops.nextU64(middle.get()), d.ops.nextU64(drawn.get())) << i;
}

// An index the family never writes (negative, or past the array) regenerates
// instead of reading outside the words.
TEST(Mt64, AnIndexOutsideTheArrayRegenerates)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    for (int32_t index : {-1, -1000000, kWords, 1 << 30}) {
        auto b = seeded(d, 5489);
        b->index = index;
        std::mt19937_64 reference(5489);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(d.ops.nextU64(b.get()), reference()) << index;
    }
}

TEST_F(Mt64Test, DumpsShowTheWordsAndTheIndex)
{
    const GeneratorDescriptor d = installed(genInstallMt64);
    auto b = seeded(d, 5489);
    d.ops.dumpState64(b.get(), 313);
    std::vector<std::string> got = printed();
    ASSERT_EQ(got.size(), 79u);
    EXPECT_EQ(got[78], "   312:              138");  // the index 312 with the four bytes after it
    mh::clearJournal(journal());
    d.ops.dumpState64(b.get(), 312);
    got = printed();
    ASSERT_EQ(got.size(), 79u);
    EXPECT_EQ(got[78], "        Further elements omitted.");
    mh::clearJournal(journal());
    d.ops.dumpState32(b.get(), 1000);
    got = printed();
    ASSERT_EQ(got.size(), 157u);  // 626 words: 156 lines of four, one of two
    EXPECT_EQ(got[0].substr(0, 16), "     0:     1571");  // the low half of word 0, 5489
    EXPECT_EQ(got[156], "   624:      138  625:        0");
}

}  // namespace
