// Random variates. Every uniform comes from the stream's uniformDraw, strictly inside
// (0, 1), in the order written; a parameter that is not a number, and every parameter
// a method cannot use, gives MISSING_DOT, so that every draw ends. A method cannot use
// parameters whose constants leave the double range: a gamma shape above half the
// largest double (2a - 1 overflows); a beta pair, both above 1, whose sum overflows or,
// where 2 lo hi overflows, rounds to hi (such as (2, 1e308)); or, both below 1, whose switching point t rounds to 0 or 1 or whose mixing
// probability is no number (t = 1 - O(sqrt(b)) rounds to 1 for b near the bottom of
// the double range beside an ordinary a; the reverse pair, whose t is O(sqrt(a)),
// gives draws). The constants are formed without intermediate overflow where the
// direct formula would overflow, so that pairs such as (1e154, 1e154) or (1e-320, 0.5)
// give draws; pairs whose direct formula stays in range keep it, bit for bit.
#include "random/variates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "random/stream.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLog4 = 1.3862943611198906;            // Cheng's constant log 4
constexpr double kLog4Short = 1.38629436;               // as the beta algorithms print it
constexpr double kOnePlusLog5 = 2.60943791;             // 1 + log 5
constexpr double kExpMinusHalf = 0.606530659712633;     // e^-1/2
constexpr double kTiny = 2.225073858507202e-308;        // the smallest normal double
constexpr double kBinomialUnderflow = 2.2250738585072018e-307;
constexpr double kBelowOne = 0.9999999999999999;        // the largest double below 1
constexpr double kEpsilon = 1.110223024625157e-16;      // 2^-53
constexpr int32_t kLargestWhole = 2147483647;
constexpr int32_t kBinomialApproximationN = 300;        // above: the normal approximation
constexpr double kBinomialApproximationMean = 5;
constexpr double kPoissonApproximationMean = 85;        // from here: the normal approximation
constexpr double kPoissonModeSearchMean = 8;            // from here: the search from the mode
constexpr double kGeometricLogThreshold = 0.001;        // below: the logarithm formula

enum PoissonPath : int32_t { POISSON_INVERSION = 0, POISSON_MODE_SEARCH = 1, POISSON_NORMAL = 2 };

double U(RandomStream* s) { return s->uniformDraw(s->state); }

// A number that can be used at all: neither missing nor another NaN nor infinite.
bool usable(double x) { return std::isfinite(x); }

// The logarithm of a product or ratio of positive numbers that may have underflowed to
// zero: minus infinity there, the limit the acceptance tests are written for (a tiny
// product of uniforms accepts, a vanishing density ratio rejects). Every other
// logarithm here takes a number known to be positive and goes through numLog.
double logOrMinusInfinity(double x) { return x == 0 ? -std::numeric_limits<double>::infinity() : numLog(x); }

// ---------------------------------------------------------------------------------
// Normal (polar method of Marsaglia), the spare of each pair kept in the stream.
double normal(RandomStream* s)
{
    if (s->spareReady) {
        s->spareReady = 0;
        return s->spareNormal;
    }
    double x, y, r;
    do {
        const double u1 = U(s);
        x = (u1 - 1) + u1;
        const double u2 = U(s);
        y = (u2 - 1) + u2;
        r = x * x + y * y;
    } while (r >= 1 || r == 0);  // r = 0 (both uniforms exactly 1/2) has no direction
    const double f = std::sqrt(-2 * numLog(r) / r);
    s->spareNormal = y * f;
    s->spareReady = 1;
    return x * f;
}

