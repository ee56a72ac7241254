// The optimizer service "ostrand": a nonlinear minimizer under bounds and linear
// equality and inequality constraints, driven through callbacks that the program
// installs. The engine fits every model through it.
//
// Protocol, in the order a program calls it:
// - `createOptimizer` (slot 14 of the extension) gives an Optimizer whose records
//   all exist; `initOptions` puts the defaults into its options record.
// - The program writes the options it cares about (parameter count, the parameter
//   vector, bounds, technique, criteria, the context) and fills the callback table.
// - `prepare` takes over the options and sizes the working arrays; from then on
//   the evaluation record's gradient vector and the matrix record's packed matrix
//   exist and keep their addresses until the next `prepare`, `reset` or `destroy`.
// - `optimize` minimizes from the options' parameter vector (or from a start that
//   is copied there first) and leaves the solution in that vector.
// - `evaluate` performs the request word: the Hessian, the covariance or the
//   active-constraint flags at the current content of the parameter vector.
// - `reset` brings the optimizer back to the state `createOptimizer` gave it;
//   `destroy` releases it and clears the caller's pointer.
//
// Callbacks and evaluations: every callback reads the point from the options'
// parameter vector. `computeObjective` stores the objective in the evaluation
// record (and where the progress record's objective pointer points);
// `computeGradient` stores the gradient in the evaluation record's gradient vector
// and, when the options' `gradientGivesObjective` byte is set, also the objective;
// `computeHessian` stores the packed Hessian (lower triangle row by row) in the
// matrix record. A result of OPTIM_CB_FAILED, or an objective that is not finite or
// is at least OPTIM_HUGE_OBJECTIVE, is a failed evaluation. OPTIM_STOP from any
// callback ends `optimize` with OPTIM_STOP, the latest iterate in the parameter
// vector. Every callback runs on the thread that called the operation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"
#include "host/options.h"

struct Optimizer;

// ---------------------------------------------------------------------------
// Codes.

// Technique codes: OptimizerTechnique (host/options.h); an unknown code runs TECH_DQUANEW.

// Results of the callbacks.
inline constexpr int32_t OPTIM_CB_OK = 0;
inline constexpr int32_t OPTIM_CB_FAILED = 1;
inline constexpr int32_t OPTIM_STOP = 1234567;

// Objective values at or above this count as failed evaluations.
inline constexpr double OPTIM_HUGE_OBJECTIVE = 1.0e150;

// Results of `optimize`.
enum OptimizerReturnCode : int32_t {
    OPTIM_RC_ABSCONV = 1,    // objective at or below ABSCONV
    OPTIM_RC_ABSFCONV = 2,   // absolute objective change at or below ABSFCONV
    OPTIM_RC_ABSGCONV = 3,   // largest projected gradient element at or below ABSGCONV
    OPTIM_RC_ABSXCONV = 4,   // step length at or below ABSXCONV
    OPTIM_RC_FCONV = 5,      // relative objective change at or below FCONV
    OPTIM_RC_GCONV = 6,      // relative gradient g'H^-1 g / |f| at or below GCONV
    OPTIM_RC_XCONV = 7,      // relative parameter change at or below XCONV
    OPTIM_RC_FCONV2 = 8,     // predicted relative reduction at or below FCONV2
    OPTIM_RC_GCONV2 = 9,     // largest scaled gradient element at or below GCONV2
    OPTIM_RC_ALL_ACTIVE = 10,
    OPTIM_RC_CONVERGED_OTHER = 100,  // 100 + k: criterion k met before the iteration floor, no further progress
    OPTIM_RC_BAD_START = -1,
    OPTIM_RC_BAD_GRAD_START = -2,
    OPTIM_RC_BAD_FUNC = -3,
    OPTIM_RC_BAD_GRAD = -4,
    OPTIM_RC_NO_IMPROVE = -5,
    OPTIM_RC_NO_MEMORY = -6,         // the optimizer could not get its working memory
    OPTIM_RC_MAX_ITER = -8,          // iteration or function-call limit
    OPTIM_RC_MAX_TIME = -9,
    OPTIM_RC_INFEASIBLE_START = -10, // no feasible point could be found from the start
    OPTIM_RC_INFEASIBLE_ITER = -11,
    OPTIM_RC_NOT_RUN = -12,          // TECH_NONE: one evaluation, no optimization
    OPTIM_RC_INFEASIBLE = -10000000, // the constraints contradict one another
    OPTIM_RC_NO_OPERATION = -100000, // the operation's slot is empty
};

