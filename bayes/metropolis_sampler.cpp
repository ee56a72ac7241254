// The Metropolis samplers: a chain whose iterations propose every component's coefficient
// block at once, each from the normal approximation of its conditional posterior that a
// likelihood pass builds at the current point (a weighted least-squares step with the
// prior precision added), and accept or reject each block on its own by the
// Metropolis-Hastings rule, the reverse move scored under the approximation a second
// likelihood pass builds at the proposal. Scales come from the conjugate scale draw, the
// mixing probabilities from their Dirichlet posterior; kept iterations go to the sample
// store through the iteration record.
//
// Each block's proposal (bayProposeCoefficients) is a mixture, the same at every point,
// of the normal approximation itself, centred on the mean of the block's approximate
// conditional posterior, and a random walk at the current point with the
// approximation's covariance. The one-step part behaves like an independence proposal,
// which mixes best when it accepts nearly always, and keeps its own scale (wider, it only
// accepts less; narrower, it holds the chain in the posterior's tails); the walk's part
// keeps the chain moving where the one step leaps too far, and since both parts are
// there at every point, the reverse move is scored under the same mixture and no
// boundary between them holds the chain. The burn-in tunes, batch by batch, the walk's
// scale by the walks' own acceptance toward BAY_LOWEST_WALK_RATE to
// BAY_HIGHEST_WALK_RATE, and its share by the one step's: one less the one step's
// acceptance, none where that rejects less than BAY_LEAST_WALK_SHARE of its draws (the
// one step is then the block's conditional posterior, or nearly). A block that stands far
// from its approximation's mean (the step there longer than its step bound: a start
// where the likelihood is far from its maximum, whose approximation describes no
// posterior) travels in the burn-in instead, by the deterministic move toward that mean,
// accepted by the ratio of the posteriors at its two ends alone (as a symmetric move is:
// always when it raises the posterior, sometimes when it lowers it), the step doubled (up
// to the whole step) after an accepted move and halved after a rejected one: a chain that
// starts far from the posterior travels to it. The sampling iterations keep the rule
// fixed, so that the kept chain is a Markov chain with the posterior as its stationary
// distribution. Each block's acceptances,
// the iterations in which it stood far and its squared moves in its approximation's
// metric are counted over the sampling iterations (the far ones of the first tenth
// apart): over at least BAY_LEAST_JUDGED_ITERATIONS, a block that stood far mostly at
// their start (still on its way), or in more than BAY_FAR_SHARE of them, or moved on
// average less than BAY_LEAST_MOVE of its posterior standard deviation, did not reach or
// move through its posterior and fails the chain, as does one that accepted no proposal;
// a rate below BAY_LOW_ACCEPTANCE_RATE is warned about.
//
// A proposal whose log likelihood or log prior is not finite is rejected, as a log ratio
// of -infinity is; that includes a proposal at which the likelihood pass fails (a
// floating-point fault, a row that is not a number): such a proposal has no likelihood
// to speak of. Given the allocation, each block's likelihood and approximation depend on
// its own coefficients alone, so when the pass at a mixture's proposal fails, each block
// is evaluated alone beside the current point of the others, and only the blocks that
// fail alone are rejected for it. Only a failure at the current point, which the chain
// has evaluated before, or a request of the user ends the chain. A failed pass at a
// proposal leaves the row streams as it found them (bayRunRowStreamsKept), so that
// where its workers stopped drawing does not show in the chain.
//
// With K >= 2 components every iteration also allocates the observations to components
// (the allocation pass, which also sums the scales' residuals at the coefficients of the
// allocation); the first allocation is drawn from each observation's posterior at the
// initial values, which the chain starts from. With K = 1 there is nothing to
// allocate, and an accepted proposal's evaluation stands for the next current point, so
// that such an iteration costs one likelihood pass instead of two. Either chain draws
// the scales from the residual sums at the current allocation and coefficients, the
// first iteration's included.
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
#include <cmath>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/chain_steps.h"
#include "bayes/row_streams.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/chain_plan.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/options.h"
#include "numeric/matherr.h"
#include "random/stream.h"

