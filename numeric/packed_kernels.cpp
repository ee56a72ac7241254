// Packed matrix kernels built on the element kernels of the vector layer and of the
// packed products. The operations with two builds (see packed_kernels.h) come first,
// inside the variant region; their dot products keep lane sums.
#include "numeric/packed_kernels.h"

#include <algorithm>
#include <cstdint>

#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"

namespace {

// First column of row i that a row profile uses (0 without a profile).
inline int profileStart(const uint32_t* rowCount, int i)
{
    if (!rowCount) return 0;
    const uint32_t used = std::min<uint32_t>(rowCount[i], static_cast<uint32_t>(i) + 1);
    return i + 1 - static_cast<int>(used);
}

// R := R + a v, or R := v when a = 0.
inline void addScaled(double* r, int a, double v) { *r = (a == 0) ? v : *r + a * v; }

}  // namespace

VARNIX_VARIANT_BEGIN
#include "common/variant_vectors.h"

namespace {

// Sum over t = from..to of S(c, t) x[t]: along row c (stored, one lane dot product),
// then down column c.
double symmetricSegmentDot(const double* S, int c, const double* x, int from, int to)
{
    const int along = std::min(to, c);
    double sum = from <= along ? laneDot(S + numPackedRowStart(c) + from, x + from, along - from + 1) : 0.0;
    for (int t = std::max(from, c + 1); t <= to; ++t) sum += S[numPackedRowStart(t) + c] * x[t];
    return sum;
}

// Element k of S x for a symmetric packed n x n S, row the start of row k.
double symmetricRowDot(const double* row, int k, const double* x, int n)
{
    if (n <= 0) return 0.0;
    const int along = std::min(k, n - 1);
    double sum = laneDot(row, x, along + 1);
    const double* element = row + k;
    for (int t = k + 1; t < n; ++t) {
        element += t;
        sum += *element * x[t];
    }
    return sum;
}

// S := L S L^T: work := L S, then element (k, l) := row k of work . row l of L.
void congruenceLower(const double* L, double* S, int n, double* work, const uint32_t* rowCount)
{
    for (int k = 0; k < n; ++k) {
        const double* rowL = L + numPackedRowStart(k);
        const int from = profileStart(rowCount, k);
        double* w = work + static_cast<int64_t>(k) * n;
        for (int c = 0; c < n; ++c) w[c] = symmetricSegmentDot(S, c, rowL, from, k);
    }
    for (int k = 0; k < n; ++k) {
        const double* w = work + static_cast<int64_t>(k) * n;
        double* rowS = S + numPackedRowStart(k);
        for (int l = 0; l <= k; ++l) {
            const int from = profileStart(rowCount, l);
            rowS[l] = laneDot(w + from, L + numPackedRowStart(l) + from, l - from + 1);
        }
    }
}

}  // namespace

double numTraceOfProduct(const double* A, const double* B, int n)
{
    double diagonal = 0.0;
    double off = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* a = A + numPackedRowStart(i);
        const double* b = B + numPackedRowStart(i);
        off += laneDot(a, b, i);
        diagonal += a[i] * b[i];
    }
    return diagonal + 2.0 * off;
}

void numCongruenceLower(const double* L, double* S, int n, double* work) { congruenceLower(L, S, n, work, nullptr); }

void numCongruenceLowerProfile(const double* L, double* S, int n, double* work, const uint32_t* rowCount)
{
    congruenceLower(L, S, n, work, rowCount);
}

double numDenseQuadraticForm(const double* x, const double* D, int n, int stride)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double* row = D + static_cast<int64_t>(i) * n;
        const double dot = stride == 1 ? laneDot(x, row, n) : numDotStrided(x, stride, row, n);
        sum += x[static_cast<int64_t>(i) * stride] * dot;
    }
    return sum;
}

double numTraceCongruence(const double* P, const double* S, int n, int m)
{
    double sum = 0.0;
    for (int c = 0; c < m; ++c) sum += numQuadraticForm(P + c, S, n, m);
    return sum;
}

double numBilinearForm(const double* x, const double* y, const double* S, uint32_t n)
{
    const int count = static_cast<int>(n);
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        if (x[i] != 0.0) sum += x[i] * symmetricRowDot(S + numPackedRowStart(i), i, y, count);
    return sum;
}

