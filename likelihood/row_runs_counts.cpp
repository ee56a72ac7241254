// Which count family a pass of plain rows belongs to, for the runs of its rows
// (likelihood/row_runs.h). On their canonical links (Poisson on the log link, binomial
// and binary on the logit link) the derivative of a component's log density by its
// linear predictor is w (y - n mu), without a link derivative. On the other links a
// run goes through the link: mu = h(eta), and the derivatives of the log density by mu
// become those by eta with dmu/deta and d2mu/deta2. None of these families has a scale;
// the kernels are row_run_count_kernels.cpp.
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "likelihood/densities.h"
#include "likelihood/row_runs.h"

namespace {

bool familyOf(uint32_t code, LikRunFamily* family)
{
    switch (code) {
    case DIST_POISSON: *family = LIK_RUN_POISSON; return true;
    case DIST_BINOMIAL: *family = LIK_RUN_BINOMIAL; return true;
    case DIST_BINARY: *family = LIK_RUN_BINARY; return true;
    case DIST_GEOMETRIC: *family = LIK_RUN_GEOMETRIC; return true;
    case DIST_EXPONENTIAL: *family = LIK_RUN_EXPONENTIAL; return true;
    case DIST_TRUNCATED_POISSON: *family = LIK_RUN_TRUNCATED_POISSON; return true;
    default: return false;
    }
}

}  // namespace

bool likPlanCountRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const ModelRecord* first = ws->blocks[0].model;
    if (K < 1 || !first || !familyOf(first->spec.dist, &plan->family)) return false;
    const double epsilon = worker->state->options.tolerances->epsilon;
    const bool canonical = ws->blocks[0].plainCanonical && likCanonicalCase(first);
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        LikRunFamily family;
        if (!b.model || !familyOf(b.model->spec.dist, &family) || family != plan->family || b.model->hasScale)
            return false;
        // Every block on the canonical link, or every block through the same link.
        const bool blockCanonical = b.plainCanonical && likCanonicalCase(b.model);
        if (blockCanonical != canonical) return false;
        if (canonical) continue;
        if (b.plainCanonical || likCanonicalCase(b.model) || b.plainCase != ws->blocks[0].plainCase) return false;
        if (b.model->spec.link != first->spec.link || b.model->spec.linkPower != first->spec.linkPower) return false;
    }
    plan->throughLink = !canonical;
    if (plan->throughLink) {
        if (!likRunLink(plan->family, first->spec.link, first->spec.linkPower, epsilon, &plan->link)) return false;
        plan->linkPower = first->spec.linkPower;
        plan->linkModel = first;
        plan->densityCase = ws->blocks[0].plainCase;
        plan->logZero = worker->state->options.tolerances->logZero;
        if (!plan->densityCase) return false;
    }
    // The general path's row constant: worked out when the worker's flag asks for it.
    plan->withConstant = worker->noConstant != 0;
    return true;
}