// Whether a run ended at a point a search counts as converged: a return code of 0 or of
// one of the criteria ABSCONV to GCONV2.
inline bool optimConvergedCode(int32_t rc) { return rc >= 0 && rc <= OPTIM_RC_GCONV2; }

// The request word (Optimizer::request) that `evaluate` performs.
enum OptimizerRequest : int32_t {
    OPTIM_EVAL_HESSIAN = 1,     // packed Hessian into the matrix record
    OPTIM_EVAL_COVARIANCE = 2,  // packed covariance into the matrix record
    OPTIM_EVAL_ACTIVE_SET = 14, // active flags of the constraint rows into the progress record, and the
                                // active set's counts and significant multipliers (at the latest
                                // evaluation's objective and gradient) into the status record
};

// Finite-difference modes (OptimizerDerivativeSettings::mode).
enum OptimizerDifferenceMode : int32_t {
    OPTIM_FD_DEFAULT = 0,  // forward inside the iterations, central for the matrix requests and checks
    OPTIM_FD_FORWARD = 1,
    OPTIM_FD_CENTRAL = 2,
};

// Options flag word (OptimizerOptions::flags).
inline constexpr uint32_t OPTIM_OPT_MAXIMIZE = 0x1;  // maximize instead of minimize

// ---------------------------------------------------------------------------
// Callbacks: filled by the program, slot n at 8n; an empty slot is not called.
struct OptimizerCallbackOps {
    int32_t (*getConstraintRow)(Optimizer* optimizer, int32_t row, double* coefficients, double* rhs);  // slot 0
    int32_t (*computeObjective)(Optimizer* optimizer);  // slot 1
    int32_t (*computeGradient)(Optimizer* optimizer);   // slot 2
    int32_t (*computeHessian)(Optimizer* optimizer);    // slot 3
    void* reserved4[9];
    int32_t (*afterIteration)(Optimizer* optimizer);    // slot 13: after every iteration, iteration 0 included
};
VARNIX_SLOT(OptimizerCallbackOps, getConstraintRow, 0);
VARNIX_SLOT(OptimizerCallbackOps, computeObjective, 1);
VARNIX_SLOT(OptimizerCallbackOps, computeGradient, 2);
VARNIX_SLOT(OptimizerCallbackOps, computeHessian, 3);
VARNIX_SLOT(OptimizerCallbackOps, afterIteration, 13);

