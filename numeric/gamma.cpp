// Gamma-family special functions.
#include "numeric/gamma.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma_expansions.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"
#include "numeric/polynomial.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double HALF_LOG_2PI = NUM_HALF_LOG_2PI;
constexpr double LOG_GAMMA_ONE_AND_HALF = -0.12078223763524522;
constexpr double LN2 = 0.6931471805599453;
constexpr double LOG_PI_OVER_4 = 0.28618247146235004;
constexpr double DIGAMMA_ROOT = 1.4616321449683622;
constexpr double LOG_GAMMA_SMALLEST = NUM_ABOVE_SMALLEST_NORMAL;
constexpr double EQUALITY_TOLERANCE = NUM_ROUNDOFF;
constexpr double CONVERGENCE_TOLERANCE = 5.0 * NUM_ROUNDOFF;
constexpr double POLE_TOLERANCE = 1e-12;
constexpr double TWO_POW_53 = NUM_TWO_POW_53;

// Stirling series of ln Gamma in y = 1/x^2, divided by x; numGamma uses the first four.
constexpr double STIRLING[] = {0.08333333333333333, -0.002777777777777778, 0.0007936507936507937,
                               -0.0005952380952380953, 0.0008417508417508417, -0.0019175269175269176};
constexpr std::size_t STIRLING_TERMS_OF_GAMMA = 4;

// ln Gamma on [1, 1.5) in v = z - 1 and on [1.5, 2] in d = z - 2.
constexpr double LOG_GAMMA_LOW_N[] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617, 0.7494577256954738,
                                      0.36252537533106266, 0.05692342633165193, 0.002126546376940967};
