// The processor-feature word and the dispatch rule of the variant functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/processor_variants.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"
#include "tests/support/variant_agreement.h"

namespace {

TEST(ProcessorFeatures, DetectionMatchesTheCompilersOwnProbe)
{
    const uint32_t word = engDetectProcessorFeatures();
    EXPECT_TRUE(word & ENG_CPU_INITIALIZED);
    EXPECT_TRUE(word & ENG_CPU_SSE2);  // every x86-64 processor
    struct Probe {
        uint32_t bit;
        bool present;
    };
    // __builtin_cpu_supports reads CPUID on its own; for the wide features it also asks
    // whether the system saves the wide registers, as the word's AVX use does.
    const Probe probes[] = {
        {ENG_CPU_SSE3, __builtin_cpu_supports("sse3") != 0},   {ENG_CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0},
        {ENG_CPU_SSE41, __builtin_cpu_supports("sse4.1") != 0}, {ENG_CPU_SSE42, __builtin_cpu_supports("sse4.2") != 0},
        {ENG_CPU_POPCNT, __builtin_cpu_supports("popcnt") != 0}, {ENG_CPU_BMI1, __builtin_cpu_supports("bmi") != 0},
        {ENG_CPU_BMI2, __builtin_cpu_supports("bmi2") != 0},
    };
    for (const Probe& p : probes) EXPECT_EQ((word & p.bit) != 0, p.present) << std::hex << p.bit;
    const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(wide, (word & (ENG_CPU_AVX2 | ENG_CPU_FMA | ENG_CPU_OS_WIDE)) ==
                        (ENG_CPU_AVX2 | ENG_CPU_FMA | ENG_CPU_OS_WIDE));
}

TEST(ProcessorFeatures, DispatchRuleNeedsEveryBitOfTheFullSet)
{
    struct Case {
        uint32_t word;
        bool full;
    };
    const Case cases[] = {
        {ENG_CPU_FULL_VECTOR_SET, true},
        {ENG_CPU_FULL_VECTOR_SET | ENG_CPU_AVX512F | ENG_CPU_RDRAND, true},
        {ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2, false},
        {ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_FMA, false},
        {ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_OS_WIDE, false},
        {ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_BMI2, false},
        {ENG_CPU_SSE2 | ENG_CPU_SSE3 | ENG_CPU_SSSE3 | ENG_CPU_SSE41 | ENG_CPU_SSE42 | ENG_CPU_POPCNT, false},
        {0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engHasFullVectorSet(c.word), c.full) << std::hex << c.word;
        FeatureWordScope scope(c.word | ENG_CPU_INITIALIZED);
        EXPECT_EQ(engUseFullVariant(), c.full) << std::hex << c.word;
    }
}

TEST(ProcessorFeatures, TheWordIsInitializedOnFirstRead)
{
    FeatureWordScope scope(0);
    const uint32_t word = engProcessorFeatures();
    EXPECT_TRUE(word & ENG_CPU_INITIALIZED);
    EXPECT_EQ(engProcessorFeatures(), word);
}

TEST(ProcessorFeatures, EnvironmentForcesTheGenericBuilds)
{
    const char* before = std::getenv("VARNIX_GENERIC");
    const std::string saved = before ? before : "";
    struct Case {
        const char* value;
        bool generic;
    };
    const Case cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    const bool wide = fullBuildRuns();
    for (const Case& c : cases) {
        setenv("VARNIX_GENERIC", c.value, 1);
        FeatureWordScope scope(0);
        EXPECT_EQ(engUseFullVariant(), wide && !c.generic) << c.value;
        // Read once: a later change of the variable does not move the choice.
        setenv("VARNIX_GENERIC", c.generic ? "0" : "1", 1);
        EXPECT_EQ(engUseFullVariant(), wide && !c.generic) << c.value;
    }
    if (before) {
        setenv("VARNIX_GENERIC", saved.c_str(), 1);
    } else {
        unsetenv("VARNIX_GENERIC");
    }
}

// Sixteen values whose sum depends on the lane width: the generic build adds x[0], x[8],
// x[16] and x[24] in one lane (1e16 + 1 rounds back to 1e16, then cancels to 0), the
// full build keeps x[8] in a lane of its own (1).
TEST(ProcessorFeatures, StubCallsTheBuildTheWordChooses)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    alignas(64) double x[32] = {};
    x[0] = 1e16;
    x[8] = 1.0;
    x[16] = -1e16;
    ASSERT_EQ(generic::numSum(x, 32), 0.0);
    ASSERT_EQ(full::numSum(x, 32), 1.0);
    {
        FeatureWordScope scope(ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2);
        EXPECT_EQ(numSum(x, 32), 0.0);
    }
    {
        FeatureWordScope scope(ENG_CPU_FULL_VECTOR_SET);
        EXPECT_EQ(numSum(x, 32), 1.0);
    }
}

}  // namespace
