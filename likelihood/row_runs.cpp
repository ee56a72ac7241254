// Runs of plain rows read in place from a block of stored rows: the objective and
// gradient passes of a mixture of normal regressions on the identity link, the engine's
// commonest fit, and of Poisson, binomial and binary regressions on their canonical links
// (row_runs_counts.cpp), without the row copy, the calls and the per-row stores of the
// general path.
//
// A run takes the block's rows from its first on for as long as they are ordinary
// (weight positive, nothing missing, every row valid for its model, finite predictors, a
// variance above the optimizer's tolerance, a finite weighted log likelihood) and sums
// their objective, component log likelihoods and gradient terms in locals of its own;
// it adds them to the workspace once, when it ends. The first row that is not ordinary
// ends the run having added nothing for that row; the worker evaluates it the general
// way, which decides what it is, and starts the next run after it.
//
// This file makes a run's plan and adds its sums to the workspace; the rows themselves
// go through the kernels' two builds (row_run_kernels.cpp for the normal family,
// row_run_count_kernels.cpp for the others), chosen at each run.
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/row_runs.h"
#include "numeric/matherr.h"

namespace {

int64_t offsetIn(const WorkerContext* worker, const void* slot)
{
    return slot ? static_cast<const uint8_t*>(slot) - worker->row : -1;
}

// Whether n doubles at offset lie inside a stored row of width bytes.
bool insideRow(int64_t offset, int64_t n, int64_t width)
{
    return offset >= 0 && n >= 0 && offset + 8 * n <= width;
}

// The plan of the worker's prepared pass over stored rows of width bytes, or false when
// its rows do not have the shape of a run: every block in its own component, all normal
// regressions on the identity link or all of one count family (likPlanCountRun).
bool makePlan(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    // A Hessian pass's rows go in runs of the normal family alone.
    const bool hessian = worker->task == TASK_HESSIAN;
    if (!ws || !ws->passPrepared || (hessian ? ws->hessianRows : ws->plainRows) != 2 || K < 2 || K > LIK_RUN_COMPONENTS)
        return false;
    if (likDumpsRows(worker) || !worker->row || !worker->response) return false;
    if (ws->blocks[0].plainCase == likNormalCase) plan->family = LIK_RUN_NORMAL;
    else if (hessian || !likPlanCountRun(worker, plan)) return false;
    const bool gaussian = likGaussianFamily(plan->family);
    if (!worker->valid || (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && !hessian)) return false;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!(tol->epsilon > 0.0)) return false;
    plan->K = K;
    plan->yAt = offsetIn(worker, worker->response);
    plan->weightAt = offsetIn(worker, worker->weight);
    plan->frequencyAt = offsetIn(worker, worker->frequency);
    plan->trialsAt = plan->family == LIK_RUN_BINOMIAL ? offsetIn(worker, worker->trials) : -1;
    if (!insideRow(plan->yAt, 1, width) || (plan->weightAt >= 0 && !insideRow(plan->weightAt, 1, width)) ||
        (plan->frequencyAt >= 0 && !insideRow(plan->frequencyAt, 1, width)) ||
        (plan->trialsAt >= 0 && !insideRow(plan->trialsAt, 1, width)))
        return false;
    plan->gradient = worker->task == TASK_GRADIENT || hessian;
    plan->hessian = hessian;
    plan->epsilon = tol->epsilon;
    plan->logEpsilon = numLog(tol->epsilon);
    plan->optimizerTolerance = tol->optimizerTolerance;
    const double* pi = ws->priorMixing;
    plan->twoComponentMixing = K == 2 && pi[0] != 0.0 && pi[1] != 0.0;
    plan->jacobian = ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    plan->unitRowsFit = true;
    int32_t sums = 0;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (gaussian && (!b.plainIdentity || !b.model->hasScale || engIsMissing(b.lgScale))) return false;
        LikRunComponent& c = plan->c[k];
        c.beta = ws->parameters + b.meanOffset;
        c.xAt = offsetIn(worker, b.x);
        c.validAt = offsetIn(worker, worker->valid + b.modelIndex);
        c.meanParams = b.meanParams;
        if (!insideRow(c.xAt, c.meanParams, width) || c.validAt < 0 || c.validAt >= width) return false;
        c.sumAt = sums;
        sums += gaussian ? b.meanParams + 1 : b.meanParams;
        if (sums > LIK_RUN_SUMS) return false;
        c.logPrior = ws->logPrior[k];
        c.inversePrior = ws->inversePrior[k];
        c.prior = pi[k];
        if (!gaussian) continue;
        c.phi = ws->parameters[b.scaleOffset];
        c.lgPhi = b.lgScale;
        c.precision = 1.0 / c.phi;
        if (!(c.phi >= plan->optimizerTolerance)) plan->unitRowsFit = false;
    }
    plan->sums = sums;
    return true;
}

// Adds a run's sums to the workspace and leaves its last row's values there.
void endRun(WorkerContext* worker, const LikRunPlan& plan, const LikRunSums& sums, const LikRunRow& last)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    ws->objective -= sums.objective;
    for (int32_t k = 0; k < K; ++k)
        if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += sums.componentLogLik[k];
    ws->maxComponent = last.top;
    ws->sigma = last.sigma;
    ws->logLik = last.logLik;
    ws->weightedLogLik = last.weighted;
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = ws->blocks[k];
        b.eta = last.eta[k];
        b.mean = likGaussianFamily(plan.family) ? last.eta[k] : last.mean[k];
        b.d1 = plan.gradient ? last.d1[k] : 0.0;
        b.d2 = plan.gradient ? last.d2[k] : 0.0;
        if (!b.scaleScratch) continue;
        b.scaleScratch[0] = plan.gradient ? last.dPhi[k] : 0.0;
        b.scaleScratch[1] = plan.hessian ? last.dPhiPhi[k] : 0.0;
        b.scaleScratch[2] = plan.hessian ? last.dMuPhi[k] : 0.0;
    }
    if (!plan.gradient) return;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        const double* g = sums.gradient + plan.c[k].sumAt;
        for (int32_t i = 0; i < b.meanParams; ++i) ws->gradient[b.meanOffset + i] += g[i];
        if (likGaussianFamily(plan.family)) ws->gradient[b.scaleOffset] += g[b.meanParams];
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, sums.mixing[j]);
}

}  // namespace

int64_t likPlainRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width)
{
    LikRunPlan plan;
    if (count < 1 || !makePlan(worker, width, &plan)) return 0;
    LikRunSums sums;
    LikRunRow last;
    ThreadWorkspace* ws = worker->workspace;
    int64_t taken = 0;
    if (plan.hessian) taken = likHessianRowRun(worker, plan, rows, count, width, &sums, &last);
    else if (!likGaussianFamily(plan.family))
        taken = VARNIX_DISPATCH(likCountRunRows)(plan, ws, rows, count, width, &sums, &last);
    else if (plan.weightAt >= 0) taken = VARNIX_DISPATCH(likWeightedRunRows)(plan, ws, rows, count, width, &sums, &last);
    else taken = VARNIX_DISPATCH(likRunRows)(plan, ws, rows, count, width, &sums, &last);
    if (taken > 0) endRun(worker, plan, sums, last);
    return taken;
}
