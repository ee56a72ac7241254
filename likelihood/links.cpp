#include "likelihood/links.h"

#include <algorithm>
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"

namespace {

bool isNan(double x) { return std::isnan(x); }  // every missing value is a NaN

// The link codes whose formulas this file evaluates; the others pass their argument on.
bool transforms(uint32_t link) { return link >= LINK_LOGIT && link <= LINK_CUMULATIVE_LOGLOG; }
// The link codes that have derivatives.
bool differentiable(uint32_t link) { return link >= LINK_IDENTITY && link <= LINK_CUMULATIVE_LOGLOG; }

bool powerIsLog(double power, double epsilon) { return std::fabs(power) < epsilon; }

// Values an array link function takes at a time into its own scratch on the stack.
constexpr int32_t LIK_ARRAY_CHUNK = 128;

// The model's derivatives are 0 where the model has no linear predictor of its own
// (no effects) or its categories are differentiated by the category gradient.
bool zeroDerivative(const ModelRecord* model)
{
    return !model->hasEffects || engDistribution(model->spec.dist)->categoryBlocks;
}

// e^(-eta^2 / 2), the normal density's factor: 0 where |eta| passes sqrt(2 ln of the
// largest double), as the guarded exponential gives it there, without forming eta^2,
// which overflows (and raises the flag) once |eta| passes about 1.3e154.
const double kProbitDensityEdge = std::sqrt(2.0 * LIK_EXP_OVERFLOW);

double probitDensityFactor(double eta)
{
    if (std::fabs(eta) > kProbitDensityEdge) return 0.0;
    return likGuardedExp(-0.5 * eta * eta);
}

// The complementary log-log's exponentials of n predictors, a chunk at a time: for each
// i, give(i, a, e) with a = E(eta[i]) and e = E(-a) (missing where a is).
template <class Give>
void complementaryLogLog(const double* eta, int32_t n, Give give)
{
    double a[LIK_ARRAY_CHUNK], e[LIK_ARRAY_CHUNK];
    for (int32_t at = 0; at < n; at += LIK_ARRAY_CHUNK) {
        const int32_t m = std::min(LIK_ARRAY_CHUNK, n - at);
        likArrayGuardedExp(eta + at, a, m);
        for (int32_t i = 0; i < m; ++i) e[i] = -a[i];
        likArrayGuardedExp(e, e, m);
        for (int32_t i = 0; i < m; ++i) give(at + i, a[i], e[i]);
    }
}

}  // namespace

uint32_t likOrdinaryLink(uint32_t link)
{
    switch (link) {
        case LINK_CUMULATIVE_PROBIT: return LINK_PROBIT;
        case LINK_CUMULATIVE_LOGIT: return LINK_LOGIT;
        case LINK_CUMULATIVE_CLOGLOG: return LINK_CLOGLOG;
        case LINK_CUMULATIVE_LOGLOG: return LINK_LOGLOG;
        default: return link;
    }
}

double likLogistic(double eta)
{
    if (isNan(eta)) return MISSING_DOT;
    if (eta > 0.0) return 1.0 / (1.0 + likGuardedExp(-eta));
    const double e = likGuardedExp(eta);
    return e / (1.0 + e);
}

double likLink(const ModelRecord* model, double mu, double epsilon)
{
    if (isNan(mu)) return MISSING_DOT;
    const uint32_t link = model->spec.link;
    if (!transforms(link)) return mu;
    switch (likOrdinaryLink(link)) {
        case LINK_LOGIT: return numClampedLog(mu, epsilon) - numClampedLog(1.0 - mu, epsilon);
        case LINK_PROBIT: return mu > epsilon && mu < 1.0 - epsilon ? numProbit(mu) : MISSING_DOT;
        case LINK_LOG: return numClampedLog(mu, epsilon);
        case LINK_CLOGLOG: return numClampedLog(-numClampedLog(1.0 - mu, epsilon), epsilon);
        case LINK_LOGLOG: {
            // Negated only when a number: negating a missing value would flip its sign bit.
            const double inner = numClampedLog(-numClampedLog(mu, epsilon), epsilon);
            return engIsMissing(inner) ? MISSING_DOT : -inner;
        }
        case LINK_RECIPROCAL: return std::fabs(mu) > epsilon ? 1.0 / mu : MISSING_DOT;
        case LINK_RECIPROCAL_SQUARE: return std::fabs(mu) > epsilon ? (1.0 / mu) / mu : MISSING_DOT;
        case LINK_POWER: {
            const double p = model->spec.linkPower;
            if (powerIsLog(p, epsilon)) return numClampedLog(mu, epsilon);
            return likGuardedExp(p * numClampedLog(mu, epsilon));
        }
        default: return mu;
    }
}

