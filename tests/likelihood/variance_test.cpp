#include <gtest/gtest.h>

#include <boost/math/distributions.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <bit>
#include <cfenv>
#include <cmath>
#include <iomanip>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/support/reference_functions.h"
#include "tests/support/variant_agreement.h"
#include "worker_fixture.h"

namespace {

namespace bm = boost::math;
constexpr double kEps = TOL_EPSILON;
constexpr double kInf = std::numeric_limits<double>::infinity();

double variance(const ModelRecord& m, double E, double mu, const double* scale, const double* trials = nullptr)
{
    double out = -1.0;
    likVariance(&m, &out, &E, &mu, scale, trials, nullptr, kEps);
    return out;
}

ModelRecord modelOf(uint32_t dist)
{
    ModelRecord m = liktest::makeModel(dist, LINK_IDENTITY);
    m.spec.truncLower = m.spec.truncUpper = MISSING_DOT;
    return m;
}

// A single-response case: the model's code (and what it reads of the statement), the
// arguments, and the variance from the distribution's own moments.
struct Case {
    std::string what;
    uint32_t dist;
    double E, mu;
    bool hasScale;
    double phi;
    bool hasTrials;
    double n;
    double expected;  // MISSING_DOT: the variance cannot be formed
    std::function<void(ModelRecord&)> setup = nullptr;
};

// Sum of f(k) over k = from ... while the terms matter.
double series(int from, const std::function<double(int)>& f)
{
    double total = 0.0;
    for (int k = from; k < 100000; ++k) {
        const double term = f(k);
        total += term;
        if (k > 50 && term < 1e-18 * total) break;
    }
    return total;
}

std::vector<Case> closedFormCases()
{
    const double gammaVar = bm::variance(bm::gamma_distribution<>(2.5, 4.0 / 2.5));
    const double igVar = bm::variance(bm::inverse_gaussian_distribution<>(3.0, 1.0 / 0.4));
    const double r = 1.0 / 0.5;  // negative binomial with mean 3 and dispersion 0.5
    const double nbVar = bm::variance(bm::negative_binomial_distribution<>(r, r / (r + 3.0)));
    const double geoVar = bm::variance(bm::geometric_distribution<>(1.0 / (1.0 + 2.5)));
    const double expVar = bm::variance(bm::exponential_distribution<>(1.0 / 1.7));
    const double lnVar = bm::variance(bm::lognormal_distribution<>(std::log(2.0) - 0.3 / 2.0, std::sqrt(0.3)));
    const double betaVar = bm::variance(bm::beta_distribution<>(0.3 * 4.0, 0.7 * 4.0));
    const double tVar = 3.0 * bm::variance(bm::students_t_distribution<>(4.0));
    const bm::weibull_distribution<> weibull(1.0 / 0.4, 2.0);

    // Zero-truncated Poisson (lambda 1.3) and negative binomial (mean 2, dispersion
    // 0.7), summed term by term.
    const double lambda = 1.3;
    const bm::poisson_distribution<> poisson(lambda);
    const double p0 = bm::pdf(poisson, 0);
    const double tpE = lambda / (1.0 - p0);
    const double tpM2 = series(1, [&](int k) { return double(k) * k * bm::pdf(poisson, k); }) / (1.0 - p0);
    const double rr = 1.0 / 0.7;
    const bm::negative_binomial_distribution<> nb(rr, rr / (rr + 2.0));
    const double q0 = bm::pdf(nb, 0);
    const double tnE = series(1, [&](int k) { return k * bm::pdf(nb, k); }) / (1.0 - q0);
    const double tnM2 = series(1, [&](int k) { return double(k) * k * bm::pdf(nb, k); }) / (1.0 - q0);

    // Beta-binomial proportion with n 8, mean 0.35, precision 3, from its probabilities.
    const double a = 0.35 * 3.0, b = 0.65 * 3.0;
    double bbM1 = 0.0, bbM2 = 0.0;
    for (int k = 0; k <= 8; ++k) {
        const double pk = bm::binomial_coefficient<double>(8, k) * bm::beta(k + a, 8 - k + b) / bm::beta(a, b);
        bbM1 += pk * k / 8.0;
        bbM2 += pk * (k / 8.0) * (k / 8.0);
    }

    // Folded normal of N(0.8, 1.5).
    const double s = std::sqrt(1.5);
    const double fE = s * std::sqrt(2.0 / M_PI) * std::exp(-0.8 * 0.8 / 3.0) +
                      0.8 * (1.0 - 2.0 * bm::cdf(bm::normal_distribution<>(), -0.8 / s));

    const double M = MISSING_DOT;
    return {
        {"normal", DIST_NORMAL, 1.0, 1.0, true, 2.5, false, 0, 2.5},
        {"normal without a scale", DIST_NORMAL, 1.0, 1.0, false, 0, false, 0, 1.0},
        {"poisson", DIST_POISSON, 3.5, 3.5, false, 0, false, 0, 3.5},
        {"poisson missing", DIST_POISSON, M, M, false, 0, false, 0, M},
        {"binomial", DIST_BINOMIAL, 0.3, 0.3, false, 0, true, 10, bm::variance(bm::binomial_distribution<>(10, 0.3)) / 100},
        {"binomial without trials", DIST_BINOMIAL, 0.3, 0.3, false, 0, false, 0, 0.21},
        {"binomial 0 trials", DIST_BINOMIAL, 0.3, 0.3, false, 0, true, 0, 0.0},
        {"binomial missing trials", DIST_BINOMIAL, 0.3, 0.3, false, 0, true, M, M},
        {"binomial missing mean 0 trials", DIST_BINOMIAL, M, M, false, 0, true, 0, M},
        {"binary", DIST_BINARY, 0.3, 0.3, false, 0, false, 0, bm::variance(bm::bernoulli_distribution<>(0.3))},
        {"gamma", DIST_GAMMA, 4.0, 4.0, true, 2.5, false, 0, gammaVar},
        {"gamma huge mean", DIST_GAMMA, 2e154, 2e154, true, 2.5, false, 0, M},
        {"gamma zero scale", DIST_GAMMA, 4.0, 4.0, true, 0.0, false, 0, M},
        {"inverse gaussian", DIST_INVERSE_GAUSSIAN, 3.0, 3.0, true, 0.4, false, 0, igVar},
        {"negative binomial", DIST_NEGATIVE_BINOMIAL, 3.0, 3.0, true, 0.5, false, 0, nbVar},
        {"geometric", DIST_GEOMETRIC, 2.5, 2.5, false, 0, false, 0, geoVar},
        {"exponential", DIST_EXPONENTIAL, 1.7, 1.7, false, 0, false, 0, expVar},
        {"lognormal", DIST_LOGNORMAL, 2.0, 0.0, true, 0.3, false, 0, lnVar},
        {"beta", DIST_BETA, 0.3, 0.3, true, 4.0, false, 0, betaVar},
        {"beta scale -1", DIST_BETA, 0.3, 0.3, true, -1.0, false, 0, M},
        {"generalized poisson", DIST_GENERALIZED_POISSON, 1.5, 1.5, true, 10.0, false, 0, 1.5 * std::exp(20.0)},
        {"generalized poisson far", DIST_GENERALIZED_POISSON, 1.5, 1.5, true, 20.0, false, 0, M},
        {"constant", DIST_CONSTANT, 4.0, 4.0, false, 0, false, 0, 0.0},
        {"uniform", DIST_UNIFORM, 3.5, 3.5, false, 0, false, 0, bm::variance(bm::uniform_distribution<>(2.0, 5.0)),
         [](ModelRecord& m) { m.spec.uniformLower = 2.0, m.spec.uniformUpper = 5.0; }},
        {"truncated poisson", DIST_TRUNCATED_POISSON, tpE, lambda, false, 0, false, 0, tpM2 - tpE * tpE},
        {"truncated negative binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, tnE, 2.0, true, 0.7, false, 0,
         tnM2 - tnE * tnE},
        {"beta-binomial", DIST_BETA_BINOMIAL, 0.35, 0.35, true, 3.0, true, 8, bbM2 - bbM1 * bbM1},
        {"beta-binomial without trials", DIST_BETA_BINOMIAL, 0.35, 0.35, true, 3.0, false, 0, 0.35 * 0.65},
        {"t", DIST_T, 0.0, 0.0, true, 3.0, false, 0, tVar, [](ModelRecord& m) { m.spec.tDf = 4.0; }},
        {"t with 2 degrees", DIST_T, 0.0, 0.0, true, 3.0, false, 0, M, [](ModelRecord& m) { m.spec.tDf = 2.0; }},
        {"weibull", DIST_WEIBULL, bm::mean(weibull), 2.0, true, 0.4, false, 0, bm::variance(weibull)},
        {"folded normal", DIST_FOLDED_NORMAL, fE, 0.8, true, 1.5, false, 0, 0.8 * 0.8 + 1.5 - fE * fE},
        {"truncated gamma", DIST_TRUNCATED_GAMMA, 1.0, 1.0, true, 1.0, false, 0, M},
        {"truncated weibull", DIST_TRUNCATED_WEIBULL, 1.0, 1.0, true, 1.0, false, 0, M},
        {"truncated normal without bounds", DIST_TRUNCATED_NORMAL, 1.0, 1.0, true, 1.0, false, 0, M},
        {"truncated exponential without bounds", DIST_TRUNCATED_EXPONENTIAL, 1.0, 1.0, false, 0, false, 0, M},
        {"truncated exponential lower", DIST_TRUNCATED_EXPONENTIAL, 3.0, 2.0, false, 0, false, 0, 13.0 - 9.0,
         [](ModelRecord& m) { m.spec.truncLower = 1.0; }},
        {"truncated exponential at one point", DIST_TRUNCATED_EXPONENTIAL, 1.0, 2.0, false, 0, false, 0, M,
         [](ModelRecord& m) { m.spec.truncLower = m.spec.truncUpper = 1.0; }},
        // Memoryless above the lower bound, the upper one 1e4 means above it.
        {"truncated exponential far window", DIST_TRUNCATED_EXPONENTIAL, 1e4 + 1.0, 1.0, false, 0, false, 0, 1.0,
         [](ModelRecord& m) { m.spec.truncLower = 1e4, m.spec.truncUpper = 2e4; }},
        {"truncated exponential upper 0", DIST_TRUNCATED_EXPONENTIAL, 1.0, 1.0, false, 0, false, 0, M,
         [](ModelRecord& m) { m.spec.truncUpper = 0.0; }},
        {"truncated normal window without mass", DIST_TRUNCATED_NORMAL, 1.0, 0.0, true, 1.0, false, 0, M,
         [](ModelRecord& m) { m.spec.truncLower = 50.0, m.spec.truncUpper = 60.0; }},
        {"truncated lognormal window without mass", DIST_TRUNCATED_LOGNORMAL, 1.0, 0.0, true, 1.0, false, 0, M,
         [](ModelRecord& m) { m.spec.truncLower = std::exp(50.0), m.spec.truncUpper = std::exp(60.0); }},
    };
}

TEST(Variance, EachDistributionAgainstItsMoments)
{
    for (const Case& c : closedFormCases()) {
        SCOPED_TRACE(c.what);
        ModelRecord m = modelOf(c.dist);
        if (c.setup) c.setup(m);
        const double v = variance(m, c.E, c.mu, c.hasScale ? &c.phi : nullptr, c.hasTrials ? &c.n : nullptr);
        if (engIsMissing(c.expected)) {
            EXPECT_TRUE(engIsMissing(v)) << v;
        } else {
            EXPECT_NEAR(v, c.expected, 1e-10 * (1.0 + std::fabs(c.expected)));
        }
    }
}

using Moments = ref::WindowMoments;
using ref::windowMoments;

// The truncated distributions against numerical integration of their densities, with
// both bounds, only the lower and only the upper.
TEST(Variance, TruncatedMomentsAgainstQuadrature)
{
    struct Window {
        double lower, upper;  // missing: not given
    };
    const double M = MISSING_DOT;
    const Window windows[] = {{0.5, 2.5}, {0.7, M}, {M, 1.9}, {2.0, 6.0}};
    for (const Window w : windows) {
        const double a = engIsMissing(w.lower) ? -kInf : w.lower;
        const double b = engIsMissing(w.upper) ? kInf : w.upper;
        SCOPED_TRACE("window " + std::to_string(a) + " " + std::to_string(b));

        // Normal with mean 1.2 and variance 0.8.
        ModelRecord normal = modelOf(DIST_TRUNCATED_NORMAL);
        normal.spec.truncLower = w.lower, normal.spec.truncUpper = w.upper;
        const bm::normal_distribution<> n(1.2, std::sqrt(0.8));
        const Moments tn = windowMoments([&](double x) { return bm::pdf(n, x); }, a, b);
        const double phi = 0.8;
        EXPECT_NEAR(variance(normal, tn.mean, 1.2, &phi), tn.variance, 1e-9);

        // Exponential with mean 1.5, on y >= 0.
        ModelRecord expo = modelOf(DIST_TRUNCATED_EXPONENTIAL);
        expo.spec.truncLower = w.lower, expo.spec.truncUpper = w.upper;
        const Moments te = windowMoments([](double x) { return std::exp(-x / 1.5) / 1.5; }, std::max(a, 0.0), b);
        if (engIsMissing(w.lower)) expo.spec.truncLower = M;  // the upper-only form starts at 0
        EXPECT_NEAR(variance(expo, te.mean, 1.5, nullptr), te.variance, 1e-9);

        // Lognormal with log-mean 0.2 and log-variance 0.3, on y > 0.
        ModelRecord logn = modelOf(DIST_TRUNCATED_LOGNORMAL);
        logn.spec.truncLower = w.lower, logn.spec.truncUpper = w.upper;
        const bm::lognormal_distribution<> ln(0.2, std::sqrt(0.3));
        const Moments tl = windowMoments([&](double x) { return x > 0 ? bm::pdf(ln, x) : 0.0; },
                                         std::max(a, 0.0), b);
        const double lphi = 0.3;
        EXPECT_NEAR(variance(logn, tl.mean, 0.2, &lphi), tl.variance, 1e-9);
    }
}

// Truncated exponential windows far above 0, where the tails e^(-A / theta) and e^(-B /
// theta) both underflow (their quotient once gave a missing mean and variance, and so a
// missing Pearson statistic), and upper bounds no probability reaches: the mean and the
// variance against quadrature of the density e^(-x / theta) of x = y - A in [0, B - A],
// or, for a bound beyond reach, the closed forms A + theta and theta^2 of the memoryless
// tail.
TEST(Variance, TruncatedExponentialWindowsFarAboveZero)
{
    struct Window {
        double lower, upper;  // lower missing: 0
    };
    const double theta = 1.5;
    const Window windows[] = {{1200.0, 1203.0}, {1200.0, 1200.5}, {2000.0, 2010.0}, {1200.0, 1e305},
                              {MISSING_DOT, 1e305}, {1e300, 1.7e308}};
    for (const Window& w : windows) {
        SCOPED_TRACE(::testing::Message() << "[" << w.lower << ", " << w.upper << "]");
        ModelRecord expo = modelOf(DIST_TRUNCATED_EXPONENTIAL);
        expo.spec.truncLower = w.lower, expo.spec.truncUpper = w.upper;
        const double a = engIsMissing(w.lower) ? 0.0 : w.lower;
        Moments expected{a + theta, theta * theta};
        if (w.upper - a < 100.0 * theta) {
            expected = windowMoments([&](double x) { return std::exp(-x / theta) / theta; }, 0.0, w.upper - a);
            expected.mean += a;
        }
        std::feclearexcept(FE_ALL_EXCEPT);
        const double mean = likTruncatedMean(&expo, theta, nullptr, kEps);
        const double v = variance(expo, mean, theta, nullptr);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID));
        EXPECT_NEAR(mean, expected.mean, 1e-12 * std::fabs(expected.mean));
        EXPECT_NEAR(v, expected.variance, 1e-8 * expected.variance);
    }
}

