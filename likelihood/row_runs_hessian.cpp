// The Hessian pass of the mixtures whose rows go in runs (likelihood/row_runs.h: normal
// regressions on the identity link, count and binary regressions on their canonical
// links and through others, the other families with a scale) in runs of plain rows: the
// plan of the elements a run sums, and their sums taken off the worker's packed Hessian
// when the run ends. The rows themselves go through the kernels' two builds
// (row_run_hessian_kernels.cpp for the normal family, row_run_scale_kernels.cpp and
// row_run_continuous_kernels.cpp for the other families with a scale,
// row_run_count_kernels.cpp for the others; where the mixing probabilities have
// covariates, row_run_mixing_kernels.cpp for the families other than the normal).
//
// The elements are those of the general path (hessian.cpp) for a mixture without a
// known component (a row known to come from component c takes them with post_c = 1 and
// the others 0, which gives the general path's known-component forms when every mixing
// probability is above epsilon), each parameter named by the fit's descriptors: with
// post_k = r_k / sigma, a parameter's score g (d1 or the scale derivative) and design
// factor u, and e_ab its block's second derivative,
//   two parameters of component c:    post_c ((1 - post_c) g_a g_b + e_ab)   (e_ab: d2 l_c
//                                     by its predictor, the count families' -w n mu (1 - mu)
//                                     or -w mu on their canonical links, w L_mu + x^2 L_mumu
//                                     through another, the normal's in
//                                     row_run_hessian_kernels.cpp, the other scaled families'
//                                     in row_run_scale_kernels.cpp)
//   of components c != d:             -post_c g_a post_d g_b
//   logit j and component t's:        post_t g (delta_jt - post_j), or for two components
//                                     +-J post_0 post_1 (1 / pi_0 + 1 / pi_1) g (+ for t = 0)
//   logits j and i:                   post_j (delta_ji - post_i) - pi_j (delta_ji - pi_i),
//                                     or for two components h'' D - J^2 D^2 with
//                                     D = post_0 / pi_0 - post_1 / pi_1,
// each times u_a u_b and the frequency nu. Under constant mixing pi_k, J and h'' are the
// pass's and a logit's factor u is 1 for its intercept; with covariates they are the
// row's own, and u the row's design value z of the probability model.
#include <algorithm>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "likelihood/likelihood.h"
#include "likelihood/row_runs.h"
#include "numeric/sweep.h"