namespace {

// Below this ratio the acceptance probability is taken as 0 (numExp's lower edge).
constexpr double kSmallestLogRatio = -708.3964185;

// The log ratio of a proposal that is rejected whatever the uniform.
constexpr double kRejectedLogRatio = -HUGE_VAL;

// The burn-in tunes the walks' scales after every batch of this many iterations: a
// block whose walks in the batch accepted a share below the walk's window shrinks its
// scale by exp(-step), one above it widens it by exp(step); the step starts at 1 and
// shrinks as 1/sqrt(batch) to kLeastTuningStep. The scales stay within
// [kSmallestScale, kLargestScale].
constexpr int64_t kTuningBatch = 20;
constexpr double kLeastTuningStep = 0.05;
constexpr double kSmallestScale = 1e-3;
constexpr double kLargestScale = 1e3;

// The walk's share of a block's proposal before the burn-in has tuned it, and the
// one-step draws since the block last traveled that the tuning needs: the share is then
// one less the one step's acceptance, at most BAY_LARGEST_WALK_SHARE and 0 below
// BAY_LEAST_WALK_SHARE.
constexpr double kStartWalkShare = 0.25;
constexpr double kLeastOneStepDraws = 10.0;

// A travel step halved below this no longer moves the block: it travels no more.
constexpr double kLeastTravelStep = 0x1p-30;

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

// Block k's log Metropolis-Hastings ratio; kRejectedLogRatio for a proposal whose log
// posterior is not finite (its likelihood or prior cannot be evaluated) and for a ratio
// that is not a number (a density the approximations could not score).
double logRatio(const McmcComponentBlocks* b, int32_t k)
{
    if (!std::isfinite(b->proposalLogPost[k])) return kRejectedLogRatio;
    const double r = b->proposalLogPost[k] + b->reverseLogProposal[k] - b->currentLogPost[k] - b->forwardLogProposal[k];
    return std::isnan(r) ? kRejectedLogRatio : r;
}

// The proposal's rule in `phase`: the blocks' walk scales and shares, and in the burn-in
// their travel steps.
ProposalRule ruleOf(const Chain& c, Phase phase)
{
    const McmcComponentBlocks* b = c.blocks;
    return {b->proposalScales, b->walkShares, phase == Phase::BurnIn ? b->travelSteps : nullptr};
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

bool hasCoefficients(const Chain& c, int32_t k)
{
    return c.blocks->blockSizes && c.blocks->blockSizes[k] > 0;
}

// Every block's proposal has no finite log posterior: each is rejected.
void rejectEveryBlock(const Chain& c)
{
    McmcComponentBlocks* b = c.blocks;
    for (int32_t k = 0; k < c.K; ++k) {
        b->proposalLogPost[k] = kRejectedLogRatio;
        b->proposalLogPrior[k] = b->currentLogPrior[k];
        b->reverseLogProposal[k] = 0.0;
    }
}

// The blocks of a mixture's proposal whose pass failed, each evaluated alone: block k at
// its proposal and the others at the current point, its log posterior from that pass
// (kRejectedLogRatio when the pass fails) and its reverse move scored under the
// approximation that pass builds. A block without coefficients did not move. When every
// block passes alone the failure was their joint one, and every block is rejected. Only
// the other blocks' coefficients go back to the current point: the rest of the vector
// (the variances the iteration drew, which savedParameters predates) is the proposal's.
// The parameter vector holds the proposal again at the end. 0, or the phase's failure
// when a request of the user stops a pass.
Status evaluateBlocksAlone(const Chain& c, Phase phase)
{
    McmcComponentBlocks* b = c.blocks;
    const int32_t p = c.state->fitVector->parameterCount;
    double* vector = c.ws->parameters;
    double* proposed = b->proposedParameters;
    std::copy_n(vector, p, proposed);
    bool someFailed = false;
    for (int32_t k = 0; k < c.K; ++k) {
        b->proposalLogPost[k] = b->currentLogPost[k];
        b->proposalLogPrior[k] = b->currentLogPrior[k];
        b->reverseLogProposal[k] = 0.0;
        if (!hasCoefficients(c, k)) continue;
        const int32_t offset = c.ws->blocks[k].meanOffset;
        for (int32_t j = 0; j < c.K; ++j) {
            if (j == k || !hasCoefficients(c, j)) continue;
            const int32_t at = c.ws->blocks[j].meanOffset;
            std::copy_n(b->savedParameters + at, b->blockSizes[j], vector + at);
        }
        std::copy_n(proposed + offset, b->blockSizes[k], vector + offset);
        const Status status = bayRunRowStreamsKept(c.instance);
        if (engIsUserRequest(status)) {
            std::copy_n(proposed, p, vector);
            return failedPass(phase);
        }
        if (status != 0) {
            b->proposalLogPost[k] = kRejectedLogRatio;
            someFailed = true;
            continue;
        }
        const double prior = bayBlockLogPrior(b, k, vector + offset);
        b->proposalLogPrior[k] = prior;
        b->proposalLogPost[k] = c.sums->componentLogLik[k] + prior;
        const ProposalRule rule = ruleOf(c, phase);
        bayProposeCoefficients(c.state, vector, b->savedParameters, 0, &rule, b->scoredLogProposal);
        b->reverseLogProposal[k] = b->scoredLogProposal[k];
    }
    if (!someFailed) rejectEveryBlock(c);
    std::copy_n(proposed, p, vector);
    return 0;
}

// The proposal's half of an iteration: the proposal drawn in place, the pass at it, its
// blocks' values, and the reverse move's densities. residualCopy (the mixture sampler):
// the current point's residual sums are kept before the pass at the proposal replaces
// them, so that a rejected block gets its own back. A pass that fails for any reason
// but a request of the user meets a proposal that cannot be evaluated: the single
// block is rejected, a mixture's blocks are evaluated one by one. 0, or the phase's
// failure when a request of the user stops a pass.
Status evaluateProposalPass(const Chain& c, Phase phase, bool residualCopy)
{
    McmcComponentBlocks* b = c.blocks;
    const ProposalRule rule = ruleOf(c, phase);
    bayProposeCoefficients(c.state, b->savedParameters, c.ws->parameters, 1, &rule, b->forwardLogProposal);
    if (residualCopy && c.bayes->conjugateScaleDraw) saveResidualSums(c);
    const Status status = bayRunRowStreamsKept(c.instance);
    if (status == 0) {
        b->proposalObjective = c.ws->objective;
        evaluateBlocks(c, c.ws->parameters, b->proposalLogPost, b->proposalLogPrior);
        bayProposeCoefficients(c.state, c.ws->parameters, b->savedParameters, 0, &rule, b->reverseLogProposal);
        return 0;
    }
    if (engIsUserRequest(status)) return failedPass(phase);
    // No block is taken with the proposal's objective, which does not exist.
    b->proposalObjective = MISSING_DOT;
    if (c.K > 1) return evaluateBlocksAlone(c, phase);
    rejectEveryBlock(c);
    return 0;
}

// The proposal's half of an iteration (evaluateProposalPass); a block that traveled is
// decided by its posterior alone, as if its move were symmetric: the burn-in's travel
// climbs toward the posterior, whatever a proposal density would say of it.
Status evaluateProposal(const Chain& c, Phase phase, bool residualCopy)
{
    if (Status status = evaluateProposalPass(c, phase, residualCopy)) return status;
    McmcComponentBlocks* b = c.blocks;
    for (int32_t k = 0; k < c.K; ++k)
        if (b->moves[k].traveled) b->forwardLogProposal[k] = b->reverseLogProposal[k] = 0.0;
    return 0;
}

void saveParameters(const Chain& c)
{
    std::copy_n(c.ws->parameters, c.state->fitVector->parameterCount, c.blocks->savedParameters);
}

// Every block's walk at scale 1 and share kStartWalkShare, a whole travel step, and no
// move counted.
void startProposals(const Chain& c)
{
    McmcComponentBlocks* b = c.blocks;
    std::fill_n(b->proposalScales, c.K, 1.0);
    std::fill_n(b->walkShares, c.K, kStartWalkShare);
    std::fill_n(b->travelSteps, c.K, 1.0);
    for (double* counts : {b->acceptances, b->walkProposals, b->walkAcceptances, b->oneStepProposals,
                           b->oneStepAcceptances, b->farIterations, b->earlyFarIterations, b->squaredJumps})
        std::fill_n(counts, c.K, 0.0);
    b->samplingIterations = 0;
}

// A burn-in block's travel step after its travel: doubled (up to 1) when the move was
// accepted, halved when not, and 0, travel no more, once it no longer moves the block.
// The one step's counts start again: they judge the approximation where the block stands
// now.
void adaptTravel(McmcComponentBlocks* b, int32_t k)
{
    double& t = b->travelSteps[k];
    t = b->accepted[k] ? std::min(1.0, 2.0 * t) : 0.5 * t;
    if (t < kLeastTravelStep) t = 0.0;
    b->oneStepProposals[k] = b->oneStepAcceptances[k] = 0.0;
}

// The sampling iterations at the start of the chain whose far moves are counted apart.
int64_t earlyIterations(const Chain& c)
{
    const double length = static_cast<double>(bayChainLength(c.iterations, c.thinning));
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(BAY_EARLY_SHARE * length)));
}

