// The objective and gradient passes of the task engine over rows stored by the data
// intake for normal and Poisson regressions whose mixing probabilities have a model of x
// (the generalized logits over an intercept and x), whose rows go in runs: summed by four
// workers and by one, and taken the general way; the objective against the mixture log
// likelihood written here from closed forms in long double, the gradient against its
// central differences. The Hessian pass, in runs as well, agrees between four workers and
// one and with the general way, and is the central differences of the gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "engine/tasks.h"
#include "engine/workers.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/mixture_rows.h"

namespace {

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    // The K regressions' (intercept, slope), the normal's variances, then each logit's
    // (intercept, slope of x) against the last component.
    std::vector<double> theta;
    uint32_t mixingLink = LINK_LOGIT;  // two components: pi_0 on this link of its predictor
};

const Case kCases[] = {
    {"two_components", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.2, 0.3, 0.8}},
    {"three_components", DIST_NORMAL, LINK_IDENTITY, 3,
     {1.0, 2.0, -1.0, -1.0, 0.5, 0.5, 1.0, 1.2, 0.8, 0.3, 0.8, -0.2, -0.6}},
    {"poisson_two_components", DIST_POISSON, LINK_LOG, 2, {0.2, 0.3, 1.2, -0.4, 0.1, 0.5}},
    {"poisson_three_components", DIST_POISSON, LINK_LOG, 3, {0.2, 0.3, 1.2, -0.4, 2.4, 0.1, 0.1, 0.5, -0.3, 0.2}},
    // pi_0 = 0.5 + 0.1x and e^(-0.7 + 0.1x), inside (0, 1) for every x the rows hold.
    {"identity_mixing_link", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.2, 0.5, 0.1}, LINK_IDENTITY},
    {"log_mixing_link", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.2, -0.7, 0.1}, LINK_LOG},
    {"cumulative_logit_mixing_link", DIST_POISSON, LINK_LOG, 2, {0.2, 0.3, 1.2, -0.4, 0.1, 0.5}, LINK_CUMULATIVE_LOGIT},
    // pi_0 = 1 / (2.5 + 0.3x) and 1 / sqrt(2.5 + 0.3x).
    {"reciprocal_mixing_link", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.2, 2.5, 0.3}, LINK_RECIPROCAL},
    {"reciprocal_square_mixing_link", DIST_POISSON, LINK_LOG, 2, {0.2, 0.3, 1.2, -0.4, 2.5, 0.3},
     LINK_RECIPROCAL_SQUARE},
};

using closedform::twoComponentProbability;

// The log density of the case's component k at x (weight w): normal of variance
// phi_k / w, or Poisson of mean e^eta.
long double logDensity(const Case& c, int32_t k, long double y, long double x, long double w,
                       const std::vector<long double>& t)
{
    const long double eta = t[2 * k] + t[2 * k + 1] * x;
    if (c.dist == DIST_POISSON) return y * eta - std::exp(eta) - std::lgamma(y + 1);
    const long double v = t[2 * c.K + k] / w, r = y - eta;
    return -r * r / (2 * v) - 0.5L * std::log(2 * std::numbers::pi_v<long double> * v);
}

// Minus the mixture log likelihood of the rows at t: per row the softmax of the logits
// t_j0 + t_j1 x against the last component (two components: pi_0 on the case's mixing
// link of t_00 + t_01 x), and the components' densities; the sum of
// the rows' magnitudes into magnitude.
long double objective(const Case& c, const mixrows::MixtureData& data, const std::vector<long double>& t,
                      long double* magnitude = nullptr)
{
    const int32_t K = c.K, mixingAt = c.dist == DIST_POISSON ? 2 * K : 3 * K;
    long double total = 0, size = 0;
    for (int64_t i = 0; i < data.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y = data.y[at], x = data.x[at], w = data.w.empty() ? 1.0L : data.w[at];
        long double e[4] = {}, sum = 1;
        for (int32_t j = 0; j < K - 1; ++j) {
            e[j] = std::exp(t[mixingAt + 2 * j] + t[mixingAt + 2 * j + 1] * x);
            sum += e[j];
        }
        e[K - 1] = 1;
        if (K == 2) {
            e[0] = twoComponentProbability(c.mixingLink, t[mixingAt] + t[mixingAt + 1] * x);
            e[1] = 1 - e[0];
            sum = 1;
        }
        long double mixture = 0;
        for (int32_t k = 0; k < K; ++k) mixture += e[k] / sum * std::exp(logDensity(c, k, y, x, w, t));
        total -= std::log(mixture);
        size += std::fabs(std::log(mixture)) + 1;
    }
    if (magnitude) *magnitude = size;
    return total;
}

