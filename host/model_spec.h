// A model statement as the host hands it to addModel: 192 bytes, copied whole into
// the head of the engine's model record.
#pragma once
#include <cstddef>
#include <cstdint>

struct DesignInfo;

// Bits of ModelSpec::flags.
inline constexpr uint32_t MODEL_DEFAULT_PROBABILITY = 0x1;
inline constexpr uint32_t MODEL_SHARED_MEANS = 0x2;
inline constexpr uint32_t MODEL_SHARED_SCALE = 0x4;
inline constexpr uint32_t MODEL_ALL_SHARED = 0x8;
inline constexpr uint32_t MODEL_EQUAL_SCALE = 0x10;

struct ModelSpec {
    uint32_t dist;            // 0x00 DistributionCode; 99 = not yet determined
    uint32_t link;            // 0x04 LinkCode
    double alpha;             // 0x08
    double tDf;               // 0x10
    double truncLower;        // 0x18
    double truncUpper;        // 0x20
    double linkPower;         // 0x28
    double constantValue;     // 0x30
    double uniformLower;      // 0x38
    double uniformUpper;      // 0x40
    int32_t components;       // 0x48; -1 = not given
    int32_t minComponents;    // 0x4C
    int32_t maxComponents;    // 0x50
    int32_t word54;           // 0x54: copied, not interpreted
    uint32_t flags;           // 0x58
    int32_t labelLength;      // 0x5C
    int32_t equalEffectCount; // 0x60
    uint32_t reserved100;
    int32_t* equalEffects;    // 0x68
    int32_t startSetCount;    // 0x70
    uint32_t reserved116;
    int32_t* startSetLengths; // 0x78
    double** startSets;       // 0x80
    int64_t nameLength;       // 0x88: UTF-16 units of name
    char* label;              // 0x90: 8-bit display label or null
    char16_t* name;           // 0x98
    DesignInfo* design;       // 0xA0
    uint8_t alphaInUse;       // 0xA8
    uint8_t isProbabilityModel;  // 0xA9
    uint8_t reserved170[22];
};
static_assert(sizeof(ModelSpec) == 192);
static_assert(offsetof(ModelSpec, components) == 0x48);
static_assert(offsetof(ModelSpec, flags) == 0x58);
static_assert(offsetof(ModelSpec, labelLength) == 0x5C);
static_assert(offsetof(ModelSpec, equalEffects) == 0x68);
static_assert(offsetof(ModelSpec, startSetCount) == 0x70);
static_assert(offsetof(ModelSpec, startSets) == 0x80);
static_assert(offsetof(ModelSpec, nameLength) == 0x88);
static_assert(offsetof(ModelSpec, label) == 0x90);
static_assert(offsetof(ModelSpec, name) == 0x98);
static_assert(offsetof(ModelSpec, design) == 0xA0);
static_assert(offsetof(ModelSpec, alphaInUse) == 0xA8);
static_assert(offsetof(ModelSpec, isProbabilityModel) == 0xA9);

enum DistributionCode : uint32_t {
    DIST_NORMAL = 1,
    DIST_POISSON = 2,
    DIST_BINOMIAL = 3,
    DIST_BINARY = 4,
    DIST_GAMMA = 5,
    DIST_INVERSE_GAUSSIAN = 6,
    DIST_NEGATIVE_BINOMIAL = 7,
    DIST_GEOMETRIC = 8,
    DIST_EXPONENTIAL = 9,
    DIST_LOGNORMAL = 10,
    DIST_BETA = 11,
    DIST_MULTINOMIAL = 12,
    DIST_GENERALIZED_POISSON = 13,
    DIST_CONSTANT = 14,
    DIST_BINOMIAL_CLUSTER = 15,
    DIST_UNIFORM = 16,
    DIST_TRUNCATED_NORMAL = 17,
    DIST_TRUNCATED_POISSON = 18,
    DIST_TRUNCATED_NEGATIVE_BINOMIAL = 19,
    DIST_BETA_BINOMIAL = 20,
    DIST_T = 21,
    DIST_WEIBULL = 22,
    DIST_INVERSE_GAMMA = 23,
    DIST_FOLDED_NORMAL = 24,
    DIST_TRUNCATED_EXPONENTIAL = 25,
    DIST_TRUNCATED_GAMMA = 26,
    DIST_TRUNCATED_LOGNORMAL = 27,
    DIST_TRUNCATED_WEIBULL = 28,
    DIST_MULTINOMIAL_CLUSTER = 29,
    DIST_DIRICHLET_MULTINOMIAL = 30,
    DIST_UNDETERMINED = 99,
};