double likInverseLink(const ModelRecord* model, double eta, double epsilon)
{
    if (isNan(eta)) return MISSING_DOT;
    const uint32_t link = model->spec.link;
    if (!transforms(link)) return eta;
    switch (likOrdinaryLink(link)) {
        case LINK_LOGIT: return likLogistic(eta);
        case LINK_PROBIT: return numNormalCdf(eta);
        case LINK_LOG: return likGuardedExp(eta);
        case LINK_CLOGLOG: {
            const double a = likGuardedExp(eta);
            if (engIsMissing(a)) return MISSING_DOT;
            return 1.0 - likGuardedExp(-a);
        }
        case LINK_LOGLOG: {
            const double a = likGuardedExp(-eta);
            if (engIsMissing(a)) return MISSING_DOT;
            return likGuardedExp(-a);
        }
        case LINK_RECIPROCAL: return std::fabs(eta) > epsilon ? 1.0 / eta : MISSING_DOT;
        case LINK_RECIPROCAL_SQUARE: {
            if (!(eta > 0.0)) return MISSING_DOT;
            const double root = std::sqrt(eta);
            return root > epsilon ? 1.0 / root : MISSING_DOT;
        }
        case LINK_POWER: {
            const double p = model->spec.linkPower;
            if (powerIsLog(p, epsilon)) return likGuardedExp(eta);
            return likGuardedExp(numClampedLog(eta, epsilon) / p);
        }
        default: return eta;
    }
}

bool likOutsideLinkRange(const ModelRecord* model, double eta, double epsilon)
{
    if (isNan(eta) || likOrdinaryLink(model->spec.link) != LINK_POWER) return false;
    return !powerIsLog(model->spec.linkPower, epsilon) && !(eta > epsilon);
}

void likArrayInverseLink(const ModelRecord* model, const double* eta, double* mu, int32_t n, double epsilon)
{
    const uint32_t link = model->spec.link;
    const uint32_t ordinary = transforms(link) ? likOrdinaryLink(link) : LINK_IDENTITY;
    const bool log = ordinary == LINK_LOG || (ordinary == LINK_POWER && powerIsLog(model->spec.linkPower, epsilon));
    if (log) {
        likArrayGuardedExp(eta, mu, n);
        return;
    }
    if (ordinary == LINK_LOGIT) {
        // e^-|eta|, then on the side where the exponential cannot overflow, as likLogistic:
        // the numerator chosen before the one division, so that the loop runs in lanes.
        for (int32_t i = 0; i < n; ++i) mu[i] = -std::fabs(eta[i]);
        likArrayGuardedExp(mu, mu, n);
        for (int32_t i = 0; i < n; ++i) {
            const double e = mu[i];
            mu[i] = (eta[i] > 0.0 ? 1.0 : e) / (1.0 + e);
        }
        return;
    }
    if (ordinary == LINK_CLOGLOG) {
        // 1 - E(-a), missing where a is.
        complementaryLogLog(eta, n, [mu](int32_t i, double a, double e) { mu[i] = engIsMissing(a) ? MISSING_DOT : 1.0 - e; });
        return;
    }
    if (ordinary == LINK_PROBIT) {
        likArrayNormalCdf(eta, mu, n);
        return;
    }
    for (int32_t i = 0; i < n; ++i) mu[i] = likInverseLink(model, eta[i], epsilon);
}

namespace {

// The first (Order 1) or second (Order 2) derivative of h over n rows, as
// likArrayInverseLinkDerivative and likArrayInverseLinkSecondDerivative give them.
template <int Order>
void arrayInverseLinkDerivative(const ModelRecord* model, const double* mu, const double* eta, double* out, int32_t n,
                                double epsilon)
{
    if (zeroDerivative(model)) {
        std::fill_n(out, n, 0.0);
        return;
    }
    // The derivative at a mean that is not NaN, from the mean and the predictor.
    const auto rows = [mu, eta, out, n](auto derivative) {
        for (int32_t i = 0; i < n; ++i) out[i] = isNan(mu[i]) ? MISSING_DOT : derivative(mu[i], eta[i], out[i]);
    };
    const uint32_t link = model->spec.link;
    const double power = model->spec.linkPower;
    const uint32_t ordinary = differentiable(link) ? likOrdinaryLink(link) : 0;
    if (ordinary == LINK_LOG || (ordinary == LINK_POWER && powerIsLog(power, epsilon))) {
        rows([](double m, double, double) { return m; });
        return;
    }
    switch (ordinary) {
        case LINK_IDENTITY: rows([](double, double, double) { return Order == 1 ? 1.0 : 0.0; }); return;
        case LINK_LOGIT:
            rows([](double m, double, double) { return Order == 1 ? m * (1.0 - m) : m * (1.0 - m) * (1.0 - 2.0 * m); });
            return;
        case LINK_PROBIT:
            // The normal density's factor e^(-eta^2 / 2) into out, 0 past the edge (an
            // argument below the exponential's lower bound), then the derivative from it.
            for (int32_t i = 0; i < n; ++i)
                out[i] = std::fabs(eta[i]) > kProbitDensityEdge ? 2.0 * LIK_EXP_UNDERFLOW : -0.5 * eta[i] * eta[i];
            likArrayGuardedExp(out, out, n);
            rows([](double, double e, double a) { return Order == 1 ? NUM_INV_SQRT_2PI * a : -NUM_INV_SQRT_2PI * a * e; });
            return;
        case LINK_CLOGLOG:
            // a E(-a), times 1 - a for the second; missing where a is.
            complementaryLogLog(eta, n, [mu, out](int32_t i, double a, double e) {
                const double slope = a * e;
                out[i] = isNan(mu[i]) || engIsMissing(a) ? MISSING_DOT : Order == 1 ? slope : slope * (1.0 - a);
            });
            return;
        default:
            for (int32_t i = 0; i < n; ++i)
                out[i] = Order == 1 ? likInverseLinkDerivative(model, mu[i], eta[i], epsilon)
                                    : likInverseLinkSecondDerivative(model, mu[i], eta[i], epsilon);
    }
}

}  // namespace