// Whether block `k` was still on its way to its posterior as the sampling began: it stood
// far in more than BAY_EARLY_FAR_SHARE of the early iterations, and BAY_EARLY_FAR_RATIO
// times as often as in the later ones. A chain at its posterior stands far as often early
// as late, however skewed the posterior (a tail the approximation misses is visited all
// along).
bool stillTraveling(const Chain& c, int32_t k)
{
    const McmcComponentBlocks* b = c.blocks;
    const double early = static_cast<double>(std::min(earlyIterations(c), b->samplingIterations));
    const double later = static_cast<double>(b->samplingIterations) - early;
    const double earlyShare = b->earlyFarIterations[k] / early;
    if (earlyShare <= BAY_EARLY_FAR_SHARE) return false;
    if (later <= 0.0) return true;
    const double laterShare = (b->farIterations[k] - b->earlyFarIterations[k]) / later;
    return earlyShare > BAY_EARLY_FAR_RATIO * laterShare;
}

// The decided iteration's moves join their counts: in the sampling each block's
// acceptance, whether it stood far and its accepted squared move; in the burn-in its
// acceptance (for the batch), and by the part of the proposal it drew, its walk's or
// one step's counts, or its travel step.
void countMoves(const Chain& c, Phase phase)
{
    McmcComponentBlocks* b = c.blocks;
    const bool early = phase == Phase::Sampling && b->samplingIterations < earlyIterations(c);
    for (int32_t k = 0; k < c.K; ++k) {
        const BlockMove& move = b->moves[k];
        const double accepted = b->accepted[k];
        b->acceptances[k] += accepted;
        if (phase == Phase::Sampling) {
            b->farIterations[k] += move.far ? 1.0 : 0.0;
            if (early) b->earlyFarIterations[k] += move.far ? 1.0 : 0.0;
            if (accepted != 0.0) b->squaredJumps[k] += move.jump;
        } else if (move.traveled) {
            adaptTravel(b, k);
        } else if (move.walked) {
            b->walkProposals[k] += 1.0;
            b->walkAcceptances[k] += accepted;
        } else {
            b->oneStepProposals[k] += 1.0;
            b->oneStepAcceptances[k] += accepted;
        }
    }
}

