// The response distributions: one row per DistributionCode (1 to 30) with every
// property the model set, the data intake and the likelihood read. A property of a
// distribution is read here and nowhere else; what a model statement gives for itself
// (truncation bounds, degrees of freedom, uniform bounds, the constant) stays with the
// statement.
#pragma once
#include <cstdint>

#include "host/model_spec.h"
#include "host/status.h"

// The kind of response a distribution describes.
enum ResponseKind : uint8_t {
    RESPONSE_NONE = 0,    // not a distribution code (or not determined yet)
    RESPONSE_CONTINUOUS,  // a real value
    RESPONSE_COUNT,       // a count or an event of a fixed number of trials
    RESPONSE_CATEGORY,    // a vector of category counts (the multinomial family)
    RESPONSE_CONSTANT,    // one known value
};

// The variance function of a distribution: which closed form gives the variance of the
// response under one component (likVariance). Codes that share a form share a value.
enum VarianceForm : uint8_t {
    VARIANCE_SCALE = 0,             // phi, 1 without a scale
    VARIANCE_MEAN,                  // E
    VARIANCE_BINOMIAL,              // E(1 - E), divided by the trials
    VARIANCE_BERNOULLI,             // E(1 - E)
    VARIANCE_GAMMA,                 // E^2 / phi
    VARIANCE_INVERSE_GAUSSIAN,      // E^3 phi
    VARIANCE_NEGATIVE_BINOMIAL,     // E + phi E^2
    VARIANCE_GEOMETRIC,             // E + E^2
    VARIANCE_EXPONENTIAL,           // E^2
    VARIANCE_LOGNORMAL,             // E^2 (e^phi - 1)
    VARIANCE_BETA,                  // E(1 - E) / (1 + phi)
    VARIANCE_MULTINOMIAL,           // packed covariance of the category proportions
    VARIANCE_GENERALIZED_POISSON,   // E e^(2 phi)
    VARIANCE_ZERO,                  // 0
    VARIANCE_UNIFORM,               // (upper - lower)^2 / 12
    VARIANCE_TRUNCATED_NORMAL,
    VARIANCE_TRUNCATED_POISSON,     // E(1 - E e^-mu)
    VARIANCE_TRUNCATED_NEGATIVE_BINOMIAL,  // E(1 + mu + mu phi - E)
    VARIANCE_BETA_BINOMIAL,
    VARIANCE_T,                     // nu / (nu - 2) phi
    VARIANCE_WEIBULL,               // Gamma(2 phi + 1) mu^2 - E^2
    VARIANCE_FOLDED_NORMAL,         // mu^2 + phi - E^2
    VARIANCE_TRUNCATED_EXPONENTIAL,
    VARIANCE_TRUNCATED_LOGNORMAL,
    VARIANCE_DIRICHLET_MULTINOMIAL,
    VARIANCE_UNDEFINED,             // no variance function: the missing value
};

// How a Bayesian analysis can sample a model of the distribution.
enum BayesSampling : uint8_t {
    BAYES_NOT_AVAILABLE = 0,
    BAYES_METROPOLIS,   // Metropolis sampling only
    BAYES_GIBBS_DENSITY,  // also Gibbs sampling of a density-estimation or homogeneous mixture
    BAYES_GIBBS,        // Gibbs sampling of every model type that allows it
};

// The parameters that observations of a single trial each leave out of the likelihood,
// which a model of the distribution needs an observation of two or more trials to
// estimate: a cluster's shared probability (its mean parameters; one trial takes the
// category of the mixing probabilities alone) or an overdispersed count's scale (one
// trial is a Bernoulli or categorical draw of the mean).
enum SingleTrialGap : uint8_t {
    SINGLE_TRIAL_NO_GAP = 0,
    SINGLE_TRIAL_NO_MEANS,
    SINGLE_TRIAL_NO_SCALE,
};

struct DistributionInfo {
    uint32_t code;         // the DistributionCode of the row; 0 for the row of an unknown code
    const char* name;      // the English name of the code, as its display label reads
    uint32_t label;        // message number of the display label, 0 for none
    ResponseKind response;
    ResponseSupport support;  // where a response lies (distSupport)
    uint8_t hasScale;      // the distribution has a scale parameter
    uint8_t glmFamily;     // a generalized linear model of its own
    uint8_t usesTrials;    // reads the trials variable when the data have one
    uint8_t cluster;       // the components share all parameters (cluster distributions)
    uint8_t categoryBlocks;  // one component block per response category but the last
    uint8_t truncated;     // the statement's truncation bounds apply (distTruncated)
    uint8_t withoutEffects;  // a design without effects is allowed
    uint8_t hasLogDensity; // the likelihood can evaluate it
    uint8_t priorOnly;     // names a prior distribution, never a response
    SingleTrialGap singleTrialGap;  // what observations of one trial cannot estimate
    BayesSampling bayes;
    uint32_t defaultLink;  // the LinkCode a model of the distribution takes when it names none
    LinkSet allowedLinks;  // the links the likelihood can evaluate for it (distAllowedLinks)
    VarianceForm variance;
    // What the parameters of a component are, as the likelihood fits them (their catalog
    // names, message numbers; 0 for none): the mean parameter mu, the inverse link of the
    // linear predictor, as the plots' labels show it, and the scale parameter phi, as
    // the tables label it (the variance of a normal, the shape of a gamma, ...).
    uint32_t meanName;
    uint32_t scaleName;
    // The power of the response's unit in the scale parameter: 2 for a variance in the
    // response's units squared, -1 for the inverse Gaussian's dispersion (its variance is
    // E^3 phi), 0 for a scale without units. A floor or threshold on the scale is one in
    // the response's own units only times that power of the response's spread
    // (engScaleUnit, engine/models.h).
    int8_t scaleUnitPower;
};

