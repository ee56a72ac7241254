// Both builds of the random-number functions that exist in two processor variants (see
// common/processor_variants.h): the draws of the 32-bit Mersenne Twister family, each
// taking the family's state block. Tests call the builds directly to compare them.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"

#define RNG_VARIANT_FUNCTIONS                    \
    uint32_t rngMtNextU32(void* state);          \
    uint64_t rngMtNextU64(void* state);          \
    double rngMtUniform(void* state);            \
    void rngMtUniforms(void* state, double* out, int64_t count); \
    double rngMtUniformAlternate(void* state);   \
    double rngMtUniformHalf(void* state);        \
    double rngMtUniformPlus1(void* state);       \
    double rngMtUniformEven(void* state);

namespace generic {
RNG_VARIANT_FUNCTIONS
}
namespace full {
RNG_VARIANT_FUNCTIONS
}
#undef RNG_VARIANT_FUNCTIONS
