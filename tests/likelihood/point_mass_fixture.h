// The fixture of the tests of runs over mixtures with point masses: the components of
// one response model (R regressions on (1, x) of one family on its canonical link, a
// scale each for the negative binomial and the normal) and of constant statements, in
// the order of a layout ('r' a response component, each constant statement a point
// mass), with constant mixing from logits against the last component or, with
// mixingOfX, mixing probabilities of the row's x (a probability model on (1, x), the
// logistic of two components or the generalized logits of more); over stored rows
// laid out as the worker's row buffer. Also the mixture's log likelihood written here
// from the distributions' definitions in long double.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/count_runs_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"

namespace pointmass {

using countrun::CountRow;

// A block of the layout: a response component, or a point mass at constant.
struct Slot {
    bool response = true;
    double constant = 0.0;
};
inline Slot response() { return {}; }
inline Slot mass(double constant) { return {false, constant}; }

// The row's marks: the response model's first, then each constant statement's.
inline CountRow row(double y, double x, double w = 1.0, double f = 1.0, double n = 1.0, uint8_t valid = 1,
                    uint8_t massValid = 1)
{
    CountRow r = countrun::row(y, x, w, f, n, valid);
    r.valid[1] = r.valid[2] = r.valid[3] = massValid;
    return r;
}

inline bool scaledFamily(uint32_t dist)
{
    return dist == DIST_NEGATIVE_BINOMIAL || dist == DIST_NORMAL || dist == DIST_T || dist == DIST_TRUNCATED_NORMAL;
}

// Whether the response's family is continuous (normal responses, on the identity link).
inline bool continuousFamily(uint32_t dist)
{
    return dist == DIST_NORMAL || dist == DIST_T || dist == DIST_TRUNCATED_NORMAL;
}

class PointMassRuns {
public:
    PointMassRuns(uint32_t dist, const std::vector<Slot>& layout, bool mixingOfX = false)
        : dist_(dist),
          layout_(layout),
          mixingOfX_(mixingOfX),
          K_(static_cast<int32_t>(layout.size())),
          per_(scaledFamily(dist) ? 3 : 2),
          responses_(responsesOf(layout)),
          p_(per_ * responses_ + (K_ - 1) * (mixingOfX ? 2 : 1)),
          f_(K_, p_, K_),
          model_(liktest::makeModel(dist, continuousFamily(dist)                          ? LINK_IDENTITY
                                           : dist == DIST_BINOMIAL || dist == DIST_BINARY ? LINK_LOGIT
                                                                                          : LINK_LOG))
    {
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        model_.meanParams = 2;
        model_.currentComponents = responses_;
        model_.hasScale = scaledFamily(dist) ? 1 : 0;
        model_.canonicalLink = continuousFamily(dist) ? 0 : 1;
        model_.spec.tDf = 5.0;  // the t's degrees of freedom
        model_.spec.truncLower = -4.0;  // the truncated normal's window
        model_.spec.truncUpper = 9.0;
        masses_.reserve(layout.size());
        for (const Slot& s : layout) {
            if (s.response) continue;
            masses_.push_back(liktest::makeModel(DIST_CONSTANT, LINK_IDENTITY, 2 + static_cast<int32_t>(masses_.size())));
            ModelRecord& m = masses_.back();
            m.hasEffects = 0;
            m.spec.constantValue = s.constant;
            m.currentComponents = 1;
            constants_.push_back(s.constant);
        }
        linkModels();
        f_.state.constantModelCount = static_cast<int32_t>(masses_.size());
        f_.state.constantValues = constants_.data();
        runtest::lendComponentArrays(f_.workspace, arrays_, K_);
        gradient_.assign(static_cast<size_t>(p_), 0.0);
        f_.workspace.gradient = gradient_.data();
        WorkerContext& w = f_.worker;
        w.task = TASK_GRADIENT;
        w.trials = dist == DIST_BINOMIAL ? &buffer_.n : nullptr;
        runtest::lendRowBuffer(w, &buffer_);
        w.noConstant = 1;
        scratch_.assign(3 * static_cast<size_t>(K_), 0.0);
        int32_t r = 0, c = 0;
        for (int32_t k = 0; k < K_; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            if (!layout[static_cast<size_t>(k)].response) {
                ModelRecord* m = &masses_[static_cast<size_t>(c++)];
                liktest::placeBlock(b, m, &w, nullptr, 0, 0, 0, k, 0);
                b.modelIndex = m->modelIndex - 1;
                b.scaleOffset = -1;
                continue;
            }
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, r, 0, k, per_ * r);
            b.modelIndex = 0;
            theta()[per_ * r] = kMeans[2 * r] + (continuousFamily(dist) ? 1.0 : 0.0);
            theta()[per_ * r + 1] = kMeans[2 * r + 1];
            if (scaledFamily(dist)) {
                b.scaleOffset = per_ * r + 2;
                b.scaleScratch = &scratch_[3 * static_cast<size_t>(k)];
                theta()[per_ * r + 2] = continuousFamily(dist) ? 0.8 + 0.3 * r : 0.5 + 0.2 * r;
            }
            ++r;
        }
        for (int32_t j = 0; j < K_ - 1; ++j) theta()[per_ * responses_ + j] = kLogits[j];
        mixFromLogits();
        if (!mixingOfX) return;
        // Logit j: kLogits[j] + (0.5 - 0.9 j) x.
        for (int32_t j = 0; j < K_ - 1; ++j) {
            theta()[per_ * responses_ + 2 * j] = kLogits[j];
            theta()[per_ * responses_ + 2 * j + 1] = 0.5 - 0.9 * j;
        }
        prob_ = liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT, 9);
        prob_.spec.isProbabilityModel = 1;
        prob_.meanOffset = per_ * responses_;
        prob_.meanParams = 2;
        f_.state.probabilityModel = &prob_;
        f_.state.constantMixing = 0;
        w.probX = &buffer_.one;
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    int32_t components() const { return K_; }
    WorkerContext& worker() { return f_.worker; }
    liktest::WorkerFixture& fixture() { return f_; }

