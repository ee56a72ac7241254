// The Bayesian analysis: its driver, the preparation and release of its state and of
// the workers' sampling buffers, and the posterior items getInfo and the tables read.
#pragma once
#include <cstdint>

#include "engine/bayes_state.h"
#include "host/kernel.h"

struct EngineInstance;
struct Table;

struct EngineState;
struct WorkerContext;

// Rebuilds the instance's Bayesian state before a fit (release 0), or releases what it
// holds (nonzero low byte: reset and destruction): the state's pool, the posterior
// sample store (bayes/sample_store.h) and the statistics object. 0, or the status of
// message 1 (not reported) when the rebuild fails; the record is then left cleared
// but for keptSamples, with no pool, store or statistics object, ready for the next
// rebuild. With the parameter index map asked for, the rebuild replaces the engine
// state's map (the old one stays when the new one cannot be built).
Status bayPrepareState(EngineInstance* instance, int32_t release);

// Where the chain starts (INIT_*): the options' initial values, else the method's own,
// from the data for the Gibbs methods and from the estimates for the Metropolis ones.
// The rebuild of the Bayesian state fixes the engine state's initialValues by it.
int32_t bayChainInitialValues(const EngineState* state);

// One worker's sampling buffers and random streams (worker 0 first, after the
// workers' workspaces and component blocks): 0, or the status of message 1.
Status bayPrepareWorkerBuffers(WorkerContext* worker);

// The Dirichlet draw of the mixing probabilities into the worker's priorMixing, from
// the state's Dirichlet parameters plus the worker's componentCounts when it has them;
// adds the log Dirichlet density to the iteration's log prior.
void baySampleMixingProbabilities(WorkerContext* worker);

// ---------------------------------------------------------------------------
// The posterior sample's results (bayes/posterior_statistics.cpp, point_estimate.cpp,
// posterior_sample_table.cpp; the items in state.cpp).

// Hands the "PosteriorSample" table to a new statistics object, replacing the state's
// old one, and lets it compute: 0 (also when the computation failed), 0xFFFFFFFF
// without a sample table, or the status of message 1 without a statistics object.
Status bayPosteriorStatistics(EngineInstance* instance);
// Configures the statistics object from the diagnostics options, keeps its result
// arrays in the state, and builds the posterior tables they select (only for the fit
// the run shows when the component count varies): 0 at once without a diagnostics
// block; 0, or the status of message 1 when a result array cannot be allocated (the
// state's arrays and counts are then the previous ones, whole).
Status bayPosteriorTables(EngineInstance* instance);
// Below this effective sample size a parameter's posterior mean carries a Monte Carlo
// error above a tenth of its posterior standard deviation: bayWarnSmallSampleSize warns.
inline constexpr double BAY_LEAST_EFFECTIVE_SAMPLE = 100.0;
// After bayPosteriorStatistics of the combination just sampled: the effective sample
// sizes of the parameters (the statistics object's, at the diagnostics options' lag
// limits, as the Effective Sample Sizes table shows them), and when the smallest is below
// BAY_LEAST_EFFECTIVE_SAMPLE, the warning VARNIX_BAYES_LOW_ESS naming that parameter, its
// component and its effective sample size. Parameters whose sample is constant or not
// finite have none. Nothing without a statistics object or a fit result.
void bayWarnSmallSampleSize(EngineInstance* instance);
// Replaces the current parameter vector by a point estimate of the posterior: the
// sample mean (POINT_MEAN: the statistics object's means when it has every one, else
// the mean of the stored rows) or the first kept iteration of the largest log posterior
// (POINT_MAP); quiet leaves out the note that says which. The rows' parameter columns
// are mapped back to the parameters through the parameter index map when the sample
// uses it. The vector ends on the unstandardized scale (currentScale and every model's
// onStandardScale 0). 0; the status of message 8 for another mode; the status of
// message 64 (reported as an error, the vector untouched) when there is no sample to
// estimate from: no store or handle, no row (and for the mean no statistics object),
// or for POINT_MAP no row with a log posterior.
Status bayApplyPointEstimate(EngineState* state, int32_t mode, uint8_t quiet);
// The "PosteriorSample" table over the sample store (built once per table set; the
// whole analysis runs first when there is no sample yet), or null.
Table* bayPosteriorSampleTable(EngineInstance* instance);
// Releases the "PosteriorSample" table from the table set, when it has one: the table
// reads the store through a handle, and goes before that handle does.
void bayReleasePosteriorSampleTable(EngineState* state);

