// The gamma(shape, scale 1) distribution on the log scale: tails by series, continued
// fractions, the normal approximation, an asymptotic series or numerical integration;
// the log density; quantiles by bracketing and secant steps or by the root finder.
#include "numeric/gamma_quantile.h"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/gamma_expansions.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"

namespace {

// Above TAIL_TOLERANCE_FLOOR, so a tolerance raised by numGammaEvaluate passes the later floors
// unchanged.
inline constexpr double REQUEST_TOLERANCE_FLOOR = 8.0 * NUM_ROUNDOFF;
inline constexpr double TAIL_TOLERANCE_FLOOR = 5.0 * NUM_ROUNDOFF;
inline constexpr double FLOOR_NUMERATOR = 1e3 * NUM_ABOVE_SMALLEST_NORMAL;
inline constexpr double SMALLEST_SHAPE = 1e-9;
// Being finite, it keeps differences such as logLower - logUpper a number.
inline constexpr double LOG_ONE_MINUS_ONE = -NUM_HUGE;  // stands for log 0
inline constexpr double HALF_LOG_TWO_PI = 0.9189385332046728;

// Asymptotic series of the upper tail, for x >= 100 shape with shape >= 0.5.
inline constexpr double ASYMPTOTIC_RATIO = 100.0;
inline constexpr double ASYMPTOTIC_MIN_SHAPE = 0.5;
inline constexpr double ASYMPTOTIC_TOLERANCE = 1e-12;
inline constexpr int ASYMPTOTIC_TERMS = 100;
inline constexpr int ASYMPTOTIC_TOO_MANY = 99;

// Series and continued fractions.
inline constexpr int SERIES_TERMS = 2000;
inline constexpr int FRACTION_STEPS = 1000;
inline constexpr double LARGE_SHAPE = 1e9;
inline constexpr double NORMAL_BAND_ROOT = 0.7;
inline constexpr double NORMAL_BAND_LINEAR = 0.02;
inline constexpr double STIRLING_SHAPE = 10.0;
inline constexpr double STIRLING_BAND = 0.3;

// Integration of the upper tail.
inline constexpr int32_t INTEGRATION_REFINEMENTS = 30;

// Quantile by bracketing and secant steps.
inline constexpr double HIGHEST_PROBABILITY = 1.0 - NUM_ROOT_ROUNDOFF;
inline constexpr double GROW_LOW = 1.5;
inline constexpr double GROW_HIGH = 3.0;
inline constexpr double SHRINK_HIGH = 0.9;
inline constexpr int BRACKET_STEPS = 50;
inline constexpr int SECANT_STEPS = 70;
inline constexpr double SECANT_TOLERANCE = NUM_ROOT_ROUNDOFF;
inline constexpr double SEARCH_VALUE_TOLERANCE = 1e-13;

// log(1 - e^l) for l <= 0, with log 0 standing as -2^512.
double logOneMinusExp(double l)
{
    // The negated test catches NaN as well as positive l. The NaN returned fails the sign check at
    // the end of gammaTails.
    if (!(l <= 0.0)) return NAN;
    const double v = -numExp(l);
    // For l very near 0 the exponential rounds to 1, and numLog1p(-1) would raise a divide-by-zero
    // fault.
    return (v == -1.0) ? LOG_ONE_MINUS_ONE : numLog1p(v);
}

// Log of the gamma(a) density at x > 0, by Stirling's form near the mode of a large shape.
double logDensityAt(double a, double x)
{
    // For a large shape near the mode this form subtracts large, nearly equal terms; the other
    // works with a - x and log(x / a), which are small there. With a = 100, x = 110 takes
    // Stirling's form and x = 140 this one.
    if (a < STIRLING_SHAPE || std::fabs(x / a - 1.0) > STIRLING_BAND) return (a - 1.0) * numLog(x) - x - numLogGamma(a);
    return a - HALF_LOG_TWO_PI - x + (a - 1.0) * numLog(x / a) - 0.5 * numLog(a) - numStirlingRemainder(a);
}

// Both log tails from the log of one of them.
void setTails(GammaProblem* g, bool lowerSide, double logTail)
{
    if (lowerSide) {
        g->logLower = logTail;
        g->logUpper = logOneMinusExp(logTail);
    } else {
        g->logUpper = logTail;
        g->logLower = logOneMinusExp(logTail);
    }
}

// Tails at g->x by the method that fits, the integration as the fallback.
int gammaTails(GammaProblem* g)
{
    g->tolerance = std::fmax(g->tolerance, TAIL_TOLERANCE_FLOOR);
    const double a = g->shape, x = g->x;
    if (!(x >= 0.0) || !std::isfinite(x) || !(a > SMALLEST_SHAPE)) return 1;
    if (x == 0.0) {
        // At x = 0 the lower tail is 0 and the density is 0, infinite or 1 for a shape above,
        // below or equal to 1. The largest double stands in for the infinite logarithms.
        g->logLower = -NUM_LARGEST_DOUBLE;
        g->logUpper = 0.0;
        g->logDensity = (a > 1.0) ? -NUM_LARGEST_DOUBLE : (a < 1.0) ? NUM_LARGEST_DOUBLE : 0.0;
        return 0;
    }
    if (x >= ASYMPTOTIC_RATIO * a && a >= ASYMPTOTIC_MIN_SHAPE) {
        // Q ~ f(x) x (1 + s)/... with s = sum of (a-1)(a-2)...(a-j)/x^j.
        double term = 1.0, s = 0.0;
        int terms = 0;
        for (int j = 1; j <= ASYMPTOTIC_TERMS; ++j) {
            terms = j;
            term *= (a - j) / x;
            s += term;
            // For a whole shape the terms reach exactly 0 and the sum is exact: a = 3 stops at j =
            // 3 with s = 2/x + 2/x^2. The <= matters for a = 1, where term and s are both 0 at
            // once.
            if (std::fabs(term) <= ASYMPTOTIC_TOLERANCE * std::fabs(s)) break;
        }
        if (terms >= ASYMPTOTIC_TOO_MANY) {
            if (numGammaTailsByIntegration(g) != 0) return 1;
        } else {
            g->logDensity = (a - 1.0) * numLog(x) - numLogGamma(a) - x;
            // The series makes the upper tail the density times 1 + s.
            g->logUpper = g->logDensity + numLog1p(s);
            g->logLower = logOneMinusExp(g->logUpper);
        }
    } else if (numGammaLogTails(g) != 0 && numGammaTailsByIntegration(g) != 0) {
        return 1;
    }
    // A NaN in either tail makes its comparison false, so it is reported as a failure too.
    return (g->logLower <= 0.0 && g->logUpper <= 0.0) ? 0 : 1;
}

int quantileByBracketing(GammaProblem* g)
{
    const double a = g->shape, p = g->probability;
    if (!(a > SMALLEST_SHAPE) || !(p > 0.0) || !(p <= HIGHEST_PROBABILITY)) return 1;
    const double logP = numLog(p);
    // The target in the scale of the secant steps: logLower - logUpper is log(P / Q), which equals
    // this at the quantile.
    const double lambda = numLog(p / (1.0 - p));

    // Normal approximation with mean a and variance a: a = 100, p = 0.975 starts near 119.6. The
    // lower limit of 1 keeps x positive, as the geometric steps and logarithms need.
    double x = std::fmax(1.0, numProbit(p) * std::sqrt(a) + a);
    // Small a * x takes longer steps: a = 0.1, x = 1 gives 11, cut to 3, while a = 100 near its
    // mean gives the minimum of 1.5.
    g->growFactor = std::fmin(GROW_HIGH, std::fmax(GROW_LOW, 1.0 + 1.0 / (a * x)));
    g->shrinkFactor = std::fmin(SHRINK_HIGH, 1.0 / g->growFactor);

    // Geometric steps until log P crosses log p; the last two points start the secant.
    g->x = x;
    if (gammaTails(g) != 0) return 1;
    if (g->logLower == logP) return 0;
    const bool upward = g->logLower < logP;
    double older = x, olderLogit = g->logLower - g->logUpper;
    double newer = older, newerLogit = olderLogit;
    for (int step = 0; step < BRACKET_STEPS; ++step) {
        older = newer, olderLogit = newerLogit;
        newer *= upward ? g->growFactor : g->shrinkFactor;
        g->x = newer;
        if (gammaTails(g) != 0) return 1;
        newerLogit = g->logLower - g->logUpper;
        // On a crossing, older and newer lie on either side of the target, or newer is on it. If
        // the steps run out first, the secant starts from the last two points all the same.
        if (upward ? g->logLower >= logP : g->logLower <= logP) break;
    }

    // Secant steps in (log x, logit P).
    double x1 = older, l1 = olderLogit, x2 = newer, l2 = newerLogit;
    for (int step = 0; step < SECANT_STEPS; ++step) {
        const double denominator = l2 - l1;
        // Keeps the quotient (lambda - l1) / denominator from exceeding 1 / NUM_SMALLEST_NORMAL in
        // size; two points with practically equal logits end the search at x1.
        if (std::fabs(denominator) < std::fmax(2.0, std::fabs(lambda - l1)) * NUM_SMALLEST_NORMAL) {
            g->x = x1;
            return 0;
        }
        // The line runs through the points in log x, so next stays positive. With x1 = 4, l1 = 1,
        // x2 = 2, l2 = -1 and lambda = 0 the step is -0.347 and next is 2.83, the geometric mean.
        const double logStep = (numLog(x2) - numLog(x1)) * (lambda - l1) / denominator;
        if (!(logStep < NUM_LOG_LARGEST_DOUBLE)) return 1;  // the step leaves the double range
        const double next = x1 * numExp(logStep);
        if (next < NUM_SMALLEST_NORMAL) {
            g->x = next;
            return 0;
        }
        g->x = next;
        if (gammaTails(g) != 0) return 1;
        // Compares with x1 before it is replaced below. Under g->floor the test becomes absolute,
        // so a tiny quantile need not settle to full relative accuracy.
        const bool converged = std::fabs(x1 - next) < std::fmax(std::fabs(next), g->floor) * SECANT_TOLERANCE;
        x2 = x1, l2 = l1;
        x1 = next, l1 = g->logLower - g->logUpper;
        if (converged) return 0;
    }
    return 1;
}

// Solves log Q(x) = log q with the general root finder, which reaches this problem through s.data:
// numGammaQuantileStart supplies the first point and numGammaQuantileObjective the values.
int quantileBySearch(GammaProblem* g)
{
    const double q = g->upperProbability;
    if (!(g->shape > SMALLEST_SHAPE) || !(q > 0.0 && q < 1.0)) {
        g->x = MISSING_DOT;
        return 1;
    }
    double target = numLog(q);
    QuantileSearchState s{};
    s.mode = QUANTILE_OF_LOG_UPPER;
    s.interpolation = QUANTILE_LOG_LINEAR;
    s.tolerance = SECANT_TOLERANCE;
    s.valueTolerance = SEARCH_VALUE_TOLERANCE;
    s.value = &target;
    s.data = g;
    s.startPoint = numGammaQuantileStart;
    s.evaluate = numGammaQuantileObjective;
    if (numQuantileSearch(&s) != 0) {
        g->x = MISSING_DOT;
        return 1;
    }
    // The objective leaves g at the last point it evaluated. If the accepted trial is another one,
    // the tails are recomputed so that they belong to g->x.
    if (g->x != s.trial) {
        g->x = s.trial;
        if (gammaTails(g) != 0) return 1;
    }
    return 0;
}

}  // namespace

