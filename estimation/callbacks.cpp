// The optimizer's callbacks. Each evaluation runs one pass on every worker thread and
// waits for it with the client's poll between 100-millisecond steps; the task steps sum
// the objective, gradient and Hessian into the FitVector and the optimizer's records.
#include <algorithm>
#include <memory>
#include <new>

#include "engine/executor.h"
#include "engine/primitives.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/timing.h"
#include "estimation/fit.h"
#include "host/missing.h"

namespace {

EngineInstance* instanceOf(const Optimizer* optimizer)
{
    return optimizer && optimizer->options ? static_cast<EngineInstance*>(optimizer->options->context) : nullptr;
}

// A pass that could not get its buffers or threads is no failed evaluation at a bad
// point: it stops the optimizer, and every later evaluation of the fit is refused,
// so that no step goes on from a gradient that was never computed.
int32_t evaluate(Optimizer* optimizer, uint32_t kind, uint32_t timingLabel)
{
    EngineInstance* instance = instanceOf(optimizer);
    if (!instance) return OPTIM_CB_FAILED;
    EngineState* state = instance->state;
    if (state->passResourceFailure) return OPTIM_STOP;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);
    const Status status = engRunTask(instance, kind);
    if (status == MSG_NOMEMORY) state->passResourceFailure = 1;
    const bool stop = engIsUserRequest(status) || state->passResourceFailure;
    const int32_t result = status == 0 ? OPTIM_CB_OK : stop ? OPTIM_STOP : OPTIM_CB_FAILED;
    if (timing) engAddTaskTime(instance, msgStatus(timingLabel));
    return result;
}

// The Hessian on the data scale from a pass over the rows as they are stored, on the
// standardized scale: the pass then takes its rows in runs where the fit allows, instead
// of bringing every row back to the data scale one at a time. The objective is the
// same function of the same point; its gradient and Hessian are taken back to the
// data-scale parameters through the linear map between the two scales, and the
// parameter vector keeps the optimizer's values exactly.
int32_t evaluateStandardizedHessian(Optimizer* optimizer, EngineState* state)
{
    FitVector* fit = state->fitVector;
    const int32_t n = fit->parameterCount;
    std::unique_ptr<double[]> dataScale(new (std::nothrow) double[static_cast<size_t>(n)]);
    if (!dataScale) return evaluate(optimizer, TASK_HESSIAN, VARNIX_Time_Hessian);
    std::copy_n(fit->values, n, dataScale.get());
    engSwitchParameterScale(state, state->standardizationMode);
    int32_t result = evaluate(optimizer, TASK_HESSIAN, VARNIX_Time_Hessian);
    engSwitchParameterScale(state, 0);
    std::copy_n(dataScale.get(), n, fit->values);
    if (result == OPTIM_CB_OK && engDestandardizeDerivatives(state, fit->gradient, fit->hessian, n) != 0)
        result = evaluate(optimizer, TASK_HESSIAN, VARNIX_Time_Hessian);
    return result;
}

}  // namespace

int32_t mleEvaluateObjective(Optimizer* optimizer)
{
    return evaluate(optimizer, TASK_OBJECTIVE, VARNIX_Time_ObjFunction);
}

int32_t mleEvaluateGradient(Optimizer* optimizer)
{
    return evaluate(optimizer, TASK_GRADIENT, VARNIX_Time_Gradient);
}

int32_t mleEvaluateHessian(Optimizer* optimizer)
{
    EngineInstance* instance = instanceOf(optimizer);
    EngineState* state = instance ? instance->state : nullptr;
    const bool dataScale = state && state->currentScale == 0 && state->fitVector && state->fitVector->values &&
                           state->fitVector->parameterCount > 0 && engDerivativesConvertible(state);
    if (dataScale && !state->passResourceFailure) return evaluateStandardizedHessian(optimizer, state);
    return evaluate(optimizer, TASK_HESSIAN, VARNIX_Time_Hessian);
}

int32_t mleReportIteration(Optimizer* optimizer)
{
    EngineInstance* instance = instanceOf(optimizer);
    if (!instance) return OPTIM_CB_OK;
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    if (!fit) return OPTIM_CB_OK;
    const OptimizerProgress* progress = optimizer->progress;
    if (progress) {
        if (progress->objective) fit->objective = *progress->objective;
        fit->iteration = static_cast<int32_t>(progress->iterations);
        fit->maxGradient = progress->maxGradient;
    }
    fit->change = fit->iteration != 0 ? fit->previousObjective - fit->objective : MISSING_UNDERSCORE;

    const uint32_t flags = state->options.flags;
    const bool quiet = (flags & OPT_NO_ITERATION_REPORT) ||
                       (state->componentCountVaries && !(flags & OPT_DETAILS_EACH_FIT));
    ClientOps* client = instance->client;
    if (!quiet && client && client->reportIteration) client->reportIteration(state->options.hostContext, fit);
    fit->evaluationsSinceReport = 0;
    fit->previousObjective = fit->objective;
    // An iteration not reported is polled for: the record holds it (its iteration, its
    // objective in previousObjective until the next), and a host that shows progress
    // reads it there, over a range of counts as over one count.
    if (quiet && client && client->poll) client->poll(state->options.hostContext);
    return engIsUserRequest(state->runStatus) || state->passResourceFailure ? OPTIM_STOP : OPTIM_CB_OK;
}
