// Gamma-family functions against Boost.Math (double and 50-digit), the C library's
// log1p, closed forms and the documented edge values.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "host/missing.h"
#include "numeric/gamma.h"
#include "tests/numeric/numeric_test_support.h"
#include "tests/support/reference_functions.h"

namespace {

constexpr double EPS = DBL_EPSILON;
constexpr double PI = 3.141592653589793;
constexpr double EULER = 0.5772156649015329;

bool isMissingDot(double value)
{
    return std::bit_cast<uint64_t>(value) == MISSING_DOT_BITS;
}

// Error relative to max(1, |reference|): relative for large values, absolute near zeros.
double scaledError(double value, double reference)
{
    return std::fabs(value - reference) / std::max(1.0, std::fabs(reference));
}

TEST(NumLogGamma, DocumentedValues)
{
    EXPECT_EQ(numLogGamma(1.0), 0.0);
    EXPECT_EQ(numLogGamma(2.0), 0.0);
    EXPECT_LE(scaledError(numLogGamma(0.5), 0.5 * std::log(PI)), 2 * EPS);
    const double failing[] = {0.0, -3.5, -1.0, 1e-310, std::numeric_limits<double>::quiet_NaN()};
    for (double x : failing) EXPECT_EQ(numLogGamma(x), NUM_LOG_GAMMA_FAILURE) << x;
    // Both sides of the switch between the reduction and the Stirling form.
    EXPECT_LE(scaledError(numLogGamma(15.0), std::log(87178291200.0)), 2 * EPS);
    EXPECT_LE(scaledError(numLogGamma(14.999), ref::logGamma(14.999)), 2 * EPS);
}

// Arguments whose square leaves the double range still give lgamma without raising the
// overflow flag, which a worker takes for a fault (a Poisson row with a count of 1e160).
TEST(NumLogGamma, HugeArgumentsRaiseNoOverflow)
{
    for (const double x : {1e153, 1.3e154, 1.4e154, 4.5e159, 1e300}) {
        std::feclearexcept(FE_ALL_EXCEPT);
        const double value = numLogGamma(x);
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0) << x;
        EXPECT_LE(scaledError(value, ref::logGamma(x)), 1e-15) << x;
    }
}

TEST(NumLogGamma, AgreesWithBoostFromTheSmallestNormalUp)
{
    for (double x = 3e-308; x < 1e300; x *= 1.7) {
        EXPECT_LE(scaledError(numLogGamma(x), ref::logGamma(x)), 1e-15) << x;
    }
    for (double x = 0.01; x < 30.0; x += 0.0173) {
        EXPECT_LE(scaledError(numLogGamma(x), ref::logGamma(x)), 1e-15) << x;
    }
    const double halfIntegers[] = {1.5, 2.5, 7.5, 14.5};
    for (double x : halfIntegers) EXPECT_LE(scaledError(numLogGamma(x), ref::logGamma(x)), 1e-15) << x;
}

TEST(NumStirlingRemainder, MatchesTheRemainderOfALongPrecisionLogGamma)
{
    // Six terms: the first omitted one is below 0.03/x^13.
    const double arguments[] = {10.0, 15.0, 50.0, 1000.0, 1e6};
    for (double x : arguments) {
        double reference = ref::preciseStirlingRemainder(x);
        EXPECT_LE(std::fabs(numStirlingRemainder(x) - reference), 4 * EPS * std::fabs(reference) + 0.03 / std::pow(x, 13)) << x;
    }
}

TEST(NumLogMultivariateGamma, SumOfLogGammas)
{
    const double arguments[] = {3.2, 10.0, 50.5};
    for (double a : arguments) {
        for (int p = 1; p <= 6; ++p) {
            double reference = p * (p - 1) / 4.0 * std::log(PI);
            for (int j = 1; j <= p; ++j) reference += ref::logGamma(a + (1 - j) / 2.0);
            double value = 0.0;
            ASSERT_EQ(numLogMultivariateGamma(a, p, &value), 0);
            EXPECT_LE(scaledError(value, reference), 4e-15) << a << " " << p;
        }
    }
}

