// The Bayesian state's rebuild at the fit set-up and its release at reset and
// destruction: the sample store and its handle, the sample row, the sampler flags by
// method, the parameter index map, and every way the rebuild can fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "bayes/progress_meter.h"
#include "engine/status_codes.h"
#include "host/record_store.h"
#include "tests/bayes/bayes_fixture.h"

namespace {

using baytest::BayesTest;

int64_t handleQuery(const BayesState* b, int32_t code)
{
    int64_t out = -1;
    EXPECT_EQ(b->sampleStore->ops->queryHandle(b->sampleStore, b->sampleHandle, code, &out, 0), 0u);
    return out;
}

void noProgress(void*, int32_t, uint32_t, uint32_t, double, double) {}

// Nothing of a released (or cleared) state is left: no pool and nothing that lived in
// it, no store, handle or statistics object.
void expectReleased(const BayesState* b)
{
    EXPECT_EQ(b->pool, nullptr);
    EXPECT_EQ(b->sampleStore, nullptr);
    EXPECT_EQ(b->sampleHandle, nullptr);
    EXPECT_EQ(b->statistics, nullptr);
    EXPECT_EQ(b->sampleRow, nullptr);
    EXPECT_EQ(b->dirichlet, nullptr);
    EXPECT_EQ(b->progress, nullptr);
    EXPECT_EQ(b->mixingColumns, nullptr);
}

class BayesStateTest : public BayesTest {};

// 2 x 2 means, 2 variances and a mixing logit: p = 7.
TEST_F(BayesStateTest, StoreRowsFollowTheParameterCountAndTheLogPrior)
{
    struct Case {
        bool diagnostics;
        uint8_t keepLogPrior;
        int32_t lagBound;  // given to the option intake, which bounds it by the kept samples - 1
        int32_t iterations;
        int64_t width;
        int64_t blockRows;
    };
    const Case cases[] = {
        {false, 0, 0, 10, 7 + 3, 10},
        {true, 1, 0, 10, 7 + 4, 10},
        {true, 0, 600, 2000, 7 + 3, 601},
        {true, 0, 50, 2000, 7 + 3, 500},
        {false, 0, 0, 2000, 7 + 3, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iterations << " iterations, lag bound " << c.lagBound);
        // The lag bound is the largest lag of the list (the default list's is 50).
        DiagnosticsOptions diagnostics{};
        diagnostics.logPriorColumn = c.keepLogPrior;
        int32_t lag = c.lagBound;
        diagnostics.lags = lag > 0 ? &lag : nullptr;
        diagnostics.lagCount = lag > 0 ? 1 : 0;
        options.diagnostics = c.diagnostics ? &diagnostics : nullptr;
        bayes.iterations = c.iterations;
        ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
        ASSERT_EQ(setUp(), 0u) << testing::PrintToString(messages());
        const BayesState* b = bayesState();
        ASSERT_NE(b->sampleHandle, nullptr);
        EXPECT_EQ(b->keepLogPrior, c.keepLogPrior);
        EXPECT_EQ(handleQuery(b, STORE_QUERY_ROW_WIDTH), 8 * c.width);
        EXPECT_EQ(handleQuery(b, STORE_QUERY_BLOCK_ROWS), c.blockRows);
        EXPECT_NE(b->sampleRow, nullptr);
        EXPECT_NE(b->dirichlet, nullptr);
        EXPECT_EQ(b->columnMap, nullptr);
        EXPECT_EQ(b->mixingColumns, nullptr);
        destroy();
    }
}

TEST_F(BayesStateTest, SamplerFlagsAndInitialValuesFollowTheMethod)
{
    struct Case {
        uint32_t method;
        uint8_t dataScaleMeans;
        int32_t given;  // initial values of the options; 0: the method's default
        uint8_t conjugate, coefficientBlocks, conjugateUpdate;
        int32_t initialValues;
    };
    const Case cases[] = {
        {EST_GIBBS, 0, 0, 1, 1, 0, INIT_DATA},       {EST_AUG_GIBBS, 0, 0, 1, 1, 0, INIT_DATA},
        {EST_GIBBS, 1, 0, 1, 0, 1, INIT_DATA},       {EST_METROPOLIS, 0, 0, 0, 1, 0, INIT_MLE},
        {EST_AUG_METROPOLIS, 0, 0, 0, 1, 0, INIT_MLE}, {EST_METROPOLIS, 0, INIT_PRIOR_MODE, 0, 1, 0, INIT_PRIOR_MODE},
        {EST_GIBBS, 0, INIT_MLE, 1, 1, 0, INIT_MLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.method << std::dec << " data scale " << int(c.dataScaleMeans));
        bayes.initialValues = c.given;
        ASSERT_TRUE(prepareModel(2, c.method));
        state()->dataScaleMeans = c.dataScaleMeans;
        ASSERT_EQ(setUp(), 0u);
        const BayesState* b = bayesState();
        EXPECT_EQ(b->conjugate, c.conjugate);
        EXPECT_EQ(b->coefficientBlocks, c.coefficientBlocks);
        EXPECT_EQ(b->conjugateUpdate, c.conjugateUpdate);
        EXPECT_EQ(state()->initialValues, c.initialValues);
        EXPECT_EQ(b->mlPrior, 0);
        destroy();
    }
}

TEST_F(BayesStateTest, MaximumLikelihoodPriorOnlyWithAPositiveFactor)
{
    const double factors[] = {MISSING_DOT, 0.0, -1.0, 0.5};
    for (double factor : factors) {
        bayes.mlPriorFactor = factor;
        ASSERT_TRUE(prepareModel(1, EST_GIBBS));
        ASSERT_EQ(setUp(), 0u);
        EXPECT_EQ(bayesState()->mlPrior, factor == 0.5 ? 1 : 0) << factor;
        destroy();
    }
}

TEST_F(BayesStateTest, ProgressMeterOnlyWithTheCallbackAndAnInterval)
{
    for (const bool callback : {false, true}) {
        for (const uint32_t interval : {0u, 5u}) {
            bayes.progressInterval = interval;
            ASSERT_TRUE(prepareModel(1, EST_GIBBS));
            instance->client->mcmcProgress = callback ? noProgress : nullptr;
            ASSERT_EQ(setUp(), 0u);
            EXPECT_EQ(bayesState()->progress != nullptr, callback && interval != 0) << callback << " " << interval;
            destroy();
        }
    }
}

// With the map, one column per position; the probability model's positions are marked.
TEST_F(BayesStateTest, ParameterMapGivesTheColumns)
{
    bayes.useParameterMap = 1;
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    ASSERT_EQ(setUp(), 0u);
    const ParameterIndexMap* map = state()->parameterIndexMap;
    ASSERT_NE(map, nullptr);
    const BayesState* b = bayesState();
    EXPECT_EQ(b->columnMap, map->estimatedIndex);
    ASSERT_NE(b->mixingColumns, nullptr);
    ASSERT_GT(map->count, 0);
    int32_t mixing = 0;
    for (int32_t p = 0; p < map->count; ++p) {
        EXPECT_EQ(b->mixingColumns[p], map->model[p]->spec.isProbabilityModel ? 1 : 0) << p;
        mixing += b->mixingColumns[p];
    }
    EXPECT_EQ(mixing, 1);  // one logit of two components
    EXPECT_EQ(handleQuery(b, STORE_QUERY_ROW_WIDTH), 8 * (map->count + 3));

    // A second set-up replaces the map by a new one of the same positions.
    const int32_t positions = map->count;
    ASSERT_EQ(setUp(), 0u);
    ASSERT_NE(state()->parameterIndexMap, nullptr);
    EXPECT_EQ(state()->parameterIndexMap->count, positions);
    EXPECT_EQ(bayesState()->columnMap, state()->parameterIndexMap->estimatedIndex);
}

// The store survives a rebuild (a fresh handle each time); the statistics object too.
TEST_F(BayesStateTest, RebuildKeepsTheStoreAndStatistics)
{
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    ASSERT_EQ(setUp(), 0u);
    attachStatistics();
    const RecordStore* store = bayesState()->sampleStore;
    const void* statistics = bayesState()->statistics;
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    const int64_t handles = mh::liveObjects(mh::ObjectKind::RecordHandle);
    ASSERT_EQ(setUp(), 0u);
    EXPECT_EQ(bayesState()->sampleStore, store);
    EXPECT_EQ(bayesState()->statistics, statistics);
    EXPECT_NE(bayesState()->pool, nullptr);
    EXPECT_NE(bayesState()->sampleHandle, nullptr);
    // The old pool and handle went: as many as before.
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordHandle), handles);
}

