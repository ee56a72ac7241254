// The Threefry families against the published known-answer vectors of Threefry-2x64,
// 2x32 and 4x64 with 20 rounds, and against a reference block function written here
// from the paper's description (the four-word one in the permuting form: mix words
// (0, 1) and (2, 3), then swap words 1 and 3).
#include <boost/math/distributions/chi_squared.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "host/missing.h"
#include "random/primitives.h"
#include "random/random.h"
#include "random/threefry.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::installed;
using rngtest::RandomTest;
using ThreefryTest = RandomTest;

// ---- Reference ------------------------------------------------------------------

// The seeding hashes: the MurmurHash3 finalizers, checked on their own with the hash.
uint64_t fmix64(uint64_t x) { return rngFmix64(x); }
uint32_t fmix32(uint32_t h) { return rngFmix32(h); }

template <typename Word>
Word rotateLeft(Word x, int r)
{
    constexpr int bits = 8 * sizeof(Word);
    return static_cast<Word>((x << r) | (x >> (bits - r)));
}

// Two-word Threefry: key words k0, k1 and k2 = parity ^ k0 ^ k1; before round 1 and
// after every fourth round i / 4 the words get k[i % 3], k[(i + 1) % 3] + i.
template <typename Word>
std::array<Word, 2> referenceTwo(std::array<Word, 2> x, std::array<Word, 2> k, const int* rot, Word parity,
                                 int rounds)
{
    const Word ks[3] = {k[0], k[1], static_cast<Word>(parity ^ k[0] ^ k[1])};
    Word x0 = x[0] + ks[0], x1 = x[1] + ks[1];
    for (int round = 1; round <= rounds; ++round) {
        x0 += x1;
        x1 = rotateLeft(x1, rot[(round - 1) % 8]);
        x1 ^= x0;
        if (round % 4 == 0) {
            const int i = round / 4;
            x0 += ks[i % 3];
            x1 += ks[(i + 1) % 3] + static_cast<Word>(i);
        }
    }
    return {x0, x1};
}

constexpr int kRot2x64[8] = {16, 42, 12, 31, 16, 32, 24, 21};
constexpr int kRot2x32[8] = {13, 15, 26, 6, 17, 29, 16, 24};
constexpr int kRot4x64[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37}, {25, 33}, {46, 12}, {58, 22}, {32, 32}};

std::array<uint64_t, 2> reference2x64(std::array<uint64_t, 2> x, std::array<uint64_t, 2> k, int rounds = 20)
{
    return referenceTwo<uint64_t>(x, k, kRot2x64, 0x1BD11BDAA9FC1A22ull, rounds);
}

std::array<uint32_t, 2> reference2x32(std::array<uint32_t, 2> x, std::array<uint32_t, 2> k, int rounds = 20)
{
    return referenceTwo<uint32_t>(x, k, kRot2x32, 0x1BD11BDAu, rounds);
}

// Four-word Threefry in the permuting form; after each fourth round (when the order
// is back to the original) injection i adds k[(i + j) % 5] to word j and i to word 3.
// An odd round count ends with words 1 and 3 swapped, which the end undoes.
std::array<uint64_t, 4> reference4x64(std::array<uint64_t, 4> x, std::array<uint64_t, 4> k, int rounds = 20)
{
    uint64_t ks[5];
    ks[4] = 0x1BD11BDAA9FC1A22ull;
    for (int j = 0; j < 4; ++j) {
        ks[j] = k[j];
        ks[4] ^= k[j];
    }
    for (int j = 0; j < 4; ++j) x[j] += ks[j];
    for (int round = 1; round <= rounds; ++round) {
        const int* r = kRot4x64[(round - 1) % 8];
        x[0] += x[1];
        x[1] = rotateLeft(x[1], r[0]) ^ x[0];
        x[2] += x[3];
        x[3] = rotateLeft(x[3], r[1]) ^ x[2];
        std::swap(x[1], x[3]);
        if (round % 4 == 0) {
            const int i = round / 4;
            for (int j = 0; j < 4; ++j) x[j] += ks[(i + j) % 5];
            x[3] += static_cast<uint64_t>(i);
        }
    }
    if (rounds % 2 != 0) std::swap(x[1], x[3]);  // back to the original word order
    return x;
}

// ---- Block functions ------------------------------------------------------------

