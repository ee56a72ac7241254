// The row kernel's array primitives in both builds against the C library's exponential,
// log1p and log: to some ulps inside the range, 0 below the underflow bound of the
// guarded exponential and missing above its overflow bound, exactly 1 at 0; the clamped
// logarithm's continuation at and below epsilon; the mixture sum against the log-sum-exp
// written out in long double; arrays of every length from 0 to 11, so that the vector
// loop and its tail both run.
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cfenv>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/links.h"
#include "tests/support/variant_agreement.h"

namespace {

using ArrayFunction = void (*)(const double*, double*, int32_t);

using ClampedLogFunction = void (*)(const double*, double*, int32_t, double);
using MixtureSumFunction = void (*)(const double* const*, const double*, int32_t, int32_t, double* const*, double*,
                                    double*);

struct Build {
    const char* name;
    ArrayFunction exp;
    ArrayFunction log1p;
    ClampedLogFunction clampedLog;
    MixtureSumFunction mixtureSum;
    bool full;
};

const Build kBuilds[] = {
    {"generic", generic::likArrayGuardedExp, generic::likArrayLog1p, generic::likArrayClampedLog,
     generic::likArrayMixtureSum, false},
    {"full", full::likArrayGuardedExp, full::likArrayLog1p, full::likArrayClampedLog, full::likArrayMixtureSum, true},
};

TEST(ArrayMath, ExponentialAgreesWithTheLibraryAndItsBounds)
{
    const std::vector<double> inside = {0.0, -1e-300, -0.5, -1.0, -3.75, -20.0, -700.0, 2.5, 1e-10, 300.0, -1e-5};
    for (const Build& b : kBuilds) {
        if (b.full && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= static_cast<int32_t>(inside.size()); ++n) {
            std::vector<double> out(inside.size(), -7.0);
            b.exp(inside.data(), out.data(), n);
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(out[static_cast<size_t>(i)], std::exp(inside[static_cast<size_t>(i)]),
                            2e-15 * std::exp(inside[static_cast<size_t>(i)]))
                    << b.name << " " << inside[static_cast<size_t>(i)];
            for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) EXPECT_EQ(out[i], -7.0) << "past n";
        }
        // A NaN that is no missing value (an arithmetic one) becomes the missing value,
        // in a lane of the vector loop as in the tail: never 0. No edge, a missing value
        // and its negation among them, raises a flag a worker would take for a fault.
        std::vector<double> edges = {LIK_EXP_UNDERFLOW - 1.0, -1e300, LIK_EXP_OVERFLOW + 1.0, 1e300, 0.0,
                                     std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL, 1.0,
                                     std::numeric_limits<double>::quiet_NaN(), MISSING_DOT, -MISSING_DOT, 2.0};
        std::feclearexcept(FE_ALL_EXCEPT);
        b.exp(edges.data(), edges.data(), static_cast<int32_t>(edges.size()));
        EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO)) << b.name;
        EXPECT_TRUE(engIsMissing(edges[9])) << b.name;
        EXPECT_TRUE(engIsMissing(edges[10])) << b.name;
        EXPECT_EQ(edges[0], 0.0) << b.name;
        EXPECT_EQ(edges[1], 0.0) << b.name;
        EXPECT_TRUE(engIsMissing(edges[2])) << b.name;
        EXPECT_TRUE(engIsMissing(edges[3])) << b.name;
        EXPECT_EQ(edges[4], 1.0) << b.name;
        EXPECT_TRUE(engIsMissing(edges[5])) << b.name;
        EXPECT_EQ(edges[6], 0.0) << b.name;
        EXPECT_TRUE(engIsMissing(edges[8])) << b.name;
    }
}

TEST(ArrayMath, Log1pAgreesWithTheLibrary)
{
    const std::vector<double> x = {0.0, 1e-300, 1e-17, 1e-8, 0.25, 1.0, 2.0, 15.5, 1e6, 1e300, 3.0};
    for (const Build& b : kBuilds) {
        if (b.full && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= static_cast<int32_t>(x.size()); ++n) {
            std::vector<double> out(x.size(), -7.0);
            b.log1p(x.data(), out.data(), n);
            for (int32_t i = 0; i < n; ++i)
                EXPECT_NEAR(out[static_cast<size_t>(i)], std::log1p(x[static_cast<size_t>(i)]),
                            2e-15 * std::log1p(x[static_cast<size_t>(i)]) + 1e-320)
                    << b.name << " " << x[static_cast<size_t>(i)];
        }
    }
}

