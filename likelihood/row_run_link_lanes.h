// The links of the count and scaled runs that go through their link
// (LikRunPlan::throughLink): a component's mean mu = h(eta) and the derivatives
// dmu/deta and d2mu/deta2 of one row (linkValue) or, in the full build, of four rows in
// the lanes (laneLink).
//
// A row's values come from the link functions themselves (likelihood/links.h), so that
// a run agrees with the general path. The lanes reproduce their formulas in the same
// order with the vector exponential and logarithm:
//   identity:                   mu = eta,                 x = 1,       x2 = 0
//   log:                        mu = E(eta),              x = mu,      x2 = mu
//   logit:                      mu = 1 / (1 + E(-eta)) (E(eta) / (1 + E(eta)) at or below 0),
//                               x = mu (1 - mu),          x2 = x (1 - 2 mu)
//   complementary log-log:      a = E(eta), b = E(-a),    mu = 1 - b,  x = a b,  x2 = a b (1 - a)
//   log-log:                    a = E(-eta),              mu = E(-a),  x = a mu, x2 = a mu (a - 1)
//   power p:                    mu = E(lg(eta) / p),      x = mu / (p eta),
//                               x2 = mu / (eta^2 p) (1 / p - 1)
//   reciprocal:                 mu = 1 / eta,             x = -mu mu,  x2 = (2 mu / eta) / eta
//   reciprocal square:          r = sqrt(eta), mu = 1 / r, x = -mu^3 / 2, x2 = 3 mu^5 / 4
//   probit:                     mu = Phi(eta),            x = phi(eta),  x2 = -x eta
// (x = dmu/deta, x2 = d2mu/deta2, E the guarded exponential, lg the clamped logarithm,
// Phi and phi the standard normal distribution function and density of
// likelihood/normal_lanes.h).
//
// A row is ordinary for a run only where these are the plain formulas: a mean above
// epsilon (and below 1 - epsilon for the binomial and binary, whose log density takes
// lg(1 - mu)), a power link's predictor above epsilon (the reciprocal link's as well in
// the lanes, its square root above epsilon on the reciprocal-square link, where the
// link functions have no inverse below), and in the lanes every exponent
// inside the range of the vector exponential. Elsewhere (a negative mean on the
// identity link, a probability of 1 or more on the log link) the general path takes the
// row, and the run ends there. The lanes take no row that linkValue would not take.
//
// For the files compiled in both builds alone, like likelihood/row_run_lanes.h.
#pragma once
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/links.h"
#include "likelihood/normal_lanes.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace runs {

// Whether the family's mean is inside the range where its log density takes plain
// logarithms.
inline bool probabilityFamily(const LikRunPlan& plan)
{
    return plan.family == LIK_RUN_BINOMIAL || plan.family == LIK_RUN_BINARY;
}

// A component's mean and its derivatives by the predictor.
struct LinkValue {
    double mu = 0.0, x = 0.0, x2 = 0.0;
};

