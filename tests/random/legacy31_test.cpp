/*
 * Checks the TRESKA family, a multiplicative congruence modulo the prime 2^31-1 whose state is one
 * 32-bit word. Draws are compared with the same recurrence computed in 64-bit arithmetic. The
 * conversions are tested at chosen outputs by stepping the recurrence backwards, with a modular
 * inverse, to the state that produces them. Zero must never become the state, since multiplication
 * would keep it there, so the seeds that reduce to it get their own test.
 */
#include <cstdint>

#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using Legacy31Test = RandomTest;

constexpr uint64_t kModulus = 2147483647;  // 2^31 - 1
constexpr uint64_t kMultiplier = 397204094;

uint64_t powMod(uint64_t base, uint64_t e)
{
    uint64_t r = 1;
    // Squares the base once per bit of e and multiplies it in where the bit is set: e = 5 gives
    // base * base^4. Reducing the base first keeps each product below 2^62, inside 64 bits.
    for (base %= kModulus; e; e >>= 1, base = base * base % kModulus)
        if (e & 1) r = r * base % kModulus;
    return r;
}

// The state whose next step gives y: y / a modulo the prime, by Fermat's inverse.
uint32_t before(uint64_t y) { return static_cast<uint32_t>(y * powMod(kMultiplier, kModulus - 2) % kModulus); }

GeneratorDescriptor treska() { return rngtest::installed(genInstallTreska); }

TEST_F(Legacy31Test, DescriptorNamesTheMethodByItsKeyword)
{
    // A nonzero word size: the method needs no processor instruction.
    rngtest::expectFamilyRow({genInstallTreska, "TRESKA", "", 0x80A, 4, 31, UINT32_MAX, 0, 4});
    const GeneratorDescriptor d = treska();
    EXPECT_NE(d.ops.uniformAlternate, nullptr);
    EXPECT_EQ(d.ops.uniform53Plain, nullptr);
    uint32_t x = 9;
    // Loading is refused with -1 when bytes are given, and an empty load gives 0; the word must
    // come out of both unchanged.
    EXPECT_EQ(d.ops.setStateFromBytes(&x, &x, 4, 0), -1);
    EXPECT_EQ(d.ops.setStateFromBytes(&x, &x, 0, 0), 0);
    EXPECT_EQ(x, 9u);
}

TEST(Legacy31, DrawsFollowTheCongruence)
{
    const GeneratorDescriptor d = treska();
    uint32_t x = 0;
    d.ops.seed32(&x, 1);
    // From state 1 the first step yields the multiplier itself.
    EXPECT_EQ(d.ops.nextU32(&x), kMultiplier);
    d.ops.seed32(&x, 1);
    EXPECT_EQ(d.ops.uniformAlternate(&x), 397204094.0 / 2147483647.0);
    d.ops.seed32(&x, 0xFFFFFFFFu);  // congruent to 1
    EXPECT_EQ(d.ops.nextU32(&x), kMultiplier);
    d.ops.seed32(&x, 1);
    // One 64-bit value takes two steps, the first in the high half; the second is the multiplier
    // squared modulo the prime.
    EXPECT_EQ(d.ops.nextU64(&x), (kMultiplier << 32) | 2083249653u);
    EXPECT_EQ(kMultiplier * kMultiplier % kModulus, 2083249653u);
    // Each half is below 2^31, so bits 63 and 31 stay clear.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(d.ops.nextU64(&x) & 0x8000000080000000ull, 0u);
    // Against the plain congruence over many steps.
    uint64_t expected = 12345;
    d.ops.seed32(&x, 12345);
    for (int i = 0; i < 1000; ++i) {
        expected = expected * kMultiplier % kModulus;
        ASSERT_EQ(d.ops.nextU32(&x), expected) << i;
    }
}

TEST(Legacy31, ConversionsScaleByTheModulus)
{
    const GeneratorDescriptor d = treska();
    struct Case {
        const char* name;
        double (*convert)(void*);
        uint64_t next;
        double expected;
    };
    // The divisor is 2^31-1 and not a power of two, so plus1 reaches 1.0 at the largest draw,
    // 2^31-2. The even conversion raises the odd 2147483645 to 2147483646.
    const Case cases[] = {
        {"plus1 of 2^31-2", d.ops.uniform32Plus1, kModulus - 1, 1.0},
        {"even of 2^31-3", d.ops.uniform32Even, kModulus - 2, 2147483646.0 / 2147483647.0},
        {"half of 1", d.ops.uniform32Half, 1, 1.5 / 2147483647.0},
        {"plain of 5", d.ops.uniform32Plain, 5, 5.0 / 2147483647.0},
        {"reject of 7", d.ops.uniform32Reject, 7, 7.0 / 2147483647.0},
    };
    for (const Case& c : cases) {
        uint32_t x = before(c.next);
        EXPECT_EQ(c.convert(&x), c.expected) << c.name;
    }
}

TEST(Legacy31, SeedsThatWouldZeroTheStateAreMappedToOne)
{
    const GeneratorDescriptor d = treska();
    uint32_t x = 0;
    // These are one and two times the modulus, so both reduce to 0; state 1 takes its place, and
    // the next draw is the multiplier.
    for (uint32_t seed : {0x7FFFFFFFu, 0xFFFFFFFEu}) {
        d.ops.seed32(&x, seed);
        EXPECT_EQ(d.ops.nextU32(&x), kMultiplier) << seed;
    }
    d.ops.seed64(&x, 0x7FFFFFFFull);
    EXPECT_EQ(x, 1u);
    d.ops.seedFromDouble(&x, 2147483647.0);
    EXPECT_EQ(x, 1u);
    d.ops.seed32(&x, 0x7FFFFFFFu);
    EXPECT_GT(d.ops.uniform(&x), 0.0);
}

TEST_F(Legacy31Test, DumpsShowTheOneWord)
{
    const GeneratorDescriptor d = treska();
    uint32_t x = 0xBEEF;
    d.ops.dumpState32(&x, 4);
    d.ops.dumpState64(&x, 4);
    d.ops.dumpState64(&x, 0);
    EXPECT_EQ(printed(), std::vector<std::string>{"     0:     beef"});
    d.ops.dumpState64(&x, -1);
    // The journal is not cleared in between, so this is the total of all four dumps: one line from
    // the first three and one from the count of -1.
    EXPECT_EQ(printed().size(), 2u);
}

}  // namespace
