// Which continuous family a pass of plain rows belongs to, for the runs of its rows
// (likelihood/row_runs.h): t, folded normal and beta regressions, and the generalized
// Poisson and beta-binomial regressions that share their kernels, each on any link of
// likRunLink and each component with a scale phi of its own. The kernels are row_run_continuous_kernels.cpp;
// the plan worked out here holds what the rows of weight 1 share for the whole pass:
// the t's lgamma((nu + 1) / 2) - lgamma(nu / 2) and lg(nu phi), the beta's lgamma(phi)
// and, in a Hessian pass, psi'(phi), the generalized Poisson's e^-phi.
//
// The plan refuses a scale that is not finite, one below the tolerance epsilon (where
// the t takes 2 epsilon in its place; the generalized Poisson's scale may be any number
// whose e^-phi is a positive number), a t whose degrees of freedom are not a finite
// positive number, and a special function that fails: the general path then decides
// what each row is.
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/densities.h"
#include "likelihood/links.h"
#include "likelihood/row_runs.h"
#include "numeric/gamma.h"

namespace {

// The family of a distribution code; false for a code of no family of this file.
bool familyOf(uint32_t code, LikRunFamily* family)
{
    switch (code) {
    case DIST_T: *family = LIK_RUN_T; return true;
    case DIST_FOLDED_NORMAL: *family = LIK_RUN_FOLDED_NORMAL; return true;
    case DIST_BETA: *family = LIK_RUN_BETA; return true;
    case DIST_GENERALIZED_POISSON: *family = LIK_RUN_GENERALIZED_POISSON; return true;
    case DIST_BETA_BINOMIAL: *family = LIK_RUN_BETA_BINOMIAL; return true;
    default: return false;
    }
}

// The t's pass constant lgamma((nu + 1) / 2) - lgamma(nu / 2), formed as the density
// case forms it: false when a log gamma fails.
bool tConstant(double nu, double* constant)
{
    const double upper = numLogGamma((nu + 1.0) / 2.0), lower = numLogGamma(nu / 2.0);
    if (upper == NUM_LOG_GAMMA_FAILURE || lower == NUM_LOG_GAMMA_FAILURE) return false;
    *constant = upper - lower;
    return true;
}

}  // namespace

bool likPlanContinuousRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const bool hessian = worker->task == TASK_HESSIAN;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && !hessian) return false;
    const double epsilon = worker->state->options.tolerances->epsilon;
    if (K < 1 || !ws->blocks[0].model) return false;
    const ModelSpec& statement = ws->blocks[0].model->spec;
    // The link the runs take (likRunLink), the same for every component.
    LikRunFamily first;
    if (!familyOf(statement.dist, &first) ||
        !likRunLink(first, statement.link, statement.linkPower, epsilon, &plan->link))
        return false;
    const double nu = statement.tDf;
    if (first == LIK_RUN_T && !(std::isfinite(nu) && nu > 0.0 && tConstant(nu, &plan->tConstant))) return false;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        LikRunFamily family;
        if (!b.model || !familyOf(b.model->spec.dist, &family) || family != first ||
            b.model->spec.link != statement.link || b.model->spec.linkPower != statement.linkPower)
            return false;
        if (family == LIK_RUN_T && b.model->spec.tDf != nu) return false;
        if (!b.model->hasScale || !b.scaleScratch || b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount) return false;
        const double phi = ws->parameters[b.scaleOffset];
        if (!std::isfinite(phi) || (family != LIK_RUN_GENERALIZED_POISSON && !(phi >= epsilon))) return false;
        LikRunComponent& c = plan->c[k];
        c.logGammaShape = 0.0;
        c.digammaShape = 0.0;
        c.trigammaShape = 0.0;
        c.unitTerm = 0.0;
        if (family == LIK_RUN_T) {
            // g = nu phi / w, which at weight 1 is nu phi to the bit.
            c.unitTerm = likClampedLog(nu * phi, epsilon);
            if (!std::isfinite(c.unitTerm)) return false;
        }
        if (family == LIK_RUN_GENERALIZED_POISSON) {
            // t = e^-phi / w, e^-phi inside the range of the exponential (whose overflow
            // the general path reports as a fault).
            if (-phi > LIK_EXP_OVERFLOW) return false;
            c.unitTerm = numExp(-phi);
            if (!std::isfinite(c.unitTerm) || !(c.unitTerm > 0.0)) return false;
        }
        if (family != LIK_RUN_BETA) continue;
        // The beta's precision at weight 1: phi / 1 = phi.
        c.logGammaShape = numLogGamma(phi);
        if (c.logGammaShape == NUM_LOG_GAMMA_FAILURE) return false;
        if (hessian && !likTrigamma(phi, &c.trigammaShape)) return false;
    }
    plan->family = first;
    // The identity, log and logit links in place, the others through the link.
    plan->throughLink = plan->link != LINK_IDENTITY && plan->link != LINK_LOG && plan->link != LINK_LOGIT;
    plan->linkPower = statement.linkPower;
    plan->linkModel = ws->blocks[0].model;
    plan->degrees = first == LIK_RUN_T ? nu : 0.0;
    // The rows of a generic build's folded normal and of the beta-binomial in both builds
    // take their density case a row at a time (the full build's folded normal lanes have
    // their own formulas).
    const bool byCase = first == LIK_RUN_FOLDED_NORMAL || first == LIK_RUN_BETA_BINOMIAL;
    plan->densityCase = byCase ? ws->blocks[0].plainCase : nullptr;
    if (byCase && !plan->densityCase) return false;
    // The general path's parameter-free terms (the beta-binomial's log binomial
    // coefficient): carried as the pass carries them.
    plan->withConstant = worker->noConstant != 0;
    return true;
}
