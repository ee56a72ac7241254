// The row kernel of the likelihood passes: one kernel over blocks of stored rows, driven
// by the distribution table's density slots (engine/distributions.h).
//
// Storage convention
// - A block is at most LIK_BLOCK_ROWS consecutive rows of `width` bytes, read in place:
//   row i starts at rows + i * width. They are the worker's stored rows, or those rows
//   packed into the slots the plan reads (likBlockPacking, likMoveBlockPlan), which the
//   worker keeps from pass to pass while the slots stay the same. The kernel copies what it
//   reads of them into column arrays (one per quantity, LIK_BLOCK_ROWS doubles each, in
//   the worker's workspace: likLayBlockColumns): y, w, nu (frequency), n (trials), and per
//   component eta, mu, dmu/deta, log f, dlog f/deta and dlog f/dphi; the design values
//   of each distinct design the components read, once per block, as columns
//   (LIK_BLOCK_DESIGN_COLUMNS at most). A column the same in every row is filled once
//   per run instead: a value the rows do not store (w, nu, n: 1) and the predictor of a
//   component whose predictor is its intercept alone without an offset (the level
//   beta_0) or the mean of a component without parameters. Nothing of a block survives
//   it but its sums.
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
//   after it. The other special rows are columns of the block as well:
//   - the mixing probabilities: under constant mixing the pass's, in every row; with
//     mixing covariates each row's, from the probability model's design (gathered as one
//     more design) times the coefficients of each logit, through the mixing link (two
//     components: pi_0 = h(eta), its slope J and curvature; more: the generalized logits
//     against the last component); a row whose probabilities fail, or of two components
//     one of which is 0, is irregular;
//   - the known component (the component variable's bound, likComponentOfBound), a mask
//     over the components: a row known to come from c counts lambda_c = lg pi_c + log f_c
//     alone, its posterior 1 for c and 0 for the others (a row whose pi_c is at or below
//     epsilon, where the clamped logarithm bends, is irregular);
//   - effect-level rows (a row holding, per effect, the design column of its level): the
//     design values they give, each parameter's the number of effects whose column maps
//     to it, expanded as the block's design is gathered (a level that maps to no column
//     is irregular); a plan of such rows is not packed;
//   - a component without parameters (a model without effects or scale: a point mass,
//     the constant statement; a uniform, of its statement's bounds) has no predictor and
//     no gradient terms: its log density per row is the table's at its block's mean,
//     which no row moves (a point mass's 0 on its constant and logZero off it, a
//     uniform's -lg(B - A)), and logZero in a row invalid for its model (a uniform's row
//     outside its bounds), as the general path gives any model there. A row on a point
//     mass beside a continuous response component (which gives every such component
//     logZero) is irregular.
// - A component of a category code (likelihood/block_categories.cpp) is data of the same
//   kind: a linear predictor per category block, each a design product over the block's
//   gathered designs, the rows' counts gathered as columns, and the code's category case
//   turning the component's predictors into its log density and the derivative by each
//   predictor; the cluster models' components are a predictor each on the regression they
//   share, their densities and mixing terms depending on the pass's mixing probabilities,
//   their weight counting with the frequency.
// - The sums of a run (objective, each component's log likelihood, the gradient and
//   the mixing terms) live in the kernel's locals, on the worker's own stack, and are
//   added to the workspace once, when the run ends. The kernel allocates nothing, and
//   keeps nothing larger than its sums on the stack: its columns, a few hundred
//   kilobytes for the largest plans, are the workspace's, made with it once per fit for
//   the fit's models (likBlockColumnBytes) and laid out for each pass's plan.
//
// Per block, with pi_k the row's prior mixing probabilities (lg pi_k its clamped log):
//   eta_k = X_k beta_k (+ offset)         the design product
//   mu_k  = h_k(eta_k)                    the link's inverse, by element
//   log f_k, d log f_k / d eta, d log f_k / d phi_k   the density slots' array case
//   lambda_k = lg pi_k + log f_k,  l = lambda_max + log1p(sum over k != max of
//   e^(lambda_k - lambda_max))              the log-sum-exp over components
//   objective -= nu l;  gradient of beta_k -= X_k' (nu post_k d log f_k/deta),
//   of phi_k -= sum nu post_k d log f_k/d phi,  of the mixing logits as the general
//   path forms them from the posteriors post_k = e^(lambda_k - l): per logit j a column
//   of terms a_j (nu (post_j - pi_j), or for two components nu J (post_0 / pi_0 -
//   post_1 / pi_1)), the coefficients' gradient the mixing design's transpose times it.
// A Hessian pass adds, beside the gradient, the packed Hessian of the objective (the
// storage and elements of likelihood/hessian.cpp, element (a, b), a >= b, at
// numPackedIndex(a, b), the same sign), block by block straight into the worker's own
// matrix (likelihood/block_hessian.cpp regroups the elements into the outer products of
// the rows' scores and the terms within a component or with a logit). Its parameters are
// named by the fit's descriptors and fall in groups: the coefficients of component c
// (score g = d log f_c/deta, factor u its design column), its scale (g = d log f_c/d phi,
// u = 1) and each mixing logit j (u = 1). Per pair of groups one column of weights W, and
// per pair of their parameters the element
// -sum_i W_i u_a u_b:
// (pi, J and h'' the row's, u of a mixing coefficient its mixing design column)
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
//
// A Pearson pass (likelihood/block_pearson.cpp) walks the blocks of the same plan: the
// same columns, design products and link arrays give each component's mean mu_k; per
// row, as the predicted moments form them (scrPredictMoments, whose general path is its
// reference), each component's expected response E_k (mu_k, or its truncation window's
// mean) and variance S_k (the density slots' variance form), times the trials and their
// square for a model that reads them; the mixture's M = sum pi_k E_k and
// V = (sum pi_k (E_k^2 + S_k) - M^2) / w (one component: E and S / w); the row's term
// (y - M)^2 / V times its frequency.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/distributions.h"

