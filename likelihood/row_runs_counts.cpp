// Which count family a pass of plain rows belongs to, for the runs of its rows
// (likelihood/row_runs.h): Poisson regressions on the log link, binomial or binary
// regressions on the logit link. On these canonical links the derivative of a
// component's log density by its linear predictor is w (y - n mu), without a link
// derivative, and none of them has a scale; the kernels are row_run_count_kernels.cpp.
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
    default: return false;
    }
}

}  // namespace

bool likPlanCountRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (K < 1 || !ws->blocks[0].model || !familyOf(ws->blocks[0].model->spec.dist, &plan->family)) return false;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        LikRunFamily family;
        if (!b.model || !familyOf(b.model->spec.dist, &family) || family != plan->family) return false;
        if (!b.plainCanonical || !likCanonicalCase(b.model) || b.model->hasScale) return false;
    }
    // The general path's row constant: worked out when the worker's flag asks for it.
    plan->withConstant = worker->noConstant != 0;
    return true;
}
