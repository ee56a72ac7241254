// The two builds of the kernel of a run of normal regressions whose mixing probabilities
// have covariates (likelihood/row_runs.h, LikRunMixing): per row the probabilities from
// the probability model's design values (likelihood/row_run_mixing.h), then with
// v = phi_k / w and e = y - x.beta_k the normal kernel's forms
//   log f_k = -(e^2 / v + log 2 pi + lg v) / 2,  lambda_k = lg(pi_k) + log f_k,
//   g[mean_k] -= nu post_k (e / v) x,   g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k),
// and the probability model's gradient terms. The other families' rows go through their
// own kernels a row at a time, each with the row's probabilities (takeFamilyRows), in a
// Hessian pass as well (the normal family's Hessian rows: row_run_hessian_kernels.cpp).
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes, with the vector exponential, logarithm and log1p of the Highway library
// (the probabilities of another link than the logistic's of two components worked out a
// row at a time), when every value of the group is finite; otherwise the group's rows go
// one at a time, and a row that is not ordinary ends the run there.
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
    if (!rowTakesPrior(plan, row)) return false;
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

// Another family's rows take its own kernel a row at a time, with the row's
// probabilities in a copy of the plan: lg(pi_k) for its lambda_k, and pi_k, 1 / pi_k and
// dpi_0/deta for the mixing terms it sums per logit (sums->mixing, the general path's
// forms), which are then spread over the probability model's design values. In a
// Hessian pass (h not null) the kernel leaves the row's second derivatives in last, and
// the row's Hessian terms follow from them with its own mixing.
using FamilyRows = int64_t (*)(const LikRunPlan&, ThreadWorkspace*, const uint8_t*, int64_t, int64_t, LikRunSums*,
                               LikRunRow*);

FamilyRows familyRows(LikRunFamily family)
{
    if (likTruncatedFamily(family)) return likTruncatedRunRows;
    if (likContinuousFamily(family)) return likContinuousRunRows;
    if (likScaledFamily(family)) return likScaledRunRows;
    return likCountRunRows;
}

void setRowMixing(const RowPrior& p, LikRunPlan* plan)
{
    for (int32_t k = 0; k < plan->K; ++k) {
        LikRunComponent& c = plan->c[k];
        c.logPrior = p.logPrior[k];
        c.prior = p.pi[k];
        c.inversePrior = p.pi[k] != 0.0 ? 1.0 / p.pi[k] : 0.0;
    }
    plan->twoComponentMixing = plan->K == 2 && p.pi[0] != 0.0 && p.pi[1] != 0.0;
    plan->jacobian = p.jacobian;
}

int64_t takeFamilyRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                       LikRunSums* sums, LikRunRow* last, const LikHessianRunPlan* h = nullptr,
                       LikHessianRunSums* hessian = nullptr)
{
    const FamilyRows family = familyRows(plan.family);
    const LikRunMixing& m = plan.mixing;
    LikRunPlan rowPlan = plan;
    int64_t taken = 0;
    for (; taken < count; ++taken) {
        const uint8_t* row = rows + taken * width;
        // A row the general path leaves out goes to it before its probabilities are formed.
        RowPrior prior;
        if (!rowTakesPrior(plan, row) || !rowPrior(plan, row, &prior)) break;
        setRowMixing(prior, &rowPlan);
        if (family(rowPlan, ws, row, 1, width, sums, last) != 1) break;
        keepRowPrior(plan, prior, ws);
        if (!plan.gradient) continue;
        for (int32_t j = 0; j < plan.K - 1; ++j) {
            const double a = sums->mixing[j];
            sums->mixing[j] = 0.0;
            if (a != 0.0) addScaledDesign(row, m.logit[j], m.logit[j].meanParams, -a, sums->gradient + m.logit[j].sumAt);
        }
        if (!h) continue;
        double z[LIK_RUN_SUMS];
        const HessianMixing<double> mixing = rowHessianMixing(plan, prior, row, z);
        addTakenRowHessianTerms(plan, *h, ws, row, *last, likScaledFamily(plan.family), hessian->element, &mixing);
    }
    return taken;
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
    if (!likGaussianFamily(plan.family)) return takeFamilyRows(plan, ws, rows, count, width, sums, last);
    return runs::takeRows(plan, ws, rows, count, width, sums, last, mixingNormalRow, RUN_GROUP_KERNEL(mixingNormalGroup));
}

int64_t likMixingHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                                const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                                LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeFamilyRows(plan, ws, rows, count, width, sums, last, &hessianPlan, hessian);
}

VARNIX_VARIANT_END