struct EngineState;
struct LikRunPacking;
struct WorkerContext;

// Rows of a block and the components and sums a plan holds at most.
// The double at byte offset `at` of a stored or packed row (rows keep no alignment).
inline double likRowValue(const uint8_t* row, int64_t at)
{
    double value;
    std::memcpy(&value, row + at, sizeof value);
    return value;
}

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
    double logPrior = 0.0;         // lg pi_k, the pass's (under constant mixing)
    bool parameterless = false;    // no parameters: its log density alone, from the table
    double mean = 0.0;             // a parameterless component's block's mean, in every row
    int32_t sumAt = 0;             // its mean sums, then its scale sum, in the run's gradient sums
    int32_t designAt = 0;          // its first design column among the block's gathered ones
    DensityScalarCase scalar = nullptr;
    DensityArrayCase array = nullptr;
    int32_t constant = -1;         // its rows' log constants among the plan's, -1: none
    // The coefficients: its design's, and the intercept's alone.
    int32_t coefficients() const { return columns + (intercept ? 1 : 0); }
};

// The plan of a pass over stored rows of `width` bytes.
// The variance form of a code over a column of rows (likVarianceArray): S[i] for i below
// count as `variance` (the code's variance slot) gives it at the expected response E[i],
// the mean mu[i] and, where n is not null, the trials n[i], with the component's scale
// (null: none).
using LikVarianceArray = void (*)(DensityVariance variance, const ModelRecord* model, const double* scale,
                                  const double* E, const double* mu, const double* n, double* S, int32_t count,
                                  double epsilon);

// What a Pearson pass fixes for one component: its variance form and that form's array
// case, whether its expected response is formed from mu row by row (likExpectedResponse:
// a truncation window's mean, the lognormal's, Weibull's, folded normal's, the binomial
// cluster's; else mu itself) and whether its moments are taken on the response scale of
// the trials.
struct LikBlockMoments {
    DensityVariance variance = nullptr;
    LikVarianceArray array = nullptr;
    bool expected = false;
    bool trials = false;
};

// A linear predictor of a component of a category code, one per category block: its
// coefficients (from parameterAt in the parameter vector), its design values (`columns`
// stored at xAt, gathered from the block's column designAt on) and its gradient sums
// (from sumAt in the run's).
struct LikBlockPredictor {
    int64_t xAt = -1;
    int32_t parameterAt = 0;
    int32_t columns = 0;
    int32_t designAt = 0;
    int32_t sumAt = 0;
};