TEST(NumLogMultivariateGamma, Failures)
{
    struct Case {
        double a;
        int p;
    };
    const Case cases[] = {{3.0, 0}, {3.0, -1}, {1.0, 3}, {0.0, 1}, {-1.0, 1}};
    for (const Case& c : cases) {
        double value = 0.0;
        EXPECT_EQ(numLogMultivariateGamma(c.a, c.p, &value), 1) << c.a << " " << c.p;
        EXPECT_TRUE(isMissingDot(value));
    }
}

TEST(NumLog1p, AgreesWithTheCLibrary)
{
    for (double x = -0.99; x < 10.0; x += 0.000917) {
        double reference = std::log1p(x);
        // Above |x| = 1/32, log(1 + x) carries the rounding of 1 + x.
        double tolerance = std::fabs(x) <= 0.03125 ? 2 * EPS * std::fabs(reference) : 0.6 * EPS + 1.5 * EPS * std::fabs(reference);
        EXPECT_LE(std::fabs(numLog1p(x) - reference), tolerance) << x;
    }
    const double tiny[] = {1e-300, -1e-300, 1e-17, -3e-10, 0.0};
    for (double x : tiny) EXPECT_LE(relativeError(numLog1p(x), std::log1p(x)), EPS) << x;
    EXPECT_EQ(faultCodeOf([] { numLog1p(-1.0); }), EXCEPTION_FLT_DIVIDE_BY_ZERO);
    EXPECT_EQ(faultCodeOf([] { numLog1p(-2.0); }), EXCEPTION_FLT_DOMAIN);
}

// log(1 + x) against the long double log1p over arguments of every size above -1: the
// C library logarithm's half unit of log(u), which may be twice the result's unit where
// log(u) lies in the binade above, and the final sum's half unit.
TEST(NumLog1p, WithinOneAndAHalfUnitsOfTheLongDoubleLog1p)
{
    constexpr double LOG1P_ULPS = 1.55;
    double largest = 0.0, worst = 0.0;
    auto check = [&](double x) {
        const double error = ulpError(numLog1p(x), std::log1p(static_cast<long double>(x)));
        if (error > largest) {
            largest = error;
            worst = x;
        }
    };
    for (double x = -0.999; x < 3.0; x += 0.0000917) check(x);
    for (double x = -0.04; x < 0.04; x += 1.0 / 262144.0) check(x);
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0), unit(0.0, 1.0);
    for (int i = 0; i < 300000; ++i) {
        const double x = std::pow(10.0, exponent(generator));
        check(x);
        if (x < 1.0) check(-x);
        check(-1.0 + unit(generator) * 1e-3);  // just above -1
    }
    EXPECT_LE(largest, LOG1P_ULPS) << worst;
}

TEST(NumLog1p, SpecialArguments)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double denormMin = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(numLog1p(denormMin), denormMin);
    EXPECT_EQ(numLog1p(-denormMin), -denormMin);
    EXPECT_EQ(std::bit_cast<uint64_t>(numLog1p(-0.0)), std::bit_cast<uint64_t>(-0.0));
    EXPECT_EQ(numLog1p(0.0), 0.0);
    EXPECT_EQ(numLog1p(inf), inf);
    EXPECT_EQ(numLog1p(1.0), std::log(2.0));
    EXPECT_LE(relativeError(numLog1p(DBL_MAX), 709.782712893383973096), EPS);
    EXPECT_EQ(std::bit_cast<uint64_t>(numLog1p(MISSING_DOT)), MISSING_DOT_BITS);
    EXPECT_EQ(faultCodeOf([inf] { numLog1p(-inf); }), EXCEPTION_FLT_DOMAIN);
    EXPECT_EQ(faultCodeOf([] { numLog1p(std::nextafter(-1.0, -2.0)); }), EXCEPTION_FLT_DOMAIN);
}

