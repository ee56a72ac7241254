/*
 * Checks the 32-bit Mersenne Twister family against the standard library's engines, mostly draw by
 * draw and bit by bit. A test first installs one seeding variant, which fills the descriptor's
 * table of function pointers, then seeds or loads the state through that table and compares the
 * draws with a reference engine holding the same array. State loading, block filling,
 * unit-interval conversions, installed identity, messages and dumps are checked the same way,
 * through the table and the raw state. The order install, seed, draw matters, because the table is
 * empty before installation and drawing moves the shared state on.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "random/descriptor.h"
#include "random/generator_families.h"
#include "random/mersenne_twister.h"
#include "random/messages.h"
#include "random/stream.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

constexpr int kDraws = 10000;
// Placed in the upper half of a double with zeros below, this sets all exponent bits and part of
// the mantissa, so the value is a NaN with a pattern of its own. The tests pass it beside an
// ordinary NaN because both must be accepted.
constexpr uint32_t kMissingBitsHigh = 0xFFFFD100u;

// The reference engine, std::mt19937, started from the array a seeding rule gives:
// the standard library's own seeding is the 2002 rule; any other array is read in as
// the engine's textual state, after which its next draw regenerates the array.
std::mt19937 referenceFromWords(const std::vector<uint32_t>& words)
{
    std::stringstream text;
    for (uint32_t w : words) text << w << ' ';
    std::mt19937 engine;
    text >> engine;
    return engine;
}

std::vector<uint32_t> words1998(uint32_t seed)
{
    // The products wrap modulo 2^32, which is the congruence itself. Seed 1 gives 1, 69069, then
    // 69069 * 69069 - 2^32 = 475559465. A seed of 0 would give an array of zeros.
    std::vector<uint32_t> w(MT_WORDS);
    w[0] = seed;
    for (int k = 1; k < MT_WORDS; ++k) w[k] = 69069u * w[k - 1];
    return w;
}

// The tempering of MT19937 and its inverse.
uint32_t temper(uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
}

uint32_t untemper(uint32_t y)
{
    // The steps of temper are undone in reverse order. This one is its own inverse, since applying
    // the shift twice moves bits by 36, past the word's end.
    y ^= y >> 18;
    // Also its own inverse: the lowest mask bit is 17, and 17 + 15 = 32 falls outside the word, so
    // no changed bit feeds another.
    y ^= (y << 15) & 0xEFC60000u;
    uint32_t r = y;
    // The low 7 bits of y are right from the start because the shift brings zeros there. Four
    // passes make 7 + 4 * 7 = 35 right bits, enough for 32.
    for (int i = 0; i < 4; ++i) r = y ^ ((r << 7) & 0x9D2C5680u);  // each pass fixes 7 more bits
    // Undoes the shift by 11. The series stops after 22 because a further term would shift by 33.
    return r ^ (r >> 11) ^ (r >> 22);
}

using Installer = void (*)(GeneratorDescriptor*);

// Pairs one descriptor with one state. The test framework builds a new fixture for each test, so
// both start zeroed, and use() has to run before next() or there is no function to call.
class MersenneTwisterTest : public RandomTest {
protected:
    void use(Installer install) { install(&descriptor); }
    uint32_t next() { return descriptor.ops.nextU32(&state); }

    // The reference's outputs with its zero words left out, as the family skips them.
    void expectSequence(std::mt19937 reference, int count = kDraws)
    {
        // Draws are compared one at a time and the first difference ends the loop, since later
        // draws would differ as well. Both sides move on, so a second call continues the sequence
        // where the first stopped.
        for (int i = 0; i < count; ++i) {
            // Starting at 0 forces at least one reference draw per round.
            uint32_t expected = 0;
            while (expected == 0) expected = reference();
            ASSERT_EQ(next(), expected) << "draw " << i;
        }
    }

    void expectFirst(std::initializer_list<uint32_t> values)
    {
        // Takes its values from the current position, so callers seed again before it to test the
        // start of a sequence.
        for (uint32_t v : values) EXPECT_EQ(next(), v);
    }

    GeneratorDescriptor descriptor{};
    MtState state{};
};

TEST_F(MersenneTwisterTest, Rule2002MatchesTheStandardEngineOverTenThousandDraws)
{
    use(rngInstallMt2002);
    // Includes the ends of the seed range, 1 and 0xFFFFFFFF. Zero is left out because it asks for
    // the automatic seed instead of naming a seed word.
    for (uint32_t seed : {5489u, 1u, 4357u, 8192u, 0xFFFFFFFFu}) {
        descriptor.ops.seed32(&state, seed);
        expectSequence(std::mt19937(seed));
    }
    // The standard's check: the 10000th output for the default seed 5489.
    descriptor.ops.seed32(&state, 5489);
    // Seeding again restarts the sequence, so the loop ends on exactly the 10000th output whatever
    // was drawn before.
    uint32_t last = 0;
    for (int i = 0; i < kDraws; ++i) last = next();
    EXPECT_EQ(last, 4123659995u);
    descriptor.ops.seed32(&state, 5489);
    expectFirst({3499211612u, 581869302u, 3890346734u});
}

TEST_F(MersenneTwisterTest, Rule1998FillsTheArrayByTheLinearCongruence)
{
    use(rngInstallMt1998);
    // The top bit of 0x80000001 and the odd 8193 show that the whole word enters the congruence,
    // not only its low part.
    for (uint32_t seed : {1u, 4357u, 8193u, 0x80000001u}) {
        descriptor.ops.seed32(&state, seed);
        expectSequence(referenceFromWords(words1998(seed)));
    }
    descriptor.ops.seed32(&state, 1);
    // Fixed values guard against an error shared by the family and words1998, which the comparison
    // above could not show.
    expectFirst({3796174982u, 4182529786u, 2180050607u});
}

TEST_F(MersenneTwisterTest, HybridSwitchesRulesOnTheLow13Bits)
{
    use(rngInstallMtHybrid);
    struct Case {
        uint32_t seed;
        bool rule2002;
    };
    // A seed whose low 13 bits are all zero, a multiple of 8192, takes the 2002 rule. So 0x10000 =
    // 8 * 8192 does, while 0x1FFF = 8191 and 8193 = 8192 + 1 do not. The usual default 5489 is
    // below 8192 and therefore falls under the 1998 rule here.
    const Case cases[] = {{8192, true}, {8193, false}, {0x10000, true}, {0x1FFF, false}, {1, false}, {5489, false}};
    for (const Case& c : cases) {
        descriptor.ops.seed32(&state, c.seed);
        expectSequence(c.rule2002 ? std::mt19937(c.seed) : referenceFromWords(words1998(c.seed)), 1000);
    }
    // The two rules give different sequences for one seed.
    EXPECT_NE(std::mt19937(8193)(), referenceFromWords(words1998(8193))());
}

TEST_F(MersenneTwisterTest, SeedWordsFromTheWiderAndDoubleSeeds)
{
    use(rngInstallMt2002);
    // A 64-bit seed is folded to one word by exclusive or of its halves, so different wide seeds
    // can start the same sequence.
    descriptor.ops.seed64(&state, (5ull << 32) | 3u);  // 5 ^ 3 = 6
    expectSequence(std::mt19937(6), 100);
    // A whole number in range is taken as the seed word itself, unlike the fraction below.
    descriptor.ops.seedFromDouble(&state, 7.0);
    expectSequence(std::mt19937(7), 100);
    // 2.5 maps through its mantissa 0.625: floor(0.125 * 2 * (2^32 - 3) + 1).
    descriptor.ops.seedFromDouble(&state, 2.5);
    // 0.25 * 4294967293 + 1 = 1073741824.25, and the floor drops the quarter.
    expectSequence(std::mt19937(1073741824u), 100);
    // The return value depends on the entry point, not on the seed: 9 gives 2 through the 32-bit
    // entry and 1 through the other two.
    EXPECT_EQ(descriptor.ops.seed32(&state, 9), 2);
    EXPECT_EQ(descriptor.ops.seed64(&state, 9), 1);
    EXPECT_EQ(descriptor.ops.seedFromDouble(&state, 9), 1);
}

TEST_F(MersenneTwisterTest, ZeroNegativeAndMissingSeedsTakeTheAutomaticSeed)
{
    // Must be set before the first seeding call. A fixed automatic seed is what makes the outcome
    // predictable, so all six forms can be held against one reference.
    mh::setSettingDouble(u"nimmet.RNGSEED", 24680.0);  // the automatic seed reads this first
    use(rngInstallMt2002);
    const double missing = std::bit_cast<double>(uint64_t{kMissingBitsHigh} << 32);
    const double nan = std::nan("");
    // The state is not cleared between forms. After the 50 draws of one form the next has to start
    // over from 24680, so a call that did nothing would be noticed.
    for (int form = 0; form < 6; ++form) {
        switch (form) {
            case 0: descriptor.ops.seed32(&state, 0); break;
            case 1: descriptor.ops.seed64(&state, 0); break;
            case 2: descriptor.ops.seedFromDouble(&state, 0.0); break;
            // A negative seed is not folded or made positive; it counts as no seed given, like 0
            // and the two NaN values.
            case 3: descriptor.ops.seedFromDouble(&state, -3.0); break;
            case 4: descriptor.ops.seedFromDouble(&state, missing); break;
            case 5: descriptor.ops.seedFromDouble(&state, nan); break;
        }
        expectSequence(std::mt19937(24680), 50);
    }
}

TEST_F(MersenneTwisterTest, KeyCounterAndStirRehashTheArray)
{
    use(rngInstallMt2002);
    // Keys and counters rework the array that is already there, so the results hold only from this
    // known start, and the seeding is repeated before each call.
    descriptor.ops.seed32(&state, 5489);
    EXPECT_EQ(descriptor.ops.setKey32(&state, 1), 2);
    expectFirst({2013684548u, 1665026597u, 3611199076u});

    descriptor.ops.seed32(&state, 5489);
    // The counter 1 leads to other draws than the key 1, so the two operations are not
    // interchangeable.
    EXPECT_EQ(descriptor.ops.setCounter32(&state, 1), 2);
    expectFirst({435602929u, 105639374u, 3258592214u});

    descriptor.ops.seed32(&state, 5489);
    EXPECT_EQ(descriptor.ops.stir(&state, 1.0), 1);  // the same as key 1
    expectFirst({2013684548u, 1665026597u, 3611199076u});

    descriptor.ops.seed32(&state, 5489);
    // The upper half is dropped, not folded in as seed64 does; folding would give 7 ^ 1 = 6 and
    // another sequence.
    EXPECT_EQ(descriptor.ops.setKey64(&state, (7ull << 32) | 1u), 1);  // only the low half counts
    expectFirst({2013684548u, 1665026597u, 3611199076u});
    descriptor.ops.seed32(&state, 5489);
    EXPECT_EQ(descriptor.ops.setCounter64(&state, (9ull << 32) | 1u), 1);
    expectFirst({435602929u, 105639374u, 3258592214u});
}

TEST_F(MersenneTwisterTest, NeutralKeysCountersAndStirsChangeNothing)
{
    use(rngInstallMt2002);
    const double missing = std::bit_cast<double>(uint64_t{kMissingBitsHigh} << 32);
    // Values that carry no usable key: zero, both NaN patterns, the infinities, and 2^32, whose
    // low 32 bits are zero.
    const double neutral[] = {0.0, missing, 4294967296.0, INFINITY, -INFINITY, std::nan("")};
    // Forms 0 to 4 are the integer entries and forms 5 to 10 index the six neutral values, so form
    // 5 stirs with neutral[0] and form 10 with neutral[5].
    for (int form = 0; form < 5 + 6; ++form) {
        descriptor.ops.seed32(&state, 5489);
        switch (form) {
            case 0: EXPECT_EQ(descriptor.ops.setKey32(&state, 0), 0); break;
            case 1: EXPECT_EQ(descriptor.ops.setKey64(&state, 0), 0); break;
            // The return value does not tell whether the array changed. The key 5 * 2^32 returns 1
            // where a plain 0 returns 0, and a zero 32-bit counter returns 2, yet the draws stay
            // those of the seed.
            case 2: EXPECT_EQ(descriptor.ops.setKey64(&state, 5ull << 32), 1); break;
            case 3: EXPECT_EQ(descriptor.ops.setCounter32(&state, 0), 2); break;
            case 4: EXPECT_EQ(descriptor.ops.setCounter64(&state, 3ull << 32), 1); break;
            default: descriptor.ops.stir(&state, neutral[form - 5]); break;
        }
        expectSequence(std::mt19937(5489), 10);
    }
}

TEST_F(MersenneTwisterTest, ConversionsOfOneWord)
{
    use(rngInstallMtHybrid);
    constexpr double k2m32 = 1.0 / 4294967296.0;
    // The largest double below 2^-32, whose own pattern is 0x3DF0000000000000. Using it as the
    // factor keeps even the largest word's result below 1.
    const double below = std::bit_cast<double>(0x3DEFFFFFFFFFFFFFull);
    // The slot is a pointer to a member of the function table, so one loop can call any
    // conversion. The expected formulas share a signature and ignore the factor they do not need.
    struct Case {
        double (*GeneratorOps::*slot)(void*);
        double (*expected)(uint32_t y, double k, double below);
    };
    const Case cases[] = {
        {&GeneratorOps::uniform, [](uint32_t y, double k, double) { return y * k; }},
        {&GeneratorOps::uniformNative, [](uint32_t y, double k, double) { return y * k; }},
        {&GeneratorOps::uniform32Reject, [](uint32_t y, double k, double) { return y * k; }},
        {&GeneratorOps::uniform32Plain, [](uint32_t y, double k, double) { return y * k; }},
        {&GeneratorOps::uniformAlternate, [](uint32_t y, double, double b) { return y * b; }},
        {&GeneratorOps::uniform32Half, [](uint32_t y, double k, double) { return (y + 0.5) * k; }},
        {&GeneratorOps::uniform32Plus1, [](uint32_t y, double k, double) { return (y + 1.0) * k; }},
        {&GeneratorOps::uniform32Even, [](uint32_t y, double k, double) { return (y + (y & 1u)) * k; }},
    };
    for (const Case& c : cases) {
        // 8192 is a multiple of 8192, so the hybrid generator can be compared with the standard
        // engine seeded directly.
        descriptor.ops.seed32(&state, 8192);  // the 2002 rule
        std::mt19937 reference(8192);
        for (int i = 0; i < 200; ++i) {
            const uint32_t y = reference();
            // Exact equality is intended: scaling by 2^-32 changes only the exponent, and y + 0.5
            // or y + 1.0 fits easily in a double's 53 bits.
            ASSERT_EQ((descriptor.ops.*c.slot)(&state), c.expected(y, k2m32, below));
        }
    }
    EXPECT_EQ(descriptor.ops.nextU64, descriptor.ops.nextU64);
    descriptor.ops.seed32(&state, 8192);
    std::mt19937 reference(8192);
    // The first word drawn becomes the upper half. It is read in a statement of its own so that
    // the order of the two reference draws is fixed.
    const uint64_t high = reference();
    EXPECT_EQ(descriptor.ops.nextU64(&state), (high << 32) | reference());
}

TEST_F(MersenneTwisterTest, TheLargestWordGivesExactlyOneAndZeroWordsAreSkipped)
{
    use(rngInstallMtHybrid);
    struct Case {
        double (*GeneratorOps::*slot)(void*);
        double expected;
    };
    const Case cases[] = {
        {&GeneratorOps::uniform32Plus1, 1.0},
        {&GeneratorOps::uniform32Even, 1.0},
        {&GeneratorOps::uniform, 1.0 - 1.0 / 4294967296.0},
    };
    for (const Case& c : cases) {
        // Tempering maps 0 to 0, so a zero in the array is also a zero output.
        state.words[0] = 0;  // skipped
        // The array holds untempered words; this one comes out as 0xFFFFFFFF. Adding 1, or
        // rounding the odd value up to even, gives 2^32, and times 2^-32 that is exactly 1.0.
        state.words[1] = untemper(0xFFFFFFFFu);
        // Index 0 means that the array is read as written here. An index at its end would
        // regenerate it first and lose the planted words.
        state.index = 0;
        EXPECT_EQ((descriptor.ops.*c.slot)(&state), c.expected);
        // One word skipped and one delivered.
        EXPECT_EQ(state.index, 2);
    }
    EXPECT_EQ(temper(untemper(0x12345678u)), 0x12345678u);
}

// Blocks of uneven sizes, crossing the array's regenerations, give the standard engine's
// words times 2^-32, in order, and leave the state where single draws continue it.
TEST_F(MersenneTwisterTest, BlocksOfUniformsFollowTheStandardEngine)
{
    use(rngInstallMt2002);
    descriptor.ops.seed32(&state, 4357);
    std::mt19937 reference(4357);
    std::vector<double> block(700);
    // The running totals are 1, 6, 134, 757, 1457, 1460 and 1716, so the block of 623 crosses the
    // array's end at 624 and the block of 700 crosses the next one at 1248. No size may exceed the
    // 700 places of the buffer.
    for (int64_t size : {1, 5, 128, 623, 700, 3, 256}) {
        // The fill function is looked up by the single-draw conversion it has to reproduce. A null
        // result means that there is none for that conversion, so a general caller has to test for
        // it.
        rngMtUniformFill(descriptor.ops.uniform)(&state, block.data(), size);
        for (int64_t i = 0; i < size; ++i) ASSERT_EQ(block[i], reference() * 0x1p-32) << size << " " << i;
    }
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(next(), reference()) << i;
    EXPECT_EQ(rngMtUniformFill(descriptor.ops.uniformAlternate), nullptr);  // another conversion
}

// A word of 0 inside a block is skipped as a single draw skips it: the block takes the
// next word, and the state moves one word further.
TEST_F(MersenneTwisterTest, BlocksOfUniformsSkipZeroWords)
{
    use(rngInstallMtHybrid);
    // The first word, one inside, and the last but one, which leaves a single word to complete the
    // block.
    for (int32_t zeroAt : {0, 5, MT_WORDS - 2}) {
        state.index = 0;
        // Word k comes out as k + 1, so the outputs are 1 to 624 and a lost or repeated word shows
        // at once. With zeroAt 5 the block must run 1 to 5, then 7 to 624.
        for (int32_t k = 0; k < MT_WORDS; ++k) state.words[k] = untemper(static_cast<uint32_t>(k + 1));
        state.words[zeroAt] = 0;
        std::vector<double> expected;
        for (uint32_t k = 1; k <= static_cast<uint32_t>(MT_WORDS); ++k)
            if (k != static_cast<uint32_t>(zeroAt + 1)) expected.push_back(k * 0x1p-32);
        std::vector<double> block(expected.size());
        rngMtUniformFill(descriptor.ops.uniform)(&state, block.data(), static_cast<int64_t>(block.size()));
        EXPECT_EQ(block, expected) << zeroAt;
        // The 623 results and the skipped word use up the array exactly, without a regeneration.
        EXPECT_EQ(state.index, MT_WORDS) << zeroAt;
    }
}

TEST_F(MersenneTwisterTest, ZeroSeedWordUnderThe1998RuleStillDraws)
{
    use(rngInstallMt1998);
    // The 64-bit seed itself is not 0, so the automatic seed is not taken, although the folded
    // word is 0.
    descriptor.ops.seed64(&state, (5ull << 32) | 5u);  // the halves cancel to the word 0
    std::vector<uint32_t> words(MT_WORDS, 0);
    // The congruence would leave only zeros, from which the recurrence yields nothing but zeros,
    // and a draw that skips zeros would never return. The top bit of the first word is set
    // instead.
    words[0] = 0x80000000u;
    expectSequence(referenceFromWords(words), 1000);
}

TEST_F(MersenneTwisterTest, StateFromBytes)
{
    use(rngInstallMt2002);
    std::vector<uint8_t> input(3000);
    // The pattern repeats after 256 bytes, which does not divide 1000. Byte 1000 would be 91 if
    // the load read on, but is 3 again when the input is repeated.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    // Seeding first gives the array known contents, so bytes that a load leaves alone can be
    // recognized.
    auto load = [&](int32_t length, uint64_t mode) {
        descriptor.ops.seed32(&state, 5489);
        return descriptor.ops.setStateFromBytes(&state, input.data(), length, mode);
    };
    auto bytes = [&]() { return reinterpret_cast<const uint8_t*>(state.words); };

    // Empty input returns 0 and leaves the seeded state as it was.
    EXPECT_EQ(load(0, 0), 0);
    expectSequence(std::mt19937(5489), 10);

    EXPECT_EQ(load(3000, 0), 2);
    // Of the 3000 bytes only the first 2496 fit the array; the rest is ignored.
    EXPECT_EQ(std::memcmp(bytes(), input.data(), MT_STATE_WORD_BYTES), 0);
    EXPECT_EQ(state.index, MT_WORDS);
    std::vector<uint32_t> words(MT_WORDS);
    std::memcpy(words.data(), input.data(), MT_STATE_WORD_BYTES);
    expectSequence(referenceFromWords(words), 1000);  // regenerated before the first draw

    // 2496 bytes take the input twice and then its first 496 bytes.
    EXPECT_EQ(load(1000, GEN_LOAD_REPEAT), 3);
    for (size_t i = 0; i < MT_STATE_WORD_BYTES; ++i) ASSERT_EQ(bytes()[i], input[i % 1000]) << i;

    EXPECT_EQ(load(5, GEN_LOAD_NO_PADDING), 1);
    // The text form of a freshly seeded engine begins with its array, which gives the words the
    // load started from.
    std::mt19937 seeded(5489);
    std::vector<uint32_t> before(MT_WORDS);
    std::stringstream text;
    text << seeded;
    for (uint32_t& w : before) text >> w;
    // Without padding only the 5 given bytes change. The second word is left half new and half
    // old, so the comparison goes by bytes.
    EXPECT_EQ(std::memcmp(bytes(), input.data(), 5), 0);
    EXPECT_EQ(std::memcmp(bytes() + 5, reinterpret_cast<const uint8_t*>(before.data()) + 5, MT_STATE_WORD_BYTES - 5),
              0);

    // Padding: the 5 bytes with three zero bytes above them, then each 64-bit word
    // the Murmur3 finalization of the one before.
    EXPECT_EQ(load(5, 0), 4);
    auto fmix = [](uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        return x ^ (x >> 33);
    };
    // Cleared first because only 5 bytes are copied in; the upper three have to be zero, as in the
    // loaded word.
    uint64_t expected = 0;
    std::memcpy(&expected, input.data(), 5);
    for (int j = 0; j < MT_WORDS / 2; ++j) {
        uint64_t word;
        std::memcpy(&word, bytes() + 8 * j, 8);
        ASSERT_EQ(word, expected) << j;
        expected = fmix(expected);
    }
    EXPECT_EQ(state.index, MT_WORDS);

    // 20 bytes: two whole words; word j + 2 is the mix of word j, and the incomplete
    // third input word is overwritten.
    EXPECT_EQ(load(20, 0), 4);
    uint64_t w[MT_WORDS / 2];
    std::memcpy(w, bytes(), sizeof w);
    EXPECT_EQ(std::memcmp(w, input.data(), 16), 0);
    // The distance between a word and its mix is the number of whole input words, here 2, so w[2]
    // = fmix(w[0]) and w[3] = fmix(w[1]). With 5 bytes the distance was 1.
    for (int j = 0; j + 2 < MT_WORDS / 2; ++j) ASSERT_EQ(w[j + 2], fmix(w[j])) << j;
}

TEST_F(MersenneTwisterTest, AllZeroBytesStillDraw)
{
    use(rngInstallMt2002);
    const std::vector<uint8_t> zeros(MT_STATE_WORD_BYTES, 0);
    descriptor.ops.seed32(&state, 1);
    EXPECT_EQ(descriptor.ops.setStateFromBytes(&state, zeros.data(), static_cast<int32_t>(zeros.size()), 0), 2);
    std::vector<uint32_t> words(MT_WORDS, 0);
    // The same repair as for a zero seed word, reached here through a load that returns the
    // ordinary result 2.
    words[0] = 0x80000000u;
    expectSequence(referenceFromWords(words), 1000);
}

// Loaded arrays whose read bits are all zero: only the low 31 bits of the first word,
// which the recurrence never reads, may be set. Both twisters would stall on them (the
// 32-bit one skipping zero words for ever, the 64-bit one delivering 0 for ever); the
// load sets the top bit of the first word instead, and the draws are those of the
// published generators from that array.
TEST_F(MersenneTwisterTest, ArraysWithoutReadBitsGetTheTopBitOfTheFirstWord)
{
    struct Load {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t mode;
        int32_t result;
    };
    std::vector<uint8_t> one(MT_STATE_WORD_BYTES, 0), unread(MT_STATE_WORD_BYTES, 0);
    one[0] = 1;
    unread[0] = unread[1] = unread[2] = 0xFF;
    // Leaves bit 31 clear, so the first word is 0x7FFFFFFF: all 31 unread bits set and none that
    // the recurrence reads.
    unread[3] = 0x7F;
    const Load loads[] = {
        {"byte 0 is 1", one, 0, 2},
        {"every unread bit", unread, 0, 2},
        {"one byte without padding over zeros", {1}, GEN_LOAD_NO_PADDING, 1},
    };
    // The wide method sees the same 2496 bytes as 312 words of 64 bits, the others as 624 words of
    // 32 bits.
    struct Method {
        const char* name;
        Installer install;
        bool wide;
    };
    const Method methods[] = {
        {"MT1998", rngInstallMt1998, false},
        {"MT32", rngInstallMt2002, false},
        {"MTHYBRID", rngInstallMtHybrid, false},
        {"MT64", genInstallMt64, true},
    };
    for (const Method& m : methods) {
        GeneratorDescriptor d;
        m.install(&d);
        for (const Load& load : loads) {
            SCOPED_TRACE(std::string(m.name) + ", " + load.name);
            // Raw bytes serve both state layouts, and the alignment suits the 64-bit words.
            alignas(8) uint8_t block[RNG_STATE_BLOCK_BYTES] = {};
            std::memcpy(block + MT_STATE_WORD_BYTES, &MT_WORDS, sizeof MT_WORDS);  // regenerate first
            if (m.wide) {
                const int32_t wideIndex = MT_WORDS / 2;
                // The index lies directly behind the words in both layouts but counts words of the
                // method's own width, so the wide end is 312.
                std::memcpy(block + MT_STATE_WORD_BYTES, &wideIndex, sizeof wideIndex);
            }
            ASSERT_EQ(d.ops.setStateFromBytes(block, load.bytes.data(), static_cast<int32_t>(load.bytes.size()),
                                              load.mode),
                      load.result);
            std::vector<uint8_t> expected(MT_STATE_WORD_BYTES, 0);
            std::copy(load.bytes.begin(), load.bytes.end(), expected.begin());
            // Byte 3 holds bit 31. That is the top bit of a 32-bit word, and in a 64-bit word the
            // lowest of the 33 bits the recurrence reads, so one expectation fits both widths.
            expected[3] |= 0x80;
            // Checked before any draw, which would not end without the repair.
            ASSERT_EQ(std::memcmp(block, expected.data(), MT_STATE_WORD_BYTES), 0);
            std::stringstream text;
            if (m.wide) {
                std::vector<uint64_t> words(MT_WORDS / 2);
                std::memcpy(words.data(), expected.data(), MT_STATE_WORD_BYTES);
                for (uint64_t w : words) text << w << ' ';
                // The position at the array's end makes the reference regenerate before its first
                // draw, as the block does.
                text << MT_WORDS / 2;
                std::mt19937_64 reference;
                text >> reference;
                ASSERT_TRUE(text);
                // The 64-bit generator delivers zero words, so the draws are compared directly,
                // without the skipping used for the 32-bit ones.
                for (int i = 0; i < 1000; ++i) ASSERT_EQ(d.ops.nextU64(block), reference()) << i;
            } else {
                std::vector<uint32_t> words(MT_WORDS);
                std::memcpy(words.data(), expected.data(), MT_STATE_WORD_BYTES);
                for (uint32_t w : words) text << w << ' ';
                text << MT_WORDS;
                std::mt19937 reference;
                text >> reference;
                ASSERT_TRUE(text);
                for (int i = 0; i < 1000; ++i) {
                    uint32_t want = 0;
                    while (want == 0) want = reference();
                    ASSERT_EQ(d.ops.nextU32(block), want) << i;
                }
            }
        }
    }
}

TEST_F(MersenneTwisterTest, InstallersWriteTheirIdentityAndNothingElse)
{
    struct Case {
        Installer install;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {rngInstallMt1998, "MT1998", "1998 32-bit Mersenne Twister"},
        {rngInstallMt2002, "MT32", "2002 32-bit Mersenne Twister"},
        {rngInstallMtHybrid, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister"},
    };
    for (const Case& c : cases) {
        // A filler other than zero makes visible any field or slot that the installer fails to
        // write.
        std::memset(&descriptor, 0xAB, sizeof descriptor);
        c.install(&descriptor);
        EXPECT_EQ(descriptor.nameCapacity, 16);
        EXPECT_EQ(descriptor.descriptionCapacity, 64);
        EXPECT_STREQ(descriptor.name, c.name);
        EXPECT_STREQ(descriptor.description, c.description);
        EXPECT_EQ(std::u16string(descriptor.wideName), mh::widen(c.name));
        // 624 words of 4 bytes make 2496 bytes or 19968 bits; the state size of 2500 adds the
        // 4-byte index.
        EXPECT_EQ(descriptor.stateWordBytes, 2496u);
        EXPECT_EQ(descriptor.stateBits, 19968);
        EXPECT_EQ(descriptor.outputBits, 32);
        EXPECT_EQ(descriptor.flags, 0x28AFu);
        EXPECT_EQ(descriptor.maxSeed, 0xFFFFFFFFu);
        EXPECT_EQ(descriptor.maxKey, 0xFFFFFFFFu);
        EXPECT_EQ(descriptor.ops.stateSize(), 2500u);
        // Slots the family leaves empty hold nothing of the earlier content.
        EXPECT_EQ(descriptor.ops.setPosition32, nullptr);
        EXPECT_EQ(descriptor.ops.setPosition64, nullptr);
        EXPECT_EQ(descriptor.ops.reserved20, nullptr);
        for (auto slot : {&GeneratorOps::uniform53Reject, &GeneratorOps::uniform53Odd, &GeneratorOps::uniform53Plus1,
                          &GeneratorOps::uniform53Plain, &GeneratorOps::uniform53Even, &GeneratorOps::uniform64Reject,
                          &GeneratorOps::uniform64Odd, &GeneratorOps::uniform64Plus1, &GeneratorOps::uniform64Plain,
                          &GeneratorOps::uniform64Raw, &GeneratorOps::uniformFull})
            EXPECT_EQ(descriptor.ops.*slot, nullptr);
        EXPECT_EQ(std::strlen(descriptor.name + std::strlen(c.name) + 1), 0u);  // zeros behind the name
    }
}

TEST_F(MersenneTwisterTest, InstallationAndSizeNotesPassWhenAllMessagesAreAsked)
{
    // Set before the installation, because installing already reports the description. The call to
    // stateSize() is made for its message alone, and the order of the two calls fixes the order of
    // the lines.
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"ALL");
    use(rngInstallMtHybrid);
    descriptor.ops.stateSize();
    const std::vector<mh::JournalLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, RNG_MSG_METHOD_DESCRIPTION);
    EXPECT_EQ(got[0].severity, RNG_SEV_NOTE);
    EXPECT_NE(got[0].text.find("Hybrid 1998/2002 32-bit Mersenne Twister"), std::string::npos);
    EXPECT_EQ(got[1].status, RNG_MSG_STATE_SIZE);
    EXPECT_NE(got[1].text.find("MTHYBRID"), std::string::npos);
    EXPECT_NE(got[1].text.find("2500"), std::string::npos);
}

std::string pairs32(std::initializer_list<std::pair<int, uint32_t>> elements)
{
    std::string line;
    char buffer[64];
    bool first = true;
    for (auto [i, v] : elements) {
        // The indent is three spaces before a line's first element and two between elements. The
        // index takes three places and the value eight, in hexadecimal without leading zeros.
        std::snprintf(buffer, sizeof buffer, "%s%3d: %8x", first ? "   " : "  ", i, v);
        line += buffer;
        first = false;
    }
    return line;
}

TEST_F(MersenneTwisterTest, DumpsPrintFourElementsALine)
{
    use(rngInstallMt2002);
    descriptor.ops.seed32(&state, 5489);
    const uint32_t* w = state.words;
    const std::string omitted = "        Further elements omitted.";

    descriptor.ops.dumpState32(&state, 6);
    std::vector<std::string> got = printed();
    // Six elements fill one line of four and one of two; the third line is the note about the
    // rest.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], pairs32({{0, w[0]}, {1, w[1]}, {2, w[2]}, {3, w[3]}}));
    EXPECT_EQ(got[1], pairs32({{4, w[4]}, {5, w[5]}}));
    EXPECT_EQ(got[2], omitted);

    struct Case {
        bool wide;
        int32_t count;
        size_t lines;
        bool omission;
    };
    // The 32-bit dump has 625 elements, the words and the index, so all of them need 157 lines.
    // 624 give 156 lines and the omission note, again 157. Larger counts are cut to 625, and
    // negative ones act like 0. The 64-bit dump is complete with 312 elements in 78 lines.
    const Case cases[] = {
        {false, 700, 157, false}, {false, 625, 157, false}, {false, 624, 157, true}, {false, 0, 1, true},
        {false, -5, 1, true},     {true, 312, 78, false},   {true, 1, 2, true},     {true, 0, 1, true},
    };
    for (const Case& c : cases) {
        // printed() would otherwise also return the lines of the case before.
        mh::clearJournal(journal());
        (c.wide ? descriptor.ops.dumpState64 : descriptor.ops.dumpState32)(&state, c.count);
        got = printed();
        ASSERT_EQ(got.size(), c.lines) << c.count;
        EXPECT_EQ(got.back() == omitted, c.omission) << c.count;
    }
    mh::clearJournal(journal());
    descriptor.ops.dumpState32(&state, 625);
    EXPECT_EQ(printed().back(), pairs32({{624, MT_WORDS}}));  // the index is the last element

    mh::clearJournal(journal());
    descriptor.ops.dumpState64(&state, 1);
    uint64_t first;
    // The first wide element is the first two words read as one 64-bit value, printed in sixteen
    // places.
    std::memcpy(&first, w, 8);
    char line[64];
    std::snprintf(line, sizeof line, "   %3d: %16llx", 0, static_cast<unsigned long long>(first));
    EXPECT_EQ(printed().front(), line);
}

TEST_F(MersenneTwisterTest, DumpsWithoutADefaultJournalPrintNothing)
{
    // Removed before the installation, so none of the calls that follow has a journal to write to.
    kernel.defaultJournal = nullptr;
    use(rngInstallMt2002);
    descriptor.ops.seed32(&state, 5489);
    descriptor.ops.dumpState32(&state, 10);
    descriptor.ops.dumpState64(&state, 10);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