// ---------------------------------------------------------------------------
// Options: 0x290 bytes, written by `initOptions` and the program, read by `prepare`.
//
// Constraint rows: rows 0 .. equalityRows - 1 are equalities a'x = b, the rest up to
// constraintRows - 1 are inequalities a'x >= b; the optimizer fetches each row
// (n coefficients and b) through `getConstraintRow` when `hasConstraintRows` is set,
// afresh at every `optimize` and request. A row that cannot be had (a nonzero result,
// a value that is not finite) ends `optimize` with OPTIM_RC_INFEASIBLE.
//
// The nine limits and criteria below are doubles; 0 or a missing value (top 16 bits
// set) selects the default. Defaults (for TECH_NMSIMP in brackets): iteration limit
// 200 [1000] (CONGRA 400), function-call limit 2000 [3000], time limit none,
// ABSCONV none, ABSFCONV off, FCONV 2.22e-16 [1e-14, on the simplex's spread],
// GCONV 1e-8, ABSGCONV 1e-5, ABSXCONV off, GCONV2 off, XCONV off [1e-8, on the
// simplex's size], FCONV2 off.
struct OptimizerOptions {
    uint32_t flags;               // 0x00: OPTIM_OPT_MAXIMIZE
    uint8_t reserved04[0x0F];
    uint8_t gradientGivesObjective;  // 0x13: computeGradient also stores the objective, computeHessian the objective and gradient
    uint8_t hasConstraintRows;    // 0x14: rows are fetched through getConstraintRow
    uint8_t reserved15[0x43];
    int32_t technique;            // 0x58: OptimizerTechnique; an unknown code runs TECH_DQUANEW
    uint8_t reserved5C[0x1C];
    int32_t parameterCount;       // 0x78: n
    int32_t iterationFloor;       // 0x7C: criteria 1-8 do not end the run before this many iterations
    uint8_t reserved80[0x10];
    int32_t constraintRows;       // 0x90: equality plus inequality rows
    int32_t equalityRows;         // 0x94
    uint8_t reserved98[0x0C];
    int32_t functionCount;        // 0xA4: objectives summed by the callbacks; only 1 is supported
    int32_t useBounds;            // 0xA8: nonzero: the bound vectors are read
    uint8_t reservedAC[0x24];
    double maxIterations;         // 0xD0
    uint8_t reservedD8[0x08];
    double maxFunctionCalls;      // 0xE0
    uint8_t reservedE8[0x08];
    double maxSeconds;            // 0xF0: time limit
    uint8_t reservedF8[0x50];
    double absConv;               // 0x148: ABSCONV
    double absFConv;              // 0x150: ABSFCONV
    double fConv;                 // 0x158: FCONV
    double gConv;                 // 0x160: GCONV
    double absXConv;              // 0x168: ABSXCONV
    double gConv2;                // 0x170: GCONV2
    double xConv;                 // 0x178: XCONV
    double absGConv;              // 0x180: ABSGCONV
    double fConv2;                // 0x188: FCONV2
    uint8_t reserved190[0x50];
    double* parameters;           // 0x1E0: n values: the start, the current point, the solution
    uint8_t reserved1E8[0x30];
    const double* lowerBounds;    // 0x218: n values or null; the lowest double means none
    const double* upperBounds;    // 0x220: n values or null; the largest double means none
    uint8_t reserved228[0x08];
    void* context;                // 0x230: the program's, handed back untouched
    uint8_t reserved238[0x40];
    int32_t activeSetCovariance;  // 0x278: nonzero: the covariance lives on the null space of the active constraints
    uint8_t reserved27C[0x04];
    double zeroTolerance;         // 0x280: covariance: eigenvalues below it times the largest count as zero
    uint8_t reserved288[0x08];
};
static_assert(sizeof(OptimizerOptions) == 0x290);
static_assert(offsetof(OptimizerOptions, gradientGivesObjective) == 0x13);
static_assert(offsetof(OptimizerOptions, hasConstraintRows) == 0x14);
static_assert(offsetof(OptimizerOptions, technique) == 0x58);
static_assert(offsetof(OptimizerOptions, parameterCount) == 0x78);
static_assert(offsetof(OptimizerOptions, iterationFloor) == 0x7C);
static_assert(offsetof(OptimizerOptions, constraintRows) == 0x90);
static_assert(offsetof(OptimizerOptions, equalityRows) == 0x94);
static_assert(offsetof(OptimizerOptions, functionCount) == 0xA4);
static_assert(offsetof(OptimizerOptions, useBounds) == 0xA8);
static_assert(offsetof(OptimizerOptions, maxIterations) == 0xD0);
static_assert(offsetof(OptimizerOptions, maxFunctionCalls) == 0xE0);
static_assert(offsetof(OptimizerOptions, maxSeconds) == 0xF0);
static_assert(offsetof(OptimizerOptions, absConv) == 0x148);
static_assert(offsetof(OptimizerOptions, absFConv) == 0x150);
static_assert(offsetof(OptimizerOptions, fConv) == 0x158);
static_assert(offsetof(OptimizerOptions, gConv) == 0x160);
static_assert(offsetof(OptimizerOptions, xConv) == 0x178);
static_assert(offsetof(OptimizerOptions, absGConv) == 0x180);
static_assert(offsetof(OptimizerOptions, parameters) == 0x1E0);
static_assert(offsetof(OptimizerOptions, lowerBounds) == 0x218);
static_assert(offsetof(OptimizerOptions, upperBounds) == 0x220);
static_assert(offsetof(OptimizerOptions, context) == 0x230);
static_assert(offsetof(OptimizerOptions, activeSetCovariance) == 0x278);
static_assert(offsetof(OptimizerOptions, zeroTolerance) == 0x280);

