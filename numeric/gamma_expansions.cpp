// Series and continued fractions of the regularized incomplete gamma function.
#include "numeric/gamma_expansions.h"

#include <cmath>

#include "numeric/constants.h"
#include "numeric/matherr.h"

namespace {

// 1/(1 + c(1)/(1 + c(2)/(1 + ...))) by the forward recurrences
// A(n) = A(n-1) + c(n) A(n-2), B(n) likewise, from A(-1) = 0, A(0) = 1, B(-1) = B(0) = 1.
template <class Coefficient>
int continuedFraction(Coefficient coefficient, int maxSteps, double tolerance, double* value)
{
    double olderA = 0.0, newerA = 1.0;
    double olderB = 1.0, newerB = 1.0;
    double previous = 1.0;
    for (int n = 1; n <= maxSteps; ++n) {
        const double c = coefficient(n);
        const double a = newerA + c * olderA;
        const double b = newerB + c * olderB;
        olderA = newerA, newerA = a;
        olderB = newerB, newerB = b;
        const double current = newerA / newerB;
        // The bound is relative to current without its absolute value, so a negative or NaN
        // approximant never counts as converged and the loop runs on to the step limit.
        if (std::fabs(current - previous) < tolerance * current) {
            *value = current;
            return 0;
        }
        previous = current;
        // Scaling all four by one power of two leaves every later approximant as it is.
        const double size = std::fabs(olderA);
        if (size != 0.0 && (size < NUM_TINY || size > NUM_HUGE)) {
            int exponent;
            // frexp writes olderA as m * 2^exponent with m in [0.5, 1): 3 * 2^600 is 0.75 * 2^602,
            // so all four values are divided by 2^602 and their ratios stay the same.
            std::frexp(olderA, &exponent);
            olderA = numLdexp(olderA, -exponent), newerA = numLdexp(newerA, -exponent);
            olderB = numLdexp(olderB, -exponent), newerB = numLdexp(newerB, -exponent);
        }
    }
    return 1;
}

}  // namespace

int numGammaLowerSeries(double a, double x, int maxTerms, double tolerance, double* ratio)
{
    double term = 1.0 / a;
    double sum = term;
    for (int j = 1; j <= maxTerms; ++j) {
        term *= x / (a + j);
        sum += term;
        // For positive a and x every term is positive, so nothing cancels. With a = 2, x = 1 the
        // terms 1/2, 1/6, 1/24, ... add up to e - 2.
        if (term / sum <= tolerance) {
            *ratio = x * sum;
            return 0;
        }
    }
    return 1;
}

int numGammaLowerFraction(double a, double x, int maxSteps, double tolerance, double* ratio)
{
    auto coefficient = [a, x](int n) {
        // The odd formula at k = 0 would give -a x/(a (a + 1)), the same value before a cancels.
        if (n == 1) return -x / (a + 1.0);
        const double k = n / 2;
        if (n % 2 == 0) return k * x / ((a + 2.0 * k - 1.0) * (a + 2.0 * k));
        return -(a + k) * x / ((a + 2.0 * k) * (a + 2.0 * k + 1.0));
    };
    double fraction;
    if (continuedFraction(coefficient, maxSteps, tolerance, &fraction) != 0) return 1;
    *ratio = x / a * fraction;
    return 0;
}

int numGammaUpperFraction(double a, double x, int maxSteps, double tolerance, double* ratio)
{
    auto coefficient = [a, x](int n) {
        // Integer division pairs the steps: n = 3 and n = 4 both have k = 2. For a whole a the
        // coefficient at k = a is zero and ends the fraction; with a = 1 the first step already
        // returns 1.
        const double k = (n + 1) / 2;
        return n % 2 == 1 ? (k - a) / x : k / x;
    };
    return continuedFraction(coefficient, maxSteps, tolerance, ratio);
}