// Narrow truncated normal windows (a sixth of a deviation and less, near and far from
// the mean) against the window's variance by Simpson's rule in long double about its
// lower bound.
TEST(Variance, NarrowTruncatedNormalWindowsAgainstQuadrature)
{
    struct Case {
        double lower, upper, mu, phi;
    };
    const Case cases[] = {
        {0.5, 0.51, 0.0, 0.8},    {0.5, 0.51, 1.2, 1.7},   {0.5, 0.5001, -2.0, 0.4},
        {3.0, 3.004, 0.0, 0.8},   {-0.02, -0.015, 0.1, 0.8}, {0.5, 0.52, 0.0, 0.8},
        {0.5, 0.6, 0.0, 0.4},     {10.0, 10.001, 0.0, 0.5},  {0.5, 0.55, 3.0, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "[" << c.lower << ", " << c.upper << "] mu " << c.mu << " phi " << c.phi);
        ModelRecord normal = modelOf(DIST_TRUNCATED_NORMAL);
        normal.spec.truncLower = c.lower, normal.spec.truncUpper = c.upper;
        const int intervals = 2000;
        const long double h = (static_cast<long double>(c.upper) - c.lower) / intervals;
        long double m[3] = {};  // the integrals of f, (x - lower) f, (x - lower)^2 f
        for (int i = 0; i <= intervals; ++i) {
            const long double t = h * i, x = c.lower + t;
            const long double f = std::exp(-(x - c.mu) * (x - c.mu) / (2.0L * c.phi)) *
                                  (i == 0 || i == intervals ? 1.0L : i % 2 == 1 ? 4.0L : 2.0L);
            m[0] += f, m[1] += t * f, m[2] += t * t * f;
        }
        const long double shift = m[1] / m[0];
        const long double expected = m[2] / m[0] - shift * shift;
        const double got = variance(normal, 0.0, c.mu, &c.phi);
        EXPECT_NEAR(got, static_cast<double>(expected), 1e-13 * static_cast<double>(expected));
    }
}

