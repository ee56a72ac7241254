// Log densities of the continuous distributions without truncation.
//
// Parameterization (mu, phi as estimated; w the weight, v = phi / w):
// - normal (1): mean mu, variance v.
// - gamma (5): mean mu, shape a = phi w.
// - inverse Gaussian (6): mean mu, dispersion v (variance mu^3 v).
// - exponential (9): mean mu, no scale; a weight w != 1 makes it the gamma of shape w.
// - lognormal (10): log y is normal with mean mu and variance v.
// - beta (11): mean mu, precision a = phi / w (shapes a mu and a (1 - mu)).
// - uniform (16): no parameters; the statement's bounds give the density.
// - t (21): location mu, squared scale phi / w, the statement's degrees of freedom nu.
// - Weibull (22): scale mu, shape 1 / phi, the log density multiplied by w.
// - folded normal (24): |X| with X normal of mean mu and variance v.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/status_codes.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

namespace {

Status lognormal(const DensityArgs& a, DensityValue* v)
{
    const double precision = 1.0 / likGaussianVariance(a);
    const double ly = likLg(a, a.y);
    const double z = ly - a.mu;
    v->logDensity = -0.5 * (z * z * precision + LIK_LOG_2PI + likLgScaleOverWeight(a)) - ly;
    if (a.order > 0) likGaussianDerivatives(a, z, precision, v);
    return 0;
}

// The gamma of shape s and mean mu in its mean derivatives (shared by the exponential).
void gammaMeanDerivatives(const DensityArgs& a, double s, DensityValue* v)
{
    const double mu = a.mu;
    v->dMu = s * (a.y / mu - 1.0) / mu;
    if (a.order > 1) v->dMuMu = s / (mu * mu) - 2.0 * s * a.y / (mu * mu * mu);
}

Status gamma(const DensityArgs& a, DensityValue* v)
{
    if (engIsMissing(a.mu) || a.mu == 0.0) return LIK_DENSITY_FAILED;
    // A negative mean (the identity link can give one) has no gamma density, and the
    // formula's value there need not be finite or bounded above: near mu = -0 it is NaN,
    // and with a shape s below epsilon it grows without bound as mu rises to 0.
    if (a.mu < 0.0) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double s = a.phi * a.w;
    const double ratio = a.y / a.mu;
    const double logTerm = likLg(a, s * ratio);
    v->logDensity = s * logTerm - s * ratio - numLogGamma(s);
    if (a.withConstant) v->logDensity -= likLg(a, a.y);
    if (a.order == 0) return 0;
    gammaMeanDerivatives(a, s, v);
    double psi = 0.0;
    if (numDigamma(s, &psi) != 0) return LIK_DENSITY_FAILED;
    v->dPhi = a.w * (logTerm - psi - (ratio - 1.0));
    if (a.order < 2) return 0;
    double psi1 = 0.0;
    if (!likTrigamma(s, &psi1)) return LIK_DENSITY_FAILED;
    v->dPhiPhi = a.w * a.w * (1.0 / s - psi1);
    v->dMuPhi = a.w * (ratio - 1.0) / a.mu;
    return 0;
}

Status inverseGaussian(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double phi = a.phi;
    const double e = a.y - mu;
    const double g = e * e * a.w / (phi * a.y * mu * mu);
    v->logDensity = -0.5 * (g + likLg(a, phi / a.w));
    if (a.withConstant) v->logDensity -= 0.5 * (3.0 * numLog(a.y) + LIK_LOG_2PI);
    if (a.order == 0) return 0;
    v->dMu = a.w * e / (phi * mu * mu * mu);
    v->dPhi = (g - 1.0) / (2.0 * phi);
    if (a.order < 2) return 0;
    v->dMuMu = -a.w * (3.0 * a.y - 2.0 * mu) / (phi * mu * mu * mu * mu);
    v->dPhiPhi = (1.0 - 2.0 * g) / (2.0 * phi * phi);
    v->dMuPhi = -v->dMu / phi;
    return 0;
}

Status exponential(const DensityArgs& a, DensityValue* v)
{
    if (a.mu < a.epsilon) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double w = a.w;
    if (w != 1.0) {
        v->logDensity = w * likLg(a, w * a.y / a.mu) - w * a.y / a.mu - likLg(a, a.y) - numLogGamma(w);
    } else {
        v->logDensity = -likLg(a, a.mu) - a.y / a.mu;
    }
    if (a.order > 0) gammaMeanDerivatives(a, w, v);
    return 0;
}

Status beta(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double prec = a.phi / a.w;
    const double lgA = numLogGamma(prec);
    const double lgMu = numLogGamma(prec * mu);
    const double lgNu = numLogGamma(prec * (1.0 - mu));
    if (lgA == NUM_LOG_GAMMA_FAILURE || lgMu == NUM_LOG_GAMMA_FAILURE || lgNu == NUM_LOG_GAMMA_FAILURE) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double ly = likLg(a, a.y);
    const double l1y = likLg(a, 1.0 - a.y);
    v->logDensity = lgA - lgMu - lgNu + (prec * mu - 1.0) * ly + (prec * (1.0 - mu) - 1.0) * l1y;
    if (a.order == 0) return 0;
    double d1 = 0.0;  // psi(a (1 - mu)) - psi(a mu)
    double d2 = 0.0;  // psi(a) - psi(a (1 - mu))
    if (!likDigammaDifference(prec * (1.0 - mu), prec * mu, &d1) || !likDigammaDifference(prec, prec * (1.0 - mu), &d2))
        return LIK_DENSITY_FAILED;
    v->dMu = prec * (ly - l1y + d1);
    v->dPhi = (mu * (ly + d1) + (1.0 - mu) * l1y + d2) / a.w;
    if (a.order < 2) return 0;
    double tA = 0.0, tMu = 0.0, tNu = 0.0;
    if (!likTrigamma(prec, &tA) || !likTrigamma(prec * mu, &tMu) || !likTrigamma(prec * (1.0 - mu), &tNu)) return LIK_DENSITY_FAILED;
    v->dMuMu = -prec * prec * (tMu + tNu);
    v->dPhiPhi = (tA - mu * mu * tMu - (1.0 - mu) * (1.0 - mu) * tNu) / (a.w * a.w);
    v->dMuPhi = (ly - l1y + d1) / a.w + prec * ((1.0 - mu) * tNu - mu * tMu) / a.w;
    return 0;
}

// lg(B - A); where the width passes the largest double (bounds near +-1.7e308), log of
// half the width plus log 2, without the overflow flag the difference would raise.
Status uniform(const DensityArgs& a, DensityValue* v)
{
    const double lower = a.statement->uniformLower, upper = a.statement->uniformUpper;
    const double half = upper / 2.0 - lower / 2.0;
    v->logDensity = !(half >= NUM_LARGEST_DOUBLE / 2.0) ? -likLg(a, upper - lower) : -(numLog(half) + std::numbers::ln2);
    return 0;
}

Status studentT(const DensityArgs& a, DensityValue* v)
{
    const double nu = a.statement->tDf;
    const double least = a.epsilon * a.scaleUnit;
    const double phi = std::fabs(a.phi) < least ? 2.0 * least : a.phi;
    const double g = nu * phi / a.w;
    const double e = a.y - a.mu;
    const double s = e * e + g;
    v->logDensity = likTLogDensity(e, g, likTLgScale(g, nu, phi / a.w, least), nu, likTLogConstant(nu));
    if (a.order == 0) return 0;
    const double h = (nu + 1.0) * e * e / s;  // phi-derivative of h is -h g / (phi s)
    v->dMu = (nu + 1.0) * e / s;
    v->dPhi = (h - 1.0) / (2.0 * phi);
    if (a.order < 2) return 0;
    const double dh = -h * g / (phi * s);
    v->dMuMu = (nu + 1.0) * (e * e - g) / (s * s);
    v->dPhiPhi = dh / (2.0 * phi) - (h - 1.0) / (2.0 * phi * phi);
    v->dMuPhi = -(nu + 1.0) * e * g / (phi * s * s);
    return 0;
}

Status weibull(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double phi = a.phi;
    if (phi < a.epsilon || mu == 0.0 || a.y / mu < a.epsilon || phi * mu < a.epsilon) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double r = likLg(a, a.y / mu) / phi;
    const double t = numExp(r);
    v->logDensity = -a.w * (r * (phi - 1.0) + t + likLg(a, phi * mu));
    if (a.order == 0) return 0;
    const double q = r * (1.0 - t) + 1.0;
    v->dMu = a.w * (t - 1.0) / (phi * mu);
    v->dPhi = -a.w * q / phi;
    if (a.order < 2) return 0;
    const double dq = (-r * (1.0 - t) + r * r * t) / phi;
    v->dMuMu = -a.w * (t / (phi * phi) + (t - 1.0) / phi) / (mu * mu);
    v->dPhiPhi = -a.w * (dq * phi - q) / (phi * phi);
    v->dMuPhi = -a.w * (t * r + t - 1.0) / (phi * phi * mu);
    return 0;
}

// The folded normal's two exponents A (from y - mu) and B (from y + mu) are weighed
// relative to the larger one, so that data far in the tail never divide 0 by 0.
Status foldedNormal(const DensityArgs& a, DensityValue* v)
{
    const double var = a.phi / a.w;
    const double phi = a.phi;
    const double y = a.y;
    const double mu = a.mu;
    const double ea = -(y - mu) * (y - mu) / (2.0 * var);
    const double eb = -(y + mu) * (y + mu) / (2.0 * var);
    v->logDensity = -LIK_HALF_LOG_2PI - 0.5 * likLgScaleOverWeight(a) + numLogAddExp(ea, eb);
    if (a.order == 0) return 0;
    const double top = std::max(ea, eb);
    const double ra = numExp(ea - top);
    const double rb = numExp(eb - top);
    const double pa = ra / (ra + rb);
    const double pb = rb / (ra + rb);
    const double s = pa * ea + pb * eb;
    v->dMu = (y * (pa - pb) - mu) / var;
    v->dPhi = (-0.5 - s) / phi;
    if (a.order < 2) return 0;
    const double spread = ea - eb;  // 2 y mu / v
    v->dMuMu = (4.0 * y * y * pa * pb / var - 1.0) / var;
    v->dPhiPhi = (pa * pb * spread * spread + 2.0 * s + 0.5) / (phi * phi);
    v->dMuPhi = -2.0 * y * pa * pb * spread / (phi * var) - v->dMu / phi;
    return 0;
}

}  // namespace

LikDensityCase likContinuousCase(uint32_t code)
{
    switch (code) {
    case DIST_NORMAL: return likNormalCase;
    case DIST_GAMMA: return gamma;
    case DIST_INVERSE_GAUSSIAN: return inverseGaussian;
    case DIST_EXPONENTIAL: return exponential;
    case DIST_LOGNORMAL: return lognormal;
    case DIST_BETA: return beta;
    case DIST_UNIFORM: return uniform;
    case DIST_T: return studentT;
    case DIST_WEIBULL: return weibull;
    case DIST_FOLDED_NORMAL: return foldedNormal;
    default: return nullptr;
    }
}

Status likContinuousDensity(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    const LikDensityCase densityCase = likContinuousCase(code);
    return densityCase ? densityCase(a, v) : HOST_NOT_AVAILABLE;
}