    void mixFromLogits()
    {
        if (mixingOfX_) return;  // each row works out its own
        double total = 1.0;
        const double* logits = theta() + per_ * responses_;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(logits[j]);
        for (int32_t j = 0; j < K_ - 1; ++j) f_.priorMixing[static_cast<size_t>(j)] = std::exp(logits[j]) / total;
        f_.priorMixing[static_cast<size_t>(K_ - 1)] = 1.0 / total;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
    }

    runtest::PassSums pass(const std::vector<CountRow>& rows, bool runs)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }
    runtest::PassSums packedPass(const std::vector<CountRow>& rows)
    {
        return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows);
    }

    // What the last row leaves: each component's log density, log joint and relative
    // weight and its block's predictor, mean and derivatives; the row's l and sigma.
    std::vector<double> lastRowValues() const
    {
        return runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) -> std::vector<double> {
            return {b.eta, b.mean, b.d1, b.d2};
        });
    }

    // The mixture's log likelihood of the rows, summed with their frequencies, from the
    // densities' definitions in long double: a point mass 0 on its constant (within
    // epsilon) and logZero elsewhere, whatever the weight; a normal component logZero on
    // a point mass; each component logZero in a row invalid for its model.
    long double logLikelihood(const std::vector<CountRow>& rows) const
    {
        const long double logZero = TOL_LOG_ZERO;
        long double total = 0.0L;
        for (const CountRow& r : rows) {
            std::vector<long double> lambda;
            bool onMass = false;
            for (const Slot& s : layout_) onMass = onMass || (!s.response && std::fabs(r.y - s.constant) < f_.epsilon());
            const std::vector<long double> priors = priorsOf(r);
            int32_t c = 0;
            for (int32_t k = 0; k < K_; ++k) {
                const Slot& s = layout_[static_cast<size_t>(k)];
                const long double pi = priors[static_cast<size_t>(k)];
                if (!s.response) {
                    const bool on = std::fabs(r.y - s.constant) < f_.epsilon() && r.valid[1] != 0;
                    lambda.push_back(std::log(pi) + (on ? 0.0L : logZero));
                    continue;
                }
                if (r.valid[0] == 0) {
                    ++c;
                    lambda.push_back(std::log(pi) + logZero);
                    continue;
                }
                const double* t = f_.parameters.get() + per_ * c++;
                const long double eta = static_cast<long double>(t[0]) + static_cast<long double>(t[1]) * r.x;
                long double l = 0.0L;
                const long double y = r.y, w = r.w;
                switch (dist_) {
                case DIST_POISSON: {
                    const long double mu = std::exp(eta);
                    l = w * (y * std::log(mu) - mu - std::lgamma(y + 1.0L));
                    break;
                }
                case DIST_BINOMIAL: {
                    const long double mu = 1.0L / (1.0L + std::exp(-eta)), n = r.n;
                    const long double choose = std::lgamma(n + 1.0L) - std::lgamma(y + 1.0L) - std::lgamma(n - y + 1.0L);
                    l = w * (y * std::log(mu) + (n - y) * std::log1p(-mu) + choose);
                    break;
                }
                case DIST_NEGATIVE_BINOMIAL: {
                    const long double mu = std::exp(eta), kk = w / t[2];
                    l = std::lgamma(y + kk) - std::lgamma(kk) + y * std::log(mu / kk) - (kk + y) * std::log1p(mu / kk) -
                        std::lgamma(y + 1.0L);
                    break;
                }
                default: {  // the normal, variance phi / w
                    const long double v = t[2] / w, e = y - eta;
                    l = onMass ? logZero : -0.5L * (e * e / v + std::log(2.0L * std::numbers::pi_v<long double>) + std::log(v));
                    break;
                }
                }
                lambda.push_back(std::log(pi) + l);
            }
            long double top = lambda[0];
            for (const long double l : lambda) top = std::max(top, l);
            long double sigma = 0.0L;
            for (const long double l : lambda) sigma += std::exp(l - top);
            total += static_cast<long double>(r.f) * (top + std::log(sigma));
        }
        return total;
    }