// The values at eta of one row, x2 only in a Hessian pass (else 0): false when the row
// is not ordinary for a run.
inline bool linkValue(const LikRunPlan& plan, double eta, LinkValue* v)
{
    const double epsilon = plan.epsilon;
    if (plan.link == LINK_POWER && !(eta > epsilon)) return false;
    const double mu = likInverseLink(plan.linkModel, eta, epsilon);
    if (engIsMissing(mu) || !(mu > epsilon) || (probabilityFamily(plan) && !(1.0 - mu > epsilon))) return false;
    const double x = likInverseLinkDerivative(plan.linkModel, mu, eta, epsilon);
    const double x2 = plan.hessian ? likInverseLinkSecondDerivative(plan.linkModel, mu, eta, epsilon) : 0.0;
    if (!std::isfinite(x) || !std::isfinite(x2)) return false;
    *v = LinkValue{mu, x, x2};
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
struct LaneLink {
    Lanes mu, x, x2;
};

// linkValue of four rows at their finite eta: false when a row is not ordinary or an
// exponent lies outside the vector exponential's range.
inline bool laneLink(const LikRunPlan& plan, Lanes eta, LaneLink* v)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0), epsilon = hn::Set(d, plan.epsilon);
    Lanes mu, x, x2 = hn::Zero(d);
    switch (plan.link) {
    case LINK_IDENTITY:
        mu = eta;
        x = one;
        break;
    case LINK_LOG:
        if (!insideExpRange(eta)) return false;
        mu = guardedExp(eta);
        x = x2 = mu;
        break;
    case LINK_LOGIT:
        mu = laneLogistic(eta);
        x = hn::Mul(mu, hn::Sub(one, mu));
        x2 = hn::Mul(x, hn::Sub(one, hn::Mul(hn::Set(d, 2.0), mu)));
        break;
    case LINK_CLOGLOG: {
        if (!insideExpRange(eta)) return false;
        const Lanes a = guardedExp(eta);
        const Lanes b = guardedExp(hn::Neg(a));
        mu = hn::Sub(one, b);
        x = hn::Mul(a, b);
        x2 = hn::Mul(x, hn::Sub(one, a));
        break;
    }
    case LINK_LOGLOG: {
        const Lanes minusEta = hn::Neg(eta);
        if (!insideExpRange(minusEta)) return false;
        const Lanes a = guardedExp(minusEta);
        mu = guardedExp(hn::Neg(a));
        x = hn::Mul(a, mu);
        x2 = hn::Mul(x, hn::Sub(a, one));
        break;
    }
    case LINK_PROBIT:
        if (!insideNormalRange(eta)) return false;
        mu = laneNormalCdf(eta);
        x = laneNormalDensity(eta);
        x2 = hn::Mul(hn::Neg(x), eta);
        break;
    case LINK_POWER: {
        // The logarithm sees only predictors above epsilon, where lg is the logarithm.
        if (!hn::AllTrue(d, hn::Gt(eta, epsilon))) return false;
        const Lanes power = hn::Set(d, plan.linkPower);
        const Lanes t = hn::Div(laneLog(eta), power);
        if (!insideExpRange(t)) return false;
        mu = guardedExp(t);
        x = hn::Div(mu, hn::Mul(power, eta));
        // Only a Hessian pass forms eta^2, which overflows for a predictor the other
        // passes take.
        if (plan.hessian)
            x2 = hn::Mul(hn::Div(mu, hn::Mul(hn::Mul(eta, eta), power)), hn::Set(d, 1.0 / plan.linkPower - 1.0));
        break;
    }
    case LINK_RECIPROCAL:
        // A predictor at or below epsilon has no mean, or a negative one.
        if (!hn::AllTrue(d, hn::Gt(eta, epsilon))) return false;
        mu = hn::Div(one, eta);
        x = hn::Mul(hn::Neg(mu), mu);
        x2 = hn::Div(hn::Div(hn::Mul(hn::Set(d, 2.0), mu), eta), eta);
        break;
    case LINK_RECIPROCAL_SQUARE: {
        if (!hn::AllTrue(d, hn::Gt(eta, hn::Zero(d)))) return false;
        const Lanes root = hn::Sqrt(eta);
        if (!hn::AllTrue(d, hn::Gt(root, epsilon))) return false;
        mu = hn::Div(one, root);
        x = hn::Mul(hn::Mul(hn::Mul(hn::Set(d, -0.5), mu), mu), mu);
        const Lanes mu2 = hn::Mul(mu, mu);
        x2 = hn::Mul(hn::Mul(hn::Mul(hn::Set(d, 0.75), mu2), mu2), mu);
        break;
    }
    default: return false;
    }
    if (!hn::AllTrue(d, hn::Gt(mu, epsilon))) return false;
    if (probabilityFamily(plan) && !hn::AllTrue(d, hn::Gt(hn::Sub(one, mu), epsilon))) return false;
    if (!plan.hessian) x2 = hn::Zero(d);
    if (!allFinite(x) || !allFinite(x2)) return false;
    *v = LaneLink{mu, x, x2};
    return true;
}
#endif

}  // namespace runs

VARNIX_VARIANT_END
