// The search on a seeded sample of the rows, with the sample's threshold and target
// lowered so that a few thousand rows take it: the maximum it reaches against an
// independent EM of every row, also under the optimizer's default criteria on an
// objective the size of a million rows'; the sample the same for every number of workers
// and at every run, each row with its frequency; passes over the sample against the
// likelihood and gradient of the sampled rows computed here; the stored rows back after a
// search stopped on the sample; no sample for one component; the random-start tables
// of a sampled search, which list the ends optimized on every row and name the kept one;
// and a stage that failed on the sample, a note when the search recovers.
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
#include "host/executor.h"
#include "host/instance.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"
#include "tests/tables/estimates_view.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;
using emref::Sample;

constexpr int kRows = 4000;
constexpr int64_t kThreshold = 1000;
constexpr int64_t kTarget = 800;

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
    void searchOnSample(bool sampled) { useCommandSearch(sampled, kThreshold, kTarget); }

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

// A rare component: one row in a hundred drawn at 10 beside a standard normal, the
// standard normal's rows with the frequency 250 and the rare ones with 3. The objective
// has the size of a million rows', and the rare component, of about 120 of them, is one
// in 10,000 as in the sample (a tenth of the rows).
const Mixture kRare{{0.99, 0.01}, {Component{{0.0}, 1.0}, Component{{10.0}, 1.0}}};
constexpr int kRareRows = 4000;
constexpr double kCommonFrequency = 250.0;
constexpr double kRareFrequency = 3.0;

const Sample& rareGroups()
{
    static const Sample s = [] {
        Sample sample = emref::simulate(kRare, Family::Normal, kRareRows, 41);
        for (int k : sample.component) sample.frequency.push_back(k == 0 ? kCommonFrequency : kRareFrequency);
        return sample;
    }();
    return s;
}

// The end of the optimization on every row after the sampled search, under the
// optimizer's default gradient criteria (relative to the objective's size), is the
// maximum EM reaches from the truth and polishes to a change of 1e-9 in the log
// likelihood: -2 log L within 1e-3 of it, the rare component's estimates within a
// hundredth of their standard errors, and no gradient element above 1. (With the
// criteria of the whole objective it stopped 0.0027 short, the variance 0.05 standard
// errors off, at a gradient of 9.9; a search of every row stops 0.0064 short, at 15.9.)
TEST_F(SampledSearchTest, FinishOnEveryRowReachesTheMaximumUnderTheDefaultCriteria)
{
    emref::EmSettings polished;
    polished.tolerance = 1e-15;
    static const emref::EmFit em = emref::fitMixture(rareGroups(), kRare, polished);
    ASSERT_TRUE(em.converged);
    mh::DataSourceSpec spec = fittest::roles({"y"});
    spec.frequency = "f";
    useWorkers(2);
    options.seed = 1;  // the command's default seed, which draws the sample
    ASSERT_NE(prepare(emref::csvText(rareGroups()), spec, DIST_NORMAL, "", 2), nullptr);
    searchOnSample(true);
    state()->searchSampleTarget = kRareRows / 10;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_GT(state()->searchSampleRows, 0);
    EXPECT_NEAR(2.0 * state()->bestFit->objective, -2.0 * em.logLikelihood, 1e-3);

    const double* v = fitVector()->values;
    const int rare = v[0] > v[1] ? 0 : 1;
    const Component& rareMaximum = em.estimate.components[0].beta[0] > em.estimate.components[1].beta[0]
                                       ? em.estimate.components[0]
                                       : em.estimate.components[1];
    // Standard errors of a normal's mean and variance on the rare component's frequency.
    const double frequency = kRareRows * 0.01 * kRareFrequency;
    EXPECT_NEAR(v[rare], rareMaximum.beta[0], 0.01 * std::sqrt(rareMaximum.variance / frequency));
    EXPECT_NEAR(v[2 + rare], rareMaximum.variance, 0.01 * rareMaximum.variance * std::sqrt(2.0 / frequency));
    EXPECT_LT(fitVector()->maxGradient, 1.0);
}

