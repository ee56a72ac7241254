// What the last row of a run leaves in the workspace when the row's component is known
// (likelihood/row_runs.h). The general path evaluates such a row without forming the
// mixture sum: it writes its log densities and lambda_c = lg(pi_c) + log f_c, and leaves
// the relative weights, sigma and top component of the last row left to the mixture,
// and each other component's lambda of the last row that wrote it (a row left to the
// mixture, or one known to come from that component). The kernels form every row's
// values, so a run that ends on a known row takes those rows once more (an objective
// run of one row each) and puts together what the general path would have left.
#include <algorithm>

#include "engine/workers.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_runs.h"

void likSaveMixtureState(const ThreadWorkspace* ws, int32_t K, LikRunMixtureState* state)
{
    const int32_t n = std::clamp(K, 0, LIK_RUN_COMPONENTS);
    std::copy_n(ws->relWeight, n, state->relWeight);
    std::copy_n(ws->logJoint, n, state->logJoint);
    state->top = ws->maxComponent;
    state->sigma = ws->sigma;
}

void likKeepKnownRowState(WorkerContext* worker, const LikRunPlan& plan, const uint8_t* rows, int64_t taken,
                          int64_t width, const LikRunMixtureState& before, LikRunRerun rerun, LikRunRow* last)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    if (plan.componentAt < 0 || taken < 1 || K < 2 || K > LIK_RUN_COMPONENTS) return;
    const int32_t c = likRunKnownComponent(plan, rows + (taken - 1) * width);
    if (c < 0) return;

    // The last row's own values.
    double logDensity[LIK_RUN_COMPONENTS];
    std::copy_n(ws->logDensity, K, logDensity);
    const double lambda = ws->logJoint[c];

    // The last row left to the mixture, and after it the last row known to come from
    // each component; rows before the run where the run has none.
    int64_t open = -1;
    int64_t latest[LIK_RUN_COMPONENTS];
    std::fill_n(latest, K, int64_t{-1});
    for (int64_t i = taken - 1; i >= 0; --i) {
        const int32_t k = likRunKnownComponent(plan, rows + i * width);
        if (k < 0) {
            open = i;
            break;
        }
        if (latest[k] < 0) latest[k] = i;
    }

    LikRunMixtureState state = before;
    LikRunPlan values = plan;
    values.gradient = values.hessian = false;
    const auto again = [&](int64_t i, LikRunRow* row) {
        LikRunSums unused;
        likClearRunSums(values, &unused);
        return rerun(values, worker, rows + i * width, 1, width, &unused, row) == 1;
    };
    LikRunRow row;  // the reruns write what is read of it
    if (open >= 0 && again(open, &row)) {
        std::copy_n(ws->relWeight, K, state.relWeight);
        std::copy_n(ws->logJoint, K, state.logJoint);
        state.top = row.top;
        state.sigma = row.sigma;
    }
    for (int32_t k = 0; k < K; ++k)
        if (k != c && latest[k] >= 0 && again(latest[k], &row)) state.logJoint[k] = ws->logJoint[k];

    std::copy_n(state.relWeight, K, ws->relWeight);
    std::copy_n(state.logJoint, K, ws->logJoint);
    ws->logJoint[c] = lambda;
    std::copy_n(logDensity, K, ws->logDensity);
    last->top = state.top;
    last->sigma = state.sigma;
}
