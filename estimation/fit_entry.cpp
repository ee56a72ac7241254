// The fit operation: the data are brought into the shape estimation needs, the
// maximum-likelihood or the Bayesian driver runs, the workers stop, and the outcome
// becomes at most one final message.
#include <algorithm>

#include "bayes/bayes.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "estimation/constraints.h"
#include "estimation/fit.h"
#include "tables/tables.h"

namespace {

// What a fit's status turns into: the message issued (0: none) at its severity, and
// the status the fit returns.
struct Outcome {
    Status status;
    Severity severity;
    Status message;
    Status returned;
};

constexpr Status kReadFailed = msgStatus(VARNIX_DATAREADFAILED);
constexpr Status kNoData = msgStatus(VARNIX_NODATA);
constexpr Status kAbortData = msgStatus(VARNIX_ABORT_DATA);
constexpr Status kNoMultinomial = msgStatus(VARNIX_NOMULTINOMIAL);
constexpr Status kNoStartValues = msgStatus(VARNIX_NOSTARTVALS);
constexpr Status kNoBestFit = msgStatus(VARNIX_NOBESTFIT);
constexpr Status kInvalidRandomStarts = msgStatus(VARNIX_INVALID_RANDSTART);
constexpr Status kCrossProductsNotFinite = msgStatus(VARNIX_CROSSPROD_NOTFINITE);
constexpr Status kCrossProductsUnderflow = msgStatus(VARNIX_CROSSPROD_UNDERFLOW);
constexpr Status kResponseOneValue = msgStatus(VARNIX_RESPONSE_ONEVALUE);
constexpr Status kComponentsExceedObservations = msgStatus(VARNIX_COMPONENTS_EXCEED_OBS);

// The statuses with an outcome of their own. The failures of the data steps have been
// reported where they arose, and so have refused random-start counts. A step this
// engine does not offer yet (the Bayesian driver) returns HOST_NOT_AVAILABLE, which
// passes unchanged.
constexpr Outcome kOutcomes[] = {
    {0, SEV_PLAIN, 0, 0},
    {kReadFailed, SEV_PLAIN, 0, kReadFailed},
    {kNoData, SEV_PLAIN, 0, kNoData},
    {kAbortData, SEV_PLAIN, 0, kAbortData},
    {kCrossProductsNotFinite, SEV_PLAIN, 0, kCrossProductsNotFinite},
    {kCrossProductsUnderflow, SEV_PLAIN, 0, kCrossProductsUnderflow},
    {kResponseOneValue, SEV_PLAIN, 0, kResponseOneValue},
    {kComponentsExceedObservations, SEV_PLAIN, 0, kComponentsExceedObservations},
    {kNoMultinomial, SEV_PLAIN, 0, kNoMultinomial},
    {HOST_NOT_AVAILABLE, SEV_PLAIN, 0, HOST_NOT_AVAILABLE},
    {MSG_USER_TERMINATE, SEV_NOTE, MSG_USER_TERMINATE, MSG_USER_TERMINATE},
    {MSG_USER_INTERRUPT, SEV_NOTE, MSG_USER_INTERRUPT, MSG_USER_INTERRUPT},
    {kNoStartValues, SEV_WARNING, kNoStartValues, kNoStartValues},  // only with a fixed component count
    {MSG_NOMEMORY, SEV_ERROR, MSG_NOMEMORY, MSG_NOMEMORY},
    {MSG_EXCEPTION, SEV_ERROR, MSG_EXCEPTION, MSG_EXCEPTION},
    {kNoBestFit, SEV_ERROR, msgStatus(VARNIX_NOBESTFINAL), kNoBestFit},
    {kInvalidRandomStarts, SEV_PLAIN, 0, kInvalidRandomStarts},
};
constexpr Outcome kOtherOutcome = {0, SEV_ERROR, msgStatus(VARNIX_GENERIC), msgStatus(VARNIX_GENERIC)};

const Outcome& outcomeOf(Status status)
{
    for (const Outcome& o : kOutcomes)
        if (o.status == status) return o;
    return kOtherOutcome;
}

// The summary pass, timed when the thread options ask for it.
Status summarize(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);
    const Status status = engSummarize(instance);
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_CProduct));
    return status;
}

// Reports the refusal as an error. The summary stays undone, so that a later fit of
// the same data meets the refusal again instead of going on to the driver.
Status refuse(EngineState* state, Status status, auto... arguments)
{
    state->runFlags &= ~RUN_SUMMARIZED;
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_ERROR);
    engReportMessage(state, SEV_ERROR, status, arguments...);
    return status;
}