// The truncated normal's mean against its 50-digit closed form over a table of windows:
// narrow ones (1e-12 to 1e-3 deviations wide) near the mean and far out, windows either
// side of the series' reach, one-sided windows and windows in the far tails, where the
// textbook tails underflow. The error is counted in ulps of the deviation or of the
// shift from mu, whichever is larger; likTruncatedMoments gives the same mean, and so
// does the column form (likExpectedResponses) to the same bound in both builds.
TEST(Variance, TruncatedNormalMeanAgainstClosedForm)
{
    struct Case {
        double lower, upper, mu, phi;
        double ulps = 4.0;
    };
    const double M = MISSING_DOT;
    const Case cases[] = {
        // Narrow, about the mean and out to the tails.
        {0.3, 0.3 + 1e-12, 0.0, 1.0}, {0.3, 0.3 + 1e-9, 0.0, 1.0}, {0.3, 0.3 + 1e-6, 0.0, 1.0},
        {0.3, 0.301, 0.0, 1.0}, {-1e-4, 1e-4, 0.0, 1.0}, {-0.2, -0.2 + 1e-5, 0.0, 1.0},
        {5.0, 5.0 + 1e-12, 0.0, 1.0}, {30.0, 30.0 + 1e-9, 0.0, 1.0}, {-40.0, -40.0 + 1e-3, 0.0, 1.0},
        {200.0, 200.0 + 1e-12, 0.0, 1.0}, {0.5, 0.5 + 1e-9, 1.2, 0.8}, {2.0, 2.0 + 1e-7, -1.0, 3.5},
        // Either side of the series' reach (width 0.25, centre times width 0.5).
        {0.0, 0.249, 0.0, 1.0}, {0.0, 0.251, 0.0, 1.0}, {1.9, 2.149, 0.0, 1.0}, {1.9, 2.16, 0.0, 1.0},
        {4.0, 4.12, 0.0, 1.0}, {4.0, 4.13, 0.0, 1.0}, {-0.125, 0.125, 0.0, 1.0}, {-0.13, 0.13, 0.0, 1.0},
        // Wider windows on one side, across the mean and far out.
        {0.1, 0.6, 0.0, 1.0}, {2.0, 6.0, 0.0, 1.0}, {-6.0, -2.0, 0.0, 1.0}, {-0.5, 2.0, 0.0, 1.0},
        {-3.0, 3.1, 0.0, 1.0}, {0.5, 2.5, 1.2, 0.8}, {30.0, 30.5, 0.0, 1.0}, {38.0, 39.0, 0.0, 1.0},
        {50.0, 60.0, 0.0, 1.0}, {-60.0, -50.0, 0.0, 1.0}, {1e3, 1e3 + 1e-3, 0.0, 1.0},
        // One bound.
        {0.0, M, 0.0, 1.0}, {0.7, M, 0.0, 1.0}, {4.9, M, 0.0, 1.0}, {5.1, M, 0.0, 1.0}, {40.0, M, 0.0, 1.0},
        {1e3, M, 0.0, 1.0}, {-2.0, M, 0.0, 1.0}, {M, 1.9, 0.0, 1.0}, {M, -38.0, 0.0, 1.0}, {M, -3.0, 1.2, 0.8},
        // Just beyond the series' reach far out (centre times width 0.5 to 1), where the
        // ratio of Mills ratios cancels a few digits.
        {15.7271, 15.7634, 0.0, 1.0, 12.0}, {24.335, 24.358, 0.0, 1.0, 12.0}, {57.872, 57.881, 0.0, 1.0, 12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::setprecision(17) << "[" << c.lower << ", " << c.upper << "] mu "
                                          << c.mu << " phi " << c.phi);
        ModelRecord normal = modelOf(DIST_TRUNCATED_NORMAL);
        normal.spec.truncLower = c.lower, normal.spec.truncUpper = c.upper;
        const double sd = std::sqrt(c.phi);
        const double expected = ref::preciseTruncatedNormalMean(engIsMissing(c.lower) ? -kInf : c.lower,
                                                               engIsMissing(c.upper) ? kInf : c.upper, c.mu, sd);
        const double got = likTruncatedMean(&normal, c.mu, &c.phi, kEps);
        const double unit = std::numeric_limits<double>::epsilon() * std::max(sd, std::fabs(expected - c.mu));
        EXPECT_LE(std::fabs(got - expected), c.ulps * unit + std::numeric_limits<double>::epsilon() * std::fabs(c.mu))
            << "got " << got << " expected " << expected << ": " << std::fabs(got - expected) / unit << " ulps";
        double E = 0.0, S = 0.0;
        likTruncatedMoments(&normal, c.mu, &c.phi, kEps, &E, &S);
        EXPECT_EQ(std::bit_cast<uint64_t>(E), std::bit_cast<uint64_t>(got));
        // Over a column, whose windows take the array primitives four rows at a time, in
        // both builds: the same bound, and a missing mu missing.
        for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
            FeatureWordScope scope(word);
            std::vector<double> mu(9, c.mu), column(mu.size(), 0.0);
            mu[6] = MISSING_DOT;
            likExpectedResponses(&normal, mu.data(), c.phi, 0, 0.0, kEps, column.data(), static_cast<int32_t>(mu.size()));
            for (size_t i = 0; i < mu.size(); ++i) {
                if (i == 6) {
                    EXPECT_TRUE(engIsMissing(column[i]));
                    continue;
                }
                EXPECT_LE(std::fabs(column[i] - expected),
                          c.ulps * unit + std::numeric_limits<double>::epsilon() * std::fabs(c.mu))
                    << "row " << i << " of a column: " << column[i] << ", build " << word;
            }
        }
    }
}