class MixingPassTest : public enginetest::SourcePassTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    // An instance of the case with `workers` workers (blocks of 37 rows), its FitVector
    // at the case's parameters.
    FitVector* load(const Case& c, int32_t workers)
    {
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixture(&made, source, parent, workers, 37, c.dist, c.link, c.K, "x", c.mixingLink);
        instances.push_back(made);
        if (!fit || fit->parameterCount != static_cast<int32_t>(c.theta.size())) return nullptr;
        std::copy(c.theta.begin(), c.theta.end(), fit->values);
        return fit;
    }

};

void noPreparation(WorkerContext*) {}

TEST_P(MixingPassTest, FourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const auto& [c, weighted] = GetParam();
    const bool poisson = c.dist == DIST_POISSON;
    if (poisson && weighted) GTEST_SKIP() << "the Poisson rows carry no weight";
    mixrows::MixtureData data = poisson ? mixrows::makePoissonMixture(2999) : mixrows::makeNormalMixture(2999, 3);
    if (weighted)
        for (int64_t i = 0; i < data.count(); ++i) data.w.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
    path = enginetest::writeCsv("mixing.csv", "");
    mixrows::writeCsv(data, path);
    source = mixrows::openSource(path, weighted);
    ASSERT_NE(source, nullptr);
    FitVector* four = load(c, 4);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = instances.back();
    ASSERT_EQ(fourInstance->state->constantMixing, 0);
    FitVector* one = load(c, 1);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = instances.back();
    const size_t p = c.theta.size();

    const enginetest::PassReference ref = enginetest::expectGradientPassesAgree(
        fourInstance, four, oneInstance, one, c.theta,
        [&, &c = c](const std::vector<long double>& t, long double* magnitude) { return objective(c, data, t, magnitude); });
    if (HasFailure()) return;
    const long double reference = ref.objective;
    const double scale = ref.scale;

    ASSERT_EQ(engRunTask(oneInstance, TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(one->objective, static_cast<double>(reference), 1e-12 * scale);

    ASSERT_EQ(engRunTask(fourInstance, TASK_HESSIAN), 0u);
    ASSERT_EQ(engRunTask(oneInstance, TASK_HESSIAN), 0u);
    const std::vector<double> hessian(one->hessian, one->hessian + numPackedSize(static_cast<int64_t>(p)));
    for (size_t e = 0; e < hessian.size(); ++e)
        EXPECT_NEAR(four->hessian[e], hessian[e], 1e-11 * (1.0 + std::fabs(hessian[e]))) << e;
    // The Hessian is the derivative of the gradient (checked above against the closed
    // form): central differences of one worker's gradient in every parameter.
    for (size_t j = 0; j < p; ++j) {
        const double saved = one->values[j], h = 1e-5;
        one->values[j] = saved + h;
        ASSERT_EQ(engRunTask(oneInstance, TASK_GRADIENT), 0u);
        const std::vector<double> up(one->gradient, one->gradient + p);
        one->values[j] = saved - h;
        ASSERT_EQ(engRunTask(oneInstance, TASK_GRADIENT), 0u);
        one->values[j] = saved;
        for (size_t i = 0; i < p; ++i) {
            const double derivative = (up[i] - one->gradient[i]) / (2.0 * h);
            EXPECT_NEAR(hessian[static_cast<size_t>(numPackedIndex(std::max(i, j), std::min(i, j)))], derivative,
                        1e-7 * (scale + std::fabs(derivative)))
                << i << ", " << j;
        }
    }

    // The general way, every row on its own, on four workers.
    ASSERT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
    const std::vector<double> gradient(four->gradient, four->gradient + p);
    const double inRuns = four->objective;
    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = noPreparation;
    engSetTaskKernels(&kernels);
    ASSERT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
    EXPECT_NEAR(four->objective, inRuns, 1e-13 * scale);
    for (size_t j = 0; j < p; ++j) EXPECT_NEAR(four->gradient[j], gradient[j], 1e-12 * (1.0 + std::fabs(gradient[j]))) << j;
    ASSERT_EQ(engRunTask(fourInstance, TASK_HESSIAN), 0u);
    for (size_t e = 0; e < hessian.size(); ++e)
        EXPECT_NEAR(four->hessian[e], hessian[e], 1e-11 * (1.0 + std::fabs(hessian[e]))) << e;
}

INSTANTIATE_TEST_SUITE_P(Mixtures, MixingPassTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_weighted" : "");
                         });

}  // namespace
