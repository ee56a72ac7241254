// The fixture of the tests of count regressions over stored rows: K regressions on
// (1, x) of one scale-free family on one link with constant mixing, over stored rows
// laid out as the worker's row buffer;
// and the family's log density and score written here from the distributions'
// definitions, which give the scale of the rounding of each sum.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/distributions.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"

namespace countrun {

// A stored row: response, weight, frequency, trials, the design (intercept and x), the
// model's validity mark and its offset (read only when the fixture lends the worker
// offsets); 64 bytes.
struct CountRow {
    double y, w, f, n, one, x;
    uint8_t valid[8];
    double offset;
};
constexpr int64_t kWidth = sizeof(CountRow);
static_assert(kWidth == 64);

inline CountRow row(double y, double x, double w = 1.0, double f = 1.0, double n = 1.0, uint8_t valid = 1)
{
    return {y, w, f, n, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}, 0.0};
}

using runtest::withRows;

// A model's link: its code and, for the power link, its exponent.
struct Link {
    uint32_t code = 0;
    double power = 0.0;
};

// The canonical link of a family (the log link where it has none).
inline Link canonicalLink(uint32_t dist)
{
    return {dist == DIST_BINOMIAL || dist == DIST_BINARY ? LINK_LOGIT : LINK_LOG, 0.0};
}

inline bool isCanonical(uint32_t dist, Link link)
{
    return (dist == DIST_POISSON && link.code == LINK_LOG) ||
           ((dist == DIST_BINOMIAL || dist == DIST_BINARY) && link.code == LINK_LOGIT);
}

// The mean h(eta) and its derivative dmu/deta, from the links' definitions (a power
// below 1e-13 in magnitude is the log link, a cumulative code its ordinary counterpart).
inline double inverseLink(Link link, double eta)
{
    switch (link.code) {
    case LINK_IDENTITY: return eta;
    case LINK_LOGIT:
    case LINK_CUMULATIVE_LOGIT: return 1.0 / (1.0 + std::exp(-eta));
    case LINK_PROBIT:
    case LINK_CUMULATIVE_PROBIT: return 0.5 * std::erfc(-eta / std::sqrt(2.0));
    case LINK_CLOGLOG:
    case LINK_CUMULATIVE_CLOGLOG: return -std::expm1(-std::exp(eta));
    case LINK_LOGLOG:
    case LINK_CUMULATIVE_LOGLOG: return std::exp(-std::exp(-eta));
    case LINK_POWER: return std::fabs(link.power) < 1e-13 ? std::exp(eta) : std::pow(eta, 1.0 / link.power);
    case LINK_RECIPROCAL: return 1.0 / eta;
    case LINK_RECIPROCAL_SQUARE: return 1.0 / std::sqrt(eta);
    default: return std::exp(eta);
    }
}
inline double linkSlope(Link link, double eta)
{
    switch (link.code) {
    case LINK_IDENTITY: return 1.0;
    case LINK_LOGIT:
    case LINK_CUMULATIVE_LOGIT: return std::exp(-eta) / ((1.0 + std::exp(-eta)) * (1.0 + std::exp(-eta)));
    case LINK_PROBIT:
    case LINK_CUMULATIVE_PROBIT: return std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * std::numbers::pi);
    case LINK_CLOGLOG:
    case LINK_CUMULATIVE_CLOGLOG: return std::exp(eta - std::exp(eta));
    case LINK_LOGLOG:
    case LINK_CUMULATIVE_LOGLOG: return std::exp(-eta - std::exp(-eta));
    case LINK_POWER:
        return std::fabs(link.power) < 1e-13 ? std::exp(eta) : std::pow(eta, 1.0 / link.power - 1.0) / link.power;
    case LINK_RECIPROCAL: return -1.0 / (eta * eta);
    case LINK_RECIPROCAL_SQUARE: return -0.5 / (eta * std::sqrt(eta));
    default: return std::exp(eta);
    }
}

// What a component gives a row's rounding: its log density but for the row constants,
// the absolute values of its terms, and of the terms of its score by mu.
struct Terms {
    double logs = 0.0, absolute = 0.0, score = 0.0;
};