TEST(NumLogAddExp, Values)
{
    struct Case {
        double a, b, expected;
    };
    const Case cases[] = {
        {3.0, 3.0, 3.0 + std::log(2.0)},
        {1000.0, 0.0, 1000.0},
        {0.0, 1000.0, 1000.0},
        {-1000.0, -1001.0, -1000.0 + std::log1p(std::exp(-1.0))},
        {1.0, 2.0, std::log(std::exp(1.0) + std::exp(2.0))},
        {-5.0, 0.5, std::log(std::exp(-5.0) + std::exp(0.5))},
    };
    for (const Case& c : cases) {
        EXPECT_LE(scaledError(numLogAddExp(c.a, c.b), c.expected), 2 * EPS) << c.a << " " << c.b;
    }
}

// The logarithm above epsilon, its straight continuation below it (log epsilon plus the
// distance in units of epsilon), and no number where the continuation leaves the double
// range or the argument is missing or infinite.
TEST(NumClampedLog, LogarithmAboveEpsilonStraightContinuationBelow)
{
    constexpr double kEps = 1e-13;
    const double logEps = std::log(kEps);
    EXPECT_DOUBLE_EQ(numClampedLog(2.0, kEps), std::log(2.0));
    EXPECT_DOUBLE_EQ(numClampedLog(kEps, kEps), logEps);
    EXPECT_DOUBLE_EQ(numClampedLog(0.0, kEps), logEps - 1.0);
    EXPECT_DOUBLE_EQ(numClampedLog(-kEps, kEps), logEps - 2.0);
    const double huge = 1e300, inf = std::numeric_limits<double>::infinity();
    for (const double x : {-huge, inf, -inf, MISSING_DOT}) EXPECT_TRUE(std::isnan(numClampedLog(x, kEps))) << x;
}

struct GammaTails {
    int status;
    double lower, upper, density;
};

GammaTails incompleteGamma(double x, double shape)
{
    GammaTails r{};
    r.status = numIncompleteGamma(x, shape, &r.lower, &r.upper, &r.density);
    return r;
}

TEST(NumIncompleteGamma, DocumentedSpecialCases)
{
    GammaTails r = incompleteGamma(0.0, 1.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lower, 0.0);
    EXPECT_EQ(r.upper, 1.0);
    EXPECT_EQ(r.density, 1.0);
    EXPECT_EQ(incompleteGamma(0.0, 2.0).density, 0.0);
    r = incompleteGamma(1.0, 0.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lower, 1.0);
    EXPECT_EQ(r.upper, 0.0);
    r = incompleteGamma(std::numeric_limits<double>::infinity(), 3.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lower, 1.0);
    EXPECT_EQ(r.upper, 0.0);
}

TEST(NumIncompleteGamma, FailuresStoreMinusTwo)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, shape;
    };
    // The last case needs about 8500 terms of the series, beyond its limit of 2000.
    const Case cases[] = {{-1.0, 2.0}, {1.0, -0.5}, {nan, 2.0}, {1.0, nan}, {1e6, 1e6}};
    for (const Case& c : cases) {
        GammaTails r = incompleteGamma(c.x, c.shape);
        EXPECT_EQ(r.status, 1) << c.x << " " << c.shape;
        EXPECT_EQ(r.lower, NUM_INCOMPLETE_GAMMA_FAILURE);
        EXPECT_EQ(r.upper, NUM_INCOMPLETE_GAMMA_FAILURE);
        EXPECT_EQ(r.density, 0.0);
    }
}

// Compares both tails and the density with Boost. The log density t at x carries an
// error of a few units of eps times (a |ln x| + a + x), which every tail inherits; the
// shifted case for shapes below 1 loses a further factor x/shape on the upper side.
void expectIncompleteGammaMatchesBoost(double x, double shape, double extraTolerance)
{
    GammaTails r = incompleteGamma(x, shape);
    ASSERT_EQ(r.status, 0) << x << " " << shape;
    double p = ref::gammaP(shape, x);
    double q = ref::gammaQ(shape, x);
    double density = ref::gammaPDerivative(shape, x);
    double a = shape < 1.0 ? shape + 1.0 : shape;
    double tolerance = 8 * EPS * (a * (1.0 + std::fabs(std::log(x))) + x) + 1e-14;
    if (shape < 1.0) tolerance *= 1.0 + x / shape;
    tolerance += extraTolerance;
    double smallTail = std::min(p, q);
    double absoluteTolerance = tolerance * smallTail + 1e-300;
    if (p <= q) {
        EXPECT_LE(std::fabs(r.lower - p), absoluteTolerance) << "P at x=" << x << " shape=" << shape;
    } else {
        EXPECT_LE(std::fabs(r.upper - q), absoluteTolerance) << "Q at x=" << x << " shape=" << shape;
    }
    EXPECT_LE(std::fabs(r.lower + r.upper - 1.0), EPS);
    if (density > 1e-300) {
        EXPECT_LE(relativeError(r.density, density), tolerance) << "density at x=" << x << " shape=" << shape;
    }
}

