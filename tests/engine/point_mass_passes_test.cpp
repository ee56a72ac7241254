// The objective and gradient passes of the task engine over rows stored by the data
// intake for a zero-inflated Poisson regression (a constant statement at 0 before a
// Poisson regression on x, with or without weights), whose rows go in runs: summed by
// four workers and by one, and taken the general way; the gradient against central
// differences of the objective passes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tasks.h"
#include "engine/workers.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/mixture_rows.h"

namespace {

// n rows: x uniform on (-1, 1); a zero with probability 0.3, else a Poisson count of mean
// e^(0.5 + 0.8 x); with weights 0.5 to 2 in turn.
mixrows::MixtureData zeroInflated(int64_t n, bool weighted)
{
    mixrows::MixtureData d;
    std::mt19937_64 g(29);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int64_t i = 0; i < n; ++i) {
        const double x = uniform(g);
        std::poisson_distribution<int> count(std::exp(0.5 + 0.8 * x));
        const bool zero = uniform(g) < -0.4;  // probability 0.3
        d.x.push_back(x);
        d.y.push_back(zero ? 0.0 : count(g));
        if (weighted) d.w.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
    }
    return d;
}

class PointMassPassTest : public enginetest::SourcePassTest, public ::testing::WithParamInterface<bool> {
protected:
    FitVector* load(int32_t workers, const std::vector<double>& theta)
    {
        EngineInstance* made = nullptr;
        const double zero = 0.0;
        FitVector* fit = mixrows::loadMixture(&made, source, parent, workers, 37, DIST_POISSON, LINK_LOG, 1, nullptr,
                                              LINK_LOGIT, nullptr, 0.0, nullptr, "x",
                                              OPT_NO_STANDARDIZE, &zero);
        instances.push_back(made);
        if (!fit || fit->parameterCount != static_cast<int32_t>(theta.size())) return nullptr;
        EXPECT_EQ(made->state->constantModelCount, 1);
        std::copy(theta.begin(), theta.end(), fit->values);
        return fit;
    }
};

// Four workers sum what one sums; the gradient of the runs is the central differences of
// their objective; the general way gives the same sums; every worker keeps its rows
// packed for the runs.
TEST_P(PointMassPassTest, FourWorkersOneWorkerAndTheGeneralWayAgree)
{
    const bool weighted = GetParam();
    const mixrows::MixtureData data = zeroInflated(2999, weighted);
    path = enginetest::writeCsv("zero_inflated.csv", "");
    mixrows::writeCsv(data, path);
    source = mixrows::openSource(path, weighted);
    ASSERT_NE(source, nullptr);
    const std::vector<double> theta = {0.4, 0.7, -0.6};
    FitVector* four = load(4, theta);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = instances.back();
    FitVector* one = load(1, theta);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = instances.back();
    const size_t p = theta.size();

    ASSERT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
    ASSERT_EQ(engRunTask(oneInstance, TASK_GRADIENT), 0u);
    const double scale = std::fabs(one->objective) + static_cast<double>(data.count());
    EXPECT_NEAR(four->objective, one->objective, 1e-13 * scale);
    // Minus the zero-inflated log likelihood, written out: pi = the point mass's
    // probability e^t / (1 + e^t), each row log(pi [y = 0] + (1 - pi) f(y)) with the
    // Poisson density f raised to the row's weight.
    long double closedForm = 0.0L;
    const long double pi = 1.0L / (1.0L + std::exp(-static_cast<long double>(theta[2])));
    for (size_t i = 0; i < data.y.size(); ++i) {
        const long double y = data.y[i], w = weighted ? data.w[i] : 1.0L;
        const long double mu = std::exp(theta[0] + static_cast<long double>(theta[1]) * data.x[i]);
        const long double f = std::exp(w * (y * std::log(mu) - mu - std::lgamma(y + 1.0L)));
        closedForm -= std::log((y == 0.0L ? pi : 0.0L) + (1.0L - pi) * f);
    }
    EXPECT_NEAR(one->objective, static_cast<double>(closedForm), 1e-12 * scale);
    const std::vector<double> gradient(four->gradient, four->gradient + p);
    for (size_t j = 0; j < p; ++j)
        EXPECT_NEAR(one->gradient[j], gradient[j], 1e-12 * (1.0 + std::fabs(gradient[j]))) << j;
    for (int32_t i = 0; i < fourInstance->state->workerCount; ++i)
        EXPECT_NE(fourInstance->state->workers[i]->runRows, nullptr) << i;
    const double inRuns = four->objective;
    for (size_t j = 0; j < p; ++j) {
        const double h = 1e-6;
        four->values[j] = theta[j] + h;
        ASSERT_EQ(engRunTask(fourInstance, TASK_OBJECTIVE), 0u);
        const double up = four->objective;
        four->values[j] = theta[j] - h;
        ASSERT_EQ(engRunTask(fourInstance, TASK_OBJECTIVE), 0u);
        const double down = four->objective;
        four->values[j] = theta[j];
        const double difference = (up - down) / (2 * h);
        EXPECT_NEAR(gradient[j], difference, 1e-5 * (1.0 + std::fabs(difference))) << j;
    }
    EXPECT_EQ(fourInstance->state->failedEvaluations, 0);

    // The general way, every row on its own, on four workers.
    enginetest::expectTheGeneralWayAgrees(fourInstance, four, inRuns, gradient, scale);
}

INSTANTIATE_TEST_SUITE_P(ZeroInflatedPoisson, PointMassPassTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "weighted" : "unweighted"; });

}  // namespace
