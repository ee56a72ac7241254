// The series and continued fractions of the regularized incomplete gamma function,
// shared by the incomplete gamma function and the gamma tails on the log scale.
//
// Each gives a ratio to the gamma(a) density f at x (a > 0, x > 0):
//   numGammaLowerSeries    P(a, x)/f = x * sum over j >= 0 of x^j / (a (a + 1) ... (a + j))
//   numGammaLowerFraction  P(a, x)/f = (x/a)/(1 + d1/(1 + d2/(1 + ...))),
//                          d1 = -x/(a + 1), d(2k) = k x/((a + 2k - 1)(a + 2k)),
//                          d(2k + 1) = -(a + k) x/((a + 2k)(a + 2k + 1))
//   numGammaUpperFraction  Q(a, x)/f = 1/(1 + c1/(1 + c2/(1 + ...))),
//                          c(2k - 1) = (k - a)/x, c(2k) = k/x
// The fractions run forward through the three-term recurrences of their numerators and
// denominators, renormalized by a power of two whenever the older numerator leaves
// [NUM_TINY, NUM_HUGE], and stop when two successive approximants differ by less than
// the tolerance relative to the newer one. The series stops when its term falls to the
// tolerance relative to its sum. The caller sets the step limit and the tolerance.
//
// Each returns 0 with the ratio stored, or 1 (nothing stored) when the limit of steps
// or terms was reached first.
#pragma once

int numGammaLowerSeries(double a, double x, int maxTerms, double tolerance, double* ratio);
int numGammaLowerFraction(double a, double x, int maxSteps, double tolerance, double* ratio);
int numGammaUpperFraction(double a, double x, int maxSteps, double tolerance, double* ratio);