TEST(NumIncompleteGamma, SeriesAndUpperFractionAgreeWithBoost)
{
    const double shapes[] = {1.0, 1.5, 3.5, 9.9, 10.0, 50.0, 1e3, 3e4};
    for (double shape : shapes) {
        for (double x = 1e-3; x < std::max(60.0, 3.0 * shape); x *= x < 0.5 * shape ? 1.3 : 1.01) {
            expectIncompleteGammaMatchesBoost(x, shape, 0.0);
        }
    }
}

TEST(NumIncompleteGamma, ShapesBelowOneByTheShiftedCase)
{
    const double shapes[] = {0.1, 0.5, 0.9};
    for (double shape : shapes) {
        for (double x = 1e-4; x < 60.0; x *= 1.07) expectIncompleteGammaMatchesBoost(x, shape, 0.0);
    }
}

TEST(NumIncompleteGamma, ShapeOneHalfIsTheChiSquareWithOneDegreeOfFreedom)
{
    for (double x = 0.001; x < 30.0; x *= 1.2) {
        GammaTails r = incompleteGamma(x, 0.5);
        EXPECT_LE(std::fabs(r.lower - ref::chiSquaredCdf(1.0, 2 * x)), 1e-15) << x;
    }
}

TEST(NumIncompleteGamma, HugeShapesNearTheModeByTheNormalApproximation)
{
    // The cube-root approximation with its correction term; x/a itself is rounded, so
    // its error shifts z by about sqrt(a) eps, and the log density by about a eps.
    const double shapes[] = {1e9, 4e9, 1e10};
    for (double shape : shapes) {
        for (double d = -8.0; d <= 8.0; d += 0.5) {
            double x = shape + d * std::sqrt(shape);
            GammaTails r = incompleteGamma(x, shape);
            ASSERT_EQ(r.status, 0);
            double tolerance = 3e-11 + 4 * EPS * std::sqrt(shape);
            EXPECT_LE(std::fabs(r.lower - ref::gammaP(shape, x)), tolerance) << x << " " << shape;
            EXPECT_LE(std::fabs(r.upper - ref::gammaQ(shape, x)), tolerance) << x << " " << shape;
            EXPECT_LE(relativeError(r.density, ref::gammaPDerivative(shape, x)), 4 * EPS * shape) << x << " " << shape;
        }
    }
}

TEST(NumIncompleteGamma, HugeShapesAwayFromTheModeByContinuedFractions)
{
    // Beyond the band of the normal approximation both tails underflow: the fraction for
    // P below the mode, the one for Q above it, must still converge.
    struct Case {
        double x, shape, lower;
    };
    const Case cases[] = {{2e9, 1e9, 1.0}, {1.2e9, 1e9, 1.0}, {0.5e9, 1e9, 0.0}, {0.9e9, 1e9, 0.0}, {1.0, 1e9, 0.0}};
    for (const Case& c : cases) {
        GammaTails r = incompleteGamma(c.x, c.shape);
        ASSERT_EQ(r.status, 0) << c.x;
        EXPECT_EQ(r.lower, c.lower) << c.x;
        EXPECT_EQ(r.upper, 1.0 - c.lower) << c.x;
        EXPECT_EQ(r.density, 0.0) << c.x;
    }
}

