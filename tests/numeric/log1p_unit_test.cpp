// log(1 + s) on [0, 1] against the long double log1p: over a fine grid, across every
// table step's edges, for tiny s, at random; and its special arguments.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "numeric/log1p_unit.h"
#include "tests/numeric/numeric_test_support.h"

namespace {

// The final rounding's half unit, plus the division's rounding of r, which weighs at
// most half as much as the result where log c and r are added: at most 1 unit, and
// 0.74 the largest found (on the second step, where r is largest against the result).
constexpr double LOG1P_UNIT_ULPS = 0.8;

double errorAt(double s)
{
    return ulpError(numLog1pUnit(s), std::log1p(static_cast<long double>(s)));
}

TEST(NumLog1pUnit, WithinOneUnitOfTheLongDoubleLog1p)
{
    double largest = 0.0, worst = 0.0;
    // 0, whose result is exact, has no unit in the last place: SpecialArguments checks it.
    auto check = [&](double s) {
        if (s == 0.0) return;
        const double error = errorAt(s);
        if (error > largest) {
            largest = error;
            worst = s;
        }
    };
    for (double s = 0.0; s <= 1.0; s += 1.0 / 1048573.0) check(s);
    // Each step's edges j/128, where r is 0 or just below 1/128, a few units either side.
    for (int j = 0; j <= 128; ++j) {
        double s = std::ldexp(static_cast<double>(j), -7);
        for (int i = 0; i < 64 && s > 0.0; ++i) s = std::nextafter(s, 0.0);
        for (int i = 0; i < 128 && s <= 1.0; ++i, s = std::nextafter(s, 2.0)) check(s);
    }
    std::mt19937_64 generator(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0), exponent(-320.0, 0.0);
    for (int i = 0; i < 400000; ++i) {
        check(unit(generator));
        check(std::pow(10.0, exponent(generator)));
    }
    EXPECT_LE(largest, LOG1P_UNIT_ULPS) << worst;
}

// Below the first step r is s itself: half a unit and the terms below 2^-60.
TEST(NumLog1pUnit, HalfAUnitOnTheFirstStep)
{
    double largest = 0.0;
    for (double s = 1e-300; s < 1.0 / 128.0; s *= 1.0007) largest = std::max(largest, errorAt(s));
    EXPECT_LE(largest, 0.501);
}

TEST(NumLog1pUnit, SpecialArguments)
{
    const double denormMin = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(std::bit_cast<uint64_t>(numLog1pUnit(0.0)), std::bit_cast<uint64_t>(0.0));
    EXPECT_EQ(numLog1pUnit(denormMin), denormMin);
    EXPECT_EQ(numLog1pUnit(DBL_MIN), DBL_MIN);
    EXPECT_EQ(numLog1pUnit(1e-20), 1e-20);
    EXPECT_EQ(numLog1pUnit(1.0), 0x1.62e42fefa39efp-1);  // ln 2 rounded
    EXPECT_EQ(numLog1pUnit(0.5), 0x1.9f323ecbf984cp-2);  // ln 1.5 rounded
    EXPECT_TRUE(std::isnan(numLog1pUnit(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
