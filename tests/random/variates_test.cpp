// The variates against the distributions they sample: chi-square goodness of fit (and
// for continuous distributions a Kolmogorov-Smirnov test) against Boost.Math at fixed
// seeds, and each method's path checked draw by draw against a twin stream's uniforms.
#include <boost/math/distributions.hpp>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/missing.h"
#include "random/random.h"
#include "tests/random/random_fixture.h"

namespace {

namespace bm = boost::math;
using rngtest::RandomTest;

constexpr int kSamples = 20000;
constexpr int kBins = 40;
constexpr double kSignificance = 1e-4;  // a correct sampler fails this at one seed in 10^4

class VariatesTest : public RandomTest {
protected:
    std::unique_ptr<RandomStream> stream(double seed)
    {
        auto s = std::make_unique<RandomStream>();
        std::memset(s.get(), 0, sizeof *s);
        s->seedValue = seed;
        s->methodText = "MT32";
        rngInitStream(s.get());
        return s;
    }

    // Both streams from their first draw again.
    void restart()
    {
        rngInitStream(s.get());
        rngInitStream(twin.get());
    }

    std::unique_ptr<RandomStream> s = stream(20261214);
    std::unique_ptr<RandomStream> twin = stream(20261214);  // the same uniforms, drawn by hand
    double U() { return twin->variates.drawUniform(twin.get()); }
};

double chiSquarePValue(double statistic, int df) { return bm::cdf(bm::complement(bm::chi_squared(df), statistic)); }

// Equiprobable bins by the reference quantiles, and the largest distance between the
// empirical and the reference distribution function.
template <typename Dist>
void expectContinuousFit(const Dist& dist, const std::function<double()>& draw, const std::string& name)
{
    std::vector<double> x(kSamples);
    for (double& v : x) {
        v = draw();
        ASSERT_FALSE(engIsMissing(v)) << name;
    }
    std::vector<double> edges;
    for (int i = 1; i < kBins; ++i) edges.push_back(bm::quantile(dist, static_cast<double>(i) / kBins));
    std::vector<int> counts(kBins, 0);
    for (double v : x) ++counts[std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()];
    const double expected = static_cast<double>(kSamples) / kBins;
    double statistic = 0;
    for (int c : counts) statistic += (c - expected) * (c - expected) / expected;
    EXPECT_GT(chiSquarePValue(statistic, kBins - 1), kSignificance) << name << " chi-square " << statistic;

    std::sort(x.begin(), x.end());
    double d = 0;
    for (int i = 0; i < kSamples; ++i) {
        const double f = bm::cdf(dist, x[i]);
        d = std::max({d, f - static_cast<double>(i) / kSamples, static_cast<double>(i + 1) / kSamples - f});
    }
    EXPECT_LT(d, 1.95 / std::sqrt(static_cast<double>(kSamples))) << name << " Kolmogorov-Smirnov";  // level 0.001
}

// Consecutive values grouped until each bin expects at least 20 draws; the last bin
// holds the upper tail.
void expectDiscreteFit(const std::function<double(int)>& pmf, int lowest, const std::function<double()>& draw,
                       const std::string& name)
{
    std::vector<int> firstValue;
    std::vector<double> probability;
    double mass = 0, binMass = 0;
    int k = lowest;
    firstValue.push_back(k);
    while (mass < 1 - 1e-12 && k < lowest + 100000) {
        const double p = pmf(k);
        mass += p;
        binMass += p;
        ++k;
        if (binMass * kSamples >= 20 && (1 - mass) * kSamples >= 20) {
            probability.push_back(binMass);
            firstValue.push_back(k);
            binMass = 0;
        }
    }
    probability.push_back(1 - (mass - binMass));  // the last bin: everything from its first value on
    std::vector<int> counts(probability.size(), 0);
    for (int i = 0; i < kSamples; ++i) {
        const double v = draw();
        ASSERT_FALSE(engIsMissing(v)) << name;
        ASSERT_EQ(v, std::floor(v)) << name;
        ASSERT_GE(v, lowest) << name;
        const auto bin = std::upper_bound(firstValue.begin(), firstValue.end(), static_cast<int>(v)) - firstValue.begin() - 1;
        ++counts[bin];
    }
    double statistic = 0;
    for (size_t b = 0; b < counts.size(); ++b) {
        const double e = probability[b] * kSamples;
        statistic += (counts[b] - e) * (counts[b] - e) / e;
    }
    const int df = static_cast<int>(counts.size()) - 1;
    EXPECT_GT(chiSquarePValue(statistic, std::max(df, 1)), kSignificance) << name << " chi-square " << statistic;
}

TEST_F(VariatesTest, ContinuousDistributionsFitTheirReferences)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    expectContinuousFit(bm::uniform_distribution<>(0, 1), [&] { return v.drawUniform(r); }, "uniform");
    expectContinuousFit(bm::normal_distribution<>(0, 1), [&] { return v.drawNormal(r); }, "normal");
    expectContinuousFit(bm::lognormal_distribution<>(0, 1), [&] { return v.drawLognormal(r); }, "lognormal");
    expectContinuousFit(bm::exponential_distribution<>(1), [&] { return v.drawExponential(r); }, "exponential");
    expectContinuousFit(bm::cauchy_distribution<>(0, 1), [&] { return v.drawCauchy(r); }, "cauchy");
    for (double a : {0.4, 1.0, 2.5, 7.0, 31.5})
        expectContinuousFit(bm::gamma_distribution<>(a, 1), [&] { return v.drawGamma(r, a); },
                            "gamma " + std::to_string(a));
    expectContinuousFit(bm::gamma_distribution<>(3, 1), [&] { return v.drawErlang(r, 3); }, "erlang 3");
    for (double df : {0.7, 3.0, 12.0})
        expectContinuousFit(bm::chi_squared_distribution<>(df), [&] { return v.drawChiSquare(r, df); },
                            "chi-square " + std::to_string(df));
    for (double df : {0.5, 4.5, 30.0})
        expectContinuousFit(bm::students_t_distribution<>(df), [&] { return v.drawT(r, df); },
                            "t " + std::to_string(df));
    expectContinuousFit(bm::fisher_f_distribution<>(3, 7), [&] { return v.drawF(r, 3, 7); }, "F 3 7");
    const double betas[][2] = {{0.5, 0.7}, {2, 3}, {3, 3}, {0.5, 3}, {3, 0.5}, {1, 2.5}, {2.5, 1}, {1, 1}};
    for (const auto& ab : betas)
        expectContinuousFit(bm::beta_distribution<>(ab[0], ab[1]), [&] { return v.drawBeta(r, ab[0], ab[1]); },
                            "beta " + std::to_string(ab[0]) + " " + std::to_string(ab[1]));
    for (double h : {0.0, 0.3, 1.0})
        expectContinuousFit(bm::triangular_distribution<>(0, h, 1), [&] { return v.drawTriangle(r, h); },
                            "triangle " + std::to_string(h));
    expectContinuousFit(bm::weibull_distribution<>(1.7, 2.0), [&] { return v.drawWeibull(r, 1.7, 2.0); },
                        "weibull");
}

