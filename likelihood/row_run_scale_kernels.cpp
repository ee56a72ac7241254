// The two builds of the kernel of a run of rows of the scaled families
// (likelihood/row_runs.h): mixtures of gamma, inverse Gaussian, Weibull and negative
// binomial regressions on the log link or through the identity, power, reciprocal or
// reciprocal-square link, of lognormal regressions on the identity link or through
// another link, and of normal regressions through a link other than the identity.
//
// Per row and component k, with eta = x.beta_k, w the weight, phi = phi_k and lg the
// clamped logarithm, the mean mu = E(eta) on the log link (the guarded exponential),
// eta itself on the lognormal's identity link, and h(eta) with its derivatives
// dmu/deta and d2mu/deta2 through the other links as the link functions form them
// (runs::linkValue, in the lanes runs::laneLink), and the log density and its derivatives by mu and
// phi in the forms of the density cases (continuous.cpp, counts.cpp), in their order of
// operations:
//   gamma:       s = phi w, r = y / mu, log f = s lg(s r) - s r - lgamma(s) [- lg y],
//                dMu = s (y / mu - 1) / mu, dPhi = w (lg(s r) - psi(s) - (r - 1))
//   inverse Gaussian: e = y - mu, g = e^2 w / (phi y mu^2),
//                log f = -(g + lg(phi / w)) / 2 [- (3 log y + log 2 pi) / 2],
//                dMu = w e / (phi mu^3), dPhi = (g - 1) / (2 phi)
//   Weibull:     r = lg(y / mu) / phi, t = e^r, log f = -w (r (phi - 1) + t + lg(phi mu)),
//                dMu = w (t - 1) / (phi mu), dPhi = -w (r (1 - t) + 1) / phi
//   lognormal:   z = lg y - mu, v = phi / w, log f = -(z^2 / v + log 2 pi + lg v) / 2 - lg y,
//                dMu = z / v, dPhi = (z^2 / v - 1) / (2 phi)
//   normal:      the same with z = y - mu and without the - lg y; a variance v below
//                the optimizer's tolerance is out of its support
//   negative binomial: k = w / phi, log f = lgamma(y + k) - lgamma(k) + y lg(mu / k)
//                - (k + y) log1p(mu / k) [- lgamma(y + 1)], dMu = y / mu - (k + y) / (k + mu),
//                dPhi = -(psi(y + k) - psi(k) - log1p(mu / k) + (mu - y) / (k + mu)) k / phi
// (the bracketed terms when the pass carries the constants), d1 = (dmu/deta) dMu with
// dmu/deta = mu on the log link (but for the lognormal and normal, whose log link goes
// through the link), 1 on the lognormal's identity link and the link's elsewhere; lambda_k = lg(pi_k) + log f,
// the log-sum-exp l of likSumComponents, and with post_k = r_k / sigma and nu the
// frequency g[mean_k] -= nu post_k d1 x, g[phi_k] -= nu post_k dPhi, and the mixing
// terms. At weight 1 the gamma's lgamma(phi), psi(phi) and psi'(phi) and the negative
// binomial's lgamma(1 / phi) and psi'(1 / phi) are the pass's (the plan's). A row of a
// Hessian pass adds its Hessian terms as well (runs::addHessianTerms) from the case's
// second derivatives through the link, as likStoreDerivatives forms them:
// d2 = (d2mu/deta2) dMu + (dmu/deta)^2 dMuMu and (dmu/deta) dMuPhi.
//
// A row whose response is not positive (negative, for the negative binomial) is out of
// these families' support (or, for the inverse Gaussian's constant, of the logarithm's
// domain), and so is a mean that underflows to 0 on the log link, a mean through another
// link that is not above epsilon (or a predictor the link has no mean for), a negative
// binomial mean too small for its derivatives and a Weibull row the density case finds
// out of its support: such a row is not ordinary and ends the run, and the general path
// decides what it is.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential, logarithm and log1p of the Highway
// library in place of numExp, numLog, the logarithm of lg and numLog1p. A group goes into
// the lanes when every value is finite, every weight positive, every response a positive
// normal number (a count at or above 0; any finite number for the normal), every mean's exponential inside the range of the vector exponential
// (the Weibull's e^r as well), the link lanes take every predictor and every Weibull row
// is inside its support; otherwise its
// rows are taken one at a time. The special functions of a row (the negative
// binomial's lgamma and digamma difference, the gamma's at a weight other than 1) are
// worked out a row at a time in the scalar functions, the rest in the lanes; so are the
// rows of a Hessian pass.
#include <cfloat>
#include <cmath>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_link_lanes.h"
#include "likelihood/row_runs.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// Whether a response is inside the family's support: positive and finite, for the
// negative binomial a finite count at or above 0.
bool inSupport(const LikRunPlan& plan, double y)
{
    if (plan.family == LIK_RUN_LINKED_NORMAL) return std::isfinite(y);
    return std::isfinite(y) && (plan.family == LIK_RUN_NEGATIVE_BINOMIAL ? y >= 0.0 : y > 0.0);
}

