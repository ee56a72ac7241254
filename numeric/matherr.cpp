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

// numExp: e^x = 2^e 2^(j/32) e^r with x = (32e + j) ln2/32 + r, |r| <= ln2/64 (Tang's
// table-driven method). The reduction subtracts k ln2/32 in two parts, the first exact
// for every k of the double range; e^r - 1 is its Taylor polynomial to r^7, whose
// remainder stays below 1e-20 relative. The table holds 2^(j/32) rounded to the nearest
// double and the rounding's relative tail, which the last step adds back: the result is
// within 0.53 units in the last place.
constexpr double EXP_OVERFLOW_BOUND = 709.78271289339;
constexpr double EXP_RANGE_EDGE = NUM_LOG_LARGEST_DOUBLE;  // 1024 ln 2
constexpr double EXP_UNDERFLOW_BOUND = NUM_EXP_UNDERFLOW_EDGE;
constexpr double EXP_SMALL_BOUND = 2.710505e-20;
// Outside |x| < 704 the power of two may leave the normal range: that path scales twice.
constexpr double EXP_FAST_BOUND = 704.0;
constexpr int EXP_TABLE_BITS = 5;
constexpr int64_t EXP_TABLE_SIZE = int64_t{1} << EXP_TABLE_BITS;
constexpr double EXP_INV_STEP = 0x1.71547652b82fep+5;  // 32 / ln 2
// ln2/32 in two parts: the first has 32 significant bits, so k times it is exact for
// |k| < 2^21; together they hold ln 2 to 2^-85 (the freely distributable math library's
// split of ln 2, divided by 32).
constexpr double EXP_STEP_HIGH = 0x1.62e42feep-6;
constexpr double EXP_STEP_LOW = 0x1.a39ef35793c76p-38;
// Adding 1.5 * 2^52 rounds a double below 2^51 in magnitude to the nearest integer,
// which the low bits of the sum then hold.
constexpr double EXP_ROUND_SHIFT = 0x1.8p52;
constexpr double EXP_C2 = 1.0 / 2.0;
constexpr double EXP_C3 = 1.0 / 6.0;
constexpr double EXP_C4 = 1.0 / 24.0;
constexpr double EXP_C5 = 1.0 / 120.0;
constexpr double EXP_C6 = 1.0 / 720.0;
constexpr double EXP_C7 = 1.0 / 5040.0;
// The two scalings of the wide path: by 2^64 one way inside, by 2^-64 back outside.
constexpr int64_t EXP_WIDE_SHIFT = 64;
constexpr double EXP_WIDE_UP = 0x1p64;
constexpr double EXP_WIDE_DOWN = 0x1p-64;
constexpr int MANTISSA_BITS = 52;