// Published known answers: zero counter and key, all ones, and the hexadecimal digits
// of pi (counter first, key after). The 13-round answers pin the reference's round
// structure apart from its round count; the block functions have 20 rounds.
constexpr uint64_t kOnes = ~0ull;
constexpr uint64_t kPi[8] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                             0x082efa98ec4e6c89ull, 0x452821e638d01377ull, 0xbe5466cf34e90c6cull,
                             0xc0ac29b7c97c50ddull, 0x3f84d5b5b5470917ull};

// One known answer: the block of `counter` under `key` after `rounds` rounds. The
// reference must give every answer, the block function (20 rounds) those of its
// round count.
template <typename Word, size_t N>
struct KnownAnswer {
    int rounds;
    std::array<Word, N> counter, key, expected;
};

template <typename Word, size_t N, size_t Cases>
void expectKnownAnswers(const KnownAnswer<Word, N> (&cases)[Cases],
                        std::array<Word, N> (*reference)(std::array<Word, N>, std::array<Word, N>, int),
                        void (*block)(Word*, const Word*, const Word*))
{
    for (const KnownAnswer<Word, N>& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds, counter " << std::hex << c.counter[0]);
        EXPECT_EQ(reference(c.counter, c.key, c.rounds), c.expected);
        if (c.rounds != GEN_THREEFRY_ROUNDS) continue;
        std::array<Word, N> out{};
        block(out.data(), c.counter.data(), c.key.data());
        EXPECT_EQ(out, c.expected);
    }
}

TEST(ThreefryBlock, PublishedKnownAnswers2x64)
{
    const KnownAnswer<uint64_t, 2> cases[] = {
        {20, {0, 0}, {0, 0}, {0xc2b6e3a8c2c69865ull, 0x6f81ed42f350084dull}},
        {20, {kPi[0], kPi[1]}, {kPi[2], kPi[3]}, {0x263c7d30bb0f0af1ull, 0x56be8361d3311526ull}},
        {13, {0, 0}, {0, 0}, {0xf167b032c3b480bdull, 0xe91f9fee4b7a6fb5ull}},
        {13, {kOnes, kOnes}, {kOnes, kOnes}, {0xccdec5c917a874b1ull, 0x4df53abca26ceb01ull}},
        {13, {kPi[0], kPi[1]}, {kPi[2], kPi[3]}, {0xc3aac71561042993ull, 0x3fe7ae8801aff316ull}},
    };
    expectKnownAnswers(cases, reference2x64, genFry2x64Block);
}

TEST(ThreefryBlock, PublishedKnownAnswers2x32)
{
    const KnownAnswer<uint32_t, 2> cases[] = {
        {20, {0, 0}, {0, 0}, {0x6b200159u, 0x99ba4efeu}},
        {20, {~0u, ~0u}, {~0u, ~0u}, {0x1cb996fcu, 0xbb002be7u}},
        {20, {0x243f6a88u, 0x85a308d3u}, {0x13198a2eu, 0x03707344u}, {0xc4923a9cu, 0x483df7a0u}},
        {13, {0, 0}, {0, 0}, {0x9d1c5ec6u, 0x8bd50731u}},
        {13, {~0u, ~0u}, {~0u, ~0u}, {0xfd36d048u, 0x2d17272cu}},
        {13, {0x243f6a88u, 0x85a308d3u}, {0x13198a2eu, 0x03707344u}, {0xba3e4725u, 0xf27d669eu}},
    };
    expectKnownAnswers(cases, reference2x32, genFry2x32Block);
}

TEST(ThreefryBlock, PublishedKnownAnswers4x64)
{
    const KnownAnswer<uint64_t, 4> cases[] = {
        {20,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {0x09218ebde6c85537ull, 0x55941f5266d86105ull, 0x4bd25e16282434dcull, 0xee29ec846bd2e40bull}},
        {20,
         {kOnes, kOnes, kOnes, kOnes},
         {kOnes, kOnes, kOnes, kOnes},
         {0x29c24097942bba1bull, 0x0371bbfb0f6f4e11ull, 0x3c231ffa33f83a1cull, 0xcd29113fde32d168ull}},
        {13,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {0x4071fabee1dc8e05ull, 0x02ed3113695c9c62ull, 0x397311b5b89f9d49ull, 0xe21292c3258024bcull}},
    };
    expectKnownAnswers(cases, reference4x64, genFry4x64Block);
}

