#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "host/missing.h"
#include "numeric/gamma_quantile.h"
#include "numeric/normal.h"
#include "numeric_test_support.h"
#include "tests/support/reference_functions.h"

namespace {

GammaProblem request(uint32_t requests, double shape, double x)
{
    GammaProblem g{};
    g.requests = requests;
    g.shape = shape;
    g.x = x;
    return g;
}

// |value - reference| within tolerance relative to max(1, |reference|): logs near 0
// are compared absolutely, large ones relatively.
void expectLogNear(double value, double reference, double tolerance, const char* what)
{
    EXPECT_LE(std::fabs(value - reference), tolerance * std::fmax(1.0, std::fabs(reference)))
        << what << ": " << value << " vs " << reference;
}

TEST(Expm1, TaylorBelowAndExponentialAbove)
{
    // The Taylor polynomial is accurate to rounding; e^x - 1 loses what the subtraction
    // cancels, about one unit of 1.
    for (double x : {0.0, 1e-300, -1e-9, 3e-5, 0.005, -0.01, 0.01})
        EXPECT_LE(relativeError(numExpm1(x), std::expm1(x)), 4e-16) << x;
    for (double x : {0.0100001, -0.0100001, -0.5, 2.0, 30.0, -40.0})
        EXPECT_LE(std::fabs(numExpm1(x) - std::expm1(x)), 2e-15 * std::fabs(std::expm1(x)) + 2.3e-16) << x;
    // The Taylor branch holds up to |x| = 0.01 exactly.
    const double x = 0.01;
    EXPECT_EQ(numExpm1(x), x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0))))));
}

TEST(GammaEvaluate, InvalidRequestsComputeNothing)
{
    for (uint32_t requests : {0u, 16u, 255u}) {
        GammaProblem g = request(requests, 2.0, 1.0);
        g.logLower = g.logUpper = g.logDensity = 7.0;
        EXPECT_EQ(numGammaEvaluate(&g), 1) << requests;
        EXPECT_EQ(g.logLower, 7.0);
        EXPECT_EQ(g.logUpper, 7.0);
        EXPECT_EQ(g.logDensity, 7.0);
        EXPECT_EQ(g.tolerance, 0.0);
    }
}

TEST(GammaEvaluate, TailsAtZero)
{
    struct Case {
        double shape, logDensity;
    } cases[] = {{2.0, -DBL_MAX}, {0.5, DBL_MAX}, {1.0, 0.0}};
    for (const Case& c : cases) {
        GammaProblem g = request(GAMMA_TAILS, c.shape, 0.0);
        ASSERT_EQ(numGammaEvaluate(&g), 0);
        EXPECT_EQ(g.logLower, -DBL_MAX);
        EXPECT_EQ(g.logUpper, 0.0);
        EXPECT_EQ(g.logDensity, c.logDensity) << c.shape;
    }
}

TEST(GammaEvaluate, TailsAndDensityMatchBoost)
{
    struct Case {
        double shape, x;
        int method;  // expected method of the series and fractions, -1 for the asymptotic series
        double tolerance;
    } cases[] = {
        {2.0, 0.5, GAMMA_METHOD_SERIES, 1e-14},
        {7.5, 7.5, GAMMA_METHOD_SERIES, 1e-14},
        {0.3, 0.2, GAMMA_METHOD_SERIES, 1e-14},     // shifted: P(s) = P(s + 1) + f
        {0.3, 2.5, GAMMA_METHOD_FRACTION_Q, 1e-13}, // shifted: Q(s) = Q(s + 1) - f
        {3.0, 10.0, GAMMA_METHOD_FRACTION_Q, 1e-14},
        {50.0, 80.0, GAMMA_METHOD_FRACTION_Q, 1e-13},
        {150.0, 120.0, GAMMA_METHOD_SERIES, 1e-13},
        {1e-6, 1e-3, GAMMA_METHOD_SERIES, 1e-10},  // Q = 1 - P cancels: log1p(-e^logP) loses digits
        {2.5, 400.0, -1, 1e-13},                   // asymptotic series
        {1.0, 700.0, -1, 1e-14},
        {1e7, 0.999e7, GAMMA_METHOD_FRACTION_P, 1e-9},  // the series runs out of terms
        {1e7, 0.99e7, GAMMA_METHOD_FRACTION_P, 2e-12},
        {1e7, 1.001e7, GAMMA_METHOD_FRACTION_Q, 1e-9},
    };
    for (const Case& c : cases) {
        GammaProblem g = request(GAMMA_TAILS, c.shape, c.x);
        g.tailMethod = -1;
        ASSERT_EQ(numGammaEvaluate(&g), 0) << c.shape << " " << c.x;
        EXPECT_EQ(g.tailMethod, c.method) << c.shape << " " << c.x;
        expectLogNear(g.logLower, std::log(ref::gammaP(c.shape, c.x)), c.tolerance, "log P");
        expectLogNear(g.logUpper, std::log(ref::gammaQ(c.shape, c.x)), c.tolerance, "log Q");
        expectLogNear(g.logDensity, std::log(ref::gammaPDerivative(c.shape, c.x)), c.tolerance, "log f");
    }
}

