// The row kernel's array primitives in both builds against the C library's exponential
// and log1p: to some ulps inside the range, 0 below the underflow bound of the guarded
// exponential and missing above its overflow bound, exactly 1 at 0; arrays of every
// length from 0 to 11, so that the vector loop and its tail both run.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/links.h"
#include "tests/support/variant_agreement.h"

namespace {

using ArrayFunction = void (*)(const double*, double*, int32_t);

struct Build {
    const char* name;
    ArrayFunction exp;
    ArrayFunction log1p;
    bool full;
};

const Build kBuilds[] = {
    {"generic", generic::likArrayGuardedExp, generic::likArrayLog1p, false},
    {"full", full::likArrayGuardedExp, full::likArrayLog1p, true},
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
        std::vector<double> edges = {LIK_EXP_UNDERFLOW - 1.0, -1e300, LIK_EXP_OVERFLOW + 1.0, 1e300, 0.0};
        b.exp(edges.data(), edges.data(), static_cast<int32_t>(edges.size()));
        EXPECT_EQ(edges[0], 0.0) << b.name;
        EXPECT_EQ(edges[1], 0.0) << b.name;
        EXPECT_TRUE(engIsMissing(edges[2])) << b.name;
        EXPECT_TRUE(engIsMissing(edges[3])) << b.name;
        EXPECT_EQ(edges[4], 1.0) << b.name;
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

}  // namespace
