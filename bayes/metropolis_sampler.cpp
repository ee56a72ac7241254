// The Metropolis samplers: a chain whose iterations propose every component's coefficient
// block at once, each from the normal approximation of its conditional posterior that a
// likelihood pass builds at the current point (a weighted least-squares step with the
// prior precision added), and accept or reject each block on its own by the
// Metropolis-Hastings rule, the reverse move scored under the approximation a second
// likelihood pass builds at the proposal. Scales come from the conjugate scale draw, the
// mixing probabilities from their Dirichlet posterior; kept iterations go to the sample
// store through the iteration record.
//
// With K >= 2 components every iteration also allocates the observations to components
// (the allocation pass); with K = 1 there is nothing to allocate, and an accepted
// proposal's evaluation stands for the next current point, so that such an iteration
// costs one likelihood pass instead of two.
//
// The chain's clock starts once the initial values are evaluated (and stored, when they
// are sample row 0), as the Gibbs samplers' does; the Timing rows, the progress meter
// and the end of the chain are the steps of bayes/chain_steps.h.
//
// Master thread only; the passes run on the workers through the task engine, and the
// chain works on worker 0's buffers between them. One build: the two processor builds
// would differ only in the summation order of the prior quadratic forms, whose one home
// (bayBlockLogPrior) has a single build.
#include <algorithm>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/chain_steps.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/chain_plan.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/options.h"
#include "numeric/matherr.h"
#include "random/stream.h"

