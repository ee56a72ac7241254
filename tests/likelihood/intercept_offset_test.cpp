// The predictor of an intercept alone on the identity link, which the walk forms from the
// intercept itself without the design's dot product: the row's offset belongs to it as
// to every other predictor. Normal, lognormal and gamma components, K = 1 and 2, with
// offsets of their own in every row: the objective of a pass is minus the log likelihood
// written here from the densities at means intercept + offset, in long double, and the
// gradient its central differences, in the general path and as the worker takes a
// block (in runs where it can), in both builds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"

namespace {

using runtest::RegressionRow;

// A family on the identity link with each component's intercept and scale, and the
// responses and offsets of the rows.
struct Family {
    const char* name;
    uint32_t dist;
    double intercept[2];
    double phi[2];
};
constexpr Family kFamilies[] = {
    {"normal", DIST_NORMAL, {2.0, 1.5}, {0.7, 1.2}},
    {"lognormal", DIST_LOGNORMAL, {0.2, 0.1}, {0.05, 0.1}},
    {"gamma", DIST_GAMMA, {2.0, 1.0}, {20.0, 10.0}},
};
constexpr double kLogit = 0.3;

// Rows around intercept + offset with offsets 10 and 20 (1 and 2 on the lognormal's log
// scale), frequencies 1 and 2.
std::vector<RegressionRow> offsetRows(const Family& family)
{
    std::vector<RegressionRow> rows;
    for (int i = 0; i < 12; ++i) {
        const double level = i % 2 ? 20.0 : 10.0;
        const double spread = 0.5 * (i % 3) - 0.4 + 0.1 * std::sin(i);
        RegressionRow r = runtest::row(level + 2.0 + spread, 0.0, 1.0, 1.0 + (i % 2));
        r.offset = level;
        if (family.dist == DIST_LOGNORMAL) {
            r.offset = level / 10.0;
            r.y = std::exp(r.offset + 0.2 + 0.1 * spread);
        }
        rows.push_back(r);
    }
    return rows;
}

// K intercept-only components of one family on the identity link, whose blocks take the
// intercept as their predictor, with the rows' offsets. Parameters: the intercepts, the
// scales, the logit.
class InterceptOffsets {
public:
    InterceptOffsets(const Family& family, int32_t K)
        : family_(family), K_(K), p_(3 * K - 1), f_(K, 3 * K - 1, K), model_(liktest::makeModel(family.dist, LINK_IDENTITY))
    {
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        model_.meanParams = 1;
        model_.hasScale = 1;
        model_.noStandardize = 1;
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        runtest::lendOffsets(w, model_, &buffer_, &offsetVariable_, true);
        w.withConstants = 1;
        scales_.assign(3 * static_cast<size_t>(K), 0.0);
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 1, c, 0, c, c);
            b.modelIndex = 0;
            b.identityKind6 = 1;
            b.scaleOffset = K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            theta()[c] = family.intercept[c];
            theta()[K + c] = family.phi[c];
        }
        if (K == 2) theta()[2 * K] = kLogit;
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    void mixFromLogits() { runtest::mixFromGeneralizedLogits(f_, theta() + 2 * K_, K_); }

    runtest::PassSums pass(const std::vector<RegressionRow>& rows, bool runs)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }

    // The log likelihood at parameters t, every constant term included.
    long double logLik(const std::vector<RegressionRow>& rows, const double* t) const
    {
        const long double pi0 = K_ == 2 ? 1.0L / (1.0L + std::exp(-static_cast<long double>(t[2 * K_]))) : 1.0L;
        long double total = 0.0L;
        for (const RegressionRow& r : rows) {
            long double mixture = 0.0L;
            for (int32_t k = 0; k < K_; ++k) {
                const long double mean = static_cast<long double>(t[k]) + r.offset, phi = t[K_ + k];
                const long double y = r.y;
                long double logDensity = 0.0L;
                if (family_.dist == DIST_GAMMA) {
                    logDensity = phi * std::log(phi / mean) + (phi - 1.0L) * std::log(y) - phi * y / mean - std::lgamma(phi);
                } else {
                    const long double z = family_.dist == DIST_LOGNORMAL ? std::log(y) : y;
                    logDensity = -(z - mean) * (z - mean) / (2.0L * phi) - 0.5L * std::log(2.0L * M_PIl * phi);
                    if (family_.dist == DIST_LOGNORMAL) logDensity -= std::log(y);
                }
                mixture += (k == 0 ? pi0 : 1.0L - pi0) * std::exp(logDensity);
            }
            total += r.f * std::log(mixture);
        }
        return total;
    }

private:
    Family family_;
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    VariableInfo offsetVariable_{};
    RegressionRow buffer_{};
    std::vector<double> arrays_, gradient_, scales_;
};

TEST(InterceptOffsets, ThePredictorAddsTheRowsOffset)
{
    for (const Family& family : kFamilies) {
        for (const int32_t K : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << family.name << ", K = " << K);
            InterceptOffsets fit(family, K);
            const std::vector<RegressionRow> rows = offsetRows(family);
            runtest::expectPassesAreTheReference(
                fit, rows, [&](const double* t) { return -static_cast<double>(fit.logLik(rows, t)); });
        }
    }
}

}  // namespace