// The number of optimizations a fit starts (the client's optimization-phase calls): the
// first stage's sets and each start optimized beyond the random starts.
int32_t phaseCalls = 0;

ClientOps countingClient()
{
    ClientOps client{};
    client.optimizationPhase = [](void*) {
        ++phaseCalls;
        return 0;
    };
    client.deliverTable = [](void*, Table*, Journal*) { return uint32_t{TABLE_DISP_KEEP}; };
    return client;
}

// One component, no point mass, has nothing to search: no sample, the computed start
// alone on every row (one optimization to the first stage's criterion, then one to the
// end), at the closed-form maximum (the rows' mean and their mean squared deviation);
// the random starts' counts are the host's again after the fit. In a range 1:2 the two
// components search on a sample with every set, after the one component's two rows of
// the convergence table.
TEST_F(SampledSearchTest, OneComponentHasNothingToSearch)
{
    const std::vector<double>& y = threeGroups().y;
    double mean = 0.0, squares = 0.0;
    for (double v : y) mean += v / kRows;
    for (double v : y) squares += (v - mean) * (v - mean) / kRows;

    setUp(1, true);
    ASSERT_FALSE(HasFatalFailure());
    ClientOps client = countingClient();
    instance->client = &client;
    phaseCalls = 0;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    instance->client = nullptr;
    EXPECT_EQ(state()->searchSampleRows, 0);
    EXPECT_EQ(phaseCalls, 1);
    EXPECT_NEAR(fitVector()->values[0], mean, 1e-9);
    EXPECT_NEAR(fitVector()->values[1], squares, 1e-9 * squares);
    const RandomStartOptions& r = *state()->options.randomStart;
    EXPECT_EQ(r.firstStageSets, 10);
    EXPECT_EQ(r.secondStageSets, 3);
    EXPECT_EQ(r.maxFirstStageSets, 30);
    destroy();

    useWorkers(2);
    prepareRange(fittest::csvOf(rowsOf(threeGroups())), 1, 2);
    ASSERT_FALSE(HasFatalFailure());
    searchOnSample(true);
    instance->client = &client;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    instance->client = nullptr;
    EXPECT_GT(state()->searchSampleRows, 0);
    TableSet* set = state()->tableSet;
    const tabtest::TableView sets(set->ops->findTable(set, u"RandomStartConvergence", 0, 0));
    ASSERT_GT(sets.rows(), 2 + 10);
    for (int32_t row = 0; row < sets.rows(); ++row) {
        SCOPED_TRACE(row);
        const bool oneComponent = row < 2;
        EXPECT_EQ(sets.bits(row, "Parm_3") == MISSING_UNDERSCORE_BITS, oneComponent);
        if (oneComponent) {
            EXPECT_EQ(sets.number(row, "Starting Set"), 1);
            EXPECT_EQ(sets.number(row, "Stage"), row + 1);
        }
    }
}

