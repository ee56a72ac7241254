// The estimators of the posterior-statistics service against closed forms,
// published tables and root finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/tools/roots.hpp>

#include "host/missing.h"
#include "minihost/posterior_statistics/posterior_math.h"
#include "tests/support/chains.h"

namespace {

using chains::ar1;

std::vector<double> sortedCopy(std::vector<double> x)
{
    std::sort(x.begin(), x.end());
    return x;
}

TEST(SampleQuantile, EachDefinitionOnTheValuesOneToTen)
{
    // n = 10 values 1..10; expected values worked by hand from each definition.
    std::vector<double> x(10);
    for (int i = 0; i < 10; ++i) x[static_cast<size_t>(i)] = i + 1;
    const struct {
        int32_t definition;
        double p, expected;
    } cases[] = {
        {1, 0.25, 2.5},  {2, 0.25, 2}, {3, 0.25, 3}, {4, 0.25, 2.75}, {5, 0.25, 3},
        {1, 0.35, 3.5},  {2, 0.35, 4}, {3, 0.35, 4}, {4, 0.35, 3.85}, {5, 0.35, 4},
        {1, 0.5, 5},     {2, 0.5, 5},  {3, 0.5, 5},  {4, 0.5, 5.5},   {5, 0.5, 5.5},
        {1, 0, 1},       {3, 0, 1},    {5, 0, 1},    {4, 1, 10},      {5, 1, 10},
        {9, 0.25, 3},  // outside 1..5: definition 5
    };
    for (const auto& c : cases)
        EXPECT_NEAR(mh::sampleQuantile(x, c.p, c.definition), c.expected, 1e-12)
            << "definition " << c.definition << " p " << c.p;
    EXPECT_TRUE(engIsMissing(mh::sampleQuantile(x, 1.5, 5)));
    EXPECT_TRUE(engIsMissing(mh::sampleQuantile({}, 0.5, 5)));
}

TEST(HpdInterval, ShortestWindowFirstOfEqualWidths)
{
    const std::vector<double> x = {0, 1, 2, 3, 10, 11, 12, 13, 14, 15};
    const mh::Interval half = mh::hpdInterval(x, 0.5);  // 5 values: [10, 14] and [11, 15] are shortest
    EXPECT_EQ(half.lower, 10);
    EXPECT_EQ(half.upper, 14);
    const mh::Interval single = mh::hpdInterval(std::vector<double>{7}, 0.05);
    EXPECT_EQ(single.lower, 7);
    EXPECT_EQ(single.upper, 7);
    EXPECT_TRUE(engIsMissing(mh::hpdInterval(x, 0).lower));
}

// The HPD interval of a gamma distribution: f(L) = f(U) and F(U) - F(L) = 1 - alpha,
// solved for L by bisection.
mh::Interval gammaHpd(double shape, double scale, double alpha)
{
    const boost::math::gamma_distribution<double> g(shape, scale);
    auto upperFor = [&](double lower) { return boost::math::quantile(g, boost::math::cdf(g, lower) + 1 - alpha); };
    auto gap = [&](double lower) { return boost::math::pdf(g, lower) - boost::math::pdf(g, upperFor(lower)); };
    const auto root = boost::math::tools::bisect(gap, 1e-12, boost::math::quantile(g, alpha) * (1 - 1e-12),
                                                 boost::math::tools::eps_tolerance<double>(50));
    const double lower = (root.first + root.second) / 2;
    return {lower, upperFor(lower)};
}

TEST(HpdInterval, GammaSampleAgainstRootFinding)
{
    const double shape = 3, scale = 2;
    std::mt19937_64 engine(20261214);
    std::gamma_distribution<double> draw(shape, scale);
    std::vector<double> x(400000);
    for (double& v : x) v = draw(engine);
    std::sort(x.begin(), x.end());
    const boost::math::gamma_distribution<double> g(shape, scale);
    for (double alpha : {0.05, 0.2, 0.5}) {
        SCOPED_TRACE(alpha);
        const mh::Interval expected = gammaHpd(shape, scale, alpha);
        const mh::Interval got = mh::hpdInterval(x, alpha);
        // The interval holds 1 - alpha of the distribution and is as short as the true
        // one (the width is flat to first order in the interval's position, so both are
        // estimated closely) ...
        EXPECT_NEAR(boost::math::cdf(g, got.upper) - boost::math::cdf(g, got.lower), 1 - alpha, 0.004);
        EXPECT_NEAR(got.upper - got.lower, expected.upper - expected.lower, 0.01 * (expected.upper - expected.lower));
        // ... while its position, fixed by f(L) = f(U), converges like n^(-1/3).
        EXPECT_NEAR(got.lower, expected.lower, 0.2);
        EXPECT_NEAR(got.upper, expected.upper, 0.2);
        EXPECT_LT(got.upper - got.lower,
                  mh::sampleQuantile(x, 1 - alpha / 2, 5) - mh::sampleQuantile(x, alpha / 2, 5));
    }
}

TEST(SpectrumAtZero, Ar1ChainsMatchTheClosedForm)
{
    // For x_t = phi x_{t-1} + e_t, var(e) = s^2: S(0) = s^2 / (1 - phi)^2.
    for (double phi : {0.0, 0.5, 0.8, -0.5}) {
        const std::vector<double> x = ar1(100000, phi, 1.5, 7, 3.0);
        const double expected = 2.25 / ((1 - phi) * (1 - phi));
        EXPECT_NEAR(mh::spectrumAtZero(x), expected, 0.08 * expected) << phi;
    }
    EXPECT_TRUE(engIsMissing(mh::spectrumAtZero(std::vector<double>(50, 1.0))));
    EXPECT_TRUE(engIsMissing(mh::spectrumAtZero(std::vector<double>{1, 2})));
}

TEST(AutocorrelationTime, Ar1ChainsMatchTheClosedForm)
{
    // tau = (1 + phi) / (1 - phi).
    for (double phi : {0.0, 0.5, 0.9, -0.5}) {
        const std::vector<double> x = ar1(200000, phi, 1.0, 11, 0.0);
        double m = 0;
        for (double v : x) m += v;
        m /= static_cast<double>(x.size());
        const double gamma0 = mh::autocovariance(x, m, 0);
        const mh::AutocorrelationTime t = mh::autocorrelationTime(x, m, gamma0, 5000);
        const double expected = (1 + phi) / (1 - phi);
        EXPECT_NEAR(t.tau, expected, 0.1 * expected) << phi;
        EXPECT_FALSE(t.truncated) << phi;
        EXPECT_TRUE(mh::autocorrelationTime(x, m, gamma0, 2).truncated || phi <= 0) << phi;
    }
}

TEST(CramerVonMises, PublishedCriticalValues)
{
    // Percentage points of the asymptotic W^2 distribution (Anderson and Darling, 1952).
    const struct {
        double w, cdf;
    } points[] = {{0.02480, 0.01}, {0.03656, 0.05}, {0.04601, 0.10}, {0.34730, 0.90},
                  {0.46136, 0.95}, {0.74346, 0.99}, {1.16786, 0.999}};
    for (const auto& p : points) EXPECT_NEAR(mh::cramerVonMisesCdf(p.w), p.cdf, 2e-4) << p.w;
    EXPECT_EQ(mh::cramerVonMisesCdf(0), 0);
    EXPECT_LT(mh::cramerVonMisesCdf(0.01), 1e-4);
    EXPECT_NEAR(mh::cramerVonMisesCdf(5), 1, 1e-9);
}

TEST(Geweke, StationaryChainsGiveStandardNormalScores)
{
    int inside = 0;
    double sum = 0, squares = 0;
    const int chainsRun = 200;
    for (int c = 0; c < chainsRun; ++c) {
        const std::vector<double> x = ar1(5000, 0.5, 1.0, 1000 + static_cast<uint64_t>(c), 2.0);
        const mh::GewekeTest g = mh::gewekeTest(x, 0.1, 0.5);
        sum += g.z;
        squares += g.z * g.z;
        if (std::fabs(g.z) < 1.959964) ++inside;
        EXPECT_NEAR(g.pValue, 2 * boost::math::cdf(boost::math::complement(boost::math::normal(), std::fabs(g.z))),
                    1e-12);
    }
    // Binomial(200, 0.95) lies in [178, 200] with probability above 0.999.
    EXPECT_GE(inside, 178);
    EXPECT_NEAR(sum / chainsRun, 0, 0.25);
    EXPECT_NEAR(squares / chainsRun, 1, 0.3);
}

TEST(Geweke, DriftingChainGivesTheExpectedScore)
{
    // x_t = AR(1) + c t / n: the first 10 % average 0.05c, the last 50 % 0.75c, and
    // each segment's S(0) is that of the AR(1) process.
    const int64_t n = 10000;
    const double phi = 0.5, drift = 1.0;
    std::vector<double> x = ar1(n, phi, 1.0, 99, 0.0);
    for (int64_t t = 0; t < n; ++t) x[static_cast<size_t>(t)] += drift * static_cast<double>(t) / n;
    const double s0 = 1 / ((1 - phi) * (1 - phi));
    const double expected = -0.7 * drift / std::sqrt(s0 / 1000 + s0 / 5000);
    const mh::GewekeTest g = mh::gewekeTest(x, 0.1, 0.5);
    EXPECT_NEAR(g.z, expected, 0.15 * std::fabs(expected));
    EXPECT_LT(g.pValue, 1e-6);
}

TEST(RafteryLewis, TextbookMinimumSampleSize)
{
    // q = 0.025, r = 0.005, s = 0.95: Nmin = 3746 (Raftery and Lewis, 1992).
    EXPECT_EQ(mh::rafteryLewisMinimum(0.025, 0.005, 0.95), 3746);
    const std::vector<double> shortChain = ar1(3745, 0, 1, 5, 0);
    const mh::RafteryLewisEstimate e =
        mh::rafteryLewis(shortChain, mh::sampleQuantile(sortedCopy(shortChain), 0.025, 5), 0.025, 0.005, 0.95, 0.005);
    EXPECT_FALSE(e.enough);
    EXPECT_EQ(e.minimum, 3746);
    EXPECT_TRUE(engIsMissing(e.total));
}

TEST(RafteryLewis, IndependentChainNeedsAboutTheMinimum)
{
    const std::vector<double> x = ar1(20000, 0, 1, 17, 0);
    const mh::RafteryLewisEstimate e =
        mh::rafteryLewis(x, mh::sampleQuantile(sortedCopy(x), 0.025, 5), 0.025, 0.005, 0.95, 0.005);
    ASSERT_TRUE(e.enough);
    EXPECT_EQ(e.thinning, 1);
    EXPECT_LE(e.burnIn, 3);
    EXPECT_NEAR(e.total, 3746, 0.1 * 3746);
    EXPECT_NEAR(e.dependenceFactor, 1, 0.1);
}

TEST(RafteryLewis, TwoStateMarkovChainMatchesTheClosedForm)
{
    // States 1 (below the cut) and 0 with P(0->1) = a, P(1->0) = b: stationary P(1) =
    // a / (a + b) = 0.025. M = ceil(log(eps (a + b) / max(a, b)) / log|1 - a - b|),
    // N = (2 - a - b) a b / (a + b)^3 (Phi^-1((s + 1) / 2) / r)^2.
    const double a = 0.01, b = 0.39, q = 0.025, r = 0.005, s = 0.95, eps = 0.005;
    std::mt19937_64 engine(4242);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> x(200000);
    int state = 0;
    for (double& v : x) {
        state = state == 0 ? (u(engine) < a ? 1 : 0) : (u(engine) < b ? 0 : 1);
        v = state == 1 ? u(engine) : 2 + u(engine);
    }
    const double phi = boost::math::quantile(boost::math::normal(), (s + 1) / 2) / r;
    const double burnIn = std::ceil(std::log(eps * (a + b) / std::max(a, b)) / std::log(std::fabs(1 - a - b)));
    const double kept = (2 - a - b) * a * b / std::pow(a + b, 3) * phi * phi;
    // The cut between the two states dichotomizes the chain into exactly that chain.
    const mh::RafteryLewisEstimate e = mh::rafteryLewis(x, 1.5, q, r, s, eps);
    ASSERT_TRUE(e.enough);
    EXPECT_EQ(e.thinning, 1);
    EXPECT_NEAR(e.burnIn, burnIn, 3);
    EXPECT_NEAR(e.total, burnIn + kept, 0.12 * kept);
}

TEST(HeidelbergerWelch, OutcomesOfTypicalChains)
{
    const double phi = 0.5;
    const int64_t n = 10000;
    // Stationary around 10: passes at once; half-width z_0.975 sqrt(S(0) / n).
    const std::vector<double> stationary = ar1(n, phi, 1.0, 31, 10.0);
    const mh::HeidelbergerWelchTest h = mh::heidelbergerWelch(stationary, 0.05, 0.1, 0.05);
    EXPECT_EQ(h.stationarity, 1);
    EXPECT_EQ(h.discarded, 0);
    EXPECT_GT(h.pValue, 0.05);
    EXPECT_EQ(h.halfWidthTest, 1);
    const double halfWidth = 1.959964 * std::sqrt(1 / ((1 - phi) * (1 - phi)) / n);
    EXPECT_NEAR(h.halfWidth, halfWidth, 0.15 * halfWidth);
    EXPECT_NEAR(h.relativeHalfWidth, h.halfWidth / std::fabs(h.mean), 1e-12);

    // A start far from equilibrium: the first tenth is discarded.
    std::vector<double> transient = ar1(n, phi, 1.0, 32, 10.0);
    for (int64_t t = 0; t < n; ++t) transient[static_cast<size_t>(t)] += 20 * std::exp(-static_cast<double>(t) / 200);
    const mh::HeidelbergerWelchTest ht = mh::heidelbergerWelch(transient, 0.05, 0.1, 0.05);
    EXPECT_EQ(ht.stationarity, 1);
    EXPECT_GE(ht.discarded, 1000);

    // A steady drift: no start passes and no half-width test is made.
    std::vector<double> drift = ar1(n, phi, 1.0, 33, 10.0);
    for (int64_t t = 0; t < n; ++t) drift[static_cast<size_t>(t)] += 5.0 * static_cast<double>(t) / n;
    const mh::HeidelbergerWelchTest hd = mh::heidelbergerWelch(drift, 0.05, 0.1, 0.05);
    EXPECT_EQ(hd.stationarity, 0);
    EXPECT_LT(hd.pValue, 0.05);
    EXPECT_EQ(hd.halfWidthTest, -1);
    EXPECT_TRUE(engIsMissing(hd.discarded));

    // Around 0 the relative half-width is large: the half-width test fails.
    const mh::HeidelbergerWelchTest h0 = mh::heidelbergerWelch(ar1(n, phi, 1.0, 34, 0.0), 0.05, 0.1, 0.05);
    EXPECT_EQ(h0.halfWidthTest, 0);
}

}  // namespace
