// What a run of plain rows fixes for all its rows, what it sums, and the two builds of
// its kernel (see common/processor_variants.h): the generic one takes the rows one at a
// time in plain scalar code; the full one takes four at once with vector exponentials and
// logarithms, and a row at a time where a group of four is not all ordinary. For the
// files of the runs alone; the likelihood's interface is likelihood/likelihood.h.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/processor_variants.h"
#include "likelihood/densities.h"
#include "likelihood/mixture_sum.h"

struct ModelRecord;
struct ThreadWorkspace;
struct WorkerContext;

// Components and gradient sums a run keeps in its own locals.
inline constexpr int32_t LIK_RUN_COMPONENTS = 16;
inline constexpr int32_t LIK_RUN_SUMS = 256;
// Design values a packed effect-level row holds at most: a worker keeps its packed rows
// in memory, and an expanded design of many more would make them many times its stored
// rows (a value per effect).
inline constexpr int32_t LIK_RUN_LEVEL_COLUMNS = 32;
// Category blocks (components times categories but the last) a category run keeps.
inline constexpr int32_t LIK_RUN_CATEGORY_BLOCKS = 64;

// Where a component's values sit in a stored row and what it fixes for the pass.
struct LikRunComponent {
    const double* beta;  // its coefficients in the parameter vector
    int64_t xAt;         // byte offset of its design values in a row (those after the leading ones)
    int64_t validAt;     // byte offset of its model's validity mark; -1: the rows carry none
    int64_t offsetAt = -1;  // byte offset of its model's offset in a row, added to x . beta; -1: none
    int32_t meanParams;
    int32_t leadingOnes;  // 1 when its first design value is 1 in every row and not in the row, else 0
    int32_t sumAt;        // its mean sums, then its scale sum, in LikRunSums::gradient
    double phi;
    double lgPhi;         // lg(phi), the pass's
    double precision;     // 1 / phi
    double logPrior;      // lg(pi_k), the pass's
    double inversePrior;  // 1 / pi_k (0 for pi_k = 0)
    double prior;         // pi_k
    double logGammaShape;  // lgamma, psi and psi' of the shape at weight 1, the pass's: the
    double digammaShape;   // gamma's phi; the negative binomial's k = 1 / phi (lgamma and,
    double trigammaShape;  // in a Hessian pass, psi'); the beta's lgamma and psi' of phi
    double unitTerm;       // the t's lg(nu phi), the generalized Poisson's e^-phi, the pass's;
                           // the uniform's log density
    // A point mass (a constant statement's component): no design values (xAt -1,
    // meanParams 0), log density 0 where |y - constant| < epsilon, else logZero.
    bool pointMass = false;
    double constant = 0.0;
};

// The families whose rows go in runs: normal regressions on the identity link, and the
// count and binary regressions on their canonical links (Poisson on the log link,
// binomial and binary on the logit link), which have no scale; the same count and binary
// regressions on other links, and zero-truncated Poisson, geometric and exponential
// regressions, go through their link (LikRunPlan::throughLink); gamma, inverse Gaussian, Weibull and negative
// binomial regressions on the log link (and through every other link of likRunLink), lognormal regressions and normal regressions off the
// identity link (LIK_RUN_LINKED_NORMAL), each with a scale per component
// (row_runs_scaled.cpp); t, folded normal, beta, generalized Poisson
// and beta-binomial regressions, each with a scale per component
// (row_runs_continuous.cpp); the truncated families (row_runs_truncated.cpp); mixtures
// of uniform components, without parameters (row_runs_uniform.cpp).
enum LikRunFamily : int32_t {
    LIK_RUN_NORMAL,
    LIK_RUN_POISSON,
    LIK_RUN_BINOMIAL,
    LIK_RUN_BINARY,
    LIK_RUN_GEOMETRIC,
    LIK_RUN_EXPONENTIAL,
    LIK_RUN_GAMMA,
    LIK_RUN_INVERSE_GAUSSIAN,
    LIK_RUN_WEIBULL,
    LIK_RUN_LOGNORMAL,
    LIK_RUN_NEGATIVE_BINOMIAL,
    LIK_RUN_TRUNCATED_POISSON,
    LIK_RUN_T,
    LIK_RUN_FOLDED_NORMAL,
    LIK_RUN_BETA,
    LIK_RUN_GENERALIZED_POISSON,
    LIK_RUN_BETA_BINOMIAL,
    LIK_RUN_MULTINOMIAL,
    LIK_RUN_DIRICHLET_MULTINOMIAL,
    LIK_RUN_BINOMIAL_CLUSTER,
    LIK_RUN_MULTINOMIAL_CLUSTER,
    LIK_RUN_TRUNCATED_NORMAL,
    LIK_RUN_TRUNCATED_LOGNORMAL,
    LIK_RUN_TRUNCATED_EXPONENTIAL,
    LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL,
    LIK_RUN_LINKED_NORMAL,
    LIK_RUN_UNIFORM,
};

