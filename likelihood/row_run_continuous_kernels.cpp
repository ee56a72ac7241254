// The two builds of the kernel of a run of rows of the families of likPlanContinuousRun
// (likelihood/row_runs.h): mixtures of t, folded normal, beta, beta-binomial and
// generalized Poisson regressions on the links of likRunLink.
//
// Per row and component k, with eta = x.beta_k, w the weight, phi = phi_k, lg the
// clamped logarithm and the mean mu = h(eta) by the link (eta; the guarded exponential
// E(eta); the logistic; through the other links with their derivatives as the link
// functions form them, runs::linkValue, in the lanes runs::laneLink, which take only
// means above epsilon), the log density and its derivatives by mu and phi in the forms
// of the density cases (continuous.cpp, counts.cpp), in their order of operations:
//   t:    g = nu phi / w, e = y - mu, s = e^2 + g,
//         log f = C - (lg g + log pi) / 2 - (nu + 1) / 2 lg(1 + e^2 / g),
//         C = lgamma((nu + 1) / 2) - lgamma(nu / 2), h = (nu + 1) e^2 / s,
//         dMu = (nu + 1) e / s, dPhi = (h - 1) / (2 phi)
//   folded normal: v = phi / w, A = -(y - mu)^2 / (2 v), B = -(y + mu)^2 / (2 v),
//         log f = -log(2 pi) / 2 - lg(v) / 2 + log(e^A + e^B) (from the larger of A and B),
//         p_A, p_B = e^A, e^B over their sum, dMu = (y (p_A - p_B) - mu) / v,
//         dPhi = (-1/2 - p_A A - p_B B) / phi
//   beta: a = phi / w, log f = lgamma(a) - lgamma(a mu) - lgamma(a (1 - mu))
//         + (a mu - 1) lg y + (a (1 - mu) - 1) lg(1 - y),
//         dMu = a (lg y - lg(1 - y) + psi(a (1 - mu)) - psi(a mu)),
//         dPhi = (mu (lg y + psi(a (1 - mu)) - psi(a mu)) + (1 - mu) lg(1 - y) + psi(a) - psi(a (1 - mu))) / w
//   generalized Poisson: t = e^-phi / w, u = mu - y, b = mu - (1 - t) u,
//         log f = lg(mu t) - b - lgamma(y + 1) + (y - 1) lg b, c = 1 - (y - 1) / b,
//         dMu = 1 / mu - t c, dPhi = -1 + t u c
//   beta-binomial rows (at their trials n, its values log gammas, digamma differences
//         and trigammas all through) take the density case itself a row at a time, and
//         so do the generic build's folded normal rows; the full build's folded normal
//         lanes form the case's log-add-exp of the two exponents themselves
// and, in a Hessian pass, the cases' second derivatives. Through the link as
// likStoreDerivatives forms it: d1 = (dmu/deta) dMu, d2 = (d2mu/deta2) dMu +
// (dmu/deta)^2 dMuMu and (dmu/deta) dMuPhi, with dmu/deta and d2mu/deta2 1 and 0 on the
// identity link, mu on the log link, mu (1 - mu) and mu (1 - mu) (1 - 2 mu) on the logit
// link (on these three links a mean of any sign: a beta mean outside (0, 1) fails its
// log gammas, a generalized Poisson mean of 0 takes lg's continuation as the case does,
// and a negative one, or a negative b, is out of the case's support); then the mixture and gradient terms of the other scaled families. At weight 1
// the t's lg(nu phi), the folded normal's lg(phi), the beta's lgamma(phi) and psi'(phi)
// are the pass's (the plan's), and the generalized Poisson's e^-phi at every weight; a row's
// lgamma(y + 1) is worked out once for all its components.
//
// A row is not ordinary, ends the run and goes to the general path, which decides what
// it is, when a value is missing or not finite, a mean on the log link underflows to 0
// or is missing, a mean through another link is not above epsilon or has none, a
// generalized Poisson row is out of the support, a log density or derivative is not finite, one of the beta's log
// gammas, digamma differences or trigammas fails (the density case's out-of-support
// and failure paths) or a density case taken itself fails or finds the row out of the
// support.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with Highway's vector exponential, logarithm and log1p in place
// of numExp, numLog (the logarithm of lg) and numLog1p: a group goes into the lanes when
// every value is finite, every weight positive, every predictor of the log link inside
// the range of the vector exponential and every log density and derivative finite (the
// folded normal's in the lanes, from the exponential of the smaller exponent against
// the larger);
// otherwise its rows are taken one at a time. The beta's log gammas, digamma differences
// and trigammas of a mu and a (1 - mu), the generalized Poisson's lgamma(y + 1) and the
// beta-binomial's density case, which have no vector function, are worked out a row at a
// time in the lanes; the rest in the lanes.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/workers.h"
#include "host/missing.h"
#include "host/model_spec.h"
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

