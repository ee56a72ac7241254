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

// Checks the two parameters of a prior and sets its priorMean and priorVariance: 0 when
// both are present and valid; -1 when one is missing; the status of
// VARNIX_INVALID_PRIORPARMS when one was invalid (it is then MISSING_DOT), reported as a
// note when `report` is nonzero.
int32_t bayCheckPrior(EngineState* state, ParameterPrior* prior, int32_t report);
// The priors of the conjugate path (means sampled on the data scale): the host's lists,
// then the defaults of the response distribution.
void baySetConjugatePriors(EngineState* state);
// The priors of the general path: each component's coefficient block prior (defaults, or
// from the maximum-likelihood estimates with a ridge), then the per-parameter priors.
// 0, the status of message 1, or that of VARNIX_PRIOR_RIDGEFAILURE.
Status baySetPriors(EngineState* state);
