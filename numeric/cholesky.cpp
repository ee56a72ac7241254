// Packed Cholesky factorization, triangular inversion and the positive-definite ridge.
#include "numeric/cholesky.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/eigen.h"
#include "numeric/matherr.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"

namespace {

inline constexpr double SMALLEST_POSITIVE_PIVOT = NUM_ROOT_ROUNDOFF;
inline constexpr double RIDGE_FIRST_FRACTION = 0.25;                     // of start, multiplied by the ratio before use
inline constexpr double RIDGE_RATIO = 4.0;
inline constexpr double RIDGE_LIMIT = 8.988465674311578e307;  // 2^1023: shifts from here on overflow
inline constexpr double RIDGE_SAFETY = 1.05;
inline int64_t packedCount(int n) { return n > 0 ? numPackedSize(n) : 0; }

// A block of doubles from the pool, returned to it when the holder goes out of scope
// (also when a floating-point fault unwinds through the caller).
class PoolBlock {
public:
    PoolBlock(Pool* pool, int64_t count)
        : pool_(pool),
          data_(count > 0 ? static_cast<double*>(pool->allocate(pool, count * sizeof(double), ALLOC_ENGINE)) : nullptr)
    {
    }
    ~PoolBlock()
    {
        if (data_) pool_->free(pool_, data_);
    }
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;
    double* data() const { return data_; }

private:
    Pool* pool_;
    double* data_;
};

// The floating-point exception flags as they stand when it is made: restore() puts
// them back, so that trial computations whose overflows are expected and handled leave
// no flag of theirs behind (the worker loop takes a raised overflow or divide-by-zero
// flag for a fault), while flags raised before it was made stay raised.
class ExceptionFlagsKept {
public:
    ExceptionFlagsKept() { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
    void restore() const { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }

private:
    std::fexcept_t saved_;
};

}  // namespace

// The ridge has two builds (see common/processor_variants.h), which add the shift to the
// diagonal in vector lanes or one by one; the results are the same.
VARNIX_VARIANT_BEGIN
#include "common/variant_vectors.h"

namespace {

// Pivots of the LDL^T recursion of the symmetric tridiagonal matrix (d, e), e[i]
// coupling i-1 and i. It passes when every pivot exceeds the smallest positive pivot;
// a pivot that is not a number fails, so a matrix with a missing element never passes.
bool tridiagonalIsPositiveDefinite(const double* d, const double* e, int n)
{
    double p = d[0];
    if (!(p > SMALLEST_POSITIVE_PIVOT)) return false;
    for (int i = 1; i < n; ++i) {
        const double f = (1.0 / std::sqrt(p)) * e[i];
        p = d[i] - f * f;
        if (!(p > SMALLEST_POSITIVE_PIVOT)) return false;
    }
    return true;
}

// d[i] := d[i] + x, i < n.
void addToAll(double* d, int n, double x)
{
    int i = 0;
    for (; i + DOUBLES_LANES <= n; i += DOUBLES_LANES) storeDoubles(d + i, loadDoubles(d + i) + x);
    for (; i < n; ++i) d[i] += x;
}

}  // namespace

double numRidgeForPositiveDefinite(Pool* pool, double* A, int n, double start)
{
    const double firstShift = RIDGE_FIRST_FRACTION * start;
    if (n < 1 || !A || !(firstShift > 0.0) || !std::isfinite(start)) return MISSING_DOT;

    const ExceptionFlagsKept callerFlags;
    const int64_t count = packedCount(n);
    PoolBlock block(pool, count + 4 * static_cast<int64_t>(n));
    if (!block.data()) return MISSING_DOT;
    double* copy = block.data();
    double* tridiagonal = copy + count;
    std::memcpy(copy, A, count * sizeof(double));
    numTridiagonalize(n, copy, tridiagonal);
    double* d = tridiagonal;
    const double* e = tridiagonal + n;
    // The reduction also forms the squares of e, which the tests below do not read and
    // which overflow for elements above the root of the largest double: its flags count
    // only when the form itself leaves the double range.
    if (std::all_of(tridiagonal, tridiagonal + 2 * n, [](double v) { return std::isfinite(v); })) callerFlags.restore();

    // The positive-definite tests are trials: below a sufficient shift their pivots may
    // overflow (a huge off-diagonal element over a small shifted pivot). Their flags are
    // dropped as soon as the ladder ends; those of the reduction above and of the
    // ridge's addition below are the function's own and stay raised.
    const ExceptionFlagsKept beforeTrials;
    if (tridiagonalIsPositiveDefinite(d, e, n)) {
        beforeTrials.restore();
        return 0.0;
    }

    // Shift the tridiagonal form along the ladder until it passes; each trial costs O(n).
    double x = firstShift;
    double total = 0.0;
    bool passed = false;
    while (x < RIDGE_LIMIT) {
        x *= RIDGE_RATIO;
        addToAll(d, n, x);
        total += x;
        if ((passed = tridiagonalIsPositiveDefinite(d, e, n))) break;
    }
    const double ridge = RIDGE_SAFETY * total;  // overflows only for a search that gives up
    beforeTrials.restore();
    if (!passed || !std::isfinite(ridge)) return MISSING_DOT;
    for (int i = 0; i < n; ++i) A[numPackedRowStart(i) + i] += ridge;
    return ridge;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

double numRidgeForPositiveDefinite(Pool* pool, double* A, int n, double start)
{
    return VARNIX_DISPATCH(numRidgeForPositiveDefinite)(pool, A, n, start);
}

void numCholeskyAppendRow(int i, double* L, double tol)
{
    double* rowI = L + numPackedRowStart(i);
    for (int j = 0; j <= i; ++j) {
        const double* rowJ = L + numPackedRowStart(j);
        const double v = rowI[j] - numDot(rowJ, rowI, j);
        if (j < i) {
            const double pivot = rowJ[j];
            rowI[j] = (pivot != 0.0) ? v / pivot : 0.0;
        } else {
            rowI[i] = (v <= tol) ? 0.0 : std::sqrt(v);
        }
    }
}

int numCholeskyPacked(Pool* pool, double tolerance, double* A, int n, double* scratch, double* logDet, bool inPlace)
{
    const int64_t count = packedCount(n);
    PoolBlock copy(inPlace ? nullptr : pool, inPlace ? 0 : count);
    if (!inPlace && count > 0 && !copy.data()) return -1;
    if (n <= 0) {
        if (logDet) *logDet = 0.0;
        return 0;
    }
    double* L = A;
    if (!inPlace) {
        std::memcpy(copy.data(), A, count * sizeof(double));
        L = copy.data();
    }

    for (int i = 0; i < n; ++i) scratch[i] = L[numPackedRowStart(i) + i];
    int rank = 0;
    for (int i = 0; i < n; ++i) {
        const double rowTolerance = (scratch[i] == 0.0) ? tolerance : tolerance * std::fabs(scratch[i]);
        numCholeskyAppendRow(i, L, rowTolerance);
        if (L[numPackedRowStart(i) + i] > tolerance) ++rank;
    }
    if (logDet) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double pivot = L[numPackedRowStart(i) + i];
            // The pseudo-determinant takes the nonzero pivots only, also when a negative
            // tolerance counts a zero pivot toward the rank.
            if (pivot != 0.0 && std::fabs(pivot) > tolerance) sum += 2.0 * numLog(pivot);
        }
        *logDet = sum;
    }
    return rank;
}

int numInvertPacked(double tolerance, double* L, int n, double* work)
{
    for (int k = 0; k < n; ++k) {
        double* rowK = L + numPackedRowStart(k);
        std::memcpy(work, rowK, (k + 1) * sizeof(double));
        const double d = work[k];
        if (std::fabs(d) <= tolerance) return -1;

        // Column k below the pivot, walked down the packed storage.
        for (int i = k + 1; i < n; ++i) work[i] = L[numPackedRowStart(i) + k];
        for (int j = 0; j < k; ++j) {
            const double h = work[j] / d;
            for (int i = k + 1; i < n; ++i) L[numPackedRowStart(i) + j] -= work[i] * h;
        }
        numScale(rowK, rowK, k, -1.0 / d);
        rowK[k] = 1.0 / d;
        for (int i = k + 1; i < n; ++i) L[numPackedRowStart(i) + k] /= d;
    }
    return 0;
}

#endif