// Asymmetric inputs at 20 rounds, word orders and key schedule included.
TEST(ThreefryBlock, AgreesWithTheReferenceOnArbitraryInputs)
{
    std::mt19937_64 source(20260101);
    for (int i = 0; i < 200; ++i) {
        std::array<uint64_t, 4> c, k, out;
        for (int j = 0; j < 4; ++j) {
            c[j] = source();
            k[j] = source();
        }
        genFry4x64Block(out.data(), c.data(), k.data());
        ASSERT_EQ(out, reference4x64(c, k)) << i;
        std::array<uint64_t, 2> out2;
        genFry2x64Block(out2.data(), c.data(), k.data());
        ASSERT_EQ(out2, reference2x64({c[0], c[1]}, {k[0], k[1]})) << i;
        const std::array<uint32_t, 2> c32{static_cast<uint32_t>(c[2]), static_cast<uint32_t>(c[3])};
        const std::array<uint32_t, 2> k32{static_cast<uint32_t>(k[2]), static_cast<uint32_t>(k[3] >> 32)};
        std::array<uint32_t, 2> out32;
        genFry2x32Block(out32.data(), c32.data(), k32.data());
        ASSERT_EQ(out32, reference2x32(c32, k32)) << i;
    }
}

// ---- The families ---------------------------------------------------------------

// What a typed test needs of a family: its words, its installer, its reference block
// and hash, and its native-width operations.
template <typename W, int Words>
struct Family {
    using Word = W;
    static constexpr int N = Words;
    static constexpr bool wide = sizeof(W) == 8;
    using State = ThreefryState<W, Words>;
    using Block = std::array<W, Words>;

    static Word hash(Word v)
    {
        if constexpr (wide)
            return fmix64(v);
        else
            return fmix32(v);
    }
    static Word draw(const GeneratorDescriptor& d, State& s)
    {
        if constexpr (wide)
            return d.ops.nextU64(&s);
        else
            return d.ops.nextU32(&s);
    }
    static int32_t seed(const GeneratorDescriptor& d, State& s, Word v)
    {
        return wide ? d.ops.seed64(&s, v) : d.ops.seed32(&s, static_cast<uint32_t>(v));
    }
    static int32_t setKey(const GeneratorDescriptor& d, State& s, Word v)
    {
        return wide ? d.ops.setKey64(&s, v) : d.ops.setKey32(&s, static_cast<uint32_t>(v));
    }
    static int32_t setCounter(const GeneratorDescriptor& d, State& s, Word v)
    {
        return wide ? d.ops.setCounter64(&s, v) : d.ops.setCounter32(&s, static_cast<uint32_t>(v));
    }
    static int32_t setPosition(const GeneratorDescriptor& d, State& s, Word n)
    {
        return wide ? d.ops.setPosition64(&s, n) : d.ops.setPosition32(&s, static_cast<uint32_t>(n));
    }
    static Block counterOf(const State& s)
    {
        Block b;
        std::memcpy(b.data(), s.counter, sizeof b);
        return b;
    }
    static Block keyOf(const State& s)
    {
        Block b;
        std::memcpy(b.data(), s.key, sizeof b);
        return b;
    }
    // The key seeding gives: {v, hash(v + 1), ..., hash(v + N - 1)}.
    static Block seededKey(Word v)
    {
        Block k;
        k[0] = v;
        for (int i = 1; i < N; ++i) k[i] = hash(static_cast<Word>(v + i));
        return k;
    }
};

struct Fry2x64 : Family<uint64_t, 2> {
    static constexpr auto install = genInstallFry2x64;
    static Block reference(Block c, Block k) { return reference2x64(c, k); }
};
struct Fry2x32 : Family<uint32_t, 2> {
    static constexpr auto install = genInstallFry2x32;
    static Block reference(Block c, Block k) { return reference2x32(c, k); }
};
struct Fry4x64 : Family<uint64_t, 4> {
    static constexpr auto install = genInstallFry4x64;
    static Block reference(Block c, Block k) { return reference4x64(c, k); }
};

template <typename F>
class ThreefryFamily : public RandomTest {
protected:
    using Word = typename F::Word;
    using State = typename F::State;
    using Block = typename F::Block;
    static constexpr int N = F::N;

    GeneratorDescriptor d = installed(F::install);
    State s{};

