// The processor-feature word and the two builds of a variant function.
//
// A variant function exists twice, compiled from one source: a generic build for any
// x86-64 processor, and a full build for processors with the full vector feature set
// (at least AVX2 and FMA). Its source wraps the function in VARNIX_VARIANT_BEGIN ...
// VARNIX_VARIANT_END, after all its includes. The subsystem's own object library compiles
// the file as usual, which puts the function in namespace `generic`; the CMake function
// varnix_variant_sources compiles the same file again with VARNIX_FULL_VARIANT defined,
// which puts it in namespace `full` and compiles the region for AVX2 and FMA. Only the
// region takes the wide target: inline functions and templates defined before it (the
// standard library's, the project's headers') keep their generic code, so no copy with
// wide instructions can stand in for a generic one at link time.
//
// Inside the region, common/variant_vectors.h gives the build's vector of doubles.
// Functions with one build and the stubs follow the region under
// #ifndef VARNIX_FULL_VARIANT, so that one file holds both builds and the stub.
//
// A dispatch stub picks one build at each call:
//     double numSum(const double* x, int n) { return VARNIX_DISPATCH(numSum)(x, n); }
// It reads the processor-feature word, which the first read initializes from CPUID.
//
// Both builds perform the same computation. Contraction stays off in both (no fused
// multiply-add unless written), so they differ only where a sum is accumulated in vector
// lanes: the full build's lanes are twice as wide, and the last bits of such sums may
// differ.
//
// Setting the environment variable VARNIX_GENERIC to anything but "" or "0" makes every
// stub pick the generic build: it is read once, when the word is initialized, and clears
// the wide-vector bits of the word. Tests set the word directly.
#pragma once
#include <cstdint>

// The processor-feature word. Bit assignment (CPUID leaf 1 ECX/EDX, leaf 7 EBX, XGETBV):
inline constexpr uint32_t ENG_CPU_SSE2 = 0x1;          // leaf 1 EDX 26
inline constexpr uint32_t ENG_CPU_SSE3 = 0x2;          // leaf 1 ECX 0
inline constexpr uint32_t ENG_CPU_SSSE3 = 0x4;         // leaf 1 ECX 9
inline constexpr uint32_t ENG_CPU_SSE41 = 0x8;         // leaf 1 ECX 19
inline constexpr uint32_t ENG_CPU_SSE42 = 0x10;        // leaf 1 ECX 20
inline constexpr uint32_t ENG_CPU_POPCNT = 0x20;       // leaf 1 ECX 23
inline constexpr uint32_t ENG_CPU_AVX = 0x40;          // leaf 1 ECX 28
inline constexpr uint32_t ENG_CPU_F16C = 0x80;         // leaf 1 ECX 29
inline constexpr uint32_t ENG_CPU_FMA = 0x100;         // leaf 1 ECX 12
inline constexpr uint32_t ENG_CPU_AVX2 = 0x200;        // leaf 7 EBX 5
inline constexpr uint32_t ENG_CPU_BMI1 = 0x400;        // leaf 7 EBX 3
inline constexpr uint32_t ENG_CPU_AVX512F = 0x800;     // leaf 7 EBX 16 (not needed)
inline constexpr uint32_t ENG_CPU_BMI2 = 0x1000;       // leaf 7 EBX 8
inline constexpr uint32_t ENG_CPU_RDRAND = 0x2000;     // leaf 1 ECX 30 (not needed)
inline constexpr uint32_t ENG_CPU_OS_WIDE = 0x10000;   // the system saves the 256-bit registers (XCR0 bits 1, 2)
inline constexpr uint32_t ENG_CPU_INITIALIZED = 0x80000000;

// The full vector feature set: every bit of the mask must be present.
inline constexpr uint32_t ENG_CPU_FULL_VECTOR_SET = 0x117FF;
static_assert(ENG_CPU_FULL_VECTOR_SET ==
              (ENG_CPU_SSE2 | ENG_CPU_SSE3 | ENG_CPU_SSSE3 | ENG_CPU_SSE41 | ENG_CPU_SSE42 | ENG_CPU_POPCNT |
               ENG_CPU_AVX | ENG_CPU_F16C | ENG_CPU_FMA | ENG_CPU_AVX2 | ENG_CPU_BMI1 | ENG_CPU_BMI2 | ENG_CPU_OS_WIDE));

// The word of this processor as CPUID and XGETBV report it, ENG_CPU_INITIALIZED set.
uint32_t engDetectProcessorFeatures();
// The processor-feature word, initialized on the first call: the detected word, with the
// wide-vector bits cleared when VARNIX_GENERIC asks for the generic builds.
uint32_t engProcessorFeatures();
// Replaces the word (ENG_CPU_INITIALIZED is added) and returns the previous one, for
// tests; 0 makes the next read initialize it again.
uint32_t engSetProcessorFeatures(uint32_t word);

inline constexpr bool engHasFullVectorSet(uint32_t word)
{
    return (word & ENG_CPU_FULL_VECTOR_SET) == ENG_CPU_FULL_VECTOR_SET;
}

// The dispatch rule: whether the stubs call the full builds.
inline bool engUseFullVariant()
{
    return engHasFullVectorSet(engProcessorFeatures());
}

#define VARNIX_DISPATCH(function) (engUseFullVariant() ? full::function : generic::function)

#if defined(VARNIX_FULL_VARIANT) && defined(__clang__)
// Clang (the fuzz build) has no target pragma; it gives each function of the region the
// target attribute instead.
#define VARNIX_VARIANT full
#define VARNIX_VARIANT_BEGIN                                                                                  \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,bmi,bmi2,f16c,popcnt\"))), apply_to = function)") \
    namespace full {
#define VARNIX_VARIANT_END \
    }                      \
    _Pragma("clang attribute pop")
#elif defined(VARNIX_FULL_VARIANT)
#define VARNIX_VARIANT full
#define VARNIX_VARIANT_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,bmi,bmi2,f16c,popcnt\")") namespace full {
#define VARNIX_VARIANT_END \
    }                      \
    _Pragma("GCC pop_options")
#else
#define VARNIX_VARIANT generic
#define VARNIX_VARIANT_BEGIN namespace generic {
#define VARNIX_VARIANT_END }
#endif
