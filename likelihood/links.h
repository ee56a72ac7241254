// Link functions: the link g (mean -> linear predictor), its inverse h (linear
// predictor -> mean) and the first and second derivatives of h, by the model's
// LinkCode, and the two helpers through which the likelihood avoids infinities.
//
// Conventions:
// - mu is the mean, eta the linear predictor; the derivatives take both and assume
//   mu = h(eta), so that a caller's mean is reused.
// - The power link (LINK_POWER) has the exponent p = linkPower of the model: g(mu) =
//   mu^p and h(eta) = eta^(1/p); an exponent with |p| < epsilon acts as the log link.
// - The cumulative codes 10 to 13 act as their ordinary counterparts (probit, logit,
//   complementary log-log, log-log); the generalized logit (14) belongs to the mixing
//   probabilities: g and h pass their argument through and the derivatives are missing.
//   Any code outside 1 to 14 passes through like the identity.
// - Clamps: a logarithm of x <= epsilon is continued by its tangent at epsilon (the
//   clamped logarithm, lg); an exponential of t above LIK_EXP_OVERFLOW is missing and
//   below LIK_EXP_UNDERFLOW is 0 (the guarded exponential, E).
// - A missing argument gives MISSING_DOT, and so does every value at the edge of a
//   formula (a reciprocal of |x| <= epsilon, an overflowing exponential). No function
//   reports, raises or keeps state; all are safe on any thread.
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/options.h"
#include "host/missing.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

struct ModelRecord;

// The edges of the guarded exponential: ln of the largest double, and the point below
// which e^t is taken as 0 (just above ln of the smallest normal double).
inline constexpr double LIK_EXP_OVERFLOW = TOL_MAX_EXP;
inline constexpr double LIK_EXP_UNDERFLOW = TOL_MIN_EXP;

// lg(x) is the clamped logarithm numClampedLog (numeric/gamma.h), which the likelihood
// differentiates as the logarithm.

// lg'(x): 1/x for x > epsilon, else 1/epsilon (the continuation's slope).
inline double likClampedLogSlope(double x, double epsilon)
{
    return x > epsilon ? 1.0 / x : 1.0 / epsilon;
}

// y lg'(x) as y / x (or y / epsilon at or below epsilon), 0 for y = 0: a count's term of
// the gradient of y lg(x), finite where x rounds to 0 and the same bits as y / x above
// epsilon.
inline double likClampedLogTerm(double y, double x, double epsilon)
{
    if (y == 0.0) return 0.0;
    return x > epsilon ? y / x : y / epsilon;
}

// E(t): MISSING_DOT for a missing (or not-a-number) t and for t > LIK_EXP_OVERFLOW, 0 for
// t < LIK_EXP_UNDERFLOW, else e^t. Inline: every row of a pass takes it.
inline double likGuardedExp(double t)
{
    if (std::isnan(t) || t > LIK_EXP_OVERFLOW) return MISSING_DOT;
    if (t < LIK_EXP_UNDERFLOW) return 0.0;
    return numExp(t);
}

// The logistic function 1/(1 + e^-eta), evaluated on the side where the exponential
// cannot overflow: exactly 1 or 0 far out, MISSING_DOT for a missing eta.
double likLogistic(double eta);

// Past this 1 + t, (1 + t)^2 would leave the double range (and raise the overflow flag
// a worker takes for a fault): likLogisticSlope divides by 1 + t twice there instead.
inline constexpr double LIK_LOGISTIC_SQUARE_LARGEST = 1e150;

// The slope of the logistic at eta, t / (1 + t)^2 with t = E(-eta): MISSING_DOT where t
// is (eta below -LIK_EXP_OVERFLOW). The cumulative logit's chain rule takes it.
inline double likLogisticSlope(double eta)
{
    const double t = likGuardedExp(-eta);
    if (engIsMissing(t)) return MISSING_DOT;
    const double s = 1.0 + t;
    return s < LIK_LOGISTIC_SQUARE_LARGEST ? t / (s * s) : t / s / s;
}

// The ordinary counterpart of a cumulative link code (whose formulas a single response
// takes), any other code itself.
uint32_t likOrdinaryLink(uint32_t link);

// eta = g(mu) by the model's link and linkPower.
double likLink(const ModelRecord* model, double mu, double epsilon);
// mu = h(eta).
double likInverseLink(const ModelRecord* model, double eta, double epsilon);
// Whether the model's inverse link takes eta outside the range where it gives a mean:
// the power link (other than its log case) at eta <= epsilon, where likInverseLink
// continues eta^(1/p) through the clamped logarithm's straight continuation so that it
// never fails. A search may pass through such predictors; a fit of the model may not end
// at them. False for a missing eta and for every other link.
bool likOutsideLinkRange(const ModelRecord* model, double eta, double epsilon);
// likInverseLink over n predictors, none of them NaN, into mu: the log link's
// exponential and the logit's logistic by the array exponential, the probit's normal
// distribution function by its array form (likelihood/array_math.h), the other links a
// value at a time.
void likArrayInverseLink(const ModelRecord* model, const double* eta, double* mu, int32_t n, double epsilon);
// dmu/deta; 0 for a model without effects and for the multinomial and
// Dirichlet-multinomial codes, whatever mu and eta.
double likInverseLinkDerivative(const ModelRecord* model, double mu, double eta, double epsilon);
// d2mu/deta2; the same zero cases.
double likInverseLinkSecondDerivative(const ModelRecord* model, double mu, double eta, double epsilon);

// The two derivatives by link code and exponent alone, without the model's zero cases:
// the mixing probabilities differentiate their own link whatever the probability
// model's distribution code says.
double likLinkDerivative(uint32_t link, double power, double mu, double eta, double epsilon);
double likLinkSecondDerivative(uint32_t link, double power, double mu, double eta, double epsilon);

// likInverseLinkDerivative and likInverseLinkSecondDerivative over n rows (mu[i] =
// h(eta[i])) into out: the log link's (mu itself, MISSING_DOT for a NaN mean), the
// logit's and the identity's in one pass each, the probit's and the complementary
// log-log's from the array exponential, the other links a value at a time.
void likArrayInverseLinkDerivative(const ModelRecord* model, const double* mu, const double* eta, double* out,
                                   int32_t n, double epsilon);
void likArrayInverseLinkSecondDerivative(const ModelRecord* model, const double* mu, const double* eta, double* out,
                                         int32_t n, double epsilon);