    // Delivers the next n native draws.
    std::vector<Word> draws(int n)
    {
        std::vector<Word> out;
        for (int i = 0; i < n; ++i) out.push_back(F::draw(d, s));
        return out;
    }
    // The words of the reference block for counter c under the state's key.
    std::vector<Word> blockAt(Block c) const
    {
        const Block b = F::reference(c, F::keyOf(s));
        return {b.begin(), b.end()};
    }
    static Block counter(Word word0, Word word1 = 0)
    {
        Block c{};
        c[0] = word0;
        c[1] = word1;
        return c;
    }
};

using Families = ::testing::Types<Fry2x64, Fry2x32, Fry4x64>;
TYPED_TEST_SUITE(ThreefryFamily, Families);

// A seeded stream delivers the words of block 1 under the seeded key, then those of
// block 2.
TYPED_TEST(ThreefryFamily, SeedingStartsAtBlockOneUnderTheHashedKey)
{
    using F = TypeParam;
    const typename F::Word seeds[] = {1, 1234, static_cast<typename F::Word>(~0ull)};
    for (const auto v : seeds) {
        EXPECT_EQ(F::seed(this->d, this->s, v), 2);
        ASSERT_EQ(F::keyOf(this->s), F::seededKey(v));
        std::vector expected = this->blockAt(this->counter(1));
        const std::vector second = this->blockAt(this->counter(2));
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(this->draws(2 * F::N), expected) << v;
        EXPECT_EQ(F::counterOf(this->s), this->counter(3));
    }
    // The double seed takes the same value; the seeding of the other width too.
    this->d.ops.seedFromDouble(&this->s, 1234.0);
    EXPECT_EQ(F::keyOf(this->s), F::seededKey(1234));
    EXPECT_EQ(F::wide ? this->d.ops.seed32(&this->s, 99) : this->d.ops.seed64(&this->s, 99), 1);
    EXPECT_EQ(F::keyOf(this->s), F::seededKey(99));
}

// Orders of calls: draws from a zero state (never seeded) deliver the block of the
// zero counter under the zero key; a reseed in mid-block discards the rest of it.
TYPED_TEST(ThreefryFamily, UnseededDrawsAndReseedingInMidBlock)
{
    using F = TypeParam;
    EXPECT_EQ(this->draws(F::N), this->blockAt(this->counter(0)));
    EXPECT_EQ(F::counterOf(this->s), this->counter(1));
    F::seed(this->d, this->s, 70);
    this->draws(1);
    F::setPosition(this->d, this->s, 9);
    F::seed(this->d, this->s, 71);
    EXPECT_EQ(this->s.index, 0u);
    EXPECT_EQ(this->draws(F::N), this->blockAt(this->counter(1)));
}

TYPED_TEST(ThreefryFamily, SeedZeroTakesTheAutomaticSeed)
{
    using F = TypeParam;
    mh::setSettingDouble(u"nimmet.RNGSEED", 4242);
    const double missing = MISSING_DOT;
    F::seed(this->d, this->s, 0);
    EXPECT_EQ(F::keyOf(this->s), F::seededKey(4242));
    for (double v : {0.0, -5.0, missing}) {
        this->s = {};
        this->d.ops.seedFromDouble(&this->s, v);
        EXPECT_EQ(F::keyOf(this->s), F::seededKey(4242)) << v;
    }
}

// Delivering the last word of a block moves the counter on, carrying into the next
// word at a wrap; the whole counter wraps to 0.
TYPED_TEST(ThreefryFamily, TheCounterCarriesAndWraps)
{
    using F = TypeParam;
    using Word = typename F::Word;
    constexpr Word top = static_cast<Word>(~0ull);
    F::seed(this->d, this->s, 7);
    this->s.counter[0] = top;
    const std::vector expected = this->blockAt(this->counter(top));
    EXPECT_EQ(this->draws(F::N), expected);
    EXPECT_EQ(F::counterOf(this->s), this->counter(0, 1));
    EXPECT_EQ(this->draws(1)[0], this->blockAt(this->counter(0, 1))[0]);

    for (Word& w : this->s.counter) w = top;
    this->s.index = 0;
    this->draws(F::N);
    EXPECT_EQ(F::counterOf(this->s), typename F::Block{});
    if constexpr (F::N == 4) {
        this->s.counter[0] = this->s.counter[1] = top;
        this->draws(F::N);
        EXPECT_EQ(F::counterOf(this->s), (typename F::Block{0, 0, 1, 0}));
    }
}

