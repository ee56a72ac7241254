// The two builds of the kernel of a run of normal regressions whose mixing probabilities
// have covariates (likelihood/row_runs.h, LikRunMixing): per row the probabilities from
// the probability model's design values (likelihood/row_run_mixing.h), then with
// v = phi_k / w and e = y - x.beta_k the normal kernel's forms
//   log f_k = -(e^2 / v + log 2 pi + lg v) / 2,  lambda_k = lg(pi_k) + log f_k,
//   g[mean_k] -= nu post_k (e / v) x,   g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k),
// and the probability model's gradient terms.
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes, with the vector exponential, logarithm and log1p of the Highway library,
// when the probabilities are the logistic or the generalized logits (another link of two
// components goes a row at a time) and every value of the group is finite; otherwise
// the group's rows go one at a time, and a row that is not ordinary ends the run there.
#include <cmath>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_mixing.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// One row: false, with nothing added, when it is not ordinary. Leaves its values in the
// workspace and last, as the general path leaves a row.
bool mixingNormalRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums,
                     LikRunRow* last)
{
    const RowValues v = rowValues(plan, row);
    if (!presentValues(v)) return false;
    RowPrior prior;
    if (!rowPrior(plan, row, &prior)) return false;
    const int32_t K = plan.K;
    const bool unit = v.w == 1.0;
    double d1[LIK_RUN_COMPONENTS], dPhi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        const double variance = unit ? c.phi : c.phi / v.w;
        if (plan.optimizerTolerance > variance) return false;
        const double precision = unit ? c.precision : 1.0 / variance;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        const double e = v.y - eta;
        const double quadratic = e * e * precision;
        const double logDensity = -0.5 * (quadratic + LIK_LOG_2PI + lgVariance);
        if (engIsMissing(logDensity)) return false;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = prior.logPrior[k] + logDensity;
        d1[k] = e * precision;
        dPhi[k] = (quadratic - 1.0) * (0.5 * c.precision);
        last->eta[k] = eta;
        last->d1[k] = d1[k];
        last->dPhi[k] = dPhi[k];
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, v.nu, sums, last, &inverseSigma)) return false;
    keepRowPrior(plan, prior, ws);
    if (!plan.gradient) return true;
    addComponentGradient(plan, ws, row, v.nu, inverseSigma, d1, dPhi, sums);
    addRowMixingGradient(plan, prior, row, ws->relWeight, inverseSigma, v.nu, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// Four rows in the lanes, whatever their weights: false, having added nothing, when a
// row is not ordinary or a value is not finite.
bool mixingNormalGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    LanePrior prior;
    if (!lanePrior(plan, rows, width, &prior)) return false;
    LaneNormalRows values;
    if (!addLaneNormalRows(plan, rows, width, plan.weightAt >= 0, sums, &values, prior.logPrior)) return false;
    if (plan.gradient) addLaneRowMixingGradient(plan, prior, values.r, values.inverseSigma, values.nu, sums);
    return true;
}
#endif

}  // namespace

int64_t likMixingRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                         int64_t width, LikRunSums* sums, LikRunRow* last)
{
#if defined(VARNIX_FULL_VARIANT)
    const GroupKernel group = lanesTakePrior(plan) ? mixingNormalGroup : nullptr;
#else
    const GroupKernel group = nullptr;
#endif
    return runs::takeRows(plan, ws, rows, count, width, sums, last, mixingNormalRow, group);
}

VARNIX_VARIANT_END