TEST(ArrayMath, ClampedLogAgreesWithTheLibraryAboveEpsilonAndContinuesBelow)
{
    constexpr double epsilon = 1e-8;
    // lg(x) = log epsilon + (x - epsilon) / epsilon at and below epsilon; missing at
    // infinity and NaN.
    const double logEpsilon = std::log(epsilon);
    const std::vector<double> x = {1.0, 0.5, 2e-8, 1e300, 7.25, epsilon, 0.0, -1e-8, 3.0, HUGE_VAL, 1e-3};
    for (const Build& b : kBuilds) {
        if (b.full && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= static_cast<int32_t>(x.size()); ++n) {
            std::vector<double> out(x.size(), -7.0);
            b.clampedLog(x.data(), out.data(), n, epsilon);
            for (int32_t i = 0; i < n; ++i) {
                const double v = x[static_cast<size_t>(i)];
                const double got = out[static_cast<size_t>(i)];
                if (std::isinf(v)) {
                    EXPECT_TRUE(engIsMissing(got)) << b.name;
                } else if (v > epsilon) {
                    EXPECT_NEAR(got, std::log(v), 2e-15 * std::fabs(std::log(v)) + 1e-300) << b.name << " " << v;
                } else {
                    EXPECT_NEAR(got, logEpsilon + (v - epsilon) / epsilon, 1e-13) << b.name << " " << v;
                }
            }
            for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) EXPECT_EQ(out[i], -7.0) << "past n";
        }
        // Arguments from 2^970 to the largest double, a full group of four and a tail,
        // raise no flag a worker would take for a fault (the vector logarithm's scaling of
        // subnormal arguments once overflowed on them) and keep their logarithms.
        const std::vector<double> huge = {0x1p970, 1e300, std::numeric_limits<double>::max(), 1e306, 0x1p1000};
        std::vector<double> out(huge.size());
        std::feclearexcept(FE_ALL_EXCEPT);
        b.clampedLog(huge.data(), out.data(), static_cast<int32_t>(huge.size()), epsilon);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID)) << b.name;
        for (size_t i = 0; i < huge.size(); ++i) EXPECT_NEAR(out[i], std::log(huge[i]), 2e-15 * std::log(huge[i])) << b.name;
    }
}

// Whether a column holds a value at or above a bound, in both builds: for every length
// from 0 to 11 and every place of the one value at the bound (in a group of four or the
// tail), among values below it, a NaN and minus infinity, which never count.
TEST(ArrayMath, AnyAtLeastFindsTheOneValueAtTheBound)
{
    using AnyFunction = bool (*)(const double*, int32_t, double);
    for (const auto& [name, any, full] : {std::tuple<const char*, AnyFunction, bool>{"generic", generic::likArrayAnyAtLeast, false},
                                          {"full", full::likArrayAnyAtLeast, true}}) {
        if (full && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= 11; ++n) {
            std::vector<double> x(static_cast<size_t>(n), 1e5);
            if (n > 1) x[1] = std::numeric_limits<double>::quiet_NaN();
            if (n > 2) x[2] = -HUGE_VAL;
            EXPECT_FALSE(any(x.data(), n, 1048576.0)) << name << " " << n;
            for (int32_t at = 0; at < n; ++at) {
                std::vector<double> y = x;
                y[static_cast<size_t>(at)] = 1048576.0;
                EXPECT_TRUE(any(y.data(), n, 1048576.0)) << name << " " << n << " " << at;
            }
        }
    }
}