// Whether a family's components have a block per response category but the last
// (row_runs_categories.cpp): multinomial and Dirichlet-multinomial regressions on the
// generalized logit or the cumulative logit.
inline bool likCategoryFamily(LikRunFamily family)
{
    return family == LIK_RUN_MULTINOMIAL || family == LIK_RUN_DIRICHLET_MULTINOMIAL;
}

// Whether a family's rows are those of the normal kernel, with a scale per component.
inline bool likGaussianFamily(LikRunFamily family)
{
    return family == LIK_RUN_NORMAL;
}

// Whether a family has a scale per component, whose gradient sum follows the
// component's mean sums: the normal family and those of row_runs_scaled.cpp.
inline bool likScaledFamily(LikRunFamily family)
{
    return family == LIK_RUN_NORMAL || family == LIK_RUN_GAMMA || family == LIK_RUN_INVERSE_GAUSSIAN ||
           family == LIK_RUN_WEIBULL || family == LIK_RUN_LOGNORMAL || family == LIK_RUN_NEGATIVE_BINOMIAL ||
           family == LIK_RUN_T || family == LIK_RUN_FOLDED_NORMAL || family == LIK_RUN_BETA ||
           family == LIK_RUN_GENERALIZED_POISSON || family == LIK_RUN_BETA_BINOMIAL ||
           family == LIK_RUN_TRUNCATED_NORMAL || family == LIK_RUN_TRUNCATED_LOGNORMAL ||
           family == LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL || family == LIK_RUN_LINKED_NORMAL;
}

// Whether a family's rows go through the kernels of row_run_truncated_kernels.cpp:
// truncated normal and lognormal regressions (each with a scale per component) and
// truncated exponential regressions (without one), within the statement's bounds, and
// zero-truncated negative binomial regressions (with a scale per component), each on the
// links of likRunLink.
// Whether two doubles hold the same bits (two missing values of one kind compare equal):
// how the plans tell that two components share a window or a power.
inline bool likSameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool likTruncatedFamily(LikRunFamily family)
{
    return family == LIK_RUN_TRUNCATED_NORMAL || family == LIK_RUN_TRUNCATED_LOGNORMAL ||
           family == LIK_RUN_TRUNCATED_EXPONENTIAL || family == LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL;
}

// Whether a family's rows go through the kernels of row_run_continuous_kernels.cpp: t,
// folded normal, beta, generalized Poisson and beta-binomial regressions on the links of
// likRunLink, each with a scale per component.
inline bool likContinuousFamily(LikRunFamily family)
{
    return family == LIK_RUN_T || family == LIK_RUN_FOLDED_NORMAL || family == LIK_RUN_BETA ||
           family == LIK_RUN_GENERALIZED_POISSON || family == LIK_RUN_BETA_BINOMIAL;
}

// A run whose mixing probabilities have covariates (the probability model's design
// values in each row): logit j's predictor z . gamma_j read as a component's design
// values are, logit[j] holding gamma_j and where z lies; the logistic of two components
// (or another link of theirs) or the generalized logits of more, lg(pi_k) and, in a
// gradient pass, the probability model's sums (row_runs_mixing.cpp).
struct LikRunMixing {
    bool byRow = false;
    bool logistic = false;    // the logit link (two components), or the generalized logits
    uint32_t link = 0;        // two components' own link otherwise, and its power
    double power = 0.0;
    const ModelRecord* model = nullptr;
    int32_t sumAt = 0;        // logit j's gradient sums at sumAt + j * its design values
    int32_t parameterAt = 0;  // logit j's parameters at parameterAt + j * its design values
    LikRunComponent logit[LIK_RUN_COMPONENTS - 1];
};

