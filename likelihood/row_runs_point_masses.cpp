// The plan of a run over a mixture with point masses: components of constant statements
// (a zero-inflated count regression, a normal regression with a point mass) beside
// response components of one density case and link.
//
// A point mass has no parameters: its log density in a row is 0 where the response lies
// within epsilon of its constant and logZero elsewhere (not weighted), its derivatives
// 0, so it takes part in the mixture sum and the mixing terms alone. The kernels take it
// in place (LikRunComponent::pointMass: a compare, and in the full build's lanes a
// compare and a select) and leave its block as the general path leaves a constant's:
// no mean or predictor written, d1 = d2 = 0. A row on a point mass under a continuous
// response family, where the general path gives every response component logZero, is
// not ordinary for a run and goes the general way.
//
// The response components' plan is the ordinary one, made from a copy of the worker
// that sees their blocks alone (and under constant mixing their priors), in their
// order; it is then widened to every block, each point mass at its block's place, with
// the two-component form and Jacobian and, when the mixing probabilities have
// covariates, the probability model's sums of the whole mixture. The normal family on
// the identity link goes through the kernel of the other scaled families (its identity
// link in place), which takes point masses.
#include <algorithm>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/likelihood.h"
#include "likelihood/row_runs.h"

namespace {

// The worker's workspace seen through its response components: copies of their blocks,
// priors and mixing probabilities, in block order.
struct ResponseView {
    ThreadWorkspace workspace;
    ComponentBlock blocks[LIK_RUN_COMPONENTS];
    double logPrior[LIK_RUN_COMPONENTS];
    double inversePrior[LIK_RUN_COMPONENTS];
    double prior[LIK_RUN_COMPONENTS];
    int32_t responses = 0;
};

bool pointMassModel(const ModelRecord* m)
{
    return m && m->spec.dist == DIST_CONSTANT;
}

// Fills view from the worker: false when it has no response component.
bool viewResponses(const WorkerContext* worker, ResponseView* view)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    view->workspace = *ws;
    int32_t r = 0;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (pointMassModel(b.model)) continue;
        view->blocks[r] = b;
        view->logPrior[r] = ws->logPrior[k];
        view->inversePrior[r] = ws->inversePrior[k];
        view->prior[r] = ws->priorMixing[k];
        ++r;
    }
    view->responses = r;
    ThreadWorkspace& vw = view->workspace;
    vw.blocks = view->blocks;
    vw.logPrior = view->logPrior;
    vw.inversePrior = view->inversePrior;
    vw.priorMixing = view->prior;
    vw.rowBlocks = r;
    vw.plainRows = 2;
    vw.hessianRows = 0;
    // The mixing of the whole mixture comes with the widened plan.
    vw.constantLogPrior = 1;
    return r >= 1;
}

// The response family's plan of the worker seen through view: its workspace and
// component count are the view's while the planner reads them, then its own again. Both
// are the worker thread's own during a pass (a copy of the whole context would read the
// words the driving thread updates while the pass runs).
bool planResponses(const WorkerContext* worker, ResponseView* view, int64_t width, LikResponsePlan responsePlan,
                   LikRunPlan* plan)
{
    WorkerContext* own = const_cast<WorkerContext*>(worker);
    ThreadWorkspace* const workspace = own->workspace;
    const int32_t components = own->components;
    own->workspace = &view->workspace;
    own->components = view->responses;
    const bool planned = responsePlan(own, width, plan);
    own->workspace = workspace;
    own->components = components;
    return planned;
}

// The normal family on the identity link as the other scaled families' kernel takes it:
// mean = eta, every variance at or above the optimizer's tolerance (which its
// planner asks as well).
bool asLinkedNormal(LikRunPlan* plan)
{
    plan->family = LIK_RUN_LINKED_NORMAL;
    plan->throughLink = false;
    for (int32_t k = 0; k < plan->K; ++k) {
        LikRunComponent& c = plan->c[k];
        if (!(c.phi >= plan->optimizerTolerance)) return false;
        c.logGammaShape = c.digammaShape = c.trigammaShape = 0.0;
    }
    return true;
}

}  // namespace

bool likPlanPointMassRun(const WorkerContext* worker, int64_t width, LikResponsePlan responsePlan, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT) return false;
    if (K < 2 || K > LIK_RUN_COMPONENTS || !worker->valid) return false;
    if (worker->state->componentVariable || worker->state->effectLevelRows) return false;
    ResponseView view;
    if (!viewResponses(worker, &view) || !planResponses(worker, &view, width, responsePlan, plan)) return false;
    if (plan->categories || plan->mixing.byRow || plan->hessian || plan->K != view.responses) return false;
    if (plan->family == LIK_RUN_NORMAL && !asLinkedNormal(plan)) return false;
    if (plan->family == LIK_RUN_NORMAL || plan->family == LIK_RUN_BINOMIAL_CLUSTER ||
        plan->family == LIK_RUN_MULTINOMIAL_CLUSTER)
        return false;

    // The response components move to their blocks' places, last first.
    const LikRunComponent* responses = plan->c;
    LikRunComponent widened[LIK_RUN_COMPONENTS];
    int32_t r = 0;
    const double* pi = ws->priorMixing;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (!pointMassModel(b.model)) {
            widened[k] = responses[r++];
            continue;
        }
        LikRunComponent c{};
        c.pointMass = true;
        c.constant = b.model->spec.constantValue;
        c.xAt = -1;
        c.validAt = likRowOffset(worker, worker->valid + b.modelIndex);
        if (c.validAt < 0 || c.validAt >= width) return false;
        c.meanParams = 0;
        c.sumAt = 0;
        c.phi = c.precision = 1.0;
        c.logPrior = ws->logPrior[k];
        c.inversePrior = ws->inversePrior[k];
        c.prior = pi[k];
        widened[k] = c;
    }
    std::copy(widened, widened + K, plan->c);
    plan->K = K;
    plan->pointMasses = K - view.responses;
    plan->twoComponentMixing = K == 2 && pi[0] != 0.0 && pi[1] != 0.0;
    plan->jacobian = ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    plan->continuousResponse = engDistribution(view.blocks[0].model->spec.dist)->response == RESPONSE_CONTINUOUS;
    return ws->constantLogPrior || likPlanRowMixing(worker, width, plan);
}
