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
// / (1 + phi)), and of the families truncated to a window [a, b] (a missing bound an
// infinite one): the normal of mean mu and variance phi through the inverse Mills ratios
// at the standardized bounds; the lognormal's k-th moments e^(k mu + k^2 phi / 2)
// (Phi(beta - k sigma) - Phi(alpha - k sigma)) / (Phi(beta) - Phi(alpha)) on the log
// scale; the exponential of mean theta = mu by the upper incomplete gamma function,
// E(y^k; a < y < b) = theta^k (Gamma(k + 1, a / theta) - Gamma(k + 1, b / theta)); the
// zero-truncated negative binomial by its zero probability p0 = (1 + phi mu)^(-1 / phi):
// E = mu / (1 - p0), E(y^2) = mu (1 + mu + phi mu) / (1 - p0).
#pragma once
#include <boost/math/special_functions/gamma.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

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
    case DIST_BETA_BINOMIAL:
    case DIST_TRUNCATED_NORMAL:
    case DIST_TRUNCATED_LOGNORMAL:
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return true;
    default: return false;
    }
}

// A truncation window; a missing (NaN) bound is an infinite one.
struct Window {
    long double lower = std::numeric_limits<long double>::quiet_NaN();
    long double upper = std::numeric_limits<long double>::quiet_NaN();
    long double a() const { return std::isnan(lower) ? -HUGE_VALL : lower; }
    long double b() const { return std::isnan(upper) ? HUGE_VALL : upper; }
};

inline long double normalCdf(long double z) { return std::erfc(-z / std::sqrt(2.0L)) / 2.0L; }
inline long double normalDensity(long double z)
{
    return std::isinf(z) ? 0.0L : std::exp(-z * z / 2.0L) / std::sqrt(2.0L * 3.14159265358979323846264338327950288L);
}

// Phi(hi) - Phi(lo), lo < hi, from the upper tails when the window lies above 0 (where
// the difference of values near 1 would lose the window's digits).
inline long double normalMass(long double lo, long double hi)
{
    return lo > 0.0L ? normalCdf(-lo) - normalCdf(-hi) : normalCdf(hi) - normalCdf(lo);
}

// The first two moments E(y), E(y^2) of a family truncated to the window; false for a
// family without a form here.
inline bool truncatedMoments(uint32_t dist, long double mu, long double phi, const Window& window, long double* first,
                             long double* second)
{
    switch (dist) {
    case DIST_TRUNCATED_NORMAL: {
        // lambda_X = phi(X) / P at X = alpha, beta (0 at an infinite bound, and so is X phi(X)).
        const long double sigma = std::sqrt(phi);
        const long double alpha = (window.a() - mu) / sigma, beta = (window.b() - mu) / sigma;
        const long double P = normalMass(alpha, beta);
        const long double la = normalDensity(alpha) / P, lb = normalDensity(beta) / P;
        const long double shift = la - lb;
        const long double za = std::isinf(alpha) ? 0.0L : alpha * la, zb = std::isinf(beta) ? 0.0L : beta * lb;
        *first = mu + sigma * shift;
        *second = phi * (1.0L + za - zb - shift * shift) + *first * *first;
        return true;
    }
    case DIST_TRUNCATED_LOGNORMAL: {
        const long double sigma = std::sqrt(phi);
        const long double alpha = (std::log(window.a() > 0 ? window.a() : 0.0L) - mu) / sigma;
        const long double beta = (std::log(window.b()) - mu) / sigma;
        const long double P = normalMass(alpha, beta);
        const auto moment = [&](long double k) {
            return std::exp(k * mu + k * k * phi / 2.0L) * normalMass(alpha - k * sigma, beta - k * sigma) / P;
        };
        *first = moment(1.0L);
        *second = moment(2.0L);
        return true;
    }
    case DIST_TRUNCATED_EXPONENTIAL: {
        const long double xa = std::max(window.a(), 0.0L) / mu, xb = window.b() / mu;
        const auto upperGamma = [](long double k, long double x) {
            return std::isinf(x) ? 0.0L : boost::math::tgamma(k, x);
        };
        const long double P = upperGamma(1.0L, xa) - upperGamma(1.0L, xb);
        *first = mu * (upperGamma(2.0L, xa) - upperGamma(2.0L, xb)) / P;
        *second = mu * mu * (upperGamma(3.0L, xa) - upperGamma(3.0L, xb)) / P;
        return true;
    }
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL: {
        const long double kept = 1.0L - std::pow(1.0L + phi * mu, -1.0L / phi);
        *first = mu / kept;
        *second = mu * (1.0L + mu + phi * mu) / kept;
        return true;
    }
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

// pi_0 of two mixture components at eta on the probability model's link: the logistic
// for the generalized logit, else the link's inverse (a cumulative link as its ordinary
// counterpart; the power link's of the power given).
inline long double twoComponentProbability(uint32_t link, long double eta, long double power = 1.0L)
{
    return inverseLink(link == LINK_GENERALIZED_LOGIT ? LINK_LOGIT : link, power, eta);
}

// A component's mean m and variance S on the response scale (n trials for the binomial,
// n = 1 elsewhere) from its mean mu and scale phi (and the t's degrees of freedom nu, a
// truncated family's window); false for a family without a form here.
inline bool componentMoments(uint32_t dist, long double mu, long double phi, long double n, long double* m,
                             long double* S, long double nu = 0.0L, const Window& window = {})
{
    long double E = mu, v = 0.0L;
    if (long double second; truncatedMoments(dist, mu, phi, window, &E, &second)) {
        *m = E;
        *S = second - E * E;
        return true;
    }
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