// A component's values of a row: its mean, dmu/deta and d2mu/deta2, and its log density
// with the derivatives of the density case by the mean and the scale (the second ones in
// a Hessian pass).
struct ContinuousValue {
    double mean = 0.0, slope = 0.0, curve = 0.0;
    DensityValue f;
};

// The mean at eta by the plan's link and its derivatives dmu/deta, d2mu/deta2, as
// likInverseLink and its derivatives form them: false for a missing mean, one that
// underflows to 0 on the log link, or one through another link that linkValue refuses.
bool meanAt(const LikRunPlan& plan, double eta, ContinuousValue* v)
{
    if (plan.throughLink) {
        LinkValue link;
        if (!linkValue(plan, eta, &link)) return false;
        v->mean = link.mu;
        v->slope = link.x;
        v->curve = link.x2;
        return true;
    }
    if (plan.link == LINK_LOG) {
        const double mu = likGuardedExp(eta);
        if (engIsMissing(mu) || mu == 0.0) return false;
        v->mean = v->slope = v->curve = mu;
        return true;
    }
    if (plan.link == LINK_LOGIT) {
        const double mu = likLogistic(eta);
        if (engIsMissing(mu)) return false;
        v->mean = mu;
        v->slope = mu * (1.0 - mu);
        v->curve = mu * (1.0 - mu) * (1.0 - 2.0 * mu);
        return true;
    }
    v->mean = eta;
    v->slope = 1.0;
    v->curve = 0.0;
    return true;
}

// What a row shares among its components: its response, weight and whether that is 1,
// its trials, the beta's lg y and lg(1 - y), the generalized Poisson's lgamma(y + 1).
struct RowShared {
    double y, w;
    bool unit;
    double n, ly, l1y, logFactorial;
};

// The t's values at the mean v->mean.
void tValue(const LikRunPlan& plan, const LikRunComponent& c, const RowShared& r, ContinuousValue* v)
{
    const double nu = plan.degrees, phi = c.phi;
    const double g = nu * phi / r.w;
    const double e = r.y - v->mean;
    const double s = e * e + g;
    const double lgG = r.unit ? c.unitTerm : likClampedLog(g, plan.epsilon);
    DensityValue& f = v->f;
    f.logDensity = plan.tConstant - 0.5 * (lgG + LIK_LOG_PI) -
                   ((nu + 1.0) / 2.0) * likClampedLog(1.0 + e * e / g, plan.epsilon);
    if (!plan.gradient) return;
    const double h = (nu + 1.0) * e * e / s;
    f.dMu = (nu + 1.0) * e / s;
    f.dPhi = (h - 1.0) / (2.0 * phi);
    if (!plan.hessian) return;
    const double dh = -h * g / (phi * s);
    f.dMuMu = (nu + 1.0) * (e * e - g) / (s * s);
    f.dPhiPhi = dh / (2.0 * phi) - (h - 1.0) / (2.0 * phi * phi);
    f.dMuPhi = -(nu + 1.0) * e * g / (phi * s * s);
}

