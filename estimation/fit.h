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

// The current parameter vector of a fit, one per instance.
struct FitVector {
    double objective;
    int32_t evaluationsSinceReport;
    int32_t evaluations;
    int32_t parameterCount;
    double* values;    // worker 0's parameters array
    double* gradient;  // parameterCount doubles
    double* hessian;   // packed, parameterCount (parameterCount + 1) / 2 doubles
};

enum ParameterKind : int32_t {
    PARM_MEAN = 1,
    PARM_SCALE = 2,
    PARM_MIXING = 3,
};

// One parameter of the current fit, in parameter-vector order.
struct ParameterDescriptor {
    int32_t component;  // the component's block position, or the logit number of a mixing parameter
    int32_t index;      // position among the estimable design columns, -1 for a scale parameter
    int32_t kind;       // ParameterKind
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

struct EngineState;
// The optimizer's packed matrix (covariance, Hessian), or null without one.
double* mleOptimizerMatrix(EngineState* state);
