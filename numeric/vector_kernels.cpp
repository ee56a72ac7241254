// Vector kernels and the floating-point bracket around the BLAS.
#include "numeric/vector_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "host/missing.h"
#include "numeric/variants.h"

extern "C" {
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y, const int* incy);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
}

namespace {

constexpr int UNIT_STRIDE = 1;
constexpr int BLOCK_COPY_FROM = 13;  // shorter copies go element by element

void blasAxpy(double* y, const double* x, int n, double a)
{
    // The bracket throws only after daxpy_ has returned, so y already holds the new values when a
    // fault reaches the caller.
    numBracketed([&] { daxpy_(&n, &a, x, &UNIT_STRIDE, y, &UNIT_STRIDE); });
}

// y[i] := x[i] a + y[i] for n of 1 or 2, else through the BLAS.
void axpyInPlace(double* y, const double* x, int n, double a)
{
    // Vectors this short skip the bracket: they run under the caller's MXCSR and no flag is
    // examined afterwards.
    if (n <= 2) {
        for (int i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
        return;
    }
    blasAxpy(y, x, n, a);
}

}  // namespace

void numRaiseFlaggedFault(uint32_t flags)
{
    // numRaiseFault throws, so the order of the tests is a priority: flags of 0x09, overflow with
    // invalid, report overflow alone.
    if (flags & NUM_MXCSR_OVERFLOW) numRaiseFault(EXCEPTION_FLT_OVERFLOW);
    if (flags & NUM_MXCSR_DIVIDE_BY_ZERO) numRaiseFault(EXCEPTION_FLT_DIVIDE_BY_ZERO);
    if (flags & NUM_MXCSR_INVALID) numRaiseFault(EXCEPTION_FLT_INVALID_OPERATION);
}

void numAxpy(double* z, const double* y, const double* x, int n, double a)
{
    if (n <= 0) return;
    if (z == y) {
        if (a == 0.0) return;
        axpyInPlace(z, x, n, a);
        return;
    }
    // x is not read when a is 0, so a NaN or infinity there cannot reach z. The block copy needs z
    // and y to be separate arrays; the case of equal pointers has been handled above.
    if (a == 0.0) {
        if (n >= BLOCK_COPY_FROM) {
            std::memcpy(z, y, static_cast<std::size_t>(n) * sizeof(double));
        } else {
            for (int i = 0; i < n; ++i) z[i] = y[i];
        }
        return;
    }
    for (int i = 0; i < n; ++i) z[i] = x[i] * a + y[i];
}

void numAdd(double* z, const double* y, const double* x, int n)
{
    if (n <= 0) return;
    if (z == y) {
        if (n <= 2) {
            for (int i = 0; i < n; ++i) z[i] = z[i] + x[i];
            return;
        }
        blasAxpy(z, x, n, 1.0);
        return;
    }
    for (int i = 0; i < n; ++i) z[i] = y[i] + x[i];
}

void numAxpyInPlace(double* y, const double* x, int n, double a)
{
    if (n <= 0 || a == 0.0) return;
    axpyInPlace(y, x, n, a);
}

double numDotBlas(const double* x, const double* y, int n)
{
    if (n <= 0) return 0.0;
    double result;
    numBracketed([&] { result = ddot_(&n, x, &UNIT_STRIDE, y, &UNIT_STRIDE); });
    return result;
}

double numSum(const double* x, int n)
{
    return VARNIX_DISPATCH(numSum)(x, n);
}

void numScale(double* dst, const double* src, int n, double a)
{
    VARNIX_DISPATCH(numScale)(dst, src, n, a);
}

int numPackedRankOneUpdate(const double* s, int n, double a, double* Q)
{
    // The test n > 0 comes first because a negative n would turn into a huge unsigned count.
    if ((n > 0 && engAnyMissing(s, static_cast<uint64_t>(n))) || engIsMissing(a) || a == 0.0) return 0;
    double* row = Q;
    // row moves on by i + 1 before i grows, giving the row starts 0, 1, 3, 6.
    for (int i = 0; i < n; row += i + 1, ++i) {
        if (s[i] == 0.0) continue;
        // Source and target are the same row, so rows 0 and 1 are added in plain arithmetic and
        // longer ones through the BLAS. A fault in a later row leaves the earlier rows already
        // updated.
        numAxpy(row, row, s, i + 1, a * s[i]);
    }
    return 1;
}

bool numPackedRankOneUpdatePlain(const double* s, int n, double a, double* Q)
{
    switch (n) {
        case 1: return numPackedRankOneUpdateShort<1>(s, n, a, Q);
        case 2: return numPackedRankOneUpdateShort<2>(s, n, a, Q);
        case 3: return numPackedRankOneUpdateShort<3>(s, n, a, Q);
        case 4: return numPackedRankOneUpdateShort<4>(s, n, a, Q);
        default: return numPackedRankOneUpdateShort<0>(s, n, a, Q);
    }
}

double numDot(const double* x, const double* y, int64_t n)
{
    if (n <= 0) return 0.0;
    double sum = 0.0;
    int64_t i = 0;
    for (; i + 2 <= n; i += 2) sum += x[i] * y[i] + x[i + 1] * y[i + 1];
    if (i < n) sum += x[i] * y[i];
    return sum;
}

double numSymmetricRowDot(const double* row, int64_t k, const double* x, int64_t n)
{
    if (n <= 0) return 0.0;
    // With k >= n the caller passes the start of row n - 1, so k is cut to match it.
    if (k >= n) k = n - 1;
    // Row k up to the diagonal: the first product alone, then pairs, then a last single.
    double sum = row[0] * x[0];
    int64_t j = 1;
    for (; j + 1 <= k; j += 2) sum += row[j] * x[j] + row[j + 1] * x[j + 1];
    // For k = 3 the pair (1, 2) leaves j at 3, which is added here; for k = 4 the pairs end with j
    // at 5 and nothing is left.
    if (j == k) sum += row[j] * x[j];
    // Below the diagonal, down column k: element (j, k) lies j places after (j - 1, k).
    const double* element = row + k;
    // For k = 1 and n = 4, element goes from packed index 2 to 4 and then 7, the places of (2, 1)
    // and (3, 1).
    for (j = k + 1; j < n; ++j) {
        element += j;
        sum += *element * x[j];
    }
    return sum;
}

double numSymmetricRowDotStrided(const double* row, int64_t k, const double* x, uint64_t stride, uint32_t n)
{
    // The walk finds an element below the diagonal from the one before it, so j must rise from 0
    // without gaps.
    PackedRowWalk walk{row, k};
    double sum = 0.0;
    for (uint64_t j = 0; j < n; ++j) sum += walk.at(static_cast<int64_t>(j)) * x[j * stride];
    return sum;
}

double numDotStrided(const double* x, uint64_t stride, const double* y, uint64_t n)
{
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += x[i * stride] * y[i];
    return sum;
}
