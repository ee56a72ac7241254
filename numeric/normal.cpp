// Normal-family functions.
#include "numeric/normal.h"

#include <cmath>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/mills_fraction.h"
#include "numeric/polynomial.h"

namespace {

// Computes the standard normal distribution function, its Mills ratio, its log tails and its
// inverse, and the chi-square upper tail. The distribution function picks one of three rational
// approximations of erf and erfc by the size of y = |x| / sqrt(2). The log tails switch to the
// Mills ratio far out, so they stay finite where the tail itself underflows, and the inverse
// iterates on them for tiny p. No state is kept between calls; a nonzero return from the functions
// with output pointers must be checked before their results are used.
constexpr double INV_SQRT_PI = 0.5641895835477563;
constexpr double HALF_LOG_2PI = NUM_HALF_LOG_2PI;
constexpr double SQRT_HALF_PI = 1.2533141373155003;  // sqrt(pi / 2)
constexpr double SQRT2 = 1.4142135623730951;

// Intervals of the error function and their cuts.
constexpr double ERF_SMALL_BOUND = 0.46875;
constexpr double ERF_MIDDLE_BOUND = 4.0;
constexpr double ERF_TINY = 4.2e-16;  // y^2 is taken as 0 below this
constexpr double ERFC_ZERO_FROM = 1003.7843389117924;
constexpr double EXP_FLOOR = NUM_EXP_UNDERFLOW_EDGE;
constexpr double MILLS_THRESHOLD = NUM_MILLS_THRESHOLD;

// Cody's rational Chebyshev approximations of erf and erfc (Math. Comp. 23, 1969).
constexpr double ERF_A[] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                            3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double ERF_B[] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                            2.84423683343917062e03};
constexpr double ERF_C[] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                            2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                            2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double ERF_D[] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                            1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                            3.43936767414372164e03, 1.23033935480374942e03};
constexpr double ERF_P[] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                            1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double ERF_Q[] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                            6.05183413124413191e-2, 2.33520497626869185e-3};

// Probit: Newton iteration on the log scale below 1e-16, rational forms above.
constexpr double PROBIT_NEWTON_BELOW = 1e-16;
constexpr int PROBIT_NEWTON_EVALUATIONS = 30;
constexpr double PROBIT_TAIL_BELOW = 0.01;
constexpr double PROBIT_R_AT_HALF = 1.1774100225154747;  // sqrt(-2 ln 0.5)
constexpr double PROBIT_P[] = {1.4756646266356057, 3.827787912267809, 3.926527220876258, 2.0524292014826053,
                               0.5906175347671243, 0.09433047102597236, 0.007748014532123519, 0.00023850990628812184};
constexpr double PROBIT_Q[] = {2.757985744718407, 3.0193046324086072, 1.6853868285749263, 0.5155497927835685,
                               0.08675117268832777, 0.007472090148248392, 0.00023846672191006805};
constexpr double PROBIT_N[] = {1.3896718225467155e-5, 0.0009933095513250212, 0.021322238814693088,
                               0.1971184884114817, 0.9208235553699621, 2.302486886454419,
                               2.9349133839409465, 1.4756630668977935, 2.2366406817573622e-7};
constexpr double PROBIT_D[] = {1.389640654034189e-5, 0.000977052221781334, 0.020255719894916695, 0.1775558927085442,
                               0.7785719242838022, 1.8195065884540687, 2.152916059924272, 1.0};

// erf(y) for 0 <= y <= 0.46875.
double erfSmall(double y)
{
    double z = y <= ERF_TINY ? 0.0 : y * y;
    // Horner's scheme with the leading coefficient stored last and the constant term just before
    // it; the denominator's leading coefficient is an implied 1. At z = 0 the quotient is ERF_A[3]
    // / ERF_B[3] = 1.12838, which is 2 / sqrt(pi), the slope of erf at 0.
    double numerator = ERF_A[4] * z;
    double denominator = z;
    for (int i = 0; i < 3; ++i) {
        numerator = (numerator + ERF_A[i]) * z;
        denominator = (denominator + ERF_B[i]) * z;
    }
    return y * (numerator + ERF_A[3]) / (denominator + ERF_B[3]);
}

