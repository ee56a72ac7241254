// The array primitives of the row kernel, in their two builds.
#include "likelihood/array_math.h"

#include <algorithm>
#include <cmath>

#include "common/processor_variants.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"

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

#if defined(VARNIX_FULL_VARIANT)
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using Lanes = hn::Full256<double>;
using Vector = hn::Vec<Lanes>;

// The vector logarithm scales every argument by 2^54 before it tells a subnormal one
// apart, which raises the overflow flag from 2^970 on: larger arguments take the scalar
// logarithm.
constexpr double VECTOR_LOG_BELOW = 0x1p970;

// E(t) of four arguments, as likGuardedExp gives it: the missing value above the upper
// bound and for NaN. The vector exponential sees no argument outside the bounds: far
// below the lower its range reduction raises the overflow flag, which a worker would
// take for a fault. (On a NaN the bounds' maximum raises the invalid flag: a caller
// whose arguments may be NaN takes such groups of four a value at a time.)
HWY_INLINE Vector guardedExp(Lanes d, Vector v)
{
    const auto bound = hn::Set(d, LIK_EXP_UNDERFLOW);
    const auto above = hn::Set(d, LIK_EXP_OVERFLOW);
    const auto e = hn::IfThenElseZero(hn::Ge(v, bound), hn::Exp(d, hn::Min(hn::Max(v, bound), above)));
    return hn::IfThenElse(hn::Or(hn::Gt(v, above), hn::IsNaN(v)), hn::Set(d, MISSING_DOT), e);
}

}  // namespace
#endif

void likArrayGuardedExp(const double* t, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    const Lanes d;
    // A group with a NaN (a missing argument) goes a value at a time, without a flag.
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, t + i);
        if (hn::AllFalse(d, hn::IsNaN(v))) {
            hn::StoreU(guardedExp(d, v), d, out + i);
            continue;
        }
        for (int32_t j = i; j < i + 4; ++j) out[j] = likGuardedExp(t[j]);
    }
#endif
    for (; i < n; ++i) out[i] = likGuardedExp(t[i]);
}

#if defined(VARNIX_FULL_VARIANT)
namespace {

// Rows of a chunk of the full build's mixture sum: its tops and their places stay on the
// stack between the passes.
constexpr int32_t MIXTURE_CHUNK = 128;

// The mixture sum of the full build over n rows from `at` on (a multiple of four rows,
// at most MIXTURE_CHUNK), in passes whose rows do not wait on each other, so that the
// exponentials and logarithms of consecutive rows overlap: the top of each row (into
// logLik) and its place, then the relative weights of the others (K - 1 exponentials a
// row) with their sum, then the logarithm. Two components take one exponential a row, of
// -|lambda_1 - lambda_0| (the other's lambda less the top's, the same bits).
void mixtureChunk(const double* const* logDensity, const double* logPrior, int32_t K, int32_t at, int32_t n,
                  double* const* relative, double* others, double* logLik)
{
    const Lanes d;
    const auto lambdaAt = [&](int32_t k, int32_t i) {
        return hn::Add(hn::Set(d, logPrior[k]), hn::LoadU(d, logDensity[k] + i));
    };
    const int32_t end = at + n;
    if (K == 2) {
        for (int32_t i = at; i < end; i += 4) {
            const auto lambda0 = lambdaAt(0, i);
            const auto lambda1 = lambdaAt(1, i);
            const auto above = hn::Gt(lambda1, lambda0);
            const auto r = guardedExp(d, hn::Neg(hn::Abs(hn::Sub(lambda1, lambda0))));
            hn::StoreU(hn::IfThenElse(above, r, hn::Set(d, 1.0)), d, relative[0] + i);
            hn::StoreU(hn::IfThenElse(above, hn::Set(d, 1.0), r), d, relative[1] + i);
            hn::StoreU(r, d, others + i);
            hn::StoreU(hn::IfThenElse(above, lambda1, lambda0), d, logLik + i);
        }
    } else {
        // The exponentials of the K - 1 components other than the top's, the j-th of them
        // component j below the top and j + 1 from it on, each blended into its place and
        // summed in the order of the components; then 1 in the top's place.
        alignas(32) double topAt[MIXTURE_CHUNK];
        for (int32_t i = at; i < end; i += 4) {
            auto top = lambdaAt(0, i);
            auto place = hn::Zero(d);
            for (int32_t k = 1; k < K; ++k) {
                const auto lambda = lambdaAt(k, i);
                const auto above = hn::Gt(lambda, top);
                top = hn::IfThenElse(above, lambda, top);
                place = hn::IfThenElse(above, hn::Set(d, static_cast<double>(k)), place);
            }
            hn::StoreU(top, d, logLik + i);
            hn::Store(place, d, topAt + (i - at));
            hn::StoreU(hn::Zero(d), d, others + i);
        }
        for (int32_t j = 0; j + 1 < K; ++j) {
            const auto slot = hn::Set(d, static_cast<double>(j));
            for (int32_t i = at; i < end; i += 4) {
                const auto below = hn::Lt(slot, hn::Load(d, topAt + (i - at)));
                const auto lambda = hn::IfThenElse(below, lambdaAt(j, i), lambdaAt(j + 1, i));
                const auto r = guardedExp(d, hn::Sub(lambda, hn::LoadU(d, logLik + i)));
                hn::StoreU(hn::IfThenElse(below, r, hn::LoadU(d, relative[j] + i)), d, relative[j] + i);
                hn::StoreU(hn::IfThenElse(below, hn::LoadU(d, relative[j + 1] + i), r), d, relative[j + 1] + i);
                hn::StoreU(hn::Add(hn::LoadU(d, others + i), r), d, others + i);
            }
        }
        for (int32_t k = 0; k < K; ++k) {
            const auto self = hn::Set(d, static_cast<double>(k));
            for (int32_t i = at; i < end; i += 4)
                hn::StoreU(hn::IfThenElse(hn::Eq(hn::Load(d, topAt + (i - at)), self), hn::Set(d, 1.0),
                                          hn::LoadU(d, relative[k] + i)),
                           d, relative[k] + i);
        }
    }
    for (int32_t i = at; i < end; i += 4)
        hn::StoreU(hn::Add(hn::Log1p(d, hn::LoadU(d, others + i)), hn::LoadU(d, logLik + i)), d, logLik + i);
}

}  // namespace
#endif

