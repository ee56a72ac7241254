// The likelihood pass of a Bayesian fit set up the way the samplers find it: the data
// read from a CSV file, the fit set up for a Bayesian chain (engSetupFit with
// FIT_SETUP_BAYES, which makes the Bayesian state and every worker's MCMC buffers), then
// one TASK_MCMC_LIKELIHOOD pass through engRunTask. By three workers and by one, where
// the draws do not depend on a worker's stream (one component of a normal regression;
// two components every row is known to come from), worker 0 holds the same sums, and a
// second pass gives what the first gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tests/estimation/fit_fixture.h"

namespace {

struct Case {
    const char* name;
    int32_t K;
    std::vector<double> theta;  // means, scales, mixing logit
};

const Case kCases[] = {
    {"OneComponent", 1, {1.0, 1.5, 2.0}},
    {"KnownComponents", 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
};

// 200 rows y, x, a frequency 1 to 3 and the component (1 or 2) of each row.
std::string rowsCsv()
{
    std::string csv = "y,x,f,c\n";
    char line[128];
    for (int i = 0; i < 200; ++i) {
        const double x = std::sin(0.37 * i), c = i % 3 ? 1.0 : 2.0;
        const double y = c == 1.0 ? 1.0 + 2.0 * x + 0.5 * std::cos(1.3 * i) : -1.0 - x + 0.7 * std::sin(2.1 * i);
        std::snprintf(line, sizeof line, "%.17g,%.17g,%d,%g\n", y, x, 1 + i % 3, c);
        csv += line;
    }
    return csv;
}

class AugmentationSetupTest : public fittest::FitTest, public ::testing::WithParamInterface<Case> {
protected:
    // Worker 0's sums after a likelihood pass of `workers` workers: the objective, then
    // per component the count, the residual sum, the log likelihood and the swept block.
    std::vector<double> passSums(const Case& c, int32_t workers)
    {
        useWorkers(workers, 16);
        bayesOptions = BayesOptions{};
        bayesOptions.iterations = 10;
        bayesOptions.thinning = 1;
        bayesOptions.mlPriorFactor = bayesOptions.varianceFactor = MISSING_DOT;
        options.bayes = &bayesOptions;
        options.componentVariableName = "c";
        mh::DataSourceSpec spec = fittest::roles({"y"});
        spec.frequency = "f";
        if (!prepare(rowsCsv(), spec, DIST_NORMAL, "x", c.K)) return {};
        state()->estimationMethod = EST_GIBBS;
        if (engSetupFit(instance, FIT_SETUP_BAYES) != 0) return {};
        BayesState* bayes = state()->bayesState;
        if (!bayes || !bayes->coefficientBlocks || parameterCount() != static_cast<int32_t>(c.theta.size())) return {};
        bayes->drawInAugmentation = 1;
        std::copy(c.theta.begin(), c.theta.end(), fitVector()->values);
        // A second pass at the same parameters starts from cleared sums: it gives what
        // the first gave.
        std::vector<double> passes[2];
        for (std::vector<double>& sums : passes) {
            if (engRunTask(instance, TASK_MCMC_LIKELIHOOD) != 0) return {};
            sums = workerSums(c.K);
        }
        EXPECT_EQ(passes[0], passes[1]);
        destroy();
        instance = nullptr;
        return passes[1];
    }

    std::vector<double> workerSums(int32_t K)
    {
        WorkerContext* first = state()->workers[0];
        const McmcWorkerState& s = *first->mcmcSums;
        const McmcComponentBlocks& b = *first->mcmcAlloc;
        std::vector<double> sums = {first->workspace->objective};
        for (int32_t k = 0; k < K; ++k) {
            sums.push_back(static_cast<double>(s.componentCounts[k]));
            sums.push_back(s.residualSums[k]);
            sums.push_back(s.componentLogLik[k]);
            sums.insert(sums.end(), b.blockMatrices[k], b.blockMatrices[k] + numPackedSize(b.blockSizes[k] + 1));
        }
        return sums;
    }

    BayesOptions bayesOptions{};
};

TEST_P(AugmentationSetupTest, ThreeWorkersSumWhatOneSums)
{
    const Case& c = GetParam();
    const std::vector<double> three = passSums(c, 3);
    ASSERT_FALSE(three.empty());
    const std::vector<double> one = passSums(c, 1);
    ASSERT_EQ(three.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(three[i], one[i], 1e-10 * (1.0 + std::fabs(one[i]))) << i;
    // Every replicate was counted: the frequencies 1, 2, 3 by turns over 200 rows.
    const size_t perComponent = (one.size() - 1) / static_cast<size_t>(c.K);
    double counted = 0.0;
    for (size_t k = 0; k < static_cast<size_t>(c.K); ++k) counted += one[1 + k * perComponent];
    EXPECT_EQ(counted, 66.0 * 6.0 + 1.0 + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Fits, AugmentationSetupTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
