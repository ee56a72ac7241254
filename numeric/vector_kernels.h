// Vector kernels under the statistics, and the floating-point bracket around the BLAS.
//
// The BLAS (daxpy, ddot through the reference interface, every argument by address) is
// called only here, always inside the bracket. Its kernels compute in the SSE unit, whose
// control and status register MXCSR is the whole floating-point environment they see:
// the caller's MXCSR is saved, the call runs under the default one (all exceptions
// masked, flags clear, round to nearest, no flush to zero), the caller's MXCSR is put
// back, and the first of overflow, divide-by-zero and invalid operation that the call
// flagged is thrown as a FloatingPointFault. The whole environment (fegetenv, fesetenv)
// would also carry the x87 unit's, at a hundred times the cost. Paths that do not call
// the BLAS run in the caller's environment.
#pragma once
#include <xmmintrin.h>

#include <cstdint>

#include "host/missing.h"
#include "numeric/matherr.h"

inline constexpr uint32_t NUM_MXCSR_DEFAULT = 0x1F80;
inline constexpr uint32_t NUM_MXCSR_INVALID = 0x01;
inline constexpr uint32_t NUM_MXCSR_DIVIDE_BY_ZERO = 0x04;
inline constexpr uint32_t NUM_MXCSR_OVERFLOW = 0x08;

// Throws for the first of overflow, divide-by-zero and invalid operation in flags.
void numRaiseFlaggedFault(uint32_t flags);

template <class Call>
inline void numBracketed(Call&& call)
{
    const uint32_t caller = _mm_getcsr();
    _mm_setcsr(NUM_MXCSR_DEFAULT);
    call();
    const uint32_t flags = _mm_getcsr() & (NUM_MXCSR_OVERFLOW | NUM_MXCSR_DIVIDE_BY_ZERO | NUM_MXCSR_INVALID);
    _mm_setcsr(caller);
    if (flags != 0) numRaiseFlaggedFault(flags);
}

// z[i] := y[i] + a x[i]; z may be y.
void numAxpy(double* z, const double* y, const double* x, int n, double a);
// z[i] := y[i] + x[i]; z may be y.
void numAdd(double* z, const double* y, const double* x, int n);
// y[i] := y[i] + a x[i].
void numAxpyInPlace(double* y, const double* x, int n, double a);
// Sum of x[i] y[i] through the BLAS.
double numDotBlas(const double* x, const double* y, int n);
// Sum of x[i]; the order of the additions is free.
double numSum(const double* x, int n);
// dst[i] := src[i] a; dst may be src.
void numScale(double* dst, const double* src, int n, double a);

// Q := Q + a s s' on the packed n x n matrix Q. 0, with Q unchanged, when s holds a
// missing value or a is missing or zero; else 1.
int numPackedRankOneUpdate(const double* s, int n, double a, double* Q);

// Rows shorter than this may take numPackedRankOneUpdatePlain: the BLAS adds vectors
// this short element by element, in the same order and roundings.
constexpr int NUM_PLAIN_RANK_ONE_LIMIT = 16;

// numPackedRankOneUpdate in plain arithmetic, without the floating-point bracket around
// each row's call: row i of Q takes s_j (a s_i) + q_ij. Nothing changes when s holds a
// missing value or a is missing or zero. False when a sum is no longer finite (the
// overflowed sums stay infinite in Q), where the bracketed update raises its fault.
bool numPackedRankOneUpdatePlain(const double* s, int n, double a, double* Q);

// numPackedRankOneUpdatePlain over rows of n values, inline for a caller that adds many
// short rows; N > 0 fixes n at N (1 to 4 unroll the loops for the short design rows of
// most models: an intercept, a covariate, the response): the same operations in the
// same order either way, so the same sums.
template <int N>
inline bool numPackedRankOneUpdateShort(const double* s, int runtimeCount, double a, double* Q)
{
    const int n = N > 0 ? N : runtimeCount;
    // Missing values are NaNs: the bits are examined only when a value is not a number.
    bool unordered = a != a;
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) unordered |= s[i] != s[i];
    if (unordered && (engIsMissing(a) || engAnyMissing(s, static_cast<uint64_t>(n)))) return true;
    if (a == 0.0) return true;
    // v - v is 0 for a finite v and NaN for an infinite one or a NaN: the sum of these
    // over the new sums stays 0 while every one of them is finite.
    double spread = 0.0;
    double* row = Q;
#pragma GCC unroll 4
    for (int i = 0; i < n; row += i + 1, ++i) {
        if (s[i] == 0.0) continue;
        const double b = a * s[i];
        if (b == 0.0) continue;
#pragma GCC unroll 4
        for (int j = 0; j <= i; ++j) {
            row[j] = s[j] * b + row[j];
            spread += row[j] - row[j];
        }
    }
    return spread == 0.0;
}

// Sum of x[i] y[i] in a fixed order: the sum of each pair (2m, 2m + 1) is added to the
// running sum in index order; an odd last product is added alone at the end.
double numDot(const double* x, const double* y, int64_t n);

// Reads row k of a symmetric packed matrix, whose start is row, at t = 0, 1, 2, ... in
// turn: along the stored row up to the diagonal, then down column k.
struct PackedRowWalk {
    const double* row;
    int64_t k;
    const double* element = nullptr;

    double at(int64_t t)
    {
        element = t <= k ? row + t : element + t;
        return *element;
    }
};

// Element k of S x for a symmetric packed n x n matrix S, row = start of row k of S
// (of row n - 1 when k >= n).
double numSymmetricRowDot(const double* row, int64_t k, const double* x, int64_t n);
// The same with x[j] read at x[j stride].
double numSymmetricRowDotStrided(const double* row, int64_t k, const double* x, uint64_t stride, uint32_t n);
// Sum of x[i stride] y[i] in index order.
double numDotStrided(const double* x, uint64_t stride, const double* y, uint64_t n);