// The random-start tables of a sampled search: every row has its objective in one of two
// columns, the sample's for the sets optimized on the sample (stages 1 and 2, the
// intercept starts after the random starts among them), every row's for the ends
// optimized on every row (stage 3, each continuing a set of the sample's second stage,
// which is marked); the set the information table names as the best is the reported
// fit's: its stage-3 row is marked and holds the fit's objective.
TEST_F(SampledSearchTest, TablesListTheEndsOnEveryRow)
{
    options.seed = 1;
    setUp(3, true);
    ASSERT_FALSE(HasFatalFailure());
    ClientOps client = countingClient();
    instance->client = &client;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    instance->client = nullptr;
    ASSERT_NE(state()->bestFit, nullptr);
    TableSet* set = state()->tableSet;
    const tabtest::TableView sets(set->ops->findTable(set, u"RandomStartConvergence", 0, 0));
    const tabtest::TableView info(set->ops->findTable(set, u"RandomStartInfo", 0, 0));
    ASSERT_GT(sets.rows(), 0);
    ASSERT_TRUE(sets.has("Objective Function on the Sample"));
    double named = 0;
    for (int32_t row = 0; row < info.rows(); ++row)
        if (info.text(row, "Description") == "Second Stage Best Starting Set ID") named = info.number(row, "Value");

    int32_t largestSet = 0, onEveryRow = 0, namedRows = 0;
    for (int32_t row = 0; row < sets.rows(); ++row) {
        SCOPED_TRACE(row);
        const int32_t number = static_cast<int32_t>(sets.number(row, "Starting Set"));
        const int32_t stage = static_cast<int32_t>(sets.number(row, "Stage"));
        largestSet = std::max(largestSet, number);
        const bool sampled = stage < 3;
        EXPECT_EQ(sets.bits(row, "Objective Function") == MISSING_UNDERSCORE_BITS, sampled);
        EXPECT_EQ(sets.bits(row, "Objective Function on the Sample") == MISSING_UNDERSCORE_BITS, !sampled);
        if (sampled) continue;
        ++onEveryRow;
        bool continued = false;
        for (int32_t other = 0; other < sets.rows(); ++other)
            continued = continued || (sets.number(other, "Starting Set") == number && sets.number(other, "Stage") == 2 &&
                                      sets.number(other, "TopSet") == 1);
        EXPECT_TRUE(continued) << number;
        if (number != named) continue;
        ++namedRows;
        EXPECT_EQ(sets.number(row, "TopSet"), 1);
        EXPECT_EQ(sets.number(row, "Objective Function"), state()->bestFit->objective);
    }
    EXPECT_GT(largestSet, 10);
    EXPECT_GE(onEveryRow, 1);
    EXPECT_EQ(namedRows, 1);
}

// A sampled search whose random starts converge no set in their first stage on the
// sample (each of the most sets the stage tries ends without improvement at its start)
// recovers: the intercept starts on the sample and their ends optimized on every row
// reach the maximum EM finds on every row. The failed stage is then a note, and the run,
// which ends with status 0, issues no error. The stage fails in the count's own search:
// that of its fit of one component fewer, which the user never sees, is not reported.
constexpr int32_t kScriptedCount = 3;
int32_t firstStageOptimizations = 0;
EngineInstance* scriptedInstance = nullptr;

int32_t randomStartsFailOnSample(EngineInstance* instance, ExecutorOps*)
{
    EngineState* state = instance->state;
    Optimizer* o = state->optimizer;
    const RandomStartOptions& r = *state->options.randomStart;
    double criterion = 0.0;
    std::memcpy(&criterion, &state->options.optimization->values[7], sizeof criterion);
    if (!state->searchOnSample || state->componentCount != kScriptedCount || criterion != r.firstStageCriterion ||
        firstStageOptimizations >= r.maxFirstStageSets)
        return o->ops->optimize(o, nullptr);
    ++firstStageOptimizations;
    EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
    return OPTIM_RC_NO_IMPROVE;
}

TEST_F(SampledSearchTest, FailedStageOnTheSampleIsANoteWhenTheSearchRecovers)
{
    setUp(kScriptedCount, true);
    ASSERT_FALSE(HasFatalFailure());
    // The scripted optimizations take over once the rows are stored (an executor read
    // from the start would walk the data source row by row).
    static ExecutorOps scripted{};
    scripted.runOptimization = randomStartsFailOnSample;
    firstStageOptimizations = 0;
    scriptedInstance = instance;
    ClientOps client{};
    client.optimizationPhase = [](void*) {
        scriptedInstance->state->executor = &scripted;
        return 0;
    };
    instance->client = &client;
    const Status status = instance->ops->fit(instance);
    instance->client = nullptr;
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(firstStageOptimizations, state()->options.randomStart->maxFirstStageSets);
    EXPECT_GT(state()->searchSampleRows, 0);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_FALSE(state()->bestFit->notConverged);
    EXPECT_NEAR(-state()->bestFit->objective, emMaximum().logLikelihood, 1e-6);
    const auto lines = messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::make_pair(int32_t{SEV_NOTE}, msgStatus(VARNIX_RANDSTART_NOGOOD_STAGE1))),
              lines.end());
    for (const auto& [severity, message] : lines) EXPECT_LT(severity, SEV_ERROR) << message;
    EXPECT_LT(state()->maxSeverity, SEV_ERROR);
}

}  // namespace
