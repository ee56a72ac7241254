// The two builds of the kernel of a run of rows of the families of likPlanTruncatedRun
// (likelihood/row_runs.h): mixtures of truncated normal, lognormal and exponential and
// zero-truncated negative binomial regressions on the links of likRunLink.
//
// Per row and component k, with eta = x.beta_k and the mean mu = h(eta) by the link (eta
// itself on the identity link, whatever its sign; likelihood/row_run_link_lanes.h on the
// others), the log density and its derivatives by mu and phi are those of the family's
// density case (truncated.cpp, counts.cpp), taken itself: the log of the window's mass
// from the tail on the window's own side, and every ratio of a density at a bound to the
// mass, are what make these families, and the case forms them so that data far in a
// tail stay finite. Through the link, d1 = (dmu/deta) dMu, d2 = (d2mu/deta2) dMu +
// (dmu/deta)^2 dMuMu and (dmu/deta) dMuPhi, as likStoreDerivatives forms them; then the
// mixture and gradient terms of the other families (the scale's terms for the families
// with a scale), and in a Hessian pass the Hessian terms (row_runs_hessian.cpp).
//
// A row is not ordinary, ends the run and goes to the general path, which decides what
// it is, when a value is missing or not finite, a weight is not positive, a mean is not
// one a run takes (linkValue), the case fails or finds the row out of the support (a
// response outside the window, a window without mass, a bound too far out), or a log
// density or derivative is not finite.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes: their means by the link with the vector exponential and logarithm, the
// mixture's log-sum-exp and its gradient and Hessian terms. The truncated normal and
// lognormal form their densities in the lanes too, in the case's forms and order, with
// v = phi / w, s = sqrt(v), t = y or lg y (and c = t for the lognormal, else 0), and each
// given bound's standardized value z = (bound' - mu) / s (bound' = lg bound for the
// lognormal):
//   log Phi(z), log(1 - Phi(z)): the smaller tail log(erfc(|z| / sqrt 2) / 2) (SLEEF's
//         vector erfc, likelihood/normal_lanes.h), the larger log1p(-e^smaller)
//   log P: the difference of the two upper tails when the lower bound lies above the
//         mean, else of the two lower ones, as hi + log(-expm1(lo - hi))
//   log f = -log(2 pi) / 2 - c - (t - mu)^2 / (2 v) - lg(v) / 2 - log P
//   r_A, r_B = e^(log phi(z) - log P) at each bound, and the case's derivatives of them.
// Where a standardized bound of a row reaches the threshold beyond which
// numNormalLogCdf takes the smaller tail from the Mills ratio, log ratio + log phi(z),
// the lanes take the ratio from its continued fraction as well, each lane stopping at
// the function's own convergent. A group goes a row at a time where a response lies
// outside the window, where the window has no mass and where the continued fraction
// does not converge. The other
// families' cases (the exponential's at weights other than 1, with its incomplete gamma
// function, the negative binomial's log gammas and digammas) are taken a row at a time
// in the lanes. The truncated exponential of four rows of weight 1 is formed in the
// lanes, in the case's forms, with x_A = A / mu and x_B = B / mu (0 and infinity for
// missing bounds):
//   log P = log(e^-x_A - e^-x_B), as for the normal's tails (-x_A with no upper bound)
//   log f = -lg mu - y / mu - log P,  r_X = e^(log x_X - x_X - log mu - log P),
//   L_mu = -1 / mu + y / mu^2 - (r_A - r_B), and the case's L_mumu.
#include <cmath>

#include "engine/models.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/normal_lanes.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_link_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The mean at eta by the plan's link and its derivatives: eta, 1 and 0 on the identity
// link, as the general path takes them there; false when linkValue refuses the row.
bool meanAt(const LikRunPlan& plan, double eta, LinkValue* v)
{
    if (plan.link != LINK_IDENTITY) return linkValue(plan, eta, v);
    *v = LinkValue{eta, 1.0, 0.0};
    return true;
}