// The latest evaluation.
struct OptimizerEvaluation {
    uint8_t reserved0[0x38];
    double objective;  // 0x38: the latest objective value
    double* gradient;  // 0x40: n values, from `prepare` on
};
static_assert(sizeof(OptimizerEvaluation) == 0x48);
static_assert(offsetof(OptimizerEvaluation, objective) == 0x38);
static_assert(offsetof(OptimizerEvaluation, gradient) == 0x40);

// Counts of the active set and the tolerances in use (written by `prepare`,
// `optimize` and the active-set request).
struct OptimizerStatus {
    uint8_t reserved0[0x40];
    int32_t activeConstraints;     // 0x40: active rows and bounds
    uint8_t reserved44[0x08];
    int32_t parameterCount;        // 0x4C: n
    uint8_t reserved50[0x20];
    double zeroGradient;           // 0x70: a gradient element at or below it counts as zero (1e-8)
    double strictTolerance;        // 0x78: for the program to add to the right-hand side of a strict inequality (1e-8)
    uint8_t reserved80[0xD4];
    int32_t independentActive;     // 0x154: linearly independent active constraints
    uint8_t reserved158[0x14];
    int32_t significantMultipliers;  // 0x16C: an active inequality's multiplier exceeds 1e-6 max(1, |f|)
};
static_assert(sizeof(OptimizerStatus) == 0x170);
static_assert(offsetof(OptimizerStatus, activeConstraints) == 0x40);
static_assert(offsetof(OptimizerStatus, parameterCount) == 0x4C);
static_assert(offsetof(OptimizerStatus, zeroGradient) == 0x70);
static_assert(offsetof(OptimizerStatus, strictTolerance) == 0x78);
static_assert(offsetof(OptimizerStatus, independentActive) == 0x154);
static_assert(offsetof(OptimizerStatus, significantMultipliers) == 0x16C);

// The limits and criteria in use, defaults applied (written by `prepare`). The
// program writes `statusWord` (its own wording of the outcome).
struct OptimizerTermination {
    uint8_t reserved0[0x08];
    double maxSeconds;           // 0x08: infinity without a limit
    int32_t iterationFloor;      // 0x10
    uint8_t reserved14[0x04];
    double maxIterations;        // 0x18
    uint8_t reserved20[0x08];
    double maxFunctionCalls;     // 0x28
    double absConv;              // 0x30
    double absFConv;             // 0x38
    double fConv;                // 0x40
    double fConv2;               // 0x48
    double absXConv;             // 0x50
    double xConv;                // 0x58
    double absGConv;             // 0x60
    double gConv;                // 0x68
    double gConv2;               // 0x70
    uint8_t reserved78[0x10];
    int32_t* requiredIterations; // 0x88: 8 values, the iterations each of codes 101-108 required
    uint8_t reserved90[0x18];
    int32_t statusWord;          // 0xA8
    int32_t requiredStorage[8];  // 0xAC: what requiredIterations points to
};
static_assert(sizeof(OptimizerTermination) == 0xD0);
static_assert(offsetof(OptimizerTermination, maxSeconds) == 0x08);
static_assert(offsetof(OptimizerTermination, iterationFloor) == 0x10);
static_assert(offsetof(OptimizerTermination, maxIterations) == 0x18);
static_assert(offsetof(OptimizerTermination, maxFunctionCalls) == 0x28);
static_assert(offsetof(OptimizerTermination, absConv) == 0x30);
static_assert(offsetof(OptimizerTermination, absFConv) == 0x38);
static_assert(offsetof(OptimizerTermination, gConv2) == 0x70);
static_assert(offsetof(OptimizerTermination, requiredIterations) == 0x88);
static_assert(offsetof(OptimizerTermination, statusWord) == 0xA8);

// One row of the iteration history: iteration 0 is the start.
struct OptimizerHistoryEntry {
    int32_t iteration;
    int32_t functionCalls;  // objective evaluations so far
    double objective;
    double change;          // previous objective minus this one (0 at iteration 0)
    double maxGradient;     // largest absolute projected gradient element
    double step;            // length of the step that led here (0 at iteration 0)
};
static_assert(sizeof(OptimizerHistoryEntry) == 40);