struct LikBlockPlan;

// The columns a category case works in besides those it is given (the block's, each
// LIK_BLOCK_ROWS doubles): the category probabilities p[0 .. m-1], the exponentials
// e[0 .. m-1] and three columns more.
struct LikCategoryScratch {
    double (*p)[LIK_BLOCK_ROWS] = nullptr;
    double (*e)[LIK_BLOCK_ROWS] = nullptr;
    double* column[3] = {};
};

// The columns of one component of a category code in a block of rows, as its category
// case reads and writes them: count rows; the m count columns y[0 .. m-1] and y[m], their
// total; the weights (null: 1), the rows' multinomial coefficients lgamma(N + 1) - sum
// lgamma(y_j + 1) (likCategoryCoefficients, where the plan carries the constants; the
// multinomial's as its counts carry them) and
// the component's predictors eta[0 .. m-2]. Out, per
// row: the log density, its derivative by each predictor (a gradient pass's), by the
// scale, the category probabilities p[0 .. m-2] where `probability` is not null, and a
// mark that is 1 for a row the case failed on or found outside the support (its values
// then undefined). The binomial cluster reads its response as y[0] and the trials n, and
// gives its shared mean as the probability p[0], its derivative by pi_0 (dPrior) and its
// success probability (location).
struct LikCategoryColumns {
    int32_t count = 0;
    const double* const* y = nullptr;
    const double* n = nullptr;  // the trials, of the binomial cluster
    const double* w = nullptr;
    const double* constant = nullptr;  // the rows' multinomial coefficients, where the pass carries them
    const double* const* eta = nullptr;
    double* logDensity = nullptr;
    double* const* dEta = nullptr;
    double* dPhi = nullptr;
    double* const* probability = nullptr;
    double* dPrior = nullptr;    // the binomial cluster's derivative by the first mixing probability
    double* location = nullptr;  // its success probability, where not null
    // The multinomial cluster's component k (category k): lg'-terms y_k / max(P, epsilon)
    // of its count at category k's probability under the other components, (1 - rho)
    // pi_k, and under its own, (1 - rho) pi_k + rho, for the mixing terms.
    double* clusterBase = nullptr;
    double* clusterSelf = nullptr;
    uint8_t* irregular = nullptr;
    const LikCategoryScratch* scratch = nullptr;
};
using LikCategoryCase = void (*)(const LikBlockPlan& plan, int32_t k, LikCategoryColumns* columns);

// Categories of a category code's response and linear predictors of a plan's components
// together that the kernel keeps at most.
inline constexpr int32_t LIK_BLOCK_CATEGORIES = 32;
inline constexpr int32_t LIK_BLOCK_PREDICTORS = 64;

