// The engine's exponential and power functions, the checked forms of the standard
// logarithms, ldexp and fmod, and the floating-point fault they raise.
//
// A fault is thrown as FloatingPointFault carrying its structured-exception code; the
// worker loop and every instance operation catch it (failed evaluation). Hardware traps
// stay masked on every thread, so a fault is only ever raised by an explicit check.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>

inline constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
// Domain error of a standard math function (logarithm of a negative number, fmod by 0).
inline constexpr uint32_t EXCEPTION_FLT_DOMAIN = 0xC0000093;
// Negative base with a non-integral or out-of-range exponent in numPow.
inline constexpr uint32_t EXC_POW_DOMAIN = 0xE0000001;

struct FloatingPointFault : std::exception {
    uint32_t code;
    explicit FloatingPointFault(uint32_t faultCode) : code(faultCode) {}
    const char* what() const noexcept override;
};

[[noreturn]] void numRaiseFault(uint32_t code);

// e^x within 0.53 units in the last place: raises EXCEPTION_FLT_OVERFLOW above
// 709.78271289339 and from 709.782712893384 (1024 ln 2, where the result's power of two
// reaches 2^1024) on; 0 below -708.3964185, so never a subnormal result; exactly 1 for
// |x| below 2.710505e-20; NaN passes through. Inline (below), so that the passes over
// rows pay no call for it.
inline double numExp(double x);

// numExp's method: e^x = 2^e 2^(j/32) e^r with x = (32e + j) ln2/32 + r, |r| <= ln2/64
// (Tang's table-driven method). The reduction subtracts k ln2/32 in two parts, the first
// exact for every k of the double range; e^r - 1 is its Taylor polynomial to r^7, whose
// remainder stays below 1e-20 relative. The table holds 2^(j/32) rounded to the nearest
// double and the rounding's relative tail, which the last step adds back.
inline constexpr double NUM_EXP_OVERFLOW_BOUND = 709.78271289339;
inline constexpr double NUM_EXP_SMALL_BOUND = 2.710505e-20;
// Outside |x| < 704 the power of two may leave the normal range: that path scales twice.
inline constexpr double NUM_EXP_FAST_BOUND = 704.0;
inline constexpr int NUM_EXP_TABLE_BITS = 5;
inline constexpr int64_t NUM_EXP_TABLE_SIZE = int64_t{1} << NUM_EXP_TABLE_BITS;
inline constexpr double NUM_EXP_INV_STEP = 0x1.71547652b82fep+5;  // 32 / ln 2
// ln2/32 in two parts: the first has 32 significant bits, so k times it is exact for
// |k| < 2^21; together they hold ln 2 to 2^-85 (the freely distributable math library's
// split of ln 2, divided by 32).
inline constexpr double NUM_EXP_STEP_HIGH = 0x1.62e42feep-6;
inline constexpr double NUM_EXP_STEP_LOW = 0x1.a39ef35793c76p-38;
// Adding 1.5 * 2^52 rounds a double below 2^51 in magnitude to the nearest integer,
// which the low bits of the sum then hold.
inline constexpr double NUM_EXP_ROUND_SHIFT = 0x1.8p52;
inline constexpr double NUM_EXP_C2 = 1.0 / 2.0;
inline constexpr double NUM_EXP_C3 = 1.0 / 6.0;
inline constexpr double NUM_EXP_C4 = 1.0 / 24.0;
inline constexpr double NUM_EXP_C5 = 1.0 / 120.0;
inline constexpr double NUM_EXP_C6 = 1.0 / 720.0;
inline constexpr double NUM_EXP_C7 = 1.0 / 5040.0;
// The two scalings of the wide path: by 2^64 one way inside, by 2^-64 back outside.
inline constexpr int64_t NUM_EXP_WIDE_SHIFT = 64;
inline constexpr double NUM_EXP_WIDE_UP = 0x1p64;
inline constexpr double NUM_EXP_WIDE_DOWN = 0x1p-64;

