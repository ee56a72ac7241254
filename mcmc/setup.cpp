// The entry of the Bayesian set-up and its conjugate path, the Dirichlet parameters and
// the Prior Distributions table that both paths share, and the override's shim.
#include <algorithm>

#include "bayes/priors.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/override.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "mcmc/mcmc.h"
#include "tables/tables.h"

namespace {

// Whether some response model has a scale parameter.
uint8_t responseScaleDraw(const EngineState* state)
{
    // A probability model is passed over even when its hasScale is set. One match settles the
    // answer, and an empty list gives 0.
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && m->hasScale) return 1;
    return 0;
}

// The conjugate path's mean parameters on the data scale, marked there in their
// descriptors and component blocks. Starting values from the data or the estimates are
// on the linear-predictor scale and move; those of the priors are on the data scale
// already.
void moveMeansToDataScale(EngineState* state, ThreadWorkspace* ws)
{
    const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
    const bool linearPredictor = state->initialValues == INIT_DATA || state->initialValues == INIT_MLE;
    double* values = state->fitVector->values;
    // The shorter of the two counts bounds the walk over the descriptors. The value is then found
    // through the descriptor's own number, not through i.
    const int32_t n = std::min(state->fitVector->parameterCount, ws->parameterCount);
    for (int32_t i = 0; i < n; ++i) {
        ParameterDescriptor& p = ws->parameterInfo[i];
        // The mark is cleared rather than left alone, so a dataScale set by an earlier set-up does
        // not stay on a parameter that is not a mean.
        if (p.kind != PARM_MEAN) {
            p.dataScale = 0;
            continue;
        }
        // A component index outside the workspace's blocks gives no block. Such a mean keeps its
        // value, since no model supplies a link, but is still marked below.
        ComponentBlock* block =
            p.component >= 0 && p.component < ws->blockCount ? &ws->blocks[p.component] : nullptr;
        // Under a log link, for example, a starting value of 0 on the linear-predictor scale
        // becomes a mean of 1.
        if (linearPredictor && block) values[p.number] = likInverseLink(block->model, values[p.number], epsilon);
        p.dataScale = 1;
        if (block) block->dataScaleMean = 1;
    }
}

// The order matters: priors are set and checked first, then the starting values are found, the
// means moved and the workers sent the result. Only then is the chain's start kept, so chainStart
// holds the means on the data scale.
Status setupConjugate(EngineInstance* instance)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    const bool timing = engTimingEnabled(state);
    bayes->notKept = 1;
    bayes->devianceSum = 0.0;
    if (timing) state->taskStart = engSecondsNow(state->timer);
    bayes->conjugateScaleDraw = responseScaleDraw(state);
    baySetConjugatePriors(state);
    // This has to follow baySetConjugatePriors, so that the check sees the priors as that call
    // left them.
    if (const Status refused = bayRefuseInfinitePriors(state)) return refused;
    bayDirichletParameters(bayes, state->options.bayes, state->componentCount);
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_BayesSetup));

    const Status starts = bayChainStartingValues(instance);
    // BAY_DEFAULT_INITIAL_VALUES is no failure here: it says that the chain starts from computed
    // values instead of the estimates, and the set-up goes on.
    if (starts != 0 && starts != BAY_DEFAULT_INITIAL_VALUES) return starts;
    // The clock is started afresh so that the time spent on the starting values is not added to
    // the set-up's task time.
    if (timing) state->taskStart = engSecondsNow(state->timer);

    WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (ws && ws->parameterInfo && state->fitVector && state->fitVector->values) moveMeansToDataScale(state, ws);
    // The move changed the fit vector and the first worker's workspace only, so the broadcast must
    // come after it.
    if (const Status broadcast = engBroadcastWorkerData(instance, 1)) return broadcast;
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_BayesSetup));
    bayKeepChainStart(state);
    bayStartTables(instance);
    return 0;
}

}  // namespace