// The terms at mean mu, with lg the clamped logarithm at epsilon (the log of the
// densities where the mean is inside its range).
inline Terms familyTerms(uint32_t dist, double y, double n, double w, double mu, double epsilon)
{
    const auto lg = [epsilon](double x) { return x > epsilon ? std::log(x) : std::log(epsilon) + (x - epsilon) / epsilon; };
    Terms t;
    switch (dist) {
    case DIST_POISSON:
        t.logs = w * (y * lg(mu) - mu);
        t.absolute = w * (std::fabs(y * lg(mu)) + std::fabs(mu));
        t.score = w * (std::fabs(y / mu) + 1.0);
        break;
    case DIST_BINOMIAL:
        t.logs = w * (y * lg(mu) + (n - y) * lg(1.0 - mu));
        t.absolute = w * (std::fabs(y * lg(mu)) + std::fabs((n - y) * lg(1.0 - mu)));
        t.score = w * (std::fabs(y / mu) + std::fabs((n - y) / (1.0 - mu)));
        break;
    case DIST_BINARY:
        t.logs = w * (y != 0.0 ? lg(mu) : lg(1.0 - mu));
        t.absolute = std::fabs(t.logs);
        t.score = w * (1.0 / std::fabs(mu) + 1.0 / std::fabs(1.0 - mu));
        break;
    case DIST_TRUNCATED_POISSON: {
        // log(e^mu - 1), as mu + log(1 - e^-mu) where e^mu would overflow.
        const double norm = mu > 1.0 ? mu + std::log1p(-std::exp(-mu)) : lg(std::expm1(mu));
        t.logs = w * (y * lg(mu) - norm);
        t.absolute = w * (std::fabs(y * lg(mu)) + std::fabs(norm));
        t.score = w * (std::fabs(y / mu) - 1.0 / std::expm1(-mu));
        break;
    }
    case DIST_GEOMETRIC:
        t.logs = y * lg(mu / w) - (y + w) * std::log1p(mu / w);
        t.absolute = std::fabs(y * lg(mu / w)) + std::fabs((y + w) * std::log1p(mu / w)) + std::fabs(std::lgamma(y + w)) +
                     std::fabs(std::lgamma(w));
        t.score = std::fabs(y / mu) + (y + w) / std::fabs(w + mu);
        break;
    default:  // exponential: the gamma of shape w
        t.logs = w != 1.0 ? w * lg(w * y / mu) - w * y / mu - lg(y) - std::lgamma(w) : -lg(mu) - y / mu;
        t.absolute = std::fabs(w * lg(w * y / mu)) + std::fabs(w * y / mu) + std::fabs(lg(y)) + std::fabs(std::lgamma(w)) +
                     std::fabs(lg(mu));
        t.score = w * (std::fabs(y / mu) + 1.0) / std::fabs(mu);
        break;
    }
    return t;
}

using runtest::Design;

// K regressions on (1, x) of one family on one link with constant mixing: the shape whose
// passes go in count runs. means holds each component's intercept and slope, logits the
// mixing logits against the last component. The model has the design of the kind asked
// for and, with offsets, the rows' offsets.
class CountRuns {
public:
    CountRuns(uint32_t dist, int32_t K, bool withConstant, Link link, const double* means, const double* logits,
              Design design = Design::NONE, bool offsets = false)
        : dist_(dist),
          offsets_(offsets),
          link_(link),
          K_(K),
          p_(3 * K - 1),
          f_(K, 3 * K - 1, K),
          model_(liktest::makeModel(dist, link.code)),
          design_(design)
    {
        design_.lendTo(model_, design);
        model_.spec.linkPower = link.power;
        model_.canonicalLink = isCanonical(dist, link) ? 1 : 0;
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        WorkerContext& w = f_.worker;
        w.trials = dist == DIST_BINOMIAL ? &buffer_.n : nullptr;
        runtest::lendRowBuffer(w, &buffer_);
        runtest::lendOffsets(w, model_, &buffer_, &offsetVariable_, offsets);
        w.withConstants = withConstant ? 1 : 0;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.modelIndex = 0;
            theta()[2 * c] = means[2 * c];
            theta()[2 * c + 1] = means[2 * c + 1];
        }
        for (int32_t j = 0; j < K - 1; ++j) theta()[2 * K + j] = logits[j];
        descriptors_ = runtest::regressionDescriptors(K, false);
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    WorkerContext& worker() { return f_.worker; }
    ModelRecord& model() { return model_; }
    const double* priors() const { return f_.priorMixing.get(); }