int numGammaLogTails(GammaProblem* g)
{
    const double tolerance = std::fmax(g->tolerance, TAIL_TOLERANCE_FLOOR);
    const double shape = g->shape, x = g->x;
    if (!(x > 0.0) || !(shape > 0.0)) return 1;
    // A shape below 1 is worked at shape + 1, 0.5 at 1.5 for example, and brought back by the
    // recurrence in f once the tail is known.
    const bool shifted = shape < 1.0;
    const double a = shifted ? shape + 1.0 : shape;
    g->shapeMinusOne = a - 1.0;
    const double t = logDensityAt(a, x);
    const bool lowerSide = x <= a || x <= 1.0;

    // At a = 1e9 the band reaches about 2.002e7 to each side of a. Such a shape is never shifted,
    // so t is already the log density for the caller's shape.
    if (a >= LARGE_SHAPE && std::fabs(x - a) <= NORMAL_BAND_ROOT * std::sqrt(a) + NORMAL_BAND_LINEAR * a) {
        // Wilson-Hilferty transform to a normal deviate.
        const double w = 9.0 * a;
        // At x = a this is 1 / (3 sqrt(a)), slightly above 0, since P(a, a) is slightly more than
        // one half.
        const double z = (std::cbrt(x / a) - 1.0 + 1.0 / w) * std::sqrt(w);
        double logDensityOfZ;
        if (numNormalLogCdf(z, &g->logLower, &g->logUpper, &logDensityOfZ) != 0) return 1;
        g->logDensity = t;
        g->tailMethod = GAMMA_METHOD_NORMAL;
        return 0;
    }

    double u;
    if (!lowerSide) {
        if (numGammaUpperFraction(a, x, FRACTION_STEPS, tolerance, &u) != 0) return 1;
        g->tailMethod = GAMMA_METHOD_FRACTION_Q;
    } else if (a < LARGE_SHAPE && numGammaLowerSeries(a, x, SERIES_TERMS, tolerance, &u) == 0) {
        g->tailMethod = GAMMA_METHOD_SERIES;
    } else {
        // Reached for shapes of LARGE_SHAPE and more, and also when the series ran out of terms.
        if (numGammaLowerFraction(a, x, FRACTION_STEPS, tolerance, &u) != 0) return 1;
        g->tailMethod = GAMMA_METHOD_FRACTION_P;
    }
    g->lastApproximant = u;
    if (!(u > 0.0)) return 1;
    // u is the tail divided by the density, so the logs add without either factor having to be
    // representable itself.
    double logTail = numLog(u) + t;

    g->logDensity = t;
    if (shifted) {
        // P(s, x) = P(s + 1, x) + f and Q(s, x) = Q(s + 1, x) - f, f the gamma(s + 1) density.
        if (lowerSide) {
            logTail = numLogAddExp(logTail, t);
        } else {
            // The difference Q(s + 1, x) - f must be positive to have a logarithm. With 0.3 and
            // 0.1 the next step gives log 0.3 + log(1 - 1/3) = log 0.2.
            if (!(t < logTail)) return 1;
            logTail += logOneMinusExp(t - logTail);
        }
        // Gamma(s + 1) = s Gamma(s), so the density for shape s is f * s / x.
        g->logDensity = t + numLog(shape) - numLog(x);
    }
    setTails(g, lowerSide, logTail);
    return 0;
}

