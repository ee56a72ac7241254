// The inline pieces of the densities (likelihood/density_kernels.h): the log factorial of
// the count densities' constants, against Boost.Math's log gamma function.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <limits>

#include "likelihood/density_kernels.h"

namespace {

TEST(LogFactorial, IsTheLogGammaFunctionAboveEveryCountInAndPastTheTable)
{
    // Whole counts across the table's end, fractions, and values past it.
    for (const double x : {0.0, 1.0, 2.0, 3.0, 10.0, 170.0, 171.0, 500.0, 1022.0, 1023.0, 1024.0, 1025.0, 5000.0,
                           0.5, 2.25, 1023.5, 1e6 + 0.5}) {
        const double expected = boost::math::lgamma(x + 1.0);
        EXPECT_NEAR(likLogFactorial(x), expected, 1e-14 * std::fabs(expected) + 1e-15) << "x " << x;
    }
}

TEST(LogFactorial, LeavesValuesOutsideTheCountsToTheFunction)
{
    // Below 0 and not a number: what numLogGamma gives for x + 1, never a table entry.
    for (const double x : {-0.5, -2.5, std::numeric_limits<double>::quiet_NaN()}) {
        const double function = numLogGamma(x + 1.0);
        const double table = likLogFactorial(x);
        if (std::isnan(function))
            EXPECT_TRUE(std::isnan(table)) << "x " << x;
        else
            EXPECT_EQ(table, function) << "x " << x;
    }
}

TEST(BinomialCoefficientLog, IsTheLogOfTheCoefficientWrittenOut)
{
    // log C(n, y) by the product (n - y + 1) ... n / y!, in long double.
    for (const double n : {1.0, 4.0, 20.0, 60.0}) {
        for (double y = 0.0; y <= n; y += 1.0) {
            long double c = 1.0L;
            for (double i = 1.0; i <= y; i += 1.0) c = c * (n - y + i) / i;
            const double expected = static_cast<double>(std::log(c));
            EXPECT_NEAR(likBinomialCoefficientLog(n, y), expected, 1e-13 * std::fabs(expected) + 1e-13)
                << "n " << n << " y " << y;
        }
    }
}

}  // namespace