// The component's log density and derivatives at mean mu for a row of response y and
// weight w, from the family's density case as the general path calls it: false when
// the case fails, finds the row out of the support or gives a value that is not finite.
bool caseAt(const LikRunPlan& plan, const LikRunComponent& c, double y, double w, double mu, DensityValue* f)
{
    const DensityArgs a = caseArgs(plan, likScaledFamily(plan.family) ? &c : nullptr, y, 1.0, w, mu);
    *f = DensityValue{};
    if (plan.densityCase(a, f) != 0 || f->outOfSupport) return false;
    return std::isfinite(f->logDensity) && std::isfinite(f->dMu) && std::isfinite(f->dPhi) &&
           std::isfinite(f->dMuMu) && std::isfinite(f->dPhiPhi) && std::isfinite(f->dMuPhi);
}

// One row, stored or packed (then without marks or leading ones), into sums and last:
// false, with nothing added, when it is not ordinary.
bool truncatedRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values) || !std::isfinite(values.y) || !std::isfinite(values.w) || !std::isfinite(values.nu))
        return false;
    double d1[LIK_RUN_COMPONENTS], dPhi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        LinkValue link;
        DensityValue f;
        if (!std::isfinite(eta) || !meanAt(plan, eta, &link) || !caseAt(plan, c, values.y, values.w, link.mu, &f))
            return false;
        last->eta[k] = eta;
        last->mean[k] = link.mu;
        last->d1[k] = d1[k] = link.x * f.dMu;
        last->dPhi[k] = dPhi[k] = f.dPhi;
        last->d2[k] = link.x2 * f.dMu + link.x * link.x * f.dMuMu;
        last->dPhiPhi[k] = f.dPhiPhi;
        last->dMuPhi[k] = link.x * f.dMuPhi;
        if (!std::isfinite(last->d2[k]) || !std::isfinite(last->dMuPhi[k])) return false;
        ws->logDensity[k] = f.logDensity;
        ws->logJoint[k] = c.logPrior + f.logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(plan, row, ws, values.nu, sums, last, &inverseSigma)) return false;
    if (plan.gradient)
        addRowGradient(plan, ws, row, values.nu, inverseSigma, d1, likScaledFamily(plan.family) ? dPhi : nullptr, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// The means of four rows at their finite eta by the plan's link (laneLink off the
// identity link): false when laneLink refuses a row.
bool laneMeanAt(const LikRunPlan& plan, Lanes eta, LaneLink* v)
{
    if (plan.link != LINK_IDENTITY) return laneLink(plan, eta, v);
    const Tag d;
    *v = LaneLink{eta, hn::Set(d, 1.0), hn::Zero(d)};
    return true;
}

// A value of four rows in the lanes and its case's derivatives.
struct LaneDensity {
    Lanes logDensity, dMu, dPhi, dMuMu, dPhiPhi, dMuPhi;
};

// Below this magnitude of a standardized bound numNormalLogCdf takes the error function;
// at and above it, the Mills ratio.
constexpr double LANE_TAIL_LARGEST = NUM_MILLS_THRESHOLD;
// A gap of logarithms below this gives expm1 = -1 to the bit; the vector expm1 sees no
// lower argument.
constexpr double LANE_GAP_LOWEST = -745.0;

// One bound of four rows' windows (numNormalLogCdf's values of its standardized value
// z): a missing bound stands at minus (lower) or plus (upper) infinity, z = 0 and no
// density.
struct LaneBound {
    bool given;
    Lanes z, logCdf, logSurvival, logDensity;
};

// The Mills ratio (1 - Phi(x)) / phi(x) of four values x at or above the threshold, by
// numNormalMillsRatio's continued fraction, each lane stopping at the convergent where
// the function stops: false where one does not converge before the last convergent.
bool laneMillsRatio(Lanes x, Lanes* ratio)
{
    const Tag d;
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0), tolerance = hn::Set(d, NUM_MILLS_TOLERANCE);
    const Lanes t = one / (x * x);
    Lanes olderA = zero, newerA = one / x, olderB = one, newerB = one;
    Lanes previous = one / x;
    auto done = hn::Lt(one, zero);
    for (int k = 1; k < NUM_MILLS_CONVERGENTS; ++k) {
        const Lanes kt = hn::Set(d, static_cast<double>(k)) * t;
        const Lanes a = newerA + kt * olderA;
        const Lanes b = newerB + kt * olderB;
        olderA = newerA;
        newerA = a;
        olderB = newerB;
        newerB = b;
        const Lanes current = newerA / newerB;
        const auto converged = hn::AndNot(done, hn::Le(hn::Abs(current - previous), tolerance * current));
        *ratio = hn::IfThenElse(converged, current, *ratio);
        done = hn::Or(done, converged);
        if (hn::AllTrue(d, done)) return true;
        previous = current;
    }
    return false;
}