// The values at the mean v->mean of the family's density case (the plan's): the folded
// normal's, which forms log(e^A + e^B) and its derivatives from the larger exponent, and
// the beta-binomial's; false when it fails or finds the row out of the support.
bool caseValue(const LikRunPlan& plan, const LikRunComponent& c, const RowShared& r, ContinuousValue* v)
{
    const DensityArgs a = caseArgs(plan, &c, r.y, r.n, r.w, v->mean);
    return plan.densityCase(a, &v->f) == 0 && !v->f.outOfSupport;
}

// What the beta takes of a row a row at a time at precision a and mean mu: lgamma(a),
// lgamma(a mu), lgamma(a (1 - mu)), in a gradient pass psi(a (1 - mu)) - psi(a mu) and
// psi(a) - psi(a (1 - mu)), in a Hessian pass psi'(a), psi'(a mu), psi'(a (1 - mu)); at
// weight 1 lgamma(a) and psi'(a) are the pass's. For a row (V double) or four (V the
// lanes).
template <class V>
struct BetaSpecials {
    V lgA, lgMu, lgNu, gapMu, gapA, tA, tMu, tNu;
};

// A row's BetaSpecials: false where the case leaves the support (a log gamma fails) or
// fails (a digamma difference or trigamma does).
bool betaSpecials(const LikRunPlan& plan, const LikRunComponent& c, double prec, double mu, bool unit,
                  BetaSpecials<double>* t)
{
    *t = BetaSpecials<double>{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    t->lgA = unit ? c.logGammaShape : numLogGamma(prec);
    t->lgMu = numLogGamma(prec * mu);
    t->lgNu = numLogGamma(prec * (1.0 - mu));
    if (t->lgA == NUM_LOG_GAMMA_FAILURE || t->lgMu == NUM_LOG_GAMMA_FAILURE || t->lgNu == NUM_LOG_GAMMA_FAILURE)
        return false;
    if (!plan.gradient) return true;
    if (!likDigammaDifference(prec * (1.0 - mu), prec * mu, &t->gapMu) ||
        !likDigammaDifference(prec, prec * (1.0 - mu), &t->gapA))
        return false;
    if (!plan.hessian) return true;
    t->tA = c.trigammaShape;
    return (unit || likTrigamma(prec, &t->tA)) && likTrigamma(prec * mu, &t->tMu) &&
           likTrigamma(prec * (1.0 - mu), &t->tNu);
}

// The beta's log density and derivatives at precision prec and mean mu from its special
// functions, in the case's forms, into v: for a row (V double, Value DensityValue) and
// for four rows (V the lanes).
template <class V, class Value>
void betaForms(const LikRunPlan& plan, V prec, V mu, V w, V ly, V l1y, const BetaSpecials<V>& t, Value* v)
{
    const V one = constant(V(), 1.0), zero = constant(V(), 0.0);
    const V complement = one - mu;
    v->logDensity = t.lgA - t.lgMu - t.lgNu + (prec * mu - one) * ly + (prec * complement - one) * l1y;
    if (!plan.gradient) return;
    const V slope = ly - l1y + t.gapMu;
    v->dMu = prec * slope;
    v->dPhi = (mu * (ly + t.gapMu) + complement * l1y + t.gapA) / w;
    if (!plan.hessian) return;
    v->dMuMu = zero - prec * prec * (t.tMu + t.tNu);
    v->dPhiPhi = (t.tA - mu * mu * t.tMu - complement * complement * t.tNu) / (w * w);
    v->dMuPhi = slope / w + prec * (complement * t.tNu - mu * t.tMu) / w;
}

// The beta's values at the mean v->mean: false as betaSpecials.
bool betaValue(const LikRunPlan& plan, const LikRunComponent& c, const RowShared& r, ContinuousValue* v)
{
    const double prec = c.phi / r.w;
    BetaSpecials<double> t;
    if (!betaSpecials(plan, c, prec, v->mean, r.unit, &t)) return false;
    betaForms(plan, prec, v->mean, r.w, r.ly, r.l1y, t, &v->f);
    return true;
}

// The generalized Poisson's second derivatives from t, u, b and c, in the case's forms:
// for a row (V double) and for four rows (V the lanes).
template <class V, class Value>
void generalizedPoissonSecond(V mu, V y, V t, V u, V b, V c, Value* f)
{
    const V one = constant(V(), 1.0), yLess1 = y - one;
    f->dMuMu = constant(V(), -1.0) / (mu * mu) - yLess1 * t * t / (b * b);
    f->dPhiPhi = constant(V(), 0.0) - t * u * c - yLess1 * t * t * u * u / (b * b);
    f->dMuPhi = t * c + yLess1 * t * t * u / (b * b);
}

// The generalized Poisson's values at the mean v->mean: false where the case finds the
// row out of the support.
bool generalizedPoissonValue(const LikRunPlan& plan, const LikRunComponent& c, const RowShared& r, ContinuousValue* v)
{
    const double mu = v->mean, y = r.y;
    const double t = c.unitTerm / r.w;
    const double u = mu - y;
    const double b = mu - (1.0 - t) * u;
    if (likGeneralizedPoissonOutside(mu, b)) return false;
    DensityValue& f = v->f;
    f.logDensity = likClampedLog(mu * t, plan.epsilon) - b - r.logFactorial + (y - 1.0) * likClampedLog(b, plan.epsilon);
    if (!plan.gradient) return true;
    const double cb = 1.0 - (y - 1.0) / b;
    f.dMu = 1.0 / mu - t * cb;
    f.dPhi = -1.0 + t * u * cb;
    if (plan.hessian) generalizedPoissonSecond(mu, y, t, u, b, cb, &f);
    return true;
}

// The component's values at eta for a row: false when the row is not ordinary for it.
bool continuousValue(const LikRunPlan& plan, const LikRunComponent& c, double eta, const RowShared& r, ContinuousValue* v)
{
    if (!meanAt(plan, eta, v)) return false;
    if (plan.family == LIK_RUN_T) tValue(plan, c, r, v);
    else if (plan.family == LIK_RUN_GENERALIZED_POISSON) {
        if (!generalizedPoissonValue(plan, c, r, v)) return false;
    } else if (plan.family == LIK_RUN_FOLDED_NORMAL || plan.family == LIK_RUN_BETA_BINOMIAL) {
        if (!caseValue(plan, c, r, v)) return false;
    } else if (!betaValue(plan, c, r, v)) {
        return false;
    }
    const DensityValue& f = v->f;
    return std::isfinite(f.logDensity) && std::isfinite(f.dMu) && std::isfinite(f.dPhi) && std::isfinite(f.dMuMu) &&
           std::isfinite(f.dPhiPhi) && std::isfinite(f.dMuPhi);
}

// One row, stored or packed (then without marks or leading ones), into sums and last:
// false, with nothing added, when it is not ordinary.
bool continuousRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values) || !std::isfinite(values.y) || !std::isfinite(values.w) || !std::isfinite(values.nu))
        return false;
    if (!std::isfinite(values.n)) return false;
    RowShared shared{values.y, values.w, values.w == 1.0, values.n, 0.0, 0.0, 0.0};
    if (plan.family == LIK_RUN_BETA) {
        shared.ly = likClampedLog(values.y, plan.epsilon);
        shared.l1y = likClampedLog(1.0 - values.y, plan.epsilon);
    }
    if (plan.family == LIK_RUN_GENERALIZED_POISSON) shared.logFactorial = numLogGamma(values.y + 1.0);

    double d1[LIK_RUN_COMPONENTS], dPhi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (c.pointMass) {
            if (!pointMassRow(plan, k, row, values.y, ws, d1)) return false;
            continue;
        }
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        ContinuousValue v;
        if (!std::isfinite(eta) || !continuousValue(plan, c, eta, shared, &v)) return false;
        last->eta[k] = eta;
        last->mean[k] = v.mean;
        const DensityValue& f = v.f;
        last->d1[k] = d1[k] = v.slope * f.dMu;
        last->dPhi[k] = dPhi[k] = f.dPhi;
        last->d2[k] = plan.hessian ? v.curve * f.dMu + v.slope * v.slope * f.dMuMu : 0.0;
        last->dPhiPhi[k] = f.dPhiPhi;
        last->dMuPhi[k] = v.slope * f.dMuPhi;
        ws->logDensity[k] = f.logDensity;
        ws->logJoint[k] = c.logPrior + f.logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(plan, row, ws, values.nu, sums, last, &inverseSigma)) return false;
    if (plan.gradient) addRowGradient(plan, ws, row, values.nu, inverseSigma, d1, dPhi, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// A component's values of four rows (ContinuousValue in the lanes).
struct LaneDensity {
    Lanes logDensity, dMu, dPhi, dMuMu, dPhiPhi, dMuPhi;
};
struct LaneValue {
    Lanes mean, slope, curve;
    LaneDensity f;
};

// What four rows share among their components (RowShared in the lanes): every weight
// is 1 in unit.
struct LaneShared {
    Lanes y, w, n, ly, l1y, logFactorial;
    bool unit;
};

// The means of four rows at eta by the plan's link and their derivatives: false when a
// predictor of the log link lies outside the vector exponential's range.
bool laneMean(const LikRunPlan& plan, Lanes eta, LaneValue* v)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0);
    if (plan.throughLink) {
        LaneLink link;
        if (!laneLink(plan, eta, &link)) return false;
        v->mean = link.mu;
        v->slope = link.x;
        v->curve = link.x2;
        return true;
    }
    if (plan.link == LINK_LOG) {
        if (!allWithin(eta, LIK_EXP_UNDERFLOW, LANE_EXP_LARGEST)) return false;
        v->mean = v->slope = v->curve = hn::Exp(d, eta);
        return true;
    }
    if (plan.link == LINK_LOGIT) {
        const Lanes mu = laneLogistic(eta);
        v->mean = mu;
        v->slope = hn::Mul(mu, hn::Sub(one, mu));
        v->curve = hn::Mul(v->slope, hn::Sub(one, hn::Mul(hn::Set(d, 2.0), mu)));
        return true;
    }
    v->mean = eta;
    v->slope = one;
    v->curve = hn::Zero(d);
    return true;
}

