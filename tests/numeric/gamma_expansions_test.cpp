// The series and continued fractions of the incomplete gamma function against the
// reference functions (Boost.Math): each ratio times the gamma(a) density at x is a tail
// probability.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/gamma_expansions.h"
#include "tests/numeric/numeric_test_support.h"
#include "tests/support/reference_functions.h"

namespace {

using Expansion = int (*)(double a, double x, int limit, double tolerance, double* ratio);

constexpr double TOLERANCE = 5.551115123125785e-16;

TEST(GammaExpansions, RatiosTimesTheDensityAreTheTails)
{
    struct Case {
        const char* what;
        Expansion expansion;
        bool lower;  // the ratio gives P (else Q)
        double a, x;
    } cases[] = {
        {"series, small x", numGammaLowerSeries, true, 2.5, 0.3},
        {"series, x near a", numGammaLowerSeries, true, 40.0, 38.0},
        {"series, small shape", numGammaLowerSeries, true, 1.2, 1.0},
        {"lower fraction, x below a", numGammaLowerFraction, true, 500.0, 450.0},
        {"lower fraction, x near a", numGammaLowerFraction, true, 3.0, 2.0},
        {"upper fraction, x above a", numGammaUpperFraction, false, 2.5, 7.0},
        {"upper fraction, far tail", numGammaUpperFraction, false, 1.5, 600.0},
        {"upper fraction, large shape", numGammaUpperFraction, false, 300.0, 340.0},
    };
    for (const Case& c : cases) {
        double ratio = -1.0;
        ASSERT_EQ(c.expansion(c.a, c.x, 2000, TOLERANCE, &ratio), 0) << c.what;
        const double density = ref::gammaPDerivative(c.a, c.x);
        const double tail = c.lower ? ref::gammaP(c.a, c.x) : ref::gammaQ(c.a, c.x);
        EXPECT_LE(relativeError(ratio * density, tail), 1e-13) << c.what;
    }
}

// Far below the shape the fraction for Q converges in hundreds of steps, and its
// numerators outgrow 2^512 on the way: renormalized, the value still matches.
TEST(GammaExpansions, RenormalizedFractionKeepsItsValue)
{
    double ratio = 0.0;
    ASSERT_EQ(numGammaUpperFraction(0.2, 0.5, 2000, TOLERANCE, &ratio), 0);
    const double expected = ref::gammaQ(0.2, 0.5) / ref::gammaPDerivative(0.2, 0.5);
    EXPECT_LE(relativeError(ratio, expected), 1e-12);
}

// A limit too small to converge fails and stores nothing; the caller's limit is the
// only one.
TEST(GammaExpansions, StepLimitsBelongToTheCaller)
{
    struct Case {
        const char* what;
        Expansion expansion;
        double a, x;
    } cases[] = {
        {"series", numGammaLowerSeries, 50.0, 49.0},
        {"lower fraction", numGammaLowerFraction, 50.0, 49.0},
        {"upper fraction", numGammaUpperFraction, 50.0, 51.0},
    };
    for (const Case& c : cases) {
        double ratio = -1.0;
        EXPECT_EQ(c.expansion(c.a, c.x, 3, TOLERANCE, &ratio), 1) << c.what;
        EXPECT_EQ(ratio, -1.0) << c.what;
        EXPECT_EQ(c.expansion(c.a, c.x, 2000, TOLERANCE, &ratio), 0) << c.what;
        // A looser tolerance stops sooner and still agrees to that tolerance.
        double loose = -1.0;
        ASSERT_EQ(c.expansion(c.a, c.x, 2000, 1e-6, &loose), 0) << c.what;
        EXPECT_LE(relativeError(loose, ratio), 1e-5) << c.what;
    }
}

}  // namespace