struct LikBlockPlan {
    int32_t K = 0;
    bool gradient = false;  // the gradient's sums: a gradient or a Hessian pass
    bool hessian = false;
    bool pearson = false;    // a Pearson pass: no density, the predicted moments
    bool augment = false;    // an augmentation pass: the densities, posteriors and means of each row
    bool density = false;    // a density pass: each row's densities at the grid's response values
    bool levelized = false;  // a Pearson pass of a levelized response: a negative one is missing
    double singularityTolerance = 0.0;  // a Pearson pass's: the SWEEP's of a category code's term
    int64_t width = 0;
    int64_t yAt = -1, weightAt = -1, frequencyAt = -1, trialsAt = -1;
    double epsilon = 0.0, logZero = 0.0, optimizerTolerance = 0.0;
    bool withConstant = false;
    // The rows' log constants that the components' array cases read where the pass takes
    // the constants: each distinct logConstant slot of their codes once, a column of the
    // block read from the rows at constantAt (-1: the rows do not hold it, as stored rows
    // do not; the cases then work the constants out). Packed rows hold them
    // (likBlockPacking), worked out once per row as it is packed.
    int32_t constants = 0;
    DensityLogConstant logConstant[LIK_BLOCK_COMPONENTS] = {};
    int64_t constantAt[LIK_BLOCK_COMPONENTS] = {};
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
    // Effect-level rows (one component): the first design is stored as `levels` column
    // indices of levelModel's design, each row's design values expanded from them as the
    // block is gathered.
    const ModelRecord* levelModel = nullptr;
    int32_t levels = 0;
    int32_t marks = 0;                     // the response components' models' validity marks, each once
    int64_t mark[LIK_BLOCK_COMPONENTS] = {};
    // Every component without parameters, some with validity marks: a row outside every
    // one's support is irregular (the general path leaves its constant log likelihood out
    // of the optimizer's passes), as the marks make a row of the others.
    bool outsideEveryMark = false;
    int64_t componentAt = -1;              // the component variable's bound (known rows), -1: none
    // Mixing covariates: each row's predictor of logit j the gathered columns from
    // mixingColumn (mixingWidth of them, stored at mixingXAt) times the coefficients at
    // mixingBeta + j * mixingStride, through the probability model's link (mixingLogit:
    // the logistic); the gradient of those coefficients at mixingAt + j * mixingStride.
    bool rowMixing = false;
    const ModelRecord* mixingModel = nullptr;
    const double* mixingBeta = nullptr;
    int64_t mixingXAt = -1;
    int32_t mixingWidth = 0, mixingStride = 0, mixingColumn = 0, mixingAt = 0;
    bool mixingLogit = false;
    // Point masses: the fit's constants, and whether a response component is continuous
    // (a row on a constant then goes the general way).
    int32_t masses = 0;
    double massConstant[LIK_BLOCK_COMPONENTS] = {};
    bool continuousResponse = false;
    LikBlockComponent c[LIK_BLOCK_COMPONENTS];
    // A Hessian pass: dpi_0/deta and d2pi_0/deta2 of the two-component form, and its
    // parameters ordered by group, group g's from groupFirst[g] to groupFirst[g + 1].
    double mixingSecond = 0.0;
    int32_t terms = 0;
    int16_t groupFirst[LIK_BLOCK_GROUPS + 1] = {};
    LikBlockTerm term[LIK_BLOCK_HESSIAN_TERMS];
    LikBlockMoments moments[LIK_BLOCK_COMPONENTS];  // a Pearson pass's
    // A category code (likelihood/block_categories.cpp): each component has `predictors`
    // linear predictors, one per category block (a component's own predictor then unused,
    // its columns 0), and its log density from the code's category case over the rows'
    // `categories` counts (responseSlots of them stored from yAt on, the last one the
    // trials less the others where the rows have trials); the scale of component k at
    // parameter scaleAt[k], its log gamma lgammaPhi[k]. categoryCase null: one predictor
    // per component, the density slots'.
    LikCategoryCase categoryCase = nullptr;
    bool mixtureWeight = false;  // the weight counts with the row's frequency (the cluster codes)
    bool clusterMixing = false;  // the multinomial cluster's mixing terms, which its densities add to
    bool priorDerivative = false;  // the binomial cluster's densities' derivative by pi_0 (dPrior)
    int32_t categories = 0;
    int32_t responseSlots = 1;
    int32_t predictors = 0;
    uint32_t categoryLink = 0;
    const double* parameters = nullptr;
    int32_t scaleAt[LIK_BLOCK_COMPONENTS] = {};
    double lgammaPhi[LIK_BLOCK_COMPONENTS] = {};
    LikBlockPredictor predictor[LIK_BLOCK_PREDICTORS];
    // The block columns the kernel works in, laid out in the worker's workspace for this
    // plan (likLayBlockColumns).
    void* columns = nullptr;
};

// The extent of a worker's block columns: components, gathered design columns, the
// categories of a category code's response, the linear predictors of all components
// together and a Hessian pass's parameters (each at most its LIK_BLOCK_ limit).
struct LikColumnShape {
    int32_t components = 1;
    int32_t designColumns = 0;
    int32_t categories = 0;
    int32_t predictors = 0;
    int32_t terms = 0;
};