TEST_F(VariatesTest, DiscreteDistributionsFitTheirReferences)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    expectDiscreteFit([](int k) { return bm::pdf(bm::bernoulli_distribution<>(0.3), k); }, 0,
                      [&] { return v.drawBernoulli(r, 0.3); }, "bernoulli");
    const std::pair<int, double> binomials[] = {{20, 0.3}, {20, 0.8}, {300, 0.5}, {1000, 0.004}, {1000, 0.4}};
    for (const auto& [trials, probability] : binomials) {
        const int n = trials;
        const double p = probability;
        expectDiscreteFit([n, p](int k) { return k <= n ? bm::pdf(bm::binomial_distribution<>(n, p), k) : 0.0; }, 0,
                          [&] { return v.drawBinomial(r, n, p); },
                          "binomial " + std::to_string(n) + " " + std::to_string(p));
    }
    for (double mu : {0.3, 4.5, 5.0, 30.7, 84.9, 200.0})
        expectDiscreteFit([mu](int k) { return bm::pdf(bm::poisson_distribution<>(mu), k); }, 0,
                          [&] { return v.drawPoisson(r, mu); }, "poisson " + std::to_string(mu));
    // Trials up to the first success are one more than the failures before it.
    for (double p : {0.3, 0.002, 0.0005})
        expectDiscreteFit([p](int k) { return bm::pdf(bm::geometric_distribution<>(p), k - 1); }, 1,
                          [&] { return v.drawGeometric(r, p); }, "geometric " + std::to_string(p));
    expectDiscreteFit([](int k) { return k <= 10 ? bm::pdf(bm::hypergeometric_distribution<>(20, 10, 50), k) : 0.0; },
                      0, [&] { return v.drawHypergeometric(r, 50, 20, 10); }, "hypergeometric");
    expectDiscreteFit([](int k) { return bm::pdf(bm::negative_binomial_distribution<>(3.5, 0.4), k); }, 0,
                      [&] { return v.drawNegBinomial(r, 0.4, 3.5); }, "negative binomial");
    const double table[] = {0.2, 0.3, 0.4};
    expectDiscreteFit([](int k) { return k == 4 ? 0.1 : (k >= 1 && k <= 3 ? (k == 1 ? 0.2 : k == 2 ? 0.3 : 0.4) : 0.0); },
                      1, [&] { return v.drawTable(r, 3, table); }, "table");
}

