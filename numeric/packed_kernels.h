// Products, traces, congruence transforms and cross-product accumulations on packed
// matrices (lower triangle row by row: element (i, j), j <= i, at i(i+1)/2 + j) and
// dense row-major matrices (element (i, j) of an r x c matrix at i*c + j). A count of 0
// or less does nothing or gives 0.0. Outputs must not overlap the inputs except where
// an operation works in place.
//
// A row profile restricts a lower-triangular L: row i uses only its last rowCount[i]
// elements, L(i, i-rowCount[i]+1) .. L(i, i), and takes those left of them as zero;
// rowCount[i] >= i+1 is the full row.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"

double numTracePacked(const double* A, int n);

// S := L^T S L in place; work receives L^T S (dense n x n).
void numCongruenceLowerTransposed(const double* L, double* S, int n, double* work);
void numCongruenceLowerTransposedProfile(const double* L, double* S, int n, double* work, const uint32_t* rowCount);
// S := P S P in place (P, S symmetric); work receives P S (dense n x n).
void numCongruenceSymmetric(const double* P, double* S, int n, double* work);

// L := L L^T and L := L^T L in place; the results are symmetric packed.
void numLowerTimesTranspose(double* L, int n);
void numTransposeTimesLower(double* L, int n);
// R := X L; X and R dense m x n, L lower-triangular n x n.
void numMatrixTimesLower(const double* X, const double* L, double* R, int m, int n);
// y := S x with x[j] read at x[j*stride].
void numSymmetricTimesVectorStrided(const double* x, const double* S, double* y, uint32_t stride, int n);

// R := X^T S X (a = 0) or R := R + a X^T S X; X dense rows x n, S symmetric rows x rows,
// R packed n x n; work: rows doubles.
void numInnerCongruence(const double* X, const double* S, double* R, int rows, uint32_t n, double* work, int a);

// P := P + X X^T (P packed rows x rows).
void numAccumulateRowProducts(const double* X, int rows, int cols, double* P);

// Row and column of packed index k; returns the row.
int numPackedRowColumn(int k, int* column, uint32_t* row);

// R := X Y, all dense (X rows x inner, Y inner x cols).
void numMatrixProduct(const double* X, const double* Y, double* R, int rows, int inner, int cols);
// R := A B as a dense n x n matrix, A and B symmetric packed.
void numSymmetricProduct(const double* A, const double* B, double* R, int n);
// R := A A and R := A B + B A, packed.
void numSymmetricSquare(const double* A, double* R, int n);
void numSymmetrizedProduct(const double* A, const double* B, double* R, int n);

// Q := Q + a s s^T (a = 0: nothing, returns 0; else returns 1) and Q := Q + s s^T
// (returns 1), Q packed; rows with s[i] = 0 are skipped. No test for missing values.
int numPackedRankOneAdd(const double* s, int n, double a, double* Q);
int numPackedOuterAdd(const double* s, int n, double* Q);
// R := R + x y^T, R dense n x m; rows with x[i] = 0 are skipped.
void numDenseRankOneAdd(const double* x, const double* y, double* R, int n, int m);
// R := S L as a dense n x n matrix (S symmetric, L lower-triangular).
void numSymmetricTimesLower(const double* S, const double* L, double* R, int n);

// The operations with two builds, generic:: and full::, which compute the same result;
// their dot products keep lane sums, so the last bits may differ. There is no dispatch
// stub: a variant function calls the build of its own namespace, any other caller the
// generic build by the plain name.
//   numTraceOfProduct: tr(A B) for symmetric packed A and B.
//   numCongruenceLower, numCongruenceLowerProfile: S := L S L^T in place (L
//     lower-triangular, S symmetric); work: n*n doubles of scratch.
//   numDenseQuadraticForm: x^T D x for a dense n x n D, x[i] read at x[i*stride].
//   numTraceCongruence: tr(P^T S P) for a dense n x m P and a symmetric n x n S.
//   numOuterCongruence: R := X S X^T (a = 0) or R := R + a X S X^T; X dense rows x n,
//     S symmetric n x n, R packed rows x rows. Zero elements of X are skipped.
//   numColumnDot, numDotTwoStrides: sum of x[i*s] y[i*s] (two columns of one dense
//     matrix with rows of length s) and of x[i*sx] y[i*sy].
//   numAccumulateCrossProducts: P := P + X^T X (P packed cols x cols).
//   numBilinearForm: x^T S y; rows i with x[i] = 0 are skipped.
#define NUM_PACKED_TWO_BUILDS                                                                                   \
    double numTraceOfProduct(const double* A, const double* B, int n);                                         \
    void numCongruenceLower(const double* L, double* S, int n, double* work);                                  \
    void numCongruenceLowerProfile(const double* L, double* S, int n, double* work, const uint32_t* rowCount); \
    double numDenseQuadraticForm(const double* x, const double* D, int n, int stride);                         \
    double numTraceCongruence(const double* P, const double* S, int n, int m);                                 \
    void numOuterCongruence(const double* X, const double* S, double* R, int rows, uint32_t n, int a);         \
    double numColumnDot(const double* x, const double* y, int n, int s);                                       \
    double numDotTwoStrides(const double* x, const double* y, int n, int sx, int sy);                          \
    void numAccumulateCrossProducts(const double* X, int rows, int cols, double* P);                           \
    double numBilinearForm(const double* x, const double* y, const double* S, uint32_t n);

namespace generic {
NUM_PACKED_TWO_BUILDS
}
namespace full {
NUM_PACKED_TWO_BUILDS
}
#undef NUM_PACKED_TWO_BUILDS

using generic::numAccumulateCrossProducts;
using generic::numBilinearForm;
using generic::numColumnDot;
using generic::numCongruenceLower;
using generic::numCongruenceLowerProfile;
using generic::numDenseQuadraticForm;
using generic::numDotTwoStrides;
using generic::numOuterCongruence;
using generic::numTraceCongruence;
using generic::numTraceOfProduct;
