// The two builds of numSum and numScale (see common/processor_variants.h); the stubs are
// in vector_kernels.cpp.
#include <cstdint>

#include "common/processor_variants.h"

VARNIX_VARIANT_BEGIN
#include "common/variant_vectors.h"

// Scalar additions up to an address aligned to the vector, then four vector accumulators
// over blocks of four vectors (8 values in the generic build, 16 in the full one), then
// the rest one by one.
double numSum(const double* x, int n)
{
    if (n <= 0) return 0.0;
    constexpr int BLOCK = 4 * DOUBLES_LANES;
    double sum = 0.0;
    int i = 0;
    for (; i < n && reinterpret_cast<uintptr_t>(x + i) % sizeof(Doubles) != 0; ++i) sum += x[i];
    if (n - i >= BLOCK) {
        Doubles a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (; i + BLOCK <= n; i += BLOCK) {
            a0 += loadDoubles(x + i);
            a1 += loadDoubles(x + i + DOUBLES_LANES);
            a2 += loadDoubles(x + i + 2 * DOUBLES_LANES);
            a3 += loadDoubles(x + i + 3 * DOUBLES_LANES);
        }
        const Doubles total = (a0 + a1) + (a2 + a3);
        for (int lane = 0; lane < DOUBLES_LANES; ++lane) sum += total[lane];
    }
    for (; i < n; ++i) sum += x[i];
    return sum;
}

void numScale(double* dst, const double* src, int n, double a)
{
    int i = 0;
    for (; i + DOUBLES_LANES <= n; i += DOUBLES_LANES) storeDoubles(dst + i, loadDoubles(src + i) * a);
    for (; i < n; ++i) dst[i] = src[i] * a;
}

VARNIX_VARIANT_END