// ---------------------------------------------------------------------------------
// Gamma: Cheng's GB algorithm above shape 1 (R. C. H. Cheng, "The generation of gamma
// variables with non-integral shape parameter", Applied Statistics 26, 1977); below,
// a rejection step for the fractional part plus a product of uniforms for the whole.
void gammaConstants(RandomStream* s, double a)
{
    if (s->gammaShape == a) return;
    s->gammaShape = a;
    s->gammaWhole = a >= kLargestWhole ? kLargestWhole : static_cast<int32_t>(std::max(std::floor(a), -2147483647.0));
    if (a > 1) {
        const double root = std::sqrt(2 * a - 1);  // infinite above half the largest double
        s->gammaC1 = 1 / root;
        s->gammaC2 = a - kLog4;
        s->gammaC3 = a + root;
    } else {
        s->gammaFrac = a - std::floor(a);  // also below the range of gammaWhole
        s->gammaFracMinus1 = s->gammaFrac - 1;
        if (s->gammaFrac != 0) s->gammaInvFrac = 1 / s->gammaFrac;
        s->gammaLeftProb = 0.5 / (kExpMinusHalf * s->gammaFrac + 0.5);
    }
}

double gamma(RandomStream* s, double a)
{
    if (!usable(a)) return MISSING_DOT;
    gammaConstants(s, a);
    if (a > 1) {
        if (!std::isfinite(s->gammaC3)) return MISSING_DOT;
        for (;;) {
            const double u1 = U(s);
            const double u2 = U(s);
            const double v = s->gammaC1 * numLog(u1 / (1 - u1));
            const double x = a * numExp(v);
            if (logOrMinusInfinity(u1 * u1 * u2) <= s->gammaC2 - x + s->gammaC3 * v) return x;
        }
    }
    double x = 0;
    if (s->gammaFrac != 0) {
        double g;
        double u3;
        do {
            const double u1 = U(s);
            const double u2 = U(s);
            if (u1 > s->gammaLeftProb) {
                x = 0.5 - numLog(u2);
                g = numPow(2 * x, s->gammaFracMinus1);
            } else {
                x = 0.5 * numPow(u2, s->gammaInvFrac);
                g = numExp(-x);
            }
            u3 = U(s);
        } while (g < u3);
    }
    double product = 1;
    for (int32_t i = 0; i < s->gammaWhole; ++i) product *= U(s);
    return x - numLog(product);
}

// ---------------------------------------------------------------------------------
// Beta: Atkinson and Whittaker's switching algorithm for both shapes below 1, Cheng's
// BB for both above 1 and BC for one on each side (R. C. H. Cheng, "Generating beta
// variates with nonintegral shape parameters", Comm. ACM 21, 1978).
enum BetaSlot { B_T = 0, B_P = 1, B_LO = 0, B_HI = 1, B_ALPHA = 2, B_BETA = 3, B_GAMMA = 4, B_DELTA = 4, B_K1 = 5,
                B_K2 = 6, B_LIMIT = 7 };

void betaConstants(RandomStream* s, double a, double b)
{
    if (s->betaA == a && s->betaB == b) return;
    s->betaA = a;
    s->betaB = b;
    double* c = s->betaConst;
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (a < 1 && b < 1) {
        // The ratio of the square roots where the ratio itself leaves the double range
        // (a shape near the smallest double); the same value, rounded otherwise.
        const double ratio = b * (1 - b) / (a * (1 - a));
        const double root = ratio > 0 && std::isfinite(ratio) ? std::sqrt(ratio)
                                                                : std::sqrt(b * (1 - b)) / std::sqrt(a * (1 - a));
        const double t = 1 / (root + 1);
        c[B_T] = t;
        c[B_P] = b * t / (b * t + a * (1 - t));
    } else if (a > 1 && b > 1) {
        c[B_LO] = lo;
        c[B_HI] = hi;
        c[B_ALPHA] = lo + hi;
        // 2 lo hi - alpha = lo hi (2 - 1/lo - 1/hi), its root taken factor by factor
        // where the product overflows.
        const double denominator = 2 * lo * hi - c[B_ALPHA];
        c[B_BETA] = std::isfinite(denominator)
                        ? std::sqrt((c[B_ALPHA] - 2) / denominator)
                        : std::sqrt(c[B_ALPHA] - 2) /
                              (std::sqrt(lo) * std::sqrt(hi) * std::sqrt(2 - 1 / lo - 1 / hi));
        c[B_GAMMA] = lo + 1 / c[B_BETA];
    } else if (a != 1 && b != 1) {
        c[B_LO] = lo;
        c[B_HI] = hi;
        c[B_ALPHA] = lo + hi;
        c[B_BETA] = 1 / lo;
        c[B_DELTA] = 1 + hi - lo;
        c[B_K1] = c[B_DELTA] * (0.0138888889 + 0.0416666667 * lo) / (c[B_BETA] * hi - 0.777777778);
        c[B_K2] = 0.25 + (0.5 + 0.25 / c[B_DELTA]) * lo;
        c[B_LIMIT] = NUM_LOG_LARGEST_DOUBLE - numLog(hi);
    }
}

