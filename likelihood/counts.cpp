// Log densities of the discrete and count distributions whose response is one value.
//
// Parameterization (mu, phi as estimated; w the weight, n the trials):
// - Poisson (2): mean mu; the log density multiplied by w.
// - binomial (3): success probability mu of one trial, n trials; multiplied by w.
// - binary (4): event probability mu (the response is the event indicator); times w.
// - negative binomial (7): mean mu, dispersion phi / w (k = w / phi).
// - geometric (8): mean mu; the negative binomial with k = w.
// - generalized Poisson (13): mean mu; t = e^-phi / w, rate mu t, dispersion 1 - t.
// - constant (14): no parameters; a point mass at the statement's constant.
// - truncated Poisson (18): the Poisson of mean mu without the value 0; times w.
// - truncated negative binomial (19): the negative binomial (mean mu, k = w / phi)
//   without the value 0.
// - beta-binomial (20): mean success probability mu, n trials, alpha = phi mu and
//   beta = phi (1 - mu); multiplied by w.
// Negative binomial derivatives are formed in k and turned into phi-derivatives with
// dk/dphi = -k / phi. The Poisson's and the binomial's counts from NUM_DEVIANCE_FORM_FROM
// on take their deviance form (likCountTerm), the negative binomials' log densities keep
// their digits as the scale falls to 0 (likNegativeBinomialLogDensity).
//
// A mean outside the family's parameter space (likCountMeanOutside, likProbabilityOutside:
// a negative count mean, a probability outside [0, 1], which a link such as the identity
// can give) is out of the support: there the clamped logarithm would keep the formula
// finite but unbounded above, and a mixture could raise its likelihood without limit by
// moving a component's mean away. The generalized Poisson is out of its support as well
// where its b = mu t + (1 - t) y is negative.
#include <cmath>

#include "engine/options.h"
#include "engine/status_codes.h"
#include "host/model_spec.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