// The row's parameter-free term of the family, the same for every component: lg y for
// the gamma, (3 log y + log 2 pi) / 2 for the inverse Gaussian (y > 0), lgamma(y + 1)
// for the negative binomial, when the pass carries the constants.
double rowConstant(const LikRunPlan& plan, double y)
{
    if (!plan.withConstant) return 0.0;
    if (plan.family == LIK_RUN_GAMMA) return likClampedLog(y, plan.epsilon);
    if (plan.family == LIK_RUN_INVERSE_GAUSSIAN) return 0.5 * (3.0 * numLog(y) + LIK_LOG_2PI);
    if (plan.family == LIK_RUN_NEGATIVE_BINOMIAL) return numLogGamma(y + 1.0);
    return 0.0;
}

// What the negative binomial takes of a row a row at a time: lgamma(y + k), lgamma(k)
// (at weight 1 the pass's), in a gradient pass psi(y + k) - psi(k), and in a Hessian
// pass psi'(y + k) and psi'(k) (at weight 1 the pass's). False when a digamma
// difference or trigamma fails.
struct CountShapeTerms {
    double logGammaSum = 0.0, logGammaShape = 0.0, digammaGap = 0.0, trigammaSum = 0.0, trigammaShape = 0.0;
};
bool countShapeTerms(const LikRunPlan& plan, const LikRunComponent& c, double y, double k, bool unit,
                     CountShapeTerms* t)
{
    t->logGammaSum = numLogGamma(y + k);
    t->logGammaShape = unit ? c.logGammaShape : numLogGamma(k);
    if (!plan.gradient) return true;
    if (numDigammaDifference(y + k, k, &t->digammaGap) != 0) return false;
    if (!plan.hessian) return true;
    t->trigammaShape = c.trigammaShape;
    return likTrigamma(y + k, &t->trigammaSum) && (unit || likTrigamma(k, &t->trigammaShape));
}

// What the gamma takes of its shape s = phi w: lgamma(s), and psi(s) in a gradient pass
// and psi'(s) in a Hessian pass; the pass's at weight 1, else worked out here. False
// when the digamma or trigamma fails.
struct GammaShapeTerms {
    double logGamma = 0.0, digamma = 0.0, trigamma = 0.0;
};
bool gammaShapeTerms(const LikRunPlan& plan, const LikRunComponent& c, double s, bool unit, GammaShapeTerms* t)
{
    if (unit) {
        *t = {c.logGammaShape, c.digammaShape, c.trigammaShape};
        return true;
    }
    t->logGamma = numLogGamma(s);
    if (!plan.gradient) return true;
    if (numDigamma(s, &t->digamma) != 0) return false;
    return !plan.hessian || likTrigamma(s, &t->trigamma);
}

// A component's values of a row: its mean, log density and the derivatives of the
// density case by the mean and the scale (the second ones in a Hessian pass).
struct ScaledValue {
    double mean = 0.0, logDensity = 0.0;
    double x = 1.0, x2 = 0.0;  // dmu/deta and, in a Hessian pass, d2mu/deta2
    double dMu = 0.0, dPhi = 0.0, dMuMu = 0.0, dPhiPhi = 0.0, dMuPhi = 0.0;
};