// The bound's values at z = (bound - mu) / s, as numNormalLogCdf forms them: the
// smaller tail from the error function below LANE_TAIL_LARGEST, from the Mills ratio at
// and above it; false where the ratio fails or z lies beyond the case's largest bound.
bool laneBound(double bound, bool lower, Lanes mu, Lanes s, LaneBound* b)
{
    const Tag d;
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    b->given = !engIsMissing(bound);
    if (!b->given) {
        b->z = zero;
        b->logCdf = lower ? hn::Set(d, -HUGE_VAL) : zero;
        b->logSurvival = lower ? zero : hn::Set(d, -HUGE_VAL);
        b->logDensity = zero;
        return true;
    }
    const Lanes z = hn::Div(hn::Sub(hn::Set(d, bound), mu), s);
    if (!hn::AllTrue(d, hn::Le(z, hn::Set(d, NUM_LARGEST_STANDARD_BOUND)))) return false;
    const auto far = hn::Ge(hn::Abs(z), hn::Set(d, LANE_TAIL_LARGEST));
    b->z = z;
    b->logDensity = hn::Sub(hn::Mul(hn::Mul(hn::Set(d, -0.5), z), z), hn::Set(d, LIK_HALF_LOG_2PI));
    // erfc(|z| / sqrt 2) of the near lanes (a far one's error function sees 0), 1 where
    // the vector function would see 0 or a subnormal.
    const Lanes a = hn::Mul(hn::Abs(hn::IfThenZeroElse(far, z)), hn::Set(d, NUM_INV_SQRT2));
    const auto nearZero = hn::Lt(a, hn::Set(d, LANE_ERFC_ONE_BELOW));
    Lanes c;
    c.raw = Sleef_erfcd4_u15avx2(hn::IfThenElse(nearZero, one, a).raw);
    c = hn::IfThenElse(nearZero, one, c);
    Lanes small = laneLog(hn::Mul(hn::Set(d, 0.5), c));
    if (!hn::AllFalse(d, far)) {
        // The far lanes' Mills ratio (the near ones' continued fraction runs at the
        // threshold, and is not used).
        Lanes ratio = one;
        if (!laneMillsRatio(hn::IfThenElse(far, hn::Abs(z), hn::Set(d, LANE_TAIL_LARGEST)), &ratio)) return false;
        small = hn::IfThenElse(far, laneLog(ratio) + b->logDensity, small);
    }
    const Lanes large = hn::Log1p(d, hn::Neg(guardedExp(small)));
    const auto below = hn::Le(z, zero);
    b->logCdf = hn::IfThenElse(below, small, large);
    b->logSurvival = hn::IfThenElse(below, large, small);
    return true;
}