enum LinkCode : uint32_t {
    LINK_IDENTITY = 1,
    LINK_LOGIT = 2,
    LINK_PROBIT = 3,
    LINK_LOG = 4,
    LINK_CLOGLOG = 5,
    LINK_LOGLOG = 6,
    LINK_RECIPROCAL = 7,
    LINK_RECIPROCAL_SQUARE = 8,
    LINK_POWER = 9,
    LINK_CUMULATIVE_PROBIT = 10,
    LINK_CUMULATIVE_LOGIT = 11,
    LINK_CUMULATIVE_CLOGLOG = 12,
    LINK_CUMULATIVE_LOGLOG = 13,
    LINK_GENERALIZED_LOGIT = 14,
};

// The link a model of the distribution takes when its statement names none: the log
// for a positive mean, the logit for a probability, the identity for a mean on the
// whole real line (and for codes that name no distribution). The engine's distribution
// table and the hosts read it here.
constexpr uint32_t distDefaultLink(uint32_t dist)
{
    switch (dist) {
        case DIST_POISSON:
        case DIST_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_GEOMETRIC:
        case DIST_EXPONENTIAL:
        case DIST_GENERALIZED_POISSON:
        case DIST_TRUNCATED_POISSON:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_WEIBULL:
        case DIST_TRUNCATED_EXPONENTIAL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_WEIBULL: return LINK_LOG;
        case DIST_BINOMIAL:
        case DIST_BINARY:
        case DIST_BETA:
        case DIST_MULTINOMIAL:
        case DIST_BINOMIAL_CLUSTER:
        case DIST_BETA_BINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: return LINK_LOGIT;
        default: return LINK_IDENTITY;
    }
}

// A set of link codes: bit c stands for link code c.
using LinkSet = uint32_t;
constexpr LinkSet linkBit(uint32_t link)
{
    return link < 32 ? LinkSet{1} << link : 0;
}

// The links the likelihood can evaluate for a response of the distribution. A
// single-response distribution takes every link but the generalized logit, which
// belongs to the mixing probabilities alone (the cumulative codes act as their ordinary
// counterparts there). A category distribution builds its category probabilities by a
// softmax (the logit) or by differences of cumulative logits. A code that names no
// distribution takes none. The engine's distribution table and the hosts read it here.
constexpr LinkSet distAllowedLinks(uint32_t dist)
{
    constexpr LinkSet kSingleLinks = linkBit(LINK_IDENTITY) | linkBit(LINK_LOGIT) | linkBit(LINK_PROBIT) |
                                     linkBit(LINK_LOG) | linkBit(LINK_CLOGLOG) | linkBit(LINK_LOGLOG) |
                                     linkBit(LINK_RECIPROCAL) | linkBit(LINK_RECIPROCAL_SQUARE) |
                                     linkBit(LINK_POWER) | linkBit(LINK_CUMULATIVE_PROBIT) |
                                     linkBit(LINK_CUMULATIVE_LOGIT) | linkBit(LINK_CUMULATIVE_CLOGLOG) |
                                     linkBit(LINK_CUMULATIVE_LOGLOG);
    constexpr LinkSet kCategoryLinks = linkBit(LINK_LOGIT) | linkBit(LINK_CUMULATIVE_LOGIT);
    if (dist < DIST_NORMAL || dist > DIST_DIRICHLET_MULTINOMIAL) return 0;
    return dist == DIST_MULTINOMIAL || dist == DIST_DIRICHLET_MULTINOMIAL ? kCategoryLinks : kSingleLinks;
}

// The distribution reads a trials variable when the data have one: the number of
// trials of each binomial-type response, or the total of a response's category counts.
// The engine's distribution table and the hosts read it here.
constexpr bool distUsesTrials(uint32_t dist)
{
    switch (dist) {
        case DIST_BINOMIAL:
        case DIST_MULTINOMIAL:
        case DIST_BINOMIAL_CLUSTER:
        case DIST_BETA_BINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: return true;
        default: return false;
    }
}

