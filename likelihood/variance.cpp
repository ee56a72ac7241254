#include "likelihood/variance.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/distributions.h"
#include "engine/models.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

double valueAt(const double* p) { return p ? *p : MISSING_DOT; }
bool known(double x) { return !std::isnan(x); }
bool withinHuge(double E) { return known(E) && std::fabs(E) < LIK_HUGE_MEAN; }
double orMissing(double v) { return std::isfinite(v) ? v : MISSING_DOT; }

// a/b, missing when b is 0 or either is not a number.
double divide(double a, double b) { return b == 0.0 ? MISSING_DOT : orMissing(a / b); }

// Phi(z), 1 - Phi(z) and phi(z), each from its logarithm (0 below the guarded
// exponential's range).
struct NormalAt {
    double cdf, survival, density;
};

bool normalAt(double z, NormalAt* n)
{
    if (std::isnan(z) || !(z < LIK_NORMAL_ARGUMENT_LIMIT)) return false;
    double logCdf = 0.0, logSurvival = 0.0, logDensity = 0.0;
    if (numNormalLogCdf(z, &logCdf, &logSurvival, &logDensity) != 0) return false;
    n->cdf = likGuardedExp(logCdf);
    n->survival = likGuardedExp(logSurvival);
    n->density = likGuardedExp(logDensity);
    return true;
}

// Phi(b) - Phi(a) for a < b, taken in the tail where it keeps its digits.
double window(const NormalAt& a, const NormalAt& b, double za)
{
    return za > 0.0 ? a.survival - b.survival : b.cdf - a.cdf;
}

// The three moments forms of a truncated distribution share the bounds' reading.
struct Bounds {
    double lower, upper;
    bool hasLower, hasUpper;
};

Bounds boundsOf(const ModelRecord* model)
{
    const double a = model->spec.truncLower, b = model->spec.truncUpper;
    return {a, b, known(a), known(b)};
}

// A truncated normal component's window: its bounds' standardized values and their
// normal functions, which its mean and variance share.
struct NormalWindow {
    Bounds w;
    double s, za, zb;
    NormalAt a, b;
};

// False when the window cannot be formed: a missing mu, a scale that is not positive,
// no bound, a bound whose normal functions fail.
bool normalWindow(const ModelRecord* model, double mu, const double* scale, NormalWindow* n)
{
    n->w = boundsOf(model);
    if (!known(mu) || !scale || !(*scale > 0.0) || !(n->w.hasLower || n->w.hasUpper)) return false;
    n->s = std::sqrt(*scale);
    n->za = (n->w.lower - mu) / n->s;
    n->zb = (n->w.upper - mu) / n->s;
    if (n->w.hasLower && !normalAt(n->za, &n->a)) return false;
    return !n->w.hasUpper || normalAt(n->zb, &n->b);
}

// Windows narrower than this many deviations whose centre c lies within
// kNarrowReach / width deviations of the mean take their mean and variance from the
// series below: the textbook forms cancel there (the mean's ratio of differences keeps
// about eps / width of the deviation, 1e-6 at a width of 1e-10; the variance's
// 1 + spread - shift^2 only about width^2 / 12 of its digits).
constexpr double kNarrowWidth = 0.25;
constexpr double kNarrowReach = 0.5;
// Terms of the series: with c d below 1/4 and d below 1/8 the next is below 1e-19 of
// the first.
constexpr int kNarrowTerms = 14;

// A narrow window's shift of the mean from its centre and variance, in deviations and
// in units of phi.
struct NarrowMoments {
    double shift, factor;
};

// The moments of a standard normal restricted to [c - d, c + d]: with t = z - c the
// density is proportional to e^(-c t - t^2 / 2) = sum_n He_n(c) (-t)^n / n! (He_n the
// Hermite polynomials, He_(n+1)(c) = c He_n(c) - n He_(n-1)(c)), whose moments over
// [-d, d] are sums of d^(n+k+1) / (n+k+1) over the even n + k. The terms
// h_n = He_n(c) d^n / n! follow h_(n+1) = (c d h_n - d^2 h_(n-1)) / (n + 1), which
// stays in range however far out c lies. The shift is m1 / m0 and the variance
// m2 / m0 - shift^2 (each moment taken over 2 d): they cancel in nothing but the small
// shift.
NarrowMoments narrowWindowMoments(double c, double d)
{
    const double cd = c * d, dd = d * d;
    double previous = 0.0, term = 1.0;  // h_(i-1), h_i
    double m0 = 0.0, m1 = 0.0, m2 = 0.0;
    for (int i = 0; i <= kNarrowTerms; ++i) {
        if (i % 2 == 0) {
            m0 += term / (i + 1);
            m2 += term * dd / (i + 3);
        } else {
            m1 -= term * d / (i + 2);
        }
        const double next = (cd * term - dd * previous) / (i + 1);
        previous = term;
        term = next;
    }
    const double shift = m1 / m0;
    return {shift, m2 / m0 - shift * shift};
}