// Bytes of block columns of the shape, whole cache lines; more for a larger shape in any
// of its extents (likelihood/block_columns.cpp, which carves them).
int64_t likColumnBytes(const LikColumnShape& shape);

// Bytes of the block columns a worker keeps for the plans of a fit of at most fit's
// components, gathered design columns and categories (its predictors and terms unread):
// each clamped to its LIK_BLOCK_ limit, a category code's component a predictor per
// category but the last (a cluster model's one), a Hessian pass's columns three per
// component and gathered design column or intercept (3 K (D + 1)), and at least the
// Pearson walk's columns.
int64_t likFitColumnBytes(LikColumnShape fit);

// Bytes of the block columns a worker keeps for a fit of the state's models (the table of
// kernels' blockColumnBytes): likFitColumnBytes of the fit's largest component count,
// its models' design columns with the probability model's and its response's
// categories; 0 when the state has no model.
int64_t likBlockColumnBytes(const EngineState* state);

// The block columns of the plan's shape laid out in the worker's workspace, into
// plan->columns: false when the workspace's are too few for them.
bool likLayBlockColumns(WorkerContext* worker, LikBlockPlan* plan);


// The plan of the worker's prepared pass over stored rows of width bytes into *plan
// (TASK_RUN_PLAN_BYTES bytes, a LikBlockPlan): true when the pass's rows go through the
// kernel. Served: objective, gradient and Hessian passes (a Hessian the fit has,
// likHessianDefined), and Pearson passes as likPlanBlockPearson narrows them, of
// K <= LIK_BLOCK_COMPONENTS components
// of one block each (K = 1: a single model), every block a response model of a code
// with a scalar density slot on any link, its predictor a design product or its
// intercept alone, with offsets or none, or a component without parameters (a point
// mass, a uniform); under constant mixing or
// mixing covariates, with known components or without, in effect-level rows of one
// component; and the category codes and cluster models that likCategoryPredictors
// names; without row dumps, which go the other ways for now. The augmentation passes
// (TASK_MCMC_LIKELIHOOD, TASK_MCMC_ALLOCATE) are planned as objective passes whose rows
// likBlockPosteriors takes; the density pass (TASK_DENSITY), of the codes with a scalar
// density slot, as an objective pass whose rows likBlockDensityRows takes, each at its
// own weight (engWeightedDensities; rows of a weight variable whose densities multiply
// their logarithms by it go the general way), no known component and the validity of
// the grid value (not its own), its log constants worked out at the grid value by the
// array cases.
bool likPlanBlockRuns(WorkerContext* worker, int64_t width, void* plan);

// The category part of likPlanBlockRuns (likelihood/block_categories.cpp).
// likCategoryPredictors: the linear predictors per component of the worker's pass when
// its components are those of a category code the kernel takes (m - 1 category blocks
// each), else 0. Taken: objective and gradient passes (the fits of these codes have no
// Hessian), and Pearson passes as likPlanBlockPearson narrows them, of mixtures of K
// multinomial (on the generalized logit its canonical form) or Dirichlet-multinomial
// regressions on the generalized or the cumulative logit, under
// constant mixing, their counts in consecutive response slots (the last count stored or
// the trials less the others), without known components, point masses, offsets or
// effect levels; and those of the binomial cluster model on the logit link (two
// components of one predictor each, which the components share, both mixing
// probabilities nonzero, trials in the rows), and of the multinomial cluster model on the
// logit link (K components of one predictor each, the one regression they share, K
// categories).
// likPlanBlockCategories: the plan's category fields for such a pass (on a plan whose
// pass-wide fields are set): false when they do not fit the kernel.
// likPlanCategoryComponent: component k's blocks into plan->c[k] and its predictors:
// false when they do not fit.
int32_t likCategoryPredictors(const WorkerContext* worker);
bool likPlanBlockCategories(const WorkerContext* worker, LikBlockPlan* plan);
// The mean vector of component k of a category plan over the first count rows, as the
// predicted moments form it on the scale of proportions, from its predictors eta (one
// per category block): the multinomial and Dirichlet-multinomial's category
// probabilities m[j] = p_j, j < m - 1, and where the responses hold all m counts the last
// max(0, 1 - sum of the others); the multinomial cluster's m[j] = (1 - rho) pi_j + rho
// [j = k], j below the responses, rho = h(eta); the binomial cluster's shared mean mu =
// h(eta) in m[0] (its expected response likExpectedResponse's).
void likCategoryMeans(const LikBlockPlan& plan, int32_t k, const double* const* eta, int32_t count,
                      double (*m)[LIK_BLOCK_ROWS]);
