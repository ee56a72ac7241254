// The engine's exp and pow against the standard library and their documented edge
// values, and the faults of the checked logarithm, ldexp and fmod.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "host/missing.h"
#include "numeric/matherr.h"
#include "tests/numeric/numeric_test_support.h"

namespace {

constexpr double EPS = DBL_EPSILON;

// The one-constant reduction x - n ln 2 costs about one rounding of n ln 2, so the
// relative error grows with |x|.
double expTolerance(double x)
{
    return 4e-16 + 1.5e-16 * std::fabs(x);
}

TEST(NumExp, DocumentedValues)
{
    struct Case {
        double x;
        double expected;  // 0 and 1 are exact; other values come from std::exp
    };
    const Case cases[] = {
        {709.7827128933, std::exp(709.7827128933)},
        {-708.3964185, std::exp(-708.3964185)},
        {-708.39641853226, 0.0},
        {-1000.0, 0.0},
        {-std::numeric_limits<double>::infinity(), 0.0},
        {1e-20, 1.0},
        {-1e-20, 1.0},
        {0.0, 1.0},
    };
    for (const Case& c : cases) {
        double value = numExp(c.x);
        if (c.expected == 0.0 || c.expected == 1.0) {
            EXPECT_EQ(value, c.expected) << c.x;
        } else {
            EXPECT_LE(relativeError(value, c.expected), expTolerance(c.x)) << c.x;
        }
    }
    EXPECT_GT(numExp(709.7827128933), 1.7976931347e308);
    EXPECT_GE(numExp(-708.3964185), DBL_MIN);  // never subnormal
}

TEST(NumExp, AgreesWithStandardExpAcrossTheRange)
{
    for (double x = -708.39; x < 709.78; x += 0.0731) {
        EXPECT_LE(relativeError(numExp(x), std::exp(x)), expTolerance(x)) << x;
    }
    for (double x = -1.0; x <= 1.0; x += 1.0 / 1024.0) {
        EXPECT_LE(relativeError(numExp(x), std::exp(x)), 2 * EPS) << x;
    }
}

// The largest error in units in the last place of numExp against the long double
// exponential over the arguments.
template <class Arguments>
double largestExpError(const Arguments& each, double* worst)
{
    double largest = 0.0;
    each([&](double x) {
        const double error = ulpError(numExp(x), std::exp(static_cast<long double>(x)));
        if (error > largest) {
            largest = error;
            *worst = x;
        }
    });
    return largest;
}

// Half a unit from the final rounding; the roundings of the reduced argument's terms add
// up to 0.03 more where the result lies low in its binade.
constexpr double EXP_ULPS = 0.53;

TEST(NumExp, WithinHalfAnUlpOfTheLongDoubleExponential)
{
    struct Grid {
        const char* name;
        double from, to, step;
    };
    // The whole normal range, both sides of the wide bound, and every table entry near 0.
    const Grid grids[] = {
        {"whole range", -708.3964185, 709.7827128933, 0.000731},
        {"near zero", -1.0, 1.0, 1.0 / 65536.0},
        {"reduction steps", -0.05, 0.05, 0.0216608493924982909 / 97.0},
        {"low wide edge", -708.3964185, -703.9, 1.1e-5},
        {"high wide edge", 703.9, 709.78271289338, 1.1e-5},
    };
    for (const Grid& g : grids) {
        double worst = 0.0;
        const double largest = largestExpError(
            [&](auto&& check) {
                for (double x = g.from; x <= g.to; x += g.step) check(x);
            },
            &worst);
        EXPECT_LE(largest, EXP_ULPS) << g.name << " at " << worst;
    }
    // Arguments of every magnitude from the small bound up, both signs, and the largest
    // finite result.
    std::mt19937_64 generator(7);
    std::uniform_real_distribution<double> exponent(-45.0, 2.851);
    double worst = 0.0;
    const double largest = largestExpError(
        [&](auto&& check) {
            for (int i = 0; i < 400000; ++i) {
                const double x = std::pow(10.0, exponent(generator));
                if (x < 709.78) check(x);
                if (x < 708.39) check(-x);
            }
            check(std::nextafter(709.782712893384, 0.0));
            check(-708.3964185);
        },
        &worst);
    EXPECT_LE(largest, EXP_ULPS) << worst;
}

TEST(NumExp, SpecialArguments)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double denormMin = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(numExp(-inf), 0.0);
    EXPECT_EQ(numExp(denormMin), 1.0);
    EXPECT_EQ(numExp(-denormMin), 1.0);
    EXPECT_EQ(numExp(-0.0), 1.0);
    EXPECT_EQ(numExp(2.7e-20), 1.0);
    EXPECT_TRUE(std::isnan(numExp(std::numeric_limits<double>::quiet_NaN())));
    // Next to the edges of the range, against 40-digit values.
    EXPECT_LE(relativeError(numExp(std::nextafter(709.782712893384, 0.0)), 1.797693134862068843791953292e308), EPS);
    EXPECT_LE(relativeError(numExp(-708.3964185), 2.225073930297262861171962891e-308), EPS);
}