void laneT(const LikRunPlan& plan, const LikRunComponent& c, const LaneShared& r, LaneValue* v)
{
    const Tag d;
    const double nu = plan.degrees;
    const Lanes phi = hn::Set(d, c.phi), nuPlus1 = hn::Set(d, nu + 1.0), one = hn::Set(d, 1.0);
    const Lanes g = r.unit ? hn::Set(d, nu * c.phi) : hn::Div(hn::Set(d, nu * c.phi), r.w);
    const Lanes e = hn::Sub(r.y, v->mean);
    const Lanes e2 = hn::Mul(e, e);
    const Lanes s = hn::Add(e2, g);
    const Lanes lgG = r.unit ? hn::Set(d, c.unitTerm) : clampedLog(plan, g);
    const Lanes tail = clampedLog(plan, hn::Add(one, hn::Div(e2, g)));
    LaneDensity& f = v->f;
    const Lanes scaleTerm = hn::Mul(hn::Set(d, 0.5), hn::Add(lgG, hn::Set(d, LIK_LOG_PI)));
    f.logDensity = hn::Sub(hn::Sub(hn::Set(d, plan.tConstant), scaleTerm),
                            hn::Mul(hn::Set(d, (nu + 1.0) / 2.0), tail));
    if (!plan.gradient) return;
    const Lanes h = hn::Div(hn::Mul(hn::Mul(nuPlus1, e), e), s);
    f.dMu = hn::Div(hn::Mul(nuPlus1, e), s);
    f.dPhi = hn::Div(hn::Sub(h, one), hn::Set(d, 2.0 * c.phi));
    if (!plan.hessian) return;
    const Lanes s2 = hn::Mul(s, s);
    const Lanes dh = hn::Div(hn::Mul(hn::Neg(h), g), hn::Mul(phi, s));
    f.dMuMu = hn::Div(hn::Mul(nuPlus1, hn::Sub(e2, g)), s2);
    f.dPhiPhi = hn::Sub(hn::Div(dh, hn::Set(d, 2.0 * c.phi)), hn::Div(hn::Sub(h, one), hn::Set(d, 2.0 * c.phi * c.phi)));
    f.dMuPhi = hn::Div(hn::Mul(hn::Mul(hn::Neg(nuPlus1), e), g), hn::Mul(hn::Mul(phi, s), s));
}

