// The posterior point estimates on real chains and on stored rows of the test's own:
// the mean from the statistics object's summaries and from the stored rows against
// the mean computed here from the rows (with and without the parameter index map,
// whose fixed positions the rows carry and the vector does not); the first of equal
// largest log posteriors; no sample to estimate from; the scale the estimate leaves;
// the two builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "bayes/bayes.h"
#include "bayes/variants.h"
#include "catalog/messages.h"
#include "engine/scale.h"
#include "tests/bayes/posterior_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using posttest::PosteriorTest;

bool near(double a, double b)
{
    return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b));
}

class PointEstimateTest : public PosteriorTest {
protected:
    // Per parameter column its estimated parameter (-1 for a fixed position).
    std::vector<int32_t> columnParameters() const
    {
        const int32_t width = static_cast<int32_t>(rows().front().size()) - firstParameter();
        std::vector<int32_t> of(static_cast<size_t>(width));
        const ParameterIndexMap* map = bayes.useParameterMap ? state()->parameterIndexMap : nullptr;
        for (int32_t j = 0; j < width; ++j) of[static_cast<size_t>(j)] = map && map->estimatedIndex ? map->estimatedIndex[j] : j;
        return of;
    }

    // The mean of every estimated parameter over the stored rows.
    std::vector<double> rowMeans() const
    {
        const auto stored = rows();
        const auto of = columnParameters();
        std::vector<double> mean(static_cast<size_t>(state()->fitVector->parameterCount), 0.0);
        for (const auto& r : stored)
            for (size_t j = 0; j < of.size(); ++j)
                if (of[j] >= 0) mean[static_cast<size_t>(of[j])] += r[static_cast<size_t>(firstParameter()) + j];
        for (double& m : mean) m /= static_cast<double>(stored.size());
        return mean;
    }

    bool isMixing(int32_t e) const
    {
        const ThreadWorkspace* ws = state()->workers[0]->workspace;
        for (int32_t i = 0; i < ws->parameterCount; ++i)
            if (ws->parameterInfo[i].number == e) return ws->parameterInfo[i].kind == PARM_MIXING;
        return false;
    }

    // The estimate against the row means: each mean as it is, each mixing parameter as
    // worker 0's mixing probability of its component.
    void expectRowMeans(const std::vector<double>& means)
    {
        const std::vector<double> v = vector();
        const double* mixing = state()->workers[0]->workspace->priorMixing;
        int32_t k = 0;
        for (size_t e = 0; e < means.size(); ++e) {
            if (isMixing(static_cast<int32_t>(e))) EXPECT_TRUE(near(mixing[k++], means[e])) << e;
            else EXPECT_TRUE(near(v[e], means[e])) << e << ": " << v[e] << " against " << means[e];
        }
    }
};

// MEAN from the rows (no statistics object) and from the statistics object's
// summaries both equal the mean computed here from the stored rows, also when the
// rows follow the parameter index map and some positions are fixed.
TEST_F(PointEstimateTest, MeanFromTheSummariesEqualsMeanFromTheRows)
{
    for (const uint8_t useMap : {0, 1}) {
        SCOPED_TRACE(useMap ? "with the parameter index map" : "without it");
        bayes.useParameterMap = useMap;
        ASSERT_TRUE(sampled(2, "g"));
        if (useMap) {
            const auto of = columnParameters();
            ASSERT_NE(std::count(of.begin(), of.end(), -1), 0) << "no fixed position";
        }
        const std::vector<double> means = rowMeans();
        ASSERT_EQ(bayesState()->statistics, nullptr);
        ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MEAN, 1), 0u);
        expectRowMeans(means);

        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        ASSERT_NE(statistics(), nullptr);
        for (int32_t e = 0; e < state()->fitVector->parameterCount; ++e)
            ASSERT_NE(statistics()->ops->parameterSummary(statistics(), static_cast<uint32_t>(e)), nullptr) << e;
        ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MEAN, 1), 0u);
        expectRowMeans(means);
        drop();
    }
}

// MAP takes the first of two rows with the largest log posterior (a missing log
// posterior, as in the initial-values row, never wins); MEAN over the same rows takes
// all of them. A fixed position's column is not read into the vector.
TEST_F(PointEstimateTest, MapTakesTheFirstOfEqualMaximaAndMeanTakesEveryRow)
{
    for (const uint8_t useMap : {0, 1}) {
        SCOPED_TRACE(useMap ? "with the parameter index map" : "without it");
        bayes.useParameterMap = useMap;
        ASSERT_TRUE(sampled(1, "g"));
        const auto of = columnParameters();
        const size_t width = rows().front().size();
        const double logPosts[] = {MISSING_DOT, -10.0, -2.0, -2.0, -5.0};
        const double bases[] = {100.0, 250.0, 300.0, 400.0, 500.0};
        std::vector<std::vector<double>> replacement;
        for (int r = 0; r < 5; ++r) {
            std::vector<double> row(width, 0.0);
            row[0] = r;
            row[static_cast<size_t>(firstParameter()) - 1] = logPosts[r];
            for (size_t j = 0; j < of.size(); ++j)
                row[static_cast<size_t>(firstParameter()) + j] = of[j] < 0 ? 9999.0 : bases[r] + static_cast<double>(j);
            replacement.push_back(row);
        }
        storeRows(replacement);

        const struct {
            int32_t mode;
            double base;  // the value of parameter column j is base + j
        } cases[] = {{POINT_MAP, 300.0}, {POINT_MEAN, 310.0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mode);
            ASSERT_EQ(bayApplyPointEstimate(state(), c.mode, 1), 0u);
            const std::vector<double> v = vector();
            for (size_t j = 0; j < of.size(); ++j) {
                if (of[j] < 0) continue;
                EXPECT_TRUE(near(v[static_cast<size_t>(of[j])], c.base + static_cast<double>(j))) << j;
            }
        }
        drop();
    }
}