// e^(y^2) erfc(y) for 0.46875 < y <= 4: Cody's middle interval is a rational function of
// y times e^(-y^2).
double scaledErfcMiddle(double y)
{
    double numerator = ERF_C[8] * y;
    double denominator = y;
    for (int i = 0; i < 7; ++i) {
        numerator = (numerator + ERF_C[i]) * y;
        denominator = (denominator + ERF_D[i]) * y;
    }
    return (numerator + ERF_C[7]) / (denominator + ERF_D[7]);
}

// erfc(y) for y > 0.46875.
double erfcLarge(double y)
{
    if (y <= ERF_MIDDLE_BOUND) return numExp(-y * y) * scaledErfcMiddle(y);
    // Below the floor numExp would give 0 anyway; this begins near y = 26.6, that is |x| near
    // 37.6.
    if (y > ERFC_ZERO_FROM || -y * y < EXP_FLOOR) return 0.0;
    double z = 1.0 / (y * y);
    double numerator = ERF_P[5] * z;
    double denominator = z;
    for (int i = 0; i < 4; ++i) {
        numerator = (numerator + ERF_P[i]) * z;
        denominator = (denominator + ERF_Q[i]) * z;
    }
    // The asymptotic form: erfc(y) is e^(-y^2) / y times 1 / sqrt(pi) less a correction r that
    // shrinks like 1 / y^2.
    double r = z * (numerator + ERF_P[4]) / (denominator + ERF_Q[4]);
    return numExp(-y * y) / y * (INV_SQRT_PI - r);
}

// erfc(y) for y >= 0.
double erfcNonNegative(double y)
{
    return y <= ERF_SMALL_BOUND ? 1.0 - erfSmall(y) : erfcLarge(y);
}

// The continued fraction's lanes for one value (numeric/mills_fraction.h).
struct OneLane {
    using Value = double;
    using Mask = bool;
    static double set(double v) { return v; }
    static double abs(double v) { return std::fabs(v); }
    static bool atMost(double a, double b) { return a <= b; }
    static bool none() { return false; }
    static bool either(bool a, bool b) { return a || b; }
    static double select(bool m, double a, double b) { return m ? a : b; }
    // With a single lane this ends the fraction's loop at the first convergent within tolerance.
    static bool all(bool m) { return m; }
};

}  // namespace

// Phi(x) = erfc(-x / sqrt(2)) / 2, worked out from |x| and then reflected by the sign of x. The
// negative side returns c / 2 directly, so small tails keep their relative accuracy instead of
// being lost in 1 - (1 - c).
double numNormalCdf(double x)
{
    if (std::isnan(x)) return x;
    double y = std::fabs(x) * NUM_INV_SQRT2;
    if (y <= ERF_SMALL_BOUND) {
        double e = erfSmall(y);
        return numLdexp(x > 0.0 ? 1.0 + e : 1.0 - e, -1);
    }
    double c = erfcLarge(y);
    return numLdexp(x > 0.0 ? 1.0 + (1.0 - c) : c, -1);
}

// Returns 0 on success and 1 for NaN or a fraction that did not converge; in the latter case
// *ratio still holds the last convergent.
int numNormalMillsRatio(double x, double* ratio)
{
    if (std::isnan(x)) {
        *ratio = x;
        return 1;
    }
    // sqrt(pi / 2) e^(y^2) erfc(y) with y = x / sqrt(2) from Cody's middle interval, which
    // leaves out the exponential whose rounded argument would cost the ratio up to a dozen
    // ulps below the threshold.
    if (x > ERF_SMALL_BOUND * SQRT2 && x < MILLS_THRESHOLD) {
        *ratio = SQRT_HALF_PI * scaledErfcMiddle(x * NUM_INV_SQRT2);
        return 0;
    }
    // Here x is at most about 0.663, and the ratio is Phi(-x) divided by the density: at x = 0,
    // 2.5066 * 0.5 = 1.2533. Below -10 the factor Phi(-x) rounds to 1 and is left out. Below about
    // -37.65 numExp raises EXCEPTION_FLT_OVERFLOW.
    if (x < MILLS_THRESHOLD) {
        double scale = numExp(0.5 * x * x + HALF_LOG_2PI);
        *ratio = x >= -10.0 ? scale * numNormalCdf(-x) : scale;
        return 0;
    }
    bool converged = false;
    *ratio = numMillsFraction<OneLane>(x, &converged);
    return converged ? 0 : 1;
}