// Whether a window with both bounds takes the series, with its centre and half width in
// deviations.
bool narrowWindow(const NormalWindow& n, double* centre, double* halfWidth)
{
    if (!n.w.hasLower || !n.w.hasUpper) return false;
    const double width = (n.w.upper - n.w.lower) / n.s;
    *centre = 0.5 * (n.za + n.zb);
    *halfWidth = 0.5 * width;
    return width > 0.0 && width < kNarrowWidth && std::fabs(*centre) * width < kNarrowReach;
}

double truncatedNormalVariance(const NormalWindow& n, double phi)
{
    const NormalAt &a = n.a, &b = n.b;
    if (n.w.hasLower && n.w.hasUpper) {
        double centre = 0.0, halfWidth = 0.0;
        const double mass = window(a, b, n.za);
        if (mass > 0.0 && narrowWindow(n, &centre, &halfWidth))
            return orMissing(phi * narrowWindowMoments(centre, halfWidth).factor);
        const double shift = divide(a.density - b.density, mass);
        return orMissing(phi * (1.0 + divide(n.za * a.density - n.zb * b.density, mass) - shift * shift));
    }
    if (n.w.hasLower) {
        const double lambda = divide(a.density, a.survival);
        return orMissing(phi * (1.0 - lambda * (lambda - n.za)));
    }
    const double ratio = divide(b.density, b.cdf);
    return orMissing(phi * (1.0 - n.zb * ratio - ratio * ratio));
}

// The mean, in deviations, of a standard normal restricted to [za, zb] with 0 <= za <
// zb (zb may be infinite; width = zb - za): with R the Mills ratio (1 - Phi(z)) / phi(z)
// and g = 1 - phi(zb) / phi(za) = 1 - e^(-width (za + zb) / 2), it is
// (phi(za) - phi(zb)) / (phi(za) R(za) - phi(zb) R(zb)) = g / (R(za) - (1 - g) R(zb)),
// whose terms stay in range however far out the window lies. MISSING_DOT when a Mills
// ratio fails.
double upperSideMean(double za, double zb, double width)
{
    double ra = 0.0, rb = 0.0;
    if (numNormalMillsRatio(za, &ra) != 0) return MISSING_DOT;
    if (std::isinf(zb)) return orMissing(1.0 / ra);
    if (numNormalMillsRatio(zb, &rb) != 0) return MISSING_DOT;
    const double g = -std::expm1(-0.5 * width * (za + zb));
    return orMissing(g / (ra - (1.0 - g) * rb));
}

// The window's mean in deviations from mu. A narrow window takes its series; a window on
// one side of the mean its ratio of densities to mass from the Mills ratios (the textbook
// tails underflow far out and lose the ratio's digits to the rounding of their
// exponentials' arguments); the others (which hold the mean, or lie within reach of it
// with a mass of at least a tenth) the textbook ratio, from the tail on the window's side.
double standardizedMean(const NormalWindow& n)
{
    const NormalAt &a = n.a, &b = n.b;
    double centre = 0.0, halfWidth = 0.0;
    if (narrowWindow(n, &centre, &halfWidth)) return centre + narrowWindowMoments(centre, halfWidth).shift;
    const bool both = n.w.hasLower && n.w.hasUpper;
    const double za = n.w.hasLower ? n.za : -INFINITY, zb = n.w.hasUpper ? n.zb : INFINITY;
    const double width = both ? (n.w.upper - n.w.lower) / n.s : INFINITY;
    if (za >= 0.0) return upperSideMean(za, zb, width);
    if (zb <= 0.0) {
        const double m = upperSideMean(-zb, -za, width);
        return std::isfinite(m) ? -m : MISSING_DOT;
    }
    if (both) return divide(a.density - b.density, window(a, b, n.za));
    if (n.w.hasLower) return divide(a.density, a.survival);
    return divide(-b.density, b.cdf);
}

double truncatedNormalMean(const NormalWindow& n, double mu)
{
    const double m = standardizedMean(n);
    return std::isfinite(m) ? orMissing(mu + n.s * m) : MISSING_DOT;
}

