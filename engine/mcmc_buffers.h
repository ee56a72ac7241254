// Each worker's buffers of a Bayesian fit, and the per-parameter priors all workers
// share. The Bayesian state's preparation (bayes/bayes.h) makes them at every fit
// set-up, the Bayesian set-up fills the priors and the coefficient blocks' priors, the
// augmentation passes sum into them and the samplers draw from them.
//
// K is the component count, p the parameter count, n_k the coefficients of component
// block k. "Shared" arrays are worker 0's, which the other workers point to; all
// others are each worker's own. Arrays are zero-filled when made.
#pragma once
#include <cstddef>
#include <cstdint>

struct RandomStream;

// Stored rows per random stream of the augmentation passes (bayes/row_streams.cpp): the
// rows of all workers, in the order the distribution stored them, fall into fixed
// blocks of this many rows, each with a stream of its own. A Bayesian fit distributes
// the rows in whole blocks (engine/row_distribution.cpp), so that every block belongs to
// one worker and the draws do not depend on the number of workers.
inline constexpr int64_t MCMC_STREAM_BLOCK_ROWS = 256;

// No prior set yet (bayes/priors.h has the codes of the others).
inline constexpr int32_t PRIOR_NONE = 99;

// The prior of one parameter; its first four fields have a PriorEntry's layout.
struct ParameterPrior {
    int32_t distribution;  // prior code; PRIOR_NONE until a prior is set
    int32_t runLength;     // copied from a host list entry; 1 once a default is set
    double parameter1;     // MISSING_DOT when created
    double parameter2;     // MISSING_DOT when created
    double priorMean;      // of the prior, by the prior check
    double priorVariance;  // of the prior, by the prior check
};
static_assert(sizeof(ParameterPrior) == 40);
static_assert(offsetof(ParameterPrior, parameter1) == 8);

struct McmcWorkerState {
    int64_t* componentCounts;         // K: replicates allocated to each component in the last pass
    double* dirichletMean;            // K: normalised Dirichlet parameters of the last mixing draw
    double* dirichletShape;           // max(K, p): prior plus counts of the last mixing draw
    double* residualSums;             // 2K: weighted squared residual sums; K..2K-1 the saved copy
    // Gibbs methods: six runs of K in one block (responseSums first); otherwise only
    // posteriorProbabilities and componentLogLik, two runs of K in one block.
    double* failureSums;              // K: weighted failures
    double* scaleStatistics;          // K
    double* responseSums;             // K: weighted response sums
    double* weightSums;               // K
    double* posteriorProbabilities;   // K: of the current observation
    double* componentLogLik;          // K: per-component log-likelihood of the last pass
    ParameterPrior* priors;           // p, shared
    RandomStream* stream;             // the worker's main stream; lives as long as the worker
    // The streams of the worker's stored rows, one per fixed block of rows the worker
    // holds (bayes/row_streams.cpp), and the position of the worker's first stored row
    // among the stored rows of all workers.
    RandomStream* rowStreams;
    int64_t rowStreamCount;
    int64_t firstRow;
    // rowStreamCount copies of rowStreams as a likelihood pass found them, made by the
    // worker when the Bayesian state's keepRowStreams asks, for a pass whose failure the
    // chain outlives; null for a fit whose likelihood passes draw nothing per row.
    // rowStreamsKept: the worker made them in the pass that ran last.
    RandomStream* keptRowStreams;
    uint8_t rowStreamsKept;
};

// How the Metropolis sampler's last draw moved one coefficient block (bayes/bayes.h).
struct BlockMove {
    bool walked;    // drawn from the walk's share of the proposal
    bool far;       // the block stood beyond its step bound from the approximation's mean
    bool traveled;  // the burn-in's deterministic move toward that mean
    double jump;    // squared length of the move in the approximation's metric
};

struct McmcComponentBlocks {
    int32_t* blockSizes;          // K, shared: n_k
    int32_t coefficientTotal;     // shared: sum of the n_k
    int32_t largestBlock;         // shared: largest n_k
    int64_t drawnIndex;           // position in drawnComponents
    int64_t drawnCapacity;        // entries of drawnComponents; 0 without the list
    double savedObjective;        // objective at the current point
    double proposalObjective;     // objective at the proposal
    // One component label per stored replicate (Metropolis, K > 1): as wide as the
    // component count, which sums the statements' components (up to 65536 each).
    int32_t* drawnComponents;
    // Worker 0: priorMeans ... proposalMeans are five runs of K pointers of one block;
    // other workers: blockMatrices and proposalMeans, two runs of one block.
    double** priorMeans;          // shared: n_k prior means, priorScaledMeans right behind
    double** priorScaledMeans;    // shared: prior precision times prior mean
    double** priorPrecisions;     // shared: packed n_k x n_k; the prior covariance until the set-up ends
    double** blockMatrices;       // packed augmented matrices of order n_k + 1
    double** proposalMeans;       // the last row of each blockMatrices entry
    // Metropolis: seventeen runs of K of one block; Gibbs: currentLogPost, forwardLogProposal
    // and currentLogPrior, three runs of one block, the others null.
    double* currentLogPost;
    double* proposalLogPost;
    double* forwardLogProposal;
    double* reverseLogProposal;
    double* currentLogPrior;
    double* proposalLogPrior;
    double* proposalScales;       // the scale of each block's walk, tuned in the burn-in
    double* acceptances;          // proposals of each block accepted in the sampling iterations
    double* scoredLogProposal;    // scratch: the K proposal log densities of one evaluation
    double* walkProposals;        // burn-in walks of each block since its scale was last tuned
    double* walkAcceptances;      // those of them accepted
    double* walkShares;           // the walk's share of each block's proposal, tuned in the burn-in
    double* oneStepProposals;     // burn-in one-step draws of each block since it last traveled
    double* oneStepAcceptances;   // those of them accepted
    double* travelSteps;          // the burn-in's travel step of each block (0: it travels no more)
    double* farIterations;        // sampling iterations in which each block stood far from its mean
    double* earlyFarIterations;   // those of them in the first BAY_EARLY_SHARE of the sampling
    double* squaredJumps;         // sum of each block's accepted squared moves in the sampling
    int64_t samplingIterations;   // sampling iterations run, the acceptances' divisor
    double* savedParameters;      // m = max(coefficientTotal + 1, p); blockDifference and
                                  // proposedParameters right behind
    double* blockDifference;      // m: scratch
    double* proposedParameters;   // m: the proposal while its blocks are evaluated one by one
    double* priorLogDetTerms;     // K, shared: constant term of each block's normal log prior
    char* sweptFlags;             // largestBlock + 1, worker 0: '0'/'1' per row of a block's sweep
    uint8_t* accepted;            // K, worker 0 under a Metropolis method
    BlockMove* moves;             // K, worker 0 under a Metropolis method: the last draw's moves
    RandomStream* stream;         // the coefficient draws' stream, made anew at every set-up
};