// The posterior statistics' summary record of a parameter, or null without a statistics
// object. With the parameter index map in use the index is a map position, replaced by
// its estimated parameter (the identity when the map has no index array); a fixed
// position or one past the map gives null.
void* bayPosteriorItem(EngineState* state, uint64_t parameterIndex);
// The argument of the posterior covariance and correlation tables: the statistics
// object's posterior covariance matrix, or null. The caller releases it with
// bayReleasePosteriorMatrix once its table is built.
void* bayPosteriorMatrixArgument(EngineState* state);
void bayReleasePosteriorMatrix(EngineState* state);

// ---------------------------------------------------------------------------
// The data augmentation passes (the task engine's TASK_MCMC_LIKELIHOOD and
// TASK_MCMC_ALLOCATE) and their bookkeeping.

// The kernel of both passes over `count` stored rows of `rowBytes` bytes: each row goes
// to a component (the known one, the only one, or one drawn from the worker's stream)
// and adds its counts and statistics to the worker's MCMC sums. A likelihood pass of the
// conjugate samplers sums the conjugate statistics; every other likelihood pass goes
// through bayAugmentRegressionRows; an allocation pass records each replicate's
// component in the drawn list and adds its squared residual at the current
// coefficients to that component's residual sum (the scales' draw reads them). 0 (also for null rows, no rows and any other task), the
// status of likPosteriorProbabilities when a row's likelihood fails, the status of
// message 37 when a t component's predictor fails, HOST_NULL_OBJECT without the
// worker's buffers or for rows wider than its row buffer, or HOST_BAD_ARGUMENT for a
// drawn-list entry that is no component. A row left out of the fit (weight missing or
// not positive) adds nothing.
Status bayAugmentRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
// Whether the worker's planned augmentation pass takes its rows in runs of the
// likelihood's row kernel, each row one draw (bayAugmentRuns).
bool bayAugmentServes(WorkerContext* worker);
// The augmentation pass over `count` rows under the worker's plan (runPlan, moved onto
// packed rows), from the worker's row rowOrdinal on: the rows taken before the first
// that the row kernel does not take in *taken (that row is for bayAugmentRows, without
// the plan); 0, or the status of a failed pass.
Status bayAugmentRuns(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t* taken);
// The likelihood pass's kernel for every sampler but the conjugate ones: residual sums,
// per-component log likelihoods and the coefficient blocks' working rows (one step of
// iteratively reweighted least squares). Same results.
Status bayAugmentRegressionRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
// Turns the summed sums of a likelihood pass (worker 0's) into the inputs of the next
// draws: each coefficient block swept into its conditional covariance and mean, or the
// conjugate scale statistics. Driving thread, after the reduction. 0.
Status bayFinishAugmentation(EngineInstance* instance);
// Clears the sums the worker's augmentation pass adds to (worker thread, before its rows).
void bayClearMcmcSums(WorkerContext* worker);
// Adds every other worker's sums of a pass of `kind` into worker 0's (driving thread).
void bayReduceMcmcSums(EngineState* state, uint32_t kind);

// ---------------------------------------------------------------------------
// The conjugate draws of an iteration and its record.

// The inverse-gamma draw of every component's scale into the parameter vector, when
// the state's conjugateScaleDraw is set. The prior inverse gamma (alpha, beta) of the
// scale takes the n observations allocated to the component: alpha + n/2 and beta + Q/2,
// Q the residual sum of squares, or on the data-scale Gibbs path of a normal or t model
// the sum its mean prior gives; a component without observations draws from the prior.
// The posterior's mean and variance go to the scale's priorMean and priorVariance, the
// prior log density of the draw to the iteration's log prior. Invalid parameters draw
// missing.
void bayDrawScales(WorkerContext* worker);

// The normal draw of every component's coefficient block into vector (draw nonzero),
// from the block's conditional mean and covariance that worker 0's augmentation left in
// its block matrix; with logDensity, the K log densities of the blocks of vector (after
// the draw) under those distributions, 0 for a component without coefficients. A block
// that cannot be drawn (a missing mean or covariance value, a factorization that fails)
// gets missing values and a missing log density.
void bayDrawCoefficients(EngineState* state, double* vector, uint8_t draw, double* logDensity);

