#include "likelihood/variance.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "engine/distributions.h"
#include "engine/models.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/densities.h"
#include "likelihood/links.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

double valueAt(const double* p) { return p ? *p : MISSING_DOT; }
bool known(double x) { return !std::isnan(x); }
bool withinHuge(double E) { return std::fabs(E) < LIK_HUGE_MEAN; }  // false for NaN

// Whether x^2, and a sum of a few such squares, is finite: |x| < 2^511 (false for NaN).
// The huge bound itself lies just above 2^512, whose square overflows.
constexpr double kSquareBound = 0x1p511;
bool withinSquare(double x) { return std::fabs(x) < kSquareBound; }
double orMissing(double v) { return std::isfinite(v) ? v : MISSING_DOT; }

// a/b, missing when b is 0 or either is not a number.
double divide(double a, double b) { return b == 0.0 ? MISSING_DOT : orMissing(a / b); }

// Phi(z), 1 - Phi(z) and phi(z), each from its logarithm (0 below the guarded
// exponential's range).
struct NormalAt {
    double cdf, survival, density;
};

// The normal functions of a standardized bound z, formed only below
// NUM_LARGEST_STANDARD_BOUND in magnitude: false beyond it (where a truncated normal's
// window is as if it had no such bound on its outer side, and has no mass on its inner
// side), for NaN and where they fail.
bool normalAt(double z, NormalAt* n)
{
    if (std::isnan(z) || !(z < NUM_LARGEST_STANDARD_BOUND)) return false;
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

// The truncated exponential's window [A, B] (A missing: 0) at the mean theta > 0, in the
// shift y - A, an exponential of mean theta in [0, D], D = B - A: D e^(-D / theta) / (1 -
// e^(-D / theta)) = D / (e^(D / theta) - 1), what the upper bound takes off the mean
// theta, and what its moments' forms share; relative to the lower bound's tail, so that a
// window far above 0 (whose tails e^(-A / theta) and e^(-B / theta) both underflow) keeps
// it. 0 without an upper bound and where its tail e^(-D / theta) underflows beside 1 (a
// bound no probability reaches); MISSING_DOT for an empty window and a theta that is not
// positive.
double exponentialWindowTail(const Bounds& w, double theta)
{
    if (!w.hasUpper) return 0.0;
    const double width = w.upper - (w.hasLower ? w.lower : 0.0);
    if (!(width > 0.0) || !(theta > 0.0)) return MISSING_DOT;
    const double q = likWindowQuotient(width, 1.0, theta);
    return q > LIK_EXP_OVERFLOW ? 0.0 : width / std::expm1(q);
}

// A truncated normal component's window: its bounds' standardized values and their
// normal functions, which its mean and variance share.
struct NormalWindow {
    Bounds w;
    double s, za, zb;
    NormalAt a, b;
};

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

// Rows of a column whose truncated normal windows are formed at a time.
constexpr int32_t kWindowRows = 32;

// Past |z| = 40, e^(-z^2 / 2) is below the smallest double (e^-800 < 1e-347), and so is
// Phi(-40) (below 1e-349).
constexpr double kFoldedExponentZ = 40.0;

// One bound's standardized values z over a chunk of rows and their normal functions
// (NormalAt's, from their logarithms).
struct BoundColumns {
    double z[kWindowRows], cdf[kWindowRows], survival[kWindowRows], density[kWindowRows];
};

// The bound's columns of rows mu[0..n): z = (bound - mu) / s, the logarithms of its
// normal functions by the array primitives (as numNormalLogCdf gives them), their
// guarded exponentials. A z at or beyond the Mills ratio's threshold in magnitude, or
// NaN, has its functions formed at 0 instead: boundAt takes normalAt's for it, and a z
// near the largest double would overflow when squared.
void boundColumns(double bound, const double* mu, double s, int32_t n, BoundColumns* c)
{
    double* standIn = c->density;
    for (int32_t i = 0; i < n; ++i) {
        c->z[i] = (bound - mu[i]) / s;
        standIn[i] = std::fabs(c->z[i]) < NUM_MILLS_THRESHOLD ? c->z[i] : 0.0;
    }
    likArrayNormalLogTails(standIn, c->cdf, c->survival, n);
    for (int32_t i = 0; i < n; ++i) c->density[i] = -0.5 * standIn[i] * standIn[i] - NUM_HALF_LOG_2PI;
    for (double* column : {c->cdf, c->survival, c->density}) likArrayGuardedExp(column, column, n);
}

// Row i's normal functions of a bound into *a; false where they cannot be formed (z NaN,
// at or beyond the argument limit, or its tails failed), as normalAt. A bound at or
// beyond the Mills ratio's threshold in magnitude takes normalAt's own: there the window
// lies far in a tail, where its mean and variance cancel and keep the ulps of their
// normal functions only as normalAt forms them.
bool boundAt(const BoundColumns& c, int32_t i, NormalAt* a)
{
    const double z = c.z[i];
    if (!(std::fabs(z) < NUM_MILLS_THRESHOLD)) return normalAt(z, a);
    if (engIsMissing(c.cdf[i]) || engIsMissing(c.survival[i])) return false;
    *a = {c.cdf[i], c.survival[i], c.density[i]};
    return true;
}

// The truncated normal's expected responses E[i] and variances S[i] (either column may be
// null) at mu[i] and the scale, over a column: each row's window, its bounds' normal
// functions by the array primitives a chunk of rows at a time, then the window's mean
// and variance forms. MISSING_DOT where the window cannot be formed (a missing mu, a
// scale that is not positive, no bound, a bound whose normal functions fail). E and S
// are not mu.
void truncatedNormalColumn(const ModelRecord* model, const double* mu, const double* scale, double* E, double* S,
                           int32_t count)
{
    const Bounds w = boundsOf(model);
    const auto fill = [count](double* column) {
        if (column) std::fill_n(column, count, MISSING_DOT);
    };
    if (!scale || !(*scale > 0.0) || !(w.hasLower || w.hasUpper)) {
        fill(E);
        fill(S);
        return;
    }
    const double phi = *scale, s = std::sqrt(phi);
    BoundColumns lower, upper;
    for (int32_t at = 0; at < count; at += kWindowRows) {
        const int32_t n = std::min(kWindowRows, count - at);
        const double* m = mu + at;
        if (w.hasLower) boundColumns(w.lower, m, s, n, &lower);
        if (w.hasUpper) boundColumns(w.upper, m, s, n, &upper);
        for (int32_t i = 0; i < n; ++i) {
            NormalWindow window{w, s, w.hasLower ? lower.z[i] : MISSING_DOT, w.hasUpper ? upper.z[i] : MISSING_DOT,
                                {}, {}};
            // A bound beyond the argument limit on the window's outer side holds no mass
            // beyond it (as the log density takes it): the row's window is without it,
            // and without either bound the normal's own mean and variance.
            window.w.hasLower = w.hasLower && !(window.za < -NUM_LARGEST_STANDARD_BOUND);
            window.w.hasUpper = w.hasUpper && !(window.zb > NUM_LARGEST_STANDARD_BOUND);
            const bool formed = known(m[i]) && (!window.w.hasLower || boundAt(lower, i, &window.a)) &&
                                (!window.w.hasUpper || boundAt(upper, i, &window.b));
            const bool open = !window.w.hasLower && !window.w.hasUpper;
            if (E) E[at + i] = !formed ? MISSING_DOT : open ? m[i] : truncatedNormalMean(window, m[i]);
            if (S) S[at + i] = !formed ? MISSING_DOT : open ? phi : truncatedNormalVariance(window, phi);
        }
    }
}

// The truncated exponential's variance at the mean theta of the exponential, that of y - A
// (the exponential of mean theta in [0, D]): E(y - A) = theta - t and E((y - A)^2) = 2
// theta^2 - (D + 2 theta) t, t as exponentialWindowTail gives it; formed apart from the
// expected response, whose digits a window far above 0 takes up.
double truncatedExponential(const ModelRecord* model, double theta)
{
    const Bounds w = boundsOf(model);
    if (!(theta > 0.0) || !withinSquare(theta) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const double t = exponentialWindowTail(w, theta);
    if (t == 0.0) return theta * theta;
    const double width = w.upper - (w.hasLower ? w.lower : 0.0);
    const double shift = theta - t;
    return orMissing(2.0 * theta * theta - (width + 2.0 * theta) * t - shift * shift);
}

double truncatedLognormal(const ModelRecord* model, double E, double mu, const double* scale, double epsilon)
{
    const Bounds w = boundsOf(model);
    if (!known(mu) || !scale || !(*scale > 0.0) || !(w.hasLower || w.hasUpper)) return MISSING_DOT;
    const double phi = *scale, s = std::sqrt(phi);
    const double g = likGuardedExp(2.0 * mu + 2.0 * phi);
    if (engIsMissing(g)) return MISSING_DOT;
    const double za = (numClampedLog(w.lower, epsilon) - mu) / s;
    const double zb = (numClampedLog(w.upper, epsilon) - mu) / s;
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
    return orMissing((w.hasLower ? w.lower : 0.0) + mu - exponentialWindowTail(w, mu));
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
    const double za = (numClampedLog(w.lower, epsilon) - mu) / s;
    const double zb = (numClampedLog(w.upper, epsilon) - mu) / s;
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

// A row's input as a form's formula reads it: itself where the row passes the form's
// checks, else a quiet NaN that the compiler does not know (read once per column, from a
// volatile). The forms below compute their formula for every row at such inputs: a
// failed row's gives NaN without a flag (no overflow, no division by zero), which the
// column's orMissing turns into MISSING_DOT. With no branch on the checks after the
// formula, the compiler runs the rows' loop in lanes; a stand-in it knows (0, or a
// constant NaN) lets it split the loop on the checks again.
struct Checked {
    double standIn;
    double operator()(bool formed, double v) const { return formed ? v : standIn; }
};

Checked checkedInputs()
{
    const volatile double standIn = MISSING_DOT;
    return {standIn};
}

double formedOr(bool formed, double v) { return formed ? v : MISSING_DOT; }

// The variances of those codes from their factors (known); NaN where not formed.
double lognormalVariance(double E, double factor, Checked checked)
{
    const double e = checked(withinHuge(E), E);
    return e * e * factor;
}

// root = sqrt(max(factor, 1)), taken once per column: formed where E^2 and factor mu^2,
// at most (mu root)^2, are finite.
double weibullVariance(double E, double mu, double factor, double root, Checked checked)
{
    const bool formed = withinSquare(E) && withinSquare(mu * root);
    const double e = checked(formed, E), m = checked(formed, mu);
    return factor * m * m - e * e;
}

// The folded normal's variance mu^2 + phi - E^2 (phi known), formed where mu^2 and E^2
// are finite.
double foldedNormalVariance(double E, double mu, double phi, Checked checked)
{
    const bool formed = withinSquare(E) && withinSquare(mu);
    const double e = checked(formed, E), m = checked(formed, mu);
    return m * m + phi - e * e;
}

// The Weibull's expected response mu Gamma(1 + phi) from its factor Gamma(1 + phi) of the
// scale alone (MISSING_DOT where that cannot be formed), once per column; NaN at a
// missing mu, and missing where not finite once orMissing has taken it.
double weibullMeanFactor(double phi)
{
    const double logGamma = engIsMissing(phi) ? NUM_LOG_GAMMA_FAILURE : numLogGamma(1.0 + phi);
    return logGamma == NUM_LOG_GAMMA_FAILURE ? MISSING_DOT : likGuardedExp(logGamma);
}

double weibullMean(double mu, double factor) { return mu * factor; }

// The variances of the single-response codes over a column: S[i] at E[i], mu[i] and,
// where trials is not null, trials[i]. The form is chosen once per column and its
// formula, an element function of (E, mu, n) (n the row's trials or null), runs in one
// loop over the rows; likVariance takes a column of one row. What a form takes of the
// scale alone (the lognormal's e^phi - 1, the Weibull's Gamma(2 phi + 1)) is taken once.
void singleVariances(const ModelRecord* model, VarianceForm form, const double* E, const double* mu,
                     const double* scale, const double* trials, double* S, int32_t count, double epsilon)
{
    const bool hasScale = scale != nullptr;
    const double phi = valueAt(scale);
    const Checked checked = checkedInputs();
    // The rows' loop, with and without trials (the element's n is null without them).
    const auto rows = [&](auto element) {
        if (trials)
            for (int32_t i = 0; i < count; ++i) S[i] = orMissing(element(E[i], mu[i], &trials[i]));
        else
            for (int32_t i = 0; i < count; ++i) S[i] = orMissing(element(E[i], mu[i], nullptr));
    };
    // A form whose value reads no row.
    const auto shared = [S, count](double v) { std::fill_n(S, count, orMissing(v)); };
    switch (form) {
        case VARIANCE_SCALE: return shared(hasScale ? phi : 1.0);
        case VARIANCE_MEAN: return rows([](double e, double, const double*) { return e; });
        case VARIANCE_BINOMIAL:
            // E (1 - E) per trial: 0 for no trials (n <= 0).
            return rows([](double e, double, const double* n) {
                const double v = e * (1.0 - e);  // NaN for a missing E
                if (!n) return v;
                const bool some = *n > 0.0;
                return formedOr(known(e) && known(*n), some ? v / (some ? *n : 1.0) : 0.0);
            });
        case VARIANCE_BERNOULLI:
            return rows([](double e, double, const double*) { return e * (1.0 - e); });
        case VARIANCE_GAMMA: {
            // E^2 / phi (phi = 1 without a scale; none for phi = 0).
            const double divisor = hasScale ? phi : 1.0;
            if (divisor == 0.0) return shared(MISSING_DOT);
            return rows([divisor, checked](double E, double, const double*) {
                const double e = checked(withinHuge(E), E);
                return e * e / divisor;
            });
        }
        case VARIANCE_INVERSE_GAUSSIAN: {
            // E^3 phi, formed where it is finite: |E| below the cube root of the largest
            // double over the factor (at least 1).
            const double factor = hasScale ? phi : 1.0;
            const double limit = std::cbrt(DBL_MAX / std::max(std::fabs(factor), 1.0));
            return rows([factor, limit, checked](double E, double, const double*) {
                const double e = checked(std::fabs(E) < limit, E);  // false for NaN
                return e * e * e * factor;
            });
        }
        case VARIANCE_NEGATIVE_BINOMIAL: {
            const double factor = hasScale ? phi : 1.0;
            return rows([factor, checked](double E, double, const double*) {
                const double e = checked(withinHuge(E), E);
                return e + factor * e * e;
            });
        }
        case VARIANCE_GEOMETRIC:
            return rows([checked](double E, double, const double*) {
                const double e = checked(withinHuge(E), E);
                return e + e * e;
            });
        case VARIANCE_EXPONENTIAL:
            return rows([checked](double E, double, const double*) {
                const double e = checked(withinHuge(E), E);
                return e * e;
            });
        case VARIANCE_LOGNORMAL: {
            const double factor = lognormalFactor(scale);
            if (engIsMissing(factor)) return shared(MISSING_DOT);
            return rows([factor, checked](double e, double, const double*) {
                return lognormalVariance(e, factor, checked);
            });
        }
        case VARIANCE_BETA: {
            // E (1 - E) / (1 + phi) (1 + phi = 1 without a scale; none for 1 + phi = 0).
            const double divisor = hasScale ? 1.0 + phi : 1.0;
            if (divisor == 0.0) return shared(MISSING_DOT);
            return rows([divisor, checked](double E, double, const double*) {
                const double e = checked(withinHuge(E), E);
                return e * (1.0 - e) / divisor;
            });
        }
        case VARIANCE_GENERALIZED_POISSON: {
            // E / E(-2 phi), of the scale alone but for E.
            const bool plain = !hasScale || !(phi > 0.0);
            const double t = plain ? 1.0 : likGuardedExp(-2.0 * phi);
            const bool formed = !engIsMissing(t) && !(t < epsilon);
            return rows([plain, formed, t](double e, double, const double*) {
                if (!known(e)) return MISSING_DOT;
                if (plain) return e;
                return formed ? e / t : MISSING_DOT;
            });
        }
        case VARIANCE_ZERO: return shared(0.0);
        case VARIANCE_UNIFORM: {
            // (B - A)^2 / 12 as h^2 / 3 with the half width h, which no pair of bounds
            // takes past the largest double; missing where its square would pass it.
            const double half = model->spec.uniformUpper / 2.0 - model->spec.uniformLower / 2.0;
            return shared(withinSquare(half) ? half * half / 3.0 : MISSING_DOT);
        }
        case VARIANCE_TRUNCATED_POISSON:
            return rows([](double e, double m, const double*) {
                const double tail = likGuardedExp(-m);
                return known(e) && !engIsMissing(tail) ? e * (1.0 - e * tail) : MISSING_DOT;
            });
        case VARIANCE_TRUNCATED_NEGATIVE_BINOMIAL:
            return rows([hasScale, phi](double e, double m, const double*) {
                if (!hasScale || !known(e) || !known(m)) return MISSING_DOT;
                return e * (1.0 + m + m * phi - e);
            });
        case VARIANCE_BETA_BINOMIAL:
            return rows([hasScale, phi](double e, double, const double* n) {
                if (!known(e)) return MISSING_DOT;
                if (!n) return e * (1.0 - e);
                if (!known(*n)) return MISSING_DOT;
                if (*n <= 0.0) return 0.0;
                if (!hasScale) return MISSING_DOT;
                return e * (1.0 - e) * (1.0 + divide(*n - 1.0, 1.0 + phi)) / *n;
            });
        case VARIANCE_T: {
            const double nu = model->spec.tDf;
            return shared(nu > 2.0 ? nu / (nu - 2.0) * (hasScale ? phi : 1.0) : MISSING_DOT);
        }
        case VARIANCE_WEIBULL: {
            const double factor = weibullFactor(scale);
            if (engIsMissing(factor)) return shared(MISSING_DOT);
            const double root = std::sqrt(std::max(factor, 1.0));
            return rows([factor, root, checked](double e, double m, const double*) {
                return weibullVariance(e, m, factor, root, checked);
            });
        }
        case VARIANCE_FOLDED_NORMAL:
            if (!hasScale) return shared(MISSING_DOT);
            return rows([phi, checked](double e, double m, const double*) {
                return foldedNormalVariance(e, m, phi, checked);
            });
        case VARIANCE_TRUNCATED_NORMAL: return truncatedNormalColumn(model, mu, scale, nullptr, S, count);
        case VARIANCE_TRUNCATED_EXPONENTIAL:
            return rows([model](double, double m, const double*) { return truncatedExponential(model, m); });
        case VARIANCE_TRUNCATED_LOGNORMAL:
            return rows([model, scale, epsilon](double e, double m, const double*) {
                return truncatedLognormal(model, e, m, scale, epsilon);
            });
        default: return shared(MISSING_DOT);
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

// The folded normal's expected responses E[i] = sqrt(2 phi / pi) E(-mu^2 / (2 phi)) +
// mu (1 - 2 Phi(-mu / sqrt(phi))) at mu[i] and the scale phi, the exponentials and the
// distribution function by the array primitives a chunk of rows at a time; MISSING_DOT
// for a missing mu or phi, a phi that is not positive, and where E is not finite. Where
// S is not null, the variances S[i] at them in the same loop. Neither E nor S is mu.
void foldedNormalMeans(const double* mu, double phi, double* E, double* S, int32_t count)
{
    if (engIsMissing(phi) || !(phi > 0.0)) {
        std::fill_n(E, count, MISSING_DOT);
        if (S) std::fill_n(S, count, MISSING_DOT);
        return;
    }
    const double sigma = std::sqrt(phi), spread = std::sqrt(2.0 * phi / std::numbers::pi);
    const double bound = kFoldedExponentZ * sigma;  // of |mu|
    const Checked checked = checkedInputs();
    double tail[kWindowRows];  // Phi(-mu / sigma)
    for (int32_t at = 0; at < count; at += kWindowRows) {
        const int32_t n = std::min(kWindowRows, count - at);
        const double* m = mu + at;
        double* e = E + at;
        // z = -mu / sigma held within +-kFoldedExponentZ, past which e^(-z^2 / 2) is 0
        // and Phi(z) 0 or 1 already, so that a huge mu overflows neither (mu is clamped
        // before the division; a missing mu stays NaN).
        for (int32_t i = 0; i < n; ++i) {
            tail[i] = -std::clamp(m[i], -bound, bound) / sigma;
            e[i] = -0.5 * tail[i] * tail[i];
        }
        likArrayNormalCdf(tail, tail, n);
        likArrayGuardedExp(e, e, n);
        // A missing mu leaves both terms NaN (its exponential missing), so missing.
        for (int32_t i = 0; i < n; ++i) e[i] = orMissing(e[i] * spread + m[i] * (1.0 - 2.0 * tail[i]));
        if (!S) continue;
        double* v = S + at;
        for (int32_t i = 0; i < n; ++i) v[i] = orMissing(foldedNormalVariance(e[i], m[i], phi, checked));
    }
}

// The Weibull's expected responses and variances over a column in one loop, false
// (nothing written) where a factor of the scale cannot be formed.
bool weibullMoments(const double* mu, const double* scale, double* E, double* S, int32_t count)
{
    const double g = weibullMeanFactor(valueAt(scale)), factor = weibullFactor(scale);
    if (engIsMissing(g) || engIsMissing(factor)) return false;
    const Checked checked = checkedInputs();
    const double root = std::sqrt(std::max(factor, 1.0));
    // The variance at the product itself, which is E where finite, and where not, fails
    // the form's check as E's MISSING_DOT does.
    for (int32_t i = 0; i < count; ++i) {
        const double e = weibullMean(mu[i], g);
        E[i] = orMissing(e);
        S[i] = orMissing(weibullVariance(e, mu[i], factor, root, checked));
    }
    return true;
}

}  // namespace

double likTruncatedMean(const ModelRecord* model, double mu, const double* scale, double epsilon)
{
    switch (model->spec.dist) {
        case DIST_TRUNCATED_NORMAL: {
            double E = MISSING_DOT;
            truncatedNormalColumn(model, &mu, scale, &E, nullptr, 1);
            return E;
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
    // A form that is NaN at a NaN mu (a missing one among them) and is missing where not
    // finite: the formula over every row, then orMissing, in one loop that runs in lanes.
    const auto finite = [&](auto expected) {
        for (int32_t i = 0; i < count; ++i) E[i] = orMissing(expected(mu[i]));
    };
    switch (model->spec.dist) {
        case DIST_LOGNORMAL:
            // E(mu + phi / 2) by the array exponential (a missing mu stays missing).
            if (engIsMissing(s)) return missing();
            for (int32_t i = 0; i < count; ++i) E[i] = mu[i] + s / 2.0;
            return likArrayGuardedExp(E, E, count);
        case DIST_BINOMIAL_CLUSTER:
            return finite([component, pi0](double m) { return (component == 0 ? m : 0.0) + (1.0 - m) * pi0; });
        case DIST_TRUNCATED_NORMAL: return truncatedNormalColumn(model, mu, &s, E, nullptr, count);
        case DIST_TRUNCATED_POISSON:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_EXPONENTIAL:
        case DIST_TRUNCATED_LOGNORMAL:
            return each([&](double m) { return likTruncatedMean(model, m, &s, epsilon); });
        case DIST_T:
            if (!(model->spec.tDf > 1.0)) return missing();
            return each([](double m) { return m; });
        case DIST_WEIBULL: {
            const double g = weibullMeanFactor(s);
            if (engIsMissing(g)) return missing();
            for (int32_t i = 0; i < count; ++i) E[i] = orMissing(weibullMean(mu[i], g));
            return;
        }
        case DIST_FOLDED_NORMAL: return foldedNormalMeans(mu, s, E, nullptr, count);
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_WEIBULL: return missing();
        default: return finite([](double m) { return m; });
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
    singleVariances(model, engDistribution(model->spec.dist)->variance, E, mu, scale, trials, S, count, epsilon);
}

void likMomentsColumn(const ModelRecord* model, const double* mu, const double* scale, int32_t component, double pi0,
                      const double* trials, double* E, double* S, int32_t count, double epsilon)
{
    // The forms whose expected response and variance of a row come from one evaluation,
    // or in one loop over the rows; the others the one after the other.
    switch (model->spec.dist) {
        case DIST_TRUNCATED_NORMAL: return truncatedNormalColumn(model, mu, scale, E, S, count);
        case DIST_FOLDED_NORMAL: return foldedNormalMeans(mu, valueAt(scale), E, S, count);
        case DIST_WEIBULL:
            if (weibullMoments(mu, scale, E, S, count)) return;
            break;
        default: break;
    }
    likExpectedResponses(model, mu, valueAt(scale), component, pi0, epsilon, E, count);
    likVarianceColumn(model, E, mu, scale, trials, S, count, epsilon);
}

void likTruncatedMoments(const ModelRecord* model, double mu, const double* scale, double epsilon, double* E,
                         double* S)
{
    if (model->spec.dist == DIST_TRUNCATED_NORMAL) return truncatedNormalColumn(model, &mu, scale, E, S, 1);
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
    const double E = valueAt(mean), mu = valueAt(location);
    singleVariances(model, form, &E, &mu, scale, trials, out, 1, epsilon);
}