// Rows of K = 1 to 4 components: their lambda_k = logPrior[k] + logDensity[k][i], the
// largest first found on top, e^(lambda_k - top) with 1 on top, and log sum e^lambda_k.
TEST(ArrayMath, MixtureSumIsTheLogSumExpWrittenOut)
{
    // Short columns, and columns of more rows than the full build takes in one chunk.
    constexpr int32_t rows = 300;
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 11; ++n) lengths.push_back(n);
    for (const int32_t n : {127, 128, 129, 259, 300}) lengths.push_back(n);
    for (const Build& b : kBuilds) {
        if (b.full && !fullBuildRuns()) continue;
        for (int32_t K = 1; K <= 4; ++K) {
            std::vector<std::vector<double>> density(static_cast<size_t>(K), std::vector<double>(rows));
            std::vector<std::vector<double>> relative(static_cast<size_t>(K), std::vector<double>(rows));
            std::vector<double> prior(static_cast<size_t>(K)), others(rows), logLik(rows);
            std::vector<const double*> densityAt;
            std::vector<double*> relativeAt;
            for (int32_t k = 0; k < K; ++k) {
                prior[static_cast<size_t>(k)] = std::log((k + 1.0) / (K * (K + 1) / 2.0));
                for (int32_t row = 0; row < rows; ++row) {
                    // Ties between components in row 0, a far-off component in row 5, and
                    // so on every 11 rows.
                    const int32_t i = row % 11;
                    density[static_cast<size_t>(k)][static_cast<size_t>(row)] =
                        i == 0 ? -1.0 - prior[static_cast<size_t>(k)] : i == 5 && k == 1 ? -800.0 : -0.3 * (i + 1) * (k + 1) + 0.1 * i * i;
                }
                densityAt.push_back(density[static_cast<size_t>(k)].data());
                relativeAt.push_back(relative[static_cast<size_t>(k)].data());
            }
            for (const int32_t n : lengths) {
                std::fill(logLik.begin(), logLik.end(), -7.0);
                b.mixtureSum(densityAt.data(), prior.data(), K, n, relativeAt.data(), others.data(), logLik.data());
                for (int32_t i = 0; i < n; ++i) {
                    const auto at = static_cast<size_t>(i);
                    // The top as the doubles order it: the first of the largest.
                    double topLambda = prior[0] + density[0][at];
                    int32_t topAt = 0;
                    for (int32_t k = 1; k < K; ++k) {
                        const double lambda = prior[static_cast<size_t>(k)] + density[static_cast<size_t>(k)][at];
                        if (lambda > topLambda) {
                            topLambda = lambda;
                            topAt = k;
                        }
                    }
                    const long double top = topLambda;
                    long double sum = 0.0L;
                    for (int32_t k = 0; k < K; ++k) {
                        const long double lambda = static_cast<long double>(prior[static_cast<size_t>(k)]) +
                                                   density[static_cast<size_t>(k)][at];
                        const double expected = static_cast<double>(std::exp(lambda - top));
                        if (k == topAt) {
                            EXPECT_EQ(relative[static_cast<size_t>(k)][at], 1.0) << b.name << " K " << K << " row " << i;
                        } else {
                            EXPECT_NEAR(relative[static_cast<size_t>(k)][at], expected, 1e-14 * expected + 1e-300)
                                << b.name << " K " << K << " row " << i << " component " << k;
                            sum += std::exp(lambda - top);
                        }
                    }
                    EXPECT_NEAR(others[at], static_cast<double>(sum), 1e-14 * static_cast<double>(sum) + 1e-300);
                    const double expected = static_cast<double>(top + std::log1p(sum));
                    EXPECT_NEAR(logLik[at], expected, 1e-14 * std::fabs(expected) + 1e-15) << b.name << " K " << K << " row " << i;
                }
                for (int32_t i = n; i < rows; ++i) EXPECT_EQ(logLik[static_cast<size_t>(i)], -7.0) << "past n";
            }
        }
    }
}

// log(1 - e^x) against the library's expm1 below 0 (the vector loop's groups, and groups
// with an argument the scalar form takes: far below, at the edge); missing at and above
// 0 and for NaN.
TEST(ArrayMath, LogOneMinusExpAgreesWithTheLibrary)
{
    const std::vector<double> x = {-1e-300, -1e-12, -0.25, -1.0, -3.5, -30.0, -700.0, -800.0, -HUGE_VAL, -2.0, -1e-5};
    using Function = void (*)(const double*, double*, int32_t);
    const std::pair<Function, bool> builds[] = {{generic::likArrayLogOneMinusExp, false},
                                                {full::likArrayLogOneMinusExp, true}};
    for (const auto& [f, isFull] : builds) {
        if (isFull && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= static_cast<int32_t>(x.size()); ++n) {
            std::vector<double> out(x.size(), -7.0);
            f(x.data(), out.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                const double expected = std::log(-std::expm1(x[static_cast<size_t>(i)]));
                EXPECT_NEAR(out[static_cast<size_t>(i)], expected, 4e-15 * std::fabs(expected) + 1e-300)
                    << isFull << " " << x[static_cast<size_t>(i)];
            }
            for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) EXPECT_EQ(out[i], -7.0) << "past n";
        }
        std::vector<double> edges = {0.0, 1.0, std::numeric_limits<double>::quiet_NaN(), -1.0, 1e300};
        f(edges.data(), edges.data(), static_cast<int32_t>(edges.size()));
        EXPECT_TRUE(engIsMissing(edges[0]));
        EXPECT_TRUE(engIsMissing(edges[1]));
        EXPECT_TRUE(engIsMissing(edges[2]));
        EXPECT_NEAR(edges[3], std::log(1.0 - std::exp(-1.0)), 1e-15);
        EXPECT_TRUE(engIsMissing(edges[4]));
    }
}

