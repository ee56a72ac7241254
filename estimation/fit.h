// Records of the maximum-likelihood estimation that the instance lifecycle touches.
#pragma once
#include <cstddef>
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

// The current parameter vector of a fit and the results of its latest evaluation, one
// per instance. The client's reportIteration receives it, so its layout is fixed.
struct FitVector {
    double objective;                // 0x00: of the latest evaluation
    double previousObjective;        // 0x08: at the previous iteration report
    double change;                   // 0x10
    double maxGradient;              // 0x18
    int32_t iteration;               // 0x20
    int32_t evaluationsSinceReport;  // 0x24
    int32_t evaluations;             // 0x28: in total
    int32_t parameterCount;          // 0x2C: n
    double* values;                  // 0x30: n parameters (worker 0's array)
    double* gradient;                // 0x38: n values
    double* hessian;                 // 0x40: packed n x n target of a Hessian pass
    uint64_t reserved48;
    int32_t randomStartSet;          // 0x50
    int32_t randomStartStage;        // 0x54
};
static_assert(sizeof(FitVector) == 88);
static_assert(offsetof(FitVector, evaluationsSinceReport) == 0x24);
static_assert(offsetof(FitVector, parameterCount) == 0x2C);
static_assert(offsetof(FitVector, values) == 0x30);
static_assert(offsetof(FitVector, hessian) == 0x40);
static_assert(offsetof(FitVector, randomStartStage) == 0x54);

// The host optimizer ("ostrand") as the engine reaches into it: its operations and
// the records of its latest evaluation, its progress and its packed matrix.
struct Optimizer;
inline constexpr int32_t OPTIM_RC_NO_OPERATION = -100000;

struct OptimizerOps {
    void* reserved0[6];
    Status (*destroy)(Optimizer** optimizer);                   // slot 6
    void* reserved7[2];
    int32_t (*optimize)(Optimizer* optimizer, const double* start);  // slot 9; null start: the options' vector
};
VARNIX_SLOT(OptimizerOps, destroy, 6);
VARNIX_SLOT(OptimizerOps, optimize, 9);

struct OptimizerEvaluation {
    uint8_t reserved0[0x38];
    double objective;  // 0x38: the latest objective value
    double* gradient;  // 0x40
};
static_assert(offsetof(OptimizerEvaluation, objective) == 0x38);

struct OptimizerProgress {
    uint8_t reserved0[0x18];
    int32_t evaluations;  // 0x18
    uint8_t reserved1C[0x1A8 - 0x1C];
    double* objective;    // 0x1A8: where the current objective is also kept
};
static_assert(offsetof(OptimizerProgress, evaluations) == 0x18);
static_assert(offsetof(OptimizerProgress, objective) == 0x1A8);

struct OptimizerMatrix {
    uint8_t reserved0[0x18];
    double* packed;  // 0x18: the packed result matrix, null when the optimizer keeps none
};
static_assert(offsetof(OptimizerMatrix, packed) == 0x18);

struct Optimizer {
    uint8_t reserved0[0x40];
    OptimizerOps* ops;                // 0x40
    void* callbacks;                  // 0x48
    void* options;                    // 0x50
    uint8_t reserved58[0x10];
    OptimizerEvaluation* evaluation;  // 0x68
    uint8_t reserved70[0x20];
    OptimizerProgress* progress;      // 0x90
    OptimizerMatrix* matrix;          // 0x98
};
static_assert(offsetof(Optimizer, ops) == 0x40);
static_assert(offsetof(Optimizer, evaluation) == 0x68);
static_assert(offsetof(Optimizer, progress) == 0x90);

// The fit operation: reads, summarizes and fits the data.
Status mleRunFit(EngineInstance* instance);

struct EngineState;
// The optimizer's packed matrix (covariance, Hessian), or null without one.
double* mleOptimizerMatrix(EngineState* state);
