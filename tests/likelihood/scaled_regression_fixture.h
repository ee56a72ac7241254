// The fixture of the tests of the families with a scale per component: K
// regressions on (1, x) of one family and link with a scale each and constant mixing,
// the passes over a block of its stored rows, the closed-form mixture log likelihood of
// the rows and the magnitudes of the sums' terms. What is the family's own, its
// closed-form log density and the absolute values of its terms, each test file writes
// itself (ScaledDensities).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/distributions.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"

namespace runtest {

// A family of the runs: its distribution, link, a scale for each of up to three
// components, the power of a power link, for the t its degrees of freedom, and whether
// the rows' weight column holds the trials n instead (the rows then carry no weight; the
// densities' w is n).
struct ScaledFamily {
    const char* name;
    uint32_t dist;
    uint32_t link;
    double phi[3];
    double power = 0.0;
    double tDf = 0.0;
    bool trials = false;
};

// The absolute values of a component's terms in a row: of its log density, of
// d l / deta and of d l / dphi; and the log density near enough for the posteriors'
// scale.
struct ScaledTerms {
    double logDensity, d1, dPhi, value;
};

// A family's closed forms: its log density at mean mu, scale phi and weight w (with
// `constant` the parameter-free terms the engine leaves out unless asked), the absolute
// values of its terms at predictor eta and mean mu (d1 by eta), its mean at eta, and the
// coefficients (intercept, slope) of up to three components.
struct ScaledDensities {
    double (*logDensity)(const ScaledFamily& family, double y, double mu, double phi, double w, bool constant);
    ScaledTerms (*absoluteTerms)(const ScaledFamily& family, double y, double eta, double mu, double phi, double w);
    double (*mean)(const ScaledFamily& family, double eta);
    const double* (*coefficients)(const ScaledFamily& family);
};

// Regression coefficients (intercept, slope) of the components and the mixing logits
// against the last component.
inline constexpr double kScaledMeans[] = {0.4, 0.35, -0.3, 0.5, 0.8, -0.2};
inline constexpr double kScaledLogits[] = {0.3, -0.2};

// The mean at eta on the identity, log or logit link.
inline double meanOf(uint32_t link, double eta)
{
    if (link == LINK_LOG) return std::exp(eta);
    if (link == LINK_LOGIT) return 1.0 / (1.0 + std::exp(-eta));
    return eta;
}

// The magnitude of dmu/deta at eta and mu by the family's link (at least its value).
inline double slopeOf(const ScaledFamily& family, double eta, double mu)
{
    switch (family.link) {
    case LINK_LOG: return mu;
    case LINK_LOGIT:
    case LINK_CUMULATIVE_LOGIT: return mu * (1.0 - mu);
    case LINK_PROBIT:
    case LINK_CUMULATIVE_PROBIT: return 0.4;
    case LINK_CLOGLOG:
    case LINK_CUMULATIVE_CLOGLOG: return std::exp(eta);
    case LINK_LOGLOG:
    case LINK_CUMULATIVE_LOGLOG: return std::exp(-eta) * mu;
    case LINK_POWER: return std::fabs(mu / (family.power * eta));
    case LINK_RECIPROCAL: return mu * mu;
    case LINK_RECIPROCAL_SQUARE: return 0.5 * mu * mu * mu;
    default: return 1.0;
    }
}

// K regressions on (1, x) of one family with a scale each and constant mixing: the
// shape whose passes go in the runs of the families with a scale. Parameters: the means,
// the scales, the logits. With offsets, the model has the rows' offsets.
class ScaledRuns {
public:
    ScaledRuns(const ScaledFamily& family, int32_t K, bool withConstant, Design design, ScaledDensities densities,
               bool offsets = false)
        : family_(family),
          offsets_(offsets),
          densities_(densities),
          K_(K),
          p_(4 * K - 1),
          f_(K, 4 * K - 1, K),
          model_(liktest::makeModel(family.dist, family.link)),
          design_(design)
    {
        design_.lendTo(model_, design);
        model_.hasScale = 1;
        model_.spec.linkPower = family.power;
        model_.spec.tDf = family.tDf;
        const double* means = densities.coefficients(family);
        scales_.assign(3 * static_cast<size_t>(K), 0.0);
        descriptors_ = regressionDescriptors(K, true);
        lendHessian(f_.workspace, hessian_, descriptors_);
        fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        WorkerContext& w = f_.worker;
        lendRowBuffer(w, &buffer_);
        lendOffsets(w, model_, &buffer_, &offsetVariable_, offsets);
        if (family.trials) {
            w.trials = &buffer_.w;
            w.weight = nullptr;
        }
        w.withConstants = withConstant ? 1 : 0;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            b.modelIndex = 0;
            theta()[2 * c] = means[2 * c];
            theta()[2 * c + 1] = means[2 * c + 1];
            theta()[2 * K + c] = family.phi[c];
        }
        for (int32_t j = 0; j < K - 1; ++j) theta()[3 * K + j] = kScaledLogits[j];
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    WorkerContext& worker() { return f_.worker; }
    ModelRecord& model() { return model_; }