// log(e^hi - e^lo) of four rows, lo <= hi (lo minus infinity: hi); false where they
// are equal or lo lies above.
bool laneLogDifference(Lanes hi, Lanes lo, Lanes* out)
{
    const Tag d;
    const auto loMissing = hn::Eq(lo, hn::Set(d, -HUGE_VAL));
    const Lanes gap = hn::IfThenElse(loMissing, hn::Set(d, -1.0), hn::Sub(lo, hi));
    if (!hn::AllTrue(d, hn::Lt(gap, hn::Zero(d)))) return false;
    const Lanes held = hn::Max(gap, hn::Set(d, LANE_GAP_LOWEST));
    *out = hn::IfThenElse(loMissing, hi, hn::Add(hi, laneLog(hn::Neg(hn::Expm1(d, held)))));
    return true;
}

// The truncated normal's (lognormal's) values of four rows at their means: false where
// the lanes do not take a row (see the top of the file).
bool laneTruncatedNormal(const LikRunPlan& plan, const LikRunComponent& c, Lanes y, Lanes w, bool unit, Lanes mu,
                         LaneDensity* f)
{
    const Tag d;
    const ModelSpec& st = plan.linkModel->spec;
    const double lowerBound = st.truncLower, upperBound = st.truncUpper;
    if (!engIsMissing(lowerBound) && !hn::AllTrue(d, hn::Ge(y, hn::Set(d, lowerBound)))) return false;
    if (!engIsMissing(upperBound) && !hn::AllTrue(d, hn::Le(y, hn::Set(d, upperBound)))) return false;
    const bool logScale = plan.family == LIK_RUN_TRUNCATED_LOGNORMAL;
    const auto scale = [&](double x) { return logScale && !engIsMissing(x) ? likClampedLog(x, plan.epsilon) : x; };
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0), two = hn::Set(d, 2.0);
    const Lanes yt = logScale ? clampedLog(plan, y) : y;
    const Lanes shift = logScale ? yt : zero;
    const Lanes phi = hn::Set(d, c.phi);
    const Lanes var = unit ? phi : hn::Div(phi, w);
    const Lanes s = hn::Sqrt(var);
    LaneBound lo, hi;
    if (!laneBound(scale(lowerBound), true, mu, s, &lo) || !laneBound(scale(upperBound), false, mu, s, &hi)) return false;
    Lanes logMass = zero;
    if (lo.given || hi.given) {
        // The upper tails where the lower bound lies above the mean, else the lower ones.
        const auto upperSide = lo.given ? hn::Gt(lo.z, zero) : hn::Lt(one, zero);
        if (!laneLogDifference(hn::IfThenElse(upperSide, lo.logSurvival, hi.logCdf),
                               hn::IfThenElse(upperSide, hi.logSurvival, lo.logCdf), &logMass) ||
            !allFinite(logMass))
            return false;
    }
    const Lanes e = yt - mu;
    const Lanes lgVar = unit ? hn::Set(d, c.lgPhi) : clampedLog(plan, var);
    f->logDensity = constant(Lanes(), -LIK_HALF_LOG_2PI) - shift - e * e / (two * var) - constant(Lanes(), 0.5) * lgVar -
                    logMass;
    if (!plan.gradient) return true;
    const auto ratio = [&](const LaneBound& b, Lanes* r) {
        if (!b.given) {
            *r = zero;
            return true;
        }
        const Lanes t = b.logDensity - logMass;
        if (!insideExpRange(t)) return false;
        *r = guardedExp(t);
        return true;
    };
    Lanes ra, rb;
    if (!ratio(lo, &ra) || !ratio(hi, &rb)) return false;
    const Lanes za = lo.z, zb = hi.z;
    const Lanes diff = rb - ra;
    const Lanes ends = zb * rb - za * ra;
    const Lanes twoPhi = two * phi;
    f->dMu = e / var + diff / s;
    f->dPhi = constant(Lanes(), -1.0) / twoPhi + e * e / (twoPhi * var) + ends / twoPhi;
    if (!plan.hessian) return true;
    const Lanes dEnds = (zb * rb * (zb * zb + ends - one) - za * ra * (za * za + ends - one)) / twoPhi;
    const Lanes dDiff = (rb * (zb * zb + ends) - ra * (za * za + ends)) / twoPhi;
    f->dMuMu = constant(Lanes(), -1.0) / var + (rb * (zb + diff) - ra * (za + diff)) / var;
    f->dPhiPhi = one / (twoPhi * phi) - e * e / (phi * phi * var) + dEnds / twoPhi - ends / (twoPhi * phi);
    f->dMuPhi = hn::Neg(e) / (var * phi) - diff / (twoPhi * s) + dDiff / s;
    return true;
}