TEST_F(VariatesTest, InvalidParametersGiveTheMissingValue)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    const double nan = std::nan("");
    const std::pair<std::string, std::function<double()>> cases[] = {
        {"beta 0 2", [&] { return v.drawBeta(r, 0, 2); }},
        {"beta -1 0.5", [&] { return v.drawBeta(r, -1, 0.5); }},
        {"beta nan 1", [&] { return v.drawBeta(r, nan, 1); }},
        {"chi-square 0", [&] { return v.drawChiSquare(r, 0); }},
        {"t 0.05", [&] { return v.drawT(r, 0.05); }},
        {"F 0 1", [&] { return v.drawF(r, 0, 1); }},
        {"F 1 -1", [&] { return v.drawF(r, 1, -1); }},
        {"bernoulli -0.1", [&] { return v.drawBernoulli(r, -0.1); }},
        {"bernoulli 1.1", [&] { return v.drawBernoulli(r, 1.1); }},
        {"hypergeometric 0 0 0", [&] { return v.drawHypergeometric(r, 0, 0, 0); }},
        {"hypergeometric 5 6 1", [&] { return v.drawHypergeometric(r, 5, 6, 1); }},
        {"hypergeometric 5 1 6", [&] { return v.drawHypergeometric(r, 5, 1, 6); }},
        {"negative binomial p 0", [&] { return v.drawNegBinomial(r, 0, 1); }},
        {"negative binomial p 1.1", [&] { return v.drawNegBinomial(r, 1.1, 1); }},
        {"negative binomial n 0", [&] { return v.drawNegBinomial(r, 0.5, 0); }},
        {"triangle -0.1", [&] { return v.drawTriangle(r, -0.1); }},
        {"triangle 1.1", [&] { return v.drawTriangle(r, 1.1); }},
        {"weibull 0 1", [&] { return v.drawWeibull(r, 0, 1); }},
        {"weibull 1 0", [&] { return v.drawWeibull(r, 1, 0); }},
        // Every draw ends: means and shapes that are no numbers, and negative means.
        {"poisson -2", [&] { return v.drawPoisson(r, -2); }},
        {"poisson -2.5", [&] { return v.drawPoisson(r, -2.5); }},
        {"poisson nan", [&] { return v.drawPoisson(r, nan); }},
        {"poisson missing", [&] { return v.drawPoisson(r, MISSING_DOT); }},
        {"poisson infinite", [&] { return v.drawPoisson(r, INFINITY); }},
        {"gamma nan", [&] { return v.drawGamma(r, nan); }},
        {"gamma infinite", [&] { return v.drawGamma(r, INFINITY); }},
        {"chi-square nan", [&] { return v.drawChiSquare(r, nan); }},
        {"t nan", [&] { return v.drawT(r, nan); }},
        {"negative binomial n nan", [&] { return v.drawNegBinomial(r, 0.5, nan); }},
        {"binomial p nan", [&] { return v.drawBinomial(r, 10, nan); }},
        {"binomial n -1", [&] { return v.drawBinomial(r, -1, 0.5); }},
        {"binomial p 1.5", [&] { return v.drawBinomial(r, 10, 1.5); }},
        {"geometric 0", [&] { return v.drawGeometric(r, 0); }},
        {"geometric nan", [&] { return v.drawGeometric(r, nan); }},
        {"table null", [&] { return v.drawTable(r, 2, nullptr); }},
    };
    for (const auto& [name, draw] : cases) EXPECT_TRUE(engIsMissing(draw())) << name;
    EXPECT_FALSE(engIsMissing(v.drawChiSquare(r, 0.05)));
}