// The normal distribution's two log tails and its distribution function against
// Boost.Math's erfc: the smaller tail log(erfc(|x| / sqrt 2) / 2), the larger log1p of
// minus it, and Phi(x) = erfc(-x / sqrt 2) / 2 (to some ulps, as numNormalCdf gives it),
// on each side of 0, inside the vector forms' range and beyond it (the Mills ratio, tiny
// arguments, infinities); the tails missing for NaN, Phi NaN.
TEST(ArrayMath, NormalLogTailsAndDistributionAgreeWithTheErrorFunction)
{
    const std::vector<double> x = {0.0, -0.3, 1.2, -2.5, 4.9, -4.99, 5.0, -7.5, 12.0, -38.0, 1e-20, 0.7, -1e-3};
    struct NormalBuild {
        void (*tails)(const double*, double*, double*, int32_t);
        void (*cdf)(const double*, double*, int32_t);
        bool full;
    };
    const NormalBuild builds[] = {{generic::likArrayNormalLogTails, generic::likArrayNormalCdf, false},
                                  {full::likArrayNormalLogTails, full::likArrayNormalCdf, true}};
    for (const NormalBuild& b : builds) {
        const bool isFull = b.full;
        if (isFull && !fullBuildRuns()) continue;
        for (int32_t n = 0; n <= static_cast<int32_t>(x.size()); ++n) {
            std::vector<double> cdf(x.size(), -7.0), survival(x.size(), -7.0), phi(x.size(), -7.0);
            b.tails(x.data(), cdf.data(), survival.data(), n);
            b.cdf(x.data(), phi.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                const double v = x[static_cast<size_t>(i)];
                const long double tail = 0.5L * boost::math::erfc(std::fabs(static_cast<long double>(v)) / std::sqrt(2.0L));
                const double small = static_cast<double>(std::log(tail)), large = static_cast<double>(std::log1p(-tail));
                const double expectedCdf = v <= 0.0 ? small : large, expectedSurvival = v <= 0.0 ? large : small;
                EXPECT_NEAR(cdf[static_cast<size_t>(i)], expectedCdf, 1e-14 * std::fabs(expectedCdf) + 1e-300)
                    << isFull << " " << v;
                EXPECT_NEAR(survival[static_cast<size_t>(i)], expectedSurvival, 1e-14 * std::fabs(expectedSurvival) + 1e-300)
                    << isFull << " " << v;
                const auto expectedPhi = static_cast<double>(v <= 0.0 ? tail : 1.0L - tail);
                EXPECT_NEAR(phi[static_cast<size_t>(i)], expectedPhi, 1e-14 * expectedPhi + 1e-300) << isFull << " " << v;
            }
            for (size_t i = static_cast<size_t>(n); i < cdf.size(); ++i) {
                EXPECT_EQ(cdf[i], -7.0) << "past n";
                EXPECT_EQ(phi[i], -7.0) << "past n";
            }
        }
        std::vector<double> nan = {std::numeric_limits<double>::quiet_NaN(), 0.5, 0.5, 0.5};
        std::vector<double> cdf(4), survival(4);
        b.tails(nan.data(), cdf.data(), survival.data(), 4);
        EXPECT_TRUE(engIsMissing(cdf[0]));
        EXPECT_TRUE(engIsMissing(survival[0]));
        std::vector<double> edges = {std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL, HUGE_VAL, 0.25};
        b.cdf(edges.data(), edges.data(), static_cast<int32_t>(edges.size()));
        EXPECT_TRUE(std::isnan(edges[0]));
        EXPECT_EQ(edges[1], 0.0);
        EXPECT_EQ(edges[2], 1.0);
        EXPECT_NEAR(edges[3], 0.598706325682924, 1e-15);  // Phi(1/4)
    }
}

}  // namespace
