// Vector kernels under the statistics, and the floating-point bracket around the BLAS.
//
// The BLAS (daxpy, ddot through the reference interface, every argument by address) is
// called only here, always inside the bracket: the caller's floating-point environment
// is saved, the call runs under the default one (all exceptions masked, flags clear,
// round to nearest), the caller's environment is restored, and the first of overflow,
// divide-by-zero and invalid operation that the call flagged is thrown as a
// FloatingPointFault. Paths that do not call the BLAS run in the caller's environment.
#pragma once
#include <cfenv>
#include <cstdint>

#include "numeric/matherr.h"

// Saves the caller's environment into *caller and installs the default one.
void numBracketEnter(fenv_t* caller);
// Reads the flags the bracketed call raised, restores *caller, then throws for the
// first of overflow, divide-by-zero and invalid operation.
void numBracketLeave(const fenv_t* caller);

template <class Call>
inline void numBracketed(Call&& call)
{
    fenv_t caller;
    numBracketEnter(&caller);
    call();
    numBracketLeave(&caller);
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