TEST(NumLogGammaDensity, DocumentedValues)
{
    double value = 7.0;
    EXPECT_EQ(numLogGammaDensity(0.0, 1.0, &value), 0);
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(numLogGammaDensity(0.0, 2.0, &value), 0);
    EXPECT_TRUE(isMissingDot(value));
    value = 7.0;
    EXPECT_EQ(numLogGammaDensity(1.0, 0.0, &value), 1);
    EXPECT_EQ(numLogGammaDensity(-1.0, 2.0, &value), 1);
    EXPECT_EQ(value, 7.0);
}

TEST(NumLogGammaDensity, AgreesWithBoost)
{
    const double shapes[] = {0.3, 1.0, 4.5, 10.0, 100.0, 1e5};
    for (double shape : shapes) {
        for (double x = 1e-3 * shape; x < 4.0 * shape; x *= 1.05) {
            double value = 0.0;
            ASSERT_EQ(numLogGammaDensity(x, shape, &value), 0);
            double reference = ref::preciseLogGammaDensity(x, shape);
            double tolerance = 8 * EPS * (shape * (1.0 + std::fabs(std::log(x))) + x) + 4 * EPS;
            EXPECT_LE(std::fabs(value - reference), tolerance) << x << " " << shape;
        }
    }
}

TEST(NumLogBeta, OutOfDomainIsTheFailureMark)
{
    // The domain is checked before anything is computed.
    const double pairs[][2] = {{0.0, 1.0}, {1.0, 0.0}, {-1.0, 2.0}, {2.0, -0.5}, {0.0, 20.0}, {std::nan(""), 1.0}};
    for (const auto& p : pairs) EXPECT_EQ(numLogBeta(p[0], p[1]), NUM_LOG_BETA_FAILURE) << p[0] << " " << p[1];
}

TEST(NumLogBeta, AgreesWithALongPrecisionLogGammaSum)
{
    EXPECT_LE(scaledError(numLogBeta(20.0, 1.0), -std::log(20.0)), 2 * EPS);
    for (double a = 0.01; a < 1e5; a *= 2.37) {
        for (double b = 0.01; b < 1e5; b *= 2.53) {
            double reference = ref::preciseLogBeta(a, b);
            EXPECT_LE(scaledError(numLogBeta(a, b), reference), 1e-14) << a << " " << b;
        }
    }
}

TEST(NumGamma, Failures)
{
    const double failing[] = {-2.0, 0.0, -1.0, 172.0, 200.0, std::numeric_limits<double>::quiet_NaN()};
    for (double x : failing) {
        double value = 0.0;
        EXPECT_EQ(numGamma(x, &value), 1) << x;
        EXPECT_TRUE(isMissingDot(value)) << x;
    }
}

TEST(NumGamma, AgreesWithBoost)
{
    double value = 0.0;
    ASSERT_EQ(numGamma(0.5, &value), 0);
    EXPECT_LE(relativeError(value, std::sqrt(PI)), 2 * EPS);
    // For z >= 20 the result is exp of a logarithm near z ln z, whose rounding it keeps.
    for (double x = -30.25; x < 171.6; x += 0.0371) {
        if (std::fabs(x - std::round(x)) < 1e-6 && x <= 0.0) continue;
        ASSERT_EQ(numGamma(x, &value), 0) << x;
        double z = x < 0.5 ? 1.0 - x : x;
        double tolerance = z < 20.0 ? 4e-15 : 3 * EPS * z * std::log(z);
        if (x < 0.5) tolerance += 4 * EPS * std::fabs(x) / std::fabs(x - std::round(x));  // sin(pi x) of a rounded pi x
        EXPECT_LE(relativeError(value, ref::gamma(x)), tolerance) << x;
    }
}

TEST(NumDigamma, PolesAndKnownValues)
{
    double value = 0.0;
    const double poles[] = {-1.0, 0.0, -7.0, -3e9};
    for (double x : poles) {
        EXPECT_EQ(numDigamma(x, &value), 1) << x;
        EXPECT_TRUE(isMissingDot(value));
    }
    ASSERT_EQ(numDigamma(1.0, &value), 0);
    EXPECT_LE(std::fabs(value + EULER), 2 * EPS);
    ASSERT_EQ(numDigamma(0.5, &value), 0);
    EXPECT_LE(std::fabs(value - (-EULER - 2 * std::log(2.0))), 4 * EPS);
}