// A bound some 1e155 deviations from mu (an upper bound far above a mean of a tiny
// scale): its z squared would overflow. No mass lies beyond it, and the window is the
// whole normal's: its mean is mu, as one row's is, and the column raises no overflow
// flag, in either build.
TEST(Variance, TruncatedNormalBoundBeyondSquaringRaisesNoOverflow)
{
    ModelRecord normal = modelOf(DIST_TRUNCATED_NORMAL);
    normal.spec.truncLower = MISSING_DOT, normal.spec.truncUpper = 0.0;
    const double phi = 1e-290;
    for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
        FeatureWordScope scope(word);
        std::vector<double> mu(5, -1e10), E(mu.size(), 0.0), S(mu.size(), 0.0);
        mu[2] = -1.0;
        std::feclearexcept(FE_ALL_EXCEPT);
        likMomentsColumn(&normal, mu.data(), &phi, 0, 0.0, nullptr, E.data(), S.data(), static_cast<int32_t>(mu.size()),
                         kEps);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO)) << "build " << word;
        for (size_t i = 0; i < mu.size(); ++i) {
            double e = 0.0, v = 0.0;
            likTruncatedMoments(&normal, mu[i], &phi, kEps, &e, &v);
            EXPECT_EQ(std::bit_cast<uint64_t>(E[i]), std::bit_cast<uint64_t>(e)) << "row " << i;
        }
        EXPECT_EQ(E[0], mu[0]);
        EXPECT_EQ(S[0], phi);
    }
}

