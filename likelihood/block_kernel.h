// The row kernel of the likelihood passes: one kernel over blocks of stored rows, driven
// by the distribution table's density slots (engine/distributions.h).
//
// Storage convention
// - A block is at most LIK_BLOCK_ROWS consecutive rows of `width` bytes, read in place:
//   row i starts at rows + i * width. They are the worker's stored rows, or those rows
//   packed into the slots the plan reads (likBlockPacking, likMoveBlockPlan), which the
//   worker keeps from pass to pass while the slots stay the same. The kernel copies what it
//   reads of them into column arrays of its own (on the worker's stack, one per
//   quantity, LIK_BLOCK_ROWS doubles each): y, w, nu (frequency), n (trials), and per
//   component eta, mu, dmu/deta, log f, dlog f/deta and dlog f/dphi; the design values
//   of each distinct design the components read, once per block, as columns
//   (LIK_BLOCK_DESIGN_COLUMNS at most). A column the same in every row is filled once
//   per run instead: a value the rows do not store (w, nu, n: 1) and the predictor of a
//   component whose predictor is its intercept alone without an offset (the level
//   beta_0). Nothing of a block survives it but its sums.
// - Per component k the design of the block is a matrix of rows by columns: the model's
//   design values in the row (xAt, `columns` doubles), preceded by a column of ones when
//   the model's predictor is its intercept alone (`intercept`: the identity link of an
//   intercept, whose rows store no design value), followed by the offset (offsetAt) as
//   one more column whose coefficient is 1. The linear predictor is the design times
//   the coefficients beta (the parameter vector's, from meanOffset on).
// - Special rows are data: the validity marks of the components' models, the weight's
//   sign and every missing value form the block's mask of irregular rows, with each row
//   the density slots find out of the support or fail on. The kernel takes the block's
//   rows up to its first irregular one; the worker evaluates that row the general way
//   (likObservationLogLikelihood), which decides what it is, and the next run starts
//   after it.
// - The sums of a run (objective, each component's log likelihood, the gradient and
//   the mixing terms) live in the kernel's locals, on the worker's own stack, and are
//   added to the workspace once, when the run ends. The kernel allocates nothing.
//
// Per block, with pi_k the pass's prior mixing probabilities (lg pi_k its clamped log):
//   eta_k = X_k beta_k (+ offset)         the design product
//   mu_k  = h_k(eta_k)                    the link's inverse, by element
//   log f_k, d log f_k / d eta, d log f_k / d phi_k   the density slots' array case
//   lambda_k = lg pi_k + log f_k,  l = lambda_max + log1p(sum over k != max of
//   e^(lambda_k - lambda_max))              the log-sum-exp over components
//   objective -= nu l;  gradient of beta_k -= X_k' (nu post_k d log f_k/deta),
//   of phi_k -= sum nu post_k d log f_k/d phi,  of the mixing logits as the general
//   path forms them from the posteriors post_k = e^(lambda_k - l).
// A Hessian pass adds, beside the gradient, the packed Hessian of the objective (the
// storage and elements of likelihood/hessian.cpp, element (a, b), a >= b, at
// numPackedIndex(a, b), the same sign), block by block straight into the worker's own
// matrix. Its parameters are named by the fit's descriptors and fall in groups: the
// coefficients of component c (score g = d log f_c/deta, factor u its design column),
// its scale (g = d log f_c/d phi, u = 1) and each mixing logit j (u = 1). Per pair of
// groups one column of weights W, and per pair of their parameters the element
// -sum_i W_i u_a u_b:
//   two groups of component c:  nu post_c ((1 - post_c) g_a g_b + e_ab), e_ab the second
//                               derivative of log f_c by the pair (by eta through the
//                               link: h'' dlog f/dmu + h'^2 d2 log f/dmu2)
//   groups of components c != d: -nu post_c g_a post_d g_b
//   logit j and component d:    nu post_d g (delta_jd - post_j), or for two components
//                               under the link +-nu J post_0 post_1 (1/pi_0 + 1/pi_1) g
//   logits j and i:             nu (post_j (delta_ji - post_i) - pi_j (delta_ji - pi_i)),
//                               or for two components nu (h'' D - J^2 D^2),
//                               D = post_0 / pi_0 - post_1 / pi_1.
// The general per-row path (likObservationLogLikelihood) is the reference: the kernel
// computes what it computes, row by row, and leaves in the workspace the values of the
// last row it took, as the general path leaves them.
#pragma once
#include <cstdint>

#include "engine/distributions.h"

struct LikRunPacking;
struct WorkerContext;

// Rows of a block and the components and sums a plan holds at most.
inline constexpr int32_t LIK_BLOCK_ROWS = 128;
inline constexpr int32_t LIK_BLOCK_COMPONENTS = 16;
inline constexpr int32_t LIK_BLOCK_SUMS = 256;
// Design values a block gathers into columns at most: the columns of the components'
// designs, each design once however many components share it.
inline constexpr int32_t LIK_BLOCK_DESIGN_COLUMNS = 64;
// Parameters a Hessian pass's plan names at most, and its groups: each component's
// coefficients and scale, each mixing logit.
inline constexpr int32_t LIK_BLOCK_HESSIAN_TERMS = 320;
inline constexpr int32_t LIK_BLOCK_GROUPS = 3 * LIK_BLOCK_COMPONENTS;