// The truncated exponential's values of four rows of weight 1 at their means, in the
// case's forms: false where the lanes do not take a row (see the top of the file).
bool laneTruncatedExponential(const LikRunPlan& plan, Lanes y, Lanes mu, LaneDensity* f)
{
    const Tag d;
    const ModelSpec& st = plan.linkModel->spec;
    const bool lowerGiven = !engIsMissing(st.truncLower), upperGiven = !engIsMissing(st.truncUpper);
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    if (!hn::AllTrue(d, hn::Ge(mu, hn::Set(d, plan.epsilon)))) return false;
    if (lowerGiven && !hn::AllTrue(d, hn::Ge(y, hn::Set(d, st.truncLower)))) return false;
    if (upperGiven && !hn::AllTrue(d, hn::Le(y, hn::Set(d, st.truncUpper)))) return false;
    const Lanes xa = lowerGiven ? hn::Div(hn::Set(d, st.truncLower), mu) : zero;
    const Lanes xb = upperGiven ? hn::Div(hn::Set(d, st.truncUpper), mu) : hn::Set(d, HUGE_VAL);
    Lanes logMass = zero;
    if (upperGiven) {
        if (!laneLogDifference(hn::Neg(xa), hn::Neg(xb), &logMass)) return false;
    } else if (lowerGiven) {
        logMass = hn::Neg(xa);
    }
    if (!allFinite(logMass)) return false;
    f->logDensity = hn::Neg(clampedLog(plan, mu)) - y / mu - logMass;
    if (!plan.gradient) return true;
    // The density of the exponential at a bound relative to the mass, x e^-x / (mu P)
    // with x = bound / mu; 0 for a bound at 0, a missing or an infinite one.
    const Lanes logMu = laneLog(mu);
    const auto ratio = [&](bool given, Lanes x, Lanes* r) {
        const auto inside = hn::Gt(x, zero);
        if (!given || hn::AllFalse(d, inside)) {
            *r = zero;
            return true;
        }
        const Lanes t = laneLog(hn::IfThenElse(inside, x, one)) - x - logMu - logMass;
        if (!insideExpRange(hn::IfThenElseZero(inside, t))) return false;
        *r = hn::IfThenElseZero(inside, guardedExp(hn::IfThenElseZero(inside, t)));
        return true;
    };
    Lanes ra, rb;
    if (!ratio(lowerGiven, xa, &ra) || !ratio(upperGiven, xb, &rb)) return false;
    f->dMu = constant(Lanes(), -1.0) / mu + y / (mu * mu) - (ra - rb);
    if (!plan.hessian) return true;
    const Lanes shift = ra - rb;
    const auto derivative = [&](Lanes r, Lanes x) {
        return hn::IfThenZeroElse(hn::Eq(r, zero), r * ((x - one - one) / mu - shift));
    };
    const Lanes dra = derivative(ra, xa), drb = upperGiven ? derivative(rb, xb) : zero;
    f->dMuMu = one / (mu * mu) - constant(Lanes(), 2.0) * y / (mu * mu * mu) - (dra - drb);
    return true;
}

