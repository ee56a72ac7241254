// The engine's exponential and power functions and the fault they raise.
#include "numeric/matherr.h"

#include <bit>

#include "host/missing.h"
#include "numeric/constants.h"

const char* FloatingPointFault::what() const noexcept
{
    return "floating-point fault";
}

void numRaiseFault(uint32_t code)
{
    throw FloatingPointFault(code);
}

namespace {

// numPow: bounds of the exponent and of the result's logarithm.
constexpr double POW_INTEGER_BOUND = NUM_INT32_LIMIT;
constexpr double POW_OVERFLOW_BOUND = NUM_LOG_LARGEST_DOUBLE;
constexpr double POW_UNDERFLOW_BOUND = NUM_EXP_UNDERFLOW_EDGE;

// Constants of the freely distributable math library's pow for a positive base.
constexpr double BP[] = {1.0, 1.5};
constexpr double DP_H[] = {0.0, 5.84962487220764160156e-01};
constexpr double DP_L[] = {0.0, 1.35003920212974897128e-08};
constexpr double TWO53 = NUM_TWO_POW_53;
constexpr double L1 = 5.99999999999994648725e-01;
constexpr double L2 = 4.28571428578550184252e-01;
constexpr double L3 = 3.33333329818377432918e-01;
constexpr double L4 = 2.72728123808534006489e-01;
constexpr double L5 = 2.30660745775561754067e-01;
constexpr double L6 = 2.06975017800338417784e-01;
constexpr double P1 = 1.66666666666666019037e-01;
constexpr double P2 = -2.77777777770155933842e-03;
constexpr double P3 = 6.61375632143793436117e-05;
constexpr double P4 = -1.65339022054652515390e-06;
constexpr double P5 = 4.13813679705723846039e-08;
constexpr double LG2 = 6.93147180559945286227e-01;
constexpr double OVT = 8.0085662595372944372e-17;  // -(1024 - log2(largest + half ulp))
constexpr double CP = 9.61796693925975554329e-01;  // 2/(3 ln 2)
constexpr double CP_H = 9.61796700954437255859e-01;
constexpr double CP_L = -7.02846165095275826516e-09;

int32_t highWord(double x)
{
    return static_cast<int32_t>(std::bit_cast<uint64_t>(x) >> 32);
}

uint32_t lowWord(double x)
{
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(x));
}

double withHighWord(double x, int32_t high)
{
    uint64_t bits = (std::bit_cast<uint64_t>(x) & 0xFFFFFFFFull) | (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
    return std::bit_cast<double>(bits);
}

double clearLowWord(double x)
{
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & 0xFFFFFFFF00000000ull);
}