// The folded normal's second derivatives of four rows from p_A, p_B, A - B,
// s = p_A A + p_B B and dMu, in the case's forms.
void laneFoldedSecond(Lanes y, Lanes var, Lanes phi, Lanes pa, Lanes pb, Lanes spread, Lanes s, LaneDensity* f)
{
    const Lanes one = constant(Lanes(), 1.0), two = constant(Lanes(), 2.0), four = constant(Lanes(), 4.0);
    f->dMuMu = (four * y * y * pa * pb / var - one) / var;
    f->dPhiPhi = (pa * pb * spread * spread + two * s + constant(Lanes(), 0.5)) / (phi * phi);
    f->dMuPhi = constant(Lanes(), -2.0) * y * pa * pb * spread / (phi * var) - f->dMu / phi;
}

// The folded normal's values of four rows: one exponential, of the smaller exponent
// against the larger; false when an exponent is not finite.
bool laneFolded(const LikRunPlan& plan, const LikRunComponent& c, const LaneShared& r, LaneValue* v)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0), phi = hn::Set(d, c.phi), mu = v->mean;
    const Lanes var = r.unit ? phi : hn::Div(phi, r.w);
    const Lanes twiceVar = hn::Mul(hn::Set(d, 2.0), var);
    const Lanes below = hn::Sub(r.y, mu), above = hn::Add(r.y, mu);
    const Lanes ea = hn::Div(hn::Mul(hn::Neg(below), below), twiceVar);
    const Lanes eb = hn::Div(hn::Mul(hn::Neg(above), above), twiceVar);
    if (!allFinite(ea) || !allFinite(eb)) return false;
    const Lanes lgVar = r.unit ? hn::Set(d, c.lgPhi) : clampedLog(plan, var);
    const auto aOnTop = hn::Ge(ea, eb);
    const Lanes top = hn::IfThenElse(aOnTop, ea, eb), bottom = hn::IfThenElse(aOnTop, eb, ea);
    // The guarded exponential: 0 below the underflow bound, as numExp gives, and no
    // argument far below the vector exponential's range.
    const Lanes rest = guardedExp(hn::Sub(bottom, top));
    // log(e^A + e^B) as numLogAddExp forms it: log 2 above equal exponents.
    const Lanes added = hn::IfThenElse(hn::Eq(ea, eb), hn::Set(d, std::numbers::ln2), hn::Log1p(d, rest));
    LaneDensity& f = v->f;
    f.logDensity = hn::Add(hn::Sub(hn::Set(d, -LIK_HALF_LOG_2PI), hn::Mul(hn::Set(d, 0.5), lgVar)), hn::Add(top, added));
    if (!plan.gradient) return true;
    const Lanes ra = hn::IfThenElse(aOnTop, one, rest), rb = hn::IfThenElse(aOnTop, rest, one);
    const Lanes total = hn::Add(ra, rb);
    const Lanes pa = hn::Div(ra, total), pb = hn::Div(rb, total);
    const Lanes s = hn::Add(hn::Mul(pa, ea), hn::Mul(pb, eb));
    f.dMu = hn::Div(hn::Sub(hn::Mul(r.y, hn::Sub(pa, pb)), mu), var);
    f.dPhi = hn::Div(hn::Sub(hn::Set(d, -0.5), s), phi);
    if (plan.hessian) laneFoldedSecond(r.y, var, phi, pa, pb, hn::Sub(ea, eb), s, &f);
    return true;
}

