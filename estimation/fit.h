// Records of the maximum-likelihood estimation that the instance lifecycle touches.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "host/record_store.h"

struct EngineInstance;

// One fitted combination of component counts.
struct FitResult {
    Pool* pool;            // holds the record and its arrays
    RecordStore* store;    // posterior sample of a Bayesian fit, or null
    RecordHandle* handle;
    FitResult* next;
    uint8_t notConverged;
    int32_t modelId;
    int32_t occurrence;    // table occurrence of its posterior summaries
};

struct ConstraintSet {
    Pool* pool;  // holds the set
};

// The host optimizer's operations as the lifecycle uses them.
struct Optimizer;
struct OptimizerOps {
    void* reserved0[6];
    Status (*destroy)(Optimizer** optimizer);  // slot 6
};
struct Optimizer {
    OptimizerOps* ops;
};

// The fit operation: reads, summarizes and fits the data.
Status mleRunFit(EngineInstance* instance);