// Far tails, beyond the range of the probabilities themselves.
TEST(GammaEvaluate, LogTailsBeyondDoubleRange)
{
    GammaProblem g = request(GAMMA_TAILS, 3.0, 1e-200);
    ASSERT_EQ(numGammaEvaluate(&g), 0);
    // P(3, x) ~ x^3/6 for small x.
    expectLogNear(g.logLower, 3.0 * std::log(1e-200) - std::log(6.0), 1e-14, "log P");
    EXPECT_EQ(g.logUpper, 0.0);

    g = request(GAMMA_TAILS, 2.0, 1000.0);
    ASSERT_EQ(numGammaEvaluate(&g), 0);
    // Q(2, x) = (1 + x) e^-x.
    expectLogNear(g.logUpper, std::log(1001.0) - 1000.0, 1e-15, "log Q");
}

// Near the centre of a very large shape the normal approximation stands in; it is
// accurate to its own order only.
TEST(GammaEvaluate, NormalApproximationForHugeShapes)
{
    const double a = 2e9;
    GammaProblem g = request(GAMMA_TAILS, a, a + 3e4);
    ASSERT_EQ(numGammaEvaluate(&g), 0);
    EXPECT_EQ(g.tailMethod, GAMMA_METHOD_NORMAL);
    EXPECT_NEAR(std::exp(g.logLower), ref::gammaP(a, a + 3e4), 1e-6);
    EXPECT_NEAR(std::exp(g.logUpper), ref::gammaQ(a, a + 3e4), 1e-6);
}

TEST(GammaEvaluate, DensityRequest)
{
    GammaProblem g = request(GAMMA_LOG_DENSITY, 4.0, 2.5);
    ASSERT_EQ(numGammaEvaluate(&g), 0);
    EXPECT_NEAR(g.logDensity, std::log(ref::gammaPDerivative(4.0, 2.5)), 1e-14);
    g = request(GAMMA_LOG_DENSITY, 2.0, 0.0);
    ASSERT_EQ(numGammaEvaluate(&g), 0);
    EXPECT_TRUE(engIsMissing(g.logDensity));
    g = request(GAMMA_LOG_DENSITY, 0.0, 1.0);
    EXPECT_EQ(numGammaEvaluate(&g), 1);
}

TEST(GammaEvaluate, InvalidTailArguments)
{
    for (auto [shape, x] : {std::pair{2.0, -1.0}, {1e-9, 1.0}, {0.0, 1.0}, {-2.0, 1.0}, {2.0, NAN}, {NAN, 1.0}}) {
        GammaProblem g = request(GAMMA_TAILS, shape, x);
        EXPECT_EQ(numGammaEvaluate(&g), 1) << shape << " " << x;
    }
}

TEST(GammaTailsByIntegration, MatchesBoost)
{
    struct Case {
        double shape, x;
    } cases[] = {{3.0, 1.0}, {3.0, 7.0}, {0.5, 0.3}, {0.5, 4.0}, {20.0, 15.0}, {150.0, 170.0}, {1.0, 30.0}, {8.0, 0.01}};
    for (const Case& c : cases) {
        GammaProblem g = request(GAMMA_TAILS, c.shape, c.x);
        g.tolerance = 1e-15;
        ASSERT_EQ(numGammaTailsByIntegration(&g), 0) << c.shape << " " << c.x;
        expectLogNear(g.logUpper, std::log(ref::gammaQ(c.shape, c.x)), 1e-10, "log Q");
        // log P comes from log Q as log1p(-e^logQ): it is as good as P in absolute terms.
        EXPECT_NEAR(std::exp(g.logLower), ref::gammaP(c.shape, c.x), 1e-10);
        expectLogNear(g.logDensity, std::log(ref::gammaPDerivative(c.shape, c.x)), 1e-13, "log f");
    }
}