// What a run fixes for all its rows.
struct LikRunPlan {
    LikRunFamily family = LIK_RUN_NORMAL;
    int32_t K = 0;
    int32_t sums = 0;          // gradient sums in use
    int64_t yAt = 0;
    int64_t weightAt = -1;     // -1: no weight in the rows
    int64_t frequencyAt = -1;  // -1: no frequency in the rows
    int64_t trialsAt = -1;     // -1: one trial per row (binomial)
    // The effect-level row mode (a single component): the stored rows hold the design
    // columns of the effects' levels, which only packed rows expand into design values
    // (LikRunPacking); a run over stored rows takes none of them.
    bool effectLevels = false;
    // The row's component bound (likComponentOfBound): a row known to come from
    // component c counts lg(pi_c) + log f_c alone; -1: every row is left to the mixture.
    int64_t componentAt = -1;
    bool withConstant = false;  // the count families' log y! or log binomial coefficient (the
                                // negative binomial's too), the gamma's lg y, the inverse
                                // Gaussian's (3 log y + log 2 pi) / 2
    bool gradient = false;
    bool hessian = false;             // a Hessian pass: also the sums of LikHessianRunSums
    bool twoComponentMixing = false;  // K = 2 with both priors positive: the 1 / pi_k form
    bool unitRowsFit = false;  // every variance phi_k is above the optimizer's tolerance
    double jacobian = 0.0;     // dpi_0/deta of the two-component form
    double epsilon = 0.0;
    double logEpsilon = 0.0;   // log epsilon, where lg continues the logarithm
    double optimizerTolerance = 0.0;
    // A scale-free family on a link other than its canonical one, a scaled family
    // other than the lognormal and normal off the log link, the lognormal and normal off
    // the identity link: each component's mean
    // mu = h(eta) and its derivatives dmu/deta, d2mu/deta2 by the link code and power
    // (a power below epsilon in magnitude taken as the log link), and its log density
    // and derivatives by mu through the blocks' density case (the scaled families'
    // through their own kernels).
    bool throughLink = false;
    uint32_t link = 0;
    double linkPower = 0.0;
    const ModelRecord* linkModel = nullptr;  // the first block's model: its link and power
    double logZero = 0.0;
    LikDensityCase densityCase = nullptr;
    // The families of likPlanContinuousRun take their link (and the beta-binomial's rows
    // and the generic build's folded normal rows their density case) from the fields
    // above as well: the identity, log and logit links in place, the others throughLink.
    // The t's degrees of freedom nu and lgamma((nu + 1) / 2) - lgamma(nu / 2),
    // the pass's.
    double degrees = 0.0;
    double tConstant = 0.0;
    LikRunComponent c[LIK_RUN_COMPONENTS];
    // The category families: m categories, whose counts fill responseSlots consecutive
    // response slots from yAt (m - 1 with a trials column at trialsAt, else m), and
    // K (m - 1) category blocks in block, component after component, each with its own
    // design values and mean sums; c[k] keeps component k's prior terms, its validity
    // mark and, for the Dirichlet-multinomial, its precision and the place of its scale
    // sum (sumAt). Their probabilities follow `link`: the softmax against the last
    // category (LINK_LOGIT) or differences of successive logistics (LINK_CUMULATIVE_LOGIT).
    int32_t categories = 0;
    int32_t responseSlots = 1;
    int32_t blocks = 0;
    LikRunComponent block[LIK_RUN_CATEGORY_BLOCKS];
    LikRunMixing mixing;  // mixing probabilities of each row (byRow), else the pass's
    // Point masses among the components (LikRunComponent::pointMass); with a continuous
    // response family, a row on one of them, where the general path gives the response
    // components logZero, is not ordinary for a run.
    int32_t pointMasses = 0;
    bool continuousResponse = false;
};

// The component a stored row is known to come from (its component bound at componentAt,
// likComponentOfBound), or -1 where the mixture decides or the rows carry no bound.
inline int32_t likRunKnownComponent(const LikRunPlan& plan, const uint8_t* row)
{
    if (plan.componentAt < 0) return -1;
    double bound;
    std::memcpy(&bound, row + plan.componentAt, sizeof bound);
    return likComponentOfBound(bound, plan.K);
}

// Whether any of a plan's components adds its model's offset in each row to x . beta
// (components of several model statements may differ in it).
inline bool likRunOffsets(const LikRunPlan& plan)
{
    for (int32_t k = 0; k < plan.K && k < LIK_RUN_COMPONENTS; ++k)
        if (plan.c[k].offsetAt >= 0) return true;
    return false;
}