    // The prior probabilities (and the two-component Jacobian and its derivative) from
    // the logits.
    void mixFromLogits()
    {
        const std::vector<double> pi = priors(theta());
        std::copy(pi.begin(), pi.end(), f_.priorMixing.get());
        f_.jacobian[0] = pi[0] * (1.0 - pi[0]);
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * pi[0]);
    }

    using Sums = PassSums;

    // The rows as the worker takes a block (passOver).
    Sums pass(const std::vector<RegressionRow>& rows, bool runs)
    {
        return passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }

    // The same with the runs over the rows packed as the pass's runs read them.
    Sums packedPass(const std::vector<RegressionRow>& rows) { return packedPassOver(f_.worker, &buffer_, gradient_, rows); }

    // The rows of a Hessian pass (hessianPassOver); with `packed`, the runs take
    // the rows packed.
    HessianSums hessianPass(const std::vector<RegressionRow>& rows, bool runs, bool packed = false)
    {
        return hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, packed);
    }

    // The mixture log likelihood of the rows at parameters t, from the closed-form
    // densities: the sum over the rows of positive weight of nu log sum_k pi_k f_k.
    double closedFormLogLik(const std::vector<RegressionRow>& rows, const double* t) const
    {
        const std::vector<double> pi = priors(t);
        const bool constant = f_.worker.withConstants != 0;
        double total = 0.0;
        for (const RegressionRow& r : rows) {
            if (!(r.w > 0.0)) continue;
            double mixture = 0.0;
            for (int32_t k = 0; k < K_; ++k) {
                const double eta = t[2 * k] * r.one + t[2 * k + 1] * r.x + (offsets_ ? r.offset : 0.0);
                const double mu = densities_.mean(family_, eta);
                mixture += pi[static_cast<size_t>(k)] *
                           std::exp(densities_.logDensity(family_, r.y, mu, t[2 * K_ + k], r.w, constant));
            }
            total += r.f * std::log(mixture);
        }
        return total;
    }

    // The scale of the rounding of each sum: for every row up to the first the general
    // path fails, the absolute values of the terms of its log densities, its mixture sum
    // and its gradient terms, in plain arithmetic. Each term carries the rounding of the
    // logarithms and exponentials that went into it.
    Sums magnitudes(const std::vector<RegressionRow>& rows, const std::vector<Status>& statuses) const
    {
        Sums total;
        total.gradient.assign(static_cast<size_t>(p_), 0.0);
        total.componentLogLik.assign(static_cast<size_t>(K_), 0.0);
        const double* t = f_.parameters.get();
        const std::vector<double> pi = priors(t);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const RegressionRow& r = rows[i];
            if (!(r.w > 0.0) || r.valid[0] == 0) continue;
            std::vector<double> terms(static_cast<size_t>(K_)), lambda(terms), mean(terms), scale(terms);
            for (int32_t k = 0; k < K_; ++k) {
                const size_t at = static_cast<size_t>(k);
                const double eta = t[2 * k] * r.one + t[2 * k + 1] * r.x + (offsets_ ? r.offset : 0.0);
                const double phi = t[2 * K_ + k];
                const double mu = densities_.mean(family_, eta);
                const ScaledTerms term = densities_.absoluteTerms(family_, r.y, eta, mu, phi, r.w);
                terms[at] = term.logDensity + 1.0;
                mean[at] = term.d1;
                scale[at] = term.dPhi;
                lambda[at] = std::log(pi[at]) + term.value;
                // One component's log likelihood sums its log density times the frequency.
                total.componentLogLik[at] += (K_ == 1 ? r.f : 1.0) * terms[at];
            }
            const MixtureSpread mixture = mixtureSpread(lambda, terms, pi.data());
            for (int32_t k = 0; k < K_; ++k) {
                const size_t at = static_cast<size_t>(k);
                const double spread = mixture.spread[at];
                total.gradient[2 * at] += r.f * spread * mean[at] * std::fabs(r.one);
                total.gradient[2 * at + 1] += r.f * spread * mean[at] * std::fabs(r.x);
                total.gradient[static_cast<size_t>(2 * K_) + at] += r.f * spread * scale[at];
                if (k < K_ - 1) total.gradient[static_cast<size_t>(3 * K_ + k)] += r.f * (spread / pi[at] + 1.0);
            }
            total.objective += r.f * mixture.objective;
        }
        return total;
    }

    // What the last row of a pass leaves in the workspace and the blocks: each
    // component's log density, log joint value, relative weight, predictor, mean, first
    // and second derivatives, then the row's log likelihood and sigma.
    std::vector<double> lastRowValues() const
    {
        return runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) -> std::vector<double> {
            return {b.eta, b.mean, b.d1, b.scaleScratch[0], b.d2, b.scaleScratch[1], b.scaleScratch[2]};
        });
    }

