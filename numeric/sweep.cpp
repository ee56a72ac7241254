// SWEEP operator, quadratic forms and products of packed matrices. numSweep,
// numQuadraticForm, numTriangularTimesMatrix and numSymmetricProductElement have two
// builds (common/processor_variants.h): their row updates run in vector lanes with one
// rounding per element, the same in both builds; their dot products keep lane sums, so
// the last bits may differ between the builds.
#include "numeric/sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/variants.h"
#include "numeric/vector_kernels.h"

VARNIX_VARIANT_BEGIN
#include "common/variant_vectors.h"

namespace {

bool isSwept(char flag)
{
    return flag == NUM_SWEPT;
}

// A refused pivot leaves everything as it was. A pivot that is not a finite number is
// always refused: its reciprocal would spread NaN or zeros through the matrix as if the
// column had been swept. A NaN tolerance refuses no finite pivot.
bool refusePivot(double pivot, double tol)
{
    if (!std::isfinite(pivot)) return true;
    if (tol >= 0.0) return pivot <= tol;
    return std::fabs(pivot) <= -tol;
}

}  // namespace

void numSweep(double* A, int k, int n, char* flags, double* work, double tol)
{
    double* rowK = A + numPackedRowStart(k);
    double pivot = rowK[k];
    if (refusePivot(pivot, tol)) return;
    double c = 1.0 / pivot;
    bool wasSwept = isSwept(flags[k]);
    rowK[k] = c;
    flags[k] = wasSwept ? NUM_UNSWEPT : NUM_SWEPT;

    // Row k: keep the old values in work, scale the row, with the sign that the storage
    // convention gives a mixed element whose swept states differ.
    for (int i = 0; i < k; ++i) {
        double b = rowK[i];
        work[i] = b;
        rowK[i] = isSwept(flags[i]) != wasSwept ? -(b * c) : b * c;
    }
    work[k] = 0.0;
    // Column k below the pivot: the sign goes into work, the element is scaled.
    double* element = rowK + k;
    for (int i = k + 1; i < n; ++i) {
        element += i;
        double b = *element;
        work[i] = isSwept(flags[i]) != wasSwept ? -b : b;
        *element = b * c;
    }

    // The rows above the pivot take the scaled row k as multipliers.
    double* row = A;
    for (int i = 0; i < k; row += i + 1, ++i) laneSubtractMultiple(row, work, i + 1, rowK[i]);
    // The rows below take their own scaled element of column k (work[k] = 0 keeps it).
    row = rowK + k + 1;
    for (int i = k + 1; i < n; row += i + 1, ++i) laneSubtractMultiple(row, work, i + 1, row[k]);

    // Row k ends as -b c for every element, whatever the flags.
    for (int i = 0; i < k; ++i) {
        if (isSwept(flags[i]) == wasSwept) rowK[i] = -rowK[i];
    }
}

double numQuadraticForm(const double* x, const double* A, int n, int stride)
{
    double q = 0.0;
    const double* row = A;
    for (int i = 0; i < n; row += i + 1, ++i) {
        double s = stride == 1 ? laneDot(x, row, i)
                               : numDotStrided(x, static_cast<uint64_t>(stride), row, static_cast<uint64_t>(i));
        double xi = x[static_cast<int64_t>(i) * stride];
        q += xi * (2.0 * s + row[i] * xi);
    }
    return q;
}

void numTriangularTimesMatrix(const double* L, const double* X, double* R, int n, int m)
{
    const double* row = L;
    for (int i = 0; i < n; row += i + 1, ++i) {
        double* out = R + static_cast<int64_t>(i) * m;
        for (int c = 0; c < m; ++c) out[c] = 0.0;
        for (int t = 0; t <= i; ++t) laneAddMultiple(out, X + static_cast<int64_t>(t) * m, m, row[t]);
    }
}

// Both rows are stored contiguously up to the smaller of i and j: that part is one lane
// dot product, the rest walks down the columns.
double numSymmetricProductElement(const double* rowA, int i, const double* rowB, int j, int n)
{
    const int common = std::min(std::min(i, j) + 1, std::max(n, 0));
    double sum = laneDot(rowA, rowB, common);
    if (common <= 0) return sum;
    PackedRowWalk a{rowA, i};
    PackedRowWalk b{rowB, j};
    a.at(common - 1);
    b.at(common - 1);
    for (int t = common; t < n; ++t) sum += a.at(t) * b.at(t);
    return sum;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void numSweep(double* A, int k, int n, char* flags, double* work, double tol)
{
    VARNIX_DISPATCH(numSweep)(A, k, n, flags, work, tol);
}

namespace {

void zeroRowAndColumn(double* a, int k, int n)
{
    std::fill_n(a + numPackedRowStart(k), k + 1, 0.0);
    for (int i = k + 1; i < n; ++i) a[numPackedIndex(i, k)] = 0.0;
}

}  // namespace

double numSweptQuadraticForm(const double* r, const double* A, int d, double tol, double* scratch)
{
    const int n = d + 1;
    double* a = scratch;
    double* work = a + numPackedSize(n);
    double* diagonal = work + n;
    char* flags = reinterpret_cast<char*>(diagonal + n);
    std::copy_n(A, numPackedSize(d), a);
    double* last = a + numPackedRowStart(d);
    std::copy_n(r, d, last);
    last[d] = 0.0;
    std::fill_n(flags, n, NUM_UNSWEPT);
    for (int k = 0; k < d; ++k) diagonal[k] = std::fabs(a[numPackedIndex(k, k)]);
    for (int k = 0; k < d; ++k) {
        numSweep(a, k, n, flags, work, diagonal[k] == 0.0 ? tol : tol * diagonal[k]);
        if (flags[k] != NUM_SWEPT) zeroRowAndColumn(a, k, n);
    }
    return numDotBlas(r, last, d);
}

double numQuadraticForm(const double* x, const double* A, int n, int stride)
{
    return VARNIX_DISPATCH(numQuadraticForm)(x, A, n, stride);
}

void numTriangularTimesMatrix(const double* L, const double* X, double* R, int n, int m)
{
    VARNIX_DISPATCH(numTriangularTimesMatrix)(L, X, R, n, m);
}

double numSymmetricProductElement(const double* rowA, int i, const double* rowB, int j, int n)
{
    return VARNIX_DISPATCH(numSymmetricProductElement)(rowA, i, rowB, j, n);
}

void numSymmetricTimesMatrix(const double* S, const double* X, double* R, int n, int m)
{
    const double* row = S;
    for (int i = 0; i < n; row += i + 1, ++i) {
        for (int c = 0; c < m; ++c) {
            R[static_cast<int64_t>(i) * m + c] =
                numSymmetricRowDotStrided(row, i, X + c, static_cast<uint64_t>(m), static_cast<uint32_t>(n));
        }
    }
}

double numTriangularColumnDot(const double* diag, int j, const double* x, int n)
{
    if (n <= 0) return 0.0;
    double sum = diag[0] * x[j];
    const double* element = diag;
    for (int i = j + 1; i < n; ++i) {
        element += i;
        sum += *element * x[i];
    }
    return sum;
}

#endif