// Finds the log of the smaller tail at |x| first, derives the larger from it, and assigns the two
// by the sign of x. If the Mills ratio fails, 1 is returned with only *logDensity set.
int numNormalLogCdf(double x, double* logCdf, double* logSurvival, double* logDensity)
{
    if (std::isnan(x)) {
        *logCdf = x;
        *logSurvival = x;
        *logDensity = x;
        return 1;
    }
    *logDensity = -0.5 * x * x - HALF_LOG_2PI;
    double y = std::fabs(x);
    double smallTail;  // log of the smaller tail probability
    if (y >= MILLS_THRESHOLD) {
        double ratio;
        if (numNormalMillsRatio(y, &ratio) != 0) return 1;
        // The tail is ratio times density, so the logs add without forming the tail. At |x| = 40
        // the log density is about -800.9, where numExp would already return 0.
        smallTail = numLog(ratio) + *logDensity;
    } else {
        smallTail = numLog(0.5 * erfcNonNegative(y * NUM_INV_SQRT2));
    }
    // log(1 - tail) through log1p keeps a tiny tail that 1 - tail would round away, such as
    // 7.6e-24 at |x| = 10.
    double largeTail = numLog1p(-numExp(smallTail));
    *logCdf = x <= 0.0 ? smallTail : largeTail;
    *logSurvival = x <= 0.0 ? largeTail : smallTail;
    return 0;
}

// Inverse of numNormalCdf. The end points 0 and 1 return fixed values, NaN passes through, and any
// other p outside 0 to 1 reaches numLog with a negative argument and raises EXCEPTION_FLT_DOMAIN.
double numProbit(double p)
{
    if (p == 0.0) return NUM_PROBIT_AT_ZERO;
    if (p == 1.0) return NUM_PROBIT_AT_ONE;
    if (std::isnan(p)) return p;
    if (p < PROBIT_NEWTON_BELOW) {
        double target = numLog(p);
        // Starting point from the leading term of the log tail: p = 1e-20 gives target -46.05 and
        // z = -9.60.
        double z = -std::sqrt(-2.0 * target);
        double tolerance = std::fabs(target) * 1e-12;
        for (int evaluation = 1; evaluation <= PROBIT_NEWTON_EVALUATIONS; ++evaluation) {
            double logCdf, logSurvival, logDensity;
            if (numNormalLogCdf(z, &logCdf, &logSurvival, &logDensity) != 0) return NUM_PROBIT_FAILURE;
            double e = logCdf - target;
            // The derivative of log Phi is density / Phi, so the Newton step multiplies the error
            // by its inverse, formed from logs to avoid underflow.
            z -= numExp(logCdf - logDensity) * e;
            // The test uses the error before this step, so the returned z has had one more
            // correction. Meeting the tolerance only on the last evaluation counts as failure.
            if (std::fabs(e) < tolerance) return evaluation < PROBIT_NEWTON_EVALUATIONS ? z : NUM_PROBIT_FAILURE;
        }
        return NUM_PROBIT_FAILURE;
    }
    // Works on the smaller tail and restores the sign at the end. For p just below 1, 1 - p is at
    // least 2^-53, about 1.1e-16, so the upper side needs no Newton branch.
    double a = p > 0.5 ? 1.0 - p : p;
    // The shift makes r vanish at the median; p = 0.975 gives a = 0.025 and r = 2.716 - 1.177 =
    // 1.539.
    double r = std::sqrt(-2.0 * numLog(a)) - PROBIT_R_AT_HALF;
    double z;
    if (a > PROBIT_TAIL_BELOW) {
        z = r * numPolynomial(PROBIT_P, r) / (1.0 + r * numPolynomial(PROBIT_Q, r));
    } else {
        // Here a is at most 0.01, so r is at least about 1.857 and the division cannot meet 0.
        double u = 1.0 / r;
        z = r * numPolynomial(PROBIT_N, u) / numPolynomial(PROBIT_D, u);
    }
    return p > 0.5 ? z : -z;
}

// A chi-square variable with k degrees of freedom is twice a gamma variable of shape k / 2, hence
// both halvings. A nonzero status from the incomplete gamma function becomes MISSING_DOT; its
// other two outputs are not used.
double numChiSquareSurvival(double x, int degreesOfFreedom)
{
    double lower, upper, density;
    if (numIncompleteGamma(x / 2.0, degreesOfFreedom / 2.0, &lower, &upper, &density) != 0) return MISSING_DOT;
    return upper;
}