TEST_F(VariatesTest, PolarNormalKeepsTheSecondValueOfEachPair)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    double x, y, q;
    do {
        const double u1 = U();
        x = (u1 - 1) + u1;
        const double u2 = U();
        y = (u2 - 1) + u2;
        q = x * x + y * y;
    } while (q >= 1);
    const double f = std::sqrt(-2 * std::log(q) / q);
    EXPECT_EQ(v.drawNormal(r), x * f);
    EXPECT_EQ(r->spareReady, 1);
    EXPECT_DOUBLE_EQ(v.drawLognormal(r), std::exp(y * f));  // the spare, through the exponential
    EXPECT_EQ(r->spareReady, 0);

    v.drawNormal(r);
    r->seedValue = 0;
    rngInitStream(r);  // a new preparation drops the spare
    EXPECT_EQ(r->spareReady, 0);
}

TEST_F(VariatesTest, BinomialPaths)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    // Inversion counts the rarer outcome: the smallest j whose distribution function reaches U.
    for (auto [n, p] : {std::pair{20, 0.3}, std::pair{20, 0.7}, std::pair{300, 0.5}, std::pair{1000, 0.004}}) {
        const double q = p <= 0.5 ? p : 1 - p;
        for (int i = 0; i < 200; ++i) {
            const double u = U();
            int j = 0;
            while (bm::cdf(bm::binomial_distribution<>(n, q), j) < u) ++j;
            const double got = v.drawBinomial(r, n, p);
            ASSERT_NEAR(got, p <= 0.5 ? j : n - j, 1.0) << n << " " << p;  // ties at the rounding of the sums
        }
        EXPECT_NEAR(r->binomP0 / std::pow(1 - q, n), 1.0, 1e-12) << n;
    }
    v.drawBinomial(r, 301, 0.5);  // the normal approximation
    EXPECT_EQ(r->binomMean, 150.5);
    EXPECT_EQ(r->binomSd, std::sqrt(0.5 * 301 * 0.5));
    EXPECT_FALSE(engIsMissing(v.drawBinomial(r, 100000, 0.5)));  // inversion would underflow
    EXPECT_EQ(r->binomUnderflow, 0);
    const double nearlyAll = v.drawBinomial(r, 250, 0.999999);
    EXPECT_GE(nearlyAll, 248);
    EXPECT_LE(nearlyAll, 250);
}