void likArrayInverseLinkDerivative(const ModelRecord* model, const double* mu, const double* eta, double* out,
                                   int32_t n, double epsilon)
{
    arrayInverseLinkDerivative<1>(model, mu, eta, out, n, epsilon);
}

void likArrayInverseLinkSecondDerivative(const ModelRecord* model, const double* mu, const double* eta, double* out,
                                         int32_t n, double epsilon)
{
    arrayInverseLinkDerivative<2>(model, mu, eta, out, n, epsilon);
}

double likLinkDerivative(uint32_t link, double power, double mu, double eta, double epsilon)
{
    if (isNan(mu) || !differentiable(link)) return MISSING_DOT;
    switch (likOrdinaryLink(link)) {
        case LINK_IDENTITY: return 1.0;
        case LINK_LOGIT: return mu * (1.0 - mu);
        case LINK_PROBIT: {
            const double a = probitDensityFactor(eta);
            return engIsMissing(a) ? MISSING_DOT : NUM_INV_SQRT_2PI * a;
        }
        case LINK_LOG: return mu;
        case LINK_CLOGLOG: {
            const double a = likGuardedExp(eta);
            if (engIsMissing(a)) return MISSING_DOT;
            return a * likGuardedExp(-a);
        }
        case LINK_LOGLOG: {
            const double a = likGuardedExp(-eta);  // missing for a missing eta too
            return engIsMissing(a) ? MISSING_DOT : a * mu;
        }
        case LINK_RECIPROCAL: return -mu * mu;
        case LINK_RECIPROCAL_SQUARE: return -0.5 * mu * mu * mu;
        case LINK_POWER:
            if (powerIsLog(power, epsilon)) return mu;
            if (isNan(eta) || std::fabs(eta) <= epsilon) return MISSING_DOT;
            return mu / (power * eta);
        default: return MISSING_DOT;
    }
}

double likLinkSecondDerivative(uint32_t link, double power, double mu, double eta, double epsilon)
{
    if (isNan(mu) || !differentiable(link)) return MISSING_DOT;
    switch (likOrdinaryLink(link)) {
        case LINK_IDENTITY: return 0.0;
        case LINK_LOGIT: return mu * (1.0 - mu) * (1.0 - 2.0 * mu);
        case LINK_PROBIT: {
            const double a = probitDensityFactor(eta);
            return engIsMissing(a) ? MISSING_DOT : -NUM_INV_SQRT_2PI * a * eta;
        }
        case LINK_LOG: return mu;
        case LINK_CLOGLOG: {
            const double a = likGuardedExp(eta);
            if (engIsMissing(a)) return MISSING_DOT;
            return a * likGuardedExp(-a) * (1.0 - a);
        }
        case LINK_LOGLOG: {
            const double a = likGuardedExp(-eta);
            return engIsMissing(a) ? MISSING_DOT : a * mu * (a - 1.0);
        }
        case LINK_RECIPROCAL:
            if (isNan(eta) || std::fabs(eta) <= epsilon) return MISSING_DOT;
            return (2.0 * mu / eta) / eta;
        case LINK_RECIPROCAL_SQUARE: {
            const double mu2 = mu * mu;
            return 0.75 * mu2 * mu2 * mu;
        }
        case LINK_POWER:
            if (powerIsLog(power, epsilon)) return mu;
            if (isNan(eta) || std::fabs(eta) <= epsilon) return MISSING_DOT;
            return mu / (eta * eta * power) * (1.0 / power - 1.0);
        default: return MISSING_DOT;
    }
}

double likInverseLinkDerivative(const ModelRecord* model, double mu, double eta, double epsilon)
{
    if (zeroDerivative(model)) return 0.0;
    return likLinkDerivative(model->spec.link, model->spec.linkPower, mu, eta, epsilon);
}

double likInverseLinkSecondDerivative(const ModelRecord* model, double mu, double eta, double epsilon)
{
    if (zeroDerivative(model)) return 0.0;
    return likLinkSecondDerivative(model->spec.link, model->spec.linkPower, mu, eta, epsilon);
}
