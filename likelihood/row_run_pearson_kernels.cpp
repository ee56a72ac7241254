// The two builds of the kernel of a run of the Pearson pass (likelihood/row_run_pearson.h).
//
// Per row, with one response y, the weight w, the frequency nu and the trials n (when
// the model uses them), the predicted moments of the mixture as scrPredictMoments forms
// them, in its order of operations: for each component k, eta_k = x.beta_k, its mean
// mu_k = h(eta_k) by the link, its expected response E_k and its variance S_k by the
// family (likVariance's forms):
//   normal:             E = mu,                      S = phi_k
//   Poisson:            E = mu,                      S = E
//   binomial, binary:   E = mu,                      S = E (1 - E), per trial / n (binomial)
//   zero-truncated Poisson: t = E(-mu) - 1, E = -mu / t (|t| above epsilon),
//                       S = E (1 - E E(-mu))
//   geometric:          E = mu,                      S = E + E^2
//   exponential:        E = mu,                      S = E^2
//   gamma:              E = mu,                      S = E^2 / phi_k
//   inverse Gaussian:   E = mu,                      S = E^3 phi_k
//   negative binomial:  E = mu,                      S = E + phi_k E^2
//   lognormal:          E = E(mu + phi_k / 2),       S = E^2 (E(phi_k) - 1)
//   Weibull:            E = mu E(lgamma(1 + phi_k)), S = E(lgamma(2 phi_k + 1)) mu^2 - E^2
//   t:                  E = mu,                      S = nu / (nu - 2) phi_k
//   folded normal:      E = E(-mu^2 / (2 phi_k)) sqrt(2 phi_k / pi) + mu (1 - 2 Phi(-mu / sqrt(phi_k))),
//                       S = mu^2 + phi_k - E^2
//   beta:               E = mu,                      S = E (1 - E) / (1 + phi_k)
//   generalized Poisson: E = mu,                     S = E / E(-2 phi_k)
//   beta-binomial:      E = mu,                      S = E (1 - E) (1 + (n - 1) / (1 + phi_k)) / n
//                                                    (0 for n <= 0)
//   binomial cluster:   E = mu + (1 - mu) pi_0 (component 0), (1 - mu) pi_0 (component 1),
//                                                    S = E (1 - E) / n (0 for n <= 0)
//   truncated normal, lognormal, exponential, zero-truncated negative binomial:
//                       E and S of likTruncatedMoments (the window's moments, as the
//                       predicted moments take them)
// (E the guarded exponential, Phi the standard normal distribution function; the
// factors of the scale alone come with the plan), then on
// the response scale m := E n, S := S n^2 with trials; the mixture's
//   M = sum_k pi_k m_k,  V = sum_k pi_k (m_k^2 + S_k) - M^2  (a single component: m, S),
//   V := V (1 / w),
// and the row's term (y - M)^2 / V, times nu when the rows carry a frequency. A family
// whose variance takes E^2 sees only |E| below LIK_HUGE_MEAN. A binomial or binary mean
// outside [0, 1] (on the identity or log link) is not ordinary for a run: the general
// path takes that row.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential and logarithm of the Highway library
// in place of numExp and numLog (the links other than the identity, log and logit through
// the link lanes); its terms are summed in the lanes, so its sum differs from the generic
// one in the last bits (the folded normal's Phi is that of likelihood/normal_lanes.h,
// which agrees with numNormalCdf to a few ulps; so are the truncated normal's Phi and
// phi at its bounds, in the lanes where the window's mass and its variance's ratio to
// phi_k are not small and every bound's standardized value lies below
// NUM_MILLS_THRESHOLD in magnitude or far on the side away from a window whose other
// bound is near (laneTruncatedNormal), a row at a time in the
// general path's form otherwise; the other truncated families' moments are formed a row
// at a time in the lanes, in that form). A group goes into the lanes when all
// its values are finite, every weight positive, every exponent inside the range of the
// vector exponential (the folded normal's -mu / sqrt(phi_k) inside the range of the
// lanes' Phi), the link lanes take its predictors and no variance is 0; otherwise its
// rows are taken one at a time, and a row that is not ordinary ends the run there.
#include <cmath>

