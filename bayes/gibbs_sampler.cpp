// The Gibbs samplers: the Markov chains of the Gibbs methods, which alternate the
// conjugate draws on the master thread with the augmentation passes on the workers.
//
//   bayGibbsSample            coefficients drawn as multivariate-normal blocks from the
//                             weighted least-squares sums of each likelihood pass
//   bayGibbsSampleConjugate   density-estimation and homogeneous mixtures: the means
//                             drawn on the data scale from their conjugate posteriors
//
// A chain is an initial pass, which draws each row's component from its posterior at
// the initial values (for components that all start at one point, the prior mixing
// probabilities; from distinct ones, such as the maximum-likelihood estimates, an
// allocation that keeps them apart rather than one the chain must sort out again), then
// b burn-in iterations and the N sampling iterations of the chain plan
// (engine/chain_plan.h) for n iterations and thinning t; a kept sampling iteration i is
// stored as iteration b + i. With keepInitialValues and b = 0 the initial values are
// stored first, as iteration 0 with missing log columns; their objective, which the
// deviance sum takes, is evaluated by an objective pass at those values (bayGibbsSample's
// first pass comes after the first draw of the mixing probabilities, and
// bayGibbsSampleConjugate's only allocates the rows).
//
// The first pass that fails ends the chain with its status (a user request that stopped
// it gives the request's status, which the task engine has recorded in runStatus); the
// posterior sample store is closed at the end of every chain, complete or not, and the
// conjugate sampler's means, which its set-up put on the data scale, go back to the
// linked scale. The "Bayes Setup", "Burnin Samples" and "MCMC Samples" rows of the
// Timing table and the progress meter's phases are the steps of bayes/chain_steps.h.
//
// The samplers are built once: their own work is a few calls per iteration, and the
// coefficient draw they call chooses its processor variant itself.
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/chain_steps.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/chain_plan.h"
#include "engine/executor.h"
#include "engine/mcmc_buffers.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/options.h"
#include "likelihood/links.h"