// The packed covariance of the category proportions.
TEST(Variance, CategoryCovariances)
{
    DesignInfo design{};
    design.responseCount = 2;
    ModelRecord multi = modelOf(DIST_MULTINOMIAL);
    multi.spec.design = &design;
    const double p[2] = {0.2, 0.3};
    const double C[3] = {0.16, -0.06, 0.21};
    double out[3] = {};
    const auto call = [&](const ModelRecord& m, const double* scale, const double* trials, const double* total) {
        std::fill(out, out + 3, -1.0);
        likVariance(&m, out, p, nullptr, scale, trials, total, kEps);
    };
    const auto expectScaled = [&](double factor) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], C[i] * factor, 1e-15) << i;
    };
    const double ten = 10.0, zero = 0.0, missing = MISSING_DOT, one = 1.0, minusOne = -1.0, total = 4.0;

    call(multi, nullptr, nullptr, nullptr);
    expectScaled(1.0);
    call(multi, nullptr, &ten, nullptr);
    expectScaled(0.1);
    call(multi, nullptr, &zero, nullptr);
    expectScaled(0.0);
    call(multi, nullptr, &missing, nullptr);
    for (const double v : out) EXPECT_TRUE(engIsMissing(v));

    ModelRecord cluster = modelOf(DIST_MULTINOMIAL_CLUSTER);
    cluster.spec.design = &design;
    call(cluster, nullptr, nullptr, nullptr);
    expectScaled(1.0);

    ModelRecord dm = modelOf(DIST_DIRICHLET_MULTINOMIAL);
    dm.spec.design = &design;
    call(dm, &one, &ten, nullptr);
    expectScaled(0.1 * 11.0 / 2.0);
    call(dm, &one, &zero, nullptr);
    expectScaled(0.0);
    call(dm, &one, nullptr, &total);
    expectScaled(5.0 / 2.0);
    for (const double* scale : {&minusOne, static_cast<const double*>(nullptr)}) {
        call(dm, scale, &ten, nullptr);
        for (const double v : out) EXPECT_TRUE(engIsMissing(v));
    }
    call(dm, &one, nullptr, nullptr);
    for (const double v : out) EXPECT_TRUE(engIsMissing(v));

    // A missing probability: nothing written. The probability model: p0 alone.
    const double withMissing[2] = {0.2, MISSING_DOT};
    std::fill(out, out + 3, -1.0);
    likVariance(&multi, out, withMissing, nullptr, nullptr, nullptr, nullptr, kEps);
    for (const double v : out) EXPECT_EQ(v, -1.0);
    multi.spec.isProbabilityModel = 1;
    call(multi, nullptr, nullptr, nullptr);
    EXPECT_EQ(out[0], 0.2);
    EXPECT_EQ(out[1], -1.0);
}