#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/links.h"
#include "likelihood/normal_lanes.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_link_lanes.h"
#include "likelihood/row_run_pearson.h"
#include "likelihood/variance.h"
#include "likelihood/variants.h"
#include "numeric/normal.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// Whether the family's variance takes the square of the expected response, which it
// sees only below LIK_HUGE_MEAN in magnitude (the beta's E (1 - E) as well, whose mean
// leaves (0, 1) on the links other than the logit).
bool squaresMean(LikRunFamily family)
{
    switch (family) {
    case LIK_RUN_BETA:
    case LIK_RUN_GEOMETRIC:
    case LIK_RUN_EXPONENTIAL:
    case LIK_RUN_GAMMA:
    case LIK_RUN_NEGATIVE_BINOMIAL:
    case LIK_RUN_LOGNORMAL:
    case LIK_RUN_WEIBULL:
    case LIK_RUN_FOLDED_NORMAL: return true;
    default: return false;
    }
}

// Component k's variance at its expected response E and mean mu, before the trials'
// per-trial scale: the family's variance function (the binomial and binary E (1 - E)),
// of one row (V double) or of four (V the lanes); tail is the zero-truncated Poisson's
// E(-mu). The beta-binomial's, which takes the trials, is betaBinomialVariance.
template <class V>
V familyVariance(const LikPearsonPlan& p, int32_t k, V E, V mu, V tail)
{
    const V phi = constant(V(), p.run.c[k].phi);
    switch (p.run.family) {
    case LIK_RUN_T: return constant(V(), p.factor[k]);
    case LIK_RUN_FOLDED_NORMAL: return mu * mu + phi - E * E;
    case LIK_RUN_BETA: return E * (constant(V(), 1.0) - E) / constant(V(), p.factor[k]);
    case LIK_RUN_GENERALIZED_POISSON: return E / constant(V(), p.factor[k]);
    case LIK_RUN_NORMAL: return phi;
    case LIK_RUN_POISSON: return E;
    case LIK_RUN_GEOMETRIC: return E + E * E;
    case LIK_RUN_EXPONENTIAL: return E * E;
    case LIK_RUN_GAMMA: return E * E / phi;
    case LIK_RUN_INVERSE_GAUSSIAN: return E * E * E * phi;
    case LIK_RUN_NEGATIVE_BINOMIAL: return E + phi * E * E;
    case LIK_RUN_LOGNORMAL: return E * E * constant(V(), p.factor[k]);
    case LIK_RUN_WEIBULL: return constant(V(), p.factor[k]) * mu * mu - E * E;
    case LIK_RUN_TRUNCATED_POISSON: return E * (constant(V(), 1.0) - E * tail);
    default: return E * (constant(V(), 1.0) - E);
    }
}

// The binomial cluster's success probability of component k at the shared mean mu, of
// one row (V double) or of four (V the lanes).
template <class V>
V clusterMean(const LikPearsonPlan& p, int32_t k, V mu)
{
    const V rest = (constant(V(), 1.0) - mu) * constant(V(), p.run.c[0].prior);
    return k == 0 ? mu + rest : rest;
}

// The folded normal's expected response at its mean mu as the predicted moments form
// it, of one row: missing where the exponential is.
double foldedMean(const LikPearsonPlan& p, int32_t k, double mu)
{
    const double phi = p.run.c[k].phi;
    const double e = likGuardedExp(-mu * mu / (2.0 * phi));
    if (engIsMissing(e)) return MISSING_DOT;
    return e * p.shift[k] + mu * (1.0 - 2.0 * numNormalCdf(-mu / p.factor[k]));
}

// The beta-binomial's variance at E with n trials, of one row (1 / n^2 of the response
// scale's): 0 for n <= 0; 1 + phi_k is the plan's factor. The lanes form it in
// laneMoments.
double betaBinomialVariance(const LikPearsonPlan& p, int32_t k, double E, double n)
{
    if (n <= 0.0) return 0.0;
    return E * (1.0 - E) * (1.0 + (n - 1.0) / p.factor[k]) / n;
}

// The component's mean at eta by the link: missing for a missing eta and where the
// inverse link cannot be formed.
double componentMean(const LikPearsonPlan& p, double eta)
{
    switch (p.run.link) {
    case LINK_IDENTITY: return eta;
    case LINK_LOG: return likGuardedExp(eta);
    case LINK_LOGIT: return likLogistic(eta);
    default: return std::isnan(eta) ? MISSING_DOT : likInverseLink(p.run.linkModel, eta, p.run.epsilon);
    }
}

