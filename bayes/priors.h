// The prior distributions of a Bayesian fit: their log densities, for the samplers'
// log prior terms.
//
// A prior is a distribution code of the distribution table and its two parameters
// (p1, p2):
//   DIST_NORMAL         mean p1, variance p2
//   DIST_GAMMA          shape p1, rate p2
//   DIST_BETA           a = p1, b = p2
//   DIST_INVERSE_GAMMA  shape p1, scale p2
//   DIST_UNIFORM        lower and upper bound (no density is evaluated for it)
// L(y) below is the guarded logarithm with the engine's tolerance epsilon
// (numClampedLog): log y for y > epsilon, else log epsilon + (y - epsilon)/epsilon.
#pragma once
#include <cstdint>

#include "host/status.h"

// Log density at x of the prior with the given code and parameters[0..1] = (p1, p2):
//   normal:        -(x - p1)^2 / (2 p2) - log sqrt(2 pi) - L(p2) / 2
//   gamma:         g + L(p2), g = numLogGammaDensity(x p2, p1), the standard gamma of
//                  shape p1; MISSING_DOT when g cannot be evaluated (x p2 < 0, p1 <= 0,
//                  or x = 0 with p1 != 1)
//   beta:          0 when a = b = 1; else (a - 1) L(x) + T - numLogBeta(a, b), the first
//                  term 0 when a = 1, T = (b - 1) log epsilon when x > 1 - epsilon, else
//                  (b - 1) log(1 - x), and T = 0 when b = 1
//   inverse gamma: p1 L(p2) - p2 / x - numLogGamma(p1) - (1 + p1) L(x)
//   any other code (the uniform's among them): MISSING_DOT.
// MISSING_DOT also where a guarded logarithm is (a missing or infinite argument), and for
// a beta whose a or b, or an inverse gamma whose shape, is not positive (the failure
// marks of numLogBeta and numLogGamma). Otherwise the parameters are taken as given.
double bayLogPriorDensity(int32_t code, const double* parameters, double x, double epsilon);

struct EngineState;
struct ParameterPrior;

// Prior moments, by code (the others have none):
//   normal         mean p1, variance p2
//   gamma          mean a/b, variance a/b^2
//   beta           mean m = a/(a+b), variance m(1 - m)/(a + b + 1)
//   uniform        mean (lower + upper)/2, variance (upper - lower)^2/12
//   inverse gamma  mean b/(a - 1) for a > 1, variance mean^2/(a - 2) for a > 2

// Checks the two parameters of a prior and computes its moments. priorMean and
// priorVariance start as MISSING_DOT. Returns 0 when both parameters are present and
// valid (the moments computed); -1 when a parameter is missing and none is invalid (a
// normal prior still gets its mean p1 and variance p2); the status of
// VARNIX_INVALID_PRIORPARMS when a parameter is invalid: a normal variance, or a gamma,
// beta or inverse gamma parameter, below the tolerance epsilon. An invalid parameter
// becomes MISSING_DOT; with `report` nonzero the note VARNIX_INVALID_PRIORPARMS shows
// the two parameters as given (the locale's number text) and the distribution's name.
// A normal prior's variance stays missing while the means are on the data scale under
// the conditional prior (p2 is then the divisor of the component variance). A uniform
// prior with lower > upper has its bounds swapped. Other codes are not checked: 0 or
// -1 by the missing test alone.
int32_t bayCheckPrior(EngineState* state, ParameterPrior* prior, int32_t report);

// The priors of the conjugate path (means sampled on the data scale), into worker 0's
// ParameterPrior array; a prior already set is kept. First the host's mean and scale
// lists, entry by entry over the mean, then the scale parameters in parameter order;
// an entry of another family than the parameter's conjugate prior (normal for a normal
// or t mean, gamma for a Poisson mean, beta for a binomial or binary mean, inverse
// gamma for an exponential mean and for every scale) is reported as
// VARNIX_INVALID_PRIORPARMS and left to the default, an entry with an invalid value is
// reported and keeps its valid one. Then every mean and scale parameter without a
// complete prior gets the default of its model's distribution for the missing
// parameters: from the data's mean and variance when `dataPriors` is set (a data-based
// default that is not a valid prior falls back to the plain one), else plain. One note
// VARNIX_HOMMIX_NOVAR when a given variance factor went unused.
void baySetConjugatePriors(EngineState* state);

// The priors of the general path. Each component's coefficient block gets a normal
// prior: with the state's covariance and the Bayesian state's mlPrior, the estimates
// and their covariance block times mlPriorFactor, else mean 0 and covariance d I (d the
// variance factor, 1000 when missing or 0; under dataPriors a response model on the
// identity link has the diagonal d v / s_j^2, v its response's weighted variance and s_j
// the standard deviation of coefficient j's column, 1 for the intercept and unstandardized
// models, so that the prior follows the data's units); the host's coefficient list overrides the
// means and variances it covers, parameter by parameter from position 0. A prior from
// the estimates that is not positive definite is ridged (the note VARNIX_PRIOR_RIDGE
// with the 1-based component). Then the scale list (an entry that is not an inverse
// gamma, or does not check, is reported and dropped) and the per-parameter defaults
// of the parameters without a complete prior: a mean takes its block's prior mean and
// variance, a scale an inverse gamma. Returns 0; the status of message 1 when the
// counters cannot be allocated (nothing reported); the status of
// VARNIX_PRIOR_RIDGEFAILURE, reported as an error, when no ridge makes a block positive
// definite.
Status baySetPriors(EngineState* state);

// The display name of a prior's code ("Normal", "Gamma", "Beta", "Uniform", "Inverse
// Gamma") from the catalog into `text`, at most `capacity` units; its length, 0 for a
// code that is no prior or without a journal.
int64_t bayPriorNameText(EngineState* state, int32_t code, char16_t* text, int64_t capacity);

// Refuses the host's prior lists that the set-up of this fit would not use, before any
// prior is set: on the conjugate path (`conjugate`: means sampled on the data scale) a
// coefficient list (VARNIX_PRIOR_COEFLIST_UNUSED) and a mean entry of another family
// than its parameter's conjugate prior (VARNIX_PRIOR_MEAN_FAMILY, naming the entry's
// family, the distribution and the family it takes); on the general path a mean list
// (VARNIX_PRIOR_MEANLIST_UNUSED) and a coefficient entry that is not normal
// (VARNIX_PRIOR_COEF_FAMILY); on both a scale entry that is not an inverse gamma
// (VARNIX_PRIOR_SCALE_FAMILY). The first refusal is reported as an error and its status
// returned; 0 when every given prior will be used as given.
Status bayRefuseUnusablePriors(EngineState* state, bool conjugate);

// Refuses the priors once they are set when a normal prior's variance is not finite (a
// variance factor so large that the default variance, the factor times a variance of
// the data, overflows): reported as an error naming the parameter and the factor,
// VARNIX_PRIOR_VARIANCE_INFINITE; 0 otherwise.
Status bayRefuseInfinitePriors(EngineState* state);