TEST_F(VariatesTest, PoissonPaths)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    struct Case {
        double mean;
        int32_t path;
    };
    const Case cases[] = {{85, 2}, {84.9, 1}, {5, 1}, {4.5, 0}, {8, 1}, {7.5, 0}, {0, 1}};
    for (const Case& c : cases) {
        EXPECT_FALSE(engIsMissing(v.drawPoisson(r, c.mean)));
        EXPECT_EQ(r->poissonPath, c.path) << c.mean;
    }
    EXPECT_EQ(v.drawPoisson(r, 0), 0);
    restart();
    // Inversion and the search from the mode both give the smallest x whose
    // distribution function reaches U.
    for (double mean : {4.5, 5.0, 30.0}) {
        for (int i = 0; i < 200; ++i) {
            const double u = U();
            int x = 0;
            while (bm::cdf(bm::poisson_distribution<>(mean), x) < u) ++x;
            ASSERT_NEAR(v.drawPoisson(r, mean), x, 1.0) << mean;
        }
    }
    // A non-integral mean from 8 on: the mode part, then the fractional part.
    for (int i = 0; i < 50; ++i) {
        const double u1 = U(), u2 = U();
        int x = 0, y = 0;
        while (bm::cdf(bm::poisson_distribution<>(84), x) < u1) ++x;
        while (bm::cdf(bm::poisson_distribution<>(84.9 - 84), y) < u2) ++y;
        ASSERT_NEAR(v.drawPoisson(r, 84.9), x + y, 1.0);
    }
}

TEST_F(VariatesTest, GeometricPaths)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    EXPECT_EQ(v.drawGeometric(r, 1), 1);  // without a draw: the streams stay in step
    EXPECT_EQ(v.drawUniform(r), U());
    EXPECT_EQ(v.drawGeometric(r, 0.0009), std::ceil(std::log(U()) / std::log1p(-0.0009)));
    double count = 1;
    while (U() > 0.001) count += 1;
    EXPECT_EQ(v.drawGeometric(r, 0.001), count);
}

TEST_F(VariatesTest, SmallCases)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    EXPECT_EQ(v.drawBeta(r, 1, 1), U());
    EXPECT_EQ(v.drawHypergeometric(r, 10, 10, 4), 4);
    EXPECT_EQ(v.drawHypergeometric(r, 10, 0, 4), 0);
    EXPECT_EQ(v.drawHypergeometric(r, 10, 3, 0), 0);
    const double table[] = {0.2, 0.3, 0.4};
    EXPECT_EQ(v.drawTable(r, 0, table), 1);
    for (int i = 0; i < 8; ++i) U();  // the hypergeometric draws
    for (int i = 0; i < 200; ++i) {
        const double u = U();
        const double expected = u <= 0.2 ? 1 : u <= 0.2 + 0.3 ? 2 : u <= 0.2 + 0.3 + 0.4 ? 3 : 4;
        ASSERT_EQ(v.drawTable(r, 3, table), expected) << u;
    }
    EXPECT_EQ(v.drawNegBinomial(r, 1, 3), 0);
    EXPECT_DOUBLE_EQ(v.drawWeibull(r, 2, 3), 3 * std::sqrt(-std::log(U())));
    EXPECT_EQ(v.drawExponential(r), -std::log(U()));
}

// Uniforms from a list, to drive a method down a path a generator reaches only rarely.
std::vector<double> g_script;
size_t g_drawn = 0;
double scriptedUniform(void*) { return g_script.at(g_drawn++); }

TEST_F(VariatesTest, ProductsOfUniformsThatUnderflowTakeTheirLimit)
{
    // With u1 = u2 = 1e-110, u1^2 u2 lies below the smallest subnormal and is 0: its
    // logarithm is minus infinity, which accepts the candidate of the first two
    // uniforms. The candidates in closed form: gamma(3), v = logit(u1) / sqrt(5) and
    // x = 3 e^v; beta(2, 2), v = logit(u1) sqrt(1/2), w = 2 e^v and w / (2 + w).
    constexpr double u = 1e-110;
    const double logit = std::log(u / (1 - u));
    const double w = 2 * std::exp(std::sqrt(0.5) * logit);
    RandomStream* r = s.get();
    r->uniformDraw = scriptedUniform;
    const struct {
        const char* name;
        std::function<double()> draw;
        double expected;
    } cases[] = {
        {"gamma", [&] { return r->variates.drawGamma(r, 3); }, 3 * std::exp(logit / std::sqrt(5.0))},
        {"beta", [&] { return r->variates.drawBeta(r, 2, 2); }, w / (2 + w)},
    };
    for (const auto& c : cases) {
        g_script = {u, u};
        g_drawn = 0;
        EXPECT_NEAR(c.draw(), c.expected, 1e-12 * c.expected) << c.name;  // through the engine's own exponential
        EXPECT_EQ(g_drawn, 2u) << c.name;
    }
}