double truncatedNormal(const ModelRecord* model, double mu, const double* scale)
{
    NormalWindow n;
    return normalWindow(model, mu, scale, &n) ? truncatedNormalVariance(n, *scale) : MISSING_DOT;
}

double truncatedExponential(const ModelRecord* model, double E, double theta)
{
    const Bounds w = boundsOf(model);
    if (!known(theta) || !(theta > 0.0) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const auto second = [theta](double x) { return x * x + 2.0 * x * theta + 2.0 * theta * theta; };
    const double ea = w.hasLower ? likGuardedExp(-w.lower / theta) : 0.0;
    const double eb = w.hasUpper ? likGuardedExp(-w.upper / theta) : 0.0;
    if (engIsMissing(ea) || engIsMissing(eb)) return MISSING_DOT;
    double moment = MISSING_DOT;  // E(y^2) in the window
    if (w.hasLower && w.hasUpper) moment = divide(second(w.lower) * ea - second(w.upper) * eb, ea - eb);
    else if (w.hasLower) moment = second(w.lower);
    else moment = divide(2.0 * theta * theta - second(w.upper) * eb, 1.0 - eb);
    return orMissing(moment - E * E);
}

double truncatedLognormal(const ModelRecord* model, double E, double mu, const double* scale, double epsilon)
{
    const Bounds w = boundsOf(model);
    if (!known(mu) || !scale || !(*scale > 0.0) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const double phi = *scale, s = std::sqrt(phi);
    const double g = likGuardedExp(2.0 * mu + 2.0 * phi);
    if (engIsMissing(g)) return MISSING_DOT;
    const double za = (likClampedLog(w.lower, epsilon) - mu) / s;
    const double zb = (likClampedLog(w.upper, epsilon) - mu) / s;
    NormalAt a{}, b{}, sa{}, sb{};  // at z and at 2s - z
    if (w.hasLower && !(normalAt(za, &a) && normalAt(2.0 * s - za, &sa))) return MISSING_DOT;
    if (w.hasUpper && !(normalAt(zb, &b) && normalAt(2.0 * s - zb, &sb))) return MISSING_DOT;
    double moment = MISSING_DOT;
    if (w.hasLower && w.hasUpper) moment = g * divide(window(sb, sa, 2.0 * s - zb), window(a, b, za));
    else if (w.hasLower) moment = g * divide(sa.cdf, a.survival);
    else moment = g * divide(sb.survival, b.cdf);
    return orMissing(moment - E * E);
}

// The expected responses of the other truncated distributions, from the mean parameter
// mu (and the scale).
// theta = mu, the mean of the exponential before truncation; memoryless above A alone.
double truncatedExponentialMean(const ModelRecord* model, double mu)
{
    const Bounds w = boundsOf(model);
    if (!known(mu) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const double y = w.hasLower ? likGuardedExp(-w.lower / mu) : 0.0;
    const double x = w.hasUpper ? likGuardedExp(-w.upper / mu) : 0.0;
    if (engIsMissing(y) || engIsMissing(x)) return MISSING_DOT;
    if (w.hasLower && w.hasUpper) return orMissing(((w.lower + mu) * y - (w.upper + mu) * x) / (y - x));
    if (w.hasLower) return orMissing(w.lower + mu);
    return orMissing((mu - (w.upper + mu) * x) / (1.0 - x));
}

// E(mu + phi / 2) times the window's mass shifted by sigma over its mass.
double truncatedLognormalMean(const ModelRecord* model, double mu, const double* scale, double epsilon)
{
    const Bounds w = boundsOf(model);
    if (!known(mu) || !scale || !(*scale > 0.0) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const double phi = *scale;
    const double e = likGuardedExp(mu + phi / 2.0);
    if (engIsMissing(e)) return MISSING_DOT;
    const double s = std::sqrt(phi);
    const double za = (likClampedLog(w.lower, epsilon) - mu) / s;
    const double zb = (likClampedLog(w.upper, epsilon) - mu) / s;
    NormalAt a{}, b{}, sa{}, sb{};  // at z and at s - z
    if (w.hasLower && !(normalAt(za, &a) && normalAt(s - za, &sa))) return MISSING_DOT;
    if (w.hasUpper && !(normalAt(zb, &b) && normalAt(s - zb, &sb))) return MISSING_DOT;
    if (w.hasLower && w.hasUpper) return orMissing(e * window(sb, sa, s - zb) / window(a, b, za));
    if (w.hasLower) return orMissing(e * sa.cdf / a.survival);
    return orMissing(e * sb.survival / b.cdf);
}

// What the lognormal's and the Weibull's variances take from the scale alone, once per
// column: e^phi - 1, and Gamma(2 phi + 1); MISSING_DOT where it cannot be formed (no
// scale among them).
double lognormalFactor(const double* scale)
{
    if (!scale) return MISSING_DOT;
    const double g = likGuardedExp(*scale);
    return engIsMissing(g) ? MISSING_DOT : g - 1.0;
}

double weibullFactor(const double* scale)
{
    if (!scale) return MISSING_DOT;
    const double logGamma = numLogGamma(2.0 * *scale + 1.0);
    return logGamma == NUM_LOG_GAMMA_FAILURE ? MISSING_DOT : likGuardedExp(logGamma);
}

// The variances of those codes from their factors.
double lognormalVariance(double E, double factor)
{
    return !withinHuge(E) || engIsMissing(factor) ? MISSING_DOT : E * E * factor;
}

double weibullVariance(double E, double mu, double factor)
{
    return !withinHuge(E) || !known(mu) || engIsMissing(factor) ? MISSING_DOT : factor * mu * mu - E * E;
}

// The variance of the single-response codes.
double singleVariance(const ModelRecord* model, VarianceForm form, double E, double mu, const double* scale,
                      const double* trials, double epsilon)
{
    const bool hasScale = scale != nullptr;
    const double phi = valueAt(scale);
    const auto perTrial = [trials](double v) {  // v per trial, 0 for no trials
        if (!trials) return v;
        const double n = *trials;
        if (!known(n)) return MISSING_DOT;
        return n <= 0.0 ? 0.0 : v / n;
    };
    switch (form) {
        case VARIANCE_SCALE: return hasScale ? phi : 1.0;
        case VARIANCE_MEAN: return E;
        case VARIANCE_BINOMIAL: return known(E) ? perTrial(E * (1.0 - E)) : MISSING_DOT;
        case VARIANCE_BERNOULLI: return known(E) ? E * (1.0 - E) : MISSING_DOT;
        case VARIANCE_GAMMA:
            if (!withinHuge(E)) return MISSING_DOT;
            return hasScale ? divide(E * E, phi) : E * E;
        case VARIANCE_INVERSE_GAUSSIAN:
            if (!known(E) || !(std::sqrt(std::fabs(E)) < LIK_HUGE_MEAN)) return MISSING_DOT;
            return E * E * E * (hasScale ? phi : 1.0);
        case VARIANCE_NEGATIVE_BINOMIAL:
            if (!withinHuge(E)) return MISSING_DOT;
            return E + (hasScale ? phi : 1.0) * E * E;
        case VARIANCE_GEOMETRIC: return withinHuge(E) ? E + E * E : MISSING_DOT;
        case VARIANCE_EXPONENTIAL: return withinHuge(E) ? E * E : MISSING_DOT;
        case VARIANCE_LOGNORMAL: return lognormalVariance(E, lognormalFactor(scale));
        case VARIANCE_BETA:
            if (!withinHuge(E)) return MISSING_DOT;
            return hasScale ? divide(E * (1.0 - E), 1.0 + phi) : E * (1.0 - E);
        case VARIANCE_GENERALIZED_POISSON: {
            if (!known(E)) return MISSING_DOT;
            if (!hasScale || !(phi > 0.0)) return E;
            const double t = likGuardedExp(-2.0 * phi);
            return engIsMissing(t) || t < epsilon ? MISSING_DOT : E / t;
        }
        case VARIANCE_ZERO: return 0.0;
        case VARIANCE_UNIFORM: {
            const double width = model->spec.uniformUpper - model->spec.uniformLower;
            return width * width / 12.0;
        }
        case VARIANCE_TRUNCATED_POISSON: {
            const double tail = likGuardedExp(-mu);
            return known(E) && !engIsMissing(tail) ? E * (1.0 - E * tail) : MISSING_DOT;
        }
        case VARIANCE_TRUNCATED_NEGATIVE_BINOMIAL:
            if (!hasScale || !known(E) || !known(mu)) return MISSING_DOT;
            return E * (1.0 + mu + mu * phi - E);
        case VARIANCE_BETA_BINOMIAL: {
            if (!known(E)) return MISSING_DOT;
            if (!trials) return E * (1.0 - E);
            const double n = *trials;
            if (!known(n)) return MISSING_DOT;
            if (n <= 0.0) return 0.0;
            if (!hasScale) return MISSING_DOT;
            return E * (1.0 - E) * (1.0 + divide(n - 1.0, 1.0 + phi)) / n;
        }
        case VARIANCE_T: {
            const double nu = model->spec.tDf;
            if (!(nu > 2.0)) return MISSING_DOT;
            return nu / (nu - 2.0) * (hasScale ? phi : 1.0);
        }
        case VARIANCE_WEIBULL: return weibullVariance(E, mu, weibullFactor(scale));
        case VARIANCE_FOLDED_NORMAL:
            if (!withinHuge(E) || !known(mu) || !hasScale) return MISSING_DOT;
            return mu * mu + phi - E * E;
        case VARIANCE_TRUNCATED_NORMAL: return truncatedNormal(model, mu, scale);
        case VARIANCE_TRUNCATED_EXPONENTIAL: return truncatedExponential(model, E, mu);
        case VARIANCE_TRUNCATED_LOGNORMAL: return truncatedLognormal(model, E, mu, scale, epsilon);
        default: return MISSING_DOT;
    }
}

// The packed covariance of the v category proportions p; false (nothing written) when a
// probability is missing.
bool categoryCovariance(const double* p, int32_t v, double* out)
{
    if (engAnyMissing(p, static_cast<uint64_t>(v))) return false;
    for (int32_t i = 0; i < v; ++i) {
        double* row = out + numPackedRowStart(i);
        for (int32_t j = 0; j < i; ++j) row[j] = -p[i] * p[j];
        row[i] = p[i] * (1.0 - p[i]);
    }
    return true;
}

void categoryVariance(const ModelRecord* model, VarianceForm form, double* out, const double* mean,
                      const double* scale, const double* trials, const double* total)
{
    if (!mean) return;
    if (form == VARIANCE_MULTINOMIAL && model->spec.isProbabilityModel) {
        out[0] = mean[0];
        return;
    }
    const int32_t v = model->spec.design ? std::max(model->spec.design->responseCount, 0) : 0;
    const int32_t size = static_cast<int32_t>(numPackedSize(v));
    if (!categoryCovariance(mean, v, out)) return;
    const auto fill = [out, size](double value) { std::fill(out, out + size, value); };
    if (trials) {
        const double n = *trials;
        if (!known(n)) return fill(MISSING_DOT);
        if (n <= 0.0) return fill(0.0);
        numScale(out, out, size, 1.0 / n);
    }
    if (form == VARIANCE_MULTINOMIAL) return;

    // Dirichlet-multinomial: the overdispersion factor (phi + n)/(phi + 1), with N in
    // place of n without trials.
    const double count = trials ? *trials : valueAt(total);
    if ((!trials && !total) || !scale) return fill(MISSING_DOT);
    const double factor = divide(*scale + count, *scale + 1.0);
    if (engIsMissing(factor)) return fill(MISSING_DOT);
    numScale(out, out, size, factor);
}

}  // namespace

double likTruncatedMean(const ModelRecord* model, double mu, const double* scale, double epsilon)
{
    switch (model->spec.dist) {
        case DIST_TRUNCATED_NORMAL: {
            NormalWindow n;
            return normalWindow(model, mu, scale, &n) ? truncatedNormalMean(n, mu) : MISSING_DOT;
        }
        case DIST_TRUNCATED_EXPONENTIAL: return truncatedExponentialMean(model, mu);
        case DIST_TRUNCATED_LOGNORMAL: return truncatedLognormalMean(model, mu, scale, epsilon);
        case DIST_TRUNCATED_POISSON: {
            const double e = likGuardedExp(-mu);
            if (engIsMissing(e)) return MISSING_DOT;
            const double t = e - 1.0;
            return std::fabs(t) > epsilon ? orMissing(-mu / t) : MISSING_DOT;
        }
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL: {
            // Zero-truncated: the probability of 0 is (1 + phi mu)^(-1/phi), defined for phi > 0.
            const double phi = valueAt(scale), base = 1.0 + phi * mu;
            if (!known(mu) || !known(phi) || !(phi > 0.0) || !(base > 0.0)) return MISSING_DOT;
            return orMissing(mu / (1.0 - numPow(base, -1.0 / phi)));
        }
        default: return MISSING_DOT;
    }
}

void likExpectedResponses(const ModelRecord* model, const double* mu, double s, int32_t component, double pi0,
                          double epsilon, double* E, int32_t count)
{
    const auto missing = [E, count] { std::fill_n(E, count, MISSING_DOT); };
    const auto each = [&](auto expected) {
        for (int32_t i = 0; i < count; ++i) E[i] = engIsMissing(mu[i]) ? MISSING_DOT : expected(mu[i]);
    };
    switch (model->spec.dist) {
        case DIST_LOGNORMAL:
            // E(mu + phi / 2) by the array exponential (a missing mu stays missing).
            if (engIsMissing(s)) return missing();
            for (int32_t i = 0; i < count; ++i) E[i] = mu[i] + s / 2.0;
            return likArrayGuardedExp(E, E, count);
        case DIST_BINOMIAL_CLUSTER:
            return each([component, pi0](double m) { return orMissing((component == 0 ? m : 0.0) + (1.0 - m) * pi0); });
        case DIST_TRUNCATED_NORMAL:
        case DIST_TRUNCATED_POISSON:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_EXPONENTIAL:
        case DIST_TRUNCATED_LOGNORMAL:
            return each([&](double m) { return likTruncatedMean(model, m, &s, epsilon); });
        case DIST_T:
            if (!(model->spec.tDf > 1.0)) return missing();
            return each([](double m) { return m; });
        case DIST_WEIBULL: {
            // Gamma(1 + phi), of the scale alone.
            const double logGamma = engIsMissing(s) ? NUM_LOG_GAMMA_FAILURE : numLogGamma(1.0 + s);
            const double g = logGamma == NUM_LOG_GAMMA_FAILURE ? MISSING_DOT : likGuardedExp(logGamma);
            if (engIsMissing(g)) return missing();
            return each([g](double m) { return orMissing(m * g); });
        }
        case DIST_FOLDED_NORMAL: {
            if (engIsMissing(s) || !(s > 0.0)) return missing();
            const double sigma = std::sqrt(s), spread = std::sqrt(2.0 * s / std::numbers::pi);
            return each([s, sigma, spread](double m) {
                const double e = likGuardedExp(-m * m / (2.0 * s));
                if (engIsMissing(e)) return MISSING_DOT;
                return orMissing(e * spread + m * (1.0 - 2.0 * numNormalCdf(-m / sigma)));
            });
        }
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_WEIBULL: return missing();
        default: return each([](double m) { return orMissing(m); });
    }
}

double likExpectedResponse(const ModelRecord* model, double mu, double s, int32_t component, double pi0,
                           double epsilon)
{
    double E = MISSING_DOT;
    likExpectedResponses(model, &mu, s, component, pi0, epsilon, &E, 1);
    return E;
}

void likVarianceColumn(const ModelRecord* model, const double* E, const double* mu, const double* scale,
                       const double* trials, double* S, int32_t count, double epsilon)
{
    const VarianceForm form = engDistribution(model->spec.dist)->variance;
    if (form == VARIANCE_LOGNORMAL || form == VARIANCE_WEIBULL) {
        const bool lognormal = form == VARIANCE_LOGNORMAL;
        const double factor = lognormal ? lognormalFactor(scale) : weibullFactor(scale);
        for (int32_t i = 0; i < count; ++i)
            S[i] = orMissing(lognormal ? lognormalVariance(E[i], factor) : weibullVariance(E[i], mu[i], factor));
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        S[i] = orMissing(singleVariance(model, form, E[i], mu[i], scale, trials ? &trials[i] : nullptr, epsilon));
}

void likTruncatedMoments(const ModelRecord* model, double mu, const double* scale, double epsilon, double* E,
                         double* S)
{
    if (model->spec.dist == DIST_TRUNCATED_NORMAL) {
        NormalWindow n;
        const bool formed = normalWindow(model, mu, scale, &n);
        *E = formed ? truncatedNormalMean(n, mu) : MISSING_DOT;
        *S = formed ? truncatedNormalVariance(n, *scale) : MISSING_DOT;
        return;
    }
    *E = likTruncatedMean(model, mu, scale, epsilon);
    likVariance(model, S, E, &mu, scale, nullptr, nullptr, epsilon);
}

void likVariance(const ModelRecord* model, double* out, const double* mean, const double* location,
                 const double* scale, const double* trials, const double* total, double epsilon)
{
    const VarianceForm form = engDistribution(model->spec.dist)->variance;
    if (form == VARIANCE_MULTINOMIAL || form == VARIANCE_DIRICHLET_MULTINOMIAL) {
        categoryVariance(model, form, out, mean, scale, trials, total);
        return;
    }
    out[0] = orMissing(singleVariance(model, form, valueAt(mean), valueAt(location), scale, trials, epsilon));
}