// The mean at eta through the plan's link into *mu, its dmu/deta and d2mu/deta2 into v:
// false where linkValue does not take the row.
bool linkedMean(const LikRunPlan& plan, double eta, double* mu, ScaledValue* v)
{
    LinkValue link;
    if (!linkValue(plan, eta, &link)) return false;
    *mu = link.mu;
    v->x = link.x;
    v->x2 = link.x2;
    return true;
}

// The component's values at eta for a row of response y in the support and weight
// w > 0, in the order of operations of the density case: false when the row is not
// ordinary for it (a mean that is missing or 0, a Weibull row out of the support, a
// digamma or trigamma that fails, a negative binomial mean too small for its
// derivatives).
bool scaledValue(const LikRunPlan& plan, const LikRunComponent& c, double eta, double y, double w, double constant,
                 ScaledValue* v)
{
    const double epsilon = plan.epsilon;
    const double phi = c.phi;
    const bool unit = w == 1.0;
    const bool second = plan.hessian;
    if (plan.family == LIK_RUN_LOGNORMAL || plan.family == LIK_RUN_LINKED_NORMAL) {
        // The normal kernel of lg y (of y itself for the normal), as likGaussianDerivatives
        // forms it; at weight 1 the precision 1 / phi is also the scale's 1 / phi. The
        // normal's variance below the optimizer's tolerance is out of its support.
        const bool normal = plan.family == LIK_RUN_LINKED_NORMAL;
        double mu = eta;
        if (plan.throughLink && !linkedMean(plan, eta, &mu, v)) return false;
        const double variance = unit ? phi : phi / w;
        if (normal && plan.optimizerTolerance > variance) return false;
        const double precision = 1.0 / variance;
        const double ly = normal ? 0.0 : likClampedLog(y, epsilon);
        const double z = (normal ? y : ly) - mu;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(phi / w, epsilon);
        v->mean = mu;
        v->logDensity = -0.5 * (z * z * precision + LIK_LOG_2PI + lgVariance);
        if (!normal) v->logDensity -= ly;
        if (!plan.gradient) return true;
        const double inversePhi = unit ? precision : 1.0 / phi;
        v->dMu = z * precision;
        v->dPhi = (z * z * precision - 1.0) * (0.5 * inversePhi);
        if (!second) return true;
        v->dMuMu = -precision;
        v->dPhiPhi = -z * z * w * (inversePhi * inversePhi * inversePhi) + 0.5 * (inversePhi * inversePhi);
        v->dMuPhi = -z * precision * inversePhi;
        return true;
    }
    double mu;
    if (plan.throughLink) {
        if (!linkedMean(plan, eta, &mu, v)) return false;
    } else {
        mu = likGuardedExp(eta);
        if (engIsMissing(mu) || mu == 0.0) return false;
        v->x = v->x2 = mu;
    }
    v->mean = mu;
    if (plan.family == LIK_RUN_NEGATIVE_BINOMIAL) {
        // k = w / phi: at weight 1 the pass's 1 / phi. The derivatives by k turn into
        // those by phi with dk/dphi = -k / phi.
        if (!(mu >= LIK_SMALLEST_DERIVATIVE_MEAN)) return false;
        const double k = unit ? c.precision : w / phi;
        CountShapeTerms shape;
        if (!countShapeTerms(plan, c, y, k, unit, &shape)) return false;
        const double l1p = numLog1p(mu / k);
        v->logDensity = shape.logGammaSum - shape.logGammaShape + y * likClampedLog(mu / k, epsilon) - (k + y) * l1p;
        if (plan.withConstant) v->logDensity -= constant;
        if (!plan.gradient) return true;
        const double km = k + mu;
        v->dMu = y / mu - (k + y) / km;
        const double dk = shape.digammaGap - l1p + (mu - y) / km;
        v->dPhi = -dk * k / phi;
        if (!second) return true;
        v->dMuMu = -y / (mu * mu) + (k + y) / (km * km);
        const double kk = shape.trigammaSum - shape.trigammaShape + mu / (k * km) - (mu - y) / (km * km);
        const double muK = (y - mu) / (km * km);
        v->dPhiPhi = (kk * k * k + 2.0 * dk * k) / (phi * phi);
        v->dMuPhi = -muK * k / phi;
        return true;
    }
    if (plan.family == LIK_RUN_GAMMA) {
        const double s = phi * w;
        GammaShapeTerms shape;
        if (!gammaShapeTerms(plan, c, s, unit, &shape)) return false;
        const double ratio = y / mu;
        const double logTerm = likClampedLog(s * ratio, epsilon);
        v->logDensity = s * logTerm - s * ratio - shape.logGamma;
        if (plan.withConstant) v->logDensity -= constant;
        if (!plan.gradient) return true;
        v->dMu = s * (y / mu - 1.0) / mu;
        v->dPhi = w * (logTerm - shape.digamma - (ratio - 1.0));
        if (!second) return true;
        v->dMuMu = s / (mu * mu) - 2.0 * s * y / (mu * mu * mu);
        v->dPhiPhi = w * w * (1.0 / s - shape.trigamma);
        v->dMuPhi = w * (ratio - 1.0) / mu;
        return true;
    }
    if (plan.family == LIK_RUN_INVERSE_GAUSSIAN) {
        const double e = y - mu;
        const double g = e * e * w / (phi * y * mu * mu);
        v->logDensity = -0.5 * (g + (unit ? c.lgPhi : likClampedLog(phi / w, epsilon)));
        if (plan.withConstant) v->logDensity -= constant;
        if (!plan.gradient) return true;
        v->dMu = w * e / (phi * mu * mu * mu);
        v->dPhi = (g - 1.0) / (2.0 * phi);
        if (!second) return true;
        v->dMuMu = -w * (3.0 * y - 2.0 * mu) / (phi * mu * mu * mu * mu);
        v->dPhiPhi = (1.0 - 2.0 * g) / (2.0 * phi * phi);
        v->dMuPhi = -v->dMu / phi;
        return true;
    }
    // Weibull: out of the support below the tolerance, as the density case finds.
    if (phi < epsilon || y / mu < epsilon || phi * mu < epsilon) return false;
    const double r = likClampedLog(y / mu, epsilon) / phi;
    const double t = numExp(r);
    v->logDensity = -w * (r * (phi - 1.0) + t + likClampedLog(phi * mu, epsilon));
    if (!plan.gradient) return true;
    const double q = r * (1.0 - t) + 1.0;
    v->dMu = w * (t - 1.0) / (phi * mu);
    v->dPhi = -w * q / phi;
    if (!second) return true;
    const double dq = (-r * (1.0 - t) + r * r * t) / phi;
    v->dMuMu = -w * (t / (phi * phi) + (t - 1.0) / phi) / (mu * mu);
    v->dPhiPhi = -w * (dq * phi - q) / (phi * phi);
    v->dMuPhi = -w * (t * r + t - 1.0) / (phi * phi * mu);
    return true;
}