// Whether the case's constants leave its method something to compute with; see the
// head of the file. Cheng's BC needs no test: its constants stay usable or its
// acceptance ends at the limit of the candidate.
bool betaWorkable(const RandomStream* s, double a, double b)
{
    const double* c = s->betaConst;
    if (a < 1 && b < 1) return c[B_T] > 0 && c[B_T] < 1 && c[B_P] >= 0 && c[B_P] <= 1;
    if (a > 1 && b > 1) {
        // Past the overflow of 2 lo hi the sum must still hold lo: BB's acceptance reads
        // it, and a sum that rounds to hi biases the draws.
        const bool sumHoldsLo = std::isfinite(2 * c[B_LO] * c[B_HI]) || c[B_ALPHA] - c[B_HI] == c[B_LO];
        return sumHoldsLo && std::isfinite(c[B_ALPHA]) && c[B_BETA] > 0 && std::isfinite(c[B_BETA]) &&
               std::isfinite(c[B_GAMMA]);
    }
    return true;
}

double betaSwitching(RandomStream* s, double a, double b)
{
    const double t = s->betaConst[B_T], p = s->betaConst[B_P];
    for (;;) {
        const double u = U(s);
        const double e = -numLog(U(s));
        if (u <= p) {
            const double x = t * numPow(u / p, 1 / a);
            if (e >= (1 - b) * (t - x) / (1 - t) || e >= (1 - b) * numLog((1 - x) / (1 - t))) return x;
        } else {
            const double x = 1 - (1 - t) * numPow((1 - u) / (1 - p), 1 / b);
            if (e >= (1 - a) * (x / t - 1) || e >= (1 - a) * numLog(x / t)) return x;
        }
    }
}

double betaBB(RandomStream* s, double a)
{
    const double* c = s->betaConst;
    const double lo = c[B_LO], hi = c[B_HI], alpha = c[B_ALPHA], beta = c[B_BETA], gam = c[B_GAMMA];
    double w;
    for (;;) {
        const double u1 = U(s);
        const double u2 = U(s);
        const double v = beta * numLog(u1 / (1 - u1));
        w = lo * numExp(v);
        const double z = u1 * u1 * u2;
        const double r = gam * v - kLog4Short;
        const double sum = lo + r - w;
        if (sum + kOnePlusLog5 > 5 * z) break;
        const double t = logOrMinusInfinity(z);
        if (sum >= t || r + alpha * logOrMinusInfinity(alpha / (hi + w)) >= t) break;
    }
    return a == lo ? w / (hi + w) : hi / (hi + w);
}

double betaBC(RandomStream* s, double a)
{
    const double* c = s->betaConst;
    const double lo = c[B_LO], hi = c[B_HI], alpha = c[B_ALPHA], beta = c[B_BETA];
    double w = 0;
    for (;;) {
        const double u1 = U(s);
        const double u2 = U(s);
        double z;
        bool test = true;
        if (u1 < 0.5) {
            const double y = u1 * u2;
            z = u1 * y;
            if (0.25 * u2 + z - y >= c[B_K1]) continue;
        } else {
            z = u1 * u1 * u2;
            if (z <= 0.25)
                test = false;
            else if (z >= c[B_K2])
                continue;
        }
        const double v = beta * numLog(u1 / (1 - u1));
        w = v > c[B_LIMIT] ? DBL_MAX : hi * numExp(v);
        if (!test) break;
        const double ratio = alpha / (lo + w) + (w == DBL_MAX ? kTiny : 0.0);
        if (logOrMinusInfinity(z) <= alpha * (v + logOrMinusInfinity(ratio)) - kLog4Short) break;
    }
    if (a == hi && a != lo) return w == DBL_MAX ? 1 : w / (lo + w);
    return w == DBL_MAX ? 0 : lo / (lo + w);
}