// A truncated component's expected response and variance at its mean mu, from the
// window of the first block's statement: false when one of them is missing.
bool truncatedMoments(const LikPearsonPlan& p, int32_t k, double mu, double* E, double* S)
{
    const ModelRecord* model = p.run.linkModel;
    const double* scale = likScaledFamily(p.run.family) ? &p.run.c[k].phi : nullptr;
    VARNIX_VARIANT::likTruncatedMoments(model, mu, scale, p.run.epsilon, E, S);
    return std::isfinite(*E) && std::isfinite(*S);
}

// Component k's expected response and variance at its mean mu, before the trials' scale:
// false when one of them is not a finite number the predicted moments would use.
bool componentMoments(const LikPearsonPlan& p, int32_t k, double mu, double n, double* E, double* S)
{
    double e = mu, tail = 0.0;
    if (p.run.family == LIK_RUN_LOGNORMAL) {
        e = likGuardedExp(mu + p.shift[k]);
    } else if (p.run.family == LIK_RUN_WEIBULL) {
        e = mu * p.shift[k];
    } else if (p.run.family == LIK_RUN_TRUNCATED_POISSON) {
        tail = likGuardedExp(-mu);
        const double t = tail - 1.0;
        if (engIsMissing(tail) || !(std::fabs(t) > p.run.epsilon)) return false;
        e = -mu / t;
    } else if (p.run.family == LIK_RUN_FOLDED_NORMAL) {
        e = foldedMean(p, k, mu);
    } else if (likTruncatedFamily(p.run.family)) {
        return truncatedMoments(p, k, mu, E, S);
    } else if (p.run.family == LIK_RUN_BINOMIAL_CLUSTER) {
        e = clusterMean(p, k, mu);
    }
    if (!std::isfinite(e) || (squaresMean(p.run.family) && !(std::fabs(e) < LIK_HUGE_MEAN))) return false;
    double v = p.run.family == LIK_RUN_BETA_BINOMIAL ? betaBinomialVariance(p, k, e, n) : familyVariance(p, k, e, mu, tail);
    if (p.perTrial) v = n <= 0.0 ? 0.0 : v / n;
    *E = e;
    *S = v;
    return std::isfinite(v);
}

// One row, stored or packed (then without marks or leading ones): its term added to
// *sum; false, with nothing added, when it is not ordinary.
bool pearsonRow(const LikPearsonPlan& p, const uint8_t* row, double* sum)
{
    const LikRunPlan& plan = p.run;
    const RowValues values = rowValues(plan, row);
    const double y = values.y, w = values.w, nu = values.nu, n = values.n;
    if (!std::isfinite(y) || (p.levelized && y < 0.0)) return false;
    if (!std::isfinite(w) || !(w > 0.0) || !std::isfinite(nu) || !std::isfinite(n)) return false;

    double M = 0.0, V = 0.0;
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double mu = componentMean(p, rowDot(row, c, c.meanParams));
        double m, S;
        if (!std::isfinite(mu) || (probabilityFamily(plan) && !(mu >= 0.0 && mu <= 1.0))) return false;
        if (!componentMoments(p, k, mu, n, &m, &S)) return false;
        if (plan.trialsAt >= 0) {
            m = m * n;
            S = S * (n * n);
        }
        if (plan.K == 1) {
            M = m;
            V = S;
            continue;
        }
        if (c.prior != 0.0) M = m * c.prior + M;
        V += c.prior * (m * m + S);
    }
    if (plan.K > 1) V -= M * M;
    if (w != 1.0) V = V * (1.0 / w);
    if (!std::isfinite(M) || !std::isfinite(V) || V == 0.0) return false;
    const double r = y - M;
    double term = r * r / V;
    if (plan.frequencyAt >= 0) term *= nu;
    if (!std::isfinite(term)) return false;
    *sum += term;
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// The means of four rows at their finite eta by the link: false when an exponent lies
// outside the vector exponential's range, the link lanes do not take a row or a
// binomial or binary mean lies outside [0, 1].
bool laneMean(const LikPearsonPlan& p, Lanes eta, Lanes* mu)
{
    const Tag d;
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    switch (p.run.link) {
    case LINK_IDENTITY:
        *mu = eta;
        return !probabilityFamily(p.run) || hn::AllTrue(d, hn::And(hn::Ge(eta, zero), hn::Le(eta, one)));
    case LINK_LOG:
        if (!insideExpRange(eta)) return false;
        *mu = guardedExp(eta);
        return !probabilityFamily(p.run) || hn::AllTrue(d, hn::Le(*mu, one));
    case LINK_LOGIT:
        *mu = laneLogistic(eta);
        return true;
    default: {
        LaneLink v;
        if (!laneLink(p.run, eta, &v)) return false;
        *mu = v.mu;
        return true;
    }
    }
}