// Over a column, the rows a form cannot take (an expected response at or beyond the
// magnitude bound, infinite or missing) are missing beside ordinary rows, and raise no
// overflow or division flag: their formula is not evaluated at their values.
TEST(Variance, ColumnsKeepFailedRowsMissingWithoutFlags)
{
    struct Case {
        uint32_t dist;
        double phi;
        std::function<double(double E, double mu)> expected;
    };
    const double phi = 0.5;
    const std::vector<Case> cases = {
        {DIST_GAMMA, phi, [&](double E, double) { return E * E / phi; }},
        {DIST_BETA, phi, [&](double E, double) { return E * (1.0 - E) / (1.0 + phi); }},
        {DIST_WEIBULL, phi, [&](double E, double mu) { return std::tgamma(2.0 * phi + 1.0) * mu * mu - E * E; }},
        {DIST_LOGNORMAL, phi, [&](double E, double) { return E * E * std::expm1(phi); }},
        {DIST_EXPONENTIAL, phi, [&](double E, double) { return E * E; }},
        {DIST_FOLDED_NORMAL, phi, [&](double E, double mu) { return mu * mu + phi - E * E; }},
        {DIST_INVERSE_GAUSSIAN, phi, [&](double E, double) { return E * E * E * phi; }},
    };
    const double huge = 2.0 * LIK_HUGE_MEAN;
    const double E[] = {0.3, huge, -huge, kInf, MISSING_DOT, 0.4};
    const double mu[] = {0.25, 0.2, 0.2, 0.2, 0.2, huge};
    constexpr int32_t n = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dist);
        ModelRecord m = modelOf(c.dist);
        double S[n];
        std::feclearexcept(FE_ALL_EXCEPT);
        likVarianceColumn(&m, E, mu, &c.phi, nullptr, S, n - 1, kEps);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO));
        EXPECT_NEAR(S[0], c.expected(E[0], mu[0]), 1e-14);
        for (int32_t i = 1; i < n - 1; ++i) EXPECT_TRUE(engIsMissing(S[i])) << i;
        // The last row's mean parameter is huge: missing where the form reads it.
        likVarianceColumn(&m, E + n - 1, mu + n - 1, &c.phi, nullptr, S, 1, kEps);
        const bool readsMu = c.dist == DIST_WEIBULL || c.dist == DIST_FOLDED_NORMAL;
        if (readsMu) EXPECT_TRUE(engIsMissing(S[0]));
        else EXPECT_NEAR(S[0], c.expected(E[n - 1], mu[n - 1]), 1e-14);
    }
}