// The entries of a plan that read design values from a row: its category blocks for the
// category families, else its components.
inline int32_t likRunDesignCount(const LikRunPlan& plan)
{
    return plan.categories ? plan.blocks : plan.K;
}
inline LikRunComponent* likRunDesigns(LikRunPlan& plan)
{
    return plan.categories ? plan.block : plan.c;
}
inline const LikRunComponent* likRunDesigns(const LikRunPlan& plan)
{
    return plan.categories ? plan.block : plan.c;
}

// A run's sums: what its rows add (the objective's decrease, each component's log
// density, each gradient sum's increment, each logit's mixing coefficient).
// Its arrays (and LikRunRow's and LikHessianRunSums') are not filled on construction: a
// run zeroes the entries its plan uses as it starts (its K components, its category
// blocks, its gradient sums, its Hessian's pairs), so that a run of a few rows does not
// pay for clearing some kilobytes.
struct LikRunSums {
    double objective = 0.0;
    double componentLogLik[LIK_RUN_COMPONENTS];
    double gradient[LIK_RUN_SUMS];
    double mixing[LIK_RUN_COMPONENTS];
};

// Zeroes the entries of sums that a run of the plan adds to: its objective, its K
// components' log likelihoods and mixing sums and its gradient sums.
inline void likClearRunSums(const LikRunPlan& plan, LikRunSums* sums)
{
    sums->objective = 0.0;
    std::fill_n(sums->componentLogLik, plan.K, 0.0);
    std::fill_n(sums->gradient, plan.sums, 0.0);
    std::fill_n(sums->mixing, plan.K, 0.0);
}

// The values the last row of a run leaves, as the general path leaves them.
struct LikRunRow {
    int32_t top = 0;
    double sigma = 0.0;
    double logLik = 0.0;
    double weighted = 0.0;
    // By component, or for the category families by category block.
    double eta[LIK_RUN_CATEGORY_BLOCKS];
    double d1[LIK_RUN_CATEGORY_BLOCKS];
    double dPhi[LIK_RUN_COMPONENTS];
    double d2[LIK_RUN_COMPONENTS];    // the other families' d2 l_k / deta^2
    double mean[LIK_RUN_CATEGORY_BLOCKS];  // the means h(eta), the category probabilities
    double dPhiPhi[LIK_RUN_COMPONENTS];  // the scaled families' second derivatives (Hessian runs):
    double dMuPhi[LIK_RUN_COMPONENTS];   // scale twice, predictor and scale
    double location[LIK_RUN_COMPONENTS];  // the binomial cluster's success probability q
    double cluster[LIK_RUN_COMPONENTS];   // and d log f_k / d pi_0 (gradient runs)
};

// The parameters a Hessian run keeps the packed lower triangle of in its own locals.
inline constexpr int32_t LIK_RUN_HESSIAN_PARAMETERS = 24;
inline constexpr int32_t LIK_RUN_HESSIAN_ELEMENTS = LIK_RUN_HESSIAN_PARAMETERS * (LIK_RUN_HESSIAN_PARAMETERS + 1) / 2;

// What an element of the Hessian of a mixture of normal regressions is made of: two
// parameters of one component (their block's second derivative is that of two means,
// a mean and the scale, or the scale twice), of two components, a logit and a
// component's parameter, two logits; an element that is 0 in every row is left out.
enum LikRunPairKind : int32_t {
    LIK_PAIR_MEANS,
    LIK_PAIR_MEAN_SCALE,
    LIK_PAIR_SCALES,
    LIK_PAIR_COMPONENTS,
    LIK_PAIR_LOGIT_COMPONENT,
    LIK_PAIR_LOGITS,
};

// A parameter of a Hessian run: a mean parameter (its design position), a component's
// scale or a logit (its constant design factor).
enum LikRunParameterKind : int32_t { LIK_PARAMETER_MEAN, LIK_PARAMETER_SCALE, LIK_PARAMETER_LOGIT };
struct LikRunParameter {
    LikRunParameterKind kind = LIK_PARAMETER_MEAN;
    int32_t component = 0;  // its component (a logit: its logit j)
    int32_t at = 0;         // a mean parameter's design value: at LikRunComponent::sumAt + its position;
                            // a logit of rowFactor: its position in the probability model's design
    double factor = 1.0;    // a logit's design factor
    bool rowFactor = false;  // a logit whose design factor is the row's own value (LikRunMixing::byRow)
};