// Progress of the current or latest run.
struct OptimizerProgress {
    uint8_t reserved0[0x18];
    int32_t evaluations;           // 0x18: counted by the program's callbacks
    uint8_t reserved1C[0x74];
    double maxGradient;            // 0x90: largest absolute projected gradient element
    uint8_t reserved98[0x18];
    double iterations;             // 0xB0: iterations done
    uint8_t reservedB8[0xF0];
    double* objective;             // 0x1A8: where the current objective is kept (points to currentObjective)
    double currentObjective;       // 0x1B0: at the current iterate
    OptimizerHistoryEntry* history;  // 0x1B8: one entry per iteration of the latest run
    int32_t historyCount;          // 0x1C0
    int32_t historyCapacity;       // 0x1C4
    int32_t functionCalls;         // 0x1C8: objective evaluations asked for by the optimizer
    int32_t gradientCalls;         // 0x1CC
    int32_t hessianCalls;          // 0x1D0
    uint8_t reserved1D4[0x4C];
    int32_t* activeFlags;          // 0x220: per constraint row, nonzero = active (the active-set request)
    int32_t activeRowCount;        // 0x228
    uint8_t reserved22C[0x04];
};
static_assert(sizeof(OptimizerProgress) == 0x230);
static_assert(offsetof(OptimizerProgress, evaluations) == 0x18);
static_assert(offsetof(OptimizerProgress, maxGradient) == 0x90);
static_assert(offsetof(OptimizerProgress, iterations) == 0xB0);
static_assert(offsetof(OptimizerProgress, objective) == 0x1A8);
static_assert(offsetof(OptimizerProgress, history) == 0x1B8);
static_assert(offsetof(OptimizerProgress, activeFlags) == 0x220);
static_assert(offsetof(OptimizerProgress, activeRowCount) == 0x228);

// The packed result matrix of a Hessian, covariance or finite-difference Hessian.
struct OptimizerMatrix {
    int32_t order;        // 0x00: n
    int32_t kind;         // 0x04: the OptimizerRequest that filled it, 0 otherwise
    int32_t rank;         // 0x08: rank used by the covariance
    uint8_t singular;     // 0x0C: 1: the covariance is a generalized inverse
    uint8_t reserved0D[0x0B];
    double* packed;       // 0x18: n(n+1)/2 values, lower triangle row by row
};
static_assert(sizeof(OptimizerMatrix) == 0x20);
static_assert(offsetof(OptimizerMatrix, rank) == 0x08);
static_assert(offsetof(OptimizerMatrix, singular) == 0x0C);
static_assert(offsetof(OptimizerMatrix, packed) == 0x18);

// Finite-difference settings, read by the next derivative or matrix operation.
struct OptimizerDerivativeSettings {
    uint8_t reserved0[0x40];
    double step;       // 0x40: relative step h (h·max(|x|, 1)); 0 or missing: the mode's default
    uint8_t reserved48[0x138];
    int32_t mode;      // 0x180: OptimizerDifferenceMode
    uint8_t reserved184[0x04];
};
static_assert(sizeof(OptimizerDerivativeSettings) == 0x188);
static_assert(offsetof(OptimizerDerivativeSettings, step) == 0x40);
static_assert(offsetof(OptimizerDerivativeSettings, mode) == 0x180);