// A bound of four rows' truncated normal windows: its standardized value z = (bound -
// mu) / s and Phi(z), 1 - Phi(z) = Phi(-z) and phi(z) by the lanes' functions.
struct LaneBound {
    Lanes z, cdf, survival, density;
};

// A bound far on the side away from the window counts for the window's values only
// through tails below Phi(-NUM_MILLS_THRESHOLD) while the other bound lies within this
// many deviations of the mean on the window's side: there the lanes' tails (which
// differ from the general path's Mills ratio by more ulps) change the window's values
// by far less than an ulp.
constexpr double LANE_NEAR_BOUND = 3.0;

// The least mass of a window, and the least ratio of its variance to phi, whose moments
// the lanes form. Below them the bounds' few-ulp differences between the lanes' normal
// functions and the general path's grow by the cancellation in Phi(zb) - Phi(za) or in
// 1 + spread - shift^2 (narrow or off-centre windows, a bound well inside the mass on one
// side: the builds parted by tens to thousands of ulps there); at or above them they agree
// within a few. A window above one bound at the mean has mass 1/2 and ratio 1 - 2/pi.
constexpr double LANE_LEAST_MASS = 0.5;
constexpr double LANE_LEAST_FACTOR = 0.3;

// The bound's z of four rows.
Lanes laneStandardized(double bound, Lanes mu, Lanes s)
{
    return hn::Div(hn::Sub(hn::Set(Tag(), bound), mu), s);
}

// The normal functions at z, taken at z clamped to the lanes' range (beyond it they are
// 0 and 1 in doubles, as the general path gives them).
LaneBound laneBoundAt(Lanes z)
{
    const Tag d;
    const Lanes largest = hn::Set(d, LANE_NORMAL_LARGEST);
    const Lanes inside = hn::Min(hn::Max(z, hn::Neg(largest)), largest);
    LaneBound b{z, {}, {}, laneNormalDensity(inside)};
    laneNormalTails(inside, &b.cdf, &b.survival);
    return b;
}

