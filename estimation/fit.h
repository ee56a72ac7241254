// Records of the maximum-likelihood estimation that the instance lifecycle touches.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"
#include "host/optimizer.h"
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

// Rows of linear constraints in the optimizer's form for the current parameter layout:
// `rows` right-hand sides followed by `rows` rows of `width` coefficients, one zeroed
// block. Each row keeps the stored constraint it came from, or null for a row the
// engine adds itself (an effect held equal across components).
struct LinearConstraint;
struct ConstraintMatrix {
    int32_t width;                  // n parameters
    int32_t rows;
    double* coefficients;           // rows x width, row by row
    double* rhs;                    // rows values, at the start of the block
    LinearConstraint** sources;     // rows entries
};

// The host's restrictions, kept for the life of the instance, and the two matrices
// built from them at every fit set-up. Everything comes from `pool`. The occupied
// slots of `constraints` are the first `count`; the rest are null.
struct ConstraintSet {
    ConstraintMatrix* equality;     // structural rows first, then the host's equalities
    ConstraintMatrix* inequality;   // every row in the form coefficients . theta >= rhs
    Pool* pool;                     // thread-safe, holds the set
    LinearConstraint** constraints; // `capacity` slots of stored copies
    int32_t count;
    int32_t capacity;
    int32_t structuralRows;
    int32_t equalityRows;
    int32_t inequalityRows;
    int32_t* usable;                // per slot of the latest build: 0 unusable, 1 equality, 2 inequality
    int32_t usableSlots;            // entries of `usable`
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

// The fit operation: reads, summarizes and fits the data.
Status mleRunFit(EngineInstance* instance);

struct EngineState;
// The optimizer's packed matrix (covariance, Hessian), or null without one.
double* mleOptimizerMatrix(EngineState* state);