constexpr double LOG_GAMMA_LOW_D[] = {1.0, 2.8139668163177345, 2.9550965510668346, 1.4276752135116328,
                                      0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
constexpr double LOG_GAMMA_HIGH_N[] = {0.42278433509846713, 0.9712118746069075, 0.8058203645027399, 0.3098673634213962,
                                       0.05678875296955259, 0.004410493669232917, 9.627912858833401e-05};
constexpr double LOG_GAMMA_HIGH_D[] = {1.0, 1.5344580849517535, 0.8949255863507323, 0.24611091348667924,
                                       0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};

// Gamma on [1, 1.5) in e = z - 1 and on [1.5, 2] in g = z - 2: Gamma = 1 + e N/D.
constexpr double GAMMA_LOW_N[] = {-0.5772156649015329, 0.25472591714733017, 0.3098460568601646,
                                  0.017528892500123194, -0.007510271533842285, 0.002625070040437531};
constexpr double GAMMA_LOW_D[] = {1.0, 1.2721936060171066, 0.07093636364673782, -0.20811952170101305,
                                  0.007359937308245615, 0.012161691626495507, -0.0019925700585908582, 6.856025300447944e-05};
constexpr double GAMMA_HIGH_N[] = {0.42278433509846713, 0.6538471125765124, 0.24766843010599837,
                                   0.019387015799639237, 0.004928316425130836, 0.0021469534024007183};
constexpr double GAMMA_HIGH_D[] = {1.0, 0.5724118943378274, -0.16474307835695642, -0.0797327318216399,
                                   0.021218073289239688, 0.002705006167117301, -0.001184778421571799, 8.768061728710059e-05};

// Digamma near its positive root, w = z - DIGAMMA_ROOT: psi = w N(w) / (1 + w D(w)).
constexpr double DIGAMMA_N[] = {0.9676722454476212, 1.204498326430075, 0.5378360457327382, 0.10584618401804752,
                                0.008905175232167111, 0.0002457423193842438, 4.6358835743887255e-07};
constexpr double DIGAMMA_D[] = {1.7022927992025696, 1.067560678680108, 0.31252643484142645, 0.04399281485507783,
                                0.002693446899164847, 5.07487259536148e-05};
// Bracket T(y) of the digamma asymptotic series psi = ln z - 1/(2z) - y T(y), y = 1/z^2.
constexpr double DIGAMMA_ASYMPTOTIC[] = {0.08333333333333333, -0.008333333333333333, 0.003968253968253968,
                                         -0.004166666666666666, 0.007575757575757576, -0.0210927960927961,
                                         0.08333333333333333, -0.443259803921569};
constexpr double DIGAMMA_ASYMPTOTIC_FROM = 20.0;

// Trigamma asymptotic series psi1 = 1/z + 1/(2z^2) + (y/z) T(y), and its rational
// approximation on [5, 6) in t = z - 6.5.
constexpr double TRIGAMMA_ASYMPTOTIC[] = {0.16666666666666666, -0.03333333333333333, 0.023809523809523808,
                                          -0.03333333333333333, 0.07575757575757576, -0.2531135531135531};
constexpr double TRIGAMMA_N[] = {0.16628453574995825, 0.0993741848240434, 0.0223858766303939,
                                 0.002253271559834363, 8.552400851648394e-05, -1.3926211662443963e-15};
constexpr double TRIGAMMA_D[] = {1.0, 0.7635231680342955, 0.23383445541222814, 0.035912632976248214,
                                 0.002766415611841837, 8.552400846207363e-05};
constexpr double TRIGAMMA_RECIPROCAL_FROM = 1e35;
constexpr double TRIGAMMA_ASYMPTOTIC_FROM = 25.0;

// Incomplete gamma: method boundaries and step limits.
constexpr double HUGE_SHAPE = 1e9;
constexpr int SERIES_STEPS = 2000;
constexpr int UPPER_FRACTION_STEPS = 1001;
constexpr int LOWER_FRACTION_STEPS = 999;
constexpr double INV_SQRT_2PI = 0.3989422804014327;

// Above this x, x * x would overflow (raising the flag) while 1 / x^2 adds nothing to the
// series' leading coefficient: the series takes y = 0 there.
constexpr double STIRLING_SQUARE_LIMIT = 1e154;

double stirlingSeries(double x, std::size_t terms)
{
    const double y = x < STIRLING_SQUARE_LIMIT ? 1.0 / (x * x) : 0.0;
    return numPolynomial(STIRLING, terms, y) / x;
}

// Brings z into [1, 2] by Gamma(z) = Gamma(z + 1)/z and Gamma(z) = (z - 1) Gamma(z - 1);
// returns the factor f with Gamma(z_in) = f Gamma(z_out).
double reduceToOneTwo(double* z)
{
    double f = 1.0;
    while (*z < 1.0) {
        f /= *z;
        *z += 1.0;
    }
    while (*z > 2.0) {
        *z -= 1.0;
        f *= *z;
    }
    return f;
}

double logGammaOneTwo(double z)
{
    if (z < 1.5) {
        double v = z - 1.0;
        return v * numPolynomial(LOG_GAMMA_LOW_N, v) / numPolynomial(LOG_GAMMA_LOW_D, v);
    }
    double d = z - 2.0;
    return d * numPolynomial(LOG_GAMMA_HIGH_N, d) / numPolynomial(LOG_GAMMA_HIGH_D, d);
}

double gammaOneTwo(double z)
{
    if (z < 1.5) {
        double e = z - 1.0;
        return 1.0 + e * numPolynomial(GAMMA_LOW_N, e) / numPolynomial(GAMMA_LOW_D, e);
    }
    double g = z - 2.0;
    return 1.0 + g * numPolynomial(GAMMA_HIGH_N, g) / numPolynomial(GAMMA_HIGH_D, g);
}

// x within 1e-12 (relative) of a non-positive integer, or too negative to tell.
bool isDigammaPole(double x)
{
    if (!(x < 0.5)) return false;
    return -x > NUM_INT32_LIMIT || std::fabs(std::floor(0.5 - x) + x) < POLE_TOLERANCE * std::max(1.0, -x);
}

double digammaBracket(double y)
{
    return numPolynomial(DIGAMMA_ASYMPTOTIC, y);
}

// psi(z) + term for z >= 0.5.
double digammaPositive(double z, double term)
{
    if (z >= DIGAMMA_ASYMPTOTIC_FROM) {
        double y = 1.0 / (z * z);
        return term + (numLog(z) - 0.5 / z - y * digammaBracket(y));
    }
    while (z > 2.0) {
        z -= 1.0;
        term += 1.0 / z;
    }
    while (z < 1.0) {
        term -= 1.0 / z;
        z += 1.0;
    }
    double w = z - DIGAMMA_ROOT;
    return w * numPolynomial(DIGAMMA_N, w) / (1.0 + w * numPolynomial(DIGAMMA_D, w)) + term;
}

// psi(x) at a point that is not a pole.
double digammaAt(double x)
{
    if (x < 0.5) {
        double reflection = -PI * std::cos(PI * x) / std::sin(PI * x);
        return digammaPositive(1.0 - x, reflection);
    }
    return digammaPositive(x, 0.0);
}

double trigammaPositive(double z)
{
    if (z > TRIGAMMA_RECIPROCAL_FROM) return 1.0 / z;
    if (z > TRIGAMMA_ASYMPTOTIC_FROM) {
        double y = 1.0 / (z * z);
        return 1.0 / z + 0.5 * y + y / z * numPolynomial(TRIGAMMA_ASYMPTOTIC, y);
    }
    double sigma = 0.0;
    while (z < 6.0) {
        sigma += 1.0 / (z * z);
        z += 1.0;
    }
    while (z >= 6.0) {
        z -= 1.0;
        sigma -= 1.0 / (z * z);
    }
    double t = z - 6.5;
    return numPolynomial(TRIGAMMA_N, t) / numPolynomial(TRIGAMMA_D, t) + sigma;
}

// Wilson and Hilferty's cube-root normal approximation with its next correction term,
// for shapes of 1e9 and more near the mode.
void normalApproximation(double x, double a, double* lower, double* upper)
{
    double r = x / a;
    if (r > 1000.0) {
        *lower = 1.0;
        *upper = 0.0;
        return;
    }
    if (r < 0.001) {
        *lower = 0.0;
        *upper = 1.0;
        return;
    }
    double w = 9.0 * a;
    double z = (std::cbrt(r) - 1.0 + 1.0 / w) * std::sqrt(w);
    double z2 = z * z;
    double k = numExp(-z2 / 2.0) * INV_SQRT_2PI * ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - z2 * (4.0 + z2)) / (15.0 * std::sqrt(w))) / w;
    double f = numNormalCdf(-std::fabs(z));
    if (z > 0.0) {
        *upper = f - k;
        *lower = 1.0 - *upper;
    } else {
        *lower = f + k;
        *upper = 1.0 - *lower;
    }
}

