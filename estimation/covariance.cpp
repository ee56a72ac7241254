// The covariance of the estimates: the optimizer's covariance request at the current
// parameters, kept in the state's `covariance`, which points into the optimizer's
// packed matrix. It stays valid only until the optimizer's next matrix request, reset
// or destruction, so it is cleared before every request and whenever the optimizer
// goes (engine/instance.cpp).
#include "engine/optimizer_matrix.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "estimation/fit.h"
#include "tables/tables.h"

namespace {

// Relative finite-difference step when the Hessian comes from gradient differences.
constexpr double kDifferenceStep = 1e-6;

constexpr Status kCovarianceFailed = msgStatus(VARNIX_COV_FAILED);

// The covariance tables the options ask for, in the order they are built.
struct CovarianceTable {
    uint32_t option;
    uint32_t id;
};
constexpr CovarianceTable kTables[] = {
    {OPT2_COV_TABLE, msgStatus(VARNIX_Cov_Label)},
    {OPT2_COVI_TABLE, msgStatus(VARNIX_CovI_Label)},
    {OPT2_CORR_TABLE, msgStatus(VARNIX_Corr_Label)},
};

// The covariance request of the optimizer: 0, or the optimizer's nonzero result
// (OPTIM_RC_NO_OPERATION without an optimizer or an evaluate operation).
int32_t requestCovariance(Optimizer* optimizer)
{
    if (!optimizer || !optimizer->ops || !optimizer->ops->evaluate) return OPTIM_RC_NO_OPERATION;
    optimizer->options->activeSetCovariance = 1;
    optimizer->request = OPTIM_EVAL_COVARIANCE;
    if (!optimizer->callbacks->computeHessian) optimizer->derivatives->step = kDifferenceStep;
    optimizer->derivatives->mode = OPTIM_FD_CENTRAL;
    return static_cast<int32_t>(optimizer->ops->evaluate(optimizer));
}

}  // namespace

Status mleComputeCovariance(EngineInstance* instance, uint8_t noTables, uint8_t switchScale)
{
    EngineState* state = instance->state;
    state->covariance = nullptr;
    const bool stoppedBefore = mleUserStopped(state);
    if (switchScale) engSwitchParameterScale(state, 0);
    const int32_t rc = requestCovariance(state->optimizer);
    double* matrix = engOptimizerMatrix(state);
    if (switchScale) engSwitchParameterScale(state, state->standardizationMode);
    else if (rc == 0 && matrix) engDestandardizeCovariance(state, nullptr, matrix);

    if (rc != 0 || !matrix) {
        // A request of the user that stopped the passes is no failure to compute: the
        // run ends with it.
        if (!stoppedBefore && mleUserStopped(state)) return state->runStatus;
        if (state->bestFit)
            engReportMessage(state, SEV_WARNING, kCovarianceFailed, static_cast<int>(state->bestFit->componentCount));
        return kCovarianceFailed;
    }
    state->covariance = matrix;
    if (state->optimizer->matrix->singular) mleMarkUndeterminedParameters(state, matrix, noTables == 0);
    if (noTables) return 0;
    for (const CovarianceTable& t : kTables) {
        if (!(state->options.flags2 & t.option)) continue;
        TableRequest request{};
        request.tableId = t.id;
        request.argument = matrix;
        tabBuild(instance, &request);
    }
    return 0;
}
