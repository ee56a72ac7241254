// The two builds of the kernel of a run of the Pearson pass (likelihood/row_run_pearson.h).
//
// Per row, with one response y, the weight w, the frequency nu and the trials n (when
// the model uses them), the predicted moments of the mixture as scrPredictMoments forms
// them, in its order of operations: for each component k, eta_k = x.beta_k, its mean
// m_k = h(eta_k) and variance S_k by the family
//   normal (identity link):   m = eta,                S = phi_k
//   Poisson (log link):       m = E(eta),             S = m
//   binomial (logit link):    m = 1 / (1 + e^-eta),   S = m (1 - m), per trial / n
//   binary (logit link):      as the binomial, never per trial
// then on the response scale m := m n, S := S n^2 with trials; the mixture's
//   M = sum_k pi_k m_k,  V = sum_k pi_k (m_k^2 + S_k) - M^2  (a single component: m, S),
//   V := V (1 / w),
// and the row's term (y - M)^2 / V, times nu when the rows carry a frequency.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential of the Highway library in place of
// numExp; its terms are summed in the lanes, so its sum differs from the generic one in
// the last bits. A group goes into the lanes when all its values are finite, every weight
// positive, every Poisson predictor inside the range of the vector exponential and no
// variance 0; otherwise its rows are taken one at a time, and a row that is not ordinary
// ends the run there.
#include <cmath>

#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_pearson.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The component's mean at eta by the family's inverse link: missing for a missing eta
// and an exponential that overflows.
double componentMean(LikRunFamily family, double eta)
{
    switch (family) {
    case LIK_RUN_NORMAL: return eta;
    case LIK_RUN_POISSON: return likGuardedExp(eta);
    default: return likLogistic(eta);
    }
}

// The family's variance function at the component's mean m, before the trials' scale.
double componentVariance(const LikPearsonPlan& p, const LikRunComponent& c, double m, double n)
{
    switch (p.run.family) {
    case LIK_RUN_NORMAL: return c.phi;
    case LIK_RUN_POISSON: return m;
    default:
        if (!p.perTrial) return m * (1.0 - m);
        return n <= 0.0 ? 0.0 : m * (1.0 - m) / n;
    }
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
        double m = componentMean(plan.family, rowDot(row, c, c.meanParams));
        if (!std::isfinite(m)) return false;
        double S = componentVariance(p, c, m, n);
        if (!std::isfinite(S)) return false;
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
        const Lanes eta = laneDot(c, x + c.sumAt);
        if (!allFinite(eta)) return false;
        Lanes m, S;
        if (plan.family == LIK_RUN_NORMAL) {
            m = eta;
            S = hn::Set(d, c.phi);
        } else if (plan.family == LIK_RUN_POISSON) {
            if (!insideExpRange(eta)) return false;
            m = S = guardedExp(eta);
        } else {
            // The logistic on the side where the exponential cannot overflow.
            const Lanes e = guardedExp(hn::Neg(hn::Abs(eta)));
            m = hn::IfThenElse(hn::Gt(eta, zero), hn::Div(one, hn::Add(one, e)), hn::Div(e, hn::Add(one, e)));
            S = hn::Mul(m, hn::Sub(one, m));
            if (p.perTrial) {
                // The division sees 1 in the lanes without trials, never 0.
                const auto none = hn::Le(n, zero);
                S = hn::IfThenZeroElse(none, hn::Div(S, hn::IfThenElse(none, one, n)));
            }
        }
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
    double rowSum = *sum;
#if defined(VARNIX_FULL_VARIANT)
    Lanes lanes = hn::Zero(Tag());
    bool lastInLanes;
    const int64_t taken = takeGroups(
        rows, count, width, [&](const uint8_t* at) { return pearsonRow(plan, at, &rowSum); },
        [&](const uint8_t* at) { return pearsonGroup(plan, at, width, &lanes); }, &lastInLanes);
    *sum = rowSum + laneTotal(lanes);
    return taken;
#else
    int64_t taken = 0;
    while (taken < count && pearsonRow(plan, rows + taken * width, &rowSum)) ++taken;
    *sum = rowSum;
    return taken;
#endif
}

VARNIX_VARIANT_END