void likArrayMixtureSum(const double* const* logDensity, const double* logPrior, int32_t K, int32_t n,
                        double* const* relative, double* others, double* logLik)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    for (; i + 4 <= n; i += MIXTURE_CHUNK) {
        const int32_t rows = std::min(MIXTURE_CHUNK, (n - i) / 4 * 4);
        mixtureChunk(logDensity, logPrior, K, i, rows, relative, others, logLik);
        if (rows < MIXTURE_CHUNK) {
            i += rows;
            break;
        }
    }
#endif
    for (; i < n; ++i) {
        double top = logPrior[0] + logDensity[0][i];
        int32_t topAt = 0;
        for (int32_t k = 1; k < K; ++k) {
            const double lambda = logPrior[k] + logDensity[k][i];
            if (lambda > top) {
                top = lambda;
                topAt = k;
            }
        }
        double sum = 0.0;
        for (int32_t k = 0; k < K; ++k) {
            const double r = k == topAt ? 1.0 : likGuardedExp(logPrior[k] + logDensity[k][i] - top);
            if (k != topAt) sum += r;
            relative[k][i] = r;
        }
        others[i] = sum;
        logLik[i] = numLog1p(sum) + top;
    }
}

bool likArrayAnyAtLeast(const double* x, int32_t n, double bound)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    const Lanes d;
    const auto b = hn::Set(d, bound);
    auto any = hn::Lt(hn::Zero(d), hn::Zero(d));
    for (; i + 4 <= n; i += 4) any = hn::Or(any, hn::Ge(hn::LoadU(d, x + i), b));
    if (!hn::AllFalse(d, any)) return true;
#endif
    bool found = false;
    for (; i < n; ++i) found |= x[i] >= bound;
    return found;
}

void likArrayLog1p(const double* x, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    const Lanes d;
    for (; i + 4 <= n; i += 4) hn::StoreU(hn::Log1p(d, hn::LoadU(d, x + i)), d, out + i);
#endif
    for (; i < n; ++i) out[i] = numLog1p(x[i]);
}

void likArrayClampedLog(const double* x, double* out, int32_t n, double epsilon)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    const Lanes d;
    const auto low = hn::Set(d, epsilon);
    const auto high = hn::Set(d, VECTOR_LOG_BELOW);
    // Four ordinary arguments (above epsilon, below VECTOR_LOG_BELOW) take the vector
    // logarithm; any other, the scalar form lane by lane, before the vector one sees it.
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, x + i);
        if (hn::AllTrue(d, hn::And(hn::Gt(v, low), hn::Lt(v, high)))) {
            hn::StoreU(hn::Log(d, v), d, out + i);
            continue;
        }
        for (int32_t j = i; j < i + 4; ++j) out[j] = numClampedLog(x[j], epsilon);
    }