// Keys mix into key word 1 and substreams into counter word 1 (two-word families) or
// key word 2 (FRY4X64); zero values change nothing, a zero key is refused. The block
// in hand stays as it was computed.
TYPED_TEST(ThreefryFamily, KeysAndSubstreamsMixIntoTheirWords)
{
    using F = TypeParam;
    F::seed(this->d, this->s, 31);
    const typename F::State seeded = this->s;
    EXPECT_EQ(F::setKey(this->d, this->s, 0), 0);
    EXPECT_EQ(this->d.ops.setKey32(&this->s, 0), 0);
    EXPECT_EQ(F::setCounter(this->d, this->s, 0), 2);
    EXPECT_EQ(std::memcmp(&seeded, &this->s, sizeof seeded), 0);

    EXPECT_EQ(F::setKey(this->d, this->s, 5), 2);
    typename F::Block key = F::seededKey(31);
    key[1] ^= F::hash(5);
    EXPECT_EQ(F::keyOf(this->s), key);
    EXPECT_EQ(F::setKey(this->d, this->s, 5), 2);
    EXPECT_EQ(F::keyOf(this->s), F::seededKey(31)) << "the same key twice cancels";

    EXPECT_EQ(F::setCounter(this->d, this->s, 9), 2);
    EXPECT_EQ(F::setCounter(this->d, this->s, 9), 2);
    if constexpr (F::N == 2) {
        EXPECT_EQ(F::counterOf(this->s), this->counter(1, F::hash(9))) << "the substream replaces word 1";
    } else {
        EXPECT_EQ(F::keyOf(this->s), F::seededKey(31)) << "the same substream twice cancels";
        F::setCounter(this->d, this->s, 9);
        key = F::seededKey(31);
        key[2] ^= F::hash(9);
        EXPECT_EQ(F::keyOf(this->s), key);
        EXPECT_EQ(F::counterOf(this->s), this->counter(1));
    }

    // A key set in mid-block: the rest of the block comes from the old key.
    const std::vector old = this->blockAt(F::counterOf(this->s));
    EXPECT_EQ(this->draws(1)[0], old[0]);
    F::setKey(this->d, this->s, 77);
    EXPECT_EQ(this->draws(F::N - 1), std::vector(old.begin() + 1, old.end()));
    EXPECT_EQ(this->draws(1)[0], this->blockAt(F::counterOf(this->s))[0]);
}

// Position n is word n mod N of block n / N; a position inside a block computes it.
TYPED_TEST(ThreefryFamily, PositionsJumpToBlockWords)
{
    using F = TypeParam;
    using Word = typename F::Word;
    F::seed(this->d, this->s, 2024);
    F::setCounter(this->d, this->s, 3);
    const Word word1 = this->s.counter[1];
    for (int within = 1; within < F::N; ++within) {
        const Word n = static_cast<Word>(5 * F::N + within);
        F::setPosition(this->d, this->s, n);
        EXPECT_EQ(this->s.counter[0], 5u);
        EXPECT_EQ(this->s.index, static_cast<Word>(within));
        const std::vector block = this->blockAt(this->counter(5, word1));
        EXPECT_EQ(std::vector(this->s.block, this->s.block + F::N), block) << "computed at once";
        EXPECT_EQ(this->draws(F::N - within), std::vector(block.begin() + within, block.end()));
        EXPECT_EQ(this->draws(1)[0], this->blockAt(this->counter(6, word1))[0]);
    }
    // A position at a block's start computes nothing; the next draw does.
    const typename F::State before = this->s;
    F::setPosition(this->d, this->s, static_cast<Word>(4 * F::N));
    EXPECT_EQ(std::memcmp(this->s.block, before.block, sizeof before.block), 0);
    EXPECT_EQ(this->draws(F::N), this->blockAt(this->counter(4, word1)));
}

