// The two builds of the numeric variant functions compute the same values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "numeric/variants.h"
#include "tests/support/variant_agreement.h"

namespace {

// Equal bit patterns (missing values and NaNs compare as themselves).
bool sameBits(double a, double b)
{
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

constexpr double INF = std::numeric_limits<double>::infinity();

// A vector of n values from a fixed seed, with the special values placed at the given
// positions, starting `offset` doubles past a 64-byte boundary so that both builds walk
// their scalar head.
struct VectorCase {
    int n;
    int offset;
    std::vector<std::pair<int, double>> specials;
};

std::vector<double> storage(const VectorCase& c, double** x)
{
    std::vector<double> buffer(static_cast<size_t>(c.n + c.offset + 8));
    std::mt19937_64 engine(static_cast<uint64_t>(c.n * 31 + c.offset));
    std::uniform_real_distribution<double> value(-1e3, 1e3);
    for (double& v : buffer) v = value(engine);
    auto address = reinterpret_cast<uintptr_t>(buffer.data());
    const size_t skip = ((64 - address % 64) % 64) / sizeof(double) + static_cast<size_t>(c.offset);
    *x = buffer.data() + skip;
    for (const auto& [at, v] : c.specials) (*x)[at] = v;
    return buffer;
}

const VectorCase VECTOR_CASES[] = {
    {0, 0, {}},
    {1, 0, {}},
    {3, 1, {}},
    {7, 3, {}},
    {8, 0, {}},
    {15, 1, {}},
    {16, 0, {}},
    {17, 2, {}},
    {33, 3, {}},
    {1000, 1, {}},
    {4099, 2, {}},
    {40, 0, {{5, MISSING_DOT}}},
    {40, 1, {{39, engMissingLetter(3)}, {2, MISSING_UNDERSCORE}}},
    {40, 0, {{11, INF}}},
    {40, 3, {{11, INF}, {30, -INF}}},
    {40, 0, {{0, 1e300}, {20, 1e300}, {21, -1e300}}},
};

double absoluteSum(const double* x, int n)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += std::fabs(x[i]);
    return s;
}

TEST(NumericVariants, SumsAgree)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    for (const VectorCase& c : VECTOR_CASES) {
        double* x;
        const auto keep = storage(c, &x);
        const double g = generic::numSum(x, c.n);
        EXPECT_TRUE(buildsAgree(g, full::numSum(x, c.n), absoluteSum(x, c.n), 4)) << c.n << " +" << c.offset;
        // Against a plain sum in long double, which neither build uses.
        long double reference = 0.0L;
        for (int i = 0; i < c.n; ++i) reference += x[i];
        EXPECT_TRUE(buildsAgree(g, static_cast<double>(reference), absoluteSum(x, c.n), 2.0 * c.n + 4)) << c.n;
    }
    EXPECT_EQ(generic::numSum(nullptr, -3), 0.0);
    EXPECT_EQ(full::numSum(nullptr, -3), 0.0);
}

TEST(NumericVariants, ScalingsAreIdenticalIncludingInPlace)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    const double factors[] = {-2.5, 0.0, 1e-310, INF};
    for (const VectorCase& c : VECTOR_CASES) {
        for (double a : factors) {
            double* x;
            const auto keep = storage(c, &x);
            std::vector<double> g(static_cast<size_t>(c.n) + 1), f(static_cast<size_t>(c.n) + 1);
            generic::numScale(g.data(), x, c.n, a);
            full::numScale(f.data(), x, c.n, a);
            // A product has one rounding in both builds: the bits agree, missing values too.
            EXPECT_TRUE(std::equal(g.begin(), g.begin() + c.n, f.begin(), sameBits)) << c.n << " " << a;
            std::vector<double> inPlace(x, x + c.n);
            full::numScale(inPlace.data(), inPlace.data(), c.n, a);
            EXPECT_TRUE(std::equal(g.begin(), g.begin() + c.n, inPlace.begin(), sameBits)) << c.n;
            for (int i = 0; i < c.n; ++i) {
                if (engIsMissing(x[i]) || std::isnan(x[i] * a)) continue;
                ASSERT_EQ(g[static_cast<size_t>(i)], x[i] * a);
            }
        }
    }
}

}  // namespace