namespace {

// The run's parameter a from its descriptor: false when it names no block or logit of
// the fit (the general path leaves its elements alone).
bool describe(const WorkerContext* worker, const LikRunPlan& plan, const ParameterDescriptor& d, LikRunParameter* p)
{
    const ModelRecord* prob = worker->state->probabilityModel;
    const int32_t mixWidth = prob ? prob->meanParams : 1;
    p->component = d.component;
    if (d.kind == PARM_MIXING) {
        if (d.component < 0 || d.component > plan.K - 2 || d.blockIndex >= mixWidth) return false;
        // Under constant mixing a logit's predictor is its intercept alone; with
        // covariates each row's design value is the factor.
        p->kind = LIK_PARAMETER_LOGIT;
        p->rowFactor = plan.mixing.byRow && d.blockIndex >= 0;
        p->at = p->rowFactor ? d.blockIndex : 0;
        p->factor = p->rowFactor || d.blockIndex <= 0 ? 1.0 : 0.0;
        return true;
    }
    if (d.component < 0 || d.component >= plan.K) return false;
    const LikRunComponent& c = plan.c[d.component];
    if (d.kind == PARM_MEAN) {
        if (d.blockIndex < 0 || d.blockIndex >= c.meanParams) return false;
        p->kind = LIK_PARAMETER_MEAN;
        p->at = c.sumAt + d.blockIndex;
        return true;
    }
    if (d.kind != PARM_SCALE || !worker->workspace->blocks[d.component].scaleScratch) return false;
    p->kind = LIK_PARAMETER_SCALE;
    return true;
}

// The kind of the element of parameters a and b.
LikRunPairKind pairKind(const LikRunParameter& a, const LikRunParameter& b)
{
    const bool logitA = a.kind == LIK_PARAMETER_LOGIT, logitB = b.kind == LIK_PARAMETER_LOGIT;
    if (logitA && logitB) return LIK_PAIR_LOGITS;
    if (logitA || logitB) return LIK_PAIR_LOGIT_COMPONENT;
    if (a.component != b.component) return LIK_PAIR_COMPONENTS;
    if (a.kind == LIK_PARAMETER_MEAN && b.kind == LIK_PARAMETER_MEAN) return LIK_PAIR_MEANS;
    return a.kind == LIK_PARAMETER_SCALE && b.kind == LIK_PARAMETER_SCALE ? LIK_PAIR_SCALES : LIK_PAIR_MEAN_SCALE;
}

// The elements of the pass's Hessian that the run sums: false when the fit has more
// parameters than a run keeps.
bool makeHessianPlan(const WorkerContext* worker, const LikRunPlan& plan, LikHessianRunPlan* h)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t p = ws->parameterCount;
    if (p < 1 || p > LIK_RUN_HESSIAN_PARAMETERS) return false;
    const ParameterDescriptor* info = worker->state->workers[0]->workspace->parameterInfo;
    if (!info) return false;
    // The pass's mixing probabilities, which rows whose probabilities have covariates do
    // not read: the workspace then holds the last row's, which may be any values (a row
    // the fit left out, on the identity link), and nothing is formed from them.
    const double* pi = ws->priorMixing;
    const bool passMixing = !plan.mixing.byRow;
    bool described[LIK_RUN_HESSIAN_PARAMETERS];
    for (int32_t a = 0; a < p; ++a) {
        described[a] = describe(worker, plan, info[a], &h->parameter[a]);
        // A parameter the run leaves alone reads nothing of a row (its descriptor's
        // component may lie outside the plan's): a logit of factor 0.
        if (!described[a]) h->parameter[a] = LikRunParameter{LIK_PARAMETER_LOGIT, 0, 0, 0.0, false};
    }
    h->parameters = p;
    h->pairs = 0;
    for (int32_t a = 0; a < p; ++a) {
        for (int32_t b = 0; b <= a && described[a]; ++b) {
            if (!described[b]) continue;
            const LikRunParameter& pa = h->parameter[a];
            const LikRunParameter& pb = h->parameter[b];
            if ((pa.kind == LIK_PARAMETER_LOGIT && pa.factor == 0.0) || (pb.kind == LIK_PARAMETER_LOGIT && pb.factor == 0.0))
                continue;
            LikRunPair& pair = h->pair[h->pairs++];
            pair.kind = pairKind(pa, pb);
            // A logit with a component's parameter: the logit first.
            const bool swap = pair.kind == LIK_PAIR_LOGIT_COMPONENT && pb.kind == LIK_PARAMETER_LOGIT;
            pair.a = swap ? b : a;
            pair.b = swap ? a : b;
            pair.element = static_cast<int32_t>(numPackedIndex(a, b));
            const int32_t j = h->parameter[pair.a].component, i = h->parameter[pair.b].component;
            pair.delta = j == i ? 1.0 : 0.0;
            pair.prior = pair.kind == LIK_PAIR_LOGITS && passMixing ? pi[j] * (pair.delta - pi[i]) : 0.0;
        }
    }
    // One component has no logits: nothing reads the mixing's derivatives.
    h->J = plan.K >= 2 ? ws->mixingJacobian[0] : 0.0;
    h->h2 = plan.K >= 2 ? ws->mixingSecond : 0.0;
    h->inversePriorSum = plan.twoComponentMixing && passMixing ? 1.0 / pi[0] + 1.0 / pi[1] : 0.0;
    return true;
}

}  // namespace

int64_t likHessianRowRun(WorkerContext* worker, const LikRunPlan& plan, const uint8_t* rows, int64_t count,
                         int64_t width, LikRunSums* sums, LikRunRow* last)
{
    ThreadWorkspace* ws = worker->workspace;
    if (!likHessianDefined(worker) || (plan.K >= 2 && !ws->mixingJacobian)) return 0;
    LikHessianRunPlan hessianPlan;
    if (!makeHessianPlan(worker, plan, &hessianPlan)) return 0;
    LikHessianRunSums hessian;
    std::fill_n(hessian.element, hessianPlan.pairs, 0.0);
    const int64_t taken =
        likGaussianFamily(plan.family)
            ? VARNIX_DISPATCH(likHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last)
        : plan.mixing.byRow
            ? VARNIX_DISPATCH(likMixingHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last)
        : likTruncatedFamily(plan.family)
            ? VARNIX_DISPATCH(likTruncatedHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last)
        : likContinuousFamily(plan.family)
            ? VARNIX_DISPATCH(likContinuousHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last)
        : likScaledFamily(plan.family)
            ? VARNIX_DISPATCH(likScaledHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last)
            : VARNIX_DISPATCH(likCountHessianRunRows)(plan, hessianPlan, ws, rows, count, width, sums, &hessian, last);
    for (int32_t i = 0; i < hessianPlan.pairs && taken > 0; ++i)
        ws->hessian[hessianPlan.pair[i].element] -= hessian.element[i];
    return taken;
}
