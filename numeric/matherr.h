// The engine's exponential and power functions, the checked forms of the standard
// logarithms, ldexp and fmod, and the floating-point fault they raise.
//
// A fault is thrown as FloatingPointFault carrying its structured-exception code; the
// worker loop and every instance operation catch it (failed evaluation). Hardware traps
// stay masked on every thread, so a fault is only ever raised by an explicit check.
#pragma once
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
// |x| below 2.710505e-20; NaN passes through.
double numExp(double x);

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
