// The array primitives of the row kernel (likelihood/block_kernel.h): the guarded
// exponential, log1p, the clamped logarithm, log(1 - e^x), the normal distribution's
// log tails and its distribution function over arrays of doubles. Two builds (see
// common/processor_variants.h): the generic one element by element in plain scalar
// code, the full one four elements at once with Highway's vector exponential, log1p and log;
// their results may differ in the last bits.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>

// The number of values before the first NaN (missing or not) of x[0..n). The common
// case, none, is told by one pass of integer operations that vectorizes and raises no
// floating-point flag: |x| above the exponent's bits (a NaN) turns on the sign bit of
// their difference.
inline int32_t likArrayFirstNaN(const double* x, int32_t n)
{
    constexpr uint64_t exponent = 0x7FF0000000000000ull, magnitude = 0x7FFFFFFFFFFFFFFFull;
    uint64_t any = 0;
    for (int32_t i = 0; i < n; ++i) any |= exponent - (std::bit_cast<uint64_t>(x[i]) & magnitude);
    if (!(any >> 63)) return n;
    return static_cast<int32_t>(std::find_if(x, x + n, [](double v) { return v != v; }) - x);
}

// out[i] = E(t[i]), the guarded exponential (likGuardedExp): 0 below LIK_EXP_UNDERFLOW,
// MISSING_DOT above LIK_EXP_OVERFLOW and for NaN, for n arguments. out may be t.
void likArrayGuardedExp(const double* t, double* out, int32_t n);

// out[i] = log1p(x[i]) for n arguments, each finite and at least 0. out may be x.
void likArrayLog1p(const double* x, double* out, int32_t n);

// out[i] = lg(x[i]), the clamped logarithm (numClampedLog at epsilon) of n arguments.
// out may be x.
void likArrayClampedLog(const double* x, double* out, int32_t n, double epsilon);

// The log-sum-exp over K components of n rows, as likSumComponents forms it for one row
// (likelihood/mixture_sum.h): with lambda_k = logPrior[k] + logDensity[k][i] and the
// first largest of them on top, relative[k][i] = E(lambda_k - lambda_top) (exactly 1 on
// top), others[i] their sum but the top's, logLik[i] = lambda_top + log1p(others[i]).
// No logDensity is NaN.
void likArrayMixtureSum(const double* const* logDensity, const double* logPrior, int32_t K, int32_t n,
                        double* const* relative, double* others, double* logLik);

// out[i] = log(1 - e^x[i]) = log(-expm1(x[i])) for x[i] < 0, as the truncated families
// take the log of a difference of two tails; MISSING_DOT for x[i] at or above 0 and for
// NaN. out may be x.
void likArrayLogOneMinusExp(const double* x, double* out, int32_t n);

// The logarithms of the two tails of the standard normal distribution at x[i], as
// numNormalLogCdf gives them: logCdf[i] = log Phi(x[i]), logSurvival[i] = log(1 - Phi(x[i])),
// the smaller from the complementary error function (from the Mills ratio at and above
// NUM_MILLS_THRESHOLD), the larger log1p of minus its exponential; MISSING_DOT in both
// for NaN and where the Mills ratio fails.
void likArrayNormalLogTails(const double* x, double* logCdf, double* logSurvival, int32_t n);

// out[i] = Phi(x[i]), the standard normal distribution function as numNormalCdf gives it
// (to a few ulps in the full build), NaN for NaN, for n arguments. out may be x.
void likArrayNormalCdf(const double* x, double* out, int32_t n);

// Whether some x[i] of n values is at least `bound` (NaN is not).
bool likArrayAnyAtLeast(const double* x, int32_t n, double bound);

// The two builds the functions above choose between (tests call them directly).
#define LIK_ARRAY_VARIANT_FUNCTIONS                                   \
    void likArrayGuardedExp(const double* t, double* out, int32_t n); \
    void likArrayLog1p(const double* x, double* out, int32_t n);      \
    void likArrayClampedLog(const double* x, double* out, int32_t n, double epsilon); \
    void likArrayMixtureSum(const double* const* logDensity, const double* logPrior, int32_t K, int32_t n, \
                            double* const* relative, double* others, double* logLik); \
    void likArrayLogOneMinusExp(const double* x, double* out, int32_t n); \
    void likArrayNormalLogTails(const double* x, double* logCdf, double* logSurvival, int32_t n); \
    void likArrayNormalCdf(const double* x, double* out, int32_t n); \
    bool likArrayAnyAtLeast(const double* x, int32_t n, double bound);
namespace generic {
LIK_ARRAY_VARIANT_FUNCTIONS
}
namespace full {
LIK_ARRAY_VARIANT_FUNCTIONS
}
#undef LIK_ARRAY_VARIANT_FUNCTIONS