// Where a response value lies for the distribution (epsilon: the engine's tolerance). A
// distribution whose truncation bounds apply (distTruncated) also keeps the value within
// the model statement's truncation bounds.
enum ResponseSupport : uint8_t {
    SUPPORT_ANYWHERE = 0,         // every value
    SUPPORT_NONNEGATIVE,          // y >= 0
    SUPPORT_TRIALS,               // 0 <= y <= n with a trials variable (valid n), else 0 <= y <= 1
    SUPPORT_UNIT_INTERVAL,        // 0 <= y <= 1
    SUPPORT_POSITIVE,             // y > epsilon
    SUPPORT_ZERO_AT_UNIT_WEIGHT,  // y >= 0 with no weight or a weight of 1, else y > epsilon
    SUPPORT_ZERO_UNWEIGHTED,      // y >= 0 without a weight variable, else y > epsilon
    SUPPORT_OPEN_UNIT_INTERVAL,   // epsilon < y < 1 - epsilon
    SUPPORT_CATEGORY,             // a level or a vector of category counts
    SUPPORT_CONSTANT,             // within epsilon of the statement's constant
    SUPPORT_UNIFORM_BOUNDS,       // within the statement's uniform bounds
    SUPPORT_POSITIVE_COUNT,       // y >= 1
};

// The support of a response of the distribution: every value for a code that names no
// distribution (and for the inverse gamma, which serves priors only). The engine's
// distribution table and the hosts read it here.
constexpr ResponseSupport distSupport(uint32_t dist)
{
    switch (dist) {
        case DIST_POISSON:
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_GEOMETRIC:
        case DIST_GENERALIZED_POISSON:
        case DIST_FOLDED_NORMAL: return SUPPORT_NONNEGATIVE;
        case DIST_BINOMIAL:
        case DIST_BINOMIAL_CLUSTER:
        case DIST_BETA_BINOMIAL: return SUPPORT_TRIALS;
        case DIST_BINARY: return SUPPORT_UNIT_INTERVAL;
        case DIST_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_LOGNORMAL:
        case DIST_WEIBULL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_LOGNORMAL:
        case DIST_TRUNCATED_WEIBULL: return SUPPORT_POSITIVE;
        case DIST_EXPONENTIAL: return SUPPORT_ZERO_AT_UNIT_WEIGHT;
        case DIST_TRUNCATED_EXPONENTIAL: return SUPPORT_ZERO_UNWEIGHTED;
        case DIST_BETA: return SUPPORT_OPEN_UNIT_INTERVAL;
        case DIST_MULTINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: return SUPPORT_CATEGORY;
        case DIST_CONSTANT: return SUPPORT_CONSTANT;
        case DIST_UNIFORM: return SUPPORT_UNIFORM_BOUNDS;
        case DIST_TRUNCATED_POISSON:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return SUPPORT_POSITIVE_COUNT;
        default: return SUPPORT_ANYWHERE;
    }
}

// The model statement's truncation bounds (ModelSpec::truncLower, truncUpper) apply to
// a response of the distribution, within its support. (The truncated Poisson and
// negative binomial are truncated at 0 by their support alone.) The engine's
// distribution table and the hosts read it here.
constexpr bool distTruncated(uint32_t dist)
{
    switch (dist) {
        case DIST_TRUNCATED_NORMAL:
        case DIST_TRUNCATED_EXPONENTIAL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_LOGNORMAL:
        case DIST_TRUNCATED_WEIBULL: return true;
        default: return false;
    }
}

// A component of the distribution has a scale parameter besides its mean. The engine's
// distribution table and the hosts read it here.
constexpr bool distHasScale(uint32_t dist)
{
    switch (dist) {
        case DIST_NORMAL:
        case DIST_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_LOGNORMAL:
        case DIST_BETA:
        case DIST_GENERALIZED_POISSON:
        case DIST_TRUNCATED_NORMAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_BETA_BINOMIAL:
        case DIST_T:
        case DIST_WEIBULL:
        case DIST_FOLDED_NORMAL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_LOGNORMAL:
        case DIST_TRUNCATED_WEIBULL:
        case DIST_DIRICHLET_MULTINOMIAL: return true;
        default: return false;
    }
}

enum SelectionCriterion : int32_t {
    CRIT_M2LOGL = 0,
    CRIT_AIC = 1,
    CRIT_AICC = 2,
    CRIT_BIC = 3,
    CRIT_PEARSON = 4,
    CRIT_GRADIENT = 5,
    CRIT_DIC = 6,
    CRIT_LAST = 7,
    CRIT_FIRST = 8,
};