// 2^(j/32) rounded to the nearest double, and (2^(j/32) - that) / that.
struct NumExpTableEntry {
    double power;
    double tail;
};
inline constexpr NumExpTableEntry NUM_EXP_TABLE[NUM_EXP_TABLE_SIZE] = {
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

// e^x times 2^lift, for x whose result times 2^lift is a normal double.
inline double numExpScaled(double x, int64_t lift)
{
    constexpr int mantissaBits = 52;
    const double shifted = x * NUM_EXP_INV_STEP + NUM_EXP_ROUND_SHIFT;
    const double kd = shifted - NUM_EXP_ROUND_SHIFT;  // the integer k nearest to 32x / ln 2
    const int64_t k =
        static_cast<int64_t>(std::bit_cast<uint64_t>(shifted) - std::bit_cast<uint64_t>(NUM_EXP_ROUND_SHIFT));
    const double r = (x - kd * NUM_EXP_STEP_HIGH) - kd * NUM_EXP_STEP_LOW;
    const double r2 = r * r;
    const double p = r + r2 * ((NUM_EXP_C2 + r * NUM_EXP_C3) +
                               r2 * ((NUM_EXP_C4 + r * NUM_EXP_C5) + r2 * (NUM_EXP_C6 + r * NUM_EXP_C7)));
    const NumExpTableEntry& t = NUM_EXP_TABLE[k & (NUM_EXP_TABLE_SIZE - 1)];
    const uint64_t exponent = static_cast<uint64_t>((k >> NUM_EXP_TABLE_BITS) + lift) << mantissaBits;
    const double scale = std::bit_cast<double>(std::bit_cast<uint64_t>(t.power) + exponent);
    return scale + scale * (t.tail + p);
}

// numExp's special values and the edges of the double range: NaN, |x| below the small
// bound, at or above the fast bound.
double numExpOutsideFastRange(double x);

inline double numExp(double x)
{
    // Every argument outside the fast range has |x| below the small bound (its bits wrap
    // around), at or above the fast bound, or is not a number.
    constexpr uint64_t signBit = uint64_t{1} << 63;
    constexpr uint64_t smallBits = std::bit_cast<uint64_t>(NUM_EXP_SMALL_BOUND);
    constexpr uint64_t fastSpan = std::bit_cast<uint64_t>(NUM_EXP_FAST_BOUND) - smallBits;
    const uint64_t magnitude = std::bit_cast<uint64_t>(x) & ~signBit;
    if (magnitude - smallBits >= fastSpan) return numExpOutsideFastRange(x);
    return numExpScaled(x, 0);
}

// a^b: 0^b is 1 for b = 0 and 0 otherwise; a negative base with a non-integral
// exponent or one beyond +-2147483647 raises EXC_POW_DOMAIN; a positive base with such
// an exponent raises EXCEPTION_FLT_OVERFLOW when the result would pass the double range;
// an overflowing non-integral power of a positive base is MISSING_DOT without a fault.
double numPow(double a, double b);

// Checked standard functions: the natural and base-10 logarithm of 0 raise
// EXCEPTION_FLT_DIVIDE_BY_ZERO, of a negative number EXCEPTION_FLT_DOMAIN; fmod by 0
// raises EXCEPTION_FLT_DOMAIN; an ldexp that overflows raises EXCEPTION_FLT_OVERFLOW
// and one that underflows to zero gives +0.0. NaN arguments pass through.
inline double numLog(double x)
{
    if (x == 0.0) numRaiseFault(EXCEPTION_FLT_DIVIDE_BY_ZERO);
    if (x < 0.0) numRaiseFault(EXCEPTION_FLT_DOMAIN);
    return std::log(x);
}

inline double numLog10(double x)
{
    if (x == 0.0) numRaiseFault(EXCEPTION_FLT_DIVIDE_BY_ZERO);
    if (x < 0.0) numRaiseFault(EXCEPTION_FLT_DOMAIN);
    return std::log10(x);
}

inline double numLdexp(double x, int exponent)
{
    double r = std::ldexp(x, exponent);
    if (std::isinf(r) && std::isfinite(x)) numRaiseFault(EXCEPTION_FLT_OVERFLOW);
    if (r == 0.0 && x != 0.0) return 0.0;
    return r;
}

inline double numFmod(double x, double y)
{
    if (y == 0.0 && !std::isnan(x)) numRaiseFault(EXCEPTION_FLT_DOMAIN);
    return std::fmod(x, y);
}
