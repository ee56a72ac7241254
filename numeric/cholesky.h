// Packed Cholesky factorization with numerical rank and log-determinant, in-place
// inversion of a lower-triangular factor, and the smallest ridge from a geometric
// ladder that makes a symmetric matrix positive definite. Matrices are packed lower
// triangles (element (i, j), j <= i, at i(i+1)/2 + j).
//
// The engine passes its instance pool and the tolerances of its ToleranceOptions
// (choleskyTolerance to the factorization, singularityTolerance to the inversion);
// temporary blocks come from that pool and go back to it before the call returns.
#pragma once
#include "host/kernel.h"
#include "numeric/constants.h"

// Default of both tolerances.
inline constexpr double NUM_DEFAULT_PIVOT_TOLERANCE = 1e4 * NUM_ROUNDOFF;
// Start of the ridge ladder used by the engine.
inline constexpr double NUM_RIDGE_START = 1e-6;

// Factors the packed symmetric A (n x n) as L L^T, tolerating semi-definite matrices:
// a pivot at or below tolerance (times the row's original diagonal, when that is not
// 0) gives a zero diagonal and a zero column below it. Returns the number of pivots
// above tolerance, or -1 when the temporary copy cannot be allocated. inPlace: A
// becomes L; otherwise A is left as it was. scratch: n doubles. logDet, when given,
// receives the sum of 2 log L(i, i) over the pivots above tolerance.
int numCholeskyPacked(Pool* pool, double tolerance, double* A, int n, double* scratch, double* logDet, bool inPlace);

// Computes row i of the factor in place: rows 0..i-1 of L hold the factor, row i the
// row of the matrix being factored. A diagonal at or below tol becomes 0.
void numCholeskyAppendRow(int i, double* L, double tol);

// Inverts the packed lower-triangular L in place. Returns 0, or -1 at a pivot whose
// magnitude is at or below tolerance (the rows already processed stay transformed).
// work: n doubles.
int numInvertPacked(double tolerance, double* L, int n, double* work);

// The ridge r that makes A + rI positive definite, found on the ladder start, 4 start,
// 16 start, ... and widened by 5%; it is added to A's diagonal. Returns 0.0 when A is
// positive definite already, and MISSING_DOT (A unchanged) when no ridge up to the top
// of the double range suffices, a block cannot be allocated, A holds a missing or NaN
// element, n < 1, or start is not a positive finite number. On every return the
// floating-point exception flags are the caller's together with those raised by the
// addition of the ridge to A and, when the tridiagonal form of A (its diagonal and
// off-diagonal) leaves the double range, by the reduction to that form (such a
// reduction that overflows to an infinite diagonal returns 0.0 with the overflow flag
// raised); the trial factorizations of the shifted forms, which may overflow on the
// way, leave no flag behind, also when the search gives up.
double numRidgeForPositiveDefinite(Pool* pool, double* A, int n, double start);