// Data no fit can estimate, refused with a message: 0 or the status reported. More
// components than usable observations leave a component without any; a response of two
// outcomes that takes one value throughout drives its estimates off to infinity, and
// an optimizer stopping on a flat likelihood would call them converged.
Status refuseDegenerateData(EngineState* state)
{
    if (state->minComponentsSum > state->frequencyUsed)
        return refuse(state, kComponentsExceedObservations, static_cast<int>(state->minComponentsSum), state->frequencyUsed);
    const VariableInfo* y = state->responseVariable;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !mleTwoOutcomeModel(m) || !m->summary || m->nValid == 0) continue;
        if (m->summary[0].minimum != m->summary[0].maximum) continue;
        const int length = y ? std::clamp<int>(y->nameLength, 0, static_cast<int>(VARIABLE_NAME_CAPACITY) - 1) : 0;
        return refuse(state, kResponseOneValue, length, y ? y->name : "");
    }
    return 0;
}

// Counts the observations, then sweeps and standardizes the design: 0 or the status
// that ends the fit.
Status prepareData(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (Status s = summarize(instance)) return s;
    TableRequest request{};
    request.tableId = msgStatus(VARNIX_Nobs_Label);
    tabBuild(instance, &request);
    if (state->nUsed == 0) {
        state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NOUSABLEOBS));
        return msgStatus(VARNIX_NODATA);
    }
    if (Status s = refuseDegenerateData(state)) return s;
    if (Status s = engSweep(instance)) return s;
    return engStandardize(instance);
}

// Values one starting set of the model can hold.
int32_t valuesPerSet(const EngineState* state, const ModelRecord* m)
{
    if (m->spec.isProbabilityModel) return m->meanParams;
    int32_t c = m->meanParams + (m->hasScale ? 1 : 0);
    const uint32_t code = m->spec.dist;
    if ((code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL) && state->responseCount > 1)
        c *= state->responseCount - (state->trialsVariable ? 0 : 1);
    return c;
}

}  // namespace

bool mleUserStopped(const EngineState* state)
{
    return state->runStatus == MSG_USER_TERMINATE || state->runStatus == MSG_USER_INTERRUPT;
}

bool mleTwoOutcomeModel(const ModelRecord* model)
{
    return model->spec.dist == DIST_BINARY || (model->spec.dist == DIST_BINOMIAL && !model->usesTrials);
}

Status mleFitOutcome(EngineInstance* instance, Status status)
{
    EngineState* state = instance->state;
    const Outcome& o = outcomeOf(status);
    const bool quietNoStart = status == kNoStartValues && state->componentCountVaries;
    // A step that failed with message 1 or 6 may have issued it already.
    const bool issued = o.severity == SEV_ERROR && state->reportedError == o.message;
    if (o.message != 0 && !quietNoStart && !issued) engReportMessage(state, o.severity, o.message);
    return o.returned;
}

Status mleRunFit(EngineInstance* instance)
{
    EngineState* state = instance->state;
    // What the passes met belongs to the fit they served: a request acted on in an
    // earlier fit would stop this one at its first iteration.
    state->runStatus = 0;
    state->reportedError = 0;
    state->passResourceFailure = 0;
    mleForgetNamedRestrictions(state);
    if (!(state->runFlags & RUN_READ))
        if (Status s = engReadData(instance)) return s;

    // A run summarized before (by summarizeData or an earlier fit) goes to the driver.
    Status status = (state->runFlags & RUN_SUMMARIZED) ? 0 : prepareData(instance);
    if (status == 0) {
        status = state->options.bayes ? bayRunAnalysis(instance) : mleRunMaximumLikelihood(instance);
        if (status == 0) state->runFlags |= RUN_FITTED;
    }
    engStopWorkers(state);
    return mleFitOutcome(instance, status);
}

void mleCheckParameterSets(EngineInstance* instance, uint8_t* setsIgnored, uint8_t* valuesIgnored, uint8_t* tooFewSets)
{
    EngineState* state = instance->state;
    const int32_t K = state->componentCount;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        const bool probability = m->spec.isProbabilityModel != 0;
        if (probability && !m->spec.startSetLengths) continue;
        const int32_t sets = m->spec.startSetCount;
        const int32_t a = probability ? K - 1 : K;
        if (setsIgnored && sets > a) *setsIgnored = 1;
        if (tooFewSets && probability && sets > 0 && sets < a) *tooFewSets = 1;
        if (!valuesIgnored || !m->spec.startSetLengths) continue;
        const int32_t c = valuesPerSet(state, m);
        for (int32_t i = 0; i < std::min(sets, a); ++i)
            if (m->spec.startSetLengths[i] > c) *valuesIgnored = 1;
    }
}

double* mleOptimizerMatrix(EngineState* state)
{
    const Optimizer* optimizer = state->optimizer;
    return optimizer && optimizer->matrix ? optimizer->matrix->packed : nullptr;
}