void numOuterCongruence(const double* X, const double* S, double* R, int rows, uint32_t n, int a)
{
    for (int i = 0; i < rows; ++i) {
        const double* xi = X + static_cast<int64_t>(i) * n;
        for (int j = 0; j <= i; ++j)
            addScaled(R + numPackedRowStart(i) + j, a, numBilinearForm(xi, X + static_cast<int64_t>(j) * n, S, n));
    }
}

double numDotTwoStrides(const double* x, const double* y, int n, int sx, int sy)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[static_cast<int64_t>(i) * sx] * y[static_cast<int64_t>(i) * sy];
    return sum;
}

double numColumnDot(const double* x, const double* y, int n, int s) { return numDotTwoStrides(x, y, n, s, s); }

void numAccumulateCrossProducts(const double* X, int rows, int cols, double* P)
{
    for (int i = 0; i < cols; ++i)
        for (int j = 0; j <= i; ++j) P[numPackedRowStart(i) + j] += numColumnDot(X + i, X + j, rows, cols);
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

namespace {

// Element (i, j) of a symmetric packed matrix, either triangle.
inline double symmetricAt(const double* S, int64_t i, int64_t j)
{
    return (j <= i) ? S[numPackedRowStart(i) + j] : S[numPackedRowStart(j) + i];
}

// Sum over the rows t >= l of L(t, l) x[t], counting only the rows whose profile
// reaches column l.
double lowerColumnDot(const double* L, int l, const double* x, int n, const uint32_t* rowCount)
{
    if (!rowCount) return numTriangularColumnDot(L + numPackedRowStart(l) + l, l, x, n);
    double sum = 0.0;
    for (int t = l; t < n; ++t)
        if (profileStart(rowCount, t) <= l) sum += L[numPackedRowStart(t) + l] * x[t];
    return sum;
}

// S := L S L^T: work := L S, then element (k, l) := row k of work . row l of L.
// S := L^T S L: work := L^T S, then element (k, l) := row k of work . column l of L.
void congruenceLowerTransposed(const double* L, double* S, int n, double* work, const uint32_t* rowCount)
{
    for (int k = 0; k < n; ++k) {
        double* w = work + static_cast<int64_t>(k) * n;
        for (int c = 0; c < n; ++c) {
            double sum = 0.0;
            for (int t = k; t < n; ++t)
                if (profileStart(rowCount, t) <= k) sum += L[numPackedRowStart(t) + k] * symmetricAt(S, t, c);
            w[c] = sum;
        }
    }
    for (int k = 0; k < n; ++k) {
        const double* w = work + static_cast<int64_t>(k) * n;
        double* rowS = S + numPackedRowStart(k);
        for (int l = 0; l <= k; ++l) rowS[l] = lowerColumnDot(L, l, w, n, rowCount);
    }
}

// Element (i, j) of A B for symmetric packed A and B.
inline double productElement(const double* A, const double* B, int i, int j, int n)
{
    return numSymmetricProductElement(A + numPackedRowStart(i), i, B + numPackedRowStart(j), j, n);
}


}  // namespace

double numTracePacked(const double* A, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += A[numPackedRowStart(i) + i];
    return sum;
}

void numCongruenceLowerTransposed(const double* L, double* S, int n, double* work)
{
    congruenceLowerTransposed(L, S, n, work, nullptr);
}

void numCongruenceLowerTransposedProfile(const double* L, double* S, int n, double* work, const uint32_t* rowCount)
{
    congruenceLowerTransposed(L, S, n, work, rowCount);
}

void numCongruenceSymmetric(const double* P, double* S, int n, double* work)
{
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < n; ++c) work[static_cast<int64_t>(k) * n + c] = productElement(P, S, k, c, n);
    for (int k = 0; k < n; ++k) {
        const double* w = work + static_cast<int64_t>(k) * n;
        double* rowS = S + numPackedRowStart(k);
        for (int l = 0; l <= k; ++l) rowS[l] = numSymmetricRowDot(P + numPackedRowStart(l), l, w, n);
    }
}