TEST(NumExp, OverflowRaisesTheOverflowFault)
{
    // From 1024 ln 2 on the result passes the double range inside ldexp; above the
    // bound numExp raises the fault itself.
    const double arguments[] = {709.782712893384, 709.78271289339, 709.8, 1e308, std::numeric_limits<double>::infinity()};
    for (double x : arguments) {
        EXPECT_EQ(faultCodeOf([x] { numExp(x); }), EXCEPTION_FLT_OVERFLOW) << x;
    }
}

TEST(NumExp, MissingValuePassesThrough)
{
    EXPECT_EQ(std::bit_cast<uint64_t>(numExp(MISSING_DOT)), MISSING_DOT_BITS);
}

TEST(NumPow, DocumentedValues)
{
    struct Case {
        double a, b, expected;
    };
    const Case exact[] = {
        {0.0, 0.0, 1.0},   {0.0, -1.0, 0.0},  {-0.0, -1.0, 0.0}, {0.0, 2.5, 0.0},       {-2.0, 3.0, -8.0},
        {-2.0, -2.0, 0.25}, {4.0, 0.5, 2.0},   {0.5, 3e9, 0.0},   {2.0, -1100.5, 0.0},  {1.0, 0.3, 1.0},
        {3.0, 20.0, 3486784401.0}, {2.0, -3.0, 0.125}, {-3.0, 0.0, 1.0},
    };
    for (const Case& c : exact) {
        EXPECT_EQ(numPow(c.a, c.b), c.expected) << c.a << "^" << c.b;
    }
    EXPECT_LE(relativeError(numPow(4.0, -0.5), 0.5), 2 * EPS);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(numPow(inf, 1.5), inf);
    EXPECT_EQ(numPow(inf, -1.5), 0.0);
}

TEST(NumPow, OverflowOfANonIntegralPowerIsMissingWithoutAFault)
{
    double value = 0.0;
    EXPECT_EQ(faultCodeOf([&] { value = numPow(10.0, 400.5); }), 0u);
    EXPECT_EQ(std::bit_cast<uint64_t>(value), MISSING_DOT_BITS);
    // Just below and just above 2^1024 on the log2 scale.
    EXPECT_TRUE(std::isfinite(numPow(2.0, 1023.99999)));
    EXPECT_EQ(std::bit_cast<uint64_t>(numPow(2.0, 1024.00001)), MISSING_DOT_BITS);
}

TEST(NumPow, Faults)
{
    struct Case {
        double a, b;
        uint32_t code;
    };
    const Case cases[] = {
        {-8.0, 1.0 / 3.0, EXC_POW_DOMAIN},
        {-2.0, 3e9, EXC_POW_DOMAIN},  // an even integer, but beyond the 32-bit range
        {-2.0, -3e9, EXC_POW_DOMAIN},
        {-0.5, 2.5, EXC_POW_DOMAIN},
        {2.0, 3e9, EXCEPTION_FLT_OVERFLOW},
        {0.5, -3e9, EXCEPTION_FLT_OVERFLOW},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faultCodeOf([&] { numPow(c.a, c.b); }), c.code) << c.a << "^" << c.b;
    }
}

TEST(NumPow, NonIntegralExponentsAgreeWithStandardPowWithinTwoUlps)
{
    std::mt19937_64 generator(20240611);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        double a = std::exp(unit(generator) * 700.0 / (1.0 + 10.0 * std::fabs(unit(generator))));
        double b = unit(generator) * 40.0;
        if (b == std::trunc(b)) continue;
        double reference = std::pow(a, b);
        if (!std::isfinite(reference) || reference < DBL_MIN) continue;
        ASSERT_LE(relativeError(numPow(a, b), reference), 2 * EPS) << a << "^" << b;
        ++compared;
    }
    EXPECT_GT(compared, 50000);
}