// Without an array or components nothing is written and the parameters count as uniform. Otherwise
// the flag is worked out from the final values, so ones given by the user also count as uniform.
void bayDirichletParameters(BayesState* bayes, const BayesOptions* options, int32_t K)
{
    double* dirichlet = bayes->dirichlet;
    if (!dirichlet || K <= 0) {
        bayes->uniformDirichlet = 1;
        return;
    }
    if (options && options->dirichletEqualsK) {
        // With K = 3 the parameters are 3, 3, 3 and not uniform. With K = 1 the single value is 1,
        // and the flag below becomes 1.
        std::fill_n(dirichlet, K, static_cast<double>(K));
    } else {
        // Ones go in first and the given values over them: K = 4 with 2 and 5 given ends as 2, 5,
        // 1, 1. The clamp drops values beyond K and turns a negative count into 0, and a null
        // source always comes with a count of 0.
        std::fill_n(dirichlet, K, 1.0);
        const int32_t given = options && options->dirichlet ? std::clamp(options->dirichletCount, 0, K) : 0;
        std::copy_n(options ? options->dirichlet : nullptr, given, dirichlet);
    }
    bayes->uniformDirichlet = std::all_of(dirichlet, dirichlet + K, [](double a) { return a == 1.0; }) ? 1 : 0;
}

// The buffer holds the n parameters followed by K mixing values, so it needs room for n + K. The
// count stored at the end is n alone, and a reader finds the mixing values right behind it.
void bayKeepChainStart(EngineState* state)
{
    BayesState* bayes = state->bayesState;
    const FitVector* fit = state->fitVector;
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!bayes || !bayes->chainStart || !fit || !fit->values) return;
    const int32_t n = fit->parameterCount;
    const int32_t K = std::max(state->componentCount, 1);
    std::copy_n(fit->values, n, bayes->chainStart);
    double* mixing = bayes->chainStart + n;
    // When the first worker has no mixing values, or fewer slots than K, the places are filled
    // with missing values so that no old numbers remain there.
    if (ws && ws->priorMixing && K <= ws->componentSlots) std::copy_n(ws->priorMixing, K, mixing);
    else std::fill_n(mixing, K, MISSING_DOT);
    bayes->chainStartCount = n;
}

void bayStartTables(EngineInstance* instance)
{
    const EngineState* state = instance->state;
    const uint32_t flags = state->options.flags;
    if (flags & OPT_NO_TABLES) return;
    // When the number of components varies, this runs for each candidate fit, so the tables are
    // left out unless the details of each fit were asked for.
    if (state->componentCountVaries && !(flags & OPT_DETAILS_EACH_FIT)) return;
    for (const uint32_t title : {VARNIX_Binf_Label, VARNIX_Prior_Label}) {
        TableRequest request{};
        request.tableId = msgStatus(title);
        tabBuild(instance, &request);
    }
}

// The starting-value code reads its mode from the state, so the mode is switched for one call and
// put back whatever the status. Callers that test initialValues afterwards still see the user's
// choice.
Status bayComputedStart(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const int32_t chainStart = state->initialValues;
    state->initialValues = INIT_DATA;
    std::fill_n(state->fitVector->values, state->fitVector->parameterCount, MISSING_DOT);
    const Status status = mleComputeStartingValues(instance);
    state->initialValues = chainStart;
    return status;
}

Status bayChainStartingValues(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const Status starts = mleComputeStartingValues(instance);
    if (starts != BAY_DEFAULT_INITIAL_VALUES || state->initialValues != INIT_MLE) return starts;
    state->bayesState->startFellBack = 1;
    const Status computed = bayComputedStart(instance);
    // Success after falling back returns BAY_DEFAULT_INITIAL_VALUES, not 0, so a caller must not
    // take a nonzero status as failure without comparing it.
    return computed != 0 ? computed : starts;
}

Status baySetup(EngineInstance* instance)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    if (!state->options.bayes) return 0;
    if (!bayes) {
        // A failed preparation of the Bayesian state leaves none to set up.
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_NORESOURCES_BAYES));
        return MSG_NOMEMORY;
    }
    bayes->allocateFromPrior = 1;
    const uint32_t method = state->estimationMethod;
    const bool densityModel = state->modelType == MTYPE_DENS || state->modelType == MTYPE_HOMM;
    const bool conjugate = engGibbsMethod(method) && densityModel;
    // Any other estimation method ends here with success, before its priors are checked.
    if (!conjugate && !engGibbsMethod(method) && !engMetropolisMethod(method)) return 0;
    // A given prior is used as given or refused, never replaced by a default.
    if (const Status refused = bayRefuseUnusablePriors(state, conjugate)) return refused;
    return conjugate ? setupConjugate(instance) : baySetupGeneral(instance);
}

Status engSetupBayes(EngineInstance* instance)
{
    // An override replaces the whole set-up, including the prior checks in baySetup.
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::setupBayes)) return slot(instance);
    return baySetup(instance);
}
