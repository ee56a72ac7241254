// The array primitives of the row kernel, in their two builds.
#include "likelihood/array_math.h"

#include <cmath>

#include "common/processor_variants.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"

#if defined(VARNIX_FULL_VARIANT)
// The full build's vector code: Highway's operations for the wide target only (no
// pclmul or aes, which the full vector feature set does not include).
#define HWY_DISABLE_PCLMUL_AES
#define HWY_BASELINE_TARGETS HWY_AVX2
#include <immintrin.h>

#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"
#endif

VARNIX_VARIANT_BEGIN

void likArrayGuardedExp(const double* t, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::Full256<double> d;
    const auto bound = hn::Set(d, LIK_EXP_UNDERFLOW);
    const auto above = hn::Set(d, LIK_EXP_OVERFLOW);
    const auto missing = hn::Set(d, MISSING_DOT);
    // The vector exponential sees no argument outside the bounds: far below the lower
    // its range reduction raises the overflow flag, which a worker would take for a fault.
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, t + i);
        const auto e = hn::IfThenElseZero(hn::Ge(v, bound), hn::Exp(d, hn::Min(hn::Max(v, bound), above)));
        hn::StoreU(hn::IfThenElse(hn::Gt(v, above), missing, e), d, out + i);
    }
#endif
    for (; i < n; ++i) out[i] = likGuardedExp(t[i]);
}

void likArrayLog1p(const double* x, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::Full256<double> d;
    for (; i + 4 <= n; i += 4) hn::StoreU(hn::Log1p(d, hn::LoadU(d, x + i)), d, out + i);
#endif
    for (; i < n; ++i) out[i] = numLog1p(x[i]);
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void likArrayGuardedExp(const double* t, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayGuardedExp)(t, out, n);
}

void likArrayLog1p(const double* x, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayLog1p)(x, out, n);
}

#endif
