// Independent reference values of special and distribution functions for the tests of
// the numerical library, as plain functions. They come from Boost.Math, compiled once in
// the test-support library, so that a test file needs none of its templates.
//
// The plain names are Boost.Math's double-precision functions with their default
// policies. The `precise` ones are evaluated with 50 decimal digits at the exact double
// arguments and rounded once to double.
#pragma once
#include <functional>
#include <vector>

namespace ref {

// Gamma family.
double logGamma(double x);
double gamma(double x);
double digamma(double x);
double trigamma(double x);
// The regularized incomplete gamma functions P(a, x) and Q(a, x), the density
// x^(a-1) e^-x / Gamma(a) of P, and their inverses in x.
double gammaP(double a, double x);
double gammaQ(double a, double x);
double gammaPDerivative(double a, double x);
double gammaPInverse(double a, double p);
double gammaQInverse(double a, double q);

// Normal and chi-square distributions.
double normalCdf(double x);
double normalQuantile(double p);
double normalDensity(double x, double mean, double sd);
double chiSquaredCdf(double df, double x);
double chiSquaredSurvival(double df, double x);

// Mean and variance of a density restricted to [a, b] and renormalized there, by
// adaptive Gauss-Kronrod quadrature.
struct WindowMoments {
    double mean, variance;
};
WindowMoments windowMoments(const std::function<double(double)>& density, double a, double b);

// 50-digit references.
double preciseNormalCdf(double x);
// log Phi(x) and log(1 - Phi(x)): the larger probability as log1p of minus the smaller
// one, which stays exact far into the tails.
double preciseLogNormalCdf(double x);
double preciseLogNormalSurvival(double x);
// (1 - Phi(x)) / phi(x).
double preciseMillsRatio(double x);
// The mean of the normal with mean mu and deviation sd restricted to [lower, upper]
// (either may be infinite), from its densities and tails at the exact doubles.
double preciseTruncatedNormalMean(double lower, double upper, double mu, double sd);
// log Gamma(x) - ((x - 1/2) log x - x + log(2 pi) / 2).
double preciseStirlingRemainder(double x);
// (shape - 1) log x - x - log Gamma(shape).
double preciseLogGammaDensity(double x, double shape);
// log Gamma(a) + log Gamma(b) - log Gamma(a + b).
double preciseLogBeta(double a, double b);
// digamma(a) - digamma(b).
double preciseDigammaDifference(double a, double b);
// x log(x / m) + m - x (m at x = 0), the deviance term of a count x at expected count m.
double preciseDevianceTerm(double x, double m);
// log x! - (x log x - x) (0 at x = 0).
double preciseLogFactorialRemainder(double x);
// Log probabilities of counts, every term in 50 digits from the exact arguments: a
// Poisson count y at mean mu; y successes in n trials at success probability p;
// multinomial counts y[0 .. m-1] at the generalized logits eta[0 .. m-2] of the first
// m - 1 categories against the last.
double precisePoissonLogMass(double y, long double mu);
double preciseBinomialLogMass(double y, double n, long double p);
double preciseMultinomialLogMass(const std::vector<double>& y, const std::vector<long double>& eta);

}  // namespace ref
