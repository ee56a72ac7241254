// The vectors of doubles and of 32-bit words of the build being compiled, and the few
// operations on them that the variant functions share. Included inside
// VARNIX_VARIANT_BEGIN ... VARNIX_VARIANT_END
// (see common/processor_variants.h), so that every definition lands in the build's
// namespace and is compiled for its target: 256-bit vectors in the full build, 128-bit
// ones (SSE2, present on every x86-64 processor) in the generic one. <cstdint> must be
// included before the region.
#ifndef VARNIX_VARIANT_VECTORS_INCLUDED
#define VARNIX_VARIANT_VECTORS_INCLUDED

#if defined(VARNIX_FULL_VARIANT)
using Doubles = double __attribute__((vector_size(32)));
using Words32 = uint32_t __attribute__((vector_size(32)));
inline constexpr int DOUBLES_LANES = 4;
inline constexpr int WORDS32_LANES = 8;
#else
using Doubles = double __attribute__((vector_size(16)));
using Words32 = uint32_t __attribute__((vector_size(16)));
inline constexpr int DOUBLES_LANES = 2;
inline constexpr int WORDS32_LANES = 4;
#endif

// Unaligned loads and stores of a vector V of 32-bit words or doubles.
template <class V>
inline V loadVector(const void* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
inline void storeVector(void* p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

inline Doubles loadDoubles(const double* p) { return loadVector<Doubles>(p); }
inline void storeDoubles(double* p, Doubles v) { storeVector(p, v); }
inline Words32 loadWords32(const uint32_t* p) { return loadVector<Words32>(p); }
inline void storeWords32(uint32_t* p, Words32 v) { storeVector(p, v); }

// The lanes of v added in lane order.
inline double laneTotal(Doubles v)
{
    double sum = v[0];
    for (int lane = 1; lane < DOUBLES_LANES; ++lane) sum += v[lane];
    return sum;
}

// Sum of x[i] y[i], i < n, in two vector accumulators over blocks of two vectors, then
// the rest in index order.
inline double laneDot(const double* x, const double* y, int64_t n)
{
    constexpr int BLOCK = 2 * DOUBLES_LANES;
    int64_t i = 0;
    double sum = 0.0;
    if (n >= BLOCK) {
        Doubles a0 = {}, a1 = {};
        for (; i + BLOCK <= n; i += BLOCK) {
            a0 += loadDoubles(x + i) * loadDoubles(y + i);
            a1 += loadDoubles(x + i + DOUBLES_LANES) * loadDoubles(y + i + DOUBLES_LANES);
        }
        sum = laneTotal(a0 + a1);
    }
    for (; i < n; ++i) sum += x[i] * y[i];
    return sum;
}

// y[i] := y[i] - a x[i], i < n: one rounding per element, the same in both builds.
inline void laneSubtractMultiple(double* y, const double* x, int64_t n, double a)
{
    int64_t i = 0;
    for (; i + DOUBLES_LANES <= n; i += DOUBLES_LANES) storeDoubles(y + i, loadDoubles(y + i) - loadDoubles(x + i) * a);
    for (; i < n; ++i) y[i] -= x[i] * a;
}

// y[i] := y[i] + a x[i], i < n.
inline void laneAddMultiple(double* y, const double* x, int64_t n, double a)
{
    int64_t i = 0;
    for (; i + DOUBLES_LANES <= n; i += DOUBLES_LANES) storeDoubles(y + i, loadDoubles(y + i) + loadDoubles(x + i) * a);
    for (; i < n; ++i) y[i] += x[i] * a;
}

#endif
