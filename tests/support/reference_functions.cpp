// The double-precision reference functions, from Boost.Math.
#include "tests/support/reference_functions.h"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

namespace ref {

double logGamma(double x) { return boost::math::lgamma(x); }
double gamma(double x) { return boost::math::tgamma(x); }
double digamma(double x) { return boost::math::digamma(x); }
double trigamma(double x) { return boost::math::trigamma(x); }
double gammaP(double a, double x) { return boost::math::gamma_p(a, x); }
double gammaQ(double a, double x) { return boost::math::gamma_q(a, x); }
double gammaPDerivative(double a, double x) { return boost::math::gamma_p_derivative(a, x); }
double gammaPInverse(double a, double p) { return boost::math::gamma_p_inv(a, p); }
// Takes the upper tail probability itself, which reaches quantiles that gammaPInverse(a, 1 - q)
// can't: for q = 1e-20, 1 - q is exactly 1 in double.
double gammaQInverse(double a, double q) { return boost::math::gamma_q_inv(a, q); }

double normalCdf(double x) { return boost::math::cdf(boost::math::normal_distribution<double>(), x); }
double normalQuantile(double p) { return boost::math::quantile(boost::math::normal_distribution<double>(), p); }
double normalDensity(double x, double mean, double sd) { return boost::math::pdf(boost::math::normal(mean, sd), x); }
double chiSquaredCdf(double df, double x) { return boost::math::cdf(boost::math::chi_squared(df), x); }

double chiSquaredSurvival(double df, double x)
{
    // The complement evaluates the upper tail directly. With df = 2 and x = 100 it is exp(-50),
    // about 1.9e-22, while 1 - cdf would come out as 0.
    return boost::math::cdf(boost::math::complement(boost::math::chi_squared(df), x));
}

// The density need not be normalized, since its integral over the window divides both moments, but
// that integral must not be zero. A constant 1 on [0, 2] has mass 2, first moment 1 and second
// moment 4/3, so the variance is 1/3.
WindowMoments windowMoments(const std::function<double(double)>& density, double a, double b)
{
    using Q = boost::math::quadrature::gauss_kronrod<double, 61>;
    // Each integral uses the 61-point rule, halves intervals to a depth of at most 15 and aims at
    // a relative error of 1e-13.
    const double mass = Q::integrate(density, a, b, 15, 1e-13);
    const double m1 = Q::integrate([&](double x) { return x * density(x); }, a, b, 15, 1e-13) / mass;
    const double m2 = Q::integrate([&](double x) { return x * x * density(x); }, a, b, 15, 1e-13) / mass;
    return {m1, m2 - m1 * m1};
}

}  // namespace ref