// Integrates t^(a - 1) e^-t from x upward and divides by Gamma(a) on the log scale; the lower tail
// comes from the complement.
int numGammaTailsByIntegration(GammaProblem* g)
{
    const double shape = g->shape, x = g->x;
    if (!(x > 0.0) || !(shape > 0.0)) return 1;
    const bool shifted = shape < 1.0;
    const double a = shifted ? shape + 1.0 : shape;
    g->shapeMinusOne = a - 1.0;

    IntegrationProblem p{};
    p.tolerance = std::fmax(g->tolerance, TAIL_TOLERANCE_FLOOR);
    p.lower = x;
    p.transform = INTEGRATE_FROM_LOWER;
    p.convergenceMode = 1;
    p.refinementsAllowed = INTEGRATION_REFINEMENTS;
    p.initialStep = 1.0 / std::fmax(1.0, numLog(a));
    const double mode = std::fmax(a - 1.0, 0.0);
    // The integrand peaks at a - 1. With a = 4, x = 2 the centre is that peak, 3; with x = 8 the
    // peak lies outside the range and the centre is 10, a little above x.
    p.centre = (x > mode) ? x * (1.0 + 1.0 / a) : mode;
    p.rescale = 1;
    p.base = std::numbers::e;
    p.exponent = INTEGRATE_LOWEST_EXPONENT;
    p.previousExponent = INTEGRATE_LOWEST_EXPONENT;
    p.acceptSmallLog = 1;
    p.data = g;
    p.integrand = numGammaIntegrand;

    // numGammaIntegrand reads and raises the exponent through this pointer. As p is local, the
    // pointer is cleared after the call, before the failure check, on either outcome.
    g->integration = &p;
    double logIntegral;
    const int failed = numIntegrate(&p, &logIntegral);
    g->integration = nullptr;
    if (failed) return 1;

    // Rounding could lift the log of a tail near 1 above 0, for which logOneMinusExp gives NaN.
    const double logUpper = std::fmin(0.0, logIntegral - numLogGamma(a));
    const double logF = (a - 1.0) * numLog(x) - x - numLogGamma(a);
    if (shifted) {
        if (!(logF < logUpper)) return 1;
        g->logUpper = logUpper + logOneMinusExp(logF - logUpper);
        g->logDensity = logF + numLog(shape) - numLog(x);
    } else {
        g->logUpper = logUpper;
        g->logDensity = logF;
    }
    g->logLower = logOneMinusExp(g->logUpper);
    return 0;
}