void numLowerTimesTranspose(double* L, int n)
{
    // Backwards, so that every value a later dot product reads is still L's.
    for (int i = n - 1; i >= 0; --i) {
        double* rowI = L + numPackedRowStart(i);
        for (int j = i; j >= 0; --j) rowI[j] = numDot(rowI, L + numPackedRowStart(j), j + 1);
    }
}

void numTransposeTimesLower(double* L, int n)
{
    // Forwards: the rows below i, and L(i, i), are still L's when row i is written.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (int t = i; t < n; ++t) sum += L[numPackedRowStart(t) + i] * L[numPackedRowStart(t) + j];
            L[numPackedRowStart(i) + j] = sum;
        }
    }
}

void numMatrixTimesLower(const double* X, const double* L, double* R, int m, int n)
{
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c)
            R[static_cast<int64_t>(r) * n + c] =
                numTriangularColumnDot(L + numPackedRowStart(c) + c, c, X + static_cast<int64_t>(r) * n, n);
}

void numSymmetricTimesVectorStrided(const double* x, const double* S, double* y, uint32_t stride, int n)
{
    for (int k = 0; k < n; ++k) y[k] = numSymmetricRowDotStrided(S + numPackedRowStart(k), k, x, stride, n);
}

void numInnerCongruence(const double* X, const double* S, double* R, int rows, uint32_t n, double* work, int a)
{
    if (rows <= 0) return;
    const int columns = static_cast<int>(n);
    for (int l = 0; l < columns; ++l) {
        numSymmetricTimesVectorStrided(X + l, S, work, n, rows);
        for (int k = l; k < columns; ++k) addScaled(R + numPackedRowStart(k) + l, a, numDotStrided(X + k, n, work, rows));
    }
}

void numAccumulateRowProducts(const double* X, int rows, int cols, double* P)
{
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j <= i; ++j)
            P[numPackedRowStart(i) + j] += numDot(X + static_cast<int64_t>(i) * cols, X + static_cast<int64_t>(j) * cols, cols);
}

int numPackedRowColumn(int k, int* column, uint32_t* row)
{
    int64_t r = 0;
    while (numPackedRowStart(r + 1) <= k) ++r;
    *row = static_cast<uint32_t>(r);
    *column = static_cast<int>(k - numPackedRowStart(r));
    return static_cast<int>(r);
}

void numMatrixProduct(const double* X, const double* Y, double* R, int rows, int inner, int cols)
{
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            R[static_cast<int64_t>(i) * cols + j] = numDotStrided(Y + j, cols, X + static_cast<int64_t>(i) * inner, inner);
}

void numSymmetricProduct(const double* A, const double* B, double* R, int n)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) R[static_cast<int64_t>(i) * n + j] = productElement(A, B, i, j, n);
}

void numSymmetricSquare(const double* A, double* R, int n)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) R[numPackedRowStart(i) + j] = productElement(A, A, i, j, n);
}

void numSymmetrizedProduct(const double* A, const double* B, double* R, int n)
{
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) R[numPackedRowStart(i) + j] = productElement(A, B, i, j, n) + productElement(A, B, j, i, n);
        R[numPackedRowStart(i) + i] = 2.0 * productElement(A, B, i, i, n);
    }
}

int numPackedRankOneAdd(const double* s, int n, double a, double* Q)
{
    if (a == 0.0) return 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] == 0.0) continue;
        double* row = Q + numPackedRowStart(i);
        numAxpy(row, row, s, i + 1, a * s[i]);
    }
    return 1;
}

int numPackedOuterAdd(const double* s, int n, double* Q)
{
    numPackedRankOneAdd(s, n, 1.0, Q);
    return 1;
}

void numDenseRankOneAdd(const double* x, const double* y, double* R, int n, int m)
{
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        double* row = R + static_cast<int64_t>(i) * m;
        numAxpy(row, row, y, m, x[i]);
    }
}

void numSymmetricTimesLower(const double* S, const double* L, double* R, int n)
{
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < n; ++c) {
            double sum = 0.0;
            for (int t = c; t < n; ++t) sum += symmetricAt(S, i, t) * L[numPackedRowStart(t) + c];
            R[static_cast<int64_t>(i) * n + c] = sum;
        }
    }
}

#endif