// One row, stored or packed (then without marks or leading ones), into sums and last:
// false, with nothing added, when it is not ordinary.
bool scaledRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values) || !inSupport(plan, values.y)) return false;
    const double y = values.y, w = values.w, nu = values.nu;
    const double constant = rowConstant(plan, y);

    double d1[LIK_RUN_COMPONENTS], dPhi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        ScaledValue v;
        if (!scaledValue(plan, c, eta, y, w, constant, &v) || engIsMissing(v.logDensity)) return false;
        // Through the link, as likStoreDerivatives: dmu/deta and d2mu/deta2 (mu on the
        // log link, 1 and 0 on the lognormal's identity link).
        const double x = v.x, wx = v.x2;
        last->eta[k] = eta;
        last->mean[k] = v.mean;
        last->d1[k] = d1[k] = x * v.dMu;
        last->dPhi[k] = dPhi[k] = v.dPhi;
        last->d2[k] = plan.hessian ? wx * v.dMu + x * x * v.dMuMu : 0.0;
        last->dPhiPhi[k] = v.dPhiPhi;
        last->dMuPhi[k] = x * v.dMuPhi;
        ws->logDensity[k] = v.logDensity;
        ws->logJoint[k] = c.logPrior + v.logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(plan, row, ws, nu, sums, last, &inverseSigma)) return false;
    if (plan.gradient) addRowGradient(plan, ws, row, nu, inverseSigma, d1, dPhi, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// E(t) of four arguments inside [LIK_EXP_UNDERFLOW, LANE_EXP_LARGEST]: the vector
// exponential, with no lane at 0.
Lanes laneExp(Lanes t)
{
    return hn::Exp(Tag(), t);
}

// A component's log density of four rows and its derivatives by the mean and the
// scale (the second ones in a Hessian pass): ScaledValue in the lanes.
struct LaneValue {
    Lanes logDensity, dMu, dPhi, dMuMu, dPhiPhi, dMuPhi;
    Lanes x, x2;  // dmu/deta and d2mu/deta2
};

// The negative binomial's values of four rows at the mean mu (countShapeTerms a row at a
// time): false when a lane's digamma difference or trigamma fails.
bool laneNegativeBinomial(const LikRunPlan& plan, const LikRunComponent& c, Lanes mu, Lanes y, Lanes w, Lanes constant,
                          bool unit, LaneValue* v)
{
    const Tag d;
    const Lanes phi = hn::Set(d, c.phi);
    // k = w / phi, which at weight 1 is the pass's 1 / phi to the bit.
    const Lanes k = hn::Div(w, phi);
    HWY_ALIGN double ys[kLanes], ks[kLanes];
    hn::Store(y, d, ys);
    hn::Store(k, d, ks);
    CountShapeTerms shape[kLanes];
    for (int64_t i = 0; i < kLanes; ++i)
        if (!countShapeTerms(plan, c, ys[i], ks[i], unit, &shape[i])) return false;
    const Lanes logGammaSum = byRow([&](int64_t i) { return shape[i].logGammaSum; });
    const Lanes logGammaShape = byRow([&](int64_t i) { return shape[i].logGammaShape; });
    const Lanes ratio = hn::Div(mu, k);
    const Lanes l1p = hn::Log1p(d, ratio);
    const Lanes kPlusY = hn::Add(k, y);
    v->logDensity = hn::Sub(hn::Add(hn::Sub(logGammaSum, logGammaShape), hn::Mul(y, clampedLog(plan, ratio))),
                            hn::Mul(kPlusY, l1p));
    if (plan.withConstant) v->logDensity = hn::Sub(v->logDensity, constant);
    if (!plan.gradient) return true;
    const Lanes digammaGap = byRow([&](int64_t i) { return shape[i].digammaGap; });
    const Lanes km = hn::Add(k, mu);
    v->dMu = hn::Sub(hn::Div(y, mu), hn::Div(kPlusY, km));
    const Lanes dk = hn::Add(hn::Sub(digammaGap, l1p), hn::Div(hn::Sub(mu, y), km));
    v->dPhi = hn::Div(hn::Mul(hn::Neg(dk), k), phi);
    if (!plan.hessian) return true;
    const Lanes trigammaSum = byRow([&](int64_t i) { return shape[i].trigammaSum; });
    const Lanes trigammaShape = byRow([&](int64_t i) { return shape[i].trigammaShape; });
    const Lanes km2 = hn::Mul(km, km);
    v->dMuMu = hn::Add(hn::Div(hn::Neg(y), hn::Mul(mu, mu)), hn::Div(kPlusY, km2));
    const Lanes kk = hn::Sub(hn::Add(hn::Sub(trigammaSum, trigammaShape), hn::Div(mu, hn::Mul(k, km))),
                             hn::Div(hn::Sub(mu, y), km2));
    const Lanes muK = hn::Div(hn::Sub(y, mu), km2);
    v->dPhiPhi = hn::Div(hn::Add(hn::Mul(hn::Mul(kk, k), k), hn::Mul(hn::Mul(hn::Set(d, 2.0), dk), k)),
                         hn::Mul(phi, phi));
    v->dMuPhi = hn::Div(hn::Mul(hn::Neg(muK), k), phi);
    return true;
}

// linkedMean of four rows: false where laneLink does not take them.
bool laneLinkedMean(const LikRunPlan& plan, Lanes eta, Lanes* mu, LaneValue* v)
{
    LaneLink link;
    if (!laneLink(plan, eta, &link)) return false;
    *mu = link.mu;
    v->x = link.x;
    v->x2 = link.x2;
    return true;
}

// A component's values of four rows at eta: false when a lane is not for the lanes (see
// the top of the file). unit: every weight is 1. mu: the means.
bool laneValue(const LikRunPlan& plan, const LikRunComponent& c, Lanes eta, Lanes y, Lanes w, Lanes ly,
               Lanes constant, bool unit, Lanes* mu, LaneValue* v)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0), half = hn::Set(d, 0.5), two = hn::Set(d, 2.0);
    const Lanes phi = hn::Set(d, c.phi);
    const bool second = plan.hessian;
    if (plan.family == LIK_RUN_LOGNORMAL || plan.family == LIK_RUN_LINKED_NORMAL) {
        // The normal kernel of lg y less lg y (of y itself for the normal); the normal
        // lanes check a variance against the optimizer's tolerance, which a lognormal row
        // need not clear: such a group goes a row at a time (the normal's unit variance
        // the plan checks). The scale's 1 / phi is the pass's whatever the weight.
        const bool lognormal = plan.family == LIK_RUN_LOGNORMAL;
        *mu = eta;
        if (plan.throughLink && !laneLinkedMean(plan, eta, mu, v)) return false;
        LaneNormal normal;
        if (!laneNormal(plan, c, lognormal ? ly : y, w, *mu, plan.weightAt >= 0, &normal)) return false;
        const Lanes z = normal.e, precision = normal.precision, inversePhi = hn::Set(d, c.precision);
        v->logDensity = lognormal ? hn::Sub(normal.logDensity, ly) : normal.logDensity;
        v->dMu = hn::Mul(z, precision);
        v->dPhi = hn::Mul(hn::Sub(hn::Mul(hn::Mul(z, z), precision), one), hn::Set(d, 0.5 * c.precision));
        if (!second) return true;
        v->dMuMu = hn::Neg(precision);
        v->dPhiPhi = hn::Add(hn::Mul(hn::Mul(hn::Mul(hn::Neg(z), z), w), hn::Set(d, c.precision * c.precision * c.precision)),
                             hn::Set(d, 0.5 * (c.precision * c.precision)));
        v->dMuPhi = hn::Mul(hn::Mul(hn::Neg(z), precision), inversePhi);
        return true;
    }
    if (plan.throughLink) {
        if (!laneLinkedMean(plan, eta, mu, v)) return false;
    } else {
        if (!allWithin(eta, LIK_EXP_UNDERFLOW, LANE_EXP_LARGEST)) return false;
        *mu = laneExp(eta);
        v->x = v->x2 = *mu;
    }
    const Lanes m = *mu;
    if (plan.family == LIK_RUN_NEGATIVE_BINOMIAL) {
        if (!hn::AllTrue(d, hn::Ge(m, hn::Set(d, LIK_SMALLEST_DERIVATIVE_MEAN)))) return false;
        return laneNegativeBinomial(plan, c, m, y, w, constant, unit, v);
    }
    if (plan.family == LIK_RUN_GAMMA) {
        // The shape s = phi w (phi at weight 1) and its special functions, the pass's
        // where every weight is 1, else a row at a time.
        const Lanes s = hn::Mul(phi, w);
        Lanes logGamma = hn::Set(d, c.logGammaShape), psi = hn::Set(d, c.digammaShape);
        Lanes psi1 = hn::Set(d, c.trigammaShape);
        if (!unit) {
            HWY_ALIGN double ss[kLanes], ws[kLanes];
            hn::Store(s, d, ss);
            hn::Store(w, d, ws);
            GammaShapeTerms shape[kLanes];
            for (int64_t i = 0; i < kLanes; ++i)
                if (!gammaShapeTerms(plan, c, ss[i], ws[i] == 1.0, &shape[i])) return false;
            logGamma = byRow([&](int64_t i) { return shape[i].logGamma; });
            psi = byRow([&](int64_t i) { return shape[i].digamma; });
            psi1 = byRow([&](int64_t i) { return shape[i].trigamma; });
        }
        const Lanes ratio = hn::Div(y, m);
        const Lanes logTerm = clampedLog(plan, hn::Mul(s, ratio));
        v->logDensity = hn::Sub(hn::Sub(hn::Mul(s, logTerm), hn::Mul(s, ratio)), logGamma);
        if (plan.withConstant) v->logDensity = hn::Sub(v->logDensity, constant);
        const Lanes ratioLess1 = hn::Sub(ratio, one);
        v->dMu = hn::Div(hn::Mul(s, ratioLess1), m);
        v->dPhi = hn::Mul(w, hn::Sub(hn::Sub(logTerm, psi), ratioLess1));
        if (!second) return true;
        const Lanes mu2 = hn::Mul(m, m);
        v->dMuMu = hn::Sub(hn::Div(s, mu2), hn::Div(hn::Mul(hn::Mul(two, s), y), hn::Mul(mu2, m)));
        v->dPhiPhi = hn::Mul(hn::Mul(w, w), hn::Sub(hn::Div(one, s), psi1));
        v->dMuPhi = hn::Div(hn::Mul(w, ratioLess1), m);
        return true;
    }
    if (plan.family == LIK_RUN_INVERSE_GAUSSIAN) {
        const Lanes e = hn::Sub(y, m);
        const Lanes mu2 = hn::Mul(hn::Mul(phi, m), m);
        const Lanes g = hn::Div(hn::Mul(hn::Mul(e, e), w), hn::Mul(hn::Mul(hn::Mul(phi, y), m), m));
        Lanes lgVariance = hn::Set(d, c.lgPhi);
        if (!unit) {
            const auto atOne = hn::Eq(w, one);
            lgVariance = hn::IfThenElse(atOne, lgVariance, clampedLog(plan, hn::Div(phi, w)));
        }
        v->logDensity = hn::Mul(hn::Neg(half), hn::Add(g, lgVariance));
        if (plan.withConstant) v->logDensity = hn::Sub(v->logDensity, constant);
        v->dMu = hn::Div(hn::Mul(w, e), hn::Mul(mu2, m));
        v->dPhi = hn::Div(hn::Sub(g, one), hn::Set(d, 2.0 * c.phi));
        if (!second) return true;
        const Lanes spread = hn::Sub(hn::Mul(hn::Set(d, 3.0), y), hn::Mul(two, m));
        v->dMuMu = hn::Div(hn::Mul(hn::Neg(w), spread), hn::Mul(hn::Mul(mu2, m), m));
        v->dPhiPhi = hn::Div(hn::Sub(one, hn::Mul(two, g)), hn::Set(d, 2.0 * c.phi * c.phi));
        v->dMuPhi = hn::Div(hn::Neg(v->dMu), phi);
        return true;
    }
    // Weibull, inside its support in every lane, and e^r inside the vector exponential's range.
    const Lanes epsilon = hn::Set(d, plan.epsilon);
    const Lanes ratio = hn::Div(y, m), scaledMean = hn::Mul(phi, m);
    if (c.phi < plan.epsilon || !hn::AllTrue(d, hn::And(hn::Ge(ratio, epsilon), hn::Ge(scaledMean, epsilon)))) return false;
    const Lanes r = hn::Div(clampedLog(plan, ratio), phi);
    if (!allWithin(r, LIK_EXP_UNDERFLOW, LANE_EXP_LARGEST)) return false;
    const Lanes t = laneExp(r);
    const Lanes inner = hn::Add(hn::Add(hn::Mul(r, hn::Set(d, c.phi - 1.0)), t), clampedLog(plan, scaledMean));
    const Lanes minusW = hn::Neg(w);
    v->logDensity = hn::Mul(minusW, inner);
    const Lanes oneLessT = hn::Sub(one, t), tLess1 = hn::Sub(t, one);
    const Lanes q = hn::Add(hn::Mul(r, oneLessT), one);
    v->dMu = hn::Div(hn::Mul(w, tLess1), scaledMean);
    v->dPhi = hn::Div(hn::Mul(minusW, q), phi);
    if (!second) return true;
    const Lanes phi2 = hn::Set(d, c.phi * c.phi);
    const Lanes dq = hn::Div(hn::Add(hn::Mul(hn::Neg(r), oneLessT), hn::Mul(hn::Mul(r, r), t)), phi);
    v->dMuMu = hn::Div(hn::Mul(minusW, hn::Add(hn::Div(t, phi2), hn::Div(tLess1, phi))), hn::Mul(m, m));
    v->dPhiPhi = hn::Div(hn::Mul(minusW, hn::Sub(hn::Mul(dq, phi), q)), phi2);
    v->dMuPhi = hn::Div(hn::Mul(minusW, hn::Sub(hn::Add(hn::Mul(t, r), t), one)), hn::Mul(phi2, m));
    return true;
}

