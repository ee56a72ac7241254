// Which truncated family a pass of plain rows belongs to, for the runs of its rows
// (likelihood/row_runs.h): truncated normal, lognormal and exponential and
// zero-truncated negative binomial regressions on every link of likRunLink. The kernels are
// row_run_truncated_kernels.cpp; on every link but the identity a row's mean comes
// through the link functions (likelihood/row_run_link_lanes.h).
//
// The bounds of the window [A, B] are the model statement's, fixed for the whole pass;
// the mass of the window depends on each row's mean (and, with weights, its variance or
// shape), so the kernels form it row by row. A run takes its components' bounds from the
// first block's statement: every block must have the same bounds, to the bit (a missing
// bound is missing in all of them). The normal, lognormal and negative binomial have a
// scale per component; the plan refuses one that is not finite or not positive, and the
// general path then decides what each row is.
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/densities.h"
#include "likelihood/row_runs.h"

namespace {

// The family of a distribution code; false for a code of no family of this file.
bool familyOf(uint32_t code, LikRunFamily* family)
{
    switch (code) {
    case DIST_TRUNCATED_NORMAL: *family = LIK_RUN_TRUNCATED_NORMAL; return true;
    case DIST_TRUNCATED_LOGNORMAL: *family = LIK_RUN_TRUNCATED_LOGNORMAL; return true;
    case DIST_TRUNCATED_EXPONENTIAL: *family = LIK_RUN_TRUNCATED_EXPONENTIAL; return true;
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL: *family = LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL; return true;
    default: return false;
    }
}

}  // namespace

bool likPlanTruncatedRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const bool hessian = worker->task == TASK_HESSIAN;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && !hessian) return false;
    if (K < 1 || !ws->blocks[0].model) return false;
    const ModelRecord* first = ws->blocks[0].model;
    const ModelSpec& statement = first->spec;
    const ToleranceOptions* tol = worker->state->options.tolerances;
    LikRunFamily family;
    if (!familyOf(statement.dist, &family) ||
        !likRunLink(family, statement.link, statement.linkPower, tol->epsilon, &plan->link))
        return false;
    const bool scaled = likScaledFamily(family);
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        const ModelSpec* s = b.model ? &b.model->spec : nullptr;
        if (!s || s->dist != statement.dist || s->link != statement.link || !likSameBits(s->linkPower, statement.linkPower) ||
            !likSameBits(s->truncLower, statement.truncLower) || !likSameBits(s->truncUpper, statement.truncUpper) ||
            b.plainCase != ws->blocks[0].plainCase || b.plainCanonical)
            return false;
        if (b.model->hasScale != scaled) return false;
        if (!scaled) continue;
        if (!b.scaleScratch || b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount) return false;
        const double phi = ws->parameters[b.scaleOffset];
        if (!std::isfinite(phi) || !(phi > 0.0)) return false;
    }
    plan->family = family;
    plan->linkPower = statement.linkPower;
    plan->linkModel = first;
    plan->densityCase = ws->blocks[0].plainCase;
    plan->logZero = tol->logZero;
    // The general path's parameter-free terms (the negative binomial's lgamma(y + 1)):
    // carried as the pass carries them.
    plan->withConstant = worker->noConstant != 0;
    return plan->densityCase != nullptr;
}