namespace {

// Below this ratio the acceptance probability is taken as 0 (numExp's lower edge).
constexpr double kSmallestLogRatio = -708.3964185;

enum class Phase { BurnIn, Sampling };

// What every step of a chain reads.
struct Chain {
    EngineInstance* instance;
    EngineState* state;
    BayesState* bayes;
    WorkerContext* worker;  // worker 0
    ThreadWorkspace* ws;
    McmcWorkerState* sums;
    McmcComponentBlocks* blocks;
    int32_t K;
    int64_t burnIn;
    int64_t iterations;
    int64_t thinning;
    bool keepInitialValues;
};

Chain chainOf(EngineInstance* instance)
{
    EngineState* state = instance->state;
    WorkerContext* worker = state->workers[0];
    const BayesOptions* options = state->options.bayes;
    Chain c{};
    c.instance = instance;
    c.state = state;
    c.bayes = state->bayesState;
    c.worker = worker;
    c.ws = worker->workspace;
    c.sums = worker->mcmcSums;
    c.blocks = worker->mcmcAlloc;
    c.K = worker->components;
    c.burnIn = options ? std::max(options->burnIn, 0) : 0;
    c.iterations = options ? options->iterations : 0;
    c.thinning = options ? std::max(options->thinning, 1) : 1;
    c.keepInitialValues = options && options->keepInitialValues;
    return c;
}

Status failedPass(Phase phase)
{
    return msgStatus(phase == Phase::BurnIn ? VARNIX_BAYES_METROFAILED_BURNIN : VARNIX_BAYES_METROFAILED);
}

// The initial values as sample row 0 (no burn-in, initial values kept). The objective
// pass at those values gives the deviance the row adds (the row's iteration record
// takes savedObjective for a step with no accepted block); it is on the footing of the
// MCMC passes' objectives: the same row likelihood, constants and mixing probabilities
// included. The row is the sample's first, so a failed evaluation is a failure of the
// sampling phase; a failed allocation after it (K >= 2) ends the chain with its status.
Status recordInitialValues(const Chain& c)
{
    if (!c.keepInitialValues || c.burnIn != 0) return 0;
    if (bayEvaluateObjective(c.instance) != 0) return failedPass(Phase::Sampling);
    c.blocks->savedObjective = c.ws->objective;
    return bayRecordIteration(c.worker, 0, 0);
}

// Log posterior (the pass's per-component log likelihood plus the block's log prior)
// and log prior of every block at the coefficients of `vector`.
void evaluateBlocks(const Chain& c, const double* vector, double* logPost, double* logPrior)
{
    for (int32_t k = 0; k < c.K; ++k) {
        const double prior = bayBlockLogPrior(c.blocks, k, vector + c.ws->blocks[k].meanOffset);
        logPrior[k] = prior;
        logPost[k] = c.sums->componentLogLik[k] + prior;
    }
}

// The current point's half of an iteration: the scale draw, the likelihood pass at the
// current point and the current blocks' values.
Status evaluateCurrent(const Chain& c, Phase phase)
{
    if (c.bayes->conjugateScaleDraw) bayDrawScales(c.worker);
    if (engRunTask(c.instance, TASK_MCMC_LIKELIHOOD) != 0) return failedPass(phase);
    c.blocks->savedObjective = c.ws->objective;
    evaluateBlocks(c, c.ws->parameters, c.blocks->currentLogPost, c.blocks->currentLogPrior);
    return 0;
}

// Keeps the current point's residual sums (the first K) in the second K, from which a
// rejected block takes its own back.
void saveResidualSums(const Chain& c)
{
    double* r = c.sums->residualSums;
    for (int32_t k = 0; k < c.K; ++k) r[c.K + k] = r[k];
}

// The proposal's half of an iteration: the proposal drawn in place, the pass at it, its
// blocks' values, and the reverse move's densities. residualCopy (the mixture sampler):
// the current point's residual sums are kept before the pass at the proposal replaces
// them, so that a rejected block gets its own back.
Status evaluateProposal(const Chain& c, Phase phase, bool residualCopy)
{
    McmcComponentBlocks* b = c.blocks;
    bayDrawCoefficients(c.state, c.ws->parameters, 1, b->forwardLogProposal);
    if (residualCopy && c.bayes->conjugateScaleDraw) saveResidualSums(c);
    if (engRunTask(c.instance, TASK_MCMC_LIKELIHOOD) != 0) return failedPass(phase);
    b->proposalObjective = c.ws->objective;
    evaluateBlocks(c, c.ws->parameters, b->proposalLogPost, b->proposalLogPrior);
    bayDrawCoefficients(c.state, b->savedParameters, 0, b->reverseLogProposal);
    return 0;
}

void saveParameters(const Chain& c)
{
    std::copy_n(c.ws->parameters, c.state->fitVector->parameterCount, c.blocks->savedParameters);
}

// One iteration with K >= 2; `iteration` numbers a sampling iteration. A failed pass's
// status, or 0.
Status mixtureIteration(const Chain& c, Phase phase, int64_t iteration)
{
    baySampleMixingProbabilities(c.worker);
    saveParameters(c);
    if (Status status = evaluateCurrent(c, phase)) return status;
    if (Status status = evaluateProposal(c, phase, true)) return status;
    const int32_t accepted = bayMetropolisAcceptBlocks(c.worker);
    bayMetropolisRestoreBlocks(c.worker, accepted);
    // The next allocation: a pass that fails or that a user request stops ends the chain
    // with its status.
    if (phase == Phase::BurnIn) return engRunTask(c.instance, TASK_MCMC_ALLOCATE);
    return bayRecordIteration(c.worker, iteration, accepted);
}

// The sampling phase's iterations, each after its progress step; iteration(i) runs
// sampling iteration i (from 1). The first nonzero status.
template <typename Step>
Status samplingPhase(const Chain& c, Step iteration)
{
    const int64_t length = bayChainLength(c.iterations, c.thinning);
    bayResetChainMeter(c.state);
    for (int64_t i = 1; i <= length; ++i) {
        bayChainMeterStep(c.instance, 1, length);
        c.bayes->notKept = bayIterationKept(i, c.thinning) ? 0 : 1;
        c.bayes->iterationLogPrior = 0.0;
        if (Status status = iteration(i)) return status;
    }
    return 0;
}

template <typename Step>
Status burnInPhase(const Chain& c, Step iteration)
{
    bayResetChainMeter(c.state);
    for (int64_t j = 1; j <= c.burnIn; ++j) {
        bayChainMeterStep(c.instance, 0, c.burnIn);
        if (Status status = iteration()) return status;
    }
    return 0;
}

// The chain of K >= 2 components, from the initial allocation on.
Status runMixtureChain(const Chain& c)
{
    baySampleMixingProbabilities(c.worker);
    if (Status status = engRunTask(c.instance, TASK_MCMC_ALLOCATE)) return status;
    bayAddChainTime(c.instance, VARNIX_Time_BayesSetup);
    c.bayes->allocateFromPrior = 0;
    if (Status status = burnInPhase(c, [&] { return mixtureIteration(c, Phase::BurnIn, 0); })) return status;
    bayAddChainTime(c.instance, VARNIX_Time_Burnin);
    return samplingPhase(c, [&](int64_t i) {
        return mixtureIteration(c, Phase::Sampling, c.burnIn + i);
    });
}

// The single-component chain. `evaluated`: the current point's evaluation is that of
// the last pass (an accepted proposal's), so the iteration needs no pass of its own.
class SingleChain {
public:
    explicit SingleChain(const Chain& chain) : c(chain) {}