// With a varying component count every combination's fit gets a store of its own: the
// earlier ones go to the combinations' results, which rebuilds and a reset leave to
// them. A store no result took is the state's own: the next rebuild, a failed one
// included, and the reset destroy it.
TEST_F(BayesStateTest, VaryingComponentCountTakesAStoreForEveryCombination)
{
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    state()->componentCountVaries = 1;
    ASSERT_EQ(setUp(), 0u);
    RecordStore* first = bayesState()->sampleStore;
    ASSERT_NE(first, nullptr);
    const int64_t stores = mh::liveObjects(mh::ObjectKind::RecordStore);
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);
    EXPECT_EQ(bayesState()->sampleStore, nullptr);
    EXPECT_EQ(state()->fitResultsTail->bayesBundle->sampleStore, first);

    ASSERT_EQ(setUp(), 0u);
    RecordStore* second = bayesState()->sampleStore;
    EXPECT_NE(second, first);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores + 1);
    ASSERT_EQ(setUp(), 0u);
    EXPECT_NE(bayesState()->sampleStore, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores + 1);  // the second went
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);

    mh::failNthCreation(mh::ObjectKind::RecordHandle, 1);
    EXPECT_EQ(bayPrepareState(instance, 0), MSG_NOMEMORY);
    mh::failNthCreation(mh::ObjectKind::RecordHandle, 0);
    EXPECT_EQ(bayesState()->sampleStore, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores + 1);

    // Reset releases the results' stores and the state's own.
    ASSERT_EQ(setUp(), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores + 2);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores - 1);
}