double beta(RandomStream* s, double a, double b)
{
    if (!(a > 0) || !(b > 0) || !usable(a) || !usable(b)) return MISSING_DOT;
    betaConstants(s, a, b);
    if (!betaWorkable(s, a, b)) return MISSING_DOT;
    if (a < 1 && b < 1) return betaSwitching(s, a, b);
    if (a > 1 && b > 1) return betaBB(s, a);
    if (a != 1 && b != 1) return betaBC(s, a);
    const double u = U(s);
    if (a == 1 && b == 1) return u;
    if (b == 1) return numPow(u, 1 / a);
    return 1 - numPow(u, 1 / b);
}

// ---------------------------------------------------------------------------------
// Binomial: inversion from 0 (counting the rarer outcome), or a rounded normal
// approximation for large n with both expected counts above 5.
double binomial(RandomStream* s, int32_t n, double p)
{
    if (n < 0 || !(p >= 0 && p <= 1)) return MISSING_DOT;
    const bool approximate = n > kBinomialApproximationN && n * p > kBinomialApproximationMean &&
                             n * (1 - p) > kBinomialApproximationMean;
    if (s->binomP != p || s->binomN != n) {
        s->binomP = p;
        s->binomN = n;
        if (approximate) {
            s->binomMean = n * p;
            s->binomSd = std::sqrt((1 - p) * n * p);
        } else {
            const double q = p <= 0.5 ? p : 1 - p;
            s->binomP0 = numExp(n * numLog(1 - q));
            s->binomRatio = q / (1 - q);
            s->binomStep = (n + 1.0) * s->binomRatio;
        }
    }
    if (approximate) {
        // The count is the rounded value truncated to an integer, so that a value just
        // below 0 counts as 0 (not -0.0); values outside (-1, n + 1) are drawn again.
        for (;;) {
            const double u1 = U(s);
            const double u2 = U(s);
            const double z = 0.5 + s->binomMean + std::sqrt(-2 * numLog(u1)) * std::cos(kTwoPi * u2) * s->binomSd;
            if (z > -1 && z < n + 1.0) return static_cast<int32_t>(z);
        }
    }
    if (s->binomP0 < kBinomialUnderflow) {
        s->binomUnderflow = 1;
        return MISSING_DOT;
    }
    const double u = U(s);
    int32_t j = 0;
    double f = s->binomP0, cum = f;
    while (cum < u && cum <= kBelowOne && f >= kBinomialUnderflow) {
        ++j;
        f *= s->binomStep / j - s->binomRatio;
        cum += f;
    }
    return p <= 0.5 ? j : n - j;
}

// ---------------------------------------------------------------------------------
// Poisson: inversion from 0 for small means, a search from the mode for medium ones
// (plus an inversion for the fractional part of the mean), a rounded normal
// approximation from 85 on.
void poissonConstants(RandomStream* s, double mean)
{
    if (s->poissonMean == mean) return;
    s->poissonMean = mean;
    if (mean >= kPoissonApproximationMean) {
        s->poissonPath = POISSON_NORMAL;
        return;
    }
    const double m = std::floor(mean);
    s->poissonCutoff = kBelowOne;
    s->poissonMode = m;
    s->poissonExpFrac = numExp(m - mean);
    s->poissonExpMean = numExp(-mean);
    s->poissonPath = mean >= kPoissonModeSearchMean || mean == m ? POISSON_MODE_SEARCH : POISSON_INVERSION;
    double term = numExp(-m), sum = term;
    for (int32_t j = 1; j <= static_cast<int32_t>(m); ++j) {
        term *= m / j;
        sum += term;
    }
    s->poissonModePmf = term;
    s->poissonModeCdf = sum;
}