// 2^(j/32) rounded to the nearest double, and (2^(j/32) - that) / that.
struct ExpTableEntry {
    double power;
    double tail;
};
constexpr ExpTableEntry EXP_TABLE[EXP_TABLE_SIZE] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.059b0d3158574p+0, 0x1.cd2523567f613p-55},
    {0x1.0b5586cf9890fp+0, 0x1.79aa65d837b6dp-54},
    {0x1.11301d0125b51p+0, -0x1.556522a2fbd0ep-54},
    {0x1.172b83c7d517bp+0, -0x1.01b15eaa59348p-55},
    {0x1.1d4873168b9aap+0, 0x1.aecf73e3a2f60p-54},
    {0x1.2387a6e756238p+0, 0x1.68efde3a8a894p-54},
    {0x1.29e9df51fdee1p+0, 0x1.2f7e16d09ab31p-55},
    {0x1.306fe0a31b715p+0, 0x1.34d754db0abb6p-55},
    {0x1.371a7373aa9cbp+0, -0x1.24aedcc4b5068p-54},
    {0x1.3dea64c123422p+0, 0x1.59f48a72a4c6dp-55},
    {0x1.44e086061892dp+0, 0x1.363ed60c2ac11p-59},
    {0x1.4bfdad5362a27p+0, 0x1.690cebb7aafb0p-56},
    {0x1.5342b569d4f82p+0, -0x1.8dec6bd0f385fp-56},
    {0x1.5ab07dd485429p+0, 0x1.063e1e21c5409p-54},
    {0x1.6247eb03a5585p+0, -0x1.c33c53bef4da8p-55},
    {0x1.6a09e667f3bcdp+0, -0x1.3b3efbf5e2228p-54},
    {0x1.71f75e8ec5f74p+0, -0x1.81f647e5a3ecfp-56},
    {0x1.7a11473eb0187p+0, -0x1.b32dcb94da51dp-56},
    {0x1.82589994cce13p+0, -0x1.369b6f13b3734p-54},
    {0x1.8ace5422aa0dbp+0, 0x1.db72fc1f0eab4p-55},
    {0x1.93737b0cdc5e5p+0, -0x1.da9b88b6c1e29p-58},
    {0x1.9c49182a3f090p+0, 0x1.1affc2b91ce27p-56},
    {0x1.a5503b23e255dp+0, -0x1.1bbd1d3bcbb15p-54},
    {0x1.ae89f995ad3adp+0, 0x1.c1a7792cb3387p-55},
    {0x1.b7f76f2fb5e47p+0, -0x1.8d6f438ad9334p-57},
    {0x1.c199bdd85529cp+0, 0x1.36eae30af0cb3p-56},
    {0x1.cb720dcef9069p+0, 0x1.76b2c6c921968p-57},
    {0x1.d5818dcfba487p+0, 0x1.4a385a63d07a7p-56},
    {0x1.dfc97337b9b5fp+0, -0x1.2d52107b43e1fp-55},
    {0x1.ea4afa2a490dap+0, -0x1.ff7128fd391f0p-55},
    {0x1.f50765b6e4540p+0, 0x1.a64a931d185eep-55},
};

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

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
constexpr uint64_t EXP_SMALL_BITS = std::bit_cast<uint64_t>(EXP_SMALL_BOUND);
constexpr uint64_t EXP_FAST_SPAN = std::bit_cast<uint64_t>(EXP_FAST_BOUND) - EXP_SMALL_BITS;

// e^x times 2^lift, for x whose result times 2^lift is a normal double.
inline double expScaled(double x, int64_t lift)
{
    const double shifted = x * EXP_INV_STEP + EXP_ROUND_SHIFT;
    const double kd = shifted - EXP_ROUND_SHIFT;  // the integer k nearest to 32x / ln 2
    const int64_t k = static_cast<int64_t>(std::bit_cast<uint64_t>(shifted) - std::bit_cast<uint64_t>(EXP_ROUND_SHIFT));
    const double r = (x - kd * EXP_STEP_HIGH) - kd * EXP_STEP_LOW;
    const double r2 = r * r;
    const double p = r + r2 * ((EXP_C2 + r * EXP_C3) + r2 * ((EXP_C4 + r * EXP_C5) + r2 * (EXP_C6 + r * EXP_C7)));
    const ExpTableEntry& t = EXP_TABLE[k & (EXP_TABLE_SIZE - 1)];
    const uint64_t exponent = static_cast<uint64_t>((k >> EXP_TABLE_BITS) + lift) << MANTISSA_BITS;
    const double scale = std::bit_cast<double>(std::bit_cast<uint64_t>(t.power) + exponent);
    return scale + scale * (t.tail + p);
}

// numExp's special values and the edges of the double range.
double expOutsideFastRange(double x)
{
    if (std::isnan(x)) return x;
    // Above the overflow bound the fault comes before any computation; from 1024 ln 2 on,
    // where the power of two of the result is 2^1024, the result passes the double range.
    if (x > EXP_OVERFLOW_BOUND || x >= EXP_RANGE_EDGE) numRaiseFault(EXCEPTION_FLT_OVERFLOW);
    if (x < EXP_UNDERFLOW_BOUND) return 0.0;
    if (std::fabs(x) < EXP_SMALL_BOUND) return 1.0;
    // Both results are normal doubles, so the scaling back is exact.
    if (x < 0.0) return expScaled(x, EXP_WIDE_SHIFT) * EXP_WIDE_DOWN;
    return expScaled(x, -EXP_WIDE_SHIFT) * EXP_WIDE_UP;
}

}  // namespace

double numExp(double x)
{
    // Every argument outside the fast range has |x| below the small bound (its bits wrap
    // around), at or above the wide bound, or is not a number.
    const uint64_t magnitude = std::bit_cast<uint64_t>(x) & ~SIGN_BIT;
    if (magnitude - EXP_SMALL_BITS >= EXP_FAST_SPAN) return expOutsideFastRange(x);
    return expScaled(x, 0);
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
