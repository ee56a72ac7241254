// Predicted moments of a row: each distribution's mean and variance against Boost.Math's
// distributions, a quadrature or a sum of its density; mixtures against their moments
// formed here; the response scale of trials and totals; and the missing cases.
#include <gtest/gtest.h>

#include <boost/math/distributions/bernoulli.hpp>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/geometric.hpp>
#include <boost/math/distributions/inverse_gaussian.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/negative_binomial.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/uniform.hpp>
#include <boost/math/distributions/weibull.hpp>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "host/missing.h"
#include "scoring/variants.h"
#include "tests/scoring/predictor_fixture.h"
#include "tests/support/reference_functions.h"
#include "tests/support/variant_agreement.h"

namespace {

namespace bm = boost::math;
using scrtest::Predictor;

// The whole status is compared with this value, so a prediction must return exactly this message
// when a requested output is missing; success is 0.
constexpr Status kMissing = msgStatus(VARNIX_NAN);

using Moments = ref::WindowMoments;

// Boost.Math offers mean and variance as free functions for each distribution used here, so one
// template serves them all. The braces fill Moments in the order mean, variance.
template <class Distribution>
Moments of(const Distribution& d)
{
    return {bm::mean(d), bm::variance(d)};
}

using ref::windowMoments;

// Mean and variance of a probability function on 1, 2, ... (zero truncated).
Moments bySumFromOne(const std::function<double(int)>& p)
{
    // p is the untruncated probability function. The sums start at 1, so mass comes to 1 - p(0),
    // and dividing by it conditions on a positive count. For a Poisson of mean 1.3, mass is 1 -
    // exp(-1.3) = 0.7275 and the truncated mean 1.3 / 0.7275 = 1.787.
    double mass = 0.0, first = 0.0, second = 0.0;
    // The upper end must lie far in the tail of p. For the means of 1.3 and 2 used below, what
    // lies beyond 399 is far under rounding error; a case with a large mean would need more terms.
    for (int k = 1; k < 400; ++k) {
        mass += p(k);
        first += k * p(k);
        second += double(k) * k * p(k);
    }
    return {first / mass, second / mass - (first / mass) * (first / mass)};
}

// sigma is a standard deviation, while the normal cases carry a variance in s: s = 1.44 goes with
// sigma = 1.2 here.
double normalPdf(double y, double mu, double sigma) { return bm::pdf(bm::normal(mu, sigma), y); }

// A single component of the distribution under the identity link: mean parameter mu,
// scale s, the statement's truncation bounds a and b, trials when positive.
struct SingleCase {
    // Becomes the suffix of the test's name, so it must be unique within the list and hold only
    // letters, digits or underscores.
    std::string name;
    uint32_t code;
    // What s means depends on the distribution: a variance for the normal, a shape for the gamma,
    // the reciprocal of the shape for the Weibull. It is missing where the distribution has no
    // scale.
    double mu, s;
    // Called only when the test needs the values, so building the list, which the comparison of
    // builds does as well, runs no quadrature or sum.
    std::function<Moments()> reference;
    // A missing bound means the distribution is open on that side.
    double a = MISSING_DOT, b = MISSING_DOT;
    // Zero stands for no trials variable; setUp then attaches none.
    double trials = 0.0;
};

// Each reference turns mu and s into Boost's own parameters. The negative binomial with mu = 3 and
// s = 0.5 has 1 / 0.5 = 2 successes and probability 2 / (2 + 3) = 0.4, hence variance 3 / 0.4 =
// 7.5, the same as 3 + 0.5 * 9. The inverse Gaussian takes 1 / 0.4 = 2.5, and the beta 0.3 * 5 =
// 1.5 and 0.7 * 5 = 3.5.
std::vector<SingleCase> singleCases()
{
    // Fills s where there is no scale, and holds the place of an absent bound. The binomial passes
    // it twice just to reach the trials field.
    const double nan = MISSING_DOT;
    // One-sided windows end at a finite point where the density has vanished, such as 200 for an
    // exponential of mean 2. The window from 9 to 10 lies where the normal distribution function
    // already rounds to 1, so a plain difference of two such values would be 0. The t reference
    // has 5 degrees of freedom, which setUp does not set: it must agree with the Predictor's own
    // value.
    return {
        {"Normal", DIST_NORMAL, 1.3, 0.49, [] { return of(bm::normal(1.3, 0.7)); }},
        {"Poisson", DIST_POISSON, 2.7, nan, [] { return of(bm::poisson(2.7)); }},
        {"BinomialOfTenTrials", DIST_BINOMIAL, 0.3, nan, [] { return of(bm::binomial(10, 0.3)); }, nan, nan, 10.0},
        {"Binary", DIST_BINARY, 0.35, nan, [] { return of(bm::bernoulli(0.35)); }},
        {"Gamma", DIST_GAMMA, 2.5, 3.0, [] { return of(bm::gamma_distribution<>(3.0, 2.5 / 3.0)); }},
        {"InverseGaussian", DIST_INVERSE_GAUSSIAN, 1.5, 0.4, [] { return of(bm::inverse_gaussian(1.5, 2.5)); }},
        {"NegativeBinomial", DIST_NEGATIVE_BINOMIAL, 3.0, 0.5, [] { return of(bm::negative_binomial(2.0, 0.4)); }},
        {"Geometric", DIST_GEOMETRIC, 2.0, nan, [] { return of(bm::geometric(1.0 / 3.0)); }},
        {"Exponential", DIST_EXPONENTIAL, 1.7, nan, [] { return of(bm::exponential(1.0 / 1.7)); }},
        {"Lognormal", DIST_LOGNORMAL, 0.4, 0.25, [] { return of(bm::lognormal(0.4, 0.5)); }},
        {"Beta", DIST_BETA, 0.3, 5.0, [] { return of(bm::beta_distribution<>(1.5, 3.5)); }},
        {"T", DIST_T, 0.5, 2.0, [] { return Moments{0.5, 2.0 * bm::variance(bm::students_t(5.0))}; }},
        {"Weibull", DIST_WEIBULL, 2.0, 0.5, [] { return of(bm::weibull(2.0, 2.0)); }},
        {"Uniform", DIST_UNIFORM, 0.0, nan, [] { return of(bm::uniform(-4.0, 6.0)); }},
        {"TruncatedNormalBothBounds", DIST_TRUNCATED_NORMAL, 0.5, 1.44,
         [] { return windowMoments([](double y) { return normalPdf(y, 0.5, 1.2); }, -0.2, 2.5); }, -0.2, 2.5},
        {"TruncatedNormalLowerBound", DIST_TRUNCATED_NORMAL, 0.5, 1.44,
         [] { return windowMoments([](double y) { return normalPdf(y, 0.5, 1.2); }, 1.0, 60.0); }, 1.0, nan},
        {"TruncatedNormalUpperBound", DIST_TRUNCATED_NORMAL, 0.5, 1.44,
         [] { return windowMoments([](double y) { return normalPdf(y, 0.5, 1.2); }, -60.0, 0.0); }, nan, 0.0},
        {"TruncatedNormalFarInTheUpperTail", DIST_TRUNCATED_NORMAL, 0.0, 1.0,
         [] { return windowMoments([](double y) { return normalPdf(y, 0.0, 1.0); }, 9.0, 10.0); }, 9.0, 10.0},
        {"TruncatedPoisson", DIST_TRUNCATED_POISSON, 1.3, nan,
         [] { return bySumFromOne([](int k) { return bm::pdf(bm::poisson(1.3), k); }); }},
        {"TruncatedNegativeBinomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 2.0, 0.7,
         [] {
             // r = 1 / 0.7 = 1.43 need not be an integer. The success probability r / (r + 2) =
             // 0.417 gives mean 2 before truncation, which is the mu of the case; truncation at
             // zero then raises it.
             const double r = 1.0 / 0.7;
             return bySumFromOne([r](int k) { return bm::pdf(bm::negative_binomial(r, r / (r + 2.0)), k); });
         }},
        {"FoldedNormal", DIST_FOLDED_NORMAL, 0.8, 1.21,
         [] {
             // The density of |Y| at y collects the normal density at y and at -y, so the window
             // starts at 0.
             return windowMoments([](double y) { return normalPdf(y, 0.8, 1.1) + normalPdf(-y, 0.8, 1.1); }, 0.0,
                                 60.0);
         }},
        {"TruncatedExponentialBothBounds", DIST_TRUNCATED_EXPONENTIAL, 2.0, nan,
         [] { return windowMoments([](double y) { return std::exp(-y / 2.0); }, 0.5, 3.0); }, 0.5, 3.0},
        {"TruncatedExponentialLowerBound", DIST_TRUNCATED_EXPONENTIAL, 2.0, nan,
         [] { return windowMoments([](double y) { return std::exp(-y / 2.0); }, 0.5, 200.0); }, 0.5, nan},
        {"TruncatedExponentialUpperBound", DIST_TRUNCATED_EXPONENTIAL, 2.0, nan,
         [] { return windowMoments([](double y) { return std::exp(-y / 2.0); }, 0.0, 3.0); }, nan, 3.0},
        {"TruncatedLognormal", DIST_TRUNCATED_LOGNORMAL, 0.2, 0.36,
         [] { return windowMoments([](double y) { return bm::pdf(bm::lognormal(0.2, 0.6), y); }, 0.5, 3.0); }, 0.5,
         3.0},
        {"TruncatedLognormalLowerBound", DIST_TRUNCATED_LOGNORMAL, 0.2, 0.36,
         [] { return windowMoments([](double y) { return bm::pdf(bm::lognormal(0.2, 0.6), y); }, 1.5, 400.0); },
         1.5, nan},
        {"TruncatedLognormalUpperBound", DIST_TRUNCATED_LOGNORMAL, 0.2, 0.36,
         [] { return windowMoments([](double y) { return bm::pdf(bm::lognormal(0.2, 0.6), y); }, 1e-9, 1.5); },
         nan, 1.5},
    };
}

// The parameter is a whole case; the Predictor is built in the test body, so no state passes from
// one case to the next.
class SingleComponent : public ::testing::TestWithParam<SingleCase> {};

// The single component of the case, with the response 1.25.
void setUp(Predictor& p, const SingleCase& c)
{
    // Under the identity link the linear predictor is the mean parameter itself, so mu goes in
    // unchanged.
    p.theta(0) = c.mu;
    // Cases without a scale hold a missing s, which must not be written to a scale parameter.
    if (p.model.hasScale) p.scale(0) = c.s;
    p.model.spec.truncLower = c.a;
    p.model.spec.truncUpper = c.b;
    // Set for every case but of use only to the uniform one, whose reference is uniform on the
    // same -4 to 6: mean 1 and variance 100 / 12. Change the two places together.
    p.model.spec.uniformLower = -4.0;
    p.model.spec.uniformUpper = 6.0;
    // With trials the moments are those of the count: 10 trials at 0.3 give mean 3 and variance
    // 2.1, as the binomial reference has them.
    if (c.trials > 0.0) {
        p.useTrials();
        p.trials = c.trials;
    }
    // The response takes no part in the moments, so one value serves all cases, even those where
    // 1.25 is not a possible outcome.
    p.response[0] = 1.25;
}

TEST_P(SingleComponent, MeanAndVarianceMatchTheDistribution)
{
    const SingleCase& c = GetParam();
    Predictor p(c.code, 1);
    setUp(p, c);
    ASSERT_EQ(p.predict(), 0u);
    const Moments r = c.reference();
    // The tolerance is relative, with a small absolute part so that it does not shrink to nothing
    // when the reference is near zero.
    EXPECT_NEAR(p.mean[0], r.mean, 1e-9 * std::fabs(r.mean) + 1e-12);
    // A variance formed as a second moment less a squared mean, as in bySumFromOne, loses digits
    // to cancellation, so the relative tolerance is ten times that of the mean.
    EXPECT_NEAR(p.covariance[0], r.variance, 1e-8 * std::fabs(r.variance) + 1e-12);
    // The response must come through unchanged, so the comparison is exact.
    EXPECT_EQ(p.observed[0], 1.25);
}

INSTANTIATE_TEST_SUITE_P(Distributions, SingleComponent, ::testing::ValuesIn(singleCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SingleComponentSpecial, ConstantPredictsItsValueWithoutVariance)
{
    Predictor p(DIST_CONSTANT, 1);
    // The value comes from the model's specification and no parameter is set. Nothing is computed
    // from it, so both moments are compared exactly.
    p.model.spec.constantValue = 4.25;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_EQ(p.mean[0], 4.25);
    EXPECT_EQ(p.covariance[0], 0.0);
}

// Several components of one distribution: mixture moments formed from each component's
// Boost.Math moments.
struct MixtureCase {
    std::string name;
    uint32_t code;
    // The three vectors must have one entry per component. s needs its entries even for the
    // Poisson, because the test reads s[k] for each k; the zeros there are never used. The pi must
    // sum to 1.
    std::vector<double> mu, s, pi;
    std::function<Moments(double mu, double s)> component;
    // Divides the variance of the mixture, but neither its mean nor the moments of the components.
    double weight = 1.0;
};

std::vector<MixtureCase> mixtureCases()
{
    // s is a variance here, while Boost takes a standard deviation.
    auto normal = [](double mu, double s) { return of(bm::normal(mu, std::sqrt(s))); };
    auto poisson = [](double mu, double) { return of(bm::poisson(mu)); };
    // Shape s and scale mu / s give mean mu and variance mu * mu / s: for mu = 2.5 and s = 4 that
    // is 1.5625.
    auto gamma = [](double mu, double s) { return of(bm::gamma_distribution<>(s, mu / s)); };
    return {
        {"TwoNormals", DIST_NORMAL, {0.0, 2.0}, {1.0, 1.0}, {0.5, 0.5}, normal},
        {"TwoNormalsWeighted", DIST_NORMAL, {0.0, 2.0}, {1.0, 1.0}, {0.5, 0.5}, normal, 2.0},
        {"ThreeNormals", DIST_NORMAL, {-1.0, 0.5, 3.0}, {0.3, 1.2, 2.0}, {0.2, 0.5, 0.3}, normal},
        {"TwoPoissons", DIST_POISSON, {1.5, 6.0}, {0.0, 0.0}, {0.7, 0.3}, poisson},
        {"ThreePoissons", DIST_POISSON, {0.5, 3.0, 9.0}, {0.0, 0.0, 0.0}, {0.25, 0.45, 0.3}, poisson},
        {"ThreeGammas", DIST_GAMMA, {1.0, 2.5, 7.0}, {2.0, 4.0, 1.5}, {0.1, 0.6, 0.3}, gamma},
    };
}

class Mixture : public ::testing::TestWithParam<MixtureCase> {};

// The components of the case and their weight.
void setUp(Predictor& p, const MixtureCase& c)
{
    // The weight is attached even when it is 1, so each mixture case goes through the weighted
    // path.
    p.useWeight();
    p.weight = c.weight;
    // Runs over the Predictor's K, so the caller must have built it with as many components as the
    // case has entries.
    for (int k = 0; k < p.K; ++k) {
        p.theta(k) = c.mu[k];
        if (p.model.hasScale) p.scale(k) = c.s[k];
        p.pi(k) = c.pi[k];
    }
}

TEST_P(Mixture, MomentsAreThoseOfTheMixtureAndOfEachComponent)
{
    const MixtureCase& c = GetParam();
    const int K = static_cast<int>(c.mu.size());
    Predictor p(c.code, K);
    // Holds the K component means first and then the K variances. It must outlive the call to
    // predict, since the worker keeps only its address.
    std::vector<double> perComponent(size_t(2 * K));
    p.f.worker.componentMoments = perComponent.data();
    setUp(p, c);
    // Sums for the mixture's raw moments. With means 0 and 2, unit variances and equal shares,
    // mean = 1 and second = 0.5 * 1 + 0.5 * 5 = 3, so the variance is 2, more than that of either
    // component.
    double mean = 0.0, second = 0.0;
    for (int k = 0; k < K; ++k) {
        const Moments m = c.component(c.mu[k], c.s[k]);
        mean += c.pi[k] * m.mean;
        second += c.pi[k] * (m.variance + m.mean * m.mean);
        EXPECT_NEAR(c.mu[k], m.mean, 1e-12);  // the identity link: the parameter is the mean
    }
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_NEAR(p.mean[0], mean, 1e-12 * (1.0 + std::fabs(mean)));
    // With weight 2 the variance of the two normals falls from 2 to 1. The tolerance follows the
    // second moment, because the rounding error of the subtraction grows with it and not with the
    // difference.
    EXPECT_NEAR(p.covariance[0], (second - mean * mean) / c.weight, 1e-11 * second);
    for (int k = 0; k < K; ++k) {
        const Moments m = c.component(c.mu[k], c.s[k]);
        EXPECT_NEAR(perComponent[size_t(k)], m.mean, 1e-12 * (1.0 + m.mean)) << "component " << k;
        // The component variances stay undivided by the weight: in the weighted case they are
        // still 1.
        EXPECT_NEAR(perComponent[size_t(K + k)], m.variance, 1e-12 * (1.0 + m.variance)) << "component " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Components, Mixture, ::testing::ValuesIn(mixtureCases()),
                         [](const auto& info) { return info.param.name; });

// Responses on the count scale: trials and the total of a category response.

TEST(ResponseScale, BinomialWithTrialsGivesCountsAndTheirVariance)
{
    Predictor p(DIST_BINOMIAL, 1);
    p.useTrials();
    p.trials = 10.0;
    p.theta(0) = 0.3;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_NEAR(p.mean[0], 3.0, 1e-12);
    EXPECT_NEAR(p.covariance[0], 2.1, 1e-12);

    // The same Predictor is used again, so the outputs must be overwritten with missing values and
    // not keep the 3 and 2.1 of the call before.
    p.trials = MISSING_DOT;
    EXPECT_EQ(p.predict(), kMissing);
    EXPECT_TRUE(engIsMissing(p.mean[0]));
    EXPECT_TRUE(engIsMissing(p.covariance[0]));
}

// A multinomial component of three categories without trials, category probabilities
// 0.2, 0.3 and the reference 0.5 from the logits log(p_j / p_ref).
class Multinomial : public ::testing::Test {
protected:
    // Three categories need two logits. Their exponentials 0.4 and 0.6, with the reference's 1,
    // sum to 2 and give back 0.2, 0.3 and 0.5.
    Multinomial() : p(DIST_MULTINOMIAL, 1, 3)
    {
        p.useTotal();
        p.total = 10.0;
        p.theta(0) = std::log(0.2 / 0.5);
        p.theta(1) = std::log(0.3 / 0.5);
    }
    Predictor p;
};

TEST_F(Multinomial, CountsAndCovarianceScaleWithTheTotal)
{
    ASSERT_EQ(p.predict(), 0u);
    const double prob[] = {0.2, 0.3, 0.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(p.mean[size_t(i)], 10.0 * prob[i], 1e-12);
        // The covariance is stored as a packed lower triangle, so only j <= i is visited, 6
        // entries for 3 categories. A diagonal entry is 10 * 0.2 * 0.8 = 1.6, and the one between
        // the first two categories -10 * 0.3 * 0.2 = -0.6.
        for (int j = 0; j <= i; ++j)
            EXPECT_NEAR(p.covariance[size_t(numPackedIndex(i, j))], 10.0 * prob[i] * ((i == j) - prob[j]), 1e-12)
                << i << "," << j;
    }
}

TEST_F(Multinomial, AZeroTotalGivesZeroMeansAndNoCovariance)
{
    // Zero is a valid total for the means but not for the covariance. The status therefore reports
    // a missing value when the covariance is requested, and success when it is not.
    p.total = 0.0;
    EXPECT_EQ(p.predict(), kMissing);
    for (double m : p.mean) EXPECT_EQ(m, 0.0);
    for (double v : p.covariance) EXPECT_TRUE(engIsMissing(v));
    EXPECT_EQ(p.predict(false), 0u);
}

// Logits far below the exponent range leave the whole total to the reference category:
// the softmax measures every term against the largest, the reference's 0 included.
TEST_F(Multinomial, PredictorsBeyondTheExponentRangeLeaveAllToTheReference)
{
    // exp(-800) lies below the smallest positive double, about exp(-745), and becomes exactly 0.
    // This is why the means are compared with 0 and 10 without a tolerance.
    p.theta(0) = p.theta(1) = -800.0;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_EQ(p.mean[0], 0.0);
    EXPECT_EQ(p.mean[1], 0.0);
    EXPECT_EQ(p.mean[2], 10.0);
}

TEST(Cluster, BinomialClusterComponentsShareTheFirstProbability)
{
    Predictor p(DIST_BINOMIAL_CLUSTER, 2);
    // Two means followed by two variances, for two components of one response.
    std::vector<double> perComponent(4);
    p.f.worker.componentMoments = perComponent.data();
    p.theta(0) = p.theta(1) = 0.5;
    p.pi(0) = 0.4;
    p.pi(1) = 0.6;
    ASSERT_EQ(p.predict(false), 0u);
    // Component 1 has probability 0.5 + 0.5 * 0.4 = 0.7 and component 2 has 0.5 * 0.4 = 0.2. Mixed
    // 0.4 to 0.6 they give 0.28 + 0.12 = 0.4, the first mixing probability again.
    EXPECT_NEAR(perComponent[0], 0.5 + 0.5 * 0.4, 1e-15);
    EXPECT_NEAR(perComponent[1], 0.5 * 0.4, 1e-15);
    EXPECT_NEAR(p.mean[0], 0.4, 1e-15);
    // The variance places start at 0 in the vector, so this also shows that the call fills them
    // with missing values and does not leave them untouched.
    EXPECT_TRUE(engIsMissing(perComponent[2]));  // no covariance asked for
    EXPECT_TRUE(engIsMissing(perComponent[3]));
}

// Each component of a multinomial cluster puts its own category first:
// m_c[k] = pi_k (1 - mu) + mu [k = c], so that the mixture's proportions are pi.
TEST(Cluster, MultinomialClusterMixtureMeanIsTheTotalTimesTheMixing)
{
    Predictor p(DIST_MULTINOMIAL_CLUSTER, 2, 2);
    // With the identity link the parameter 0.6 is mu itself.
    p.model.spec.link = LINK_IDENTITY;
    p.useTotal();
    p.total = 8.0;
    // For each of 2 components, 2 category means and a packed covariance of 3 entries. All means
    // come first, so component 2 starts at index 2.
    std::vector<double> perComponent(size_t(2 * (2 + 3)));
    p.f.worker.componentMoments = perComponent.data();
    p.theta(0) = p.theta(1) = 0.6;
    p.pi(0) = 0.3;
    p.pi(1) = 0.7;
    ASSERT_EQ(p.predict(), 0u);
    // The four means are 5.76, 2.24, 0.96 and 7.04; each pair sums to the total 8. Mixed 0.3 to
    // 0.7, the first category gives 1.728 + 0.672 = 2.4, which is 8 * 0.3.
    EXPECT_NEAR(perComponent[0], 8.0 * (0.3 * 0.4 + 0.6), 1e-13);
    EXPECT_NEAR(perComponent[1], 8.0 * (0.7 * 0.4), 1e-13);
    EXPECT_NEAR(perComponent[2], 8.0 * (0.3 * 0.4), 1e-13);
    EXPECT_NEAR(perComponent[3], 8.0 * (0.7 * 0.4 + 0.6), 1e-13);
    EXPECT_NEAR(p.mean[0], 8.0 * 0.3, 1e-13);
    EXPECT_NEAR(p.mean[1], 8.0 * 0.7, 1e-13);
}

TEST(Cluster, DirichletMultinomialMeansAreTheCategoryCounts)
{
    Predictor p(DIST_DIRICHLET_MULTINOMIAL, 1, 3);
    p.useTotal();
    p.total = 20.0;
    // The exponentials 1/6 and 1/2, with the reference's 1, sum to 5/3, so the proportions are
    // 0.1, 0.3 and 0.6. The scale does not enter the expected means.
    p.theta(0) = std::log(0.1 / 0.6);
    p.theta(1) = std::log(0.3 / 0.6);
    p.scale(0) = 4.0;
    ASSERT_EQ(p.predict(false), 0u);
    EXPECT_NEAR(p.mean[0], 2.0, 1e-12);
    EXPECT_NEAR(p.mean[1], 6.0, 1e-12);
    EXPECT_NEAR(p.mean[2], 12.0, 1e-12);
}

// Missing inputs give missing outputs and the missing-value status.

struct MissingCase {
    std::string name;
    // Runs last in setUp, on a Predictor that is otherwise complete, so the one change it makes is
    // the only cause of a missing result.
    std::function<void(Predictor&)> spoil;
    bool meanMissing, varianceMissing;
};

std::vector<MissingCase> missingCases()
{
    // A scale or weight enters only the variance, so those cases keep their mean. A t distribution
    // with 1 degree of freedom has no mean at all, so both moments are missing.
    return {
        {"DesignValue", [](Predictor& p) { p.x[0] = MISSING_DOT; }, true, true},
        {"Parameter", [](Predictor& p) { p.theta(1) = MISSING_DOT; }, true, true},
        {"MixingProbability", [](Predictor& p) { p.pi(0) = MISSING_DOT; }, true, true},
        {"Offset",
         [](Predictor& p) {
             // Static because the worker keeps the address and reads it in predict, after this
             // function has returned.
             static double offset = MISSING_DOT;
             p.f.worker.offsets = &offset;
         },
         true, true},
        {"ObservationMarkedUnusable",
         [](Predictor& p) {
             // Static for the same reason as the offset: the pointer is followed after the
             // function returns.
             static int32_t status = 0x200;
             p.f.worker.modelStatus = &status;
         },
         true, true},
        {"ScaleOfOneComponent", [](Predictor& p) { p.scale(1) = MISSING_DOT; }, false, true},
        {"Weight", [](Predictor& p) { p.weight = MISSING_DOT; }, false, true},
        {"ZeroWeight", [](Predictor& p) { p.weight = 0.0; }, false, true},
        {"NoComponents", [](Predictor& p) { p.f.state.componentCount = 0; }, true, true},
        {"FewerBlocksThanComponents", [](Predictor& p) { p.f.workspace.blockCount = 1; }, true, true},
        {"TDegreesOfFreedomOne",
         [](Predictor& p) {
             p.model.spec.dist = DIST_T;
             p.model.spec.tDf = 1.0;
         },
         true, true},
        {"TruncatedNormalWithoutBounds", [](Predictor& p) { p.model.spec.dist = DIST_TRUNCATED_NORMAL; }, true,
         true},
        {"TruncatedGamma", [](Predictor& p) { p.model.spec.dist = DIST_TRUNCATED_GAMMA; }, true, true},
    };
}

class MissingInput : public ::testing::TestWithParam<MissingCase> {};

// Two normal components of means 1 and 3, spoilt by the case.
void setUp(Predictor& p, const MissingCase& c)
{
    p.useWeight();
    p.theta(0) = 1.0;
    p.theta(1) = 3.0;
    p.scale(0) = p.scale(1) = 1.0;
    p.pi(0) = p.pi(1) = 0.5;
    // Must stay the last step: the assignments above would otherwise overwrite what the case
    // spoils, such as its weight or parameter.
    c.spoil(p);
}

TEST_P(MissingInput, PoisonsWhatDependsOnIt)
{
    const MissingCase& c = GetParam();
    Predictor p(DIST_NORMAL, 2);
    setUp(p, c);
    // One missing output is enough for the missing-value status, even when the mean is good.
    EXPECT_EQ(p.predict(), kMissing);
    EXPECT_EQ(engIsMissing(p.mean[0]), c.meanMissing);
    EXPECT_TRUE(engIsMissing(p.covariance[0]));
    if (!c.meanMissing) {
        // An intact mean is 0.5 * 1 + 0.5 * 3 = 2, whatever happened to the variance.
        EXPECT_NEAR(p.mean[0], 2.0, 1e-15);
    }
    // When no covariance is requested, a bad scale or weight no longer matters and the call
    // succeeds; only a missing mean still fails.
    EXPECT_EQ(p.predict(false), c.meanMissing ? kMissing : 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, MissingInput, ::testing::ValuesIn(missingCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Responses, ANegativeLevelOfAClassificationResponseIsMissing)
{
    Predictor p(DIST_NORMAL, 1);
    p.theta(0) = 0.0;
    p.scale(0) = 1.0;
    VariableInfo y{};
    // Marks the response as one of levels, where a negative number is no level. Only the observed
    // value becomes missing: the prediction does not depend on it, so the status stays 0.
    y.levelized = 1;
    p.f.state.responseVariable = &y;
    p.response[0] = -1.0;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_TRUE(engIsMissing(p.observed[0]));
    p.response[0] = 2.0;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_EQ(p.observed[0], 2.0);
}

TEST(Responses, BlocksHoldThePredictorAndMeanAfterTheCall)
{
    Predictor p(DIST_POISSON, 2);
    p.model.spec.link = LINK_LOG;
    p.theta(0) = 0.3;
    p.theta(1) = 1.1;
    p.pi(0) = 0.25;
    p.pi(1) = 0.75;
    ASSERT_EQ(p.predict(), 0u);
    EXPECT_EQ(p.f.blocks[1].eta, 1.1);
    // The block holds the component's own mean after the inverse link, exp(1.1) = 3.004, before
    // mixing. The mixture's mean is then 0.25 * 1.350 + 0.75 * 3.004 = 2.591.
    EXPECT_NEAR(p.f.blocks[1].mean, std::exp(1.1), 1e-15);
    EXPECT_NEAR(p.mean[0], 0.25 * std::exp(0.3) + 0.75 * std::exp(1.1), 1e-13);
}

// One build's prediction for a predictor of the code, K components and n responses set
// up by setUp: the status, then the observed values, means, covariance and per-component
// moments.
struct Prediction {
    Status status = 0;
    std::vector<double> values;
};

using PredictFunction = Status (*)(WorkerContext*, double*, double*, double*);

Prediction predictWith(PredictFunction predict, uint32_t code, int K, int n, const std::function<void(Predictor&)>& setUp)
{
    // Each call builds a fresh Predictor, so one build cannot see results or state left by the
    // other.
    Predictor p(code, K, n);
    // Room for n means and a packed covariance per component: for n = 3 that is 3 + 6 = 9 values,
    // 18 for two components.
    std::vector<double> perComponent(size_t(K) * size_t(n + numPackedSize(n)));
    p.f.worker.componentMoments = perComponent.data();
    setUp(p);
    Prediction r;
    // Calls the given function directly, not through the Predictor's own predict, since the choice
    // of build is what the callers vary.
    r.status = predict(&p.f.worker, p.observed.data(), p.mean.data(), p.covariance.data());
    for (const std::vector<double>* v : {&p.observed, &p.mean, &p.covariance, &perComponent})
        r.values.insert(r.values.end(), v->begin(), v->end());
    return r;
}

struct BuildCase {
    std::string name;
    uint32_t code;
    int K, n;
    // Must be repeatable: it runs once for each build, each time on a new Predictor.
    std::function<void(Predictor&)> setUp;
};

std::vector<BuildCase> buildCases()
{
    std::vector<BuildCase> cases;
    // The lambda copies c. The list is a temporary that ends with the loop, and a captured
    // reference would dangle by the time the case runs.
    for (const SingleCase& c : singleCases())
        cases.push_back({c.name, c.code, 1, 1, [c](Predictor& p) { setUp(p, c); }});
    for (const MixtureCase& c : mixtureCases())
        cases.push_back({c.name, c.code, int(c.mu.size()), 1, [c](Predictor& p) { setUp(p, c); }});
    // These start from the same two-component normal as the MissingInput test; a case that needs
    // another distribution changes it in its spoil function.
    for (const MissingCase& c : missingCases())
        cases.push_back({c.name, DIST_NORMAL, 2, 1, [c](Predictor& p) { setUp(p, c); }});
    cases.push_back({"MultinomialOfThreeCategories", DIST_MULTINOMIAL, 2, 3, [](Predictor& p) {
                         p.useTotal();
                         p.total = 10.0;
                         // Steps of 0.3 from -0.4 give each block a value of its own, so a mix-up
                         // of blocks would change the result.
                         for (int b = 0; b < p.blockCount; ++b) p.theta(b) = 0.3 * b - 0.4;
                         p.pi(0) = 0.35;
                         p.pi(1) = 0.65;
                     }});
    cases.push_back({"DirichletMultinomial", DIST_DIRICHLET_MULTINOMIAL, 1, 3, [](Predictor& p) {
                         p.useTotal();
                         p.total = 20.0;
                         p.theta(0) = -1.1;
                         p.theta(1) = 0.4;
                         p.scale(0) = 4.0;
                     }});
    cases.push_back({"MultinomialCluster", DIST_MULTINOMIAL_CLUSTER, 2, 2, [](Predictor& p) {
                         p.model.spec.link = LINK_IDENTITY;
                         p.useTotal();
                         p.total = 8.0;
                         p.theta(0) = p.theta(1) = 0.6;
                         p.pi(0) = 0.3;
                         p.pi(1) = 0.7;
                     }});
    cases.push_back({"BinomialClusterWithTrials", DIST_BINOMIAL_CLUSTER, 2, 1, [](Predictor& p) {
                         p.useTrials();
                         p.trials = 6.0;
                         p.theta(0) = p.theta(1) = 0.5;
                         p.pi(0) = 0.4;
                         p.pi(1) = 0.6;
                     }});
    return cases;
}

// The two builds predict the same over every case above: each distribution alone,
// mixtures, every missing input, and the category and cluster responses.
TEST(PredictionBuilds, AgreeOverEveryCase)
{
    // The full build needs instructions that this processor may lack, so it must not be called
    // before this check.
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    for (const BuildCase& c : buildCases()) {
        SCOPED_TRACE(c.name);
        const Prediction g = predictWith(generic::scrPredictMoments, c.code, c.K, c.n, c.setUp);
        const Prediction f = predictWith(full::scrPredictMoments, c.code, c.K, c.n, c.setUp);
        EXPECT_EQ(g.status, f.status);
        // Stops here on a difference in length, because the comparison below reads both arrays up
        // to the length of the first.
        ASSERT_EQ(g.values.size(), f.values.size());
        // The tolerance is tied to the largest magnitude in the array, so small entries left over
        // from cancellation are not held to their own relative precision.
        EXPECT_TRUE(arraysAgree(g.values.data(), f.values.data(), g.values.size(),
                                largestMagnitude(g.values.data(), g.values.size()), 4));
    }
}

// The stub predicts what the build the word chooses predicts. (Both builds form every
// value in the same order, so the results cannot tell them apart.)
TEST(PredictionBuilds, StubCallsTheBuildTheWordChooses)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    // One case is enough, since the choice depends on the feature word and not on the data.
    const BuildCase c = buildCases().front();
    struct Word {
        uint32_t word;
        PredictFunction build;
    };
    // Taking away the AVX2 bit alone must already lead to the generic build; only the complete set
    // leads to the full one.
    for (const Word& w : {Word{ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2, generic::scrPredictMoments},
                          Word{ENG_CPU_FULL_VECTOR_SET, full::scrPredictMoments}}) {
        // Has to be alive while the stub runs, as it sets the word the stub chooses by.
        FeatureWordScope scope(w.word);
        const Prediction stub = predictWith(scrPredictMoments, c.code, c.K, c.n, c.setUp);
        const Prediction build = predictWith(w.build, c.code, c.K, c.n, c.setUp);
        EXPECT_EQ(stub.status, build.status);
        // Zero tolerance: the stub must return exactly what the chosen build returns for the same
        // input.
        EXPECT_TRUE(arraysAgree(stub.values.data(), build.values.data(), stub.values.size(), 0.0, 0));
    }
}

}  // namespace