double poissonInversion(RandomStream* s, double mean, double first)
{
    const double u = U(s);
    int32_t j = 0;
    double f = first, cum = first;
    while (cum < u && cum <= s->poissonCutoff && f >= kEpsilon) {
        ++j;
        f *= mean / j;
        cum += f;
    }
    return j;
}

double poisson(RandomStream* s, double mean)
{
    if (!(mean >= 0) || !usable(mean)) return MISSING_DOT;
    poissonConstants(s, mean);
    if (s->poissonPath == POISSON_NORMAL) {
        const double u1 = U(s);
        const double u2 = U(s);
        return std::max(0.0, std::floor(0.5 + mean + std::sqrt(-2 * mean * numLog(u1)) * std::cos(kTwoPi * u2)));
    }
    if (s->poissonPath == POISSON_INVERSION) return poissonInversion(s, mean, s->poissonExpMean);
    const double m = s->poissonMode;
    const double u = U(s);
    double x = m, cum = s->poissonModeCdf, f = s->poissonModePmf;
    if (cum >= u) {
        for (;;) {
            cum -= f;
            if (u > cum) break;
            f *= x / m;
            x -= 1;
            if (x == 0) break;
        }
    } else {
        do {
            x += 1;
            f *= m / x;
            cum += f;
        } while (cum < u && cum < s->poissonCutoff && f > kEpsilon);
    }
    if (mean == m) return x;
    return x + poissonInversion(s, mean - m, s->poissonExpFrac);
}

// ---------------------------------------------------------------------------------
// The draw operations of the table.
double rngDrawUniform(RandomStream* s) { return U(s); }
double rngDrawNormal(RandomStream* s) { return normal(s); }
double rngDrawLognormal(RandomStream* s) { return numExp(normal(s)); }
double rngDrawExponential(RandomStream* s) { return -numLog(U(s)); }
double rngDrawGamma(RandomStream* s, double a) { return gamma(s, a); }
double rngDrawErlang(RandomStream* s, int32_t k) { return gamma(s, k); }
double rngDrawBeta(RandomStream* s, double a, double b) { return beta(s, a, b); }
double rngDrawBinomial(RandomStream* s, int32_t n, double p) { return binomial(s, n, p); }
double rngDrawPoisson(RandomStream* s, double mean) { return poisson(s, mean); }

double rngDrawChiSquare(RandomStream* s, double df)
{
    if (!(df > 0) || !usable(df)) return MISSING_DOT;
    return 2 * gamma(s, df / 2);
}

double rngDrawT(RandomStream* s, double df)
{
    if (!(df >= 0.1) || !usable(df)) return MISSING_DOT;
    const double z = normal(s);
    const double g = gamma(s, df / 2);
    return z / std::sqrt(2 * g / df);
}

double rngDrawF(RandomStream* s, double df1, double df2)
{
    if (!(df1 > 0) || !(df2 > 0)) return MISSING_DOT;
    const double h = beta(s, df1 / 2, df2 / 2);
    if (engIsMissing(h)) return h;
    return h == 1 ? 0 : df2 * h / df1 / (1 - h);
}

// Standard Cauchy as the ratio of the coordinates of a point uniform in a disc.
double rngDrawCauchy(RandomStream* s)
{
    double x, y;
    do {
        x = U(s) - 0.5;
        y = U(s) - 0.5;
    } while (x * x + y * y > 0.25 || y == 0);  // y = 0 has no ratio
    return x / y;
}

double rngDrawBernoulli(RandomStream* s, double p)
{
    if (!(p >= 0 && p <= 1)) return MISSING_DOT;
    return U(s) <= p ? 1 : 0;
}

// Trials up to and including the first success.
double rngDrawGeometric(RandomStream* s, double p)
{
    if (p == 1) return 1;
    if (!(p > 0)) return MISSING_DOT;  // no success ever
    if (p < kGeometricLogThreshold) return std::ceil(numLog(U(s)) / numLog1p(-p));
    double count = 1;
    while (U(s) > p) count += 1;
    return count;
}

