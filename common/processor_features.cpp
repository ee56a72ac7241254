// The processor-feature word: detection by CPUID and XGETBV, initialized once.
#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/processor_variants.h"

namespace {

constexpr unsigned LEAF_FEATURES = 1;
constexpr unsigned LEAF_EXTENDED = 7;
constexpr unsigned ECX_OSXSAVE = 1u << 27;
constexpr uint64_t XCR0_WIDE_STATE = 0x6;  // SSE and AVX register state

// The wide-vector bits: cleared when the generic builds are asked for.
constexpr uint32_t WIDE_BITS = ENG_CPU_AVX | ENG_CPU_F16C | ENG_CPU_FMA | ENG_CPU_AVX2 | ENG_CPU_AVX512F | ENG_CPU_OS_WIDE;

// Zero means not yet initialized; a detected word is never zero, since it carries
// ENG_CPU_INITIALIZED.
std::atomic<uint32_t> g_word{0};

// One row maps a CPUID register bit to a flag of the word; reg indexes the {b, c, d} arrays built
// in engDetectProcessorFeatures, so their order must match.
struct FeatureBit {
    unsigned reg;  // 0 EBX, 1 ECX, 2 EDX
    unsigned bit;
    uint32_t flag;
};
constexpr unsigned EBX = 0, ECX = 1, EDX = 2;

constexpr FeatureBit LEAF1_BITS[] = {
    {EDX, 26, ENG_CPU_SSE2},   {ECX, 0, ENG_CPU_SSE3},   {ECX, 9, ENG_CPU_SSSE3}, {ECX, 19, ENG_CPU_SSE41},
    {ECX, 20, ENG_CPU_SSE42},  {ECX, 23, ENG_CPU_POPCNT}, {ECX, 28, ENG_CPU_AVX},  {ECX, 29, ENG_CPU_F16C},
    {ECX, 12, ENG_CPU_FMA},    {ECX, 30, ENG_CPU_RDRAND},
};
constexpr FeatureBit LEAF7_BITS[] = {
    {EBX, 5, ENG_CPU_AVX2}, {EBX, 3, ENG_CPU_BMI1}, {EBX, 16, ENG_CPU_AVX512F}, {EBX, 8, ENG_CPU_BMI2},
};

// For {ECX, 28, ENG_CPU_AVX} this tests bit 28 of regs[1] and, if it is set, adds 0x40 to the
// word.
template <std::size_t N>
uint32_t collect(const FeatureBit (&bits)[N], const unsigned (&regs)[3])
{
    uint32_t word = 0;
    for (const FeatureBit& b : bits) {
        if (regs[b.reg] & (1u << b.bit)) word |= b.flag;
    }
    return word;
}

// XGETBV faults unless the system has enabled it, so the OSXSAVE bit must be tested before this is
// called.
uint64_t readXcr0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

bool genericRequested()
{
    const char* value = std::getenv("VARNIX_GENERIC");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

uint32_t engDetectProcessorFeatures()
{
    uint32_t word = ENG_CPU_INITIALIZED;
    unsigned a, b, c, d;
    // Without leaf 1 only the initialized mark is returned, which makes the stubs pick the generic
    // builds.
    if (!__get_cpuid(LEAF_FEATURES, &a, &b, &c, &d)) return word;
    const unsigned leaf1[3] = {b, c, d};
    word |= collect(LEAF1_BITS, leaf1);
    // Both state bits are needed: an XCR0 of 0x7 passes, while 0x3 masks to 0x2 and leaves the
    // flag clear.
    if ((c & ECX_OSXSAVE) && (readXcr0() & XCR0_WIDE_STATE) == XCR0_WIDE_STATE) word |= ENG_CPU_OS_WIDE;
    // When leaf 7 is not supported its flags stay clear, AVX2 among them, so the full set cannot
    // be complete.
    if (__get_cpuid_count(LEAF_EXTENDED, 0, &a, &b, &c, &d)) {
        const unsigned leaf7[3] = {b, c, d};
        word |= collect(LEAF7_BITS, leaf7);
    }
    return word;
}

uint32_t engProcessorFeatures()
{
    uint32_t word = g_word.load(std::memory_order_acquire);
    if (word != 0) return word;
    // Concurrent first calls compute the same word; whichever store lands is right.
    word = engDetectProcessorFeatures();
    // The SSE, POPCNT and BMI bits remain, but engHasFullVectorSet fails without the wide ones.
    if (genericRequested()) word &= ~WIDE_BITS;
    g_word.store(word, std::memory_order_release);
    return word;
}

uint32_t engSetProcessorFeatures(uint32_t word)
{
    // Zero is stored unmarked, so the next read detects again and rereads the environment. The
    // returned word may itself be zero, and passing it back restores that state.
    return g_word.exchange(word == 0 ? 0 : word | ENG_CPU_INITIALIZED, std::memory_order_acq_rel);
}
