// Functions of the standard normal distribution: distribution function, its logarithm
// with the log survival function and log density, the Mills ratio that carries the far
// tails, the quantile function, and the chi-square survival function.
//
// All are pure and thread-safe; every exponential goes through numExp.
#pragma once

// 1 / sqrt(2), by which Phi(x) = erfc(-x / sqrt(2)) / 2 scales its argument, and
// 1 / sqrt(2 pi), the standard normal density at 0.
inline constexpr double NUM_INV_SQRT2 = 0.7071067811865476;
inline constexpr double NUM_INV_SQRT_2PI = 0.3989422804014327;

// Probit at p = 0 and p = 1, and its failure value.
inline constexpr double NUM_PROBIT_AT_ZERO = -37.64030867301702;
inline constexpr double NUM_PROBIT_AT_ONE = 7.941345326170997;
inline constexpr double NUM_PROBIT_FAILURE = -37.51776241585513;

// numNormalLogCdf takes the smaller tail from the Mills ratio at and above this |x|,
// where the ratio comes from its continued fraction (numeric/mills_fraction.h).
inline constexpr double NUM_MILLS_THRESHOLD = 5.0;
// Standardized values beyond this many standard deviations (2^53 - 4) are not evaluated.
// A truncated normal's bound that far out on the window's outer side (a lower bound below
// the mean, an upper one above it) leaves beyond it a tail below e^-(2^104), which no
// double holds beside the window's mass: the window is as if it had no such bound. One
// that far on its inner side leaves the window no mass a double holds, and is refused.
inline constexpr double NUM_LARGEST_STANDARD_BOUND = 9007199254740988.0;

// Phi(x); exactly 0 and 1 where the tail underflows; NaN passes through.
double numNormalCdf(double x);

// log Phi(x), log(1 - Phi(x)) and log phi(x). 1 when the Mills ratio fails (only
// logDensity written then) or x is NaN (all three NaN).
int numNormalLogCdf(double x, double* logCdf, double* logSurvival, double* logDensity);

// (1 - Phi(x))/phi(x); 1 when the continued fraction did not converge (ratio holds the
// last convergent) or x is NaN.
int numNormalMillsRatio(double x, double* ratio);

// z with Phi(z) = p; p outside [0, 1] raises the logarithm's domain fault.
double numProbit(double p);

// Pr(X > x) for a chi-square variable with the given degrees of freedom, or MISSING_DOT
// when the incomplete gamma function fails.
double numChiSquareSurvival(double x, int degreesOfFreedom);
