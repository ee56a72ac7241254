// Log densities of the truncated continuous distributions. The statement's bounds A
// (truncLower) and B (truncUpper) are each given or missing; the response must lie in
// [A, B] (a bound itself belongs to the support).
//
// Parameterization (w the weight, v = phi / w):
// - truncated normal (17): a normal of mean mu and variance v, restricted to [A, B].
// - truncated lognormal (27): log y is a normal of mean mu and variance v restricted to
//   [log A, log B].
// - truncated exponential (25): mean mu, no scale, restricted to [A, B] (a missing A is
//   0, a missing B is infinite); a weight w != 1 makes it the gamma of shape w and mean
//   mu, restricted alike.
//
// The mass of the window, P, is formed on the log scale from the tail on the window's
// own side (the upper tails when the window lies above the centre), and every ratio of
// a density at a bound to P as the exponential of a difference of logarithms, so that
// data far in a tail give finite values instead of 0/0. A window without mass puts the
// observation out of the support.
#include <cmath>

#include "engine/status_codes.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"

namespace {

// log(e^hi - e^lo) for lo <= hi; minus infinity when they are equal.
double logDifference(double hi, double lo)
{
    if (std::isinf(lo) && lo < 0.0) return hi;
    const double gap = lo - hi;
    if (gap >= 0.0) return -INFINITY;
    return hi + numLog(-std::expm1(gap));
}

// One bound of a truncated normal window: its standardized value z, log Phi(z), log
// (1 - Phi(z)) and log phi(z). A missing bound stands at minus (lower) or plus (upper)
// infinity and has no density; so does a bound beyond NUM_LARGEST_STANDARD_BOUND
// deviations on the window's outer side, whose tail no double holds.
struct NormalBound {
    bool given = false;
    double z = 0.0;
    double logCdf = 0.0;
    double logSurvival = 0.0;
    double logDensity = -INFINITY;
};

Status normalBound(double bound, double mu, double s, bool lower, NormalBound* b)
{
    const double z = engIsMissing(bound) ? 0.0 : (bound - mu) / s;
    if (engIsMissing(bound) || (lower ? z < -NUM_LARGEST_STANDARD_BOUND : z > NUM_LARGEST_STANDARD_BOUND)) {
        b->logCdf = lower ? -INFINITY : 0.0;
        b->logSurvival = lower ? 0.0 : -INFINITY;
        return 0;
    }
    b->given = true;
    b->z = z;
    // That far on the window's inner side it leaves the window no mass a double holds
    // (and the normal functions' squares overflow from 1.3e154 on): the row fails.
    if (!(std::fabs(z) <= NUM_LARGEST_STANDARD_BOUND)) return LIK_DENSITY_FAILED;
    if (numNormalLogCdf(b->z, &b->logCdf, &b->logSurvival, &b->logDensity) != 0) return LIK_DENSITY_FAILED;
    return 0;
}

// Truncated normal and lognormal: y' = y, or lg y for the lognormal, and the bounds alike.
Status truncatedNormal(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    const ModelSpec* st = a.statement;
    const double lowerBound = st->truncLower;
    const double upperBound = st->truncUpper;
    if ((!engIsMissing(lowerBound) && a.y < lowerBound) || (!engIsMissing(upperBound) && a.y > upperBound)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const bool logScale = code == DIST_TRUNCATED_LOGNORMAL;
    auto scale = [&](double x) { return logScale && !engIsMissing(x) ? likLg(a, x) : x; };
    const double yt = scale(a.y);
    const double c = logScale ? yt : 0.0;
    const double phi = a.phi;
    const double var = phi / a.w;
    const double s = std::sqrt(var);
    NormalBound lo, hi;
    Status st1 = normalBound(scale(lowerBound), a.mu, s, true, &lo);
    if (st1 != 0) return st1;
    st1 = normalBound(scale(upperBound), a.mu, s, false, &hi);
    if (st1 != 0) return st1;

    double logMass = 0.0;
    if (lo.given || hi.given) {
        logMass = lo.given && lo.z > 0.0 ? logDifference(lo.logSurvival, hi.logSurvival)
                                         : logDifference(hi.logCdf, lo.logCdf);
        if (!std::isfinite(logMass)) {
            likOutOfSupport(a, v);
            return 0;
        }
    }
    const double e = yt - a.mu;
    v->logDensity = -LIK_HALF_LOG_2PI - c - e * e / (2.0 * var) - 0.5 * likLg(a, var) - logMass;
    if (a.order == 0) return 0;

    // Ratios of the density at each bound to the mass; a missing bound contributes 0.
    const double ra = lo.given ? numExp(lo.logDensity - logMass) : 0.0;
    const double rb = hi.given ? numExp(hi.logDensity - logMass) : 0.0;
    const double za = lo.z;
    const double zb = hi.z;
    const double diff = rb - ra;
    const double ends = zb * rb - za * ra;
    v->dMu = e / var + diff / s;
    v->dPhi = -1.0 / (2.0 * phi) + e * e / (2.0 * phi * var) + ends / (2.0 * phi);
    if (a.order < 2) return 0;
    const double dEnds = (zb * rb * (zb * zb + ends - 1.0) - za * ra * (za * za + ends - 1.0)) / (2.0 * phi);
    const double dDiff = (rb * (zb * zb + ends) - ra * (za * za + ends)) / (2.0 * phi);
    v->dMuMu = -1.0 / var + (rb * (zb + diff) - ra * (za + diff)) / var;
    v->dPhiPhi = 1.0 / (2.0 * phi * phi) - e * e / (phi * phi * var) + dEnds / (2.0 * phi) - ends / (2.0 * phi * phi);
    v->dMuPhi = -e / (var * phi) - diff / (2.0 * phi * s) + dDiff / s;
    return 0;
}

// The gamma of shape w and scale mu / w restricted to [A, B]: the log of its mass there,
// from the exponentials when w = 1 and from the incomplete gamma function otherwise
// (the upper tails when the lower bound lies in the upper half). False when the mass
// cannot be formed or is 0.
bool exponentialLogMass(double w, double xa, double xb, bool upperGiven, double* logMass)
{
    if (w == 1.0) {
        *logMass = upperGiven ? logDifference(-xa, -xb) : -xa;
        return std::isfinite(*logMass);
    }
    double pa = 0.0, qa = 1.0, pb = 1.0, qb = 0.0, density = 0.0;
    if (xa > 0.0 && numIncompleteGamma(xa, w, &pa, &qa, &density) != 0) return false;
    if (upperGiven && numIncompleteGamma(xb, w, &pb, &qb, &density) != 0) return false;
    const double mass = pa > 0.5 ? qa - qb : pb - pa;
    if (!(mass > 0.0)) return false;
    *logMass = numLog(mass);
    return true;
}

Status truncatedExponential(const DensityArgs& a, DensityValue* v)
{
    const ModelSpec* st = a.statement;
    const bool lowerGiven = !engIsMissing(st->truncLower);
    const bool upperGiven = !engIsMissing(st->truncUpper);
    const double mu = a.mu;
    if (mu < a.epsilon || (lowerGiven && a.y < st->truncLower) || (upperGiven && a.y > st->truncUpper)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double w = a.w;
    const double xa = lowerGiven ? likWindowQuotient(st->truncLower, w, mu) : 0.0;
    const double xb = upperGiven ? likWindowQuotient(st->truncUpper, w, mu) : INFINITY;
    double logMass = 0.0;
    if ((lowerGiven || upperGiven) && !exponentialLogMass(w, xa, xb, upperGiven, &logMass)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double lgammaW = w == 1.0 ? 0.0 : numLogGamma(w);
    v->logDensity = (w - 1.0) * likLg(a, a.y) - lgammaW + w * (-likLg(a, mu) - a.y / mu + likLg(a, w)) - logMass;
    if (w == 1.0) v->logDensity = -likLg(a, mu) - a.y / mu - logMass;
    if (a.order == 0) return 0;

    // k_X = (w X / mu)^w e^(-w X / mu) / (Gamma(w) mu), the mean derivative of the lower
    // tail at a bound, taken relative to the mass.
    auto ratio = [&](bool given, double x) {
        if (!given || x <= 0.0 || std::isinf(x)) return 0.0;
        return numExp(w * numLog(x) - x - lgammaW - numLog(mu) - logMass);
    };
    const double ra = ratio(lowerGiven, xa);
    const double rb = ratio(upperGiven, xb);
    v->dMu = -w / mu + w * a.y / (mu * mu) - (ra - rb);
    if (a.order < 2) return 0;
    const double shift = ra - rb;
    const double dra = ra == 0.0 ? 0.0 : ra * ((xa - w - 1.0) / mu - shift);
    const double drb = rb == 0.0 ? 0.0 : rb * ((xb - w - 1.0) / mu - shift);
    v->dMuMu = w / (mu * mu) - 2.0 * w * a.y / (mu * mu * mu) - (dra - drb);
    return 0;
}

// The cases of the three codes in the form a pass resolves once for its blocks.
Status truncatedNormalCase(const DensityArgs& a, DensityValue* v)
{
    return truncatedNormal(DIST_TRUNCATED_NORMAL, a, v);
}
Status truncatedLognormalCase(const DensityArgs& a, DensityValue* v)
{
    return truncatedNormal(DIST_TRUNCATED_LOGNORMAL, a, v);
}

}  // namespace

LikDensityCase likTruncatedCase(uint32_t code)
{
    switch (code) {
    case DIST_TRUNCATED_NORMAL: return truncatedNormalCase;
    case DIST_TRUNCATED_LOGNORMAL: return truncatedLognormalCase;
    case DIST_TRUNCATED_EXPONENTIAL: return truncatedExponential;
    default: return nullptr;
    }
}

Status likTruncatedDensity(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    const LikDensityCase densityCase = likTruncatedCase(code);
    return densityCase ? densityCase(a, v) : HOST_NOT_AVAILABLE;
}

