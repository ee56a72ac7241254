// Packed symmetric and lower-triangular matrices: the storage convention, the SWEEP
// operator, quadratic forms and products with dense matrices.
//
// A packed n x n matrix stores its lower triangle row by row: row i holds the i + 1
// values (i, 0) ... (i, i) and starts at index i(i + 1)/2; the diagonal element of row i
// is at i(i + 3)/2; the matrix takes n(n + 1)/2 doubles. Walking down column k, element
// (j, k), j > k, lies j places after (j - 1, k). A symmetric matrix stores (i, j) and
// (j, i) once; a lower-triangular one leaves the zeros above the diagonal unstored.
// Dense matrices are row-major: element (i, j) of an r x c matrix is at i c + j.
#pragma once
#include <cstdint>

inline constexpr int64_t numPackedRowStart(int64_t i)
{
    return i * (i + 1) / 2;
}

inline constexpr int64_t numPackedIndex(int64_t i, int64_t j)
{
    return i * (i + 1) / 2 + j;
}

inline constexpr int64_t numPackedSize(int64_t n)
{
    return n * (n + 1) / 2;
}

// Swept flags: one byte per row, '1' swept, anything else unswept.
inline constexpr char NUM_SWEPT = '1';
inline constexpr char NUM_UNSWEPT = '0';

// SWEEP of the packed n x n matrix A at pivot k, in place, toggling flags[k]; work holds
// n doubles of scratch. The pivot D = A(k, k) is refused, and nothing changes, when D
// is not finite (NaN or infinite), when tol >= 0 and D <= tol, or tol < 0 and
// |D| <= -tol; a NaN tolerance refuses no finite pivot. Sweeping a set W of pivots leaves,
// at (i, j) with i >= j, element (j, i) of the full swept matrix G: G(W, W) = A(W, W)^-1,
// G(V, V) = A(V, V) - A(V, W) A(W, W)^-1 A(W, V), G(W, V) = A(W, W)^-1 A(W, V) = -G(V, W)'.
void numSweep(double* A, int k, int n, char* flags, double* work, double tol);

// r' A^-1 r over the leading d x d block of the symmetric packed A: the packed
// (d + 1) x (d + 1) matrix [A r; r' 0] is swept on pivots 0 ... d - 1 in order, pivot k
// with the tolerance tol |A(k, k)| (tol itself where A(k, k) is 0), and its last row
// then holds (A^-1 r)'. A pivot that cannot be swept has its row and column set to 0
// at once, which takes it out of the form. scratch holds numSweptFormScratch(d) doubles.
double numSweptQuadraticForm(const double* r, const double* A, int d, double tol, double* scratch);

// The doubles of scratch numSweptQuadraticForm takes for d residuals: the packed matrix,
// a row of work, the diagonal and the swept flags.
inline constexpr int64_t numSweptFormScratch(int64_t d)
{
    return numPackedSize(d + 1) + 2 * (d + 1) + (d + 1 + 7) / 8;
}

// x' A x for a symmetric packed A, x[i] read at x[i stride].
double numQuadraticForm(const double* x, const double* A, int n, int stride);

// R := L X; L lower-triangular packed n x n, X and R dense n x m, R apart from L and X.
void numTriangularTimesMatrix(const double* L, const double* X, double* R, int n, int m);

// R := S X; S symmetric packed n x n, X and R dense n x m, R apart from S and X.
void numSymmetricTimesMatrix(const double* S, const double* X, double* R, int n, int m);

// Element (i, j) of A B for symmetric packed n x n A and B; rowA and rowB are the
// starts of row i of A and row j of B.
double numSymmetricProductElement(const double* rowA, int i, const double* rowB, int j, int n);

// Sum over i = j .. n - 1 of L(i, j) x[i], element j of L'x; diag is the address of L(j, j).
double numTriangularColumnDot(const double* diag, int j, const double* x, int n);