// The truncated normal's expected response and variance of four rows at their means,
// in likTruncatedMoments' forms and order with the lanes' normal functions (s = sqrt
// phi_k the plan's factor; the windows the lanes take, of mass at least a half, are
// those where it takes the textbook forms): false where a bound's z is not below LIK_NORMAL_ARGUMENT_LIMIT
// (the general path forms no moments there), a row's window has mass below
// LANE_LEAST_MASS or a variance below LANE_LEAST_FACTOR phi, or a bound's z lies at or
// beyond NUM_MILLS_THRESHOLD in magnitude (where the general path takes the tail from the
// Mills ratio), unless it lies on the far side of a window whose other bound is near
// (LANE_NEAR_BOUND); such groups take the general path's form a row at a time.
bool laneTruncatedNormal(const LikPearsonPlan& p, int32_t k, Lanes mu, Lanes* E, Lanes* S)
{
    const Tag d;
    const ModelSpec& spec = p.run.linkModel->spec;
    const bool lower = !std::isnan(spec.truncLower), upper = !std::isnan(spec.truncUpper);
    const Lanes s = hn::Set(d, p.factor[k]), phi = hn::Set(d, p.run.c[k].phi);
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const Lanes tail = hn::Set(d, NUM_MILLS_THRESHOLD), near = hn::Set(d, LANE_NEAR_BOUND);
    const Lanes limit = hn::Set(d, LIK_NORMAL_ARGUMENT_LIMIT);
    const Lanes za = lower ? laneStandardized(spec.truncLower, mu, s) : zero;
    const Lanes zb = upper ? laneStandardized(spec.truncUpper, mu, s) : zero;
    // The general path forms no normal functions at or beyond the limit (nor at a z that
    // is not a number): such a row is not ordinary.
    if (!hn::AllTrue(d, hn::And(hn::Lt(za, limit), hn::Lt(zb, limit)))) return false;
    // A window with one bound is all on one side of it: the bound may lie anywhere on the
    // far side.
    if (lower && !hn::AllTrue(d, hn::Lt(za, tail))) return false;
    if (upper && !hn::AllTrue(d, hn::Gt(zb, hn::Neg(tail)))) return false;
    if (lower && upper) {
        const auto lowerTaken = hn::Or(hn::Gt(za, hn::Neg(tail)), hn::Gt(zb, hn::Neg(near)));
        const auto upperTaken = hn::Or(hn::Lt(zb, tail), hn::Lt(za, near));
        if (!hn::AllTrue(d, hn::And(lowerTaken, upperTaken))) return false;
    }
    const LaneBound a = lower ? laneBoundAt(za) : LaneBound{}, b = upper ? laneBoundAt(zb) : LaneBound{};
    Lanes mass, factor;
    if (lower && upper) {
        mass = hn::IfThenElse(hn::Gt(a.z, zero), hn::Sub(a.survival, b.survival), hn::Sub(b.cdf, a.cdf));
        if (!hn::AllTrue(d, hn::Ne(mass, zero))) return false;
        const Lanes gap = hn::Sub(a.density, b.density);
        const Lanes shift = hn::Div(gap, mass);
        *E = hn::Add(mu, hn::Div(hn::Mul(s, gap), mass));
        const Lanes spread = hn::Div(hn::Sub(hn::Mul(a.z, a.density), hn::Mul(b.z, b.density)), mass);
        factor = hn::Sub(hn::Add(one, spread), hn::Mul(shift, shift));
    } else if (lower) {
        mass = a.survival;
        if (!hn::AllTrue(d, hn::Ne(mass, zero))) return false;
        const Lanes lambda = hn::Div(a.density, a.survival);
        *E = hn::Add(mu, hn::Div(hn::Mul(s, a.density), a.survival));
        factor = hn::Sub(one, hn::Mul(lambda, hn::Sub(lambda, a.z)));
    } else {
        mass = b.cdf;
        if (!hn::AllTrue(d, hn::Ne(mass, zero))) return false;
        const Lanes ratio = hn::Div(b.density, b.cdf);
        *E = hn::Sub(mu, hn::Div(hn::Mul(s, b.density), b.cdf));
        factor = hn::Sub(hn::Sub(one, hn::Mul(b.z, ratio)), hn::Mul(ratio, ratio));
    }
    // Where the window's mass is small its bounds' few-ulp differences between the lanes'
    // normal functions and the general path's are large parts of it, and where the
    // variance is a small part of phi the factor's terms cancel: such groups take the
    // general path's form a row at a time.
    const auto conditioned = hn::And(hn::Ge(mass, hn::Set(d, LANE_LEAST_MASS)), hn::Ge(factor, hn::Set(d, LANE_LEAST_FACTOR)));
    if (!hn::AllTrue(d, conditioned)) return false;
    *S = hn::Mul(phi, factor);
    return allFinite(*E) && allFinite(*S);
}

