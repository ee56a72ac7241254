// The fit operation: the data are brought into the shape estimation needs, the
// maximum-likelihood or the Bayesian driver runs, the workers stop, and the outcome
// becomes at most one final message.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/analysis_steps.h"
#include "engine/distributions.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "estimation/constraints.h"
#include "estimation/fit.h"
#include "host/missing.h"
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
constexpr Status kComponentRangeExceedsObservations = msgStatus(VARNIX_COMPONENT_RANGE_EXCEEDS_OBS);
constexpr Status kResponseNoSpread = msgStatus(VARNIX_RESPONSE_NOSPREAD);
constexpr Status kParametersExceedRows = msgStatus(VARNIX_PARMS_EXCEED_ROWS);
constexpr Status kWeightsUnderflow = msgStatus(VARNIX_WEIGHTS_UNDERFLOW);
constexpr Status kClusterOneTrial = msgStatus(VARNIX_CLUSTER_ONE_TRIAL);
constexpr Status kScaleOneTrial = msgStatus(VARNIX_SCALE_ONE_TRIAL);
constexpr Status kBlockStuck = msgStatus(VARNIX_BAYES_BLOCK_STUCK);
constexpr Status kBlockUnmoved = msgStatus(VARNIX_BAYES_BLOCK_UNMOVED);
constexpr Status kMetropolisBurnInFailed = msgStatus(VARNIX_BAYES_METROFAILED_BURNIN);
constexpr Status kMetropolisFailed = msgStatus(VARNIX_BAYES_METROFAILED);

// A response whose range over the usable observations is within this many units of
// the last place of its magnitude does not vary: the spread of a scale family has
// nothing to estimate but 0.
constexpr double kLeastRelativeRange = 8 * DBL_EPSILON;

// A total weight below this leaves the weighted sums of the likelihood fewer digits than
// the machine's precision before they reach the smallest normal double: the smallest
// normal double divided by the machine epsilon.
constexpr double kLeastWeightTotal = DBL_MIN / DBL_EPSILON;

// The statuses with an outcome of their own. The failures of the data steps have been
// reported where they arose, and so have refused random-start counts.
constexpr Outcome kOutcomes[] = {
    {0, SEV_PLAIN, 0, 0},
    {kReadFailed, SEV_PLAIN, 0, kReadFailed},
    {kNoData, SEV_PLAIN, 0, kNoData},
    {kAbortData, SEV_PLAIN, 0, kAbortData},
    {kCrossProductsNotFinite, SEV_PLAIN, 0, kCrossProductsNotFinite},
    {kCrossProductsUnderflow, SEV_PLAIN, 0, kCrossProductsUnderflow},
    {kResponseOneValue, SEV_PLAIN, 0, kResponseOneValue},
    {kComponentsExceedObservations, SEV_PLAIN, 0, kComponentsExceedObservations},
    {kComponentRangeExceedsObservations, SEV_PLAIN, 0, kComponentRangeExceedsObservations},
    {kResponseNoSpread, SEV_PLAIN, 0, kResponseNoSpread},
    {kParametersExceedRows, SEV_PLAIN, 0, kParametersExceedRows},
    {kWeightsUnderflow, SEV_PLAIN, 0, kWeightsUnderflow},
    {kClusterOneTrial, SEV_PLAIN, 0, kClusterOneTrial},
    {kScaleOneTrial, SEV_PLAIN, 0, kScaleOneTrial},
    {kNoMultinomial, SEV_PLAIN, 0, kNoMultinomial},
    {MSG_USER_TERMINATE, SEV_NOTE, MSG_USER_TERMINATE, MSG_USER_TERMINATE},
    {MSG_USER_INTERRUPT, SEV_NOTE, MSG_USER_INTERRUPT, MSG_USER_INTERRUPT},
    {kNoStartValues, SEV_WARNING, kNoStartValues, kNoStartValues},  // only with a fixed component count
    {MSG_NOMEMORY, SEV_ERROR, MSG_NOMEMORY, MSG_NOMEMORY},
    {MSG_EXCEPTION, SEV_ERROR, MSG_EXCEPTION, MSG_EXCEPTION},
    {kNoBestFit, SEV_ERROR, msgStatus(VARNIX_NOBESTFINAL), kNoBestFit},
    {kInvalidRandomStarts, SEV_PLAIN, 0, kInvalidRandomStarts},
    {kBlockStuck, SEV_PLAIN, 0, kBlockStuck},  // the chain reported the block it names
    {kBlockUnmoved, SEV_PLAIN, 0, kBlockUnmoved},
    // A Metropolis chain whose current point could not be evaluated, by phase.
    {kMetropolisBurnInFailed, SEV_ERROR, kMetropolisBurnInFailed, kMetropolisBurnInFailed},
    {kMetropolisFailed, SEV_ERROR, kMetropolisFailed, kMetropolisFailed},
    // Priors the Bayesian set-up refused, or could not build, reported there.
    {msgStatus(VARNIX_PRIOR_MEANLIST_UNUSED), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_MEANLIST_UNUSED)},
    {msgStatus(VARNIX_PRIOR_COEFLIST_UNUSED), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_COEFLIST_UNUSED)},
    {msgStatus(VARNIX_PRIOR_MEAN_FAMILY), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_MEAN_FAMILY)},
    {msgStatus(VARNIX_PRIOR_SCALE_FAMILY), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_SCALE_FAMILY)},
    {msgStatus(VARNIX_PRIOR_COEF_FAMILY), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_COEF_FAMILY)},
    {msgStatus(VARNIX_MLPRIOR_FAILED), SEV_PLAIN, 0, msgStatus(VARNIX_MLPRIOR_FAILED)},
    {msgStatus(VARNIX_PRIOR_VARIANCE_INFINITE), SEV_PLAIN, 0, msgStatus(VARNIX_PRIOR_VARIANCE_INFINITE)},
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

