// The 50-digit reference functions, from Boost.Math in 50-digit binary floating point.
#include "tests/support/reference_functions.h"

#include <algorithm>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/log1p.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

namespace ref {

namespace {

using Wide = boost::multiprecision::cpp_bin_float_50;

// Phi(x) and 1 - Phi(x) at the exact double x.
Wide widePhi(double x) { return boost::math::erfc(-Wide(x) / sqrt(Wide(2))) / 2; }
// The upper tail comes straight from erfc, not as 1 - widePhi(x), so it keeps its full relative
// precision where Phi(x) is close to 1.
Wide wideSurvival(double x) { return boost::math::erfc(Wide(x) / sqrt(Wide(2))) / 2; }

Wide wideDensity(double x)
{
    const Wide w = x;
    return exp(-w * w / 2) / sqrt(2 * boost::math::constants::pi<Wide>());
}

}  // namespace

double preciseNormalCdf(double x) { return static_cast<double>(widePhi(x)); }

double preciseLogNormalCdf(double x)
{
    // Either branch takes the log of a probability of at most about one half, or log1p of one. At
    // x = 10 the survival is about 7.6e-24, and log1p returns about -7.6e-24, where a double
    // Phi(10) would round to 1 and its log to 0.
    return static_cast<double>(x < 0.0 ? log(widePhi(x)) : boost::math::log1p(-wideSurvival(x)));
}

double preciseLogNormalSurvival(double x)
{
    return static_cast<double>(x > 0.0 ? log(wideSurvival(x)) : boost::math::log1p(-widePhi(x)));
}

// The quotient is formed before the rounding to double: at x = 40 both parts are near 1e-348 and
// would be zero as doubles, yet their ratio is about 0.025.
double preciseMillsRatio(double x) { return static_cast<double>(wideSurvival(x) / wideDensity(x)); }

double preciseTruncatedNormalMean(double lower, double upper, double mu, double sd)
{
    // The bounds are widened before mu is subtracted, so standardizing adds no double rounding.
    // The window needs lower < upper and sd > 0, since the mass between a and b is a divisor
    // below.
    const Wide a = (Wide(lower) - mu) / sd, b = (Wide(upper) - mu) / sd, root2 = sqrt(Wide(2));
    const auto density = [](const Wide& z) {
        return isinf(z) ? Wide(0) : exp(-z * z / 2) / sqrt(2 * boost::math::constants::pi<Wide>());
    };
    // The tails on the window's side, so that 50 digits outlast the difference.
    const auto tail = [&](const Wide& z) { return isinf(z) ? Wide(z < 0 ? 1 : 0) : boost::math::erfc(z / root2) / 2; };
    // For a <= 0 the reflection Phi(b) - Phi(a) = tail(-b) - tail(-a) is used. With a = 10 and b =
    // 11 the upper tails are about 7.6e-24 and 1.9e-28, whereas the lower ones would both be near
    // 1 and lose some 23 digits in the subtraction.
    const Wide mass = a > 0 ? tail(a) - tail(b) : tail(-b) - tail(-a);
    // For the window (-inf, 0) of a standard normal the densities are 0 and 0.3989 and the mass is
    // 0.5, which gives a mean of -0.798.
    return static_cast<double>(Wide(mu) + sd * (density(a) - density(b)) / mass);
}

double preciseStirlingRemainder(double x)
{
    const Wide w = x;
    // Nearly everything cancels for large x: at 1e10 log Gamma is about 2.2e11 and the remainder
    // about 8.3e-12, so some 22 of the 50 digits go and enough remain for a double.
    return static_cast<double>(boost::math::lgamma(w) -
                               ((w - 0.5) * log(w) - w + 0.5 * log(2 * boost::math::constants::pi<Wide>())));
}

double preciseLogGammaDensity(double x, double shape)
{
    const Wide wx = x, ws = shape;
    return static_cast<double>((ws - 1) * log(wx) - wx - boost::math::lgamma(ws));
}

double preciseLogBeta(double a, double b)
{
    const Wide wa = a, wb = b;
    return static_cast<double>(boost::math::lgamma(wa) + boost::math::lgamma(wb) - boost::math::lgamma(wa + wb));
}

double preciseDigammaDifference(double a, double b)
{
    const Wide wa = a, wb = b;
    // Close arguments cancel leading digits, which the wide type can spare: a = 1e10 + 1 and b =
    // 1e10 must give 1 / b = 1e-10 from two values near 23.
    return static_cast<double>(boost::math::digamma(wa) - boost::math::digamma(wb));
}

namespace {

// The 1 is added in the wide type: in double, 1e16 + 1 rounds back to 1e16.
Wide logFactorial(const Wide& x) { return boost::math::lgamma(x + 1); }

// log(e^0 + e^eta_0 + ... + e^eta_{m-2}), around the largest term.
Wide logSumExp(const std::vector<long double>& eta)
{
    // Starting at 0 counts the last category, whose logit is 0 and is not in eta; exp(-top) below
    // is its term. With eta = {1000, 0} top is 1000, no exponential overflows, and the result is
    // about 1000. An empty eta gives log 1 = 0.
    Wide top = 0;
    for (const long double e : eta) top = std::max(top, Wide(e));
    Wide sum = exp(-top);
    for (const long double e : eta) sum += exp(Wide(e) - top);
    return top + log(sum);
}

}  // namespace

double preciseDevianceTerm(double x, double m)
{
    const Wide wx = x, wm = m;
    // The zero count has its own branch because 0 * log(0) is not a number; the limit of the term
    // there is m.
    return static_cast<double>(x == 0.0 ? wm : wx * log(wx / wm) + wm - wx);
}

double preciseLogFactorialRemainder(double x)
{
    const Wide w = x;
    return static_cast<double>(x == 0.0 ? Wide(0) : logFactorial(w) - (w * log(w) - w));
}

double precisePoissonLogMass(double y, long double mu)
{
    const Wide wy = y, wm = mu;
    return static_cast<double>(wy * log(wm) - wm - logFactorial(wy));
}

double preciseBinomialLogMass(double y, double n, long double p)
{
    const Wide wy = y, wn = n, wp = p;
    // p must lie strictly between 0 and 1, because both logs are taken even when their count is
    // zero. One success in two trials at p = 0.5 gives log 2 + 2 log 0.5 = -0.693.
    return static_cast<double>(logFactorial(wn) - logFactorial(wy) - logFactorial(wn - wy) + wy * log(wp) +
                               (wn - wy) * log(1 - wp));
}

double preciseMultinomialLogMass(const std::vector<double>& y, const std::vector<long double>& eta)
{
    Wide total = 0, l = 0;
    for (size_t k = 0; k < y.size(); ++k) {
        total += y[k];
        l -= logFactorial(Wide(y[k]));
        // eta is one shorter than y; the last category's logit is 0, so its count enters only
        // through the factorials and the total.
        if (k < eta.size()) l += Wide(y[k]) * Wide(eta[k]);
    }
    return static_cast<double>(l + logFactorial(total) - total * logSumExp(eta));
}

}  // namespace ref