int gaussian(double t, void*, double* value)
{
    *value = std::exp(-t * t);
    return 0;
}
int square(double t, void*, double* value)
{
    *value = t * t;
    return 0;
}
int decay(double t, void*, double* value)
{
    *value = std::exp(-t);
    return 0;
}
int failing(double, void*, double*) { return 1; }

TEST(Integrate, ClosedForms)
{
    struct Case {
        const char* what;
        IntegrandFn f;
        int32_t transform;
        double lower, upper, centre, expected;
    } cases[] = {
        {"exp(-t^2) over the line", gaussian, INTEGRATE_ADDITIVE, 0.0, 0.0, 0.0, std::sqrt(std::numbers::pi)},
        {"exp(-t) from 1", decay, INTEGRATE_FROM_LOWER, 1.0, 0.0, 2.0, std::exp(-1.0)},
        {"t^2 over (0, 1)", square, INTEGRATE_BETWEEN, 0.0, 1.0, 0.5, 1.0 / 3.0},
        {"t^2 over (1, 3)", square, INTEGRATE_BETWEEN, 1.0, 3.0, 2.0, 26.0 / 3.0},
    };
    for (const Case& c : cases) {
        IntegrationProblem p{};
        p.tolerance = 1e-14;
        p.lower = c.lower;
        p.upper = c.upper;
        p.centre = c.centre;
        p.initialStep = 0.5;
        p.refinementsAllowed = 20;
        p.transform = c.transform;
        p.convergenceMode = 0;
        p.integrand = c.f;
        double result = 0.0;
        ASSERT_EQ(numIntegrate(&p, &result), 0) << c.what;
        EXPECT_LE(relativeError(result, c.expected), 1e-12) << c.what;
        EXPECT_LE(relativeError(std::exp(p.logResult), c.expected), 1e-12) << c.what;
    }
}

TEST(Integrate, Failures)
{
    IntegrationProblem p{};
    p.tolerance = 1e-14;
    p.initialStep = 0.5;
    p.refinementsAllowed = 20;
    p.transform = INTEGRATE_ADDITIVE;
    p.integrand = failing;
    double result = 0.0;
    EXPECT_EQ(numIntegrate(&p, &result), 1);
    EXPECT_EQ(p.abort, 1);

    // No refinement allowed: nothing can converge.
    p.integrand = gaussian;
    p.refinementsAllowed = 0;
    EXPECT_EQ(numIntegrate(&p, &result), 1);
}

int reciprocal(double t, void*, double* value)
{
    *value = 1.0 / t;
    return 0;
}

// Where the transformed variable or the rescaling leaves the double range, the
// integration fails with its status and raises no fault.
TEST(Integrate, EdgesOfTheDoubleRangeFail)
{
    struct Case {
        const char* what;
        double centre;
        int32_t rescale;
        double base;
    } cases[] = {
        // From 0 with centre 1e-300 the nodes are 1e-300 e^(k/2): every term of 1/t
        // weighs 1, the sweep never ends, and e^s passes the largest double at k = 1420.
        {"nodes beyond e^709.78", 1e-300, 0, 0.0},
        {"rescaling base 0", 1.0, 1, 0.0},
        {"rescaling base -2", 1.0, 1, -2.0},
        {"rescaling base 1", 1.0, 1, 1.0},
    };
    for (const Case& c : cases) {
        IntegrationProblem p{};
        p.tolerance = 1e-14;
        p.lower = 0.0;
        p.centre = c.centre;
        p.initialStep = 0.5;
        p.refinementsAllowed = 20;
        p.transform = INTEGRATE_FROM_LOWER;
        p.rescale = c.rescale;
        p.base = c.base;
        p.integrand = reciprocal;
        double result = 0.0;
        int status = -1, firstPassStatus = -1;
        EXPECT_EQ(faultCodeOf([&] { status = numIntegrate(&p, &result); }), 0u) << c.what;
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(faultCodeOf([&] { firstPassStatus = numIntegrateFirstPass(1, &p, nullptr); }), 0u) << c.what;
        EXPECT_EQ(firstPassStatus, 1) << c.what;
    }
}

