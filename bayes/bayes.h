// The Bayesian run state, as far as the instance lifecycle and the option intake
// reach into it.
#pragma once
#include <cstdint>

#include "host/kernel.h"

struct EngineInstance;

struct BayesState {
    uint8_t flags[16];             // the sampler's flag bytes (byte 7: prior from the maximum-likelihood fit)
    int32_t posteriorValueCount;   // getInfo item 11
    int32_t posteriorExtraCount;   // getInfo item 13
    int64_t keptSamples;           // kept sampling iterations, fixed at option intake
    double* posteriorValues;       // getInfo item 12
    double* posteriorExtras;       // getInfo item 14
    void* statistics;              // the posterior statistics object, or null
    Pool* pool;                    // the state's own pool
};

inline constexpr int BAYES_FLAG_ML_PRIOR = 7;

// Releases the posterior sample store, the posterior statistics object and the
// state's pool.
Status bayPrepareState(EngineInstance* instance, int32_t mode);

struct EngineState;
struct WorkerContext;

// The Bayesian driver, run by the fit entry when the options carry a Bayesian block.
Status bayRunAnalysis(EngineInstance* instance);
// One worker's sampling buffers and random stream: 0, nonzero on an allocation failure.
Status bayPrepareWorkerBuffers(WorkerContext* worker);

// The posterior statistics' summary record of a parameter (its index mapped through
// the parameter index map when one is in use), or null.
void* bayPosteriorItem(EngineState* state, uint64_t parameterIndex);
// The argument of the posterior covariance and correlation tables, or null.
void* bayPosteriorMatrixArgument(EngineState* state);