// After burn-in batch `batch` (from 1): the scale of each block that walked moves toward
// the walk's window by its walks' acceptance, and the walk's share becomes one less the
// one step's acceptance since the block last traveled; the batch's counts start again.
void tuneScales(const Chain& c, int64_t batch)
{
    const double step = std::max(kLeastTuningStep, 1.0 / std::sqrt(static_cast<double>(batch)));
    McmcComponentBlocks* b = c.blocks;
    for (int32_t k = 0; k < c.K; ++k) {
        if (b->walkProposals[k] > 0.0) {
            const double rate = b->walkAcceptances[k] / b->walkProposals[k];
            double scale = b->proposalScales[k];
            if (rate < BAY_LOWEST_WALK_RATE) scale *= std::exp(-step);
            else if (rate > BAY_HIGHEST_WALK_RATE) scale *= std::exp(step);
            b->proposalScales[k] = std::clamp(scale, kSmallestScale, kLargestScale);
        }
        if (b->oneStepProposals[k] >= kLeastOneStepDraws) {
            const double share = 1.0 - b->oneStepAcceptances[k] / b->oneStepProposals[k];
            b->walkShares[k] = share < BAY_LEAST_WALK_SHARE ? 0.0 : std::min(share, BAY_LARGEST_WALK_SHARE);
        }
        b->acceptances[k] = b->walkProposals[k] = b->walkAcceptances[k] = 0.0;
    }
}