// Stir mixes the value reduced modulo 2^bits (negative values as two's complement)
// into key word 1; missing, zero and infinite values are ignored, and a value that
// reduces to 0 changes nothing.
TYPED_TEST(ThreefryFamily, StirMixesTheReducedValue)
{
    using F = TypeParam;
    using Word = typename F::Word;
    constexpr int bits = 8 * sizeof(Word);
    F::seed(this->d, this->s, 8);
    const typename F::State seeded = this->s;
    for (double v : {MISSING_DOT, 0.0, std::ldexp(1.0, bits), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(this->d.ops.stir(&this->s, v), v == std::ldexp(1.0, bits) ? 1 : 0) << v;
        EXPECT_EQ(std::memcmp(&seeded, &this->s, sizeof seeded), 0) << v;
    }
    struct Case {
        double value;
        Word reduced;
    };
    const Case cases[] = {
        {std::ldexp(1.0, bits) + std::ldexp(1.0, bits - 12), static_cast<Word>(Word(1) << (bits - 12))},
        {-1.0, static_cast<Word>(~0ull)},
        {-3.75, static_cast<Word>(0 - 3ull)},
        {12345.9, 12345},
    };
    for (const Case& c : cases) {
        this->s = seeded;
        EXPECT_EQ(this->d.ops.stir(&this->s, c.value), 1);
        typename F::Block key = F::seededKey(8);
        key[1] ^= F::hash(c.reduced);
        EXPECT_EQ(F::keyOf(this->s), key) << c.value;
    }
}

// Bytes load into the counter alone: a block in hand still delivers its rest, and
// then the loaded counter moves on.
TYPED_TEST(ThreefryFamily, LoadingBytesReplacesOnlyTheCounter)
{
    using F = TypeParam;
    F::seed(this->d, this->s, 55);
    const std::vector old = this->blockAt(this->counter(1));
    this->draws(1);
    typename F::Block loaded{};
    loaded[0] = 40;
    loaded[1] = 2;
    EXPECT_EQ(this->d.ops.setStateFromBytes(&this->s, loaded.data(), sizeof loaded, 0), 2);
    EXPECT_EQ(F::keyOf(this->s), F::seededKey(55));
    EXPECT_EQ(this->s.index, 1u);
    EXPECT_EQ(this->draws(F::N - 1), std::vector(old.begin() + 1, old.end()));
    EXPECT_EQ(this->draws(1)[0], this->blockAt(this->counter(41, 2))[0]);
}

// An index outside the block (a state written from outside) starts a new block
// instead of reading past the block.
TYPED_TEST(ThreefryFamily, AnIndexOutsideTheBlockStartsANewBlock)
{
    using F = TypeParam;
    F::seed(this->d, this->s, 3);
    for (const uint64_t index : {uint64_t(F::N), uint64_t(F::N + 3), uint64_t(~0ull)}) {
        this->s.counter[0] = 10;
        this->s.index = static_cast<typename F::Word>(index);
        EXPECT_EQ(this->draws(F::N), this->blockAt(this->counter(10))) << index;
        EXPECT_EQ(this->s.counter[0], 11u);
    }
}

// Both dumps show the whole state; the shown words, written back into a fresh
// state, continue the same draws (mid-block included).
TYPED_TEST(ThreefryFamily, DumpsRestoreTheStateTheyShow)
{
    using F = TypeParam;
    const std::regex pair(R"((\d+): +([0-9a-f]+))");
    F::seed(this->d, this->s, 606);
    F::setCounter(this->d, this->s, 12);
    F::setKey(this->d, this->s, 13);
    this->draws(F::N + 1);
    for (const int width : {32, 64}) {
        mh::clearJournal(this->journal());
        (width == 32 ? this->d.ops.dumpState32 : this->d.ops.dumpState64)(&this->s, 1000);
        std::vector<uint64_t> words;
        for (const std::string& line : this->printed())
            for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m) {
                EXPECT_EQ(std::stoul((*m)[1].str()), words.size());
                words.push_back(std::stoull((*m)[2].str(), nullptr, 16));
            }
        // Whole words only: FRY2X32's 64-bit dump leaves out the index word.
        const size_t wordBytes = width / 8;
        ASSERT_EQ(words.size(), sizeof(typename F::State) / wordBytes) << width;
        typename F::State restored{};
        for (size_t i = 0; i < words.size(); ++i)
            std::memcpy(reinterpret_cast<uint8_t*>(&restored) + i * wordBytes, &words[i], wordBytes);
        const size_t shown = words.size() * wordBytes;
        ASSERT_EQ(std::memcmp(&restored, &this->s, shown), 0) << width;
        if (shown < sizeof restored) continue;
        typename F::State copy = this->s;
        for (int i = 0; i < 3 * F::N; ++i) ASSERT_EQ(F::draw(this->d, restored), F::draw(this->d, copy)) << width;
    }
}