// Reset and destruction release the store, the statistics object and the pool; the
// fixture's tear-down checks that nothing is left after the destruction.
TEST_F(BayesStateTest, ResetAndDestroyReleaseWhatTheStateHolds)
{
    for (const bool reset : {true, false}) {
        ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
        ASSERT_EQ(setUp(), 0u);
        attachStatistics();
        // The workers' row stores and the sample store.
        const int64_t stores = mh::liveObjects(mh::ObjectKind::RecordStore);
        EXPECT_EQ(stores, 3 + 1);
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Statistics), 1);
        if (reset) {
            ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
            ASSERT_NE(bayesState(), nullptr);
            expectReleased(bayesState());
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores - 1);
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Statistics), 0);
            // A reset instance fits again.
            ASSERT_EQ(prepareData(), 0u);
            ASSERT_EQ(setUp(), 0u);
            EXPECT_NE(bayesState()->sampleHandle, nullptr);
            ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
        }
        destroy();
        EXPECT_EQ(enginetest::liveObjects(), before);
    }
}

// A rebuild failing at each of its allocations and host objects in turn: the status of
// message 1, the record left cleared but for the kept samples, no store, handle,
// statistics object or pool left alive, the old parameter index map kept when the new
// one could not be built; and the next set-up rebuilds it.
TEST_F(BayesStateTest, FailedRebuildLeavesAClearedStateThatRebuilds)
{
    bayes.useParameterMap = 1;
    bayes.progressInterval = 1;
    DiagnosticsOptions diagnostics{};
    diagnostics.logPriorColumn = 1;
    options.diagnostics = &diagnostics;
    ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
    instance->client->mcmcProgress = noProgress;
    ASSERT_EQ(setUp(), 0u);
    const int64_t kept = bayesState()->keptSamples;

    // dropStore: released first, so that the rebuild has to take a new store (always for
    // the store's own creation, every other time for the allocations).
    struct Trigger {
        const char* name;
        std::function<void(int64_t)> arm;
        std::function<int64_t()> pending;
        int dropStore;  // 0 never, 1 always, 2 every other run
    };
    const auto creation = [](const char* name, mh::ObjectKind kind, int dropStore) {
        return Trigger{name, [kind](int64_t n) { mh::failNthCreation(kind, n); },
                       [kind] { return mh::pendingCreationFailure(kind); }, dropStore};
    };
    const Trigger triggers[] = {
        {"allocation", mh::failNthAllocation, mh::pendingAllocationFailure, 2},
        creation("pool", mh::ObjectKind::Pool, 0),
        creation("record store", mh::ObjectKind::RecordStore, 1),
        creation("record handle", mh::ObjectKind::RecordHandle, 0),
    };
    int64_t failures = 0;
    for (const Trigger& trigger : triggers) {
        for (int64_t n = 1; n < 200; ++n) {
            SCOPED_TRACE(testing::Message() << trigger.name << " " << n);
            if (trigger.dropStore == 1 || (trigger.dropStore == 2 && n % 2 == 0)) bayPrepareState(instance, 1);
            attachStatistics();
            const ParameterIndexMap* oldMap = state()->parameterIndexMap;
            const int32_t positions = oldMap->count;
            const int64_t handles =
                mh::liveObjects(mh::ObjectKind::RecordHandle) - (bayesState()->sampleHandle ? 1 : 0);
            trigger.arm(n);
            const Status status = bayPrepareState(instance, 0);
            const bool fired = trigger.pending() == 0;
            trigger.arm(0);
            if (!fired) {
                EXPECT_EQ(status, 0u);
                bayPrepareState(instance, 1);
                break;
            }
            ++failures;
            ASSERT_EQ(status, MSG_NOMEMORY);
            const BayesState* b = bayesState();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->keptSamples, kept);
            expectReleased(b);
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Statistics), 0);
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordHandle), handles);
            // Whatever happened, a whole map is in place.
            ASSERT_NE(state()->parameterIndexMap, nullptr);
            EXPECT_EQ(state()->parameterIndexMap->count, positions);
            if (state()->parameterIndexMap != oldMap) {
                EXPECT_NE(state()->parameterIndexMap->model, nullptr);
            }

            // The fit set-up rebuilds the cleared state.
            ASSERT_EQ(setUp(), 0u);
            EXPECT_NE(bayesState()->sampleHandle, nullptr);
            EXPECT_NE(bayesState()->sampleRow, nullptr);
            EXPECT_NE(bayesState()->progress, nullptr);
        }
    }
    EXPECT_GT(failures, 8);
}

// A failed rebuild stops the fit set-up before the workers' buffers, with message 1;
// after it the host may set up the fit again, reset the instance or destroy it.
TEST_F(BayesStateTest, FitSetUpStopsAtAFailedRebuild)
{
    enum class Next { SetUpAgain, Reset, Destroy };
    for (const Next next : {Next::SetUpAgain, Next::Reset, Next::Destroy}) {
        SCOPED_TRACE(static_cast<int>(next));
        ASSERT_TRUE(prepareModel(2, EST_METROPOLIS));
        ASSERT_EQ(setUp(), 0u);
        mh::failNthCreation(mh::ObjectKind::RecordHandle, 1);
        const Status status = setUp();
        mh::failNthCreation(mh::ObjectKind::RecordHandle, 0);
        EXPECT_EQ(status, MSG_NOMEMORY);
        const auto lines = messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::make_pair(int32_t{SEV_ERROR}, MSG_NOMEMORY));
        if (next == Next::SetUpAgain) {
            ASSERT_EQ(setUp(), 0u);
        } else if (next == Next::Reset) {
            ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
            expectReleased(bayesState());
        }
        destroy();
        EXPECT_EQ(enginetest::liveObjects(), before);
    }
}

}  // namespace