// componentMoments of four rows: false when a value is not finite, an exponent lies
// outside the vector exponential's range or a squared mean would be too large.
bool laneMoments(const LikPearsonPlan& p, int32_t k, Lanes mu, Lanes n, Lanes* E, Lanes* S)
{
    const Tag d;
    if (p.run.family == LIK_RUN_TRUNCATED_NORMAL && laneTruncatedNormal(p, k, mu, E, S)) return true;
    if (likTruncatedFamily(p.run.family)) {
        // The window's moments a row at a time, in the lanes.
        HWY_ALIGN double mus[kLanes];
        hn::Store(mu, d, mus);
        double e[kLanes], v[kLanes];
        for (int64_t i = 0; i < kLanes; ++i)
            if (!truncatedMoments(p, k, mus[i], &e[i], &v[i])) return false;
        *E = byRow([&](int64_t i) { return e[i]; });
        *S = byRow([&](int64_t i) { return v[i]; });
        return true;
    }
    Lanes e = mu, tail = hn::Zero(d);
    if (p.run.family == LIK_RUN_LOGNORMAL) {
        const Lanes t = hn::Add(mu, hn::Set(d, p.shift[k]));
        if (!insideExpRange(t)) return false;
        e = guardedExp(t);
    } else if (p.run.family == LIK_RUN_WEIBULL) {
        e = hn::Mul(mu, hn::Set(d, p.shift[k]));
    } else if (p.run.family == LIK_RUN_TRUNCATED_POISSON) {
        const Lanes minusMu = hn::Neg(mu);
        if (!insideExpRange(minusMu)) return false;
        tail = guardedExp(minusMu);
        const Lanes t = hn::Sub(tail, hn::Set(d, 1.0));
        if (!hn::AllTrue(d, hn::Gt(hn::Abs(t), hn::Set(d, p.run.epsilon)))) return false;
        e = hn::Div(minusMu, t);
    } else if (p.run.family == LIK_RUN_BINOMIAL_CLUSTER) {
        e = clusterMean(p, k, mu);
    } else if (p.run.family == LIK_RUN_FOLDED_NORMAL) {
        const Lanes z = hn::Div(hn::Neg(mu), hn::Set(d, p.factor[k]));
        if (!insideNormalRange(z)) return false;
        const Lanes x = hn::Div(hn::Mul(hn::Neg(mu), mu), hn::Set(d, 2.0 * p.run.c[k].phi));
        const Lanes cdf = laneNormalCdf(z);
        e = hn::Add(hn::Mul(guardedExp(x), hn::Set(d, p.shift[k])),
                    hn::Mul(mu, hn::Sub(hn::Set(d, 1.0), hn::Mul(hn::Set(d, 2.0), cdf))));
    }
    if (!allFinite(e)) return false;
    if (squaresMean(p.run.family) && !hn::AllTrue(d, hn::Lt(hn::Abs(e), hn::Set(d, LIK_HUGE_MEAN)))) return false;
    Lanes v;
    if (p.run.family == LIK_RUN_BETA_BINOMIAL) {
        // The division sees 1 in the lanes without trials, never 0.
        const Lanes one = hn::Set(d, 1.0);
        const auto none = hn::Le(n, hn::Zero(d));
        const Lanes trials = hn::IfThenElse(none, one, n);
        const Lanes spread = hn::Add(one, hn::Div(hn::Sub(trials, one), hn::Set(d, p.factor[k])));
        v = hn::IfThenZeroElse(none, hn::Div(hn::Mul(hn::Mul(e, hn::Sub(one, e)), spread), trials));
    } else {
        v = familyVariance(p, k, e, mu, tail);
    }
    if (p.perTrial) {
        // The division sees 1 in the lanes without trials, never 0.
        const Lanes one = hn::Set(d, 1.0);
        const auto none = hn::Le(n, hn::Zero(d));
        v = hn::IfThenZeroElse(none, hn::Div(v, hn::IfThenElse(none, one, n)));
    }
    *E = e;
    *S = v;
    return allFinite(v);
}

// Four rows' terms added to the lanes of sum: false, with nothing added, when a row is
// not ordinary or a value is not finite.
bool pearsonGroup(const LikPearsonPlan& p, const uint8_t* rows, int64_t width, Lanes* sum)
{
    const Tag d;
    const LikRunPlan& plan = p.run;
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    Lanes y, nu, w;
    if (!gatherRowValues(plan, rows, width, &y, &nu, &w)) return false;
    if (p.levelized && !hn::AllTrue(d, hn::Ge(y, zero))) return false;
    Lanes n;
    if (!gatherTrials(plan, rows, width, &n)) return false;

    Lanes x[LIK_RUN_SUMS];
    gatherDesigns(plan, rows, width, x);
    Lanes M = zero, V = zero;
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, x + c.sumAt, rows, width);
        Lanes mu, m, S;
        if (!allFinite(eta) || !laneMean(p, eta, &mu) || !laneMoments(p, k, mu, n, &m, &S)) return false;
        if (plan.trialsAt >= 0) {
            m = hn::Mul(m, n);
            S = hn::Mul(S, hn::Mul(n, n));
        }
        if (plan.K == 1) {
            M = m;
            V = S;
            continue;
        }
        const Lanes pi = hn::Set(d, c.prior);
        M = hn::Add(hn::Mul(m, pi), M);
        V = hn::Add(V, hn::Mul(pi, hn::Add(hn::Mul(m, m), S)));
    }
    if (plan.K > 1) V = hn::Sub(V, hn::Mul(M, M));
    V = hn::Mul(V, hn::Div(one, w));
    if (!allFinite(M) || !allFinite(V) || !hn::AllTrue(d, hn::Ne(V, zero))) return false;
    const Lanes r = hn::Sub(y, M);
    Lanes term = hn::Div(hn::Mul(r, r), V);
    if (plan.frequencyAt >= 0) term = hn::Mul(term, nu);
    if (!allFinite(term)) return false;
    *sum = hn::Add(*sum, term);
    return true;
}
#endif

}  // namespace

int64_t likPearsonRunRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count, int64_t width, double* sum)
{
    return takeTermRows(plan, rows, count, width, sum, pearsonRow, RUN_GROUP_KERNEL(pearsonGroup));
}

VARNIX_VARIANT_END