// ---- Family-specific draws and arguments ----------------------------------------

TEST_F(ThreefryTest, DescriptorsMatchTheFamilyTable)
{
    const rngtest::FamilyRow rows[] = {
        {genInstallFry2x64, "FRY2X64", "64-bit Random123 2x64-bit Threefry", 0x1557, 16, 64, UINT64_MAX, UINT64_MAX,
         56},
        {genInstallFry2x32, "FRY2X32", "32-bit Random123 2x32-bit Threefry", 0xAAF, 8, 32, UINT32_MAX, UINT32_MAX, 28},
        {genInstallFry4x64, "FRY4X64", "64-bit Random123 4x64-bit Threefry", 0x1557, 32, 64, UINT64_MAX, UINT64_MAX,
         104},
    };
    for (const rngtest::FamilyRow& row : rows) {
        rngtest::expectFamilyRow(row);
        const GeneratorDescriptor d = installed(row.install);
        const bool wide = d.outputBits == 64;
        EXPECT_EQ(d.ops.setPosition32 == nullptr, wide) << row.name;
        EXPECT_EQ(d.ops.setPosition64 == nullptr, !wide) << row.name;
        EXPECT_EQ(d.ops.uniform32Reject == nullptr, wide) << row.name;
        EXPECT_EQ(d.ops.uniformFull == nullptr, !wide) << row.name;
        EXPECT_EQ(d.ops.uniformAlternate, nullptr);
    }
}

// A 64-bit family's nextU32 is the high half of a word whose low half is lost; the
// next nextU64 delivers the block's next word.
TEST(Threefry, WideFamiliesGiveTheHighHalfAsA32BitDraw)
{
    for (auto install : {genInstallFry2x64, genInstallFry4x64}) {
        const GeneratorDescriptor d = installed(install);
        Fry4x64State s{};  // big enough for either
        d.ops.seed64(&s, 90);
        const bool four = install == genInstallFry4x64;
        std::array<uint64_t, 4> block{};
        if (four) {
            block = reference4x64({1, 0, 0, 0}, {90, fmix64(91), fmix64(92), fmix64(93)});
        } else {
            const auto b = reference2x64({1, 0}, {90, fmix64(91)});
            block = {b[0], b[1]};
        }
        EXPECT_EQ(d.ops.nextU32(&s), static_cast<uint32_t>(block[0] >> 32));
        EXPECT_EQ(d.ops.nextU64(&s), block[1]);
    }
}

// FRY2X32 joins two draws, the first in the high half, also across blocks.
TEST(Threefry, NarrowFamilyJoinsDrawsAcrossBlocks)
{
    const GeneratorDescriptor d = installed(genInstallFry2x32);
    Fry2x32State s{};
    d.ops.seed32(&s, 17);
    const std::array<uint32_t, 2> key{17, fmix32(18)};
    const auto b1 = reference2x32({1, 0}, key), b2 = reference2x32({2, 0}, key);
    EXPECT_EQ(d.ops.nextU64(&s), (uint64_t(b1[0]) << 32) | b1[1]);
    EXPECT_EQ(d.ops.nextU32(&s), b2[0]);
    EXPECT_EQ(d.ops.nextU64(&s), (uint64_t(b2[1]) << 32) | reference2x32({3, 0}, key)[0]);
}