namespace {

Status binomial(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double y = a.y;
    const double n = a.n;
    if (likProbabilityOutside(mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    v->logDensity = a.w * likBinomialLogDensity(y, n, mu, likLg(a, mu), likLg(a, 1.0 - mu), a.epsilon,
                                                a.withConstant ? likBinomialLogConstant(n, y) : 0.0);
    if (a.order == 0) return 0;
    v->dMu = a.w * likBinomialSlope(y, n, mu, a.canonical);
    v->dMuMu = a.w * likBinomialCurvature(y, n, mu, a.canonical);
    v->byEta = a.canonical;
    return 0;
}

Status binary(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    if (likProbabilityOutside(mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    v->logDensity = a.w * likLg(a, likBinaryChance(a.y, mu));
    if (a.order == 0) return 0;
    v->dMu = a.w * likBinarySlope(a.y, mu, a.canonical);
    v->dMuMu = a.w * likBinaryCurvature(a.y, mu, a.canonical);
    v->byEta = a.canonical;
    return 0;
}

// Derivatives of a log density F(mu, k) turned into those in (mu, phi), k = w / phi.
struct KDerivatives {
    double k = 0.0, kk = 0.0, muK = 0.0;
};
void toPhi(const DensityArgs& a, double k, const KDerivatives& d, DensityValue* v)
{
    v->dPhi = likShapeToScale(d.k, k, a.phi);
    if (a.order < 2) return;
    likShapeToScaleSecond(d.k, d.kk, d.muK, k, a.phi, &v->dPhiPhi, &v->dMuPhi);
}

// The negative binomial core: value, mean derivatives and the k-derivatives. Status 0 or
// the status of message 37 (a tiny mean, a failing digamma difference or trigamma).
Status negativeBinomialCore(const DensityArgs& a, double k, DensityValue* v, KDerivatives* dk)
{
    const double mu = a.mu;
    const double y = a.y;
    const double l1p = numLog1p(mu / k);
    v->logDensity = likNegativeBinomialLogDensity(y, k, likLogRising(k, y),
                                                  likNegativeBinomialLgRatio(likLg(a, mu), numLog(k)), l1p);
    if (a.withConstant) v->logDensity -= likLogFactorial(y);
    if (a.order == 0) return 0;
    if (std::fabs(mu) < LIK_SMALLEST_DERIVATIVE_MEAN) return LIK_DENSITY_FAILED;
    double psiGap = 0.0;  // psi(y + k) - psi(k)
    if (!likDigammaDifference(y + k, k, &psiGap)) return LIK_DENSITY_FAILED;
    likNegativeBinomialFirst(y, k, mu, l1p, psiGap, &v->dMu, &dk->k);
    if (a.order < 2) return 0;
    double t1 = 0.0, t0 = 0.0;
    if (!likTrigamma(y + k, &t1) || !likTrigamma(k, &t0)) return LIK_DENSITY_FAILED;
    likNegativeBinomialSecond(y, k, mu, t1 - t0, &v->dMuMu, &dk->kk, &dk->muK);
    return 0;
}

Status negativeBinomial(const DensityArgs& a, DensityValue* v)
{
    if (likCountMeanOutside(a.mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double k = a.w / a.phi;
    KDerivatives dk;
    const Status st = negativeBinomialCore(a, k, v, &dk);
    if (st != 0 || a.order == 0) return st;
    toPhi(a, k, dk, v);
    return 0;
}

Status geometric(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double y = a.y;
    const double w = a.w;
    if (likCountMeanOutside(mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    v->logDensity = likGeometricLogDensity(y, w, likLg(a, mu / w), numLog1p(mu / w));
    if (a.withConstant) v->logDensity += likGeometricConstant(y, w);
    if (a.order == 0) return 0;
    v->dMu = likGeometricSlope(y, w, mu);
    v->dMuMu = likGeometricCurvature(y, w, mu);
    return 0;
}

Status generalizedPoisson(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double y = a.y;
    const double t = numExp(-a.phi) / a.w;
    const double b = likGeneralizedPoissonBase(y, mu, t);
    if (likGeneralizedPoissonOutside(mu, b)) {
        likOutOfSupport(a, v);
        return 0;
    }
    v->logDensity = likGeneralizedPoissonLogDensity(y, b, likLg(a, mu * t), likLg(a, b), likLogFactorial(y));
    if (a.order == 0) return 0;
    likGeneralizedPoissonFirst(y, mu, t, b, &v->dMu, &v->dPhi);
    if (a.order < 2) return 0;
    likGeneralizedPoissonSecond(y, mu, t, b, &v->dMuMu, &v->dPhiPhi, &v->dMuPhi);
    return 0;
}

Status constant(const DensityArgs& a, DensityValue* v)
{
    v->logDensity = std::fabs(a.y - a.statement->constantValue) < a.epsilon ? 0.0 : a.logZero;
    return 0;
}

// The Poisson without 0. log(e^mu - 1) comes from expm1 for means up to the largest
// exponent (accurate for a tiny mean) and as mu + log(1 - e^-mu) beyond it.
Status truncatedPoisson(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double y = a.y;
    const double tail = numExp(-mu);          // e^-mu, 0 far out
    const double kept = -std::expm1(-mu);     // 1 - e^-mu
    if (!(kept > 0.0)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double logNorm = mu <= TOL_MAX_EXP ? likLg(a, std::expm1(mu)) : mu + likLg(a, kept);
    v->logDensity = a.w * (y * likLg(a, mu) - logNorm - (a.withConstant ? numLogGamma(y + 1.0) : 0.0));
    if (a.order == 0) return 0;
    v->dMu = a.w * (y / mu - 1.0 / kept);
    v->dMuMu = a.w * (tail / (kept * kept) - y / (mu * mu));
    return 0;
}

// The negative binomial without 0: its core less log(1 - p0), p0 = (1 + mu/k)^-k =
// e^-l with l = k log(1 + mu/k), 1 - p0 taken as -expm1(-l), which keeps its digits for a
// small mean. As the scale falls to 0, l tends to mu and the log density to the truncated
// Poisson's. With Z(l) = -log(1 - e^-l): Z' = -1/q and Z'' = (q + 1)/q^2, q = e^l - 1.
Status truncatedNegativeBinomial(const DensityArgs& a, DensityValue* v)
{
    if (a.y < 1.0 || a.phi <= 0.0 || likCountMeanOutside(a.mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double k = a.w / a.phi;
    const double mu = a.mu;
    KDerivatives dk;
    const Status st = negativeBinomialCore(a, k, v, &dk);
    if (st != 0) return st;
    const double l = k * numLog1p(mu / k);
    v->logDensity -= likLg(a, -std::expm1(-l));
    if (a.order == 0) return 0;
    const double q = l > TOL_MAX_EXP ? INFINITY : std::expm1(l);
    const double z1 = -1.0 / q;
    const double km = k + mu;
    const double lMu = k / km;
    const double lK = numLog1p(mu / k) - mu / km;
    v->dMu += z1 * lMu;
    dk.k += z1 * lK;
    if (a.order >= 2) {
        const double z2 = std::isinf(q) ? 0.0 : (q + 1.0) / (q * q);
        const double lMuMu = -k / (km * km);
        const double lKK = -mu * mu / (k * km * km);
        const double lMuK = mu / (km * km);
        v->dMuMu += z2 * lMu * lMu + z1 * lMuMu;
        dk.kk += z2 * lK * lK + z1 * lKK;
        dk.muK += z2 * lMu * lK + z1 * lMuK;
    }
    toPhi(a, k, dk, v);
    return 0;
}

Status betaBinomial(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu, phi = a.phi, y = a.y, n = a.n;
    if (likBetaBinomialOutside(y, n, mu, phi)) {
        likOutOfSupport(a, v);
        return 0;
    }
    LikBetaBinomialScaleTerms scale;
    const bool scaleOk = likBetaBinomialScaleTerms(n, phi, a.order, &scale);
    double l = likBetaBinomialLogDensity(y, n, mu, phi, scale.rising);
    if (a.withConstant) l += likBinomialCoefficientLog(n, y);
    v->logDensity = a.w * l;
    if (a.order == 0) return 0;
    double d = 0.0;
    if (!scaleOk || !likBetaBinomialFirst(y, n, mu, phi, scale.digammaGap, &v->dMu, &v->dPhi, &d))
        return LIK_DENSITY_FAILED;
    v->dMu *= a.w;
    v->dPhi *= a.w;
    if (a.order < 2) return 0;
    if (!likBetaBinomialSecond(y, n, mu, phi, d, scale.trigammaGap, &v->dMuMu, &v->dPhiPhi, &v->dMuPhi))
        return LIK_DENSITY_FAILED;
    v->dMuMu *= a.w;
    v->dPhiPhi *= a.w;
    v->dMuPhi *= a.w;
    return 0;
}

}  // namespace

LikDensityCase likCountCase(uint32_t code)
{
    switch (code) {
    case DIST_POISSON: return likPoissonCase;
    case DIST_BINOMIAL: return binomial;
    case DIST_BINARY: return binary;
    case DIST_NEGATIVE_BINOMIAL: return negativeBinomial;
    case DIST_GEOMETRIC: return geometric;
    case DIST_GENERALIZED_POISSON: return generalizedPoisson;
    case DIST_CONSTANT: return constant;
    case DIST_TRUNCATED_POISSON: return truncatedPoisson;
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return truncatedNegativeBinomial;
    case DIST_BETA_BINOMIAL: return betaBinomial;
    default: return nullptr;
    }
}

Status likCountDensity(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    const LikDensityCase densityCase = likCountCase(code);
    return densityCase ? densityCase(a, v) : HOST_NOT_AVAILABLE;
}

