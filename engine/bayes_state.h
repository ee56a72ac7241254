// The Bayesian run state, kept in the engine state: the option intake allocates it,
// the Bayesian set-up fills it, and the instance lifecycle, the workspace preparation,
// getInfo and the tables read it.
#pragma once
#include <cstdint>

struct Pool;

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