#endif
    for (; i < n; ++i) out[i] = numClampedLog(x[i], epsilon);
}

namespace {

// log(1 - e^x) of one x < 0, as the truncated families form it; MISSING_DOT elsewhere.
double logOneMinusExp(double x)
{
    return x < 0.0 ? numLog(-std::expm1(x)) : MISSING_DOT;
}

// The two log tails of the standard normal distribution at x, MISSING_DOT where
// numNormalLogCdf fails.
void normalLogTails(double x, double* logCdf, double* logSurvival)
{
    double logDensity = 0.0;
    if (numNormalLogCdf(x, logCdf, logSurvival, &logDensity) != 0) *logCdf = *logSurvival = MISSING_DOT;
}

}  // namespace

#if defined(VARNIX_FULL_VARIANT)
extern "C" __m256d Sleef_erfcd4_u15avx2(__m256d);

// The Mills ratio's continued fraction, included in the region so that its instantiation
// for vectors takes the region's target (in this build's namespace, where no generic copy
// can meet it).
#include "numeric/mills_fraction.h"

namespace {

constexpr double HALF_LOG_2PI = NUM_HALF_LOG_2PI;
// Beyond this magnitude the far tail's x^2 would leave the double range: the scalar form.
constexpr double MILLS_LARGEST = 1e150;

// The Mills ratio's continued fraction (numeric/mills_fraction.h) four lanes at a time.
struct FourLanes {
    using Value = Vector;
    using Mask = hn::Mask<Lanes>;
    static Vector set(double v) { return hn::Set(Lanes(), v); }
    static Vector abs(Vector v) { return hn::Abs(v); }
    static Mask atMost(Vector a, Vector b) { return hn::Le(a, b); }
    static Mask none() { return hn::FirstN(Lanes(), 0); }
    static Mask either(Mask a, Mask b) { return hn::Or(a, b); }
    static Vector select(Mask m, Vector a, Vector b) { return hn::IfThenElse(m, a, b); }
    static bool all(Mask m) { return hn::AllTrue(Lanes(), m); }
};

// The lanes whose magnitudes lie in the vector erfc's range: below the Mills ratio's
// threshold, above the point below which erfc rounds to 1 (where the vector function
// raises faults).
HWY_INLINE hn::Mask<Lanes> inErfcRange(Lanes d, Vector magnitude)
{
    return hn::And(hn::Lt(magnitude, hn::Set(d, NUM_MILLS_THRESHOLD)), hn::Gt(magnitude, hn::Set(d, 1e-17)));
}

// erfc(m / sqrt 2), the normal distribution's tail beyond m times 2, of four magnitudes.
HWY_INLINE Vector tailErfc(Lanes d, Vector magnitude)
{
    Vector c;
    c.raw = Sleef_erfcd4_u15avx2(hn::Mul(magnitude, hn::Set(d, NUM_INV_SQRT2)).raw);
    return c;
}

}  // namespace
#endif

void likArrayLogOneMinusExp(const double* x, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    // Four arguments inside the vector exponential's range and below 0 take the vector
    // expm1 and log; any other group, the scalar form.
    const Lanes d;
    const auto low = hn::Set(d, LIK_EXP_UNDERFLOW);
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, x + i);
        if (hn::AllTrue(d, hn::And(hn::Gt(v, low), hn::Lt(v, hn::Zero(d))))) {
            hn::StoreU(hn::Log(d, hn::Neg(hn::Expm1(d, v))), d, out + i);
            continue;
        }
        for (int32_t j = i; j < i + 4; ++j) out[j] = logOneMinusExp(x[j]);
    }
#endif
    for (; i < n; ++i) out[i] = logOneMinusExp(x[i]);
}

