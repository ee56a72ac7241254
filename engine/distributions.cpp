/*
 * Describes each distribution by one constant row and answers questions about a distribution from
 * its code. The table is built at compile time, partly from facts written in the row and partly
 * from the dist functions of the code, and static assertions check that a code can serve directly
 * as its index. The density functions are not in the table: they are fetched from the task kernels
 * at run time. A code outside the valid range gets the neutral row of code 0 or an empty set of
 * slots instead of a null pointer, so callers can read the result at once.
 */
#include "engine/distributions.h"

#include "catalog/messages.h"
#include "engine/tasks.h"

namespace {

// Shorthand for the response column of the table below.
constexpr ResponseKind C = RESPONSE_CONTINUOUS;
constexpr ResponseKind N = RESPONSE_COUNT;
constexpr ResponseKind Q = RESPONSE_CATEGORY;
constexpr ResponseKind K = RESPONSE_CONSTANT;

// The yes-or-no columns of a row, written by name.
enum RowFlag : uint32_t {
    // The values only have to be distinct bits: row() turns each into a separate byte of 0 or 1,
    // and bits 0, 2 and 5 carry no flag. A new flag needs its own line in row() as well, or
    // setting it has no effect.
    GLM = 1u << 1,
    CLUSTER = 1u << 3,
    CATEGORY_BLOCKS = 1u << 4,
    NO_EFFECTS_OK = 1u << 6,
    LOG_DENSITY = 1u << 7,
    PRIOR_ONLY = 1u << 8,
    // This and the next flag share one field, singleTrialGap. If a row set both, row() would take
    // the one for the means; no row does.
    SINGLE_TRIAL_MEANS = 1u << 9,  // SINGLE_TRIAL_NO_MEANS
    SINGLE_TRIAL_SCALE = 1u << 10,  // SINGLE_TRIAL_NO_SCALE
};

// The names of the parameters as fitted (distributions.h).
struct ParameterNames {
    // Message numbers, with 0 for a parameter that has no name, as in rows that leave the names
    // out.
    uint32_t mean = 0;
    uint32_t scale = 0;
};
// The power of the response's unit in the scale parameter (DistributionInfo::scaleUnitPower):
// the variance of the normal, the t (nu / (nu - 2) phi), the truncated and the folded
// normal is in the response's units squared; the inverse Gaussian's phi, whose variance
// is E^3 phi, in their inverse; the shapes, precisions, dispersions of counts and the
// variance of a logarithm have no units.
constexpr int8_t scaleUnitPower(uint32_t code)
{
    // Shows how the scale parameter follows a change of the response's unit. Going from metres to
    // centimetres multiplies the response by 100, hence a power of 2 multiplies the scale by 100 *
    // 100 = 10000, a power of -1 divides it by 100, and a power of 0 leaves it alone.
    switch (code) {
        case DIST_NORMAL:
        case DIST_TRUNCATED_NORMAL:
        case DIST_T:
        // The t's scale is not its variance, but the two differ only by a factor without units:
        // with nu = 4 the variance is 4 / 2 = 2 times phi, so the power is the same as the
        // normal's.
        case DIST_FOLDED_NORMAL: return 2;
        // The variance has the unit squared and E^3 the unit cubed, which leaves phi the power 2 -
        // 3 = -1.
        case DIST_INVERSE_GAUSSIAN: return -1;
        // Also the answer for codes without a scale parameter. The Truncated Lognormal belongs
        // here although its scale has the same name as the Truncated Normal's, because it is
        // measured on the logarithm.
        default: return 0;
    }
}

// Builds one table row. Whatever a dist function can tell from the code is taken from there and
// not passed in, so the table cannot disagree with those functions; the caller gives only what is
// left.
constexpr DistributionInfo row(uint32_t code, const char* name, uint32_t label, ResponseKind response,
                               uint32_t flags, BayesSampling bayes, VarianceForm variance, ParameterNames names = {})
{
    // Reduces a masked bit to 0 or 1: the bit of LOG_DENSITY is 128, and a plain cast of a bit
    // above 7, such as PRIOR_ONLY, to a byte would give 0.
    const auto flag = [flags](RowFlag f) -> uint8_t { return (flags & f) ? 1 : 0; };
    // Designated initializers have to follow the order in which DistributionInfo declares its
    // members, so moving a member there means moving its line here.
    return {.code = code,
            .name = name,
            .label = label,
            .response = response,
            .support = distSupport(code),
            .hasScale = distHasScale(code) ? uint8_t{1} : uint8_t{0},
            .glmFamily = flag(GLM),
            .usesTrials = distUsesTrials(code) ? uint8_t{1} : uint8_t{0},
            .cluster = flag(CLUSTER),
            .categoryBlocks = flag(CATEGORY_BLOCKS),
            .truncated = distTruncated(code) ? uint8_t{1} : uint8_t{0},
            .withoutEffects = flag(NO_EFFECTS_OK),
            .hasLogDensity = flag(LOG_DENSITY),
            .priorOnly = flag(PRIOR_ONLY),
            .singleTrialGap = (flags & SINGLE_TRIAL_MEANS)   ? SINGLE_TRIAL_NO_MEANS
                              : (flags & SINGLE_TRIAL_SCALE) ? SINGLE_TRIAL_NO_SCALE
                                                             : SINGLE_TRIAL_NO_GAP,
            .bayes = bayes,
            .defaultLink = distDefaultLink(code),
            .allowedLinks = distAllowedLinks(code),
            .variance = variance,
            .meanName = names.mean,
            .scaleName = names.scale,
            .scaleUnitPower = scaleUnitPower(code)};
}

// A prior-only code has no display label of a model. The default and the allowed links,
// the support, the truncation bounds, the use of a trials variable and the scale
// parameter come from distDefaultLink, distAllowedLinks, distSupport, distTruncated,
// distUsesTrials and distHasScale. Row: code, name, display-label message, response,
// flags, Bayesian sampling, variance form, and the names of its mean and scale
// parameters (the densities' parameterizations, in likelihood/continuous.cpp,
// counts.cpp, truncated.cpp and categories.cpp).
constexpr DistributionInfo kTable[] = {
    row(0, "", 0, RESPONSE_NONE, 0, BAYES_NOT_AVAILABLE, VARIANCE_SCALE),
    row(DIST_NORMAL, "Normal", 89, C,
        GLM | NO_EFFECTS_OK | LOG_DENSITY, BAYES_GIBBS, VARIANCE_SCALE, {VARNIX_Parm_Mean, VARNIX_Prior_Var}),
    row(DIST_POISSON, "Poisson", 90, N,
        GLM | LOG_DENSITY, BAYES_GIBBS_DENSITY, VARIANCE_MEAN, {VARNIX_Parm_Mean, 0}),
    row(DIST_BINOMIAL, "Binomial", 91, N,
        GLM | LOG_DENSITY, BAYES_GIBBS_DENSITY, VARIANCE_BINOMIAL, {VARNIX_Parm_SuccProb, 0}),
    row(DIST_BINARY, "Binary", 92, N,
        GLM | LOG_DENSITY, BAYES_GIBBS_DENSITY, VARIANCE_BERNOULLI, {VARNIX_Parm_SuccProb, 0}),
    row(DIST_GAMMA, "Gamma", 93, C,
        GLM | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_GAMMA, {VARNIX_Parm_Mean, VARNIX_Parm_Shape}),
    row(DIST_INVERSE_GAUSSIAN, "Inverse Gaussian", 94, C,
        GLM | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_INVERSE_GAUSSIAN,
        {VARNIX_Parm_Mean, VARNIX_Parm_Dispersion}),
    row(DIST_NEGATIVE_BINOMIAL, "Negative Binomial", 95, N,
        GLM | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_NEGATIVE_BINOMIAL,
        {VARNIX_Parm_Mean, VARNIX_Parm_Dispersion}),
    row(DIST_GEOMETRIC, "Geometric", 96, N,
        GLM | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_GEOMETRIC, {VARNIX_Parm_Mean, 0}),
    row(DIST_EXPONENTIAL, "Exponential", 97, C,
        GLM | LOG_DENSITY, BAYES_GIBBS_DENSITY, VARIANCE_EXPONENTIAL, {VARNIX_Parm_Mean, 0}),
    row(DIST_LOGNORMAL, "Lognormal", 98, C,
        NO_EFFECTS_OK | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_LOGNORMAL,
        {VARNIX_Parm_LogMean, VARNIX_Parm_LogVariance}),
    row(DIST_BETA, "Beta", 99, C,
        GLM | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_BETA, {VARNIX_Parm_Mean, VARNIX_Parm_Precision}),
    row(DIST_MULTINOMIAL, "Multinomial", 100, Q,
        CATEGORY_BLOCKS | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_MULTINOMIAL),
    row(DIST_GENERALIZED_POISSON, "Generalized Poisson", 101, N,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_GENERALIZED_POISSON, {VARNIX_Parm_Mean, VARNIX_Parm_Scale}),
    row(DIST_CONSTANT, "Constant", 102, K,
        LOG_DENSITY, BAYES_METROPOLIS, VARIANCE_ZERO),
    row(DIST_BINOMIAL_CLUSTER, "Binomial Cluster", 103, N,
        CLUSTER | NO_EFFECTS_OK | LOG_DENSITY | SINGLE_TRIAL_MEANS, BAYES_NOT_AVAILABLE, VARIANCE_BINOMIAL),
    row(DIST_UNIFORM, "Uniform", 104, C,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_UNIFORM),
    row(DIST_TRUNCATED_NORMAL, "Truncated Normal", 105, C,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_TRUNCATED_NORMAL,
        {VARNIX_Parm_Location, VARNIX_Parm_ScaleSquared}),
    row(DIST_TRUNCATED_POISSON, "Truncated Poisson", 106, N,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_TRUNCATED_POISSON, {VARNIX_Parm_UntruncatedMean, 0}),
    row(DIST_TRUNCATED_NEGATIVE_BINOMIAL, "Truncated Negative Binomial", 107, N,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_TRUNCATED_NEGATIVE_BINOMIAL,
        {VARNIX_Parm_UntruncatedMean, VARNIX_Parm_Dispersion}),
    row(DIST_BETA_BINOMIAL, "Beta-Binomial", 112, N,
        LOG_DENSITY | SINGLE_TRIAL_SCALE, BAYES_NOT_AVAILABLE, VARIANCE_BETA_BINOMIAL,
        {VARNIX_Parm_SuccProb, VARNIX_Parm_Precision}),
    row(DIST_T, "T", 113, C,
        NO_EFFECTS_OK | LOG_DENSITY, BAYES_GIBBS, VARIANCE_T, {VARNIX_Parm_Location, VARNIX_Parm_ScaleSquared}),
    row(DIST_WEIBULL, "Weibull", 114, C,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_WEIBULL, {VARNIX_Parm_Scale, VARNIX_Parm_InverseShape}),
    row(DIST_INVERSE_GAMMA, "Inverse Gamma", 0, C,
        PRIOR_ONLY, BAYES_NOT_AVAILABLE, VARIANCE_SCALE),
    row(DIST_FOLDED_NORMAL, "Folded Normal", 116, C,
        NO_EFFECTS_OK | LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_FOLDED_NORMAL,
        {VARNIX_Parm_Location, VARNIX_Parm_ScaleSquared}),
    row(DIST_TRUNCATED_EXPONENTIAL, "Truncated Exponential", 110, C,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_TRUNCATED_EXPONENTIAL, {VARNIX_Parm_UntruncatedMean, 0}),
    row(DIST_TRUNCATED_GAMMA, "Truncated Gamma", 111, C,
        0, BAYES_NOT_AVAILABLE, VARIANCE_UNDEFINED, {0, VARNIX_Parm_Scale}),
    row(DIST_TRUNCATED_LOGNORMAL, "Truncated Lognormal", 108, C,
        LOG_DENSITY, BAYES_NOT_AVAILABLE, VARIANCE_TRUNCATED_LOGNORMAL,
        {VARNIX_Parm_Location, VARNIX_Parm_ScaleSquared}),
    row(DIST_TRUNCATED_WEIBULL, "Truncated Weibull", 109, C,
        0, BAYES_NOT_AVAILABLE, VARIANCE_UNDEFINED, {0, VARNIX_Parm_Scale}),
    row(DIST_MULTINOMIAL_CLUSTER, "Multinomial Cluster", 117, Q,
        CLUSTER | LOG_DENSITY | SINGLE_TRIAL_MEANS, BAYES_NOT_AVAILABLE, VARIANCE_MULTINOMIAL),
    row(DIST_DIRICHLET_MULTINOMIAL, "Dirichlet-Multinomial", 118, Q,
        CATEGORY_BLOCKS | LOG_DENSITY | SINGLE_TRIAL_SCALE, BAYES_NOT_AVAILABLE,
        VARIANCE_DIRICHLET_MULTINOMIAL, {0, VARNIX_Parm_Precision}),
};

// Look-ups index the table by code without comparing the `code` field, so a row in the wrong place
// would silently describe another distribution. Checking the order at compile time rules that out.
constexpr bool rowsInCodeOrder()
{
    for (uint32_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i)
        if (kTable[i].code != i) return false;
    return true;
}
// Counts code 0 as well, hence the + 1. Raising DIST_LAST_CODE without adding a row stops the
// build here, before engDistribution could index past the end.
static_assert(sizeof kTable / sizeof kTable[0] == DIST_LAST_CODE + 1, "one row per code and the row of code 0");
static_assert(rowsInCodeOrder(), "row i describes code i");

// Compares in both directions: a scale without a name fails, and so does a name without a scale.
// Normal passes with both and Poisson with neither. Names of means are not checked, since some
// rows rightly have none: Truncated Gamma names its scale but no mean.
constexpr bool everyScaleNamed()
{
    for (const DistributionInfo& d : kTable)
        if ((d.hasScale != 0) != (d.scaleName != 0)) return false;
    return true;
}
static_assert(everyScaleNamed(), "a distribution with a scale parameter names it, one without names none");

}  // namespace