    // The prior probabilities (and the two-component Jacobian and its derivative) from
    // the logits.
    void mixFromLogits()
    {
        double total = 1.0;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(theta()[2 * K_ + j]);
        for (int32_t j = 0; j < K_ - 1; ++j) f_.priorMixing[static_cast<size_t>(j)] = std::exp(theta()[2 * K_ + j]) / total;
        f_.priorMixing[static_cast<size_t>(K_ - 1)] = 1.0 / total;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
    }

    using Sums = runtest::PassSums;

    // The rows as the worker takes a block (runtest::passOver).
    Sums pass(const std::vector<CountRow>& rows, bool runs) { return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs); }

    // The same with the runs over the rows packed as the pass's runs read them.
    Sums packedPass(const std::vector<CountRow>& rows) { return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows); }

    // The rows of a Hessian pass (runtest::hessianPassOver); with `packed`, the runs take
    // the rows packed.
    runtest::HessianSums hessianPass(const std::vector<CountRow>& rows, bool runs, bool packed = false)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, packed);
    }

    // The values the last row of a pass leaves in the workspace and the blocks: each
    // component's log density, log joint, relative weight, predictor, mean and
    // derivatives by the predictor, then the row's log likelihood and sigma.
    std::vector<double> lastRowValues() const
    {
        return runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) -> std::vector<double> {
            return {b.eta, b.mean, b.d1, b.d2};
        });
    }

    // The scale of the rounding of each sum: for every row up to the first the general
    // path fails, the absolute values of the terms of its log densities (of a row invalid
    // for the model, the log density out of the support), its mixture sum and its
    // gradient terms, worked out here in plain arithmetic.
    Sums magnitudes(const std::vector<CountRow>& rows, const std::vector<Status>& statuses)
    {
        Sums total;
        total.gradient.assign(static_cast<size_t>(p_), 0.0);
        total.componentLogLik.assign(static_cast<size_t>(K_), 0.0);
        const bool canonical = isCanonical(dist_, link_);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const CountRow& r = rows[i];
            if (!(r.w > 0.0)) continue;
            // A row invalid for the model adds the log density out of the support to each
            // component's log likelihood, and nothing else.
            if (r.valid[0] == 0) {
                for (double& sum : total.componentLogLik) sum += std::fabs(f_.tolerances.logZero);
                continue;
            }
            const double n = dist_ == DIST_BINOMIAL ? r.n : 1.0;
            std::vector<double> terms(static_cast<size_t>(K_)), lambda(terms), score(terms);
            for (int32_t k = 0; k < K_; ++k) {
                const double eta = r.one * theta()[2 * k] + theta()[2 * k + 1] * r.x + (offsets_ ? r.offset : 0.0);
                const double mu = inverseLink(link_, eta);
                const double c = std::lgamma(r.y + 1.0) + std::lgamma(n + 1.0) + std::lgamma(std::fabs(n - r.y) + 1.0);
                const size_t at = static_cast<size_t>(k);
                // The log density but for the row constant, which is the same for every
                // component, and the absolute values of its terms.
                const Terms t = familyTerms(dist_, r.y, n, r.w, mu, f_.epsilon());
                terms[at] = t.absolute + r.w * (c + 1.0);
                lambda[at] = std::log(f_.priorMixing[at]) + t.logs;
                // On the canonical links d1 = w (y - n mu), else dmu/deta times the score.
                score[at] = canonical ? r.w * (std::fabs(r.y) + n * mu) : std::fabs(linkSlope(link_, eta)) * t.score;
                // One component's log likelihood sums its log density times the frequency.
                total.componentLogLik[at] += (K_ == 1 ? r.f : 1.0) * terms[at];
            }
            const runtest::MixtureSpread mixture = runtest::mixtureSpread(lambda, terms, f_.priorMixing.get());
            for (int32_t k = 0; k < K_; ++k) {
                const size_t at = static_cast<size_t>(k);
                const double spread = mixture.spread[at];
                total.gradient[2 * at] += r.f * spread * score[at] * std::fabs(r.one);
                total.gradient[2 * at + 1] += r.f * spread * score[at] * std::fabs(r.x);
                if (k < K_ - 1) total.gradient[static_cast<size_t>(2 * K_ + k)] += r.f * (spread / f_.priorMixing[at] + 1.0);
            }
            total.objective += r.f * mixture.objective;
        }
        return total;
    }

private:
    uint32_t dist_;
    bool offsets_;
    Link link_;
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_;
    CountRow buffer_{};
    VariableInfo offsetVariable_{};
    std::vector<double> arrays_, gradient_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};

}  // namespace countrun