// A parameter of a Hessian pass: its place in the parameter vector, its group (the
// coefficients of component c: c; its scale: K + c; logit j: 2K + j) and its design
// column among the block's gathered ones (-1: a column of ones).
struct LikBlockTerm {
    int32_t parameter = 0;
    int16_t column = -1;
    int16_t group = 0;
};

// What a pass fixes for one component.
struct LikBlockComponent {
    const ModelRecord* model = nullptr;
    const double* beta = nullptr;  // its coefficients in the parameter vector
    int64_t xAt = -1;              // byte offset of its design values in a stored row
    int32_t columns = 0;           // design values it reads there
    bool intercept = false;        // a leading column of ones that the row does not store
    int64_t offsetAt = -1;         // byte offset of its offset, -1: none
    int64_t validAt = -1;          // byte offset of its model's validity mark, -1: none
    bool identity = false;         // mu = eta
    bool canonical = false;        // the case gives its derivatives by eta
    bool scaled = false;           // a scale parameter, phi, lgPhi
    double phi = 1.0;
    double lgPhi = 0.0;
    double logPrior = 0.0;         // lg pi_k, the pass's
    int32_t sumAt = 0;             // its mean sums, then its scale sum, in the run's gradient sums
    int32_t designAt = 0;          // its first design column among the block's gathered ones
    DensityScalarCase scalar = nullptr;
    DensityArrayCase array = nullptr;
};

// The plan of a pass over stored rows of `width` bytes.
struct LikBlockPlan {
    int32_t K = 0;
    bool gradient = false;  // the gradient's sums: a gradient or a Hessian pass
    bool hessian = false;
    int64_t width = 0;
    int64_t yAt = -1, weightAt = -1, frequencyAt = -1, trialsAt = -1;
    double epsilon = 0.0, logZero = 0.0, optimizerTolerance = 0.0;
    bool withConstant = false;
    bool twoComponentMixing = false;  // K = 2, both pi nonzero: the two-component mixing form
    double jacobian = 0.0;            // dpi_0/deta of that form
    double prior[LIK_BLOCK_COMPONENTS] = {};
    double inversePrior[LIK_BLOCK_COMPONENTS] = {};
    int32_t sums = 0;
    // The distinct designs the components read (stored offset, columns), gathered by the
    // block into designColumns columns.
    int32_t designs = 0;
    int64_t designXAt[LIK_BLOCK_COMPONENTS] = {};
    int32_t designWidth[LIK_BLOCK_COMPONENTS] = {};
    int32_t designColumns = 0;
    int32_t marks = 0;                     // the components' models' validity marks, each once
    int64_t mark[LIK_BLOCK_COMPONENTS] = {};
    LikBlockComponent c[LIK_BLOCK_COMPONENTS];
    // A Hessian pass: dpi_0/deta and d2pi_0/deta2 of the two-component form, and its
    // parameters ordered by group, group g's from groupFirst[g] to groupFirst[g + 1].
    double mixingSecond = 0.0;
    int32_t terms = 0;
    int16_t groupFirst[LIK_BLOCK_GROUPS + 1] = {};
    LikBlockTerm term[LIK_BLOCK_HESSIAN_TERMS];
};


// The plan of the worker's prepared pass over stored rows of width bytes into *plan
// (TASK_RUN_PLAN_BYTES bytes, a LikBlockPlan): true when the pass's rows go through the
// kernel. Served: objective, gradient and Hessian passes (a Hessian the fit has,
// likHessianDefined) of K <= LIK_BLOCK_COMPONENTS components
// of one block each (K = 1: a single model), every block a response model of a code
// with a scalar density slot on any link, its predictor a design product or its
// intercept alone, with offsets or none, under constant mixing; without known
// components, point masses, effect-level rows, mixing covariates, cluster models or row
// dumps, which go the other ways for now.
bool likPlanBlockRuns(WorkerContext* worker, int64_t width, void* plan);

// The rows of a block (count stored rows of the plan's width) from the first on, for as
// long as they are ordinary, their sums added to the workspace, the last one's values
// left there: the number taken.
int64_t likBlockRuns(WorkerContext* worker, const void* plan, const uint8_t* rows, int64_t count);

// The packing of the slots that the rows of a plan (made by likPlanBlockRuns) read from
// stored rows: each double the plan reads, in ranges, and the validity marks checked as
// each row is packed (likPackRow: a row invalid for a model is packed with a missing
// response, so that a run ends at it). False when the slots do not fit a packing.
bool likBlockPacking(const void* plan, LikRunPacking* packing);

// The plan moved onto rows packed under `packing` (likBlockPacking of the same plan):
// its offsets into the packed row, its width the packing's, no mark left to check.
void likMoveBlockPlan(const LikRunPacking& packing, void* plan);

// The density slots of every code (the row of code c at index c), filled from the
// likelihood's cases once, on the first call.
const DensitySlots* likDensitySlots();