// The values of four rows of the family's density case (caseValue a row at a time):
// false when it fails or finds a row out of the support.
bool laneByCase(const LikRunPlan& plan, const LikRunComponent& c, const LaneShared& r, LaneValue* v)
{
    const Tag d;
    HWY_ALIGN double ys[kLanes], ns[kLanes], ws[kLanes], mus[kLanes];
    hn::Store(r.y, d, ys);
    hn::Store(r.n, d, ns);
    hn::Store(r.w, d, ws);
    hn::Store(v->mean, d, mus);
    ContinuousValue values[kLanes];
    for (int64_t i = 0; i < kLanes; ++i) {
        values[i].mean = mus[i];
        const RowShared row{ys[i], ws[i], ws[i] == 1.0, ns[i], 0.0, 0.0, 0.0};
        if (!caseValue(plan, c, row, &values[i])) return false;
    }
    const auto lane = [&](double DensityValue::* field) { return byRow([&](int64_t i) { return values[i].f.*field; }); };
    v->f = LaneDensity{lane(&DensityValue::logDensity), lane(&DensityValue::dMu),     lane(&DensityValue::dPhi),
                       lane(&DensityValue::dMuMu),      lane(&DensityValue::dPhiPhi), lane(&DensityValue::dMuPhi)};
    return true;
}

