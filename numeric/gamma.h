// Special functions of the gamma and beta families, and log(1 + x), log(e^a + e^b) and
// the clamped logarithm.
//
// All are pure and thread-safe. Functions that can fail return 1 and store a substitute
// value (MISSING_DOT, -2 for both tails of the incomplete gamma function, 0 for a
// difference of digammas), 0 on success; numLogGamma and numLogBeta mark failure with
// the values -99 and 99, numTrigamma a pole with -1e35 and its error flag set.
#pragma once

// Failure marks of numLogGamma and numLogBeta.
inline constexpr double NUM_LOG_GAMMA_FAILURE = -99.0;
inline constexpr double NUM_LOG_BETA_FAILURE = 99.0;
// Where numLogGamma and numLogBeta take Stirling's series instead of the rational
// approximations: arguments of at least this.
inline constexpr double NUM_STIRLING_FROM = 15.0;
// Value of numTrigamma at a pole.
inline constexpr double NUM_TRIGAMMA_POLE = -1e35;
// Both tails of a failed numIncompleteGamma.
inline constexpr double NUM_INCOMPLETE_GAMMA_FAILURE = -2.0;

// ln Gamma(x); -99 for x <= 2.225073858507202e-308 (every x <= 0 included) and NaN.
double numLogGamma(double x);

// ln Gamma(x) - ((x - 1/2) ln x - x + ln sqrt(2 pi)) by six terms of the Stirling
// series; meant for large x.
double numStirlingRemainder(double x);

// Counts in their deviance form. A count x of expected count m enters a Poisson,
// binomial or multinomial log probability as x log m - m - log x!: two terms near x log x
// and a third of the size of x, whose sum is only of the size of log x, so that the plain
// sum keeps ever fewer digits as the count grows (at 1e15, none: each term's last place
// is 4). From NUM_DEVIANCE_FORM_FROM on the likelihood takes such a count as
// -numDevianceTerm(x, m) - numLogFactorialRemainder(x), each term no larger than the sum's
// parts that depend on the parameters; the remainder, free of them, is then the log
// constant the count carries (numCountLogConstant) in place of log x!, and x log x - x
// moves from the constant into the deviance term.
inline constexpr double NUM_DEVIANCE_FORM_FROM = 1048576.0;  // 2^20: below, the plain sum loses under 1e-8

// x log(x / m) + m - x, the deviance term of a count x >= 0 at an expected count m > 0
// (m itself at x = 0). Where x and m lie within a tenth of their sum of each other it is
// (x - m) v + 2x (v^3/3 + v^5/5 + ...), v = (x - m) / (x + m), whose terms keep the
// digits the logarithm of a ratio near 1 would lose; elsewhere the plain formula.
double numDevianceTerm(double x, double m);

// log x! - (x log x - x) of a count x >= 0, 0 at x = 0: from NUM_STIRLING_FROM on
// log(2 pi x) / 2 + numStirlingRemainder(x), below it log x! less that head.
double numLogFactorialRemainder(double x);

// The log constant a count x carries apart from the parameters of its probability: log x!
// (numLogGamma(x + 1)) below NUM_DEVIANCE_FORM_FROM, numLogFactorialRemainder(x) from there on.
double numCountLogConstant(double x);

// ln Gamma_p(a), the logarithm of the multivariate gamma function; 1 with MISSING_DOT
// stored when p <= 0 or a - (p - 1)/2 <= 0.
int numLogMultivariateGamma(double a, int p, double* result);

// log(1 + x) within 1.5 units in the last place for every x > -1, without a branch on
// x's size; -1 raises EXCEPTION_FLT_DIVIDE_BY_ZERO and below it EXCEPTION_FLT_DOMAIN, as
// numLog does; NaN passes through.
double numLog1p(double x);
double numLogAddExp(double a, double b);

// lg(x): log x for x > epsilon, else log epsilon + (x - epsilon)/epsilon, the straight
// continuation of the logarithm below epsilon; MISSING_DOT for a missing or infinite x
// and where the continuation leaves the double range. Callers differentiate it as the
// logarithm.
double numClampedLog(double x, double epsilon);

// Regularized lower and upper incomplete gamma functions P(shape, x), Q = 1 - P, and
// the gamma(shape) density at x. 1 for x < 0, shape < 0, NaN or no convergence.
int numIncompleteGamma(double x, double shape, double* lower, double* upper, double* density);

// Log density of the gamma(shape, scale 1) distribution at x; 1 (result untouched)
// for x < 0 or shape <= 0. At x = 0: 0 for shape 1, MISSING_DOT otherwise.
int numLogGammaDensity(double x, double shape, double* result);

// ln B(a, b); 99 for a <= 0, b <= 0 or NaN.
double numLogBeta(double a, double b);

// Gamma(x); 1 with MISSING_DOT stored on overflow or at a pole.
int numGamma(double x, double* result);

// psi(x); 1 with MISSING_DOT stored at a pole.
int numDigamma(double x, double* result);

// psi(a) - psi(b); 1 with 0 stored when a or b is a pole.
int numDigammaDifference(double a, double b, double* result);

// psi'(x); *error is 0, or 1 at a pole where the value is -1e35.
double numTrigamma(double x, int* error);