TEST(Integrate, FirstPassStoresTheRawEstimate)
{
    IntegrationProblem p{};
    p.tolerance = 1e-14;
    p.initialStep = 0.25;
    p.transform = INTEGRATE_ADDITIVE;
    p.integrand = gaussian;
    ASSERT_EQ(numIntegrateFirstPass(1, &p, nullptr), 0);
    // The trapezoidal rule on exp(-t^2) with step 1/4 is exact to double precision.
    EXPECT_LE(relativeError(p.rawEstimate, std::sqrt(std::numbers::pi)), 1e-14);
    ASSERT_EQ(numIntegrateFirstPass(0, &p, nullptr), 0);
    EXPECT_LE(relativeError(p.rawEstimate, std::sqrt(std::numbers::pi)), 1e-14);
}

TEST(GammaQuantile, BracketingRoundTrips)
{
    for (double shape : {0.05, 0.7, 1.0, 3.0, 40.0, 2500.0}) {
        for (double p : {1e-12, 1e-4, 0.05, 0.5, 0.95, 0.999999, 0.9999999894632878}) {
            GammaProblem g = request(GAMMA_QUANTILE_BRACKETING, shape, 0.0);
            g.probability = p;
            ASSERT_EQ(numGammaEvaluate(&g), 0) << shape << " " << p;
            EXPECT_LE(relativeError(g.x, ref::gammaPInverse(shape, p)), 1e-7) << shape << " " << p;
        }
    }
}

TEST(GammaQuantile, BracketingRejectsProbabilitiesOutOfRange)
{
    for (double p : {0.0, -0.1, 0.99999999, 1.0, std::nan("")}) {
        GammaProblem g = request(GAMMA_QUANTILE_BRACKETING, 2.0, 0.0);
        g.probability = p;
        EXPECT_EQ(numGammaEvaluate(&g), 1) << p;
    }
    GammaProblem g = request(GAMMA_QUANTILE_BRACKETING, 1e-9, 0.0);
    g.probability = 0.5;
    EXPECT_EQ(numGammaEvaluate(&g), 1);
}

TEST(GammaQuantile, SearchRoundTripsUpperTail)
{
    for (double shape : {0.2, 1.0, 4.5, 60.0, 1e4}) {
        for (double q : {1e-300, 1e-20, 0.01, 0.5, 0.9, 0.999999}) {
            GammaProblem g = request(GAMMA_QUANTILE_SEARCH, shape, 0.0);
            g.upperProbability = q;
            ASSERT_EQ(numGammaEvaluate(&g), 0) << shape << " " << q;
            // The search stops on steps of 2^-26.5 relative; the root is that good to a few steps.
            EXPECT_LE(relativeError(g.x, ref::gammaQInverse(shape, q)), 1e-6) << shape << " " << q;
        }
    }
}

TEST(GammaQuantile, SearchFailureLeavesMissing)
{
    for (double q : {0.0, 1.0, std::nan("")}) {
        GammaProblem g = request(GAMMA_QUANTILE_SEARCH, 2.0, 3.0);
        g.upperProbability = q;
        EXPECT_EQ(numGammaEvaluate(&g), 1) << q;
        EXPECT_TRUE(engIsMissing(g.x)) << q;
    }
}

// The root finder on the normal distribution function, linear in x: roots on both
// sides of 0, with and without the bisection guard.
int normalCdf(double x, void*, double* value)
{
    *value = numNormalCdf(x);
    return 0;
}

// A start callback that hands over the start point and factors held in the data.
struct StartValues {
    double start, grow, shrink;
};

int givenStart(QuantileSearchState* s)
{
    const auto* given = static_cast<const StartValues*>(s->data);
    s->start = given->start;
    s->growFactor = given->grow;
    s->shrinkFactor = given->shrink;
    return 0;
}

