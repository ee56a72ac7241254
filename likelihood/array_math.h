// The array primitives of the row kernel (likelihood/block_kernel.h): the guarded
// exponential and log1p over arrays of doubles. Two builds (see
// common/processor_variants.h): the generic one element by element in plain scalar
// code, the full one four elements at once with Highway's vector exponential and log1p;
// their results may differ in the last bits.
#pragma once
#include <cstdint>

// out[i] = E(t[i]), the guarded exponential (likGuardedExp): 0 below LIK_EXP_UNDERFLOW,
// MISSING_DOT above LIK_EXP_OVERFLOW, for n arguments none of which is NaN. out may be t.
void likArrayGuardedExp(const double* t, double* out, int32_t n);

// out[i] = log1p(x[i]) for n arguments, each finite and at least 0. out may be x.
void likArrayLog1p(const double* x, double* out, int32_t n);

// The two builds the functions above choose between (tests call them directly).
#define LIK_ARRAY_VARIANT_FUNCTIONS                                   \
    void likArrayGuardedExp(const double* t, double* out, int32_t n); \
    void likArrayLog1p(const double* x, double* out, int32_t n);
namespace generic {
LIK_ARRAY_VARIANT_FUNCTIONS
}
namespace full {
LIK_ARRAY_VARIANT_FUNCTIONS
}
#undef LIK_ARRAY_VARIANT_FUNCTIONS