// ---------------------------------------------------------------------------
// Operations, slot n at 8n.
//
// - `initOptions`(optimizer, options): writes the defaults into options (the
//   optimizer's own record or a copy); 0.
// - `destroy`(&optimizer): releases it with all its records; clears the pointer.
// - `reset`(optimizer): options, callbacks, records and arrays as after creation.
// - `prepare`(optimizer): 0, HOST_BAD_ARGUMENT for a negative parameter count or a
//   function count other than 1, HOST_NO_MEMORY when an array cannot be had.
// - `optimize`(optimizer, start or null) -> OptimizerReturnCode.
// - `evaluate`(optimizer) -> 0, or a nonzero status for an unknown request, a
//   failed evaluation, or an optimizer not prepared.
// - `finiteDifferenceGradient`: the gradient at the current point by differences of
//   the objective, into the evaluation record's gradient; 0 on success.
// - `finiteDifferenceHessian`: the Hessian at the current point by differences of
//   the gradient (of the objective without a gradient callback), into the matrix
//   record; 0 on success.
// Both difference operations leave the parameter vector as they found it.
struct OptimizerOps {
    void* reserved0[3];
    Status (*initOptions)(Optimizer* optimizer, OptimizerOptions* options);  // slot 3
    void* reserved4[2];
    Status (*destroy)(Optimizer** optimizer);                                // slot 6
    Status (*reset)(Optimizer* optimizer);                                   // slot 7
    Status (*prepare)(Optimizer* optimizer);                                 // slot 8
    int32_t (*optimize)(Optimizer* optimizer, const double* start);          // slot 9
    void* reserved10[4];
    Status (*evaluate)(Optimizer* optimizer);                                // slot 14
    void* reserved15[3];
    Status (*finiteDifferenceGradient)(Optimizer* optimizer);                // slot 18
    Status (*finiteDifferenceHessian)(Optimizer* optimizer);                 // slot 19
};
VARNIX_SLOT(OptimizerOps, initOptions, 3);
VARNIX_SLOT(OptimizerOps, destroy, 6);
VARNIX_SLOT(OptimizerOps, reset, 7);
VARNIX_SLOT(OptimizerOps, prepare, 8);
VARNIX_SLOT(OptimizerOps, optimize, 9);
VARNIX_SLOT(OptimizerOps, evaluate, 14);
VARNIX_SLOT(OptimizerOps, finiteDifferenceGradient, 18);
VARNIX_SLOT(OptimizerOps, finiteDifferenceHessian, 19);

// The optimizer object. Every record pointer is set from creation to destruction.
struct Optimizer {
    uint8_t reserved0[0x40];
    OptimizerOps* ops;                         // 0x40
    OptimizerCallbackOps* callbacks;           // 0x48
    OptimizerOptions* options;                 // 0x50
    OptimizerDerivativeSettings* derivatives;  // 0x58
    uint8_t reserved60[0x08];
    OptimizerEvaluation* evaluation;           // 0x68
    OptimizerStatus* status;                   // 0x70
    int32_t* techniqueInUse;                   // 0x78: the technique of the latest prepare or run
    uint8_t reserved80[0x08];
    OptimizerTermination* termination;         // 0x88
    OptimizerProgress* progress;               // 0x90
    OptimizerMatrix* matrix;                   // 0x98
    uint8_t reservedA0[0x14];
    int32_t request;                           // 0xB4: OptimizerRequest
    uint8_t reservedB8[0x71];
    uint8_t infeasible;                        // 0x129: 1: no feasible point could be computed
    uint8_t reserved12A[0x06];
};
static_assert(sizeof(Optimizer) == 0x130);
static_assert(offsetof(Optimizer, ops) == 0x40);
static_assert(offsetof(Optimizer, callbacks) == 0x48);
static_assert(offsetof(Optimizer, options) == 0x50);
static_assert(offsetof(Optimizer, derivatives) == 0x58);
static_assert(offsetof(Optimizer, evaluation) == 0x68);
static_assert(offsetof(Optimizer, status) == 0x70);
static_assert(offsetof(Optimizer, techniqueInUse) == 0x78);
static_assert(offsetof(Optimizer, termination) == 0x88);
static_assert(offsetof(Optimizer, progress) == 0x90);
static_assert(offsetof(Optimizer, matrix) == 0x98);
static_assert(offsetof(Optimizer, request) == 0xB4);
static_assert(offsetof(Optimizer, infeasible) == 0x129);

// The optimizer extension "ostrand": the extension header (release in slot 2,
// versions, destroy, its pool) followed by `createOptimizer` in slot 14:
// (extension, 0) -> a new Optimizer, or null.
struct OptimizerLibraryOps {
    ExtensionHeader header;
    void* reserved11[3];
    Optimizer* (*createOptimizer)(OptimizerLibraryOps* library, uint64_t zero);  // slot 14
};
VARNIX_SLOT(OptimizerLibraryOps, header.release, 2);
VARNIX_SLOT(OptimizerLibraryOps, createOptimizer, 14);
