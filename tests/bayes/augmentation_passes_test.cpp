// The augmentation passes through the task engine (engRunTask: the workers' clears, the
// kernel over every stored block, the reduction into worker 0 and the finishing step),
// by three workers and by one, where the draws do not depend on a worker's stream: one
// component of a normal regression, and two components every row is known to come from.
// The sums the draws read agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bayes/row_streams.h"
#include "tests/bayes/augmentation_fixture.h"

namespace {

using augtest::RowValues;

struct Case {
    const char* name;
    int32_t K;
    std::vector<double> theta;
    bool conjugate;
};

const Case kCases[] = {
    {"one component, coefficient blocks", 1, {1.0, 1.5, 2.0}, false},
    {"known components, conjugate", 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}, true},
};

// 301 rows of the normal mixture, frequencies 1 to 3, each row's component the
// mixture's when there are two.
std::vector<RowValues> caseRows(const Case& c)
{
    const mixrows::MixtureData d = mixrows::makeNormalMixture(301, 3);
    std::vector<RowValues> rows;
    for (int64_t i = 0; i < d.count(); ++i) {
        const auto at = static_cast<size_t>(i);
        rows.push_back({d.y[at], d.x[at], 1.0 + static_cast<double>(i % 3), c.K == 2 ? (i % 3 ? 0.0 : 1.0) : 1e10});
    }
    return rows;
}

class AugmentationPassesTest : public augtest::AugmentTest, public ::testing::WithParamInterface<Case> {
protected:
    // Worker 0's sums after a likelihood pass of `workers` workers.
    std::vector<double> passSums(const Case& c, int32_t workers)
    {
        EngineInstance* in = load(caseRows(c), DIST_NORMAL, LINK_IDENTITY, c.K, c.theta, workers);
        if (!in) return {};
        // The streams of the workers' rows, which hold more rows than the first block.
        for (int32_t i = 0; i < workers; ++i)
            if (bayPrepareRowStreams(in->state->workers[i]) != 0) return {};
        bayes.conjugate = bayes.conjugateUpdate = c.conjugate;
        bayes.coefficientBlocks = bayes.drawInAugmentation = !c.conjugate;
        // The coefficient blocks' prior (worker 0's, which every worker shares).
        augtest::WorkerBuffers& first = *buffers[buffers.size() - static_cast<size_t>(workers)];
        for (std::vector<double>& precision : first.precisions)
            for (int32_t i = 0; i < 2; ++i) precision[static_cast<size_t>(numPackedIndex(i, i))] = 0.1;
        if (engRunTask(in, TASK_MCMC_LIKELIHOOD) != 0) return {};
        const McmcWorkerState& s = first.sums;
        std::vector<double> sums = {in->state->workers[0]->workspace->objective};
        for (int32_t k = 0; k < c.K; ++k) {
            sums.push_back(static_cast<double>(s.componentCounts[k]));
            sums.push_back(s.residualSums[k]);
            sums.push_back(s.componentLogLik[k]);
            if (c.conjugate) {
                sums.push_back(s.responseSums[k]);
                sums.push_back(s.weightSums[k]);
                sums.push_back(s.scaleStatistics[k]);
            } else {
                const std::vector<double>& m = first.matrices[static_cast<size_t>(k)];
                sums.insert(sums.end(), m.begin(), m.end());
            }
        }
        return sums;
    }
};

TEST_P(AugmentationPassesTest, ThreeWorkersSumWhatOneSums)
{
    const Case& c = GetParam();
    const std::vector<double> three = passSums(c, 3);
    const std::vector<double> one = passSums(c, 1);
    ASSERT_FALSE(three.empty());
    ASSERT_EQ(three.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(three[i], one[i], 1e-10 * (1.0 + std::fabs(one[i]))) << i;
    // Every replicate was counted: the frequencies 1, 2, 3 by turns over 301 rows.
    double counted = 0.0;
    for (int32_t k = 0; k < c.K; ++k) counted += one[1 + static_cast<size_t>(k) * (one.size() - 1) / c.K];
    EXPECT_EQ(counted, 100.0 * 6.0 + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Passes, AugmentationPassesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.K == 1 ? "OneComponent" : "KnownComponents");
                         });

}  // namespace
