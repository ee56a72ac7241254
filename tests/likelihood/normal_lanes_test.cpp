// The normal distribution function of the runs through the probit link, in both builds:
// over a table of arguments (0, tiny, the body, the tails out to where Phi underflows,
// beyond, infinities, NaN) and a sweep from -37 to 37, each build agrees in relative
// ulps with Phi = erfc(-x / sqrt 2) / 2 from the standard library's erfc where the value
// is a normal number, with numNormalCdf within the rounding of its exponential's
// argument, and gives exactly numNormalCdf's 0 and 1 where its tail underflows or
// rounds; groups of any size; no floating-point fault inside the lanes' range.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "likelihood/variants.h"
#include "numeric/normal.h"
#include "tests/support/variant_agreement.h"

namespace {

using NormalCdfs = void (*)(const double*, int64_t, double*);

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The arguments of the table: both signs of each magnitude.
std::vector<double> arguments()
{
    std::vector<double> x = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN()};
    for (const double a : {4.9e-324, 1e-300, 1e-17, 1e-8, 0.3, 0.5, 1.0, 2.5, 5.0, 8.0, 8.3, 9.0, 20.0, 37.0, 37.5,
                           37.6, 38.5, 40.0, 1e10, 1e300, kInf}) {
        x.push_back(a);
        x.push_back(-a);
    }
    for (int i = -100; i <= 100; ++i) x.push_back(0.37 * i);
    return x;
}

// The builds to check: the generic one always, the full one where the processor runs it.
struct Build {
    const char* name;
    NormalCdfs cdfs;
    bool wide;  // the lanes' error function
};

std::vector<Build> builds()
{
    std::vector<Build> all = {{"generic", generic::likRunNormalCdfs, false}};
    if (fullBuildRuns()) all.push_back({"full", full::likRunNormalCdfs, true});
    return all;
}

bool normalNumber(double v) { return std::isnormal(v); }

TEST(RunNormalCdf, AgreesWithTheErrorFunctionAndNumNormalCdf)
{
    const std::vector<double> x = arguments();
    for (const auto& [name, cdfs, wide] : builds()) {
        SCOPED_TRACE(name);
        std::vector<double> phi(x.size());
        cdfs(x.data(), static_cast<int64_t>(x.size()), phi.data());
        for (size_t i = 0; i < x.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "x " << x[i]);
            const double scalar = numNormalCdf(x[i]);
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(phi[i]));
                continue;
            }
            // Where numNormalCdf's tail underflows or rounds to 1, exactly its value.
            if (scalar == 0.0 || scalar == 1.0) {
                EXPECT_EQ(phi[i], scalar);
                continue;
            }
            if (!normalNumber(scalar)) {
                EXPECT_LT(phi[i], std::numeric_limits<double>::min());
                continue;
            }
            // numNormalCdf forms e^(-y y) of y y rounded: a relative error up to about
            // y^2 = x^2 / 2 ulps in the tail, on top of a few of its rational forms.
            const double scalarUlps = 8 + 0.5 * x[i] * x[i];
            EXPECT_NEAR(phi[i], scalar, scalarUlps * kEps * scalar);
            // The reference takes the same rounded argument; its erfc is within an ulp or
            // two, the lanes' within 1.5.
            const double reference = 0.5 * std::erfc(-(x[i] * NUM_INV_SQRT2));
            EXPECT_NEAR(phi[i], reference, (wide ? 4 : scalarUlps) * kEps * reference);
        }
    }
}

// Near 1 a run's binomial row takes lg(1 - Phi), which magnifies an ulp of Phi: 1 - Phi
// from each build agrees with 1 - numNormalCdf to within 1e-9 of itself (a different
// rounding of Phi near 1 would be off by 1e-3 at x = 7.35), and with the upper tail
// erfc(x / sqrt 2) / 2 within an ulp of 1.
TEST(RunNormalCdf, ComplementAgreesWithTheScalarFunctionNearOne)
{
    std::vector<double> x;
    for (int i = 0; i <= 5200; ++i) x.push_back(3.0 + 1e-3 * i);
    for (const auto& [name, cdfs, wide] : builds()) {
        SCOPED_TRACE(name);
        std::vector<double> phi(x.size());
        cdfs(x.data(), static_cast<int64_t>(x.size()), phi.data());
        for (size_t i = 0; i < x.size(); ++i) {
            const double scalar = 1.0 - numNormalCdf(x[i]);
            if (scalar == 0.0) {
                EXPECT_EQ(phi[i], 1.0) << x[i];
                continue;
            }
            EXPECT_NEAR(1.0 - phi[i], scalar, 1e-9 * scalar) << x[i];
            EXPECT_NEAR(1.0 - phi[i], 0.5 * std::erfc(x[i] * NUM_INV_SQRT2), kEps) << x[i];
        }
    }
}

// Any number of values, in groups of four and a partial last one: each value as alone.
TEST(RunNormalCdf, GroupsOfAnySize)
{
    const std::vector<double> x = {-3.0, -1.0, 0.25, 2.0, 6.0, -7.5, 1.5};
    for (const auto& [name, cdfs, wide] : builds()) {
        SCOPED_TRACE(name);
        for (size_t n = 0; n <= x.size(); ++n) {
            std::vector<double> phi(x.size(), -1.0);
            cdfs(x.data(), static_cast<int64_t>(n), phi.data());
            for (size_t i = 0; i < x.size(); ++i) {
                if (i >= n) {
                    EXPECT_EQ(phi[i], -1.0) << n << ", " << i;  // nothing written past n
                    continue;
                }
                double alone;
                cdfs(&x[i], 1, &alone);
                EXPECT_EQ(phi[i], alone) << n << ", " << i;
            }
        }
    }
}

// Inside the range the runs give the lanes (|x| <= 38.5), 0 and subnormal numbers
// included, no overflow, division by zero or invalid operation is raised.
TEST(RunNormalCdf, RaisesNoFaultInsideTheLanesRange)
{
    std::vector<double> x = {0.0, -0.0, 4.9e-324, -1e-310, 1e-300, -1e-17, 1e-16, 38.5, -38.5};
    for (int i = -385; i <= 385; ++i) x.push_back(0.1 * i);
    std::vector<double> phi(x.size());
    for (const auto& [name, cdfs, wide] : builds()) {
        SCOPED_TRACE(name);
        std::feclearexcept(FE_ALL_EXCEPT);
        cdfs(x.data(), static_cast<int64_t>(x.size()), phi.data());
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID), 0);
    }
}

}  // namespace
