// The search on a seeded sample of the rows, with the sample's threshold and target
// lowered so that a few thousand rows take it: the maximum it reaches against an
// independent EM of every row; the sample the same for every number of workers and at
// every run, each row with its frequency; passes over the sample against the likelihood
// and gradient of the sampled rows computed here; and the stored rows back after a
// search stopped on the sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;
using emref::Sample;

constexpr int kRows = 4000;
constexpr int64_t kThreshold = 1000;
constexpr int64_t kTarget = 800;
constexpr uint32_t kSearchPolicy =
    OPT2_FIRST_STAGE_CAP | OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST | OPT2_QUANTILE_START;

const Mixture kTruth{{0.2, 0.5, 0.3}, {Component{{-3.0}, 0.49}, Component{{0.0}, 1.0}, Component{{4.0}, 2.25}}};

const Sample& threeGroups()
{
    static const Sample s = emref::simulate(kTruth, Family::Normal, kRows, 17);
    return s;
}

// The same groups, each row with a frequency from 1 to 4.
const Sample& repeatedGroups()
{
    static const Sample s = emref::simulate(kTruth, Family::Normal, kRows, 23, true, true);
    return s;
}

std::vector<fittest::Row> rowsOf(const Sample& s)
{
    std::vector<fittest::Row> rows;
    for (double y : s.y) rows.push_back({y, 0.0, 0.0});
    return rows;
}

class SampledSearchTest : public fittest::FitTest {
protected:
    // The instance over the three groups with one normal model of K components on an
    // intercept, the command's search with 10 / 3 / 30 sets; sampled when asked, above
    // kThreshold rows, about kTarget of them.
    void setUp(int32_t K, bool sampled, int32_t workers = 2)
    {
        useWorkers(workers);
        // Converged to the end, so that the maximum compares with EM's to 1e-6.
        const double gConv = 1e-15, absGConv = 1e-9;
        std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
        std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
        prepareModel(rowsOf(threeGroups()), DIST_NORMAL, LINK_IDENTITY, "", K);
        searchOnSample(sampled);
    }

    // The command's search, on a sample when asked.
    void searchOnSample(bool sampled)
    {
        EngineState* s = state();
        s->options.flags2 = kSearchPolicy | (sampled ? OPT2_SAMPLED_SEARCH : 0);
        s->searchSampleThreshold = kThreshold;
        s->searchSampleTarget = kTarget;
        RandomStartOptions& r = *s->options.randomStart;
        r.enabled = 1;
        r.firstStageCriterion = 1e-4;
        r.firstStageSets = 10;
        r.secondStageSets = 3;
        r.maxFirstStageSets = 30;
        r.drawStdDev = 1.0;
    }

    int64_t storedRowCount() const
    {
        int64_t rows = 0;
        for (int32_t i = 0; i < state()->workerCount; ++i) rows += state()->workers[i]->rowsStored;
        return rows;
    }

    // The responses of the rows the workers walk now, worker after worker, and their
    // frequencies (1 without a frequency variable).
    Sample walkedRows() const
    {
        RowLayout layout{};
        engComputeRowLayout(state(), &layout);
        Sample rows;
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            WorkerContext* w = state()->workers[i];
            RecordStore* store = w->rowStore;
            int64_t buffer = 0, width = 0;
            EXPECT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &buffer, 0), 0u);
            EXPECT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0), 0u);
            int64_t read = 0;
            while (read < w->rowsStored) {
                const int64_t n = w->singleBlock ? w->rowsStored : store->ops->readBlock(store, w->rowHandle, read);
                if (n < 1) break;
                for (int64_t r = 0; r < n; ++r) {
                    const uint8_t* row = reinterpret_cast<const uint8_t*>(buffer) + r * width;
                    double value = 0, frequency = 1;
                    std::memcpy(&value, row + layout.response, sizeof value);
                    if (layout.frequency >= 0) std::memcpy(&frequency, row + layout.frequency, sizeof frequency);
                    rows.y.push_back(value);
                    rows.frequency.push_back(frequency);
                }
                read += n;
            }
            EXPECT_EQ(read, w->rowsStored);
        }
        return rows;
    }
};

// The maximum of every row by EM from the true groups.
const emref::EmFit& emMaximum()
{
    static const emref::EmFit fit = emref::fitMixture(threeGroups(), kTruth, emref::EmSettings{});
    return fit;
}

// The search with and without the sample ends at the maximum EM finds on every row: its
// log likelihood (of every row, not of the sample) and its means and variances; the
// sample's size is reported, and the workers walk every row again afterwards.
TEST_F(SampledSearchTest, ReachesTheMaximumOfEveryRow)
{
    const emref::EmFit& em = emMaximum();
    ASSERT_TRUE(em.converged);
    std::vector<std::pair<double, double>> want;
    for (const Component& c : em.estimate.components) want.emplace_back(c.beta[0], c.variance);
    std::sort(want.begin(), want.end());
    for (bool sampled : {false, true}) {
        SCOPED_TRACE(sampled);
        setUp(3, sampled);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        EXPECT_NEAR(-state()->bestFit->objective, em.logLikelihood, 1e-6);
        const double* v = fitVector()->values;
        std::vector<std::pair<double, double>> got;
        for (int k = 0; k < 3; ++k) got.emplace_back(v[k], v[3 + k]);
        std::sort(got.begin(), got.end());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k].first, want[k].first, 1e-4) << k;
            EXPECT_NEAR(got[k].second, want[k].second, 1e-4) << k;
        }
        if (sampled) {
            EXPECT_GT(state()->searchSampleRows, kTarget / 2);
            EXPECT_LT(state()->searchSampleRows, 2 * kTarget);
        } else {
            EXPECT_EQ(state()->searchSampleRows, 0);
        }
        EXPECT_EQ(storedRowCount(), kRows);
        EXPECT_EQ(walkedRows().y.size(), static_cast<size_t>(kRows));
        destroy();
    }
}

