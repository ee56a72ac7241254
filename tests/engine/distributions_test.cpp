/*
 * Holds the distribution table to expectations written out a second time here, as bit masks, a
 * label array and lists of codes. Each test looks rows up by code through engDistribution and
 * compares their fields, so a change to the table has to be made here too. Known codes are swept
 * from first to last; codes outside that range must yield a neutral row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/distributions.h"

namespace {

// Bit number code of the mask stands for that code, so code must stay below 32: a shift by 32 or
// more is undefined.
bool inMask(uint32_t mask, uint32_t code) { return (mask >> code) & 1u; }

// The table against the documented sets over the codes: the scale and discrete masks,
// the continuous and constant classes, the trials and cluster codes, the display labels.
TEST(DistributionTable, RowsAgreeWithTheDocumentedSets)
{
    constexpr uint32_t kScale = 0x5D7A2CE2u;
    constexpr uint32_t kDiscrete = 0x601CB19Cu;
    // The last term covers codes 21 to 28. Of codes 1 to 30, each but 14 is in exactly one of
    // kContinuous and kDiscrete.
    constexpr uint32_t kContinuous = (1u << 1) | (1u << 5) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 11) |
                                     (1u << 16) | (1u << 17) | (0xFFu << 21);
    constexpr uint32_t kTrials = (1u << 3) | (1u << 12) | (1u << 15) | (1u << 20) | (1u << 29) | (1u << 30);
    constexpr uint32_t kCluster = (1u << 15) | (1u << 29);
    constexpr uint32_t kWithoutEffects = (1u << 1) | (1u << 10) | (1u << 15) | (1u << 21) | (1u << 24);
    // Indexed by code, so a new last code needs a new entry. Labels are code + 88 for codes 1 to
    // 19 and follow no single offset after that; code 23 has label 0, as unknown codes do.
    constexpr uint16_t kLabels[31] = {0,   89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103,
                                      104, 105, 106, 107, 112, 113, 114, 0,   116, 110, 111, 108, 109, 117, 118};
    for (uint32_t code = DIST_FIRST_CODE; code <= DIST_LAST_CODE; ++code) {
        // Names the code in each failure message, since the expectations below don't print it.
        SCOPED_TRACE("code " + std::to_string(code));
        const DistributionInfo* d = engDistribution(code);
        EXPECT_EQ(d->code, code);
        EXPECT_EQ(d->hasScale != 0, inMask(kScale, code));
        EXPECT_EQ(engIsDiscreteResponse(d), inMask(kDiscrete, code));
        EXPECT_EQ(d->response == RESPONSE_CONTINUOUS, inMask(kContinuous, code));
        EXPECT_EQ(d->response == RESPONSE_CONSTANT, code == DIST_CONSTANT);
        EXPECT_EQ(d->response == RESPONSE_CATEGORY,
                  code == DIST_MULTINOMIAL || code == DIST_MULTINOMIAL_CLUSTER || code == DIST_DIRICHLET_MULTINOMIAL);
        EXPECT_EQ(d->usesTrials != 0, inMask(kTrials, code));
        EXPECT_EQ(d->cluster != 0, inMask(kCluster, code));
        EXPECT_EQ(d->withoutEffects != 0, inMask(kWithoutEffects, code));
        EXPECT_EQ(d->label, kLabels[code]);
        EXPECT_EQ(d->hasLogDensity == 0, code == DIST_INVERSE_GAMMA || code == DIST_TRUNCATED_GAMMA ||
                                             code == DIST_TRUNCATED_WEIBULL);
        EXPECT_TRUE(engLinkAllowed(d, d->defaultLink));
        // Refused for every code, the category ones included.
        EXPECT_FALSE(engLinkAllowed(d, LINK_GENERALIZED_LOGIT));
        EXPECT_NE(d->name[0], '\0');
    }
}

// The link loop relies on the link codes being contiguous from identity to generalized logit. An
// unknown code gets a row with code 0 instead of null, so callers can read its fields without a
// check.
TEST(DistributionTable, CategoryCodesAllowTheirTwoLinksAndUnknownCodesNothing)
{
    for (const uint32_t code : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL}) {
        const DistributionInfo* d = engDistribution(code);
        EXPECT_TRUE(d->categoryBlocks);
        for (uint32_t link = LINK_IDENTITY; link <= LINK_GENERALIZED_LOGIT; ++link)
            EXPECT_EQ(engLinkAllowed(d, link), link == LINK_LOGIT || link == LINK_CUMULATIVE_LOGIT) << link;
    }
    for (const uint32_t code : {0u, 31u, uint32_t{DIST_UNDETERMINED}, 0xFFFFFFFFu}) {
        const DistributionInfo* d = engDistribution(code);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->code, 0u);
        EXPECT_EQ(d->label, 0u);
        EXPECT_EQ(d->response, RESPONSE_NONE);
        EXPECT_FALSE(d->hasScale || d->usesTrials || d->categoryBlocks);
    }
}

// Gibbs sampling covers the normal and t models of every type, the Poisson, binomial,
// binary and exponential models of density estimation; Metropolis those and the constant.
TEST(DistributionTable, BayesianSampling)
{
    for (uint32_t code = DIST_FIRST_CODE; code <= DIST_LAST_CODE; ++code) {
        const BayesSampling b = engDistribution(code)->bayes;
        const bool gibbs = code == DIST_NORMAL || code == DIST_T;
        const bool density = gibbs || code == DIST_POISSON || code == DIST_BINOMIAL || code == DIST_BINARY ||
                             code == DIST_EXPONENTIAL;
        // The sampling levels are ordered, each including those below it, so the comparisons
        // depend on the enumerators' order: normal passes all three, Poisson the last two, the
        // constant only the last.
        EXPECT_EQ(b >= BAYES_GIBBS, gibbs) << code;
        EXPECT_EQ(b >= BAYES_GIBBS_DENSITY, density) << code;
        EXPECT_EQ(b >= BAYES_METROPOLIS, density || code == DIST_CONSTANT) << code;
    }
}

}  // namespace