private:
    std::vector<double> priors(const double* t) const
    {
        std::vector<double> pi(static_cast<size_t>(K_));
        double total = 1.0;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(t[3 * K_ + j]);
        for (int32_t j = 0; j < K_ - 1; ++j) pi[static_cast<size_t>(j)] = std::exp(t[3 * K_ + j]) / total;
        pi[static_cast<size_t>(K_ - 1)] = 1.0 / total;
        return pi;
    }

    ScaledFamily family_;
    bool offsets_;
    ScaledDensities densities_;
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    DesignRecord design_;
    RegressionRow buffer_{};
    VariableInfo offsetVariable_{};
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};


// The objective of a pass taken in runs, every row in them, is the closed-form mixture
// log likelihood with its sign turned, and its gradient the central differences of that
// log likelihood in every parameter: in both builds.
inline void expectClosedFormAndItsDerivatives(ScaledRuns& runs, const std::vector<RegressionRow>& rows)
{
    std::vector<double> t(runs.theta(), runs.theta() + runs.parameters());
    const double logLik = runs.closedFormLogLik(rows, t.data());
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(::testing::Message() << "feature word " << word);
        FeatureWordScope scope(word);
        const ScaledRuns::Sums at = runs.pass(rows, true);
        ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
        EXPECT_NEAR(at.objective, -logLik, 1e-12 * std::fabs(logLik));
        for (int32_t j = 0; j < runs.parameters(); ++j) {
            const size_t i = static_cast<size_t>(j);
            const double saved = t[i], h = 1e-5 * std::max(1.0, std::fabs(saved));
            t[i] = saved + h;
            const double up = runs.closedFormLogLik(rows, t.data());
            t[i] = saved - h;
            const double down = runs.closedFormLogLik(rows, t.data());
            t[i] = saved;
            const double derivative = -(up - down) / (2.0 * h);
            EXPECT_NEAR(at.gradient[i], derivative, 1e-6 * (1.0 + std::fabs(derivative))) << j;
        }
    }
}

}  // namespace runtest