// Successes in a sample drawn without replacement.
double rngDrawHypergeometric(RandomStream* s, int32_t population, int32_t successes, int32_t sample)
{
    if (!(population > 0 && successes <= population && sample <= population)) return MISSING_DOT;
    double x = 0, left = successes, total = population;
    for (int32_t i = 0; i < sample; ++i) {
        if (U(s) <= left / total) {
            x += 1;
            left -= 1;
        }
        total -= 1;
    }
    return x;
}

// The 1-based index of the category whose cumulative probability first reaches U.
double rngDrawTable(RandomStream* s, int32_t count, const double* p)
{
    if (count <= 0) return 1;
    if (!p) return MISSING_DOT;
    const double u = U(s);
    double sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        sum += p[i];
        if (sum >= u) return i + 1;
    }
    return count + 1.0;
}

// Triangular on [0, 1] with mode h, by inversion.
double rngDrawTriangle(RandomStream* s, double h)
{
    if (!(h >= 0 && h <= 1)) return MISSING_DOT;
    const double u = U(s);
    return u > h ? 1 - std::sqrt((1 - h) - u * (1 - h)) : std::sqrt(h * u);
}

double rngDrawWeibull(RandomStream* s, double a, double b)
{
    if (!(a > 0) || !(b > 0)) return MISSING_DOT;
    return b * numPow(-numLog(U(s)), 1 / a);
}

// Failures before the n-th success, as a Poisson mixture over a gamma mean.
double rngDrawNegBinomial(RandomStream* s, double p, double n)
{
    if (!(p > 0 && p <= 1) || !(n > 0) || !usable(n)) return MISSING_DOT;
    if (p == 1) return 0;
    const double g = gamma(s, n);
    return poisson(s, (1 - p) * g / p);
}

// A fill operation: drawCount values, each exactly as the draw would give it.
template <auto Draw>
struct Fill;

template <typename... A, double (*Draw)(RandomStream*, A...)>
struct Fill<Draw> {
    static int32_t run(RandomStream* s, A... args)
    {
        if (!s->drawBuffer || s->drawCount < 1) return 1;
        for (int64_t i = 0; i < s->drawCount; ++i) s->drawBuffer[i] = Draw(s, args...);
        return 0;
    }
};

}  // namespace

void rngInstallVariates(VariateOps* ops)
{
    *ops = VariateOps{
        rngDrawBernoulli,
        rngDrawBeta,
        rngDrawBinomial,
        rngDrawCauchy,
        rngDrawChiSquare,
        rngDrawErlang,
        rngDrawExponential,
        rngDrawF,
        rngDrawGamma,
        rngDrawGeometric,
        rngDrawHypergeometric,
        rngDrawLognormal,
        rngDrawNegBinomial,
        rngDrawNormal,
        rngDrawPoisson,
        rngDrawTable,
        rngDrawT,
        rngDrawTriangle,
        rngDrawUniform,
        rngDrawWeibull,
        Fill<rngDrawBernoulli>::run,
        Fill<rngDrawBeta>::run,
        Fill<rngDrawBinomial>::run,
        Fill<rngDrawCauchy>::run,
        Fill<rngDrawChiSquare>::run,
        Fill<rngDrawErlang>::run,
        Fill<rngDrawExponential>::run,
        Fill<rngDrawF>::run,
        Fill<rngDrawGamma>::run,
        Fill<rngDrawGeometric>::run,
        Fill<rngDrawHypergeometric>::run,
        Fill<rngDrawLognormal>::run,
        Fill<rngDrawNegBinomial>::run,
        Fill<rngDrawNormal>::run,
        Fill<rngDrawPoisson>::run,
        Fill<rngDrawTable>::run,
        Fill<rngDrawT>::run,
        Fill<rngDrawTriangle>::run,
        Fill<rngDrawUniform>::run,
        Fill<rngDrawWeibull>::run,
    };
}
