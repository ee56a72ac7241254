// Eigenvalues and eigenvectors of a real symmetric matrix held as a packed lower
// triangle: Householder reduction to tridiagonal form, implicit QL with Sturm
// bisection as its fallback, inverse iteration, back-transformation, an echelon
// basis for every cluster of equal eigenvalues and a fixed sign for every vector.
//
// The tridiagonal form occupies 3n doubles: the diagonal d[0..n), the subdiagonal
// e[0..n) with e[i] = T(i, i-1) and e[0] = 0, and e2[0..n) with e2[i] = e[i]^2, set
// to 0 where a later stage splits the matrix into unreduced blocks. e2[0] is the
// order flag of the eigenvalue list: 0 ascending, 2.0 descending. Tags number, from 1,
// the unreduced block that each eigenvalue belongs to, in the order met from the top.
#pragma once
#include <cstdint>

#include "numeric/constants.h"

// Thresholds shared by the stages (fixed, in place of a machine-epsilon routine).
inline constexpr double EIGEN_RELATIVE_PRECISION = NUM_ROUNDOFF;
inline constexpr double EIGEN_TINY = NUM_TINY;  // about the square root of the smallest normal
inline constexpr double EIGEN_SMALLEST_NORMAL = NUM_ABOVE_SMALLEST_NORMAL;
inline constexpr double EIGEN_STAGNATION_RATIO = NUM_ROOT_ROUNDOFF;

// Return codes of numSymmetricEigen. A result carries EIGEN_BISECTION_USED added to
// the weak-acceptance code of the inverse iteration when both apply.
inline constexpr int EIGEN_OK = 0;
inline constexpr int EIGEN_BISECTION_USED = -1;
inline constexpr int EIGEN_WEAK_VECTOR = -10;       // accepted after 3 steps with growth >= 0.01
inline constexpr int EIGEN_WEAKER_VECTOR = -20;     // accepted after 10 steps with growth >= 1e-4
inline constexpr int EIGEN_WEAKEST_VECTOR = -30;    // accepted after 10 steps with any growth, or none found
inline constexpr int EIGEN_DEPENDENT_CLUSTER = 97;  // a cluster of equal eigenvalues lost rank
inline constexpr int EIGEN_BISECTION_SHORT = 98;    // bisection delivered fewer than n eigenvalues
inline constexpr int EIGEN_BAD_ARGUMENTS = 99;

// All n eigenvalues of the packed symmetric A in descending order, and the unit
// eigenvectors of the m largest (vector r at vectors[r*n .. r*n+n)). A is destroyed: it
// returns holding the Householder data of the reduction. work: 8n doubles without
// eigenvectors, 9n with them.
int numSymmetricEigen(int n, double* A, double* values, int m, double* vectors, double* work);

// Householder reduction of the packed A; writes d, e, e2 to work[0..3n).
void numTridiagonalize(int n, double* A, double* work);

// Eigenvalues of the tridiagonal form by implicit QL, descending, with their block tags.
// offdiag: n doubles of work. Returns 0, or -(l+1) when the eigenvalue sought at step
// l did not converge.
int numTridiagonalQL(int n, double* tridiagonal, double* values, int* tags, double* offdiag);

// Eigenvalues of the tridiagonal form by Sturm bisection: m > 0 asks for the m
// largest (descending), m <= 0 for the |m| smallest (ascending). eps1 > 0 is an
// absolute accuracy, otherwise the relative precision is used. bounds: 2n doubles of
// work. Returns the number of eigenvalues in the requested index range.
int numTridiagonalBisection(int n, int m, double eps1, double* tridiagonal, double* values, int* tags,
                            double* bounds);

// Eigenvectors of the tridiagonal matrix for the m largest eigenvalues by inverse
// iteration. work: 5n doubles. Returns 0 or the weakest acceptance code met.
int numTridiagonalInverseIteration(int n, int m, const double* tridiagonal, const double* values, const int* tags,
                                   double* vectors, double* work);

// Turns eigenvectors of the tridiagonal matrix into eigenvectors of the reduced matrix,
// using the Householder data left in A by numTridiagonalize.
void numTridiagonalBackTransform(int n, int m, const double* A, double* vectors);

// Replaces the vectors of every run of (numerically) equal eigenvalues by a canonical
// echelon basis of their span. work: 4n doubles. Returns 0, or 1 when a cluster's
// vectors were linearly dependent.
int numEigenvectorClusters(int n, int m, const double* tridiagonal, const double* values, double* vectors,
                           double* work);

// Householder reduction with coordinate pivoting across the k vectors named by
// members: the vectors become the rows of Q^T X, orthonormal when they were, member l
// zero at the coordinates pivoted before it. Returns the number of pivots whose norm
// was at or below the tolerance.
int numCanonicalRowBasis(int k, int n, const int* members, int* pivots, double tolerance, double* vectors,
                         double* norms, double* initialNorms, double* accumulator);

// Zeroes negligible components and gives every vector a fixed sign.
void numEigenvectorSigns(int n, int m, double* vectors);