private:
    // The row's prior probabilities: the pass's, or those of its x.
    std::vector<long double> priorsOf(const CountRow& r) const
    {
        std::vector<long double> pi(f_.priorMixing.get(), f_.priorMixing.get() + K_);
        if (!mixingOfX_) return pi;
        const double* g = f_.parameters.get() + per_ * responses_;
        long double total = 1.0L;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(g[2 * j] * r.one + static_cast<long double>(g[2 * j + 1]) * r.x);
        for (int32_t j = 0; j < K_ - 1; ++j)
            pi[static_cast<size_t>(j)] = std::exp(g[2 * j] * r.one + static_cast<long double>(g[2 * j + 1]) * r.x) / total;
        pi[static_cast<size_t>(K_ - 1)] = 1.0L / total;
        return pi;
    }

    static int32_t responsesOf(const std::vector<Slot>& layout)
    {
        int32_t n = 0;
        for (const Slot& s : layout) n += s.response ? 1 : 0;
        return n;
    }

    // The models in block order: the response model where its first block is, each
    // constant statement where its block is.
    void linkModels()
    {
        ModelRecord** next = &f_.state.modelsHead;
        bool listed = false;
        size_t c = 0;
        for (const Slot& s : layout_) {
            ModelRecord* m = nullptr;
            if (s.response) {
                if (listed) continue;
                listed = true;
                m = &model_;
            } else {
                m = &masses_[c++];
            }
            *next = m;
            next = &m->next;
        }
        *next = nullptr;
    }

    static constexpr double kMeans[] = {0.6, 0.3, -0.4, 0.5, 1.2, -0.2};
    static constexpr double kLogits[] = {0.4, -0.3, 0.2};

    uint32_t dist_;
    std::vector<Slot> layout_;
    bool mixingOfX_;
    int32_t K_, per_, responses_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    ModelRecord prob_{};
    std::vector<ModelRecord> masses_;
    std::vector<double> constants_;
    CountRow buffer_{};
    std::vector<double> arrays_, gradient_, scratch_;
};

}  // namespace pointmass
