// The Bayesian run state, kept in the engine state: the option intake allocates it, the
// Bayesian state's preparation rebuilds it before every fit (bayes/bayes.h), the
// Bayesian set-up and the samplers fill it, and the instance lifecycle, getInfo and
// the tables read it. The sample row, the Dirichlet parameters, the progress meter and
// the mixing flags live in its own pool; the posterior value lists live in the instance
// pool, and columnMap is the engine state's parameter index map's own array; the sample
// store and the statistics object are host objects it holds.
#pragma once
#include <cstddef>
#include <cstdint>

struct Pool;
struct ProgressMeter;
struct RecordStore;
struct RecordHandle;

struct BayesState {
    // Flag bytes.
    uint8_t allocateFromPrior;   // 0: the allocation pass draws each component from the prior mixing
    uint8_t notKept;             // 1: the current iteration is burn-in or thinned out
    uint8_t drawInAugmentation;  // 2: the likelihood pass draws and counts each row's component
    uint8_t startFellBack;       // 3: the chain was to start at the maximum-likelihood estimates, which
                                 // could not be had: it starts from the data
    uint8_t conjugateUpdate;     // 4: means sampled on the data scale by conjugate draws
    uint8_t conjugate;           // 5: a Gibbs method
    uint8_t coefficientBlocks;   // 6: coefficients are drawn in per-component blocks
    uint8_t mlPrior;             // 7: a prior from the maximum-likelihood estimates is wanted
    uint8_t reserved8[3];
    uint8_t keepLogPrior;        // 11: the posterior sample keeps its LogPrior column
    uint8_t uniformDirichlet;    // 12: every Dirichlet parameter is 1
    uint8_t conjugateScaleDraw;  // 13: some response model has a scale parameter
    uint8_t reserved14;
    uint8_t keepRowStreams;      // 15: the likelihood pass keeps the row streams as it finds them
    int32_t posteriorValueCount;  // getInfo item 11
    int32_t posteriorExtraCount;  // getInfo item 13
    int64_t keptSamples;          // kept sampling iterations, fixed at option intake
    double iterationLogPost;
    double iterationLogPrior;
    double devianceSum;           // sum of the kept iterations' objectives
    double* posteriorValues;      // getInfo item 12
    double* posteriorExtras;      // getInfo item 14
    double* dirichlet;            // K prior Dirichlet parameters of the mixing probabilities
    double* sampleRow;            // one posterior sample row (bayes/sample_store.h)
    int32_t* columnMap;           // per output column: parameter index or -1; null without the map
                                  // and when every position is a parameter (the map's own array)
    uint8_t* mixingColumns;       // per map position: 1 for a parameter of the probability model
    Pool* pool;                   // the state's own thread-safe pool
    ProgressMeter* progress;      // null when no progress is reported
    RecordStore* sampleStore;     // the posterior sample: the state's own, or the chosen fit's,
                                  // lent by its FitResult (bayes/sample_store.h)
    RecordHandle* sampleHandle;   // its write handle
    void* statistics;             // the posterior statistics object, or null
    double* chainStart;           // the chain's initial values as the Prior Distributions table shows
                                  // them: chainStartCount parameters, then the K mixing probabilities
    int32_t chainStartCount;      // 0 until the set-up keeps them
    double* acceptance;           // the Metropolis Acceptance table's figures of the last chain: per
                                  // component its sampling iterations' acceptance rate (missing for
                                  // a component without coefficients), then its walk's scale
    int32_t acceptanceCount;      // components in acceptance; 0 until a Metropolis chain has sampled
    double oneStepScale;          // when positive, the scale of the Metropolis one-step proposal in place
                                  // of its own, 1: only a benchmark sets it, to compare the chain with
                                  // one whose proposal is widened to accept less
};
static_assert(offsetof(BayesState, mlPrior) == 7);
static_assert(offsetof(BayesState, keepLogPrior) == 11);
static_assert(offsetof(BayesState, conjugateScaleDraw) == 13);
static_assert(offsetof(BayesState, posteriorValueCount) == 16);