// How each block with coefficients moved in the sampling iterations. Over at least
// BAY_LEAST_JUDGED_ITERATIONS: a block still on its way at the start of them, or that
// stood far from its approximation's mean in more than BAY_FAR_SHARE of them, did not
// reach its posterior; one that accepted no proposal, or whose accepted moves average
// less than BAY_LEAST_MOVE of a posterior standard deviation per coefficient, did not
// move through it. Either ends the chain with a
// message naming its component (an error, or a warning where the run goes on with other
// component counts). A block that moved in fewer than BAY_LOW_ACCEPTANCE_RATE of the
// iterations is warned about, in a chain of any length. 0, or the status of the failed
// block's message.
Status checkMovement(const Chain& c)
{
    const McmcComponentBlocks* b = c.blocks;
    if (b->samplingIterations <= 0) return 0;
    const double iterations = static_cast<double>(b->samplingIterations);
    const bool judged = b->samplingIterations >= BAY_LEAST_JUDGED_ITERATIONS;
    const Severity failure = c.state->componentCountVaries ? SEV_WARNING : SEV_ERROR;
    Status status = 0;
    for (int32_t k = 0; k < c.K; ++k) {
        if (!hasCoefficients(c, k)) continue;
        const double rate = b->acceptances[k] / iterations;
        const double leastJumps = BAY_LEAST_MOVE * BAY_LEAST_MOVE * b->blockSizes[k] * iterations;
        if (judged && b->acceptances[k] == 0.0) {
            status = msgStatus(VARNIX_BAYES_BLOCK_STUCK);
            engReportMessage(c.state, failure, status, k + 1, iterations);
        } else if ((judged && (stillTraveling(c, k) || b->farIterations[k] > BAY_FAR_SHARE * iterations)) ||
                   (judged && b->squaredJumps[k] < leastJumps)) {
            status = msgStatus(VARNIX_BAYES_BLOCK_UNMOVED);
            engReportMessage(c.state, failure, status, k + 1, iterations);
        } else if (rate < BAY_LOW_ACCEPTANCE_RATE) {
            engReportMessage(c.state, SEV_WARNING, msgStatus(VARNIX_BAYES_LOW_ACCEPTANCE), k + 1, 100.0 * rate);
        }
    }
    return status;
}

// The acceptance table's figures of the sampling iterations run, in the Bayesian state:
// each block's acceptance rate (missing for a block without coefficients) and its walk's
// scale.
void keepAcceptance(const Chain& c)
{
    const McmcComponentBlocks* b = c.blocks;
    BayesState* bayes = c.bayes;
    if (!bayes->acceptance || b->samplingIterations <= 0) return;
    const double iterations = static_cast<double>(b->samplingIterations);
    for (int32_t k = 0; k < c.K; ++k) {
        bayes->acceptance[k] = hasCoefficients(c, k) ? b->acceptances[k] / iterations : MISSING_DOT;
        bayes->acceptance[c.K + k] = b->proposalScales[k];
    }
    bayes->acceptanceCount = c.K;
}

// The acceptance decision of an iteration and the restore of its rejected blocks; the
// moves join their counts. The number of accepted blocks.
int32_t decide(const Chain& c, Phase phase)
{
    const int32_t accepted = bayMetropolisAcceptBlocks(c.worker);
    bayMetropolisRestoreBlocks(c.worker, accepted);
    countMoves(c, phase);
    if (phase == Phase::Sampling) c.blocks->samplingIterations += 1;
    return accepted;
}

// One iteration with K >= 2; `iteration` numbers a sampling iteration. A failed pass's
// status, or 0.
Status mixtureIteration(const Chain& c, Phase phase, int64_t iteration)
{
    baySampleMixingProbabilities(c.worker);
    saveParameters(c);
    if (Status status = evaluateCurrent(c, phase)) return status;
    if (Status status = evaluateProposal(c, phase, true)) return status;
    const int32_t accepted = decide(c, phase);
    // The next allocation: a pass that fails or that a user request stops ends the chain
    // with its status.
    if (phase == Phase::BurnIn) return engRunTask(c.instance, TASK_MCMC_ALLOCATE);
    return bayRecordIteration(c.worker, iteration, accepted);
}

