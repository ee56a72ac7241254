/*
 * Checks the RDRAND family with and without the processor instruction. The family keeps no state,
 * so its operations are called with a null pointer throughout. The missing instruction is
 * simulated by replacing the fixture kernel's querySystem hook, which must happen before the
 * availability check or method choice that is meant to see it. Results that need real hardware are
 * checked only where the processor has the instruction.
 */
#include <cstring>

#include "random/primitives.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

// A host whose process record says the processor has no random-number instruction.
Status hostWithoutInstruction(int32_t kind, void* out, uint32_t flags)
{
    // Only the exact process query is answered here; other kinds or flags go on to mh::kernel(),
    // so the rest of the host behaves as usual.
    if (kind != QUERY_PROCESS || flags != QUERY_PROCESS_FLAGS) return mh::kernel()->querySystem(kind, out, flags);
    // An all-zero record has no feature bit set, and the zero status reports the query as
    // successful.
    std::memset(out, 0, PROCESS_RECORD_BYTES);
    return 0;
}

class HardwareTest : public RandomTest {
protected:
    GeneratorDescriptor rdrand() { return rngtest::installed(genInstallRdrand); }
};

TEST_F(HardwareTest, DescriptorHasNoStateSeedOrKey)
{
    // Zero output bits make expectFamilyRow treat the family as wide, so it expects the 64-bit
    // rejecting conversion as the uniform.
    rngtest::expectFamilyRow({genInstallRdrand, "RDRAND", "Intel RDRAND", 0x3801, 0, 0, 0, 0, 0});
    const GeneratorDescriptor d = rdrand();
    EXPECT_EQ(d.ops.setPosition64, nullptr);
    EXPECT_EQ(d.ops.uniformAlternate, nullptr);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // With no state to change, loading, seeding, keying, counting and stirring each report 0 and
    // must not touch the null pointer.
    EXPECT_EQ(d.ops.setStateFromBytes(nullptr, bytes, 4, 0), 0);
    EXPECT_EQ(d.ops.seed32(nullptr, 5), 0);
    EXPECT_EQ(d.ops.seed64(nullptr, 5), 0);
    EXPECT_EQ(d.ops.seedFromDouble(nullptr, 5.0), 0);
    EXPECT_EQ(d.ops.setKey32(nullptr, 5), 0);
    EXPECT_EQ(d.ops.setKey64(nullptr, 5), 0);
    EXPECT_EQ(d.ops.setCounter32(nullptr, 5), 0);
    EXPECT_EQ(d.ops.setCounter64(nullptr, 5), 0);
    EXPECT_EQ(d.ops.stir(nullptr, 5.0), 0);
    mh::clearJournal(journal());
    d.ops.dumpState32(nullptr, 10);
    d.ops.dumpState64(nullptr, -1);
    EXPECT_TRUE(printed().empty());
}

TEST_F(HardwareTest, WithoutTheInstructionEveryDrawIsZero)
{
    kernel.querySystem = hostWithoutInstruction;
    ASSERT_EQ(rngRdrandAvailable(), 0);
    const GeneratorDescriptor d = rdrand();
    struct Case {
        const char* name;
        double (*convert)(void*);
        double expected;
    };
    // A draw of 0 leaves just the offset each conversion adds: none for plain, half a step (2^-33)
    // for 32 half, one step (2^-53 or 2^-64) for odd and plus1.
    const Case cases[] = {
        {"32 plain", d.ops.uniform32Plain, 0.0},     {"32 half", d.ops.uniform32Half, 0x1p-33},
        {"32 plus1", d.ops.uniform32Plus1, 0x1p-32}, {"32 even", d.ops.uniform32Even, 0.0},
        {"32 reject", d.ops.uniform32Reject, 0.0},   {"53 plain", d.ops.uniform53Plain, 0.0},
        {"53 odd", d.ops.uniform53Odd, 0x1p-53},     {"53 plus1", d.ops.uniform53Plus1, 0x1p-53},
        {"53 even", d.ops.uniform53Even, 0.0},       {"53 reject", d.ops.uniform53Reject, 0.0},
        {"64 plain", d.ops.uniform64Plain, 0.0},     {"64 raw", d.ops.uniform64Raw, 0.0},
        {"64 odd", d.ops.uniform64Odd, 0x1p-64},     {"64 plus1", d.ops.uniform64Plus1, 0x1p-64},
        {"full", d.ops.uniformFull, 0.0},
        // The family's uniform gives up after a bounded number of draws, inside (0, 1).
        {"uniform", d.ops.uniform, 0x1p-64},
    };
    for (const Case& c : cases) EXPECT_EQ(c.convert(nullptr), c.expected) << c.name;
    EXPECT_EQ(d.ops.nextU32(nullptr), 0u);
    EXPECT_EQ(d.ops.nextU64(nullptr), 0u);
}

TEST_F(HardwareTest, MethodChoiceKeepsTheHardwareOnlyWithTheInstruction)
{
    GeneratorDescriptor d;
    const Status status = rngChooseMethod("HARDWARE", -1, &d, 0);
    if (rngtest::processorHasInstruction()) {
        EXPECT_EQ(status, 0u);
        EXPECT_STREQ(d.name, "RDRAND");
        const double u = d.ops.uniform(nullptr);
        EXPECT_GT(u, 0.0);
        EXPECT_LT(u, 1.0);
        // Two independent 64-bit draws coincide with probability 2^-64, so equality points to a
        // stuck source.
        EXPECT_NE(d.ops.nextU64(nullptr), d.ops.nextU64(nullptr));
    }
    // From here on the outcome is the same on every processor, as the choice sees the simulated
    // host.
    kernel.querySystem = hostWithoutInstruction;
    for (const char* keyword : {"RDRAND", "TRNG", "HARD", "HARDWARE"}) {
        // The refusal still fills the descriptor: the caller gets a message and MTHYBRID as a
        // usable method.
        EXPECT_EQ(rngChooseMethod(keyword, -1, &d, 0), RNG_MSG_METHOD_UNAVAILABLE) << keyword;
        EXPECT_STREQ(d.name, "MTHYBRID") << keyword;
    }
    // The software families with states that cannot be loaded stay available.
    for (const char* keyword : {"XORGENS", "TRESKA"}) {
        EXPECT_EQ(rngChooseMethod(keyword, -1, &d, 0), 0u) << keyword;
        EXPECT_STREQ(d.name, keyword);
    }
}

}  // namespace