// Returns the integrand divided by e^exponent, raising the exponent whenever a larger value turns
// up. For h = 700.4 the exponent becomes at least 700, so the value is at most e^0.4; it stays
// below e for every t.
int numGammaIntegrand(double t, void* data, double* value)
{
    auto* g = static_cast<GammaProblem*>(data);
    IntegrationProblem* p = g->integration;
    if (!p || !(t > 0.0)) return 1;
    const double h = g->shapeMinusOne * numLog(t) - t;
    if (std::isnan(h)) return 1;
    const double whole = std::trunc(h);
    if (whole > p->exponent) {
        if (whole > NUM_INT32_LIMIT) return 1;
        p->exponent = static_cast<int32_t>(whole);
    }
    *value = numExp(h - p->exponent);
    return 0;
}

int numGammaQuantileStart(QuantileSearchState* state)
{
    auto* g = static_cast<GammaProblem*>(state->data);
    const double a = g->shape;
    // The minus sign is there because the probability is that of the upper tail: a = 100, q =
    // 0.025 starts near 119.6, as p = 0.975 does in quantileByBracketing.
    const double x = std::fmax(1.0, a - numProbit(g->upperProbability) * std::sqrt(a));
    g->growFactor = std::fmax(GROW_LOW, 1.0 + 1.0 / (a * x));
    g->shrinkFactor = std::fmin(SHRINK_HIGH, 1.0 / g->growFactor);
    state->start = x;
    state->growFactor = g->growFactor;
    state->shrinkFactor = g->shrinkFactor;
    return 0;
}