// The Metropolis proposal of every coefficient block, built at the point `at` (the
// parameter vector the last likelihood pass evaluated, whose approximations worker 0's
// block matrices hold): a mixture, the same at every point, of the one-step normal
// N(m, V) of the approximation's mean m and covariance V, at its own scale (narrower, a
// proposal that behaves like an independence proposal would hold the chain in the
// posterior's tails; only a benchmark widens it, through the Bayesian state's
// oneStepScale), and the walk N(at, (s g)^2 V), g = bayWalkFactor(n_k), in the shares
// 1 - w and w of the rule; a reverse move scores the current block under the mixture
// built at the proposal, so that the ratio is the mixture's. A block whose step from
// `at` to m is longer than its step bound, sqrt(n_k) + BAY_STEP_BOUND_MARGIN in the
// approximation's metric, stands far from the region the approximation describes; in
// the burn-in (the rule's travelSteps) it travels instead, by the deterministic move
// at + t (m - at) toward the mean, t its travel step. draw: a new block of every
// component into vector, and in worker 0's moves how each block was drawn and how far
// it stood; logDensity: the K log densities of vector's blocks (after the draw), 0 for a
// component without coefficients and for a travel, missing for a block that cannot be
// factored (then drawn missing too). bayDrawCoefficients is the normal N(m, V) alone.
inline constexpr double BAY_STEP_BOUND_MARGIN = 4.0;
struct ProposalRule {
    const double* walkScales;   // K: s, 1 when null
    const double* walkShares;   // K: w in [0, 1], 0 when null
    const double* travelSteps;  // K: t in the burn-in, 0 where a block does not travel; null: none
};
void bayProposeCoefficients(EngineState* state, const double* at, double* vector, uint8_t draw,
                            const ProposalRule* rule, double* logDensity);
// The scale of a random-walk step of n coefficients relative to their covariance,
// 2.38/sqrt(n), which makes the walk efficient on a normal posterior.
double bayWalkFactor(int32_t n);

// Completes an iteration of worker 0's chain: its log prior, log posterior and deviance
// sum, then the posterior sample row (with the parameters on the data scale) written
// to the sample store, for a retained iteration and for the initial-values row.
// acceptedBlocks: K for a Gibbs sampler, the number of accepted blocks for a Metropolis
// one, which, when only some were accepted, first runs an allocation pass. Unless the
// sampler is conjugate or K = 1, the allocation of the next iteration follows. 0, the
// status of an allocation pass that failed, or that of a row the store refused (then no
// allocation follows); the parameter vector and the scale flags are as they were.
// iteration is the stored number: burn-in plus the sampling iteration, which with 32-bit
// burn-in and iteration counts may pass the 32-bit range.
Status bayRecordIteration(WorkerContext* worker, int64_t iteration, int32_t acceptedBlocks);

// ---------------------------------------------------------------------------
// The samplers' shared pieces.

struct McmcComponentBlocks;
// The normal log prior of component k's coefficient block at the block's n_k
// coefficients (worker 0's blocks, after the set-up made its prior a precision P):
// -1/2 (n_k log(2 pi) + priorLogDetTerms[k] + d'Pd), d = coefficients - priorMeans[k]
// formed in blockDifference; 0 for a component without coefficients.
double bayBlockLogPrior(McmcComponentBlocks* blocks, int32_t k, const double* coefficients);

// The Metropolis burn-in tunes the scale of each block's walk, by the walks' own
// acceptance, toward BAY_LOWEST_WALK_RATE to BAY_HIGHEST_WALK_RATE, the rates of an
// efficient random walk, and the walk's share of the proposal to one less the one step's
// acceptance, at most BAY_LARGEST_WALK_SHARE (a little one step keeps its long moves)
// and none below BAY_LEAST_WALK_SHARE (the one step is then the block's conditional
// posterior, or nearly, and a walk would only slow it).
// Over at least BAY_LEAST_JUDGED_ITERATIONS sampling iterations, a block that stood beyond
// its step bound (far from its approximation's mean) in more than BAY_EARLY_FAR_SHARE of
// the first BAY_EARLY_SHARE of them, and BAY_EARLY_FAR_RATIO times as often as in the
// rest, was still on its way (the burn-in ended before it reached its posterior), and one
// that stood there in more than BAY_FAR_SHARE of them never reached it: a skewed posterior
// has a tail beyond the bound, but a chain at the posterior visits it evenly and seldom.
// A block that accepted no proposal is stuck, and so is one whose
// accepted moves average less than BAY_LEAST_MOVE of its posterior standard deviation
// per coefficient (its squared moves in its approximation's metric, summed over the
// iterations, below BAY_LEAST_MOVE^2 n_k times their number). In a chain of any length a
// block that accepted less than BAY_LOW_ACCEPTANCE_RATE is warned about.
inline constexpr double BAY_LOWEST_WALK_RATE = 0.2;
inline constexpr double BAY_HIGHEST_WALK_RATE = 0.5;
inline constexpr double BAY_LEAST_WALK_SHARE = 0.02;
inline constexpr double BAY_LARGEST_WALK_SHARE = 0.9;
inline constexpr double BAY_FAR_SHARE = 0.5;
inline constexpr double BAY_EARLY_SHARE = 0.1;
inline constexpr double BAY_EARLY_FAR_SHARE = 0.2;
inline constexpr double BAY_EARLY_FAR_RATIO = 4.0;
inline constexpr double BAY_LEAST_MOVE = 0.01;
inline constexpr double BAY_LOW_ACCEPTANCE_RATE = 0.05;
inline constexpr int64_t BAY_LEAST_JUDGED_ITERATIONS = 50;