TEST(NumDigamma, AgreesWithBoost)
{
    double value = 0.0;
    for (double x = 0.01; x < 1e8; x *= 1.05) {
        ASSERT_EQ(numDigamma(x, &value), 0);
        EXPECT_LE(scaledError(value, ref::digamma(x)), 1e-15) << x;
    }
    // Below 0.5 the reflection carries cot(pi x) of a rounded pi x: its error grows as x
    // nears a pole, by the function's condition number.
    for (double x = -20.3; x < 0.5; x += 0.0137) {
        ASSERT_EQ(numDigamma(x, &value), 0) << x;
        double reference = ref::digamma(x);
        double condition = std::fabs(x * ref::trigamma(x) / reference);
        EXPECT_LE(relativeError(value, reference), 8 * EPS * (1.0 + condition)) << x;
    }
}

TEST(NumDigammaDifference, ExactZeroAndPoles)
{
    double value = 1.0;
    EXPECT_EQ(numDigammaDifference(5.0, 5.0, &value), 0);
    EXPECT_EQ(value, 0.0);
    // A pole fails with 0 stored, also where the stable form would otherwise step on it.
    const double pairs[][2] = {{-1.0, 3.0}, {3.0, -1.0}, {0.0, 25.0}, {25.0, -3.0}, {-2.0, 30.5}};
    for (const auto& p : pairs) {
        value = 1.0;
        EXPECT_EQ(numDigammaDifference(p[0], p[1], &value), 1) << p[0] << " " << p[1];
        EXPECT_EQ(value, 0.0);
    }
}

TEST(NumDigammaDifference, AgreesWithALongPrecisionDifference)
{
    const double pairs[][2] = {{1000.0, 1000.5}, {30.0, 30.0001}, {1e6, 1e6 + 3.0}, {21.0, 500.0}, {0.3, 7.0},
                               {-2.5, 40.0},     {25.0, 24.5},    {3.0, 1e5},       {500.0, 21.0}, {1e10, 1e10 + 7.5}};
    for (const auto& p : pairs) {
        double value = 0.0;
        ASSERT_EQ(numDigammaDifference(p[0], p[1], &value), 0);
        double reference = ref::preciseDigammaDifference(p[0], p[1]);
        EXPECT_LE(relativeError(value, reference), 4 * EPS) << p[0] << " " << p[1];
    }
}

TEST(NumTrigamma, PolesAndKnownValues)
{
    int error = 7;
    const double poles[] = {0.0, -4.0, -1.0};
    for (double x : poles) {
        EXPECT_EQ(numTrigamma(x, &error), NUM_TRIGAMMA_POLE) << x;
        EXPECT_EQ(error, 1);
    }
    EXPECT_LE(relativeError(numTrigamma(1.0, &error), PI * PI / 6.0), 2 * EPS);
    EXPECT_EQ(error, 0);
    EXPECT_LE(relativeError(numTrigamma(-30.5, &error), ref::trigamma(-30.5)), 8 * EPS);
    EXPECT_EQ(numTrigamma(4e35, &error), 1.0 / 4e35);
}

TEST(NumTrigamma, AgreesWithBoost)
{
    int error = 0;
    for (double x = 0.01; x < 1e30; x *= 1.1) {
        EXPECT_LE(relativeError(numTrigamma(x, &error), ref::trigamma(x)), 8 * EPS) << x;
        EXPECT_EQ(error, 0);
    }
    for (double x = -20.3; x < 0.5; x += 0.0137) {
        double reference = ref::trigamma(x);
        double value = numTrigamma(x, &error);
        ASSERT_EQ(error, 0) << x;
        // (pi / sin(pi x))^2 of a rounded pi x, amplified near the poles.
        double distance = std::fabs(x - std::round(x));
        EXPECT_LE(relativeError(value, reference), 8 * EPS * (1.0 + std::fabs(x) / distance)) << x;
    }
}

}  // namespace
