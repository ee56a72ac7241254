// Normal-family functions against 50-digit Boost.Math references, Boost's quantile and
// chi-square distribution, and the documented values.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "numeric/normal.h"
#include "tests/numeric/numeric_test_support.h"
#include "tests/support/reference_functions.h"

namespace {

constexpr double EPS = DBL_EPSILON;
constexpr double HALF_LOG_2PI = 0.9189385332046728;

// exp(-y^2) is taken of a rounded y = |x|/sqrt(2) and a rounded y^2, which costs about
// x^2 eps relative.
double tailTolerance(double x)
{
    return (16.0 + 2.0 * x * x) * EPS;
}

TEST(NumNormalCdf, DocumentedValues)
{
    EXPECT_EQ(numNormalCdf(0.0), 0.5);
    EXPECT_EQ(numNormalCdf(40.0), 1.0);
    EXPECT_EQ(numNormalCdf(-40.0), 0.0);
    EXPECT_EQ(numNormalCdf(std::numeric_limits<double>::infinity()), 1.0);
    EXPECT_EQ(numNormalCdf(-std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(std::bit_cast<uint64_t>(numNormalCdf(MISSING_DOT)), MISSING_DOT_BITS);
}

TEST(NumNormalCdf, AgreesWithALongPrecisionErfc)
{
    // Both tails in relative terms down to the smallest normal double.
    for (double x = -37.5; x < 8.3; x += 0.0173) {
        double lower = numNormalCdf(x);
        double upper = 1.0 - numNormalCdf(-x);
        double referenceLower = ref::preciseNormalCdf(x);
        EXPECT_LE(relativeError(lower, referenceLower), tailTolerance(x)) << x;
        if (x > 0.0) {
            EXPECT_LE(std::fabs(upper - referenceLower), 2 * EPS) << x;
        }
    }
}

TEST(NumNormalLogCdf, DocumentedValues)
{
    double logCdf, logSurvival, logDensity;
    ASSERT_EQ(numNormalLogCdf(0.0, &logCdf, &logSurvival, &logDensity), 0);
    EXPECT_LE(std::fabs(logCdf + std::log(2.0)), EPS);
    EXPECT_EQ(logCdf, logSurvival);
    EXPECT_EQ(logDensity, -HALF_LOG_2PI);

    // At -6 through the Mills ratio: log R(6) - 18 - log sqrt(2 pi); at 6 swapped.
    double mills6 = ref::preciseMillsRatio(6.0);
    double expected = std::log(mills6) - 18.0 - HALF_LOG_2PI;
    ASSERT_EQ(numNormalLogCdf(-6.0, &logCdf, &logSurvival, &logDensity), 0);
    EXPECT_LE(relativeError(logCdf, expected), 4 * EPS);
    EXPECT_LE(relativeError(logSurvival, std::log1p(-std::exp(expected))), 4 * EPS);
    double swappedCdf, swappedSurvival;
    ASSERT_EQ(numNormalLogCdf(6.0, &swappedCdf, &swappedSurvival, &logDensity), 0);
    EXPECT_EQ(swappedCdf, logSurvival);
    EXPECT_EQ(swappedSurvival, logCdf);
}

TEST(NumNormalLogCdf, AgreesWithALongPrecisionReferenceFarIntoTheTails)
{
    for (double x = -1000.0; x < 1000.0; x += x > -40.0 && x < 40.0 ? 0.0731 : 7.31) {
        double logCdf, logSurvival, logDensity;
        ASSERT_EQ(numNormalLogCdf(x, &logCdf, &logSurvival, &logDensity), 0) << x;
        // The larger probability is 1 - small even to 50 digits: take log1p of the small one.
        double referenceCdf = ref::preciseLogNormalCdf(x);
        double referenceSurvival = ref::preciseLogNormalSurvival(x);
        // The small tail is relative to its logarithm; the large one, log1p of minus the
        // small one, inherits that one's relative error and is 0 below the normal range.
        double cdfTolerance = (x < 0.0 ? 8 * EPS : tailTolerance(x)) * std::fabs(referenceCdf) + DBL_MIN;
        double survivalTolerance = (x > 0.0 ? 8 * EPS : tailTolerance(x)) * std::fabs(referenceSurvival) + DBL_MIN;
        EXPECT_LE(std::fabs(logCdf - referenceCdf), cdfTolerance) << x;
        EXPECT_LE(std::fabs(logSurvival - referenceSurvival), survivalTolerance) << x;
        EXPECT_LE(relativeError(logDensity, -0.5 * x * x - HALF_LOG_2PI), EPS) << x;
    }
}

TEST(NumNormalMillsRatio, DocumentedValueAtFive)
{
    double ratio = 0.0;
    EXPECT_EQ(numNormalMillsRatio(5.0, &ratio), 0);
    EXPECT_LE(relativeError(ratio, 0.1928081047153158), 4 * EPS);
}

TEST(NumNormalMillsRatio, AgreesWithALongPrecisionRatio)
{
    for (double x = 5.0; x < 3e4; x *= 1.07) {
        double ratio = 0.0;
        ASSERT_EQ(numNormalMillsRatio(x, &ratio), 0) << x;
        double reference = ref::preciseMillsRatio(x);
        EXPECT_LE(relativeError(ratio, reference), 4 * EPS) << x;
    }
    // Far out, the asymptotic series 1/x - 1/x^3 + 3/x^5 - 15/x^7 is exact to double.
    for (double x = 1e4; x < 1e300; x *= 31.7) {
        double ratio = 0.0;
        ASSERT_EQ(numNormalMillsRatio(x, &ratio), 0) << x;
        double y = 1.0 / (x * x);
        EXPECT_LE(relativeError(ratio, (1.0 - y * (1.0 - y * (3.0 - 15.0 * y))) / x), 2 * EPS) << x;
    }
    // Below 5 the ratio is exp(x^2/2 + log sqrt(2 pi)) times Phi(-x), or the exponential
    // alone below -10, where Phi(-x) is 1 to double precision; from 0.47 sqrt(2) on it
    // is the scaled erfc, without the exponential, good to a few ulps.
    for (double x = -37.0; x < 5.0; x += 0.0917) {
        double ratio = 0.0;
        ASSERT_EQ(numNormalMillsRatio(x, &ratio), 0) << x;
        double reference = ref::preciseMillsRatio(x);
        EXPECT_LE(relativeError(ratio, reference), x > 0.67 ? 4 * EPS : tailTolerance(x)) << x;
    }
    EXPECT_EQ(faultCodeOf([] {
                  double ratio;
                  numNormalMillsRatio(-40.0, &ratio);
              }),
              EXCEPTION_FLT_OVERFLOW);
}

TEST(NumProbit, DocumentedValues)
{
    EXPECT_LE(std::fabs(numProbit(0.975) - 1.95996398454005), 1e-14);
    EXPECT_LE(std::fabs(numProbit(0.01) + 2.32634787404084), 1e-14);
    double atHalf = numProbit(0.5);
    EXPECT_EQ(atHalf, 0.0);
    EXPECT_TRUE(std::signbit(atHalf));
    EXPECT_EQ(numProbit(0.0), NUM_PROBIT_AT_ZERO);
    EXPECT_EQ(numProbit(1.0), NUM_PROBIT_AT_ONE);
    // The Newton loop refines z until log Phi(z) meets log p within 1e-12 |log p|.
    double z = numProbit(1e-20);
    double target = std::log(1e-20);
    EXPECT_LE(std::fabs(ref::preciseLogNormalCdf(z) - target), 1e-12 * std::fabs(target));
}

TEST(NumProbit, FifteenDigitsDownToTheSubnormalRange)
{
    auto check = [](double p) {
        double reference = ref::normalQuantile(p);
        EXPECT_LE(std::fabs(numProbit(p) - reference), 1e-15 * std::max(1.0, std::fabs(reference))) << p;
    };
    for (double exponent = -300.0; exponent < -0.0005; exponent += 0.0173) {
        double p = std::pow(10.0, exponent);
        check(p);
        if (1.0 - p < 1.0) check(1.0 - p);
    }
    const double edges[] = {1e-16, 0.01, 0.5 - 1e-12, 0.99, 1e-310, 4.9e-324};
    for (double p : edges) check(p);
}

TEST(NumProbit, OutsideTheUnitIntervalRaisesTheDomainFault)
{
    EXPECT_EQ(faultCodeOf([] { numProbit(-0.1); }), EXCEPTION_FLT_DOMAIN);
    EXPECT_EQ(faultCodeOf([] { numProbit(1.5); }), EXCEPTION_FLT_DOMAIN);
}

TEST(NumChiSquareSurvival, AgreesWithBoost)
{
    EXPECT_LE(std::fabs(numChiSquareSurvival(3.841458820694124, 1) - 0.05), 1e-15);
    for (int df = 1; df <= 120; df += 7) {
        for (double x = 0.01; x < 600.0; x *= 1.15) {
            double reference = ref::chiSquaredSurvival(df, x);
            if (reference < 1e-290) continue;
            // Relative to the tail, which inherits the rounding of its log density.
            double tolerance = 2e-14 * (1.0 + std::fabs(std::log(reference))) * reference + 1e-15;
            EXPECT_LE(std::fabs(numChiSquareSurvival(x, df) - reference), tolerance) << x << " " << df;
        }
    }
}

TEST(NumChiSquareSurvival, FailureIsMissing)
{
    EXPECT_EQ(std::bit_cast<uint64_t>(numChiSquareSurvival(-1.0, 3)), MISSING_DOT_BITS);
}

}  // namespace