// The multinomial coefficients of count rows of m counts (the columns y[0 .. m-1], their
// total y[m]) into c, each count's log factorial by likLogFactorial; of the plan's
// multinomial, the coefficient as its counts carry it (likMultinomialLogConstant).
void likCategoryCoefficients(const LikBlockPlan& plan, int32_t m, const double* const* y, int32_t count, double* c);
// What the general path leaves of a multinomial cluster's row in the blocks and the
// workspace besides its densities, for the row's K counts y and shared mean rho after its
// mixture sum: in a gradient pass each block r's derivatives C_r[j] of log f_j by pi_r
// (clusterScratch), E_q[j] = pi_q ([j = q] - pi_j) (clusterK) and the terms t_q
// (posterior); in an objective pass those arrays cleared.
void likLeaveMultinomialCluster(WorkerContext* worker, const LikBlockPlan& plan, const double* y, double rho);
bool likPlanCategoryComponent(const WorkerContext* worker, int32_t k, int64_t width, LikBlockPlan* plan);

// The rows of a block (count stored rows of the plan's width) from the first on, for as
// long as they are ordinary, their sums added to the workspace, the last one's values
// left there: the number taken.
int64_t likBlockRuns(WorkerContext* worker, const void* plan, const uint8_t* rows, int64_t count);

// A block's columns as an augmentation pass reads them (likBlockPosteriors), each of
// LIK_BLOCK_ROWS values of which the first `count` hold the rows taken: per row y, w, nu
// (frequency) and n (trials), each 1 where the rows do not store it, and l nu, the row's
// log likelihood times its frequency; per component k its log density log f_k, its
// posterior probability post_k = e^(lambda_k - l) (of a row known to come from c: 1 for c,
// 0 for the others), its predictor eta_k and its mean mu_k (of a component without
// parameters its block's mean in both).
struct LikBlockPosteriors {
    int32_t count = 0;
    const double* y = nullptr;
    const double* w = nullptr;
    const double* nu = nullptr;
    const double* n = nullptr;
    const double* weightedLogLik = nullptr;
    const double* logDensity[LIK_BLOCK_COMPONENTS] = {};
    const double* posterior[LIK_BLOCK_COMPONENTS] = {};
    const double* predictor[LIK_BLOCK_COMPONENTS] = {};
    const double* mean[LIK_BLOCK_COMPONENTS] = {};
};

// The columns a run of an augmentation pass's plan (likPlanBlockRuns of the worker's
// TASK_MCMC_LIKELIHOOD or TASK_MCMC_ALLOCATE pass) fills once, before its first
// likBlockPosteriors.
void likBeginBlockPosteriors(const void* plan);

// The rows of a block (at most LIK_BLOCK_ROWS stored rows of the plan's width, under an
// augmentation pass's plan, after likBeginBlockPosteriors) from the first on, for as long
// as they are ordinary, as likBlockRuns takes them: their objective and log likelihoods
// added to the workspace, their columns into *out; the number taken. The workspace's
// values of a row (logDensity, logJoint, the blocks') stay as they were: the pass reads
// the columns. Allocates nothing.
int32_t likBlockPosteriors(WorkerContext* worker, const void* plan, const uint8_t* rows, int32_t count,
                           LikBlockPosteriors* out);

