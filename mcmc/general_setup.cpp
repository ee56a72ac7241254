// The general path of the Bayesian set-up: coefficient blocks with normal priors, an
// optional prior from the maximum-likelihood estimates, the chain's initial values, and
// the blocks' priors moved to the sampling scale as precisions.
#include <algorithm>

#include "bayes/priors.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/executor.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "host/missing.h"
#include "mcmc/mcmc.h"

namespace {

// Optimizer results 0 to 10 are convergence; every other result (the negative ones
// among them) is a failure.
constexpr uint32_t kLastConvergedResult = 10;

bool priorStarts(const EngineState* state)
{
    return state->initialValues == INIT_PRIOR_MODE || state->initialValues == INIT_PRIOR_DRAW;
}

// A prior from the estimates that cannot be built ends the set-up: the defaults in
// its place would sample another model than the one asked for.
Status failMaximumLikelihoodPrior(EngineState* state)
{
    engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_MLPRIOR_FAILED), state->componentCount);
    return msgStatus(VARNIX_MLPRIOR_FAILED);
}

// The priors of the general path, refused when a variance came out infinite.
Status setPriors(EngineState* state)
{
    if (const Status status = baySetPriors(state)) return status;
    return bayRefuseInfinitePriors(state);
}

struct General {
    EngineInstance* instance;
    EngineState* state;
    BayesState* bayes;
    ThreadWorkspace* ws;             // worker 0's
    McmcComponentBlocks* blocks;     // worker 0's
    ParameterPrior* priors;          // shared by all workers
    bool timing;
};

// The estimates and their covariance for a prior built from them. Under INIT_MLE
// the starting values ran the optimizer already; under INIT_DATA it runs from the
// initial values, the computed start; under the prior starts from the computed start,
// the chain's initial values kept aside meanwhile. An optimization that does not
// converge, or a covariance that cannot be computed, ends the set-up with
// VARNIX_MLPRIOR_FAILED. 0 or the status that ends the set-up.
Status maximumLikelihoodPrior(General& g)
{
    EngineState* state = g.state;
    FitVector* fit = state->fitVector;
    const int32_t n = fit->parameterCount;
    if (state->initialValues != INIT_MLE) {
        if (priorStarts(state)) {
            const Status start = bayComputedStart(g.instance);
            if (start == BAY_DEFAULT_INITIAL_VALUES) return failMaximumLikelihoodPrior(state);
            if (start != 0) return start;
        }
        const int32_t rc = engRunOptimization(g.instance);
        if (static_cast<uint32_t>(rc) > kLastConvergedResult) return failMaximumLikelihoodPrior(state);
    }
    if (mleComputeCovariance(g.instance, 1, 1) != 0) return failMaximumLikelihoodPrior(state);
    engSwitchParameterScale(state, 0);
    const ClientOps* client = g.instance->client;
    if ((state->options.flags & OPT_DETAILS_EACH_FIT) && client && client->reportIteration)
        client->reportIteration(state->options.hostContext, nullptr);
    if (!priorStarts(state)) return 0;

    // The initial values came from the default priors: the means' priors are built
    // again, now from the estimates, and the initial values taken from them.
    const int32_t count = std::min(n, g.ws->parameterCount);
    for (int32_t i = 0; i < count; ++i) {
        const ParameterDescriptor& p = g.ws->parameterInfo[i];
        if (p.kind != PARM_MEAN) continue;
        g.priors[p.number].parameter1 = MISSING_DOT;
        g.priors[p.number].parameter2 = MISSING_DOT;
    }
    if (const Status status = setPriors(state)) return status;
    // The starting values fill only what is missing: the vector starts over as the fit
    // set-up leaves it, so that every value the host did not give comes from the new
    // priors.
    std::fill_n(fit->values, n, MISSING_DOT);
    return mleComputeStartingValues(g.instance);
}

// The coefficient priors to the sampling scale; the covariances are still in
// priorPrecisions.
Status moveToSamplingScale(General& g)
{
    EngineState* state = g.state;
    BayesState* bayes = g.bayes;
    bayes->conjugateScaleDraw = 0;
    engSwitchParameterScale(state, state->standardizationMode);
    const int32_t K = std::min(state->componentCount, g.ws->blockCount);
    for (int32_t k = 0; k < K; ++k) {
        ModelRecord* model = g.ws->blocks[k].model;
        if (!model || model->spec.isProbabilityModel) continue;
        if (model->hasScale) bayes->conjugateScaleDraw = 1;
        if (g.blocks->blockSizes[k] <= 0) continue;
        engStandardizeMeanVector(state, model, g.blocks->priorMeans[k], 0);
        if (const Status status = engStandardizeCovariance(state, model, g.blocks->priorPrecisions[k])) return status;
    }
    return 0;
}

Status generalSteps(General& g)
{
    EngineState* state = g.state;
    EngineInstance* instance = g.instance;
    if (priorStarts(state))
        if (const Status status = setPriors(state)) return status;

    const Status starts = bayChainStartingValues(instance);
    // Under INIT_MLE these are the estimates the prior is built from.
    if (g.bayes->mlPrior && starts == BAY_DEFAULT_INITIAL_VALUES) return failMaximumLikelihoodPrior(state);
    if (starts != 0 && starts != BAY_DEFAULT_INITIAL_VALUES) return starts;
    if (g.bayes->mlPrior)
        if (const Status status = maximumLikelihoodPrior(g)) return status;

    if (g.timing) state->taskStart = engSecondsNow(state->timer);
    if (state->initialValues == INIT_DATA || state->initialValues == INIT_MLE)
        if (const Status status = setPriors(state)) return status;
    if (g.timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_BayesSetup));
    // The table shows the priors on the data scale.
    engSwitchParameterScale(state, 0);
    bayKeepChainStart(state);
    bayStartTables(instance);

    if (g.timing) state->taskStart = engSecondsNow(state->timer);
    if (const Status status = moveToSamplingScale(g)) return status;
    if (const Status status = bayPriorPrecisions(state)) return status;
    g.bayes->devianceSum = 0.0;
    return 0;
}

}  // namespace

Status baySetupGeneral(EngineInstance* instance)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    bayDirichletParameters(bayes, state->options.bayes, state->componentCount);

    WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    ThreadWorkspace* ws = first ? first->workspace : nullptr;
    General g{instance, state, bayes, ws, first ? first->mcmcAlloc : nullptr,
              first && first->mcmcSums ? first->mcmcSums->priors : nullptr, engTimingEnabled(state)};
    // The fit set-up makes these before the Bayesian set-up; without them nothing can be
    // set up.
    const bool ready = ws && ws->parameterInfo && g.blocks && g.priors && state->fitVector && state->fitVector->values;
    const Status status = ready ? generalSteps(g) : MSG_NOMEMORY;
    if (g.timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_BayesSetup));
    if (status == MSG_NOMEMORY) engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_NORESOURCES_BAYES));
    return status;
}