int failIncompleteGamma(double* lower, double* upper, double* density)
{
    *lower = NUM_INCOMPLETE_GAMMA_FAILURE;
    *upper = NUM_INCOMPLETE_GAMMA_FAILURE;
    *density = 0.0;
    return 1;
}

void storeTails(double tail, bool lowerSide, double* lower, double* upper)
{
    tail = std::clamp(tail, 0.0, 1.0);
    *lower = lowerSide ? tail : 1.0 - tail;
    *upper = lowerSide ? 1.0 - tail : tail;
}

}  // namespace

double numStirlingRemainder(double x)
{
    return stirlingSeries(x, std::size(STIRLING));
}

double numLogGamma(double x)
{
    if (!(x > LOG_GAMMA_SMALLEST)) return NUM_LOG_GAMMA_FAILURE;
    if (std::isinf(x)) return x;
    if (std::fabs(x - 1.0) < EQUALITY_TOLERANCE || std::fabs(x - 2.0) < EQUALITY_TOLERANCE) return 0.0;
    if (x >= NUM_STIRLING_FROM) return HALF_LOG_2PI - x + (x - 0.5) * numLog(x) + numStirlingRemainder(x);
    double z = x;
    double f = reduceToOneTwo(&z);
    if (std::fabs(x - 0.5 - static_cast<int32_t>(x)) < EQUALITY_TOLERANCE) return numLog(f) + LOG_GAMMA_ONE_AND_HALF;
    return numLog(f) + logGammaOneTwo(z);
}

int numLogMultivariateGamma(double a, int p, double* result)
{
    double x = a - (p - 1) / 2.0;
    if (p <= 0 || !(x > 0.0)) {
        *result = MISSING_DOT;
        return 1;
    }
    double chain[2];
    chain[0] = numLogGamma(x);
    if (chain[0] == NUM_LOG_GAMMA_FAILURE) {
        *result = MISSING_DOT;
        return 1;
    }
    double sum = chain[0];
    if (p > 1) {
        chain[1] = numLogGamma(x + 0.5);
        if (chain[1] == NUM_LOG_GAMMA_FAILURE) {
            *result = MISSING_DOT;
            return 1;
        }
        sum += chain[1];
    }
    // ln Gamma(y + 1) = ln Gamma(y) + ln y, alternating between the chains from x and x + 1/2.
    for (int j = 2; j < p; ++j) {
        double y = x + (j - 2) / 2.0;
        chain[j % 2] += numLog(y);
        sum += chain[j % 2];
    }
    *result = sum + LOG_PI_OVER_4 * p * (p - 1);
    return 0;
}

