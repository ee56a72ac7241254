// The two builds of the kernel of a Hessian run (likelihood/row_runs.h): a mixture of
// normal regressions on the identity link, whose rows add their objective, log
// densities and gradient terms as in the normal kernel, and their Hessian terms, the
// elements of row_runs_hessian.cpp, with the block's second derivatives
//   d2 l_k / dmu^2 = -1 / v,   d2 l_k / dmu dphi = -(e / v) / phi,
//   d2 l_k / dphi^2 = 1 / (2 phi^2) - e^2 w / phi^3      (v = phi / w, e = y - mu).
// Rows whose mixing probabilities have covariates (LikRunMixing::byRow) take their own
// pi_k (likelihood/row_run_mixing.h) for their lambda_k, the probability model's gradient
// terms and the logit elements, whose design factors are the row's z.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential, logarithm and log1p of the
// Highway library, and forms the Hessian terms with the same source as a row's (a
// template on the value, one double or four lanes). A group goes into the lanes when
// every value is finite, every weight positive and every variance finite and above the
// optimizer's tolerance; otherwise its rows are taken one at a time, and a row that is
// not ordinary ends the run there.
#include <cmath>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_mixing.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The normal family's derivatives of component k at residual e and precision p = 1 / v
// (weight w): d1 = e p, d2 = -p, dPhi = (e^2 p - 1) / (2 phi), dMuPhi = -e p / phi,
// dPhiPhi = 1 / (2 phi^2) - e^2 w / phi^3, in the general path's order.
template <class V>
void normalDerivatives(const LikRunComponent& c, int32_t k, V e, V precision, V w, HessianTerms<V>* t)
{
    const double inversePhi = c.precision;
    const V zero = constant(V(), 0.0), iP = constant(V(), inversePhi);
    t->d1[k] = e * precision;
    t->d2[k] = zero - precision;
    t->dPhi[k] = (e * e * precision - constant(V(), 1.0)) * constant(V(), 0.5 * inversePhi);
    t->dMuPhi[k] = zero - e * precision * iP;
    t->dPhiPhi[k] = constant(V(), 0.5 * (inversePhi * inversePhi)) - e * e * w * constant(V(), inversePhi * inversePhi * inversePhi);
}

// One row, stored or packed (then without marks or leading ones), into sums, hessian and
// last: false, with nothing added, when it is not ordinary.
bool hessianRow(const LikRunPlan& plan, const LikHessianRunPlan& h, ThreadWorkspace* ws, const uint8_t* row,
                LikRunSums* sums, double* hessian, LikRunRow* last)
{
    const int32_t K = plan.K;
    const double y = valueAt(row, plan.yAt);
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y)) return false;
    const bool byRow = plan.mixing.byRow;
    RowPrior prior;
    if (byRow && (!rowTakesPrior(plan, row) || !rowPrior(plan, row, &prior))) return false;

    HessianTerms<double> t;
    double x[LIK_RUN_SUMS];
    t.nu = nu;
    t.x = x;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        double* design = x + c.sumAt;
        for (int32_t i = 0; i < c.meanParams; ++i) design[i] = designValue(row, c, i);
        const double eta = withOffset(row, c, dot(design, c.beta, c.meanParams));
        if (!std::isfinite(eta)) return false;
        // The variance phi / w; at weight 1 the pass's phi, 1 / phi and lg(phi).
        const bool unit = w == 1.0;
        const double variance = unit ? c.phi : c.phi / w;
        if (plan.optimizerTolerance > variance) return false;
        const double precision = unit ? c.precision : 1.0 / variance;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        const double e = y - eta;
        const double logDensity = -0.5 * (e * e * precision + LIK_LOG_2PI + lgVariance);
        if (engIsMissing(logDensity)) return false;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = (byRow ? prior.logPrior[k] : c.logPrior) + logDensity;
        normalDerivatives(c, k, e, precision, w, &t);
        last->eta[k] = eta;
        last->d1[k] = t.d1[k];
        last->dPhi[k] = t.dPhi[k];
        last->d2[k] = t.d2[k];
        last->dMuPhi[k] = t.dMuPhi[k];
        last->dPhiPhi[k] = t.dPhiPhi[k];
    }
    double inverseSigma;
    if (!addRowMixture(plan, row, ws, nu, sums, last, &inverseSigma)) return false;

    const double* r = ws->relWeight;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        t.post[k] = r[k] * inverseSigma;
        const double a = nu * t.post[k];
        if (a == 0.0) continue;
        addMeanGradient(c, row, a, last->d1[k], sums);
        sums->gradient[c.sumAt + c.meanParams] -= a * last->dPhi[k];
    }
    if (!byRow) {
        addMixingGradient(plan, r, inverseSigma, nu, sums);
        addHessianTerms(plan, h, t, hessian);
        return true;
    }
    addRowMixingGradient(plan, prior, row, r, inverseSigma, nu, sums);
    double z[LIK_RUN_SUMS];
    const HessianMixing<double> mixing = rowHessianMixing(plan, prior, row, z);
    t.mixing = &mixing;
    addHessianTerms(plan, h, t, hessian);
    keepRowPrior(plan, prior, ws);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// Four rows in the lanes: false, having added nothing, when a row is not ordinary or a
// value is not finite.
bool hessianGroup(const LikRunPlan& plan, const LikHessianRunPlan& h, const uint8_t* rows, int64_t width,
                  HessianLaneSums* lanes)
{
    // Rows without weights check their variances once, for the run (unitRowsFit).
    const bool weighted = plan.weightAt >= 0 || !plan.unitRowsFit;
    const bool byRow = plan.mixing.byRow;
    LanePrior prior;
    HessianMixing<Lanes> mixing;
    if (byRow && (!lanePrior(plan, rows, width, &prior) || !laneHessianMixing(plan, prior, &mixing))) return false;
    LaneNormalRows v;
    if (!addLaneNormalRows(plan, rows, width, weighted, &lanes->run, &v, byRow ? prior.logPrior : nullptr))
        return false;
    if (byRow) addLaneRowMixingGradient(plan, prior, v.r, v.inverseSigma, v.nu, &lanes->run);
    HessianTerms<Lanes> t;
    t.nu = v.nu;
    t.x = v.x;
    t.mixing = byRow ? &mixing : nullptr;
    for (int32_t k = 0; k < plan.K; ++k) {
        normalDerivatives(plan.c[k], k, v.e[k], v.precision[k], v.w, &t);
        t.post[k] = hn::Mul(v.r[k], v.inverseSigma);
    }
    addHessianTerms(plan, h, t, lanes->element);
    return true;
}
#endif

}  // namespace

int64_t likHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                          const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                          LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last, hessianRow,
                           RUN_GROUP_KERNEL(hessianGroup));
}

VARNIX_VARIANT_END