// Four rows in the lanes, their values in v: false, having added nothing, when a row is
// not ordinary or a value is not for the lanes.
bool scaledLanes(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums, ScaledLaneRows* v)
{
    const Tag d;
    const int32_t K = plan.K;
    const Lanes one = hn::Set(d, 1.0);
    Lanes y, w;
    Lanes& nu = v->nu;
    if (!gatherRowValues(plan, rows, width, &y, &nu, &w)) return false;
    // Responses in the support (counts at or above 0; positive normal numbers, whose
    // vector logarithm is the scalar one's but for rounding).
    const bool counts = plan.family == LIK_RUN_NEGATIVE_BINOMIAL;
    if (plan.family != LIK_RUN_LINKED_NORMAL && !hn::AllTrue(d, hn::Ge(y, hn::Set(d, counts ? 0.0 : DBL_MIN))))
        return false;
    const bool unit = plan.weightAt < 0 || hn::AllTrue(d, hn::Eq(w, one));
    // lg y of the lognormal and the gamma's constant; the inverse Gaussian's constant.
    const bool needsLog = plan.family == LIK_RUN_LOGNORMAL || (plan.withConstant && plan.family == LIK_RUN_GAMMA);
    const Lanes ly = needsLog ? clampedLog(plan, y) : hn::Zero(d);
    Lanes constant = ly;
    if (plan.withConstant && plan.family == LIK_RUN_INVERSE_GAUSSIAN)
        constant = hn::Mul(hn::Set(d, 0.5), hn::Add(hn::Mul(hn::Set(d, 3.0), laneLog(y)), hn::Set(d, LIK_LOG_2PI)));
    if (plan.withConstant && counts) {
        HWY_ALIGN double ys[kLanes];
        hn::Store(y, d, ys);
        constant = byRow([&](int64_t i) { return rowConstant(plan, ys[i]); });
    }

    Lanes* x = v->x;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, x + c.sumAt, rows, width);
        if (!allFinite(eta)) return false;
        Lanes mu = one;
        const Lanes zero = hn::Zero(d);
        // The lognormal's identity link: dmu/deta = 1, d2mu/deta2 = 0 (other links set their own).
        LaneValue value{zero, zero, zero, zero, zero, zero, one, zero};
        if (!laneValue(plan, c, eta, y, w, ly, constant, unit, &mu, &value)) return false;
        logDensity[k] = value.logDensity;
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
        if (!plan.gradient) continue;
        // Through the link, as likStoreDerivatives.
        if (!setScaledLaneDerivatives(plan, k, value.x, value.x2, value.dMu, value.dPhi, value.dMuMu, value.dPhiPhi,
                                      value.dMuPhi, v))
            return false;
    }

    return addScaledLaneRows(plan, rows, width, logDensity, lambda, sums, v);
}
#endif

}  // namespace

int64_t likScaledRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                         LikRunSums* sums, LikRunRow* last)
{
    return takeRows(plan, ws, rows, count, width, sums, last, scaledRow, RUN_GROUP_KERNEL(scaledLaneGroup<scaledLanes>));
}

int64_t likScaledHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                                const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                                LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last, scaledHessianRowOf<scaledRow>,
                           RUN_GROUP_KERNEL(scaledLaneHessianGroup<scaledLanes>));
}

VARNIX_VARIANT_END