TEST_F(VariatesTest, GammaConstantsAreSharedWithChiSquareAndT)
{
    RandomStream* r = s.get();
    const VariateOps& v = r->variates;
    v.drawGamma(r, 3);
    const double c1 = r->gammaC1;
    v.drawChiSquare(r, 6);
    v.drawT(r, 6);
    EXPECT_EQ(r->gammaShape, 3);
    EXPECT_EQ(c1, 1 / std::sqrt(5.0));
    v.drawErlang(r, 2);
    EXPECT_EQ(r->gammaShape, 2);
    EXPECT_EQ(r->gammaWhole, 2);
}

// Runs `work` with a stream of its own on a thread of its own and waits for it: work
// that never ended gives nothing instead of hanging the test (its thread is left
// behind, holding its stream, until the program exits). The wait is a bound on a hang,
// generous for work of milliseconds on any build.
template <typename Result>
std::optional<Result> endedWithin(const std::function<Result(RandomStream*)>& work, std::unique_ptr<RandomStream> s)
{
    constexpr auto kHangBound = std::chrono::seconds(20);
    std::shared_ptr<RandomStream> own = std::move(s);
    auto result = std::make_shared<std::promise<Result>>();
    std::future<Result> value = result->get_future();
    std::thread([own, result, work] {
        try {
            result->set_value(work(own.get()));
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    }).detach();
    if (value.wait_for(kHangBound) != std::future_status::ready) return std::nullopt;
    return value.get();
}

// Draws at the edges of the double range end: with the missing value where the method's
// constants leave the range, with a value where they do not.
TEST_F(VariatesTest, DrawsAtTheEdgesOfTheRangeEnd)
{
    constexpr double kTiniest = 4.9406564584124654e-324;
    struct Case {
        const char* name;
        std::function<double(RandomStream*)> draw;
        bool missing;
    };
    const Case cases[] = {
        {"gamma 9e307", [](RandomStream* r) { return r->variates.drawGamma(r, 9e307); }, true},
        {"gamma largest", [](RandomStream* r) { return r->variates.drawGamma(r, DBL_MAX); }, true},
        {"gamma -2^31", [](RandomStream* r) { return r->variates.drawGamma(r, -2147483648.0); }, false},
        {"gamma -3e9 - 0.5", [](RandomStream* r) { return r->variates.drawGamma(r, -3e9 - 0.5); }, false},
        {"gamma -1e300", [](RandomStream* r) { return r->variates.drawGamma(r, -1e300); }, false},
        {"negative binomial n 9e307", [](RandomStream* r) { return r->variates.drawNegBinomial(r, 0.5, 9e307); }, true},
        {"beta 1e154 1e154", [](RandomStream* r) { return r->variates.drawBeta(r, 1e154, 1e154); }, false},
        {"beta 2 1e308", [](RandomStream* r) { return r->variates.drawBeta(r, 2, 1e308); }, true},
        {"beta tiniest tiniest", [=](RandomStream* r) { return r->variates.drawBeta(r, kTiniest, kTiniest); }, true},
        {"beta 1e-320 0.5", [](RandomStream* r) { return r->variates.drawBeta(r, 1e-320, 0.5); }, false},
        {"beta 0.5 1e-320", [](RandomStream* r) { return r->variates.drawBeta(r, 0.5, 1e-320); }, true},
        {"F 2e-320 1", [](RandomStream* r) { return r->variates.drawF(r, 2e-320, 1); }, false},
        {"beta 1e-320 2", [](RandomStream* r) { return r->variates.drawBeta(r, 1e-320, 2); }, false},
        {"binomial largest n, p 1e-12",
         [](RandomStream* r) { return r->variates.drawBinomial(r, 2147483647, 1e-12); }, false},
    };
    for (const Case& c : cases) {
        const std::optional<double> v = endedWithin(c.draw, stream(20261216));
        if (!v) {
            ADD_FAILURE() << c.name << " never ends";
            continue;
        }
        EXPECT_EQ(engIsMissing(*v), c.missing) << c.name << " gives " << *v;
        if (!c.missing) {
            EXPECT_TRUE(std::isfinite(*v)) << c.name;
        }
    }
}

// Beta pairs whose constants' direct formulas overflow (2 lo hi; b(1 - b) / (a(1 - a)))
// against their closed forms. Beta(1e154, 1e154) has mean 1/2 and a standard deviation
// of 1/sqrt(8 (2e154 + 1)), far below the resolution at 1/2; Beta(1e-320, 1/2) puts a
// mass of about a ln(1/x) above x, here below 1e-317 at x = 1e-150.
TEST_F(VariatesTest, BetaPairsWhoseDirectConstantsOverflowGiveDraws)
{
    const std::function<int(RandomStream*)> sample = [](RandomStream* r) {
        const double spread = 1.0 / std::sqrt(8 * (2e154 + 1));
        int failures = 0;
        for (int i = 0; i < kSamples; ++i) {
            const double half = r->variates.drawBeta(r, 1e154, 1e154);
            if (engIsMissing(half) || !(std::fabs(half - 0.5) <= DBL_EPSILON + 10 * spread)) ++failures;
            const double small = r->variates.drawBeta(r, 1e-320, 0.5);
            if (engIsMissing(small) || !(small >= 0 && small <= 1e-150)) ++failures;
        }
        return failures;
    };
    const std::optional<int> failures = endedWithin(sample, stream(20261218));
    ASSERT_TRUE(failures.has_value()) << "the draws never end";
    EXPECT_EQ(*failures, 0);
}

// Extreme but workable parameters: the sample's mean and variance against the
// distribution's, within five standard errors (the variance's through the
// distribution's kurtosis), or against the mean alone where the spread lies below the
// resolution of the values.
TEST_F(VariatesTest, ExtremeWorkableParametersKeepTheirMoments)
{
    constexpr int n = kSamples;
    struct Case {
        const char* name;
        std::function<double(RandomStream*)> draw;
        double mean;
        double variance;
        double kurtosis;  // the fourth standardized moment; 0: the variance is not checked
    };
    const double big = 2147483647;
    auto betaVariance = [](double a, double b) { return a * b / ((a + b) * (a + b) * (a + b + 1)); };
    const Case cases[] = {
        {"gamma 1e10", [](RandomStream* r) { return r->variates.drawGamma(r, 1e10); }, 1e10, 1e10, 3 + 6 / 1e10},
        {"gamma 1e300", [](RandomStream* r) { return r->variates.drawGamma(r, 1e300); }, 1e300, 1e300, 0},
        {"gamma 4.4e307", [](RandomStream* r) { return r->variates.drawGamma(r, 4.4e307); }, 4.4e307, 4.4e307, 0},
        // A negative shape draws the gamma of its fraction, here 0.5.
        {"gamma -3e9 - 0.5", [](RandomStream* r) { return r->variates.drawGamma(r, -3e9 - 0.5); }, 0.5, 0.5,
         3 + 6 / 0.5},
        {"beta 1e6 1e6", [](RandomStream* r) { return r->variates.drawBeta(r, 1e6, 1e6); }, 0.5,
         betaVariance(1e6, 1e6), 3},
        {"beta 1e150 1e150", [](RandomStream* r) { return r->variates.drawBeta(r, 1e150, 1e150); }, 0.5,
         betaVariance(1e150, 1e150), 0},
        {"beta 1e-3 1e-3", [](RandomStream* r) { return r->variates.drawBeta(r, 1e-3, 1e-3); }, 0.5,
         betaVariance(1e-3, 1e-3), 3 - 6 / (2 * 1e-3 + 3)},
        {"beta 1e-300 0.5", [](RandomStream* r) { return r->variates.drawBeta(r, 1e-300, 0.5); }, 2e-300,
         betaVariance(1e-300, 0.5), 0},
        {"binomial largest n, p 0.5", [](RandomStream* r) { return r->variates.drawBinomial(r, 2147483647, 0.5); },
         big / 2, big / 4, 3},
        {"binomial largest n, p 1e-12", [](RandomStream* r) { return r->variates.drawBinomial(r, 2147483647, 1e-12); },
         big * 1e-12, big * 1e-12 * (1 - 1e-12), 0},
    };
    struct Moments {
        double mean, variance;
        bool finite;
    };
    for (const Case& c : cases) {
        // Running mean and sum of squared deviations (Welford), which stay in range for
        // values near the largest double.
        const std::function<Moments(RandomStream*)> sample = [draw = c.draw](RandomStream* r) {
            double mean = 0, squares = 0;
            for (int i = 1; i <= n; ++i) {
                const double value = draw(r);
                if (!std::isfinite(value)) return Moments{0, 0, false};
                const double step = value - mean;
                mean += step / i;
                squares += step * (value - mean);
            }
            return Moments{mean, squares / (n - 1), true};
        };
        const std::optional<Moments> m = endedWithin(sample, stream(20261217));
        if (!m) {
            ADD_FAILURE() << c.name << " never ends";
            continue;
        }
        ASSERT_TRUE(m->finite) << c.name;
        EXPECT_LE(std::fabs(m->mean - c.mean), 5 * std::sqrt(c.variance / n) + 1e-12 * std::fabs(c.mean)) << c.name;
        if (c.kurtosis > 0) {
            EXPECT_NEAR(m->variance / c.variance, 1.0, 5 * std::sqrt((c.kurtosis - 1) / n)) << c.name;
        }
    }
}

// The normal approximation counts a rounded value just below 0 as 0, never as -0.0.
TEST_F(VariatesTest, BinomialApproximationNeverGivesNegativeZero)
{
    RandomStream* r = s.get();
    int zeros = 0;
    for (int i = 0; i < kSamples; ++i) {
        const double k = r->variates.drawBinomial(r, 400, 0.0135);  // mean 5.4: the approximation
        ASSERT_FALSE(std::signbit(k)) << i;
        zeros += k == 0;
    }
    EXPECT_GT(zeros, 0);  // the case was met
}

TEST_F(VariatesTest, FillsWriteWhatTheDrawsGiveInTurn)
{
    std::vector<double> buffer(50, -1);
    RandomStream* r = s.get();
    RandomStream* t = twin.get();
    EXPECT_EQ(r->variates.fillNormal(r), 1);  // no buffer: nothing written
    r->drawBuffer = buffer.data();
    r->drawCount = 0;
    EXPECT_EQ(r->variates.fillNormal(r), 1);
    r->drawCount = 50;
    EXPECT_EQ(r->variates.fillNormal(r), 0);
    for (double x : buffer) ASSERT_EQ(x, t->variates.drawNormal(t));
    EXPECT_EQ(r->variates.fillGamma(r, 2.5), 0);
    for (double x : buffer) ASSERT_EQ(x, t->variates.drawGamma(t, 2.5));
    EXPECT_EQ(r->variates.fillBinomial(r, 40, 0.25), 0);
    for (double x : buffer) ASSERT_EQ(x, t->variates.drawBinomial(t, 40, 0.25));
    EXPECT_EQ(r->variates.fillBeta(r, -1, 1), 0);
    for (double x : buffer) ASSERT_TRUE(engIsMissing(x));
    const double table[] = {0.5, 0.5};
    EXPECT_EQ(r->variates.fillTable(r, 2, table), 0);
    for (double x : buffer) ASSERT_EQ(x, t->variates.drawTable(t, 2, table));
}

}  // namespace
