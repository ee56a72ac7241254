// Counts in their deviance form against 50-digit references: the deviance term of a
// count at its expected count, near it (the series), far from it and at 0, from small
// counts to 1e20; the remainder of log x! past x log x - x on either side of where it
// takes Stirling's form; the log constant a count carries; and the Poisson log
// probability of a count near 1e15 rebuilt from them to its last digits, which the plain
// sum of its three terms loses entirely.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/gamma.h"
#include "tests/support/reference_functions.h"

namespace {

// Error relative to max(1, |reference|).
double scaledError(double value, double reference)
{
    return std::fabs(value - reference) / std::max(1.0, std::fabs(reference));
}

TEST(NumDevianceTerm, AgreesWithTheFiftyDigitDefinition)
{
    const struct {
        double x, m;
    } cases[] = {
        {0.0, 3.5},          {1.0, 1.0},         {5.0, 2.0},     {2.0, 5.0},         {1.0, 1.0 + 1e-9},
        {10.0, 9.5},         {3e6, 2.9e6},       {1e15, 1.0000000331e15}, {1000000000123456.0, 1e15},
        {1e15, 1e15},        {4e14, 3.99e14},    {1e20, 5e19},   {7.0, 1e-200},      {1e300, 1e-10},
        {1048576.0, 1048575.5}, {2.0, 2.2},      {2.0, 1.82},
    };
    for (const auto& c : cases) {
        const double reference = ref::preciseDevianceTerm(c.x, c.m);
        EXPECT_LE(scaledError(numDevianceTerm(c.x, c.m), reference), 2e-15) << c.x << " " << c.m;
        EXPECT_GE(numDevianceTerm(c.x, c.m), 0.0) << c.x << " " << c.m;
    }
}

TEST(NumLogFactorialRemainder, AgreesWithTheFiftyDigitDefinition)
{
    for (const double x : {0.0, 1.0, 2.0, 7.5, 14.0, 14.999, 15.0, 16.0, 100.0, 1e6, 1048576.0, 1e15, 1e20}) {
        const double reference = ref::preciseLogFactorialRemainder(x);
        EXPECT_LE(scaledError(numLogFactorialRemainder(x), reference), 1e-14) << x;
    }
}

// Below the deviance form's start the constant is log x! itself; from it on the
// remainder, which differs from log x! by x log x - x.
TEST(NumCountLogConstant, IsTheLogFactorialThenItsRemainder)
{
    for (const double x : {0.0, 1.0, 40.0, 1048575.0}) EXPECT_EQ(numCountLogConstant(x), numLogGamma(x + 1.0)) << x;
    for (const double x : {NUM_DEVIANCE_FORM_FROM, 3e6, 1e15})
        EXPECT_EQ(numCountLogConstant(x), numLogFactorialRemainder(x)) << x;
}

// y log mu - mu - log y! of counts near 1e15, each term near 3.4e16 (whose last place is
// 4), as -numDevianceTerm(y, mu) - numLogFactorialRemainder(y): to 1e-12 of the
// probability's logarithm, itself near -18.
TEST(NumDevianceTerm, RebuildsThePoissonLogProbabilityOfHugeCounts)
{
    const struct {
        double y, mu;
    } cases[] = {{1e15, 1e15}, {1000000031622776.0, 1e15}, {999999900000000.0, 1000000012345678.0}, {3e18, 2.9e18}};
    for (const auto& c : cases) {
        const double reference = ref::precisePoissonLogMass(c.y, c.mu);
        const double rebuilt = -numDevianceTerm(c.y, c.mu) - numLogFactorialRemainder(c.y);
        EXPECT_NEAR(rebuilt, reference, 1e-12 * std::fabs(reference)) << c.y << " " << c.mu;
    }
}

}  // namespace
