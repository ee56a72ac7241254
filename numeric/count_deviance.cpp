// Counts in their deviance form (numeric/gamma.h): the deviance term of a count at its
// expected count, the remainder of its log factorial past the head x log x - x, and the
// log constant a count's probability carries apart from its parameters.
#include <cmath>

#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

namespace {

// Where x and m lie within this fraction of their sum of each other, the deviance term
// takes its series in v = (x - m) / (x + m): |v| below a tenth, each term a hundredth of
// the one before.
constexpr double SERIES_WITHIN = 0.1;
// The series stops when a term no longer changes the sum; well before this many terms.
constexpr int SERIES_MOST_TERMS = 1000;

}  // namespace

double numDevianceTerm(double x, double m)
{
    if (x == 0.0) return m;
    const double d = x - m;
    if (std::fabs(d) < SERIES_WITHIN * (x + m)) {
        const double v = d / (x + m);
        const double v2 = v * v;
        double sum = d * v;
        double term = 2.0 * x * v;
        for (int j = 1; j < SERIES_MOST_TERMS; ++j) {
            term *= v2;
            const double next = sum + term / (2 * j + 1);
            if (next == sum) break;
            sum = next;
        }
        return sum;
    }
    // x / m would pass the double range only for a mean below x / 2^512: there the
    // logarithms' difference, whose digits lost are nothing beside the term's size.
    const double logRatio = x / NUM_HUGE > m ? numLog(x) - numLog(m) : numLog(x / m);
    return x * logRatio + m - x;
}

double numLogFactorialRemainder(double x)
{
    if (x == 0.0) return 0.0;
    if (x >= NUM_STIRLING_FROM) return NUM_HALF_LOG_2PI + 0.5 * numLog(x) + numStirlingRemainder(x);
    return numLogGamma(x + 1.0) - (x * numLog(x) - x);
}

double numCountLogConstant(double x)
{
    return x >= NUM_DEVIANCE_FORM_FROM ? numLogFactorialRemainder(x) : numLogGamma(x + 1.0);
}
