// The two builds of the kernel of a run of plain rows (likelihood/row_runs.h).
//
// Per row and component k, with v = phi_k / w, e = t - x.beta_k and t the response y
// (normal) or lg(y) (lognormal):
//   log f_k = -(e^2 / v + log 2 pi + lg v) / 2 (less t for the lognormal),
//   lambda_k = lg(pi_k) + log f_k,
// the log-sum-exp l = lambda_max + log1p(s) of likSumComponents, and with
// post_k = r_k / sigma and nu the frequency
//   g[mean_k] -= nu post_k (e / v) x,   g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k),
// and the mixing terms (likAccumulatePlainGradient's forms).
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential, logarithm and log1p of the Highway
// library in place of numExp, numLog and numLog1p: every other operation is the scalar one in the same
// order, so the two builds differ in the last bits of r_k and l and in the order of the
// sums. A group of four goes into the lanes only when every value is finite and every
// weight positive (the variance phi / w, its reciprocal and lg lane by lane where a
// weight is not 1; the normal's smallest variance checked lane by lane, the lognormal
// has none); otherwise its rows are taken one at a time, and a row that is not
// ordinary ends the run there.
#include <cmath>
#include <cstring>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// One stored row into sums and last: false, with nothing added, when it is not ordinary.
bool runRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const double y = valueAt(row, plan.yAt);
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y)) return false;
    // The normal variable: the response, or the lognormal's lg(y).
    const bool logResponse = plan.family == LIK_RUN_LOGNORMAL;
    const double t = logResponse ? likClampedLog(y, plan.epsilon) : y;
    if (engIsMissing(t)) return false;

    double e[LIK_RUN_COMPONENTS], precision[LIK_RUN_COMPONENTS], inversePhi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (row[c.validAt] == 0) return false;
        const double eta = dot(designOf(row, c), c.beta, c.meanParams);
        if (!std::isfinite(eta)) return false;
        // The variance phi / w; at weight 1 the pass's phi, 1 / phi and lg(phi).
        const bool unit = w == 1.0;
        const double variance = unit ? c.phi : c.phi / w;
        if (!logResponse && plan.optimizerTolerance > variance) return false;
        precision[k] = unit ? c.precision : 1.0 / variance;
        inversePhi[k] = unit ? c.precision : 1.0 / c.phi;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        e[k] = t - eta;
        double logDensity = -0.5 * (e[k] * e[k] * precision[k] + LIK_LOG_2PI + lgVariance);
        if (logResponse) logDensity -= t;
        if (engIsMissing(logDensity)) return false;
        last->eta[k] = eta;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = c.logPrior + logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, nu, sums, last, &inverseSigma)) return false;
    if (!plan.gradient) return true;

    const double* r = ws->relWeight;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const double d1 = e[k] * precision[k];
        const double dPhi = (e[k] * e[k] * precision[k] - 1.0) * (0.5 * inversePhi[k]);
        last->d1[k] = d1;
        last->dPhi[k] = dPhi;
        const double a = nu * (r[k] * inverseSigma);
        if (a == 0.0) continue;
        addMeanGradient(c, row, a, d1, sums);
        sums->gradient[c.sumAt + c.meanParams] -= a * dPhi;
    }
    addMixingGradient(plan, r, inverseSigma, nu, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// Four rows in the lanes: false, having added nothing, when a row is not ordinary or a
// value is not finite. At weight 1 a component's precision and lg(variance) are the
// pass's; a group with other weights works them out lane by lane, as runRow does.
bool laneGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    const Tag d;
    const int32_t K = plan.K;
    const Lanes one = hn::Set(d, 1.0);
    Lanes y, nu, w;
    if (!gatherRowValues(plan, rows, width, &y, &nu, &w)) return false;
    const auto unit = hn::Eq(w, one);
    const bool allUnit = hn::AllTrue(d, unit);
    const bool logResponse = plan.family == LIK_RUN_LOGNORMAL;
    const Lanes t = logResponse ? clampedLog(plan, y) : y;

    Lanes x[LIK_RUN_SUMS], e[LIK_RUN_COMPONENTS], precision[LIK_RUN_COMPONENTS], logDensity[LIK_RUN_COMPONENTS],
        lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        // The variance phi / w, its precision and lg.
        precision[k] = hn::Set(d, c.precision);
        Lanes lgVariance = hn::Set(d, c.lgPhi);
        if (!allUnit) {
            const Lanes phi = hn::Set(d, c.phi);
            const Lanes variance = hn::IfThenElse(unit, phi, hn::Div(phi, w));
            if (!allFinite(variance)) return false;
            if (!logResponse && !hn::AllTrue(d, hn::Ge(variance, hn::Set(d, plan.optimizerTolerance)))) return false;
            precision[k] = hn::IfThenElse(unit, precision[k], hn::Div(one, variance));
            lgVariance = hn::IfThenElse(unit, lgVariance, clampedLog(plan, variance));
        }
        e[k] = hn::Sub(t, laneDot(c, x + c.sumAt));
        const Lanes quadratic = hn::Mul(hn::Mul(e[k], e[k]), precision[k]);
        logDensity[k] = hn::Mul(hn::Set(d, -0.5), hn::Add(hn::Add(quadratic, hn::Set(d, LIK_LOG_2PI)), lgVariance));
        if (logResponse) logDensity[k] = hn::Sub(logDensity[k], t);
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
    }

    Lanes r[LIK_RUN_COMPONENTS], inverseSigma;
    if (!addLaneMixture(K, logDensity, lambda, nu, sums, r, &inverseSigma)) return false;
    if (!plan.gradient) return true;

    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes d1 = hn::Mul(e[k], precision[k]);
        const Lanes dPhi = hn::Mul(hn::Sub(hn::Mul(hn::Mul(e[k], e[k]), precision[k]), one), hn::Set(d, 0.5 * c.precision));
        const Lanes a = hn::Mul(nu, hn::Mul(r[k], inverseSigma));
        addLaneMeanGradient(c, x + c.sumAt, a, d1, sums);
        Lanes& scale = sums->gradient[c.sumAt + c.meanParams];
        scale = hn::Sub(scale, hn::Mul(a, dPhi));
    }
    addLaneMixingGradient(plan, r, inverseSigma, nu, sums);
    return true;
}
#endif

}  // namespace

int64_t likRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                   LikRunSums* sums, LikRunRow* last)
{
#if defined(VARNIX_FULL_VARIANT)
    return takeRows(plan, ws, rows, count, width, sums, last, runRow, plan.unitRowsFit ? laneGroup : nullptr);
#else
    return takeRows(plan, ws, rows, count, width, sums, last, runRow, nullptr);
#endif
}

VARNIX_VARIANT_END