// The moments of a column of a code whose expected response is formed from mu, both
// columns in one loop (likMomentsColumn), in both builds: the Weibull's from its own
// moments (scale mu, shape 1/phi), the folded normal's from the closed form of its mean;
// a missing mu missing in both columns, and a Weibull mean parameter so large that its
// expected response lies beyond the magnitude bound a finite E beside a missing variance,
// without an overflow flag.
TEST(Variance, MomentsColumnsAgainstClosedForms)
{
    const double huge = 2.0 * LIK_HUGE_MEAN;
    struct Case {
        uint32_t dist;
        double phi;
        std::vector<double> mu;
        std::function<void(double mu, double* E, double* S)> moments;  // of a finite mu
    };
    const std::vector<Case> cases = {
        // 1.1 huge: E = mu Gamma(1.4) within huge, mu^2 not.
        {DIST_WEIBULL, 0.4, {0.5, 2.0, MISSING_DOT, 3.0, huge, 0.25, 1.1 * LIK_HUGE_MEAN},
         [](double mu, double* E, double* S) {
             *E = mu * std::tgamma(1.4);
             if (mu >= LIK_HUGE_MEAN) {
                 *S = MISSING_DOT;
                 return;
             }
             const bm::weibull_distribution<> w(1.0 / 0.4, mu);
             *E = bm::mean(w);
             *S = bm::variance(w);
         }},
        // phi 60: Gamma(1 + 2 phi) = 120! far above the largest mu Gamma(1 + phi), yet a
        // finite variance.
        {DIST_WEIBULL, 60.0, {1.0, 2.0, 1e40},
         [](double mu, double* E, double* S) {
             const bm::weibull_distribution<> w(1.0 / 60.0, mu);
             *E = bm::mean(w);
             *S = bm::variance(w);
         }},
        // A small scale beside a mean near the largest double: -mu / sigma alone would
        // overflow.
        {DIST_FOLDED_NORMAL, 0.25, {1e308, -1e308, 0.3},
         [](double mu, double* E, double* S) {
             if (std::fabs(mu) >= LIK_HUGE_MEAN) {
                 *E = std::fabs(mu);
                 *S = MISSING_DOT;
                 return;
             }
             *E = 0.5 * std::sqrt(2.0 / std::numbers::pi) * std::exp(-2.0 * mu * mu) + mu * std::erf(mu / (0.5 * std::sqrt(2.0)));
             *S = mu * mu + 0.25 - *E * *E;
         }},
        {DIST_FOLDED_NORMAL, 1.5, {0.8, -1.2, MISSING_DOT, 3.0, 0.0, -0.1, 0.5 * huge, -huge},
         [](double mu, double* E, double* S) {
             if (std::fabs(mu) >= LIK_HUGE_MEAN) {  // E = |mu|; mu^2 not finite
                 *E = std::fabs(mu);
                 *S = MISSING_DOT;
                 return;
             }
             const double sigma = std::sqrt(1.5);
             *E = sigma * std::sqrt(2.0 / std::numbers::pi) * std::exp(-mu * mu / 3.0) +
                  mu * std::erf(mu / (sigma * std::sqrt(2.0)));
             *S = mu * mu + 1.5 - *E * *E;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dist);
        const ModelRecord m = modelOf(c.dist);
        const auto n = static_cast<int32_t>(c.mu.size());
        for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
            FeatureWordScope scope(word);
            std::vector<double> E(c.mu.size(), 0.0), S(c.mu.size(), 0.0);
            std::feclearexcept(FE_ALL_EXCEPT);
            likMomentsColumn(&m, c.mu.data(), &c.phi, 0, 0.0, nullptr, E.data(), S.data(), n, kEps);
            EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO)) << "build " << word;
            for (int32_t i = 0; i < n; ++i) {
                if (engIsMissing(c.mu[i])) {
                    EXPECT_TRUE(engIsMissing(E[i]) && engIsMissing(S[i])) << "row " << i;
                    continue;
                }
                double e = 0.0, v = 0.0;
                c.moments(c.mu[i], &e, &v);
                EXPECT_NEAR(E[i], e, 1e-13 * std::fabs(e)) << "row " << i << ", build " << word;
                if (engIsMissing(v)) EXPECT_TRUE(engIsMissing(S[i])) << "row " << i;
                else EXPECT_NEAR(S[i], v, 1e-12 * (1.0 + std::fabs(v))) << "row " << i << ", build " << word;
            }
        }
    }
}

}  // namespace

namespace {

}  // namespace