TEST(QuantileSearch, NormalQuantilesLinearInX)
{
    StartValues start{1.0, 2.0, 0.5};
    for (int guard : {0, 1}) {
        for (double p : {1e-8, 0.02, 0.3, 0.5, 0.7, 0.999}) {
            double value = p;
            QuantileSearchState s{};
            s.mode = QUANTILE_OF_PROBABILITY;
            s.interpolation = QUANTILE_LINEAR;
            s.tolerance = 1e-12;
            s.valueTolerance = 1e-13;
            s.value = &value;
            s.lowerBound = -1e300;
            s.data = &start;
            s.startPoint = givenStart;
            s.evaluate = normalCdf;
            s.bisectionGuard = guard;
            ASSERT_EQ(numQuantileSearch(&s), 0) << p << " guard " << guard;
            // The search stops at relative steps or probability gaps of 2^-26.5.
            EXPECT_LE(std::fabs(ref::normalCdf(s.trial) - p), 1e-7 * p) << p << " guard " << guard;
            EXPECT_NEAR(s.trial, ref::normalQuantile(p), 1e-4) << p << " guard " << guard;
        }
    }
}

int flat(double, void*, double* value)
{
    *value = -3.0;
    return 0;
}

TEST(QuantileSearch, ErrorCodes)
{
    double value = -1.0;
    QuantileSearchState s{};
    s.mode = QUANTILE_OF_LOG_UPPER;
    s.interpolation = QUANTILE_LOG_LINEAR;
    StartValues start{MISSING_DOT, 1.5, 0.9};
    s.value = &value;
    s.data = &start;
    s.startPoint = givenStart;
    s.evaluate = flat;
    EXPECT_EQ(numQuantileSearch(&s), 1);
    EXPECT_EQ(s.errorCode, QUANTILE_ERROR_START);

    // A start below the lower bound.
    value = -1.0;
    start.start = 2.0;
    s.lowerBound = 3.0;
    EXPECT_EQ(numQuantileSearch(&s), 1);
    EXPECT_EQ(s.errorCode, QUANTILE_ERROR_START);

    // A function that never reaches the target: the bracket runs out of steps.
    value = -1.0;
    s.lowerBound = 0.0;
    EXPECT_EQ(numQuantileSearch(&s), 1);
    EXPECT_EQ(s.errorCode, QUANTILE_ERROR_STEPS);
    EXPECT_GE(s.tolerance, 1.053671212772351e-8);

    // An unknown mode.
    value = 0.5;
    s.mode = 3;
    EXPECT_EQ(numQuantileSearch(&s), 1);
}

// Given bracket ends that steps linear in log x cannot join (one of them 0 or the two
// on both sides of 0) are a bad start, not a fault; linear steps take them.
TEST(QuantileSearch, GivenEndsForStepsInLogX)
{
    struct Case {
        double low, high;
        int32_t interpolation;
        int result;
        int32_t errorCode;
    } cases[] = {
        {-1.0, 2.0, QUANTILE_LOG_LINEAR, 1, QUANTILE_ERROR_START},
        {0.0, 2.0, QUANTILE_LOG_LINEAR, 1, QUANTILE_ERROR_START},
        {2.0, 0.0, QUANTILE_LOG_LINEAR, 1, QUANTILE_ERROR_START},
        {-3.0, 3.0, QUANTILE_LINEAR, 0, 0},
    };
    for (const Case& c : cases) {
        double value = 0.3;
        QuantileSearchState s{};
        s.mode = QUANTILE_OF_PROBABILITY;
        s.interpolation = c.interpolation;
        s.tolerance = 1e-12;
        s.valueTolerance = 1e-13;
        s.value = &value;
        s.bothEndsGiven = 1;
        s.lowEnd = c.low;
        s.highEnd = c.high;
        s.evaluate = normalCdf;
        int result = -1;
        EXPECT_EQ(faultCodeOf([&] { result = numQuantileSearch(&s); }), 0u) << c.low << " " << c.high;
        EXPECT_EQ(result, c.result) << c.low << " " << c.high;
        EXPECT_EQ(s.errorCode, c.errorCode) << c.low << " " << c.high;
        if (result == 0) {
            EXPECT_NEAR(s.trial, ref::normalQuantile(0.3), 1e-4);
        }
    }
}

}  // namespace