void likArrayNormalLogTails(const double* x, double* logCdf, double* logSurvival, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    // Four arguments at a time: below the Mills ratio's threshold in magnitude (and above
    // the point below which erfc rounds to 1, where the vector function raises faults)
    // the smaller tail from the vector erfc, from the threshold on from the vector Mills
    // ratio, as log ratio + log phi(x); the larger log1p of minus its exponential. An
    // argument of neither range (or whose continued fraction does not converge) stands
    // at 1 in the lanes and then takes the scalar form.
    const Lanes d;
    const auto threshold = hn::Set(d, NUM_MILLS_THRESHOLD);
    const auto one = hn::Set(d, 1.0);
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, x + i);
        const auto magnitude = hn::Abs(v);
        const auto near = inErfcRange(d, magnitude);
        auto far = hn::And(hn::Ge(magnitude, threshold), hn::Le(magnitude, hn::Set(d, MILLS_LARGEST)));
        const auto c = tailErfc(d, hn::IfThenElse(near, magnitude, one));
        auto small = hn::Log(d, hn::Mul(hn::Set(d, 0.5), c));
        if (!hn::AllFalse(d, far)) {
            const auto w = hn::IfThenElse(far, magnitude, threshold);
            hn::Mask<Lanes> converged;
            const auto ratio = numMillsFraction<FourLanes>(w, &converged);
            far = hn::And(far, converged);
            const auto logDensity = hn::Sub(hn::Mul(hn::Mul(hn::Set(d, -0.5), w), w), hn::Set(d, HALF_LOG_2PI));
            small = hn::IfThenElse(far, hn::Add(hn::Log(d, ratio), logDensity), small);
        }
        const auto large = hn::Log1p(d, hn::Neg(guardedExp(d, small)));
        const auto below = hn::Le(v, hn::Zero(d));
        hn::StoreU(hn::IfThenElse(below, small, large), d, logCdf + i);
        hn::StoreU(hn::IfThenElse(below, large, small), d, logSurvival + i);
        const auto taken = hn::Or(near, far);
        if (hn::AllTrue(d, taken)) continue;
        alignas(32) double lanes[4];
        hn::Store(hn::IfThenElseZero(taken, one), d, lanes);
        for (int32_t j = 0; j < 4; ++j)
            if (lanes[j] == 0.0) normalLogTails(x[i + j], &logCdf[i + j], &logSurvival[i + j]);
    }
#endif
    for (; i < n; ++i) normalLogTails(x[i], &logCdf[i], &logSurvival[i]);
}

void likArrayNormalCdf(const double* x, double* out, int32_t n)
{
    int32_t i = 0;
#if defined(VARNIX_FULL_VARIANT)
    // Four arguments at a time whose magnitudes lie in the vector erfc's range (below
    // the Mills ratio's threshold, above the point below which erfc rounds to 1): with
    // c = erfc(|x| / sqrt 2), Phi is c / 2 at and below 0 and (1 + (1 - c)) / 2 above,
    // as numNormalCdf forms it from its tail; any other group, the scalar form.
    const Lanes d;
    const auto one = hn::Set(d, 1.0);
    const auto half = hn::Set(d, 0.5);
    for (; i + 4 <= n; i += 4) {
        const auto v = hn::LoadU(d, x + i);
        const auto magnitude = hn::Abs(v);
        if (!hn::AllTrue(d, inErfcRange(d, magnitude))) {
            for (int32_t j = i; j < i + 4; ++j) out[j] = numNormalCdf(x[j]);
            continue;
        }
        const auto c = tailErfc(d, magnitude);
        const auto above = hn::Add(one, hn::Sub(one, c));
        hn::StoreU(hn::Mul(half, hn::IfThenElse(hn::Gt(v, hn::Zero(d)), above, c)), d, out + i);
    }
#endif
    for (; i < n; ++i) out[i] = numNormalCdf(x[i]);
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void likArrayNormalCdf(const double* x, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayNormalCdf)(x, out, n);
}

void likArrayLogOneMinusExp(const double* x, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayLogOneMinusExp)(x, out, n);
}

void likArrayNormalLogTails(const double* x, double* logCdf, double* logSurvival, int32_t n)
{
    VARNIX_DISPATCH(likArrayNormalLogTails)(x, logCdf, logSurvival, n);
}

void likArrayGuardedExp(const double* t, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayGuardedExp)(t, out, n);
}

void likArrayLog1p(const double* x, double* out, int32_t n)
{
    VARNIX_DISPATCH(likArrayLog1p)(x, out, n);
}

bool likArrayAnyAtLeast(const double* x, int32_t n, double bound)
{
    return VARNIX_DISPATCH(likArrayAnyAtLeast)(x, n, bound);
}

void likArrayClampedLog(const double* x, double* out, int32_t n, double epsilon)
{
    VARNIX_DISPATCH(likArrayClampedLog)(x, out, n, epsilon);
}

void likArrayMixtureSum(const double* const* logDensity, const double* logPrior, int32_t K, int32_t n,
                        double* const* relative, double* others, double* logLik)
{
    VARNIX_DISPATCH(likArrayMixtureSum)(logDensity, logPrior, K, n, relative, others, logLik);
}

#endif