// ---------------------------------------------------------------------------
// The density pass over blocks (TASK_DENSITY, the density plot's marginal density).
//
// A density plan (likPlanBlockRuns of the worker's TASK_DENSITY pass) takes each stored
// row as an observation with no known component whose response is a value of the
// density plot's grid: its weight (or 1, as planned), frequency, trials, design values
// and mixing probabilities as stored. What does not change along the grid is worked out once per
// block (likBlockDensityRows): each component's predictor and mean, and the mixing. Then
// each grid value v (likBlockDensitiesAt) fills the response column with v and takes
// each component's log density log f_k at the rows' means by the code's array case, as
// the general path gives it for an observation of response v:
//   log f_k = logZero where the component's model does not hold v in its support (of a
//             model whose support the trials bound, in a row whose trials v exceeds),
//             and for a continuous response component where v lies on a point mass;
//   f_k = E(log f_k), the guarded exponential (0 below the smallest normal exponent);
//   the mixture's density sum_k e^(lg pi_k) f_k (lg the clamped logarithm, as the general
//   path's log-sum-exp takes the priors; one component: f_1), summed over the rows as
//   sum_k (nu e^(lg pi_k)) . f_k, the weights worked out once per block;
//   component k's share pi_k f_k (one component: f_1), summed as (nu pi_k) . f_k.
// A row of the block whose density a grid value's case fails on, or one of whose
// densities is not a number (a NaN or missing log density, a value the array case does
// not take, a density beyond the largest exponent) is left to the caller for that value
// alone: it is marked in `failed` and adds nothing to the sums. The general path takes
// the exponential of the log-sum-exp, 0 below the smallest normal exponent: a row's
// mixture density below the smallest normal double (about 2.2e-308) may add its tiny
// value here where it adds 0 there.

// A block's rows as likBlockDensityRows prepared them: the rows taken, each one's
// frequency (nu), their total and their frequency-weighted mixing probabilities (one
// component: the total).
struct LikBlockDensityRows {
    int32_t count = 0;
    const double* nu = nullptr;
    double frequency = 0.0;
    double share[LIK_BLOCK_COMPONENTS] = {};
};

// The sums of a block's rows at one grid value: their frequency-weighted mixture
// densities and components' shares, over the rows not marked in failed.
struct LikBlockDensitySums {
    double mixture = 0.0;
    double component[LIK_BLOCK_COMPONENTS] = {};
    int32_t failures = 0;               // the rows marked in failed
    const uint8_t* failed = nullptr;    // 1 for each row left to the caller
};

// The rows of a block (at most LIK_BLOCK_ROWS stored rows of the plan's width, under a
// density plan) from the first on, for as long as they are ordinary, into the plan's
// columns: the number taken, with their frequency and shares in *out. A row that is not
// ordinary (a frequency that is missing or not positive, missing trials, mixing
// probabilities or a predictor or mean that fails) is the caller's to evaluate the
// general way. Allocates nothing.
int32_t likBlockDensityRows(const void* plan, const uint8_t* rows, int32_t count, LikBlockDensityRows* out);

// The densities at grid value v of the first `count` rows that likBlockDensityRows took
// last, summed into *out; valid[k] is 1 where component k's model holds v in its
// support. Allocates nothing.
void likBlockDensitiesAt(const void* plan, int32_t count, double v, const uint8_t* valid, LikBlockDensitySums* out);

// The packing of the slots that the rows of a plan (made by likPlanBlockRuns) read from
// stored rows: each double the plan reads, in ranges (each at a multiple of 8 bytes in
// the packed row), the validity marks of the components without parameters, which
// decide their log densities, as bytes after them, and the other components' marks
// checked as each row is packed (likPackRow: a row invalid for such a model is packed
// with a missing response, so that a run ends at it); after them the rows' log constants
// the plan reads (the first LIK_PACKED_CONSTANTS), worked out as each row is packed.
// False when the slots do not fit a packing, or when it would save nothing: rows no
// narrower than the stored ones, without constants.
bool likBlockPacking(const void* plan, LikRunPacking* packing);

// The plan moved onto rows packed under `packing` (likBlockPacking of the same plan):
// its offsets into the packed row (its log constants' where the packing holds them), its
// width the packing's, no mark left to check but those of the components without
// parameters.
void likMoveBlockPlan(const LikRunPacking& packing, void* plan);

// The density slots of every code (the row of code c at index c), filled from the
// likelihood's cases once, on the first call.
const DensitySlots* likDensitySlots();

// The array cases of the continuous codes into the table of density slots (indexed by
// code; likelihood/continuous_arrays.cpp).
void likContinuousArrayCases(DensitySlots* table);

