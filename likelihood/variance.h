// Variance functions: the variance of the response under one mixture component, by the
// variance form of the model's distribution (the distribution table).
//
// Conventions:
// - E is the component's expected response (mean), mu its mean parameter (location: the
//   inverse link of its predictor, which differs from E for the truncated, folded,
//   lognormal and Weibull distributions), phi the scale, n the observation's trials and
//   N the sum of its responses; a null pointer counts as a missing value.
// - Parameterizations: normal, t and the truncated normal phi = sigma^2 (t: variance
//   nu/(nu - 2) phi, nu = tDf); lognormal and truncated lognormal mu and phi = mean and
//   variance of log y; gamma E^2/phi; inverse Gaussian E^3 phi; negative binomial
//   E + phi E^2; beta and beta-binomial the precision phi; Weibull scale mu and shape
//   1/phi; generalized Poisson E e^(2 phi); folded normal mu and phi of the normal that
//   is folded; truncated exponential the mean theta = mu of the untruncated exponential;
//   Dirichlet-multinomial the total concentration phi.
// - Truncation bounds are the model's truncLower and truncUpper (a missing bound is not
//   given); the uniform bounds are uniformLower and uniformUpper.
// - Category distributions (multinomial, multinomial cluster, Dirichlet-multinomial)
//   write the packed v x v covariance of the category proportions (v = the design's
//   responseCount, p the v category probabilities at mean): C(i, j) = p_i([i = j] - p_j),
//   lower triangle row by row, divided by n with trials (0 for n <= 0); the probability
//   model writes p_0 alone.
// - Results that cannot be formed (a missing input, a bound the formula needs, a
//   magnitude at or beyond LIK_HUGE_MEAN, a division by zero such as a window without
//   mass) are MISSING_DOT, never an infinity or a NaN; exponentials are guarded.
#pragma once

#include <cstdint>

#include "engine/options.h"

struct ModelRecord;

// Magnitude bound of the expected response.
inline constexpr double LIK_HUGE_MEAN = NUM_HUGE;

// Writes the variance into out[0], or the packed covariance for the category codes
// (nothing when a category probability is missing). Pure; safe on any thread.
void likVariance(const ModelRecord* model, double* out, const double* mean, const double* location,
                 const double* scale, const double* trials, const double* total, double epsilon);

// The expected response of a component of a truncated distribution (truncated normal,
// lognormal and exponential in the model's window, zero-truncated Poisson and negative
// binomial) at its mean parameter mu and scale: MISSING_DOT where it cannot be formed
// (and for any other code). The truncated normal's shift from mu is good to a few ulps
// of the larger of it and the deviation over every window: narrow ones, one-sided ones
// and windows far in the tails, whose mass underflows (about a dozen on the windows far
// out just beyond the narrow windows' series, centre times width 0.5 to 1, where the
// Mills ratios' difference cancels). Pure; safe on any thread.
double likTruncatedMean(const ModelRecord* model, double mu, const double* scale, double epsilon);
// The expected response of a component of a single-response code at its mean parameter
// mu and its scale (MISSING_DOT: none), as the predicted moments form it: the truncated
// codes' likTruncatedMean; the lognormal's E(mu + phi / 2); the Weibull's mu E(lgamma(1 +
// phi)); the folded normal's sqrt(2 phi / pi) E(-mu^2 / (2 phi)) + mu (1 - 2 Phi(-mu /
// sqrt(phi))); the binomial cluster's success probability of its component (0 or 1) with
// the first mixing probability pi0, mu + (1 - mu) pi0 or (1 - mu) pi0; the t's mu above 1
// degree of freedom; the truncated gamma and Weibull none; mu itself for the other codes.
// MISSING_DOT where it cannot be formed or is not finite. Pure; safe on any thread.
double likExpectedResponse(const ModelRecord* model, double mu, double scale, int32_t component, double pi0,
                           double epsilon);
// likExpectedResponse over a column: E[i] for i below count at mu[i], each form's
// values of the scale alone taken once; the exponentials and normal functions of the
// lognormal's, the folded normal's and the truncated normal's by the array primitives
// (likelihood/array_math.h), a chunk of rows at a time. E is not mu.
void likExpectedResponses(const ModelRecord* model, const double* mu, double scale, int32_t component, double pi0,
                          double epsilon, double* E, int32_t count);
// The variance of a single-response code over a column, as likVariance gives it row by
// row (which is this column form at one row): S[i] at E[i], mu[i] and, where trials is
// not null, trials[i], the form chosen once per column, each form's values of the scale
// alone (the lognormal's e^phi, the Weibull's Gamma(2 phi + 1)) taken once, the
// truncated normal's windows by the array primitives a chunk of rows at a time.
void likVarianceColumn(const ModelRecord* model, const double* E, const double* mu, const double* scale,
                       const double* trials, double* S, int32_t count, double epsilon);
// The expected responses and the variances of a component of a single-response code over
// a column, as likExpectedResponses (at *scale, missing where scale is null) and then
// likVarianceColumn at them give them; the truncated normal's from one evaluation of each
// row's window, the Weibull's and the folded normal's in one loop over the rows. E and S
// are not mu.
void likMomentsColumn(const ModelRecord* model, const double* mu, const double* scale, int32_t component, double pi0,
                      const double* trials, double* E, double* S, int32_t count, double epsilon);
// The expected response *E and the variance *S of such a component (as likTruncatedMean
// and likVariance give them), the truncated normal's from one evaluation of its bounds'
// normal functions.
void likTruncatedMoments(const ModelRecord* model, double mu, const double* scale, double epsilon, double* E,
                         double* S);