// The Metropolis sampler of a Bayesian fit set up by the Bayesian set-up: burnIn
// iterations, then the sampling iterations of the chain plan (engine/chain_plan.h),
// each proposing every component's coefficient block from the mixture of the normal
// approximation a likelihood pass builds at the current point and a walk
// (bayProposeCoefficients) and accepting each block on its own; the kept iterations go to
// the sample store, whose handle is closed on return. A proposal whose likelihood pass
// fails, other than by a request of the user, is rejected (a mixture's blocks then
// evaluated one by one, so that only the blocks that fail alone are). The one step keeps
// its own scale; the walk's scale starts at 1 and its share at a quarter, and the burn-in
// tunes both, while a block that stands far from its approximation's mean travels toward
// it. With keepInitialValues and no burn-in the initial values are sample row 0, whose
// deviance is the objective at them. K = 1 goes to bayMetropolisSampleSingle. Gives 0, or
// one of: the status of message 78 (burn-in) or 79 (sampling, the initial row's
// evaluation included) after a failed likelihood or objective pass at the current point,
// or any pass a request of the user stopped; the unchanged status of a failed allocation
// pass (a user request among them), which ends the chain in either phase; the status of
// message 460 when, over at least BAY_LEAST_JUDGED_ITERATIONS sampling iterations, a
// block with coefficients accepted none of its proposals, or of VARNIX_BAYES_BLOCK_UNMOVED
// when one did not reach or move through its posterior (each reported naming its
// component, as an error, or as a warning when the component count varies; the sample is
// stored all the same). None of these but the last two is reported here. Each block's
// acceptances and proposal scale stay in worker 0's blocks, and the acceptance table's
// figures in the Bayesian state.
Status bayMetropolisSample(EngineInstance* instance);
// The sampler of a single component: no mixing draw and no allocation; after an
// accepted proposal its evaluation is the current point's. The same results.
Status bayMetropolisSampleSingle(EngineInstance* instance);

// The Metropolis-Hastings decision of every block of worker 0's iteration, in order:
// r = proposalLogPost + reverseLogProposal - currentLogPost - forwardLogProposal; each
// block draws one uniform from worker 0's stream and is accepted when r >= 0 or when
// exp(r) (0 below -708.3964185) is at least the uniform. A proposal whose log posterior
// is not finite, or whose r is not a number, is rejected. A uniform for every block,
// used or not, keeps the stream's position independent of the sign of a ratio that
// rounding leaves on either side of 0 (a proposal from the exact conditional has a
// ratio of 0 but for rounding, which differs with the order of the workers' sums).
// Sets accepted[k]; gives the number accepted.
int32_t bayMetropolisAcceptBlocks(WorkerContext* worker);
// Puts every rejected block's coefficients back from savedParameters (with its residual
// sum from the kept copy when scales are drawn); with none accepted the objective goes
// back to savedObjective.
void bayMetropolisRestoreBlocks(WorkerContext* worker, int32_t accepted);

// The objective at the current parameter vector: an objective pass, its total (on the
// footing of the augmentation passes' objective: the same mixing probabilities and
// constant terms) left in worker 0's workspace objective, where the iteration record
// reads it. 0 or the pass's status (a user request's included).
Status bayEvaluateObjective(EngineInstance* instance);

// ---------------------------------------------------------------------------
// The Gibbs samplers (bayes/gibbs_sampler.cpp).

// The conjugate draw of every mean parameter of a data-scale Gibbs chain from its
// posterior given worker 0's sums of the last likelihood pass (exponential: inverse
// gamma; binomial and binary: beta; Poisson: gamma; normal and t: normal, under the
// conditional prior or an independent one). The posterior's mean and variance go to the
// parameter's priorMean and priorVariance, the prior log density of the draw to a kept
// iteration's log prior; the draw, kept inside its link's domain, is stored on the data
// scale when the parameter is held there, else through the link. A mean of another
// distribution is left as it is.
void bayDrawConjugateMeans(WorkerContext* worker);

// The Gibbs chain of a fit whose coefficients are drawn in normal blocks: the initial
// row (keepInitialValues with no burn-in), the initial pass allocating from the prior
// mixing probabilities, burn-in, then the sampling iterations of the chain plan, every
// kept one stored in the posterior sample. 0, or the status of the first pass that
// failed (a user request's included). The store is closed however the chain ends.
Status bayGibbsSample(EngineInstance* instance);
// The Gibbs chain of a density-estimation or homogeneous mixture, whose means are drawn
// on the data scale by bayDrawConjugateMeans. As bayGibbsSample; however the chain ends
// it puts the means back on the linked scale, clears their data-scale marks and
// broadcasts those marks to every worker: the status of a failed pass, else the
// broadcast's.
Status bayGibbsSampleConjugate(EngineInstance* instance);