// An element of the packed triangle that a Hessian run sums, at element: parameters a
// and b of the plan (a logit first, with a component's parameter); delta_ji of their
// logit j and logit or component i, and the constant pi_j (delta_ji - pi_i) of two logits
// (under constant mixing; with covariates each row's own, as are J, h2 and the priors).
struct LikRunPair {
    LikRunPairKind kind = LIK_PAIR_MEANS;
    int32_t a = 0, b = 0;
    int32_t element = 0;
    double delta = 0.0;
    double prior = 0.0;
};

// What a Hessian run fixes for its rows besides its LikRunPlan (a gradient plan of the
// normal family): its parameters, the elements it sums and the mixing's derivatives.
struct LikHessianRunPlan {
    int32_t parameters = 0;
    int32_t pairs = 0;
    double J = 0.0;        // dpi_0/deta and d2pi_0/deta2 of the two-component form
    double h2 = 0.0;
    double inversePriorSum = 0.0;  // 1 / pi_0 + 1 / pi_1 of the two-component form
    LikRunParameter parameter[LIK_RUN_HESSIAN_PARAMETERS];
    LikRunPair pair[LIK_RUN_HESSIAN_ELEMENTS];
};

// A Hessian run's sums: for each pair of its plan, the sum over its rows of
// nu d2l/dtheta_a dtheta_b, which the pass's Hessian (that of the objective) takes off.
struct LikHessianRunSums {
    double element[LIK_RUN_HESSIAN_ELEMENTS];
};

// The link a run takes a family's rows through, into *runs: the model's link, a power
// link whose power is below epsilon in magnitude taken as the log link (as the link
// functions take it), and for every family of a single response a cumulative link as
// its ordinary counterpart (whose formulas the link functions give it). False for a
// link whose rows go one at a time:
//   every family of a single response (the         identity, log, logit, probit,
//   count, binary, scaled, continuous and           complementary log-log, log-log,
//   truncated families)                             power, reciprocal, reciprocal square
//                                                   and the four cumulative codes
//                                                   (the normal's rows off the identity
//                                                   link in LIK_RUN_LINKED_NORMAL runs)
//   multinomial, Dirichlet-multinomial              logit (the generalized logit),
//                                                   cumulative logit
//   binomial cluster, multinomial cluster           logit
// A mean a link gives outside the family's range (a probability of 1 or more, a
// negative count mean) ends a run at its row, and the general path takes it. Each plan
// takes its family's canonical link in place and refuses what its kernels cannot do.
bool likRunLink(LikRunFamily family, uint32_t link, double power, double epsilon, uint32_t* runs);

// Whether the worker's prepared pass is an objective or gradient pass over a mixture of
// K regressions (K = 1: a single one) of one multinomial or Dirichlet-multinomial model
// on the generalized or the cumulative logit, its response the counts of its
// categories, with constant mixing (nothing else of the pass: no known components,
// offsets, point masses or row dumps).
bool likCategoryPass(const WorkerContext* worker);

// Whether the worker's prepared pass is an objective or gradient pass over the binomial
// cluster model (two components sharing one regression, whose success probabilities
// depend on the first mixing probability, both positive), with constant mixing and
// nothing else of the pass, as for likCategoryPass.
bool likBinomialClusterPass(const WorkerContext* worker);

// The plan of such a pass over stored rows of width bytes (row_runs_categories.cpp): its
// two components, on the model's link (plan->linkModel), with the trials when the rows
// have them; false when a slot lies outside the rows.
bool likPlanBinomialClusterRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan);

// Whether the worker's prepared pass is an objective or gradient pass over the
// multinomial cluster model on the logit link (K components, one per category, sharing
// one regression rho = h(eta), component c giving category k the probability
// (1 - rho) pi_k + rho [k = c]), its response the counts of its K categories, with
// constant mixing and nothing else of the pass, as for likCategoryPass.
bool likMultinomialClusterPass(const WorkerContext* worker);

// The plan of such a pass over stored rows of width bytes (row_runs_categories.cpp): its
// K components (each one's own design values and mean sums in c), the counts in
// responseSlots slots (K - 1 and the trials, or K); false when a slot lies outside the
// rows or the components or sums exceed what a run keeps.
bool likPlanMultinomialClusterRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan);