double numLog1p(double x)
{
    if (std::isnan(x)) return x;
    if (x <= -1.0) return numLog(1.0 + x);  // the logarithm's faults of 0 and below
    if (x == 0.0 || x == HUGE_VAL) return x;
    // log(1 + x) = log(u) + log(1 + c/u) for u = 1 + x rounded and c = 1 + x - u, the
    // rounding error of that sum (exact by the two-sum); log(1 + c/u) is c/u to within the
    // square of a unit roundoff. One branch-free path for every other x.
    const double u = 1.0 + x;
    const double xPart = u - 1.0;
    const double onePart = u - xPart;
    const double c = (1.0 - onePart) + (x - xPart);
    return std::log(u) + c / u;
}

double numLogAddExp(double a, double b)
{
    if (a > b) return a + numLog1p(numExp(b - a));
    if (a == b) return a + LN2;
    return b + numLog1p(numExp(a - b));
}

double numClampedLog(double x, double epsilon)
{
    if (std::isnan(x) || std::isinf(x)) return MISSING_DOT;  // every missing value is a NaN
    if (x > epsilon) return numLog(x);
    // The straight continuation leaves the double range for x below about
    // -epsilon * 1.8e308: no number to give there.
    const double continued = numLog(epsilon) + (x - epsilon) / epsilon;
    return std::isfinite(continued) ? continued : MISSING_DOT;
}

int numIncompleteGamma(double x, double shape, double* lower, double* upper, double* density)
{
    if (!(x >= 0.0) || !(shape >= 0.0)) return failIncompleteGamma(lower, upper, density);
    if (shape == 0.0) {
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        *density = shape == 1.0 ? 1.0 : 0.0;
        return 0;
    }
    if (std::isinf(x)) {
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }

    // Shapes below 1 are computed at shape + 1 and shifted back at the end.
    bool shifted = shape < 1.0;
    double a = shifted ? shape + 1.0 : shape;
    double t;  // log of the gamma(a) density at x
    if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3) {
        t = (a - 1.0) * numLog(x) - x - numLogGamma(a);
    } else {
        t = a - HALF_LOG_2PI - x + (a - 1.0) * numLog(x / a) - 0.5 * numLog(a) - numStirlingRemainder(a);
    }
    bool lowerSide = x <= a || x <= 1.0;

    if (a >= HUGE_SHAPE && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a) {
        *density = numExp(t);
        double p, q;
        normalApproximation(x, a, &p, &q);
        lowerSide = p <= q;
        storeTails(lowerSide ? p : q, lowerSide, lower, upper);
        return 0;
    }

    double u;
    int status;
    if (!lowerSide) {
        status = numGammaUpperFraction(a, x, UPPER_FRACTION_STEPS, CONVERGENCE_TOLERANCE, &u);
    } else if (a >= HUGE_SHAPE) {
        status = numGammaLowerFraction(a, x, LOWER_FRACTION_STEPS, CONVERGENCE_TOLERANCE, &u);
    } else {
        status = numGammaLowerSeries(a, x, SERIES_STEPS, CONVERGENCE_TOLERANCE, &u);
    }
    if (status != 0) return failIncompleteGamma(lower, upper, density);

    double tail = u > 0.0 ? numExp(numLog(u) + t) : 0.0;
    double f;
    if (t < -NUM_LOG_LARGEST_DOUBLE) {
        f = 0.0;
    } else if (t > NUM_LOG_LARGEST_DOUBLE) {
        f = NUM_LARGEST_DOUBLE;
    } else {
        f = numExp(t);
    }
    if (shifted) {
        // P(s, x) = P(s + 1, x) + f and Q(s, x) = Q(s + 1, x) - f, f the gamma(s + 1) density.
        tail = lowerSide ? tail + f : tail - f;
        f = f * shape / x;
    }
    *density = f;
    storeTails(tail, lowerSide, lower, upper);
    return 0;
}