inline constexpr uint32_t DIST_FIRST_CODE = DIST_NORMAL;
inline constexpr uint32_t DIST_LAST_CODE = DIST_DIRICHLET_MULTINOMIAL;

// The row of a distribution code; every code outside 1 to 30 (the undetermined 99
// among them) gives the row of code 0, whose every property is absent. Never null.
const DistributionInfo* engDistribution(uint32_t code);

// The catalog status of a distribution code's display label; 0 for a code without one.
uint32_t engDistributionLabel(uint32_t code);

// Whether the code's log density at a row of weight w is w times its log density at
// weight 1: the weight counts the observation as a frequency would (the Poisson, the
// binomial and binary, the truncated Poisson, the beta-binomial, the Weibull, the
// multinomial and Dirichlet-multinomial; the clusters, whose weight the mixture
// applies). Otherwise the weight enters the density as a precision or a shape (the
// normal's variance phi / w, say), or not at all (the uniform, the constant), and the
// code's density at any weight is a density.
bool engWeightMultipliesLogDensity(uint32_t code);

// The response is discrete: a count or a vector of category counts.
inline bool engIsDiscreteResponse(const DistributionInfo* d)
{
    return d->response == RESPONSE_COUNT || d->response == RESPONSE_CATEGORY;
}

// The scale is a variance: of the component (normal, t), or of the normal it truncates
// or folds; a component whose variance falls towards 0 narrows onto its mean.
inline bool engScaleIsVariance(const DistributionInfo* d)
{
    return d->hasScale && d->scaleUnitPower == 2;
}

// The link code is among the links the distribution allows.
inline bool engLinkAllowed(const DistributionInfo* d, uint32_t link)
{
    return (d->allowedLinks & linkBit(link)) != 0;
}

// ---------------------------------------------------------------------------
// The density slots of a distribution code: how the likelihood evaluates a response of
// the code under one component. The engine declares them and keeps no formula of its
// own; the likelihood fills them (the table of kernels installs them, engine/tasks.h),
// so that every reader of the table finds each density's one formula through its code.
//
// - scalar: the log density of one response and its derivatives (the general path's
//   case of the code; its arguments and value are the likelihood's DensityArgs and
//   DensityValue). Null for a code whose response needs the whole component (the
//   category and cluster codes) or that has no log density.
// - logConstant: a row's parameter-free term of the log density (DensityArgs::withConstant)
//   as the code's formula takes it (before the weight where the code multiplies its log
//   density by it). It reads the row's response, trials and weight alone, so that a caller
//   can work it out once per row and hand a column of it to the array case
//   (DensityColumn::constant). Null where the code has none that its array case reads.
// - variance: the variance of a response under one component (the form of the row's
//   VarianceForm), as the likelihood's likVariance forms it.
// - array: the scalar case over a column of rows (DensityColumn), never null where
//   scalar is not: a loop over the scalar case unless the likelihood has a faster form.
struct DensityArgs;
struct DensityValue;
struct ModelRecord;

using DensityScalarCase = Status (*)(const DensityArgs& a, DensityValue* v);
using DensityLogConstant = double (*)(const DensityArgs& a);
using DensityVariance = void (*)(const ModelRecord* model, double* out, const double* mean, const double* location,
                                 const double* scale, const double* trials, const double* total, double epsilon);

// The rows of one component in a block of rows, as an array case reads and writes them:
// count rows, their responses, trials and weights (n and w may be null: 1 in every row),
// means and, where the caller has them, log constants (the logConstant slot's at each
// row; null: the case works them out); out, per row, the log density, its derivative by the mean (by the linear
// predictor where the case gives that, byEta) and by the scale, and a mark that is 1 for
// a row the case failed on or found outside the support (its values then undefined). At
// order 2 (DensityArgs::order) also the second derivatives: by the mean twice (by the
// predictor where byEta), by the mean and the scale, by the scale twice; their columns
// are null below order 2.
struct DensityColumn {
    int32_t count = 0;
    const double* y = nullptr;
    const double* n = nullptr;
    const double* w = nullptr;
    const double* mu = nullptr;
    const double* constant = nullptr;
    double* logDensity = nullptr;
    double* dMu = nullptr;
    double* dPhi = nullptr;
    double* dMuMu = nullptr;
    double* dMuPhi = nullptr;
    double* dPhiPhi = nullptr;
    uint8_t* irregular = nullptr;
    bool byEta = false;
};
// The array case: `common` holds what every row shares (the component's scale and its
// logarithm, the statement, the order, the tolerances); y, n, w and mu are the column's.
using DensityArrayCase = void (*)(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows);

struct DensitySlots {
    DensityScalarCase scalar = nullptr;
    DensityLogConstant logConstant = nullptr;
    DensityVariance variance = nullptr;
    DensityArrayCase array = nullptr;
};

// The slots of a distribution code as the installed table of kernels gives them; every
// slot null for a code outside 1 to 30 and before any are installed. Never null.
const DensitySlots* engDensitySlots(uint32_t code);