// The 32-bit family's wide arguments: a seed folds its halves (equal halves fold to
// 0, which is taken as it is); keys and substreams keep their low half, and one
// whose low half is 0 changes nothing.
TEST(Threefry, NarrowFamilyNarrowsWideArguments)
{
    const GeneratorDescriptor d = installed(genInstallFry2x32);
    Fry2x32State s{};
    EXPECT_EQ(d.ops.seed64(&s, 0x0000000500000005ull), 1);
    EXPECT_EQ(s.key[0], 0u);
    EXPECT_EQ(s.key[1], fmix32(1));
    d.ops.seed64(&s, 0x0000000100000007ull);
    EXPECT_EQ(s.key[0], 6u);
    const Fry2x32State seeded = s;
    EXPECT_EQ(d.ops.setKey64(&s, 0x100000000ull), 1);
    EXPECT_EQ(d.ops.setCounter64(&s, 0x100000000ull), 1);
    EXPECT_EQ(std::memcmp(&seeded, &s, sizeof s), 0);
    EXPECT_EQ(d.ops.setKey64(&s, 0x300000004ull), 1);
    EXPECT_EQ(s.key[1], fmix32(7) ^ fmix32(4));
    EXPECT_EQ(d.ops.setCounter64(&s, 0x300000004ull), 1);
    EXPECT_EQ(s.counter[1], fmix32(4));
    // 32-bit arguments to the 64-bit families are zero-extended.
    const GeneratorDescriptor wide = installed(genInstallFry2x64);
    Fry2x64State w{};
    wide.ops.seed64(&w, 1);
    EXPECT_EQ(wide.ops.setKey32(&w, 0xFFFFFFFFu), 1);
    EXPECT_EQ(w.key[1], fmix64(2) ^ fmix64(0xFFFFFFFFull));
    EXPECT_EQ(wide.ops.setCounter32(&w, 6), 1);
    EXPECT_EQ(w.counter[1], fmix64(6));
}

// ---- Streams --------------------------------------------------------------------

using rngtest::stream;

// A stream of each family, seeded through the stream code, draws the blocks of
// counter 1 under the key hashed from its seed.
TEST_F(ThreefryTest, StreamsDrawTheirFamilysBlocks)
{
    const auto s64 = stream("THREEFRY2X64", 1234);
    ASSERT_STREQ(s64->generator.name, "FRY2X64");
    EXPECT_EQ(s64->seed, 1234u);
    const auto b64 = reference2x64({1, 0}, {1234, fmix64(1235)});
    EXPECT_EQ(s64->generator.ops.nextU64(s64->state), b64[0]);
    EXPECT_EQ(s64->generator.ops.nextU64(s64->state), b64[1]);

    const auto s32 = stream("threefry2x32", 1234);
    ASSERT_STREQ(s32->generator.name, "FRY2X32");
    const auto b32 = reference2x32({1, 0}, {1234, fmix32(1235)});
    EXPECT_EQ(s32->generator.ops.nextU64(s32->state), (uint64_t(b32[0]) << 32) | b32[1]);

    const auto s4 = stream("TF", 1234);
    ASSERT_STREQ(s4->generator.name, "FRY4X64");
    const auto b4 = reference4x64({1, 0, 0, 0}, {1234, fmix64(1235), fmix64(1236), fmix64(1237)});
    for (uint64_t word : b4) EXPECT_EQ(s4->generator.ops.nextU64(s4->state), word);
    // The uniform every variate draws through is the rejecting 64-bit conversion.
    EXPECT_EQ(s4->variates.drawUniform(s4.get()),
              static_cast<double>(reference4x64({2, 0, 0, 0}, {1234, fmix64(1235), fmix64(1236), fmix64(1237)})[0]) *
                  0x1p-64);
}

// Uniforms of each family at a fixed seed: inside (0, 1) and evenly spread over 100
// bins; the low byte of the 32-bit draws evenly spread over its 256 values.
TEST_F(ThreefryTest, UniformsPassChiSquare)
{
    constexpr int kDraws = 100000;
    const auto chiSquare = [](const std::vector<int>& bins, int draws) {
        const double expected = static_cast<double>(draws) / bins.size();
        double sum = 0;
        for (int n : bins) sum += (n - expected) * (n - expected) / expected;
        return sum;
    };
    const auto critical = [](int bins) {
        return boost::math::quantile(boost::math::chi_squared(bins - 1), 0.9999);
    };
    for (const char* keyword : {"FRY2X64", "FRY2X32", "FRY4X64"}) {
        auto s = stream(keyword, 20240601);
        std::vector<int> bins(100, 0), low(256, 0);
        for (int i = 0; i < kDraws; ++i) {
            const double v = s->variates.drawUniform(s.get());
            ASSERT_GT(v, 0.0) << keyword;
            ASSERT_LT(v, 1.0) << keyword;
            ++bins[static_cast<int>(v * 100)];
            ++low[s->generator.ops.nextU32(s->state) & 0xFF];
        }
        EXPECT_LT(chiSquare(bins, kDraws), critical(100)) << keyword;
        EXPECT_LT(chiSquare(low, kDraws), critical(256)) << keyword;
    }
}

}  // namespace