// The sample depends on the rows and the seed alone: the same rows, in the same order,
// for one, two and three workers and at a second run; about the target of them, each
// with its frequency. A pass over it sums the sampled rows alone: its objective and
// gradient are those of the sampled rows' normal likelihood with their frequencies,
// computed here, and back on every row those of every row (two equal components with
// equal probabilities: one normal, each mean with half its gradient).
TEST_F(SampledSearchTest, SampleIsTheSameForEveryWorkerCountAndRun)
{
    Sample first;
    for (int32_t workers : {1, 2, 3, 3}) {
        SCOPED_TRACE(workers);
        useWorkers(workers);
        mh::DataSourceSpec spec = fittest::roles({"y"});
        spec.frequency = "f";
        ASSERT_NE(prepare(emref::csvText(repeatedGroups()), spec, DIST_NORMAL, "", 2), nullptr);
        searchOnSample(true);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(state()->workerCount, workers);
        ASSERT_TRUE(mleSearchSampleApplies(state()));
        SearchSample sample;
        ASSERT_EQ(mleOpenSearchSample(state(), &sample), 0u);
        mleUseSearchSample(state(), &sample, true);
        const Sample sampled = walkedRows();
        EXPECT_EQ(static_cast<int64_t>(sampled.y.size()), sample.rows);
        if (first.y.empty()) {
            first = sampled;
        } else {
            EXPECT_EQ(sampled.y, first.y);
            EXPECT_EQ(sampled.frequency, first.frequency);
        }
        EXPECT_NEAR(static_cast<double>(sampled.y.size()), kTarget, 5 * std::sqrt(static_cast<double>(kTarget)));

        // Two normal components at mean 0.5 and variance 4, equally likely.
        const double mu = 0.5, variance = 4.0;
        FitVector* fit = fitVector();
        fit->values[0] = fit->values[1] = mu;
        fit->values[2] = fit->values[3] = variance;
        fit->values[4] = 0.0;
        for (bool onSample : {true, false}) {
            SCOPED_TRACE(onSample);
            mleUseSearchSample(state(), &sample, onSample);
            const Sample& rows = onSample ? sampled : repeatedGroups();
            double meanGradient = 0.0;
            for (int i = 0; i < rows.rows(); ++i) meanGradient -= rows.frequencyOf(i) * (rows.y[i] - mu) / variance;
            const double logLik = emref::logLikelihood(rows, Mixture{{1.0}, {Component{{mu}, variance}}}, Family::Normal);
            ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
            EXPECT_NEAR(fit->objective, -logLik, 1e-9 * std::fabs(logLik));
            EXPECT_NEAR(fit->gradient[0], meanGradient / 2, 1e-9 * (1.0 + std::fabs(meanGradient)));
        }
        mleCloseSearchSample(state(), &sample);
        EXPECT_EQ(storedRowCount(), kRows);
        destroy();
    }
}

// The instance whose search the client stops, and the rows its workers walked then.
EngineInstance* stopped = nullptr;
int64_t rowsAtStop = 0;

// A terminate request posted as the third set of the first stage starts, on the sample,
// ends the fit with it and leaves the workers on their stored rows; after a reset the
// next fit of the instance searches on a sample again and reaches the maximum of every
// row, and the instance goes without a leak.
TEST_F(SampledSearchTest, StoppedSearchLeavesTheStoredRows)
{
    setUp(3, true);
    ASSERT_FALSE(HasFatalFailure());
    static int32_t phaseCalls;
    phaseCalls = 0;
    stopped = instance;
    ClientOps client{};
    client.optimizationPhase = [](void*) {
        if (++phaseCalls == 3) {
            EngineState* state = stopped->state;
            rowsAtStop = 0;
            for (int32_t i = 0; i < state->workerCount; ++i) rowsAtStop += state->workers[i]->rowsStored;
            state->userRequest = MSG_USER_TERMINATE;
        }
        return 0;
    };
    instance->client = &client;
    EXPECT_EQ(instance->ops->fit(instance), MSG_USER_TERMINATE);
    instance->client = nullptr;
    state()->userRequest = 0;
    EXPECT_EQ(phaseCalls, 3);
    EXPECT_LT(rowsAtStop, kRows);
    EXPECT_EQ(storedRowCount(), kRows);
    EXPECT_EQ(walkedRows().y.size(), static_cast<size_t>(kRows));

    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_GT(state()->searchSampleRows, 0);
    EXPECT_NEAR(-state()->bestFit->objective, emMaximum().logLikelihood, 1e-6);
    EXPECT_EQ(storedRowCount(), kRows);
}

}  // namespace
