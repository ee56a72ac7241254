// The priors of the general path: the default coefficient blocks, blocks from the
// maximum-likelihood estimates and their covariance (times the factor; ridged, with the
// note, when not positive definite; the error when no ridge helps), the coefficient
// list's walk over the parameter vector, the scale list, the per-parameter defaults,
// a second run in one set-up and the failed allocation. The fit is the one of two
// components with two coefficients each: mean, mean, scale, mean, mean, scale, mixing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bayes/priors.h"
#include "engine/status_codes.h"
#include "minihost/minihost.h"
#include "tests/bayes/prior_fixture.h"

namespace {

using priortest::M;

constexpr int64_t kParameters = 7;
constexpr int32_t kOffsets[2] = {0, 3};  // each block's first mean in the vector

// A positive definite covariance of the seven estimates: s_i s_j 0.5^|i - j|, whose
// blocks are positive definite too.
std::vector<double> estimateCovariance()
{
    std::vector<double> c(static_cast<size_t>(numPackedSize(kParameters)));
    for (int64_t i = 0; i < kParameters; ++i)
        for (int64_t j = 0; j <= i; ++j)
            c[static_cast<size_t>(numPackedIndex(i, j))] =
                (1.0 + 0.5 * static_cast<double>(i)) * (1.0 + 0.5 * static_cast<double>(j)) * std::pow(0.5, static_cast<double>(i - j));
    return c;
}

double element(const std::vector<double>& packed, int64_t i, int64_t j)
{
    return i >= j ? packed[static_cast<size_t>(numPackedIndex(i, j))] : packed[static_cast<size_t>(numPackedIndex(j, i))];
}

class CoefficientPriorsTest : public priortest::PriorTest {
protected:
    void SetUp() override
    {
        PriorTest::SetUp();
        twoComponents();
    }

    void twoComponents()
    {
        layout(2,
               {{0, PARM_MEAN}, {0, PARM_MEAN}, {0, PARM_SCALE}, {1, PARM_MEAN}, {1, PARM_MEAN}, {1, PARM_SCALE},
                {0, PARM_MIXING}},
               {2, 2}, {kOffsets[0], kOffsets[1]});
    }

    void fromEstimates(double factor)
    {
        covariance = estimateCovariance();
        state()->covariance = covariance.data();
        bayesState.mlPrior = 1;
        bayes.mlPriorFactor = factor;
    }

    void expectPrior(size_t i, int32_t code, double p1, double p2) const
    {
        SCOPED_TRACE(testing::Message() << "parameter " << i);
        EXPECT_EQ(priors[i].distribution, code);
        EXPECT_NEAR(priors[i].parameter1, p1, 1e-14 * std::max(1.0, std::fabs(p1)));
        EXPECT_NEAR(priors[i].parameter2, p2, 1e-14 * std::max(1.0, std::fabs(p2)));
    }

    // Block k's prior covariance element (i, j).
    double blockElement(int32_t k, int64_t i, int64_t j) const
    {
        return element(covariances[static_cast<size_t>(k)], i, j);
    }

