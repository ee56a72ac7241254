// The two builds of the 32-bit Mersenne Twister draws deliver the same numbers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <type_traits>

#include "random/mersenne_twister.h"
#include "random/variants.h"
#include "tests/support/variant_agreement.h"

namespace {

// The 2002 seeding rule, written out here.
MtState seeded(uint32_t seed, int32_t index)
{
    MtState s{};
    s.words[0] = seed;
    // Unsigned arithmetic wraps modulo 2^32, and each word needs the one before it: seed 1 gives
    // word 1 = 1812433253 * (1 ^ 0) + 1 = 1812433254.
    for (uint32_t k = 1; k < MT_WORDS; ++k) s.words[k] = 1812433253u * (s.words[k - 1] ^ (s.words[k - 1] >> 30)) + k;
    s.index = index;
    return s;
}

using Draw = uint64_t (*)(void*);

// Gives draws of different return types one signature, so that a single table and loop can hold
// them all.
template <auto F>
uint64_t bits(void* state)
{
    const auto value = F(state);
    // The type compared must be const double because value is declared const; a plain double would
    // not match, and uniforms below 1 would all be cast to 0.
    if constexpr (std::is_same_v<decltype(value), const double>) {
        return std::bit_cast<uint64_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

struct DrawPair {
    const char* name;
    Draw generic;
    Draw full;
};

const DrawPair DRAWS[] = {
    {"nextU32", bits<generic::rngMtNextU32>, bits<full::rngMtNextU32>},
    {"nextU64", bits<generic::rngMtNextU64>, bits<full::rngMtNextU64>},
    {"uniform", bits<generic::rngMtUniform>, bits<full::rngMtUniform>},
    {"uniformAlternate", bits<generic::rngMtUniformAlternate>, bits<full::rngMtUniformAlternate>},
    {"uniformHalf", bits<generic::rngMtUniformHalf>, bits<full::rngMtUniformHalf>},
    {"uniformPlus1", bits<generic::rngMtUniformPlus1>, bits<full::rngMtUniformPlus1>},
    {"uniformEven", bits<generic::rngMtUniformEven>, bits<full::rngMtUniformEven>},
};

TEST(RandomVariants, DrawsAreIdentical)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    struct Case {
        const char* name;
        MtState state;
    };
    MtState withZeros = seeded(7, 600);
    // The zeros start at the state's index, 600, so the first draws run into them.
    for (int k = 600; k < 610; ++k) withZeros.words[k] = 0;  // tempered zeros are skipped
    const Case cases[] = {
        {"fresh", seeded(5489, MT_WORDS)},
        {"mid-block", seeded(1, 300)},
        {"index past the end", seeded(42, 5000)},
        {"negative index", seeded(42, -3)},
        {"zero words", withZeros},
    };
    constexpr int DRAWS_PER_CASE = 3 * MT_WORDS + 17;
    for (const Case& c : cases) {
        for (const DrawPair& d : DRAWS) {
            // Each pair starts from its own copies, so no draw function sees a state moved on by
            // another.
            MtState g = c.state, f = c.state;
            for (int i = 0; i < DRAWS_PER_CASE; ++i) {
                ASSERT_EQ(d.generic(&g), d.full(&f)) << c.name << " " << d.name << " draw " << i;
            }
            // Equal numbers are not enough: the words and the index left behind must agree too, or
            // later draws could part.
            EXPECT_EQ(std::memcmp(&g, &f, sizeof g), 0) << c.name << " " << d.name;
        }
    }
}

TEST(RandomVariants, FullBuildMatchesTheStandardEngine)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    MtState s = seeded(5489, MT_WORDS);
    std::mt19937 reference(5489);
    for (int i = 0; i < 10 * MT_WORDS; ++i) {
        uint32_t expected;
        // The standard engine can deliver 0 while nextU32 skips it, so zeros are dropped here to
        // keep both sequences in step.
        do expected = static_cast<uint32_t>(reference());
        while (expected == 0);
        ASSERT_EQ(full::rngMtNextU32(&s), expected) << i;
    }
}

}  // namespace