int numGammaQuantileObjective(double x, void* data, double* value)
{
    auto* g = static_cast<GammaProblem*>(data);
    if (!(x >= 0.0) || !(g->shape > SMALLEST_SHAPE)) return 1;
    // The point and its tails stay in g after the call; quantileBySearch relies on this when the
    // search ends.
    g->x = x;
    if (gammaTails(g) != 0) return 1;
    *value = g->logUpper;
    return 0;
}

int numGammaEvaluate(GammaProblem* g)
{
    if (g->requests == 0 || g->requests > 15) return 1;
    g->tolerance = std::fmax(g->tolerance, REQUEST_TOLERANCE_FLOOR);
    g->floor = std::fmax(g->floor, FLOOR_NUMERATOR / g->tolerance);

    // A quantile request is served alone, bracketing before search, and returns before the tail
    // and density requests are looked at.
    if (g->requests & GAMMA_QUANTILE_BRACKETING) return quantileByBracketing(g);
    if (g->requests & GAMMA_QUANTILE_SEARCH) return quantileBySearch(g);
    if ((g->requests & GAMMA_TAILS) && gammaTails(g) != 0) return 1;
    // Runs after the tails and overwrites their logDensity. At x = 0 with shape 2, MISSING_DOT
    // replaces the -NUM_LARGEST_DOUBLE that gammaTails stored.
    if ((g->requests & GAMMA_LOG_DENSITY) && numLogGammaDensity(g->x, g->shape, &g->logDensity) != 0) return 1;
    return 0;
}