// The range is tested before the table is indexed. Row 0 has an empty name, label 0 and no
// Bayesian sampling, and callers such as engBuildComponentBlocks read a field straight from the
// result. The pointer is into a constant table and stays valid for the whole run; nobody frees it.
const DistributionInfo* engDistribution(uint32_t code)
{
    return code >= DIST_FIRST_CODE && code <= DIST_LAST_CODE ? &kTable[code] : &kTable[0];
}

// The table holds bare message numbers, such as 89 for Normal, which msgStatus turns into a
// status. Label 0 is kept as 0 and not converted, so the caller can tell that there is nothing to
// display: this is so for Inverse Gamma, which serves only as a prior, and for codes out of range.
uint32_t engDistributionLabel(uint32_t code)
{
    const uint32_t label = engDistribution(code)->label;
    return label ? msgStatus(label) : 0;
}

const DensitySlots* engDensitySlots(uint32_t code)
{
    // Static, because its address is returned and must outlive the call; its slots are all empty.
    static constexpr DensitySlots kNone{};
    // Asked again at each call instead of being kept, so kernels that become available later are
    // found by the next look-up.
    const TaskKernels kernels = engTaskKernels();
    if (code < DIST_FIRST_CODE || code > DIST_LAST_CODE || !kernels.densitySlots) return &kNone;
    // Indexed by the code itself, as kTable is, so the kernels' table needs an entry for every
    // code up to DIST_LAST_CODE.
    return &kernels.densitySlots()[code];
}

// The answer is listed code by code because it does not follow from the family or the response
// kind: Truncated Poisson is in the list while Generalized Poisson and Truncated Negative
// Binomial, also counts, are not, and Weibull is in it while Gamma is not.
bool engWeightMultipliesLogDensity(uint32_t code)
{
    switch (code) {
        case DIST_POISSON:
        case DIST_BINOMIAL:
        case DIST_BINARY:
        case DIST_MULTINOMIAL:
        case DIST_BINOMIAL_CLUSTER:
        case DIST_TRUNCATED_POISSON:
        case DIST_BETA_BINOMIAL:
        case DIST_WEIBULL:
        case DIST_TRUNCATED_WEIBULL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: return true;
        // Covers code 0 and codes out of range too. A new distribution lands here until it is
        // added to the list above, with no compile-time check to point it out.
        default: return false;
    }
}
