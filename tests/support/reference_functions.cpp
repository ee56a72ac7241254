// The reference functions, from Boost.Math in double and in 50-digit binary floating point.
#include "tests/support/reference_functions.h"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/log1p.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

namespace ref {

namespace {

using Wide = boost::multiprecision::cpp_bin_float_50;

// Phi(x) and 1 - Phi(x) at the exact double x.
Wide widePhi(double x) { return boost::math::erfc(-Wide(x) / sqrt(Wide(2))) / 2; }
Wide wideSurvival(double x) { return boost::math::erfc(Wide(x) / sqrt(Wide(2))) / 2; }

Wide wideDensity(double x)
{
    const Wide w = x;
    return exp(-w * w / 2) / sqrt(2 * boost::math::constants::pi<Wide>());
}

}  // namespace

double logGamma(double x) { return boost::math::lgamma(x); }
double gamma(double x) { return boost::math::tgamma(x); }
double digamma(double x) { return boost::math::digamma(x); }
double trigamma(double x) { return boost::math::trigamma(x); }
double gammaP(double a, double x) { return boost::math::gamma_p(a, x); }
double gammaQ(double a, double x) { return boost::math::gamma_q(a, x); }
double gammaPDerivative(double a, double x) { return boost::math::gamma_p_derivative(a, x); }
double gammaPInverse(double a, double p) { return boost::math::gamma_p_inv(a, p); }
double gammaQInverse(double a, double q) { return boost::math::gamma_q_inv(a, q); }

double normalCdf(double x) { return boost::math::cdf(boost::math::normal_distribution<double>(), x); }
double normalQuantile(double p) { return boost::math::quantile(boost::math::normal_distribution<double>(), p); }
double normalDensity(double x, double mean, double sd) { return boost::math::pdf(boost::math::normal(mean, sd), x); }
double chiSquaredCdf(double df, double x) { return boost::math::cdf(boost::math::chi_squared(df), x); }

double chiSquaredSurvival(double df, double x)
{
    return boost::math::cdf(boost::math::complement(boost::math::chi_squared(df), x));
}

double preciseNormalCdf(double x) { return static_cast<double>(widePhi(x)); }

double preciseLogNormalCdf(double x)
{
    return static_cast<double>(x < 0.0 ? log(widePhi(x)) : boost::math::log1p(-wideSurvival(x)));
}

double preciseLogNormalSurvival(double x)
{
    return static_cast<double>(x > 0.0 ? log(wideSurvival(x)) : boost::math::log1p(-widePhi(x)));
}

double preciseMillsRatio(double x) { return static_cast<double>(wideSurvival(x) / wideDensity(x)); }

double preciseStirlingRemainder(double x)
{
    const Wide w = x;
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
    return static_cast<double>(boost::math::digamma(wa) - boost::math::digamma(wb));
}

}  // namespace ref