// The generalized Poisson's values of four rows: false where a row is out of the
// support (likGeneralizedPoissonOutside: a negative mean or b).
bool laneGeneralizedPoisson(const LikRunPlan& plan, const LikRunComponent& c, const LaneShared& r, LaneValue* v)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0), zero = hn::Zero(d), mu = v->mean;
    const Lanes t = r.unit ? hn::Set(d, c.unitTerm) : hn::Div(hn::Set(d, c.unitTerm), r.w);
    const Lanes u = hn::Sub(mu, r.y);
    const Lanes b = hn::Sub(mu, hn::Mul(hn::Sub(one, t), u));
    if (!hn::AllFalse(d, hn::Or(hn::Lt(mu, zero), hn::Lt(b, zero)))) return false;
    const Lanes yLess1 = hn::Sub(r.y, one);
    LaneDensity& f = v->f;
    f.logDensity = hn::Add(hn::Sub(hn::Sub(clampedLog(plan, hn::Mul(mu, t)), b), r.logFactorial),
                           hn::Mul(yLess1, clampedLog(plan, b)));
    if (!plan.gradient) return true;
    const Lanes cb = hn::Sub(one, hn::Div(yLess1, b));
    f.dMu = hn::Sub(hn::Div(one, mu), hn::Mul(t, cb));
    f.dPhi = hn::Add(hn::Set(d, -1.0), hn::Mul(hn::Mul(t, u), cb));
    if (plan.hessian) generalizedPoissonSecond(mu, r.y, t, u, b, cb, &f);
    return true;
}

// The beta's values of four rows: its special functions a row at a time
// (betaSpecials), the rest in the lanes; false as betaSpecials.
bool laneBeta(const LikRunPlan& plan, const LikRunComponent& c, const LaneShared& r, LaneValue* v)
{
    const Tag d;
    const Lanes prec = hn::Div(hn::Set(d, c.phi), r.w);
    HWY_ALIGN double precs[kLanes], mus[kLanes], ws[kLanes];
    hn::Store(prec, d, precs);
    hn::Store(v->mean, d, mus);
    hn::Store(r.w, d, ws);
    BetaSpecials<double> t[kLanes];
    for (int64_t i = 0; i < kLanes; ++i)
        if (!betaSpecials(plan, c, precs[i], mus[i], ws[i] == 1.0, &t[i])) return false;
    const auto lane = [&](double BetaSpecials<double>::* field) { return byRow([&](int64_t i) { return t[i].*field; }); };
    using S = BetaSpecials<double>;
    const BetaSpecials<Lanes> specials{lane(&S::lgA), lane(&S::lgMu), lane(&S::lgNu), lane(&S::gapMu),
                                       lane(&S::gapA), lane(&S::tA),  lane(&S::tMu),  lane(&S::tNu)};
    betaForms(plan, prec, v->mean, r.w, r.ly, r.l1y, specials, &v->f);
    return true;
}

