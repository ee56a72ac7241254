// Which passes of plain rows are mixtures of uniform components, for the runs of their
// rows (likelihood/row_runs.h): every block a uniform model, each of its own statement's
// bounds [A, B], with constant mixing or mixing probabilities of each row's covariates
// (row_runs_mixing.cpp, the rows then a row at a time). A uniform component has no parameters: its log
// density is lg(1 / (B - A)) in every row whatever the weight, the link or the design,
// and a row outside [A, B] is marked invalid for its model as the row is stored, which
// ends a run there. The plan works each component's log density out once, through the
// family's density case, so that a run and the general path agree to the bit; the rows
// go through the scale-free kernel (row_run_count_kernels.cpp), each component's log
// density LikRunComponent::unitTerm, its derivatives 0.
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/densities.h"
#include "likelihood/row_runs.h"

bool likPlanUniformRun(const WorkerContext* worker, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (K < 1) return false;
    const ToleranceOptions* tol = worker->state->options.tolerances;
    const LikDensityCase uniform = likContinuousCase(DIST_UNIFORM);
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (!b.model || b.model->spec.dist != DIST_UNIFORM || b.model->hasEffects || b.model->hasScale ||
            b.plainCase != uniform)
            return false;
        DensityArgs a;
        a.epsilon = tol->epsilon;
        a.logZero = tol->logZero;
        a.statement = &b.model->spec;
        DensityValue v;
        if (uniform(a, &v) != 0 || v.outOfSupport || engIsMissing(v.logDensity)) return false;
        plan->c[k].unitTerm = v.logDensity;
    }
    plan->family = LIK_RUN_UNIFORM;
    plan->withConstant = false;
    return true;
}