// The length of a variable's name as a message argument (0 without the variable).
int nameLength(const VariableInfo* v)
{
    return v ? std::clamp<int>(v->nameLength, 0, static_cast<int>(VARIABLE_NAME_CAPACITY) - 1) : 0;
}

// A response model whose data the summary pass has seen.
bool summarizedResponse(const ModelRecord* m)
{
    return !m->spec.isProbabilityModel && m->summary && m->nValid != 0;
}

// A continuous response whose distribution has a scale (a variance, a dispersion, a
// precision): a response that does not vary drives that scale to its limit. The
// families of counts and of categories are left out: a constant count is fitted by its
// mean, and a scale there may legitimately rest on its bound.
bool spreadFamily(const ModelRecord* m)
{
    const DistributionInfo* d = engDistribution(m->spec.dist);
    return d->response == RESPONSE_CONTINUOUS && d->hasScale;
}

// The response's range over the usable observations vanishes beside its magnitude (0
// for a response of zeros).
bool noSpread(const ResponseSummary& s)
{
    if (engIsMissing(s.minimum) || engIsMissing(s.maximum) || !(s.minimum <= s.maximum)) return false;
    const double magnitude = std::max(std::fabs(s.minimum), std::fabs(s.maximum));
    return s.maximum - s.minimum <= kLeastRelativeRange * magnitude;
}

// Whether a response that does not vary leaves the scale of its model nothing to
// estimate but 0: never for a Bayesian run, whose prior keeps the posterior of the scale
// proper, nor with an offset, whose varying values the scale measures the response
// against.
bool noSpreadRefused(const EngineState* state, const ModelRecord* m, const ResponseSummary& s)
{
    if (state->options.bayes || m->offsetVariable) return false;
    return spreadFamily(m) && noSpread(s);
}

// The refusal of a model whose every usable observation counts a single trial, when
// single trials leave parameters of its distribution out of the likelihood
// (SingleTrialGap); 0 for a model with an observation of more.
Status singleTrialRefusal(const ModelRecord* m)
{
    if (m->summary[0].largestTrials > 1.0) return 0;
    switch (engDistribution(m->spec.dist)->singleTrialGap) {
        case SINGLE_TRIAL_NO_MEANS: return kClusterOneTrial;
        case SINGLE_TRIAL_NO_SCALE: return kScaleOneTrial;
        default: return 0;
    }
}

// Data no fit can estimate, refused with a message: 0 or the status reported. More
// components than usable observations leave a component without any, in a single count
// or in the largest count of a range (which would otherwise fit every count up to it
// before the choice could pass the ones the rows cannot determine over); a response of two
// outcomes that takes one value throughout drives its estimates off to infinity, and
// a continuous response that does not vary the scale of its distribution to 0
// (noSpreadRefused); weights that sum to almost nothing leave the likelihood without
// digits; observations of single trials leave a cluster's mean parameters or an
// overdispersed count's scale out of the likelihood, which then takes any value. An
// optimizer stopping on a flat likelihood or at a bound would call any of these converged.
Status refuseDegenerateData(EngineState* state)
{
    if (state->minComponentsSum > state->frequencyUsed)
        return refuse(state, kComponentsExceedObservations, static_cast<int>(state->minComponentsSum), state->frequencyUsed);
    if (state->maxComponentsSum > state->frequencyUsed)
        return refuse(state, kComponentRangeExceedsObservations, static_cast<int>(state->maxComponentsSum),
                      state->frequencyUsed);
    const VariableInfo* y = state->responseVariable;
    const VariableInfo* w = state->weightVariable;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!summarizedResponse(m)) continue;
        const ResponseSummary& s = m->summary[0];
        if (engTwoOutcomeModel(m) && s.minimum == s.maximum) return refuse(state, kResponseOneValue, nameLength(y), y ? y->name : "");
        if (w && !(s.weightTotal >= kLeastWeightTotal)) return refuse(state, kWeightsUnderflow, nameLength(w), w->name);
        if (noSpreadRefused(state, m, s)) return refuse(state, kResponseNoSpread, nameLength(y), y ? y->name : "");
        if (const Status single = singleTrialRefusal(m))
            return refuse(state, single, std::max(m->spec.labelLength, 0), m->spec.label ? m->spec.label : "");
    }
    return 0;
}

// After the sweep, which has counted the design's estimable columns: a continuous model
// with a scale (spreadFamily) needs more usable observations of positive weight than
// its mean parameters, else the means fit every observation exactly and the scale goes
// to 0. Nothing is refused in a Bayesian run, whose prior keeps that scale away from 0.
// The count and category families are left out: the scale of a count family may rest
// on its bound at a proper maximum, and one observation of a category family is a
// vector of counts.
Status refuseUnderdeterminedModels(EngineState* state)
{
    if (state->options.bayes) return 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!summarizedResponse(m) || !m->hasScale || !spreadFamily(m)) continue;
        const int64_t parameters = int64_t{m->meanParams} + 1;
        const int64_t rows = m->summary[0].weightedRows;
        if (rows < parameters) return refuse(state, kParametersExceedRows, static_cast<int>(parameters), static_cast<int>(rows));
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
    if (Status s = refuseUnderdeterminedModels(state)) return s;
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
        if (state->options.bayes) {
            const AnalysisSteps steps = engAnalysisSteps();
            status = steps.runBayesAnalysis ? steps.runBayesAnalysis(instance) : HOST_NOT_AVAILABLE;
        } else {
            status = mleRunMaximumLikelihood(instance);
        }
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