namespace {

// What a chain reads of its instance.
struct Chain {
    EngineInstance* instance;
    EngineState* state;
    BayesState* bayes;
    WorkerContext* worker;  // worker 0
    int32_t K;
    int64_t burnIn;
    int64_t iterations;      // N, the sampling iterations run
    int64_t thinning;
    bool initialRow;         // the initial values are sample row 0
};

Chain chainOf(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const BayesOptions* options = state->options.bayes;
    Chain chain{};
    chain.instance = instance;
    chain.state = state;
    chain.bayes = state->bayesState;
    chain.worker = state->workers[0];
    chain.K = chain.worker->components;
    chain.burnIn = options->burnIn > 0 ? options->burnIn : 0;
    chain.thinning = options->thinning;
    chain.iterations = bayChainLength(options->iterations, options->thinning);
    chain.initialRow = options->keepInitialValues && options->burnIn == 0;
    return chain;
}

// The start of sampling iteration i: the meter's step and the iteration's notKept
// mark. Whether the iteration is kept.
bool startSamplingIteration(const Chain& chain, int64_t i)
{
    bayChainMeterStep(chain.instance, 1, chain.iterations);
    const bool kept = bayIterationKept(i, chain.thinning);
    chain.bayes->notKept = kept ? 0 : 1;
    return kept;
}

Status likelihoodPass(const Chain& chain)
{
    return engRunTask(chain.instance, TASK_MCMC_LIKELIHOOD);
}

// Stores the initial values as iteration 0, their objective evaluated first.
Status recordInitialRow(const Chain& chain)
{
    if (const Status status = bayEvaluateObjective(chain.instance)) return status;
    return bayRecordIteration(chain.worker, 0, chain.K);
}

// The log prior of every coefficient block at its current coefficients, which the
// iteration record adds to a kept iteration's log prior.
void blockLogPriors(const Chain& chain)
{
    McmcComponentBlocks* blocks = chain.worker->mcmcAlloc;
    if (!blocks || !blocks->blockSizes || !blocks->currentLogPrior) return;
    const ThreadWorkspace* ws = chain.worker->workspace;
    for (int32_t k = 0; k < chain.K; ++k)
        if (blocks->blockSizes[k] > 0)
            blocks->currentLogPrior[k] = bayBlockLogPrior(blocks, k, ws->parameters + ws->blocks[k].meanOffset);
}

// The chain of bayGibbsSample after its first pass. The stored row holds the
// coefficients at which the iteration's pass evaluated the likelihood; those drawn at
// the end of an iteration feed the next one.
Status runRegressionChain(const Chain& chain)
{
    BayesState* bayes = chain.bayes;
    WorkerContext* worker = chain.worker;
    double* parameters = worker->workspace->parameters;

    bayResetChainMeter(chain.state);
    for (int64_t i = 0; i < chain.burnIn; ++i) {
        bayChainMeterStep(chain.instance, 0, chain.burnIn);
        baySampleMixingProbabilities(worker);
        bayDrawScales(worker);
        if (const Status status = likelihoodPass(chain)) return status;
        if (bayes->conjugate) bayDrawCoefficients(chain.state, parameters, 1, nullptr);
    }
    bayAddChainTime(chain.instance, VARNIX_Time_Burnin);

    bayResetChainMeter(chain.state);
    for (int64_t i = 1; i <= chain.iterations; ++i) {
        const bool kept = startSamplingIteration(chain, i);
        bayes->iterationLogPost = bayes->iterationLogPrior = 0.0;
        baySampleMixingProbabilities(worker);
        bayDrawScales(worker);
        if (const Status status = likelihoodPass(chain)) return status;
        if (kept) {
            if (bayes->conjugate) blockLogPriors(chain);
            if (const Status status = bayRecordIteration(worker, chain.burnIn + i, chain.K))
                return status;
        }
        if (bayes->conjugate) bayDrawCoefficients(chain.state, parameters, 1, nullptr);
    }
    return 0;
}

// One iteration's draws of the conjugate chain, before its pass.
void drawConjugate(const Chain& chain)
{
    baySampleMixingProbabilities(chain.worker);
    if (chain.bayes->conjugateScaleDraw) bayDrawScales(chain.worker);
    bayDrawConjugateMeans(chain.worker);
}

// The chain of bayGibbsSampleConjugate after its first pass and initial row.
Status runConjugateChain(const Chain& chain)
{
    BayesState* bayes = chain.bayes;
    bayResetChainMeter(chain.state);
    for (int64_t i = 0; i < chain.burnIn; ++i) {
        bayChainMeterStep(chain.instance, 0, chain.burnIn);
        drawConjugate(chain);
        if (const Status status = likelihoodPass(chain)) return status;
    }
    bayAddChainTime(chain.instance, VARNIX_Time_Burnin);

    bayResetChainMeter(chain.state);
    for (int64_t j = 1; j <= chain.iterations; ++j) {
        const bool kept = startSamplingIteration(chain, j);
        bayes->iterationLogPrior = 0.0;
        drawConjugate(chain);
        if (const Status status = likelihoodPass(chain)) return status;
        if (kept)
            if (const Status status = bayRecordIteration(chain.worker, chain.burnIn + j, chain.K))
                return status;
    }
    return 0;
}

// The means go back to the linked scale, with their component blocks' and descriptors'
// data-scale marks cleared.
void meansToLinkedScale(const Chain& chain)
{
    ThreadWorkspace* ws = chain.worker->workspace;
    if (!ws->parameterInfo || !ws->blocks) return;
    const double epsilon = chain.state->options.tolerances->epsilon;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        ParameterDescriptor& d = ws->parameterInfo[i];
        if (d.kind != PARM_MEAN || d.component < 0 || d.component >= ws->blockCount) continue;
        ComponentBlock& block = ws->blocks[d.component];
        block.dataScaleMean = 0;
        if (!d.dataScale) continue;
        ws->parameters[d.number] = likLink(block.model, ws->parameters[d.number], epsilon);
        d.dataScale = 0;
    }
}

}  // namespace

Status bayGibbsSample(EngineInstance* instance)
{
    const Chain chain = chainOf(instance);
    BayesState* bayes = chain.bayes;
    bayes->notKept = 1;
    bayes->drawInAugmentation = 1;

    Status status = chain.initialRow ? recordInitialRow(chain) : 0;
    if (status == 0) {
        bayStartChainClock(chain.state);
        baySampleMixingProbabilities(chain.worker);
        bayes->allocateFromPrior = 0;
        status = likelihoodPass(chain);
    }
    if (status == 0) {
        if (bayes->conjugate) bayDrawCoefficients(chain.state, chain.worker->workspace->parameters, 1, nullptr);
        bayAddChainTime(instance, VARNIX_Time_BayesSetup);
        status = runRegressionChain(chain);
    }
    bayEndChain(instance);
    return status;
}

// The means go back to the linked scale whether the chain completes or not, and every
// worker takes their cleared marks: a failed chain's status, else the broadcast's.
Status bayGibbsSampleConjugate(EngineInstance* instance)
{
    const Chain chain = chainOf(instance);
    chain.bayes->allocateFromPrior = 0;
    Status status = likelihoodPass(chain);
    if (status == 0 && chain.initialRow) status = recordInitialRow(chain);
    if (status == 0) {
        bayStartChainClock(chain.state);
        status = runConjugateChain(chain);
    }
    bayEndChain(instance);
    meansToLinkedScale(chain);
    const Status broadcast = engBroadcastWorkerData(instance, 1);
    return status != 0 ? status : broadcast;
}