// The sampling phase's iterations, each after its progress step; iteration(i) runs
// sampling iteration i (from 1). The first nonzero status; after a complete phase, the
// acceptances' check.
template <typename Step>
Status samplingPhase(const Chain& c, Step iteration)
{
    const int64_t length = bayChainLength(c.iterations, c.thinning);
    for (double* counts :
         {c.blocks->acceptances, c.blocks->farIterations, c.blocks->earlyFarIterations, c.blocks->squaredJumps})
        std::fill_n(counts, c.K, 0.0);
    bayResetChainMeter(c.state);
    Status status = 0;
    for (int64_t i = 1; i <= length && status == 0; ++i) {
        bayChainMeterStep(c.instance, 1, length);
        c.bayes->notKept = bayIterationKept(i, c.thinning) ? 0 : 1;
        c.bayes->iterationLogPrior = 0.0;
        status = iteration(i);
    }
    keepAcceptance(c);
    return status != 0 ? status : checkMovement(c);
}

// The burn-in's iterations, each after its progress step, the walks' scales tuned after
// every complete batch. The first nonzero status.
template <typename Step>
Status burnInPhase(const Chain& c, Step iteration)
{
    startProposals(c);
    bayResetChainMeter(c.state);
    for (int64_t j = 1; j <= c.burnIn; ++j) {
        bayChainMeterStep(c.instance, 0, c.burnIn);
        if (Status status = iteration()) return status;
        if (j % kTuningBatch == 0) tuneScales(c, j / kTuningBatch);
    }
    return 0;
}

// The chain of K >= 2 components, from the initial allocation on: each observation's
// component drawn from its posterior at the initial values.
Status runMixtureChain(const Chain& c)
{
    c.bayes->allocateFromPrior = 0;
    if (Status status = engRunTask(c.instance, TASK_MCMC_ALLOCATE)) return status;
    bayAddChainTime(c.instance, VARNIX_Time_BayesSetup);
    if (Status status = burnInPhase(c, [&] { return mixtureIteration(c, Phase::BurnIn, 0); })) return status;
    bayAddChainTime(c.instance, VARNIX_Time_Burnin);
    return samplingPhase(c, [&](int64_t i) {
        return mixtureIteration(c, Phase::Sampling, c.burnIn + i);
    });
}

// The single-component chain. `evaluated`: the current point's evaluation is that of
// the last pass (an accepted proposal's), so the iteration needs no pass of its own.
// With scales drawn, the chain's first pass only sums the residuals at the initial
// values for the first scale draw.
class SingleChain {
public:
    explicit SingleChain(const Chain& chain) : c(chain) {}

    Status iteration(Phase phase, int64_t number)
    {
        saveParameters(c);
        if (!evaluated || c.bayes->conjugateScaleDraw) {
            // The first scale draw needs the residual sums at the initial values; later
            // ones find those of the current point, the accepted proposal's or the copy
            // a rejected one restored.
            if (c.bayes->conjugateScaleDraw && !summed)
                if (engRunTask(c.instance, TASK_MCMC_LIKELIHOOD) != 0) return failedPass(phase);
            summed = true;
            if (Status status = evaluateCurrent(c, phase)) return status;
            if (c.bayes->conjugateScaleDraw) saveResidualSums(c);
        }
        if (Status status = evaluateProposal(c, phase, false)) return status;
        const int32_t accepted = decide(c, phase);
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
    bool summed = false;  // the residual sums are those of the current point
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
    return status;
}

int32_t bayMetropolisAcceptBlocks(WorkerContext* worker)
{
    McmcComponentBlocks* b = worker->mcmcAlloc;
    RandomStream* stream = worker->mcmcSums->stream;
    int32_t accepted = 0;
    for (int32_t k = 0; k < worker->components; ++k) {
        const double r = logRatio(b, k);
        const double u = stream->variates.drawUniform(stream);
        bool take = r >= 0.0;
        if (!take && r != kRejectedLogRatio) {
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