TEST(NumPow, SubnormalBaseAndSubnormalResult)
{
    const double subnormalBase = 3e-310;
    EXPECT_LE(relativeError(numPow(subnormalBase, 0.75), std::pow(subnormalBase, 0.75)), 2 * EPS);
    EXPECT_LE(relativeError(numPow(subnormalBase, -0.25), std::pow(subnormalBase, -0.25)), 2 * EPS);
    // Results below the normal range come out subnormal, within a unit of the last place.
    const double denormMin = std::numeric_limits<double>::denorm_min();
    const double exponents[] = {1025.5, 1040.25, 1073.5};
    for (double b : exponents) {
        double value = numPow(0.5, b);
        EXPECT_GT(value, 0.0) << b;
        EXPECT_LT(value, DBL_MIN) << b;
        EXPECT_LE(std::fabs(value - std::pow(0.5, b)), denormMin) << b;
    }
}

TEST(NumPow, IntegralExponentsByRepeatedSquaring)
{
    // Each squaring can double the relative error, so the bound grows with the exponent.
    const double bases[] = {1.1, -1.1, 0.9, 3.7, -0.37};
    const int exponents[] = {1, 2, 5, 17, 100, 255, 1000, -1, -7, -300};
    for (double a : bases) {
        for (int n : exponents) {
            double reference = std::pow(a, n);
            if (!std::isfinite(reference) || std::fabs(reference) < DBL_MIN) continue;
            EXPECT_LE(relativeError(numPow(a, n), reference), 2.0 * std::abs(n) * EPS) << a << "^" << n;
        }
    }
}

TEST(CheckedMathFunctions, Faults)
{
    struct Case {
        const char* call;
        double (*run)();
        uint32_t code;
    };
    const Case cases[] = {
        {"log(0)", [] { return numLog(0.0); }, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {"log(-0)", [] { return numLog(-0.0); }, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {"log(-1)", [] { return numLog(-1.0); }, EXCEPTION_FLT_DOMAIN},
        {"log(-inf)", [] { return numLog(-std::numeric_limits<double>::infinity()); }, EXCEPTION_FLT_DOMAIN},
        {"log10(0)", [] { return numLog10(0.0); }, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {"log10(-1)", [] { return numLog10(-1.0); }, EXCEPTION_FLT_DOMAIN},
        {"fmod(1, 0)", [] { return numFmod(1.0, 0.0); }, EXCEPTION_FLT_DOMAIN},
        {"ldexp(1, 2000)", [] { return numLdexp(1.0, 2000); }, EXCEPTION_FLT_OVERFLOW},
        {"ldexp(-1, 1024)", [] { return numLdexp(-1.0, 1024); }, EXCEPTION_FLT_OVERFLOW},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faultCodeOf(c.run), c.code) << c.call;
    }
}

TEST(CheckedMathFunctions, ValuesWithoutFault)
{
    EXPECT_EQ(numLog(1.0), 0.0);
    EXPECT_EQ(numLog10(1000.0), 3.0);
    EXPECT_EQ(numFmod(7.5, 2.0), 1.5);
    EXPECT_EQ(numLdexp(1.0, 1023), std::ldexp(1.0, 1023));
    EXPECT_EQ(numLdexp(1.0, -1074), std::numeric_limits<double>::denorm_min());  // subnormal, not lost
    // A total underflow gives +0, whatever the sign of the argument.
    EXPECT_EQ(std::bit_cast<uint64_t>(numLdexp(1.0, -2000)), 0u);
    EXPECT_EQ(std::bit_cast<uint64_t>(numLdexp(-1.0, -2000)), 0u);
    EXPECT_EQ(std::bit_cast<uint64_t>(numLdexp(-0.0, 5)), std::bit_cast<uint64_t>(-0.0));
    EXPECT_TRUE(std::isnan(numLog(MISSING_DOT)));
    EXPECT_TRUE(std::isnan(numFmod(MISSING_DOT, 0.0)));
}

TEST(FloatingPointFault, IsAStandardExceptionCarryingItsCode)
{
    try {
        numRaiseFault(EXC_POW_DOMAIN);
        FAIL() << "no exception";
    } catch (const std::exception& error) {
        const auto* fault = dynamic_cast<const FloatingPointFault*>(&error);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->code, EXC_POW_DOMAIN);
    }
}

}  // namespace
