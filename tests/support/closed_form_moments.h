// The mean and variance of one mixture component in closed form, in long double, for
// the tests of the Pearson statistic: the inverse links and each single-response
// family's expected response and variance function, written from their textbook forms
// (lognormal: mu and phi the mean and variance of log y; Weibull: scale mu and shape
// 1 / phi; gamma E^2 / phi; inverse Gaussian E^3 phi; negative binomial E + phi E^2;
// zero-truncated Poisson of rate mu: E = mu / (1 - e^-mu), E (1 + mu - E); the probit
// link's Phi(eta) = erfc(-eta / sqrt 2) / 2; t with nu degrees of freedom and phi =
// sigma^2: variance phi nu / (nu - 2); folded normal |X|, X normal of mean mu and
// variance phi: E = sigma sqrt(2 / pi) e^(-mu^2 / 2 phi) + mu erf(mu / (sigma sqrt 2)),
// variance mu^2 + phi - E^2; beta of mean mu and precision phi: mu (1 - mu) / (1 + phi);
// generalized Poisson: mu e^(2 phi); beta-binomial of n trials: n mu (1 - mu) (n + phi)
// / (1 + phi)).
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/distributions.h"
#include "host/model_spec.h"

namespace closedform {

// Whether the family has a scale per component that its moments read.
inline bool hasScale(uint32_t dist)
{
    switch (dist) {
    case DIST_NORMAL:
    case DIST_GAMMA:
    case DIST_INVERSE_GAUSSIAN:
    case DIST_WEIBULL:
    case DIST_LOGNORMAL:
    case DIST_NEGATIVE_BINOMIAL:
    case DIST_T:
    case DIST_FOLDED_NORMAL:
    case DIST_BETA:
    case DIST_GENERALIZED_POISSON:
    case DIST_BETA_BINOMIAL: return true;
    default: return false;
    }
}

// The mean at eta by the link (and power, for the power link).
inline long double inverseLink(uint32_t link, long double power, long double eta)
{
    switch (link) {
    case LINK_LOG: return std::exp(eta);
    case LINK_LOGIT:
    case LINK_CUMULATIVE_LOGIT: return 1.0L / (1.0L + std::exp(-eta));
    case LINK_PROBIT:
    case LINK_CUMULATIVE_PROBIT: return std::erfc(-eta / std::sqrt(2.0L)) / 2.0L;
    case LINK_CLOGLOG:
    case LINK_CUMULATIVE_CLOGLOG: return 1.0L - std::exp(-std::exp(eta));
    case LINK_LOGLOG:
    case LINK_CUMULATIVE_LOGLOG: return std::exp(-std::exp(-eta));
    case LINK_POWER: return std::pow(eta, 1.0L / power);
    case LINK_RECIPROCAL: return 1.0L / eta;
    case LINK_RECIPROCAL_SQUARE: return 1.0L / std::sqrt(eta);
    default: return eta;
    }
}

// A component's mean m and variance S on the response scale (n trials for the binomial,
// n = 1 elsewhere) from its mean mu and scale phi (and the t's degrees of freedom nu);
// false for a family without a form here.
inline bool componentMoments(uint32_t dist, long double mu, long double phi, long double n, long double* m,
                             long double* S, long double nu = 0.0L)
{
    long double E = mu, v = 0.0L;
    switch (dist) {
    case DIST_NORMAL: v = phi; break;
    case DIST_POISSON: v = E; break;
    case DIST_TRUNCATED_POISSON:
        E = mu / (1.0L - std::exp(-mu));
        v = E * (1.0L + mu - E);
        break;
    case DIST_BINOMIAL:
    case DIST_BINARY: v = E * (1.0L - E); break;
    case DIST_GEOMETRIC: v = E + E * E; break;
    case DIST_EXPONENTIAL: v = E * E; break;
    case DIST_GAMMA: v = E * E / phi; break;
    case DIST_INVERSE_GAUSSIAN: v = E * E * E * phi; break;
    case DIST_NEGATIVE_BINOMIAL: v = E + phi * E * E; break;
    case DIST_LOGNORMAL:
        E = std::exp(mu + phi / 2.0L);
        v = E * E * (std::exp(phi) - 1.0L);
        break;
    case DIST_WEIBULL:
        E = mu * std::tgamma(1.0L + phi);
        v = mu * mu * std::tgamma(1.0L + 2.0L * phi) - E * E;
        break;
    case DIST_T: v = phi * nu / (nu - 2.0L); break;
    case DIST_FOLDED_NORMAL: {
        const long double sigma = std::sqrt(phi);
        E = sigma * std::sqrt(2.0L / 3.14159265358979323846264338327950288L) * std::exp(-mu * mu / (2.0L * phi)) +
            mu * std::erf(mu / (sigma * std::sqrt(2.0L)));
        v = mu * mu + phi - E * E;
        break;
    }
    case DIST_BETA: v = E * (1.0L - E) / (1.0L + phi); break;
    case DIST_GENERALIZED_POISSON: v = E * std::exp(2.0L * phi); break;
    case DIST_BETA_BINOMIAL:
        *m = n * E;
        *S = n * E * (1.0L - E) * (n + phi) / (1.0L + phi);
        return true;
    default: return false;
    }
    *m = n * E;
    *S = n * v;  // the binomial's n p (1 - p)
    return true;
}

}  // namespace closedform