int numLogGammaDensity(double x, double shape, double* result)
{
    if (!(x >= 0.0) || !(shape > 0.0)) return 1;
    if (x == 0.0) {
        *result = shape == 1.0 ? 0.0 : MISSING_DOT;
        return 0;
    }
    if (shape < 10.0 || std::fabs(x / shape - 1.0) > 0.3) {
        *result = (shape - 1.0) * numLog(x) - x - numLogGamma(shape);
    } else {
        *result = (shape - 1.0) * numLog(x / shape) - HALF_LOG_2PI - x + shape - 0.5 * numLog(shape) - numStirlingRemainder(shape);
    }
    return 0;
}

double numLogBeta(double a, double b)
{
    if (!(a > 0.0) || !(b > 0.0)) return NUM_LOG_BETA_FAILURE;
    double m = std::min(a, b);
    double big = std::max(a, b);
    if (big < NUM_STIRLING_FROM) return numLogGamma(big) + numLogGamma(m) - numLogGamma(big + m);
    return (big - 0.5 + m) * numLog1p(-m / (big + m)) + m - m * numLog(big) + numLogGamma(m) + numStirlingRemainder(big) -
           numStirlingRemainder(big + m);
}

int numGamma(double x, double* result)
{
    if (std::isnan(x)) {
        *result = MISSING_DOT;
        return 1;
    }
    double z = x < 0.5 ? 1.0 - x : x;
    double g;
    if (z < 20.0) {
        double f = reduceToOneTwo(&z);
        g = f * gammaOneTwo(z);
    } else {
        double logGamma = HALF_LOG_2PI - z + (z - 0.5) * numLog(z);
        if (logGamma > NUM_LOG_LARGEST_DOUBLE) {
            *result = MISSING_DOT;
            return 1;
        }
        logGamma += stirlingSeries(z, STIRLING_TERMS_OF_GAMMA);
        if (logGamma >= NUM_LOG_LARGEST_DOUBLE) {
            *result = MISSING_DOT;
            return 1;
        }
        g = numExp(logGamma);
    }
    if (x < 0.5) {
        // Reflection: Gamma(x) Gamma(1 - x) = pi / sin(pi x).
        double s = std::sin(PI * x);
        if (std::fabs(s) <= POLE_TOLERANCE) {
            *result = MISSING_DOT;
            return 1;
        }
        *result = PI / (g * s);
        return 0;
    }
    *result = g;
    return 0;
}

int numDigamma(double x, double* result)
{
    if (std::isnan(x) || isDigammaPole(x)) {
        *result = MISSING_DOT;
        return 1;
    }
    *result = digammaAt(x);
    return 0;
}

int numDigammaDifference(double a, double b, double* result)
{
    if (std::fabs(a - b) <= POLE_TOLERANCE * std::max(std::fabs(a), std::fabs(b))) {
        *result = 0.0;
        return 0;
    }
    if (std::isnan(a) || std::isnan(b) || isDigammaPole(a) || isDigammaPole(b)) {
        *result = 0.0;
        return 1;
    }
    double big = std::max(a, b);
    double m = std::min(a, b);
    double difference;  // psi(m) - psi(big)
    if (big > DIGAMMA_ASYMPTOTIC_FROM && big - m < 1000.0 && big < TWO_POW_53) {
        // Raise m to within 1 of big, then subtract the asymptotic series term by term,
        // which avoids the cancellation of two large logarithms.
        double steps = 0.0;
        while (big - m > 1.0) {
            steps -= 1.0 / m;
            m += 1.0;
        }
        double h = m - big;
        double ySmall = 1.0 / (m * m);
        double yBig = 1.0 / (big * big);
        difference = numLog1p(h / big) + h / (2.0 * m * big) + steps - ySmall * digammaBracket(ySmall) + yBig * digammaBracket(yBig);
    } else {
        difference = digammaAt(m) - digammaAt(big);
    }
    *result = a <= b ? difference : -difference;
    return 0;
}

double numTrigamma(double x, int* error)
{
    *error = 0;
    if (x < 0.5) {
        double s = std::sin(PI * x);
        if (std::fabs(s) < POLE_TOLERANCE) {
            *error = 1;
            return NUM_TRIGAMMA_POLE;
        }
        double z = 1.0 - x;
        if (z > TRIGAMMA_RECIPROCAL_FROM) return 1.0 / z;
        double reflection = (PI / s) * (PI / s);
        return reflection - trigammaPositive(z);
    }
    return trigammaPositive(x);
}