// A component's case values of four rows at their means (caseAt a row at a time).
bool laneCase(const LikRunPlan& plan, const LikRunComponent& c, Lanes y, Lanes w, Lanes mu, LaneDensity* f)
{
    const Tag d;
    HWY_ALIGN double ys[kLanes], ws[kLanes], mus[kLanes];
    hn::Store(y, d, ys);
    hn::Store(w, d, ws);
    hn::Store(mu, d, mus);
    DensityValue values[kLanes];
    for (int64_t i = 0; i < kLanes; ++i)
        if (!caseAt(plan, c, ys[i], ws[i], mus[i], &values[i])) return false;
    const auto lane = [&](double DensityValue::* field) { return byRow([&](int64_t i) { return values[i].*field; }); };
    *f = LaneDensity{lane(&DensityValue::logDensity), lane(&DensityValue::dMu),     lane(&DensityValue::dPhi),
                     lane(&DensityValue::dMuMu),      lane(&DensityValue::dPhiPhi), lane(&DensityValue::dMuPhi)};
    return true;
}

// Four rows in the lanes, their values in v: false, having added nothing, when a row is
// not ordinary or a value is not for the lanes.
bool truncatedLanes(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums, ScaledLaneRows* v)
{
    const Tag d;
    const int32_t K = plan.K;
    Lanes y, w;
    if (!gatherRowValues(plan, rows, width, &y, &v->nu, &w)) return false;
    const Lanes zero = hn::Zero(d);
    const bool unit = plan.weightAt < 0 || hn::AllTrue(d, hn::Eq(w, hn::Set(d, 1.0)));
    const bool normal = plan.family == LIK_RUN_TRUNCATED_NORMAL || plan.family == LIK_RUN_TRUNCATED_LOGNORMAL;
    const bool unitExponential = plan.family == LIK_RUN_TRUNCATED_EXPONENTIAL && unit;
    Lanes* x = v->x;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, x + c.sumAt, rows, width);
        LaneLink link;
        LaneDensity f{zero, zero, zero, zero, zero, zero};
        if (!allFinite(eta) || !laneMeanAt(plan, eta, &link)) return false;
        const bool inLanes = normal                   ? laneTruncatedNormal(plan, c, y, w, unit, link.mu, &f)
                             : unitExponential ? laneTruncatedExponential(plan, y, link.mu, &f)
                                               : laneCase(plan, c, y, w, link.mu, &f);
        if (!inLanes) return false;
        logDensity[k] = f.logDensity;
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(logDensity[k]) || !allFinite(lambda[k])) return false;
        if (!plan.gradient) continue;
        if (!setScaledLaneDerivatives(plan, k, link.x, link.x2, f.dMu, f.dPhi, f.dMuMu, f.dPhiPhi, f.dMuPhi, v))
            return false;
    }
    if (likScaledFamily(plan.family)) return addScaledLaneRows(plan, rows, width, logDensity, lambda, sums, v);
    // A family without a scale: its mean terms and the mixing terms alone.
    Lanes known;
    if (!addLaneMixture(K, logDensity, lambda, v->nu, sums, v->r, &v->inverseSigma, knownLanes(plan, rows, width, &known)))
        return false;
    if (!plan.gradient) return true;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        addLaneMeanGradient(c, x + c.sumAt, hn::Mul(v->nu, hn::Mul(v->r[k], v->inverseSigma)), v->d1[k], sums);
    }
    addLaneMixingGradient(plan, v->r, v->inverseSigma, v->nu, sums);
    return true;
}
#endif

}  // namespace

int64_t likTruncatedRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                            int64_t width, LikRunSums* sums, LikRunRow* last)
{
    return takeRows(plan, ws, rows, count, width, sums, last, truncatedRow,
                    RUN_GROUP_KERNEL(scaledLaneGroup<truncatedLanes>));
}

// A family without a scale has no scale parameter in the Hessian plan, so the scale's
// derivatives (all 0) that the scaled kernels hand on are never read.
int64_t likTruncatedHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                                   const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                                   LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last,
                           scaledHessianRowOf<truncatedRow>, RUN_GROUP_KERNEL(scaledLaneHessianGroup<truncatedLanes>));
}

VARNIX_VARIANT_END