    Status iteration(Phase phase, int64_t number)
    {
        saveParameters(c);
        if (!evaluated || c.bayes->conjugateScaleDraw) {
            if (Status status = evaluateCurrent(c, phase)) return status;
            if (c.bayes->conjugateScaleDraw) saveResidualSums(c);
        }
        if (Status status = evaluateProposal(c, phase, false)) return status;
        const int32_t accepted = bayMetropolisAcceptBlocks(c.worker);
        bayMetropolisRestoreBlocks(c.worker, accepted);
        if (phase == Phase::Sampling)
            if (Status status = bayRecordIteration(c.worker, number, accepted)) return status;
        evaluated = accepted == 1;
        if (evaluated) {
            McmcComponentBlocks* b = c.blocks;
            b->currentLogPost[0] = b->proposalLogPost[0];
            b->currentLogPrior[0] = b->proposalLogPrior[0];
            b->savedObjective = b->proposalObjective;
        }
        return 0;
    }

    Status run()
    {
        if (Status status = burnInPhase(c, [&] { return iteration(Phase::BurnIn, 0); })) return status;
        bayAddChainTime(c.instance, VARNIX_Time_Burnin);
        return samplingPhase(c, [&](int64_t i) {
            return iteration(Phase::Sampling, c.burnIn + i);
        });
    }

private:
    const Chain& c;
    bool evaluated = false;
};

}  // namespace

Status bayMetropolisSample(EngineInstance* instance)
{
    const Chain c = chainOf(instance);
    c.bayes->notKept = 1;
    c.bayes->drawInAugmentation = c.K == 1 ? 1 : 0;
    if (c.K == 1) return bayMetropolisSampleSingle(instance);
    Status status = recordInitialValues(c);
    if (status == 0) {
        bayStartChainClock(c.state);
        status = runMixtureChain(c);
    }
    bayEndChain(instance);
    return status;
}

Status bayMetropolisSampleSingle(EngineInstance* instance)
{
    const Chain c = chainOf(instance);
    Status status = recordInitialValues(c);
    if (status == 0) {
        bayStartChainClock(c.state);
        c.bayes->allocateFromPrior = 0;
        SingleChain chain(c);
        status = chain.run();
    }
    bayEndChain(instance);
    if (status != 0) engReportMessage(c.state, SEV_WARNING, status);
    return status;
}

int32_t bayMetropolisAcceptBlocks(WorkerContext* worker)
{
    McmcComponentBlocks* b = worker->mcmcAlloc;
    RandomStream* stream = worker->mcmcSums->stream;
    int32_t accepted = 0;
    for (int32_t k = 0; k < worker->components; ++k) {
        const double r = b->proposalLogPost[k] + b->reverseLogProposal[k] - b->currentLogPost[k] - b->forwardLogProposal[k];
        const double u = stream->variates.drawUniform(stream);
        bool take = r >= 0.0;
        if (!take) {
            const double e = r < kSmallestLogRatio ? 0.0 : numExp(r);
            take = e >= u;
        }
        b->accepted[k] = take ? 1 : 0;
        accepted += take ? 1 : 0;
    }
    return accepted;
}

void bayMetropolisRestoreBlocks(WorkerContext* worker, int32_t accepted)
{
    McmcComponentBlocks* b = worker->mcmcAlloc;
    ThreadWorkspace* ws = worker->workspace;
    double* residualSums = worker->mcmcSums->residualSums;
    const bool scales = worker->state->bayesState->conjugateScaleDraw != 0;
    const int32_t K = worker->components;
    if (accepted == 0) ws->objective = b->savedObjective;
    for (int32_t k = 0; k < K; ++k) {
        if (b->accepted[k]) continue;
        const ComponentBlock& block = ws->blocks[k];
        const int32_t n = block.model ? block.model->meanParams : 0;
        std::copy_n(b->savedParameters + block.meanOffset, std::max(n, 0), ws->parameters + block.meanOffset);
        if (scales) residualSums[k] = residualSums[K + k];
    }
}