// The designs of the worker's first n blocks (of one model) in stored rows of width
// bytes into designs (row_runs_categories.cpp): each one's coefficients, design values,
// the model's validity mark and its mean sums from *sums on; false when a slot lies
// outside the rows or the sums exceed what a run keeps.
bool likPlaceCategoryDesigns(const WorkerContext* worker, int64_t width, int32_t n, LikRunComponent* designs,
                             int32_t* sums);

// The plan of such a pass over stored rows of width bytes (row_runs_categories.cpp), its
// link in plan->link: false when a slot lies outside the rows, the blocks or sums exceed
// what a run keeps, or a Dirichlet-multinomial precision is not finite and positive.
bool likPlanCategoryRun(const WorkerContext* worker, int64_t width, LikRunPlan* plan);

// The end of a category run whose objective, component log likelihoods and last row's
// mixture values the workspace has taken: leaves its last row's values in the category
// blocks, as the general path leaves them, and adds its gradient sums.
void likEndCategoryRun(WorkerContext* worker, const LikRunPlan& plan, const LikRunSums& sums, const LikRunRow& last);
// The binomial cluster's outputs of a run's last row in its two blocks: each one's
// success probability (location) and its derivative by pi_0 (clusterScratch, zero after
// an objective run).
void likEndBinomialClusterRun(WorkerContext* worker, const LikRunRow& last);
// The multinomial cluster's outputs after an objective run: every block's
// clusterScratch and clusterK zero, as the general path leaves them (a gradient run's
// rows leave their own in the blocks and the workspace's posterior, as the general path
// does).
void likEndMultinomialClusterRun(WorkerContext* worker, const LikRunPlan& plan);

// The plan's slots of the row's values in stored rows of width bytes (its response's
// responseSlots slots, weight, frequency and, with trials, the trials), and what the
// pass fixes for every plan: epsilon and its logarithm, the two-component mixing form
// and its Jacobian; plan->K set. False when a slot lies outside the rows.
bool likPlaceRowSlots(const WorkerContext* worker, int64_t width, bool trials, LikRunPlan* plan);

// The place of a model's offset in stored rows of width bytes into c->offsetAt: -1 when
// the rows carry no offsets or the model has no offset variable (its slot holds 0 in
// every row); false when the slot lies outside the rows.
bool likPlaceOffset(const WorkerContext* worker, const ModelRecord* model, int64_t width, LikRunComponent* c);

// The byte offset of a slot of the worker's row buffer in a stored row, -1 for no slot;
// whether n doubles at offset lie inside a stored row of width bytes.
int64_t likRowOffset(const WorkerContext* worker, const void* slot);
bool likInsideRow(int64_t offset, int64_t n, int64_t width);

// The packing of the slots a plan's runs read from stored rows of storedWidth bytes (its
// response, weight, frequency, trials and design values, each component's validity mark
// and a design's leading one, checked as rows are packed; see likRunPacking), for the
// plan's components, which are the worker's first blocks; false when they do not fit.
struct LikRunPacking;
bool likPackingOfPlan(const WorkerContext* worker, const LikRunPlan& plan, int64_t storedWidth, LikRunPacking* packing);
// The plan's offsets moved into rows packed by packing; false when one of its slots is
// neither packed nor checked as the rows were packed.
bool likMovePlan(const LikRunPacking& packing, LikRunPlan* plan);

// The rows of a block (count rows of width bytes) from the first on, for as long as they
// are ordinary, into sums and last; the workspace's logDensity, logJoint and relWeight
// hold the last row's values. Gives the number of rows taken. likCategoryRunRows takes
// those of likPlanCategoryRun (their last row's values by category block in last's eta,
// mean and d1, by component in dPhi) and those of likPlanBinomialClusterRun and
// likPlanMultinomialClusterRun.
#define LIK_RUN_VARIANT_FUNCTIONS                                                                              \
    int64_t likCategoryRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, \
                               int64_t width, LikRunSums* sums, LikRunRow* last);

namespace generic {
LIK_RUN_VARIANT_FUNCTIONS
}
namespace full {
LIK_RUN_VARIANT_FUNCTIONS
}
#undef LIK_RUN_VARIANT_FUNCTIONS