// Without a sample to estimate from, a point estimate is an error, reported, and the
// vector stays as it was; another mode is the scoring failure.
TEST_F(PointEstimateTest, NoSampleIsAnErrorThatLeavesTheVector)
{
    ASSERT_TRUE(sampled(2));
    BayesState* b = bayesState();
    RecordHandle* handle = b->sampleHandle;
    const struct {
        const char* what;
        int32_t mode;
        bool emptyStore, noHandle;
        Status status;
    } cases[] = {
        {"an unknown mode", 3, false, false, msgStatus(VARNIX_SCORE_FAILURE)},
        {"MAP without a handle", POINT_MAP, false, true, msgStatus(VARNIX_NOPOSTERIORSAMPLE)},
        {"MEAN without a handle or statistics", POINT_MEAN, false, true, msgStatus(VARNIX_NOPOSTERIORSAMPLE)},
        {"MEAN over no rows and no statistics", POINT_MEAN, true, false, msgStatus(VARNIX_NOPOSTERIORSAMPLE)},
        {"MAP over no rows", POINT_MAP, true, false, msgStatus(VARNIX_NOPOSTERIORSAMPLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.emptyStore) storeRows({});
        b->sampleHandle = c.noHandle ? nullptr : handle;
        const std::vector<double> before = vector();
        const size_t messagesBefore = messages().size();
        EXPECT_EQ(bayApplyPointEstimate(state(), c.mode, 1), c.status);
        const std::vector<double> after = vector();
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(std::memcmp(&before[i], &after[i], sizeof(double)), 0) << i;
        if (c.status == msgStatus(VARNIX_NOPOSTERIORSAMPLE)) {
            ASSERT_GT(messages().size(), messagesBefore);
            EXPECT_EQ(messages().back(), std::make_pair(int32_t{SEV_ERROR}, c.status));
        }
        b->sampleHandle = handle;
    }
}

// The note says which estimate is used, once per run, and not when quiet.
TEST_F(PointEstimateTest, TheNoteComesOncePerRunUnlessQuiet)
{
    ASSERT_TRUE(sampled(2));
    const auto notes = [&](Status status) {
        int count = 0;
        for (const auto& m : messages()) count += m == std::make_pair(int32_t{SEV_NOTE}, status);
        return count;
    };
    ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MAP, 1), 0u);
    EXPECT_EQ(notes(msgStatus(VARNIX_BAYES_MAPUSED)), 0);
    ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MAP, 0), 0u);
    ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MEAN, 0), 0u);
    EXPECT_EQ(notes(msgStatus(VARNIX_BAYES_MAPUSED)), 1);
    EXPECT_EQ(notes(msgStatus(VARNIX_BAYES_MEANUSED)), 0);
}

// The estimate is on the unstandardized scale and every model says so: a later switch
// to the standardized scale and back gives the estimate again, not values
// unstandardized twice.
TEST_F(PointEstimateTest, TheEstimateLeavesEveryModelOnTheUnstandardizedScale)
{
    options.flags = 0;
    ASSERT_TRUE(sampled(2));
    ASSERT_NE(state()->standardizationMode, 0);
    engSwitchParameterScale(state(), 1);
    ASSERT_NE(state()->modelsHead->onStandardScale, 0);
    const std::vector<double> means = rowMeans();
    ASSERT_EQ(bayApplyPointEstimate(state(), POINT_MEAN, 1), 0u);
    EXPECT_EQ(state()->currentScale, 0);
    for (const ModelRecord* m = state()->modelsHead; m; m = m->next) EXPECT_EQ(m->onStandardScale, 0);
    expectRowMeans(means);
    const std::vector<double> estimate = vector();
    engSwitchParameterScale(state(), 1);
    engSwitchParameterScale(state(), 0);
    const std::vector<double> back = vector();
    for (size_t i = 0; i < estimate.size(); ++i)
        EXPECT_NEAR(back[i], estimate[i], 1e-9 * std::max(1.0, std::abs(estimate[i]))) << i;
}

// Both builds give the same estimate.
TEST_F(PointEstimateTest, BothBuildsAgree)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    ASSERT_TRUE(sampled(2));
    std::vector<double> v[2];
    for (const int32_t mode : {POINT_MEAN, POINT_MAP}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(generic::bayApplyPointEstimate(state(), mode, 1), 0u);
        v[0] = vector();
        ASSERT_EQ(full::bayApplyPointEstimate(state(), mode, 1), 0u);
        v[1] = vector();
        EXPECT_TRUE(arraysAgree(v[0].data(), v[1].data(), v[0].size(), 20.0));
    }
}

}  // namespace
