// Which scaled family a pass of plain rows belongs to, for the runs of its rows
// (likelihood/row_runs.h): gamma, inverse Gaussian, Weibull and negative binomial
// regressions on the log link, or through any other link of likRunLink, lognormal regressions on the identity link or through another
// link and normal regressions through a link other than the identity, each
// component with a scale phi of its own. The kernels are row_run_scale_kernels.cpp; the
// plan worked out here holds what the rows of weight 1 share for the whole pass: the
// gamma's lgamma(phi), psi(phi) and psi'(phi), the negative binomial's lgamma(1 / phi)
// and psi'(1 / phi).
//
// The plan refuses a scale that is not a positive number, a Weibull scale below the
// tolerance, or a scale whose shape's lgamma, digamma or trigamma fails: the general
// path then decides what each row is.
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/densities.h"
#include "likelihood/row_runs.h"
#include "numeric/gamma.h"

namespace {

// The scaled family of a distribution; false for any other.
bool familyOf(uint32_t code, LikRunFamily* family)
{
    switch (code) {
    case DIST_GAMMA: *family = LIK_RUN_GAMMA; return true;
    case DIST_INVERSE_GAUSSIAN: *family = LIK_RUN_INVERSE_GAUSSIAN; return true;
    case DIST_WEIBULL: *family = LIK_RUN_WEIBULL; return true;
    case DIST_LOGNORMAL: *family = LIK_RUN_LOGNORMAL; return true;
    case DIST_NEGATIVE_BINOMIAL: *family = LIK_RUN_NEGATIVE_BINOMIAL; return true;
    case DIST_NORMAL: *family = LIK_RUN_LINKED_NORMAL; return true;
    default: return false;
    }
}

}  // namespace

bool likPlanScaledRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const bool hessian = worker->task == TASK_HESSIAN;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && !hessian) return false;
    if (K < 1) return false;
    LikRunFamily first;
    const ModelRecord* model0 = ws->blocks[0].model;
    if (!model0 || !familyOf(model0->spec.dist, &first)) return false;
    // The link the runs take (the log link in place, the others through the link), for
    // every component: each is on the link (and power) of the first.
    uint32_t link = 0;
    const double epsilon = worker->state->options.tolerances->epsilon;
    if (!likRunLink(first, model0->spec.link, model0->spec.linkPower, epsilon, &link)) return false;
    // The normal on the identity link has the normal kernel.
    if (first == LIK_RUN_LINKED_NORMAL && link == LINK_IDENTITY) return false;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        LikRunFamily family;
        if (!b.model || !familyOf(b.model->spec.dist, &family) || family != first) return false;
        if (b.model->spec.link != model0->spec.link || b.model->spec.linkPower != model0->spec.linkPower) return false;
        if (!b.model->hasScale || !b.scaleScratch || b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount) return false;
        // A Weibull scale below the tolerance puts every row out of the support.
        const double phi = ws->parameters[b.scaleOffset];
        if (!std::isfinite(phi) || !(phi > 0.0)) return false;
        if (family == LIK_RUN_WEIBULL && phi < epsilon) return false;
        // A normal variance below the optimizer's tolerance puts every row of weight 1
        // out of the support.
        if (family == LIK_RUN_LINKED_NORMAL && phi < worker->state->options.tolerances->optimizerTolerance) return false;
        LikRunComponent& c = plan->c[k];
        c.logGammaShape = 0.0;
        c.digammaShape = 0.0;
        c.trigammaShape = 0.0;
        if (family != LIK_RUN_GAMMA && family != LIK_RUN_NEGATIVE_BINOMIAL) continue;
        // The shape at weight 1: phi w = phi, w / phi = 1 / phi.
        const double shape = family == LIK_RUN_GAMMA ? phi : 1.0 / phi;
        c.logGammaShape = numLogGamma(shape);
        if (c.logGammaShape == NUM_LOG_GAMMA_FAILURE) return false;
        if (family == LIK_RUN_GAMMA && worker->task != TASK_OBJECTIVE && numDigamma(phi, &c.digammaShape) != 0)
            return false;
        int error = 0;
        if (hessian) c.trigammaShape = numTrigamma(shape, &error);
        if (error != 0) return false;
    }
    plan->family = first;
    // Off the log link the means and their derivatives come through the link.
    const bool normalKernel = first == LIK_RUN_LOGNORMAL || first == LIK_RUN_LINKED_NORMAL;
    plan->throughLink = normalKernel ? link != LINK_IDENTITY : link != LINK_LOG;
    if (plan->throughLink) {
        plan->link = link;
        plan->linkPower = model0->spec.linkPower;
        plan->linkModel = model0;
    }
    // The general path's parameter-free terms: worked out when the worker's flag asks for them.
    plan->withConstant = worker->noConstant != 0;
    return true;
}
