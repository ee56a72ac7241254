// The Bayesian set-up: once for every combination of component counts, after the fit
// set-up has rebuilt the Bayesian state and the workers' sampling buffers and before the
// sampler starts, it gives the chain what it starts from: the Dirichlet parameters of
// the mixing probabilities, the prior of every parameter, the chain's initial values
// (from the starting values of the estimation), an optional prior built from the
// maximum-likelihood estimates, the Prior Distributions table, and the coefficient
// priors as the samplers take them (on the sampling scale, as precision matrices with
// their log-determinant terms).
//
// It stands above the estimation, whose starting values, optimization and covariance it
// calls, and above bayes/, whose priors and buffers it fills. Master thread only.
#pragma once
#include <cstdint>

#include "catalog/messages.h"
#include "host/status.h"

struct BayesOptions;
struct BayesState;
struct EngineInstance;
struct EngineState;

// The status of starting values that fell back to the default initial values (message
// VARNIX_DEFAULT_INITVALS, issued as a warning): both set-up paths take those values
// as the chain's initial values, not as a failure.
inline constexpr Status BAY_DEFAULT_INITIAL_VALUES = msgStatus(VARNIX_DEFAULT_INITVALS);

// The Bayesian driver, run by the fit entry when the options carry a Bayesian block
// (through the registered analysis steps, engine/analysis_steps.h).
Status bayRunAnalysis(EngineInstance* instance);

// The set-up of one combination: 0 or the status of the failure, reported.
// Density-estimation and homogeneous-mixture models under a Gibbs method take the
// conjugate path (means sampled on the data scale, left there and marked in their
// descriptors and component blocks); every other Bayesian method takes the general path
// (baySetupGeneral); any other estimation method sets nothing up and gives 0. Before
// either path, given priors that the path would not use are refused
// (bayRefuseUnusablePriors, bayes/priors.h) with their status.
Status baySetup(EngineInstance* instance);

// The general path: coefficient blocks with normal priors, optionally from the
// maximum-likelihood estimates (optimized from the computed starting values; an
// optimization that does not converge or a covariance that cannot be had ends the
// set-up with VARNIX_MLPRIOR_FAILED), turned into precisions on the sampling scale. 0 or the status of the
// failure; the status of message 1 is reported as VARNIX_NORESOURCES_BAYES.
Status baySetupGeneral(EngineInstance* instance);

// The computed starting values of a maximum-likelihood fit (from the data), whatever
// start the chain takes, in a vector that starts over as the fit set-up leaves it: the
// starting values of INIT_DATA. Their status.
Status bayComputedStart(EngineInstance* instance);

// The chain's initial values by the state's initialValues (mleComputeStartingValues).
// Where maximum-likelihood estimates were asked for and could not be had (an
// optimization that fails or ends with no maximum: the status BAY_DEFAULT_INITIAL_VALUES,
// warned about), the chain starts from the data instead (bayComputedStart), and the
// Bayesian state's startFellBack says so; the status is then that of the data's start
// when it is not 0, else BAY_DEFAULT_INITIAL_VALUES.
Status bayChainStartingValues(EngineInstance* instance);

// The Bayesian set-up as every caller takes it: the execution override's step
// (engine/override.h) when one is installed, else baySetup.
Status engSetupBayes(EngineInstance* instance);

// The K Dirichlet parameters of the mixing probabilities into `bayes->dirichlet`: every
// one K with `dirichletEqualsK`, else 1 with the first min(dirichletCount, K) taken from
// the options; `uniformDirichlet` is 1 exactly when every one is 1.
void bayDirichletParameters(BayesState* bayes, const BayesOptions* options, int32_t K);

// Keeps the chain's initial values in the Bayesian state (chainStart): the parameter
// vector as the Prior Distributions table shows it (on the unstandardized scale; the
// conjugate path's means on the data scale), then worker 0's K prior mixing
// probabilities. The table shows these, also when it is built after the chain, and a
// chosen fit of several component counts brings its own back.
void bayKeepChainStart(EngineState* state);

// The Bayes Information and Prior Distributions tables, once the chain's start is known
// (the Bayes Information table says where it starts), unless the options ask for no
// tables, or the component count varies and the details of each fit are not asked for
// (the driver then builds them once, for the chosen model).
void bayStartTables(EngineInstance* instance);

// Turns every coefficient block's prior covariance (worker 0's McmcComponentBlocks, on
// the sampling scale) into its precision by sweeping its pivots in order, each with the
// tolerance singularityTolerance |d| of its diagonal value d before any sweep (the
// tolerance itself for d = 0); a pivot that cannot be swept leaves its row and column 0.
// priorLogDetTerms[k] is the sum of the guarded logarithms of the swept pivots' values
// (log det of the covariance when every pivot is swept), plus, on a standardized fit,
// 2 lg(1 / scales[j]) for every coefficient of a model with scales; priorScaledMeans is
// the precision times priorMeans. 0, or the status of message 1 when a block's model
// has no sweep scratch.
Status bayPriorPrecisions(EngineState* state);