// The normal's array case over a weighted column (likelihood/continuous_arrays.cpp).
void likWeightedNormalColumn(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows);

// The array case of code's variance slot `variance` (density_slots.cpp): a loop over the
// slot row by row; for the likelihood's own forms of one response their column
// (likVarianceColumn), and for those whose value reads no row (the
// scale's, the t's, 0, the uniform's) one evaluation for every row of the column, and
// for the form that is the mean (the Poisson's) the column of expected responses.
LikVarianceArray likVarianceArray(uint32_t code, DensityVariance variance);

// ---------------------------------------------------------------------------
// The Pearson pass over blocks (likelihood/block_pearson.cpp).

// A block's columns as the Pearson pass reads them: per row y, w, nu (frequency) and n
// (trials), and each component's mean mu_k; eta and the design columns are the walk's.
struct LikBlockMeanColumns {
    alignas(64) double y[LIK_BLOCK_ROWS];
    alignas(64) double w[LIK_BLOCK_ROWS];
    alignas(64) double nu[LIK_BLOCK_ROWS];
    alignas(64) double n[LIK_BLOCK_ROWS];
    alignas(64) double eta[LIK_BLOCK_ROWS];
    alignas(64) double x[LIK_BLOCK_DESIGN_COLUMNS][LIK_BLOCK_ROWS];
    alignas(64) double mu[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) uint8_t irregular[LIK_BLOCK_ROWS];  // each row's flag: not ordinary
};

// The columns of the values the plan's rows do not store (weight, frequency, trials) set
// to 1 in every row, which likBlockMeans leaves as they are: once per run, before its
// first block.
void likBlockUnstoredColumns(const LikBlockPlan& plan, LikBlockMeanColumns* b);

// The first `count` rows of a block (at most LIK_BLOCK_ROWS, of the plan's width) into
// the columns, each component's mean mu_k = h_k(X_k beta_k + offset) by the link's array
// function (of a category code the rows and designs alone): the number of rows before the first that is not ordinary (a missing value, a
// weight that is not positive, a row invalid for a model, a predictor that is NaN, a
// mean that is missing). The columns of the rows after it are undefined.
int32_t likBlockMeans(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, LikBlockMeanColumns* b);

// The Pearson part of likPlanBlockRuns, on a plan it has made for the worker's Pearson
// pass: the moments of each component into plan->moments; false for a pass the block
// walk does not serve. Served: the rows the predicted moments see as stored (no
// destandardizing, no caller's copy of each component's moments), constant mixing, and
// every component of a single-response code with an expected response (its mean mu, or
// as likExpectedResponse forms it from mu: the truncated codes, lognormal, Weibull,
// folded normal, the t above 1 degree of freedom, the binomial cluster) and a variance
// form, a model that reads trials with trials in the rows; and the category codes the
// plan's category part takes (multinomial and Dirichlet-multinomial, the multinomial
// cluster) with numeric counts in the responses the model's design names. Not served:
// mixing covariates, known components, point masses, effect-level rows, and what
// likPlanBlockRuns leaves out. In likelihood/block_pearson.cpp.
bool likPlanBlockPearson(const WorkerContext* worker, LikBlockPlan* plan);

// A Pearson pass's rows of a block (count stored rows of the plan's width, under a plan
// likPlanBlockRuns made for the worker's Pearson pass, or moved onto packed rows by
// likMoveBlockPlan) from the first on, for as long as they are ordinary: their terms,
// summed, added to the workspace's pearsonPart once at the end; the number taken. A row
// that is not ordinary ends the run having added nothing, for the worker to evaluate
// the general way (engPearsonTerm): besides likBlockMeans', a negative levelized
// response, an expected response, variance, M or V that is missing or not finite, a V
// of 0 and a term that is not finite. Allocates nothing.
int64_t likBlockPearsonRuns(WorkerContext* worker, const void* plan, const uint8_t* rows, int64_t count);
// Bytes of the Pearson walk's columns, which it takes from the region of the row kernel's
// block columns (likBlockColumnBytes allows for them).
int64_t likPearsonColumnBytes();