// Four rows in the lanes, their values in v: false, having added nothing, when a row is
// not ordinary or a value is not for the lanes.
bool continuousLanes(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums, ScaledLaneRows* v)
{
    const Tag d;
    const int32_t K = plan.K;
    const Lanes one = hn::Set(d, 1.0), zero = hn::Zero(d);
    LaneShared shared;
    if (!gatherRowValues(plan, rows, width, &shared.y, &v->nu, &shared.w)) return false;
    shared.unit = plan.weightAt < 0 || hn::AllTrue(d, hn::Eq(shared.w, one));
    shared.ly = shared.l1y = shared.logFactorial = zero;
    if (!gatherTrials(plan, rows, width, &shared.n)) return false;
    if (plan.family == LIK_RUN_GENERALIZED_POISSON) {
        HWY_ALIGN double ys[kLanes];
        hn::Store(shared.y, d, ys);
        shared.logFactorial = byRow([&](int64_t i) { return numLogGamma(ys[i] + 1.0); });
    }
    if (plan.family == LIK_RUN_BETA) {
        shared.ly = clampedLog(plan, shared.y);
        shared.l1y = clampedLog(plan, hn::Sub(one, shared.y));
        // The continuation of lg leaves the double range for a response far out.
        if (!allFinite(shared.ly) || !allFinite(shared.l1y)) return false;
    }

    Lanes* x = v->x;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (c.pointMass) {
            if (!pointMassLanes(plan, c, rows, width, shared.y, &logDensity[k], &lambda[k])) return false;
            continue;
        }
        const Lanes eta = laneDot(c, x + c.sumAt, rows, width);
        LaneValue value{zero, zero, zero, {zero, zero, zero, zero, zero, zero}};
        if (!allFinite(eta) || !laneMean(plan, eta, &value)) return false;
        if (plan.family == LIK_RUN_T) laneT(plan, c, shared, &value);
        else if (plan.family == LIK_RUN_GENERALIZED_POISSON) {
            if (!laneGeneralizedPoisson(plan, c, shared, &value)) return false;
        } else if (plan.family == LIK_RUN_FOLDED_NORMAL) {
            if (!laneFolded(plan, c, shared, &value)) return false;
        } else if (plan.family == LIK_RUN_BETA_BINOMIAL) {
            if (!laneByCase(plan, c, shared, &value)) return false;
        } else if (!laneBeta(plan, c, shared, &value)) {
            return false;
        }
        const LaneDensity& f = value.f;
        logDensity[k] = f.logDensity;
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(logDensity[k]) || !allFinite(lambda[k])) return false;
        if (!plan.gradient) continue;
        if (!setScaledLaneDerivatives(plan, k, value.slope, value.curve, f.dMu, f.dPhi, f.dMuMu, f.dPhiPhi, f.dMuPhi, v))
            return false;
    }

    return addScaledLaneRows(plan, rows, width, logDensity, lambda, sums, v);
}
#endif

}  // namespace

int64_t likContinuousRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                             int64_t width, LikRunSums* sums, LikRunRow* last)
{
    return takeRows(plan, ws, rows, count, width, sums, last, continuousRow,
                    RUN_GROUP_KERNEL(scaledLaneGroup<continuousLanes>));
}

int64_t likContinuousHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                                    const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                                    LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last,
                           scaledHessianRowOf<continuousRow>,
                           RUN_GROUP_KERNEL(scaledLaneHessianGroup<continuousLanes>));
}

VARNIX_VARIANT_END