// a^b for a finite positive base other than 1 and a non-integral exponent below 2^31
// in magnitude: log2(a) in two parts, b times it in two parts, then 2^p.
double positivePower(double a, double b)
{
    int32_t ix = highWord(a);
    int32_t n = 0;
    double ax = a;
    if (ix < 0x00100000) {  // subnormal base
        ax *= TWO53;
        n -= 53;
        ix = highWord(ax);
    }
    n += (ix >> 20) - 0x3ff;
    int32_t j = ix & 0x000fffff;
    ix = j | 0x3ff00000;
    int k;
    if (j <= 0x3988E) {
        k = 0;  // mantissa below sqrt(3/2)
    } else if (j < 0xBB67A) {
        k = 1;  // mantissa below sqrt(3)
    } else {
        k = 0;
        n += 1;
        ix -= 0x00100000;
    }
    ax = withHighWord(ax, ix);

    // ss = (ax - bp)/(ax + bp) in a high and a low part.
    double u = ax - BP[k];
    double v = 1.0 / (ax + BP[k]);
    double ss = u * v;
    double sHigh = clearLowWord(ss);
    double tHigh = std::bit_cast<double>(static_cast<uint64_t>(static_cast<uint32_t>(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18))) << 32);
    double tLow = ax - (tHigh - BP[k]);
    double sLow = v * ((u - sHigh * tHigh) - sHigh * tLow);

    // log2(ax) = n + dp_h + zHigh + zLow.
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += sLow * (sHigh + ss);
    s2 = sHigh * sHigh;
    tHigh = clearLowWord(3.0 + s2 + r);
    tLow = r - ((tHigh - 3.0) - s2);
    u = sHigh * tHigh;
    v = sLow * tHigh + tLow * ss;
    double pHigh = clearLowWord(u + v);
    double pLow = v - (pHigh - u);
    double zHigh = CP_H * pHigh;
    double zLow = CP_L * pHigh + pLow * CP + DP_L[k];
    double t = static_cast<double>(n);
    double t1 = clearLowWord(((zHigh + zLow) + DP_H[k]) + t);
    double t2 = zLow - (((t1 - t) - DP_H[k]) - zHigh);

    // p = b * log2(a) as pHigh + pLow.
    double y1 = clearLowWord(b);
    pLow = (b - y1) * t1 + b * t2;
    pHigh = y1 * t1;
    double z = pLow + pHigh;
    int32_t zj = highWord(z);
    uint32_t zi = lowWord(z);
    if (zj >= 0x40900000) {  // p >= 1024
        if (((zj - 0x40900000) | static_cast<int32_t>(zi)) != 0 || pLow + OVT > z - pHigh) return MISSING_DOT;
    } else if ((zj & 0x7fffffff) >= 0x4090cc00) {  // p <= -1075
        if (((zj - static_cast<int32_t>(0xc090cc00)) | static_cast<int32_t>(zi)) != 0 || pLow <= z - pHigh) return 0.0;
    }

    // 2^p: split off the nearest integer m, convert the remainder f with ln 2.
    int32_t i = zj & 0x7fffffff;
    k = (i >> 20) - 0x3ff;
    int32_t m = 0;
    if (i > 0x3fe00000) {
        m = zj + (0x00100000 >> (k + 1));
        k = ((m & 0x7fffffff) >> 20) - 0x3ff;
        double integral = std::bit_cast<double>(static_cast<uint64_t>(static_cast<uint32_t>(m & ~(0x000fffff >> k))) << 32);
        m = ((m & 0x000fffff) | 0x00100000) >> (20 - k);
        if (zj < 0) m = -m;
        pHigh -= integral;
    }
    t = clearLowWord(pLow + pHigh);
    double f = t * LG2 + (pLow - (t - pHigh)) * LG2;
    double f2 = f * f;
    t1 = f - f2 * (P1 + f2 * (P2 + f2 * (P3 + f2 * (P4 + f2 * P5))));
    z = 1.0 - ((f * t1) / (t1 - 2.0) - f);
    int32_t exponentField = (highWord(z) >> 20) + m;
    if (exponentField <= 0) return std::scalbn(z, m);  // subnormal result
    return withHighWord(z, highWord(z) + (m << 20));
}

// a^n by repeated squaring; no check of its own.
double integralPower(double a, int32_t n)
{
    uint32_t bits = static_cast<uint32_t>(n);
    if (n < 0) {
        a = 1.0 / a;
        bits = 0u - bits;
    }
    double r = 1.0;
    for (;;) {
        if (bits & 1u) r *= a;
        bits >>= 1;
        if (bits == 0) return r;
        a *= a;
    }
}

}  // namespace

double numExpOutsideFastRange(double x)
{
    if (std::isnan(x)) return x;
    // Above the overflow bound the fault comes before any computation; from 1024 ln 2 on,
    // where the power of two of the result is 2^1024, the result passes the double range.
    if (x > NUM_EXP_OVERFLOW_BOUND || x >= NUM_LOG_LARGEST_DOUBLE) numRaiseFault(EXCEPTION_FLT_OVERFLOW);
    if (x < NUM_EXP_UNDERFLOW_EDGE) return 0.0;
    if (std::fabs(x) < NUM_EXP_SMALL_BOUND) return 1.0;
    // Both results are normal doubles, so the scaling back is exact.
    if (x < 0.0) return numExpScaled(x, NUM_EXP_WIDE_SHIFT) * NUM_EXP_WIDE_DOWN;
    return numExpScaled(x, -NUM_EXP_WIDE_SHIFT) * NUM_EXP_WIDE_UP;
}

double numPow(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return a + b;
    if (a == 0.0) return b == 0.0 ? 1.0 : 0.0;
    if (b < -POW_INTEGER_BOUND || b > POW_INTEGER_BOUND) {
        if (a < 0.0) numRaiseFault(EXC_POW_DOMAIN);
        double t = numLog(a) * b;
        if (t > POW_OVERFLOW_BOUND) numRaiseFault(EXCEPTION_FLT_OVERFLOW);
        if (t < POW_UNDERFLOW_BOUND) return 0.0;
        return numExp(t);
    }
    int32_t n = static_cast<int32_t>(b);
    if (b == static_cast<double>(n)) return integralPower(a, n);
    if (a < 0.0) numRaiseFault(EXC_POW_DOMAIN);
    if (b == 0.5) return std::sqrt(a);
    if (a == 1.0) return 1.0;
    if (std::isinf(a)) return b > 0.0 ? a : 0.0;
    return positivePower(a, b);
}