    std::vector<double> covariance;
};

TEST_F(CoefficientPriorsTest, DefaultBlocksAndPerParameterPriors)
{
    bayes.varianceFactor = 4.0;
    ASSERT_EQ(baySetPriors(state()), 0u);
    for (int32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(means[static_cast<size_t>(k)], (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(blockElement(k, 0, 0), 4.0);
        EXPECT_EQ(blockElement(k, 1, 1), 4.0);
        EXPECT_EQ(blockElement(k, 1, 0), 0.0);
    }
    for (size_t i : {0, 1, 3, 4}) {
        expectPrior(i, DIST_NORMAL, 0.0, 4.0);
        EXPECT_EQ(priors[i].runLength, 1);
        EXPECT_EQ(priors[i].priorVariance, 4.0);
    }
    for (size_t i : {2, 5}) expectPrior(i, DIST_INVERSE_GAMMA, 2.001, 1.001);
    EXPECT_EQ(priors[6].distribution, PRIOR_NONE);  // mixing
    EXPECT_TRUE(lines().empty());
}

TEST_F(CoefficientPriorsTest, ScaleDefaultsFromTheData)
{
    struct Case {
        const char* name;
        std::vector<double> y, w;
        double p1, p2;
    };
    const std::vector<double> y = {1.0, 2.0, 4.0, 7.0}, w = {1.0, 2.0, 1.0, 0.5};
    double total = 0, sum = 0, squares = 0;
    for (size_t i = 0; i < y.size(); ++i) total += w[i], sum += w[i] * y[i];
    for (size_t i = 0; i < y.size(); ++i) squares += w[i] * (y[i] - sum / total) * (y[i] - sum / total);
    const Case cases[] = {
        {"weighted variance", y, w, 1.28, 0.36 * squares / total},
        {"no weight: variance 1", {}, {}, 1.28, 0.36},
        {"no spread: the plain default", {3.0, 3.0}, {1.0, 1.0}, 2.001, 1.001},
    };
    bayes.dataPriors = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        twoComponents();
        summarize(c.y, c.w);
        ASSERT_EQ(baySetPriors(state()), 0u);
        for (size_t i : {2, 5}) expectPrior(i, DIST_INVERSE_GAMMA, c.p1, c.p2);
    }
    EXPECT_TRUE(lines().empty());
}

// Under dataPriors the coefficients of a response model on the identity link get the
// variance d v / s_j^2 (v the response's weighted variance, s_j the column's standard
// deviation): with the response in units c times smaller and a covariate's column c'
// times, the variances move by c^2 / c'^2, as the coefficients' squares do. Another
// link keeps d.
TEST_F(CoefficientPriorsTest, CoefficientDefaultsFromTheDataFollowTheUnits)
{
    const std::vector<double> y = {1.0, 2.0, 4.0, 7.0}, w = {1.0, 2.0, 1.0, 0.5};
    double total = 0, sum = 0, squares = 0;
    for (size_t i = 0; i < y.size(); ++i) total += w[i], sum += w[i] * y[i];
    for (size_t i = 0; i < y.size(); ++i) squares += w[i] * (y[i] - sum / total) * (y[i] - sum / total);
    const double v = squares / total;
    double scales[] = {1.0, 2.5};  // the intercept's, then a covariate's standard deviation
    bayes.dataPriors = 1;
    bayes.varianceFactor = 10.0;
    model.meanParams = 2;
    model.scales = scales;
    for (const uint32_t link : {uint32_t{LINK_IDENTITY}, uint32_t{LINK_LOG}}) {
        SCOPED_TRACE(link);
        model.spec.link = link;
        twoComponents();
        summarize(y, w);
        ASSERT_EQ(baySetPriors(state()), 0u);
        const bool identity = link == LINK_IDENTITY;
        for (int32_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(blockElement(k, 0, 0), identity ? 10.0 * v : 10.0, 1e-12 * v);
            EXPECT_NEAR(blockElement(k, 1, 1), identity ? 10.0 * v / (2.5 * 2.5) : 10.0, 1e-12 * v);
            EXPECT_EQ(blockElement(k, 1, 0), 0.0);
        }
        expectPrior(0, DIST_NORMAL, 0.0, identity ? 10.0 * v : 10.0);
        expectPrior(4, DIST_NORMAL, 0.0, identity ? 10.0 * v / 6.25 : 10.0);
    }
    model.scales = nullptr;
}

TEST_F(CoefficientPriorsTest, CoefficientListWalksThePositions)
{
    // Runs of 2 and 3 over mean, mean, scale, mean, mean: the first covers the two
    // first means, the second the scale (skipped) and the next two means, whose
    // variance 0 is invalid: their prior is Normal(3, d).
    PriorEntry entries[] = {{DIST_NORMAL, 2, 1.0, 2.0}, {DIST_NORMAL, 3, 3.0, 0.0}};
    bayes.coefficientPriors = entries;
    bayes.coefficientPriorCount = 2;
    ASSERT_EQ(baySetPriors(state()), 0u);
    EXPECT_EQ(means[0], (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(means[1], (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(blockElement(0, 0, 0), 2.0);
    EXPECT_EQ(blockElement(0, 1, 1), 2.0);
    EXPECT_EQ(blockElement(0, 1, 0), 0.0);
    EXPECT_EQ(blockElement(1, 0, 0), 1000.0);
    EXPECT_EQ(blockElement(1, 1, 1), 1000.0);
    for (size_t i : {0, 1}) expectPrior(i, DIST_NORMAL, 1.0, 2.0);
    for (size_t i : {3, 4}) expectPrior(i, DIST_NORMAL, 3.0, 1000.0);
    for (size_t i : {2, 5}) expectPrior(i, DIST_INVERSE_GAMMA, 2.001, 1.001);
    const std::string note = invalidText("3", "0", "Normal");
    EXPECT_EQ(invalidNotes(), (std::vector<std::string>{note, note}));  // one per coefficient
}

TEST_F(CoefficientPriorsTest, CoefficientEntryWithAMissingValueIsCompletedByTheBlock)
{
    // A variance alone: the block's mean completes the prior, without a note; against
    // the estimates, the estimate is that mean.
    PriorEntry entry{DIST_NORMAL, 1, M, 5.0};
    bayes.coefficientPriors = &entry;
    bayes.coefficientPriorCount = 1;
    ASSERT_EQ(baySetPriors(state()), 0u);
    expectPrior(0, DIST_NORMAL, 0.0, 5.0);
    EXPECT_EQ(blockElement(0, 0, 0), 5.0);
    expectPrior(1, DIST_NORMAL, 0.0, 1000.0);

    twoComponents();
    fromEstimates(1.0);
    ASSERT_EQ(baySetPriors(state()), 0u);
    expectPrior(0, DIST_NORMAL, parameters[0], 5.0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(CoefficientPriorsTest, CoefficientListEndsWithTheVector)
{
    PriorEntry entries[] = {{DIST_NORMAL, 100, 5.0, 6.0}, {DIST_NORMAL, 1, 7.0, 8.0}};
    bayes.coefficientPriors = entries;
    bayes.coefficientPriorCount = 2;
    ASSERT_EQ(baySetPriors(state()), 0u);
    for (size_t i : {0, 1, 3, 4}) expectPrior(i, DIST_NORMAL, 5.0, 6.0);
    EXPECT_EQ(priors[6].distribution, PRIOR_NONE);
}

TEST_F(CoefficientPriorsTest, ScaleListDropsWhatIsNoValidInverseGamma)
{
    layout(3, {{0, PARM_MEAN}, {0, PARM_SCALE}, {1, PARM_MEAN}, {1, PARM_SCALE}, {2, PARM_MEAN}, {2, PARM_SCALE}},
           {1, 1, 1}, {0, 2, 4});
    model.scaleSets = 3;
    PriorEntry entries[] = {
        {DIST_INVERSE_GAMMA, 1, 3.0, 2.0},
        {DIST_INVERSE_GAMMA, 1, 0.0, 2.0},  // invalid shape: the whole entry goes
        {DIST_GAMMA, 1, 1.0, 1.0},          // not an inverse gamma
    };
    bayes.scalePriors = entries;
    bayes.scalePriorCount = 3;
    ASSERT_EQ(baySetPriors(state()), 0u);
    expectPrior(1, DIST_INVERSE_GAMMA, 3.0, 2.0);
    EXPECT_EQ(priors[1].priorMean, 1.0);
    expectPrior(3, DIST_INVERSE_GAMMA, 2.001, 1.001);
    expectPrior(5, DIST_INVERSE_GAMMA, 2.001, 1.001);
    const std::vector<std::string> expected = {invalidText("0", "2", "Inverse Gamma"),
                                               invalidText("1", "1", "Inverse Gamma")};
    EXPECT_EQ(invalidNotes(), expected);
}

TEST_F(CoefficientPriorsTest, BlocksFromTheEstimatesTimesTheFactor)
{
    for (const double factor : {1.0, 2.5}) {
        SCOPED_TRACE(factor);
        twoComponents();
        fromEstimates(factor);
        ASSERT_EQ(baySetPriors(state()), 0u);
        for (int32_t k = 0; k < 2; ++k) {
            const int64_t o = kOffsets[k];
            for (int64_t i = 0; i < 2; ++i) {
                EXPECT_EQ(means[static_cast<size_t>(k)][static_cast<size_t>(i)], parameters[static_cast<size_t>(o + i)]);
                for (int64_t j = 0; j <= i; ++j)
                    EXPECT_NEAR(blockElement(k, i, j), factor * element(covariance, o + i, o + j), 1e-15 * factor * 10);
            }
        }
        // The per-parameter priors are the blocks' marginals.
        expectPrior(3, DIST_NORMAL, parameters[3], factor * element(covariance, 3, 3));
        expectPrior(4, DIST_NORMAL, parameters[4], factor * element(covariance, 4, 4));
        EXPECT_EQ(countOf(VARNIX_PRIOR_RIDGE), 0);
    }
}

TEST_F(CoefficientPriorsTest, WithoutCovarianceTheEstimatesGiveNoPrior)
{
    fromEstimates(2.0);
    state()->covariance = nullptr;  // the covariance could not be computed
    ASSERT_EQ(baySetPriors(state()), 0u);
    EXPECT_EQ(means[1], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(blockElement(1, 1, 1), 1000.0);
}

TEST_F(CoefficientPriorsTest, BlockThatIsNotPositiveDefiniteIsRidged)
{
    fromEstimates(1.0);
    // Block 1: [[1, 2], [2, 1]], eigenvalues -1 and 3.
    covariance[static_cast<size_t>(numPackedIndex(3, 3))] = 1.0;
    covariance[static_cast<size_t>(numPackedIndex(4, 3))] = 2.0;
    covariance[static_cast<size_t>(numPackedIndex(4, 4))] = 1.0;
    ASSERT_EQ(baySetPriors(state()), 0u);
    const double a = blockElement(1, 0, 0), b = blockElement(1, 1, 0), c = blockElement(1, 1, 1);
    EXPECT_EQ(b, 2.0);  // the ridge adds to the diagonal only
    EXPECT_EQ(a, c);
    const double ridge = a - 1.0;
    EXPECT_GT(a * c - b * b, 0.0);  // positive definite: the smaller eigenvalue ridge - 1 > 0
    EXPECT_GT(ridge, 1.0);
    EXPECT_LT(ridge, 1.05 * 4.0 * 1.0 + 1e-12);  // within one step of the ladder past 1
    EXPECT_EQ(blockElement(0, 0, 0), element(covariance, 0, 0));  // block 0 was positive definite
    // The mean's prior takes the ridged variance.
    expectPrior(3, DIST_NORMAL, parameters[3], a);
    int ridgeNotes = 0;
    for (const priortest::Line& l : lines()) {
        if (l.message != VARNIX_PRIOR_RIDGE) continue;
        EXPECT_EQ(l.severity, SEV_NOTE);
        EXPECT_NE(l.text.find("The prior covariance matrix for the coefficients in component 2 is not positive definite "
                              "and ridging was applied to achieve a valid covariance matrix."),
                  std::string::npos)
            << l.text;
        ++ridgeNotes;
    }
    EXPECT_EQ(ridgeNotes, 1);
}

TEST_F(CoefficientPriorsTest, NoRidgeHelpsEndsWithTheError)
{
    fromEstimates(1.0);
    covariance[static_cast<size_t>(numPackedIndex(1, 0))] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(baySetPriors(state()), msgStatus(VARNIX_PRIOR_RIDGEFAILURE));
    const std::vector<priortest::Line> all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, VARNIX_PRIOR_RIDGEFAILURE);
    EXPECT_EQ(all[0].severity, SEV_ERROR);
    EXPECT_NE(all[0].text.find("coefficients in component 1 could not be made positive definite through ridging."),
              std::string::npos)
        << all[0].text;
    // The per-parameter priors were not reached.
    EXPECT_EQ(priors[0].distribution, PRIOR_NONE);
}

TEST_F(CoefficientPriorsTest, SecondRunRebuildsTheBlocksAndFillsOnlyMissingPriors)
{
    // The set-up's order under prior-based initial values: default priors first, then
    // the means' parameters cleared and the priors set again from the estimates.
    PriorEntry scale{DIST_INVERSE_GAMMA, 1, 5.0, 6.0};
    bayes.scalePriors = &scale;
    bayes.scalePriorCount = 1;
    ASSERT_EQ(baySetPriors(state()), 0u);
    expectPrior(0, DIST_NORMAL, 0.0, 1000.0);
    expectPrior(2, DIST_INVERSE_GAMMA, 5.0, 6.0);
    for (size_t i : {0, 1, 3, 4}) priors[i].parameter1 = priors[i].parameter2 = M;
    fromEstimates(3.0);
    ASSERT_EQ(baySetPriors(state()), 0u);
    for (size_t i : {0, 1, 3, 4}) expectPrior(i, DIST_NORMAL, parameters[i], 3.0 * element(covariance, i, i));
    expectPrior(2, DIST_INVERSE_GAMMA, 5.0, 6.0);
    expectPrior(5, DIST_INVERSE_GAMMA, 2.001, 1.001);
}

TEST_F(CoefficientPriorsTest, CountersThatCannotBeAllocated)
{
    mh::failNthAllocation(1);
    EXPECT_EQ(baySetPriors(state()), MSG_NOMEMORY);
    mh::failNthAllocation(0);
    EXPECT_TRUE(lines().empty());
    for (const ParameterPrior& p : priors) EXPECT_EQ(p.distribution, PRIOR_NONE);
}

}  // namespace
