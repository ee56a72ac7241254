// The road of a table request: dispatch by id, the hand-over to the client, release or
// keeping by the client's answer and the request's flags, the stop answer, the owner
// word, the timing of the build, and the failed build.
#include <gtest/gtest.h>

#include <vector>

#include "catalog/messages.h"
#include "engine/timing.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"
#include "tests/tables/recording_client.h"

namespace {

using enginetest::EngineTest;
using tabletest::RecordingClient;
using tabletest::recordDelivery;

// Stand-in builders, as the builders of the result tables behave: one that makes a
// small table with one row, one that gives its table up, and one that moves the test
// clock while it builds.
int builderCalls = 0;
uint64_t clockAfterBuild = 0;

Table* buildStandIn(EngineInstance* instance, const TableRequest* request)
{
    ++builderCalls;
    // The ParameterEstimates title takes the model's name: its builder formats it itself.
    const uint32_t title = request->tableId == msgStatus(VARNIX_Parm_Label) ? 0 : request->tableId;
    Table* table = tabCreateTable(instance, u"StandIn", title);
    if (!table) return nullptr;
    if (!tabAddColumn(instance, table, u"Count", 0, COL_INT, 4)) return tabGiveUp(instance, &table);
    table->ops->commitRow(table);
    return table;
}

Table* buildAndFail(EngineInstance* instance, const TableRequest* request)
{
    Table* table = buildStandIn(instance, request);
    if (!table) return nullptr;
    // Columns come before rows: a column after the first row is refused.
    if (!tabAddColumn(instance, table, u"Late", 0, COL_DOUBLE, 8)) return tabGiveUp(instance, &table);
    return table;
}

Table* buildWhileClockRuns(EngineInstance* instance, const TableRequest* request)
{
    mh::setTimerReading(clockAfterBuild, 0);
    return buildStandIn(instance, request);
}

class HandoverTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        builderCalls = 0;
        options.hostContext = &client;
    }
    void TearDown() override
    {
        mh::useRealTimerClock();
        EngineTest::TearDown();
    }

    EngineInstance* createWithClient()
    {
        if (!create()) return nullptr;
        instance->client->deliverTable = recordDelivery;
        return instance;
    }

    static TableRequest request(uint32_t message, uint8_t keep, uint8_t buildOnly = 0)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.keep = keep;
        r.buildOnly = buildOnly;
        return r;
    }

    Table* build(const TableRequest& r, TableBuilder builder = buildStandIn)
    {
        return tabBuildWith(instance, &r, builder);
    }

    // The tables named "StandIn" that the instance's set holds.
    int64_t tablesInSet() const
    {
        TableSet* set = state()->tableSet;
        if (!set) return 0;
        int64_t n = 0;
        while (set->ops->findTable(set, u"StandIn", 0, static_cast<int32_t>(n))) ++n;
        return n;
    }

    // A stand-in table that the client keeps, found by its name.
    Table* keptTable(uint32_t message)
    {
        client.answer = TABLE_DISP_KEEP;
        Table* table = build(request(message, 0));
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(instance->ops->getTable(instance, u"StandIn", 7, 0, 0), table);
        return table;
    }

    static int64_t liveTables() { return mh::liveObjects(mh::ObjectKind::Table); }
    bool tablesStopped() const { return (state()->options.flags & OPT_NO_TABLES) != 0; }

    RecordingClient client;
};

// Title messages that are no table of the dispatcher, and other statuses: every
// request ends without a table, nothing is delivered and nothing is left in the set.
TEST_F(HandoverTest, EveryIdWithoutBuilderGivesNoTable)
{
    const uint32_t ids[] = {136, 155, 281, 341, 0, 89, 999};
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    const int64_t tables = liveTables();
    for (uint32_t id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(tabBuilderOf(msgStatus(id)), tabNotAvailable);
        for (uint8_t keep : {0, 1})
            for (uint8_t buildOnly : {0, 1}) {
                const TableRequest r = request(id, keep, buildOnly);
                EXPECT_EQ(tabBuild(instance, &r), nullptr);
            }
    }
    EXPECT_EQ(tabBuilderOf(0xFFFFFFFFu), tabNotAvailable);
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
    EXPECT_FALSE(tablesStopped());
    EXPECT_EQ(tabBuild(instance, nullptr), nullptr);
}

// The tables of a Bayesian fit have builders; those that show the sampling or the
// posterior statistics give no table without a Bayesian state, and leave nothing.
TEST_F(HandoverTest, BayesianTablesWithoutTheBayesianState)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    const int64_t tables = liveTables();
    for (uint32_t id : {243u, 327u, 337u, 338u, 339u, 340u, 342u, 343u, 344u, 345u, 346u}) {
        SCOPED_TRACE(id);
        EXPECT_NE(tabBuilderOf(msgStatus(id)), tabNotAvailable);
    }
    for (uint32_t id : {243u, 337u, 338u, 339u, 344u}) {
        SCOPED_TRACE(id);
        for (uint8_t keep : {0, 1})
            for (uint8_t buildOnly : {0, 1}) {
                const TableRequest r = request(id, keep, buildOnly);
                EXPECT_EQ(tabBuild(instance, &r), nullptr);
            }
    }
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
}

// Each answer of the client and of the table itself, with and without keep: whether
// the table is delivered, stays in the set (returned) or is released (null), and
// whether tables stop.
TEST_F(HandoverTest, DispositionsReleaseKeepOrStop)
{
    struct Case {
        uint32_t answer;
        uint32_t tableAnswer;
        uint8_t keep;
        bool kept;
        bool stop;
    };
    const Case cases[] = {
        {TABLE_DISP_RELEASE, 0, 0, false, false},
        {TABLE_DISP_RELEASE, 0, 1, false, false},
        {TABLE_DISP_KEEP, 0, 0, true, false},
        {TABLE_DISP_KEEP, 0, 1, true, false},
        {TABLE_DISP_DEFAULT, TABLE_DISP_DEFAULT, 0, false, false},
        {TABLE_DISP_DEFAULT, TABLE_DISP_DEFAULT, 1, true, false},
        {TABLE_DISP_DEFAULT, TABLE_DISP_KEEP, 0, true, false},
        {TABLE_DISP_DEFAULT, TABLE_DISP_RELEASE, 1, false, false},
        {TABLE_DISP_DEFAULT, TABLE_DISP_STOP, 1, false, true},
        {2, 0, 0, true, false},
        {7, 0, 0, true, false},
        {TABLE_DISP_STOP, 0, 0, false, true},
        {TABLE_DISP_STOP, 0, 1, false, true},
    };
    ASSERT_NE(createWithClient(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "answer " << c.answer << ", table " << c.tableAnswer << ", keep "
                                          << int(c.keep));
        state()->options.flags &= ~OPT_NO_TABLES;
        client.answer = c.answer;
        client.tableAnswer = c.tableAnswer;
        client.delivered.clear();
        const int64_t inSet = tablesInSet();
        const int64_t tables = liveTables();

        Table* table = build(request(VARNIX_Fit_Label, c.keep));
        ASSERT_EQ(client.delivered.size(), 1u);
        EXPECT_EQ(table != nullptr, c.kept);
        if (c.kept) {
            EXPECT_EQ(table, client.delivered[0]);
        }
        EXPECT_EQ(tablesInSet(), inSet + (c.kept ? 1 : 0));
        EXPECT_EQ(liveTables(), tables + (c.kept ? 1 : 0));
        EXPECT_EQ(tablesStopped(), c.stop);
    }
}

// A build-only request, a client without deliverTable and a fit run for getTable:
// nothing is delivered; the keep flag alone decides, and a build-only table stays.
TEST_F(HandoverTest, UndeliveredTablesFollowTheRequest)
{
    struct Case {
        const char* what;
        bool hasClient;
        uint8_t fitOnDemand;
        uint8_t keep;
        uint8_t buildOnly;
        bool kept;
    };
    const Case cases[] = {
        {"build-only", true, 0, 0, 1, true},
        {"build-only with keep", true, 0, 1, 1, true},
        {"no client", false, 0, 0, 0, false},
        {"no client, keep", false, 0, 1, 0, true},
        {"fit for getTable", true, 1, 0, 0, false},
        {"fit for getTable, keep", true, 1, 1, 0, true},
    };
    ASSERT_NE(createWithClient(), nullptr);
    // The client would release or stop: it is never asked.
    for (uint32_t answer : {TABLE_DISP_RELEASE, TABLE_DISP_STOP}) {
        client.answer = answer;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", answer " << answer);
            instance->client->deliverTable = c.hasClient ? recordDelivery : nullptr;
            state()->fitOnDemand = c.fitOnDemand;
            const int64_t inSet = tablesInSet();
            Table* table = build(request(VARNIX_Opt_Label, c.keep, c.buildOnly));
            EXPECT_EQ(table != nullptr, c.kept);
            EXPECT_EQ(tablesInSet(), inSet + (c.kept ? 1 : 0));
            EXPECT_TRUE(client.delivered.empty());
            EXPECT_FALSE(tablesStopped());
        }
    }
    state()->fitOnDemand = 0;
}

// getTable finds a kept table by its name; after a stop answer no table is built any
// more, not even build-only, while the tables already kept stay available.
TEST_F(HandoverTest, KeptTablesOutliveTheStopAnswer)
{
    ASSERT_NE(createWithClient(), nullptr);
    Table* kept = keptTable(VARNIX_Nobs_Label);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(mh::tableTitle(kept), u"Number of Observations");

    client.answer = TABLE_DISP_STOP;
    EXPECT_EQ(build(request(VARNIX_MInf_Label, 1)), nullptr);
    EXPECT_TRUE(tablesStopped());
    const int64_t tables = liveTables();
    const int calls = builderCalls;
    client.answer = TABLE_DISP_KEEP;
    for (uint8_t buildOnly : {0, 1}) {
        EXPECT_EQ(build(request(VARNIX_Opt_Label, 1, buildOnly)), nullptr);
        const TableRequest r = request(VARNIX_Fit_Label, 1, buildOnly);
        EXPECT_EQ(tabBuild(instance, &r), nullptr);
    }
    EXPECT_EQ(builderCalls, calls);
    EXPECT_EQ(client.delivered.size(), 2u);
    EXPECT_EQ(liveTables(), tables);
    EXPECT_EQ(instance->ops->getTable(instance, u"StandIn", 0, 0, 0), kept);

    // A reset keeps the answer: no table for the rest of the instance's life.
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(build(request(VARNIX_Opt_Label, 1, 1)), nullptr);
    EXPECT_EQ(builderCalls, calls);
}

// getTable: a kept table is found by name without a fit; a name it does not find
// runs the fit (failing here) and afterwards tables reach the client again; after a
// fit (a stand-in: the fitted mark) a table without a builder is no table.
TEST_F(HandoverTest, GetTableFindsKeptTablesAndBuildsOnlyAfterTheFit)
{
    ASSERT_NE(createWithClient(), nullptr);
    ASSERT_NE(keptTable(VARNIX_Fit_Label), nullptr);
    EXPECT_EQ(instance->ops->getTable(instance, u"StandIn", 0, 1, 0), nullptr);

    const int64_t tables = liveTables();
    EXPECT_EQ(instance->ops->getTable(instance, u"FitStatistics", 0, 0, 0), nullptr);
    EXPECT_EQ(state()->fitOnDemand, 0);
    EXPECT_NE(build(request(VARNIX_Fit_Label, 0)), nullptr);
    EXPECT_EQ(client.delivered.size(), 2u);

    state()->runFlags |= RUN_FITTED;
    EXPECT_EQ(instance->ops->getTable(instance, u"FitStatistics", 0, 0, 0), nullptr);
    EXPECT_EQ(instance->ops->getTable(instance, u"Hess", 0, 0, 0), nullptr);
    EXPECT_EQ(client.delivered.size(), 2u);
    EXPECT_EQ(liveTables(), tables + 1);
    state()->runFlags &= ~RUN_FITTED;
}

// A builder that gives its table up: null, nothing delivered, nothing left alive.
TEST_F(HandoverTest, FailedBuildDeliversAndLeavesNothing)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    ASSERT_NE(build(request(VARNIX_CEval_Label, 1)), nullptr);  // the set exists from here on
    client.delivered.clear();
    const int64_t tables = liveTables();
    for (uint8_t keep : {0, 1})
        for (uint8_t buildOnly : {0, 1}) EXPECT_EQ(build(request(VARNIX_CEval_Label, keep, buildOnly), buildAndFail), nullptr);
    EXPECT_EQ(build(request(VARNIX_CEval_Label, 1), nullptr), nullptr);
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
    EXPECT_EQ(tablesInSet(), 1);
}

// The instance goes while the client keeps tables and holds one from getTable: the
// fixture checks that every table and the set went with it.
TEST_F(HandoverTest, DestroyWhileTablesAreKept)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    for (uint32_t message : {VARNIX_MInf_Label, VARNIX_Clas_Label, VARNIX_Resp_Label})
        ASSERT_NE(build(request(message, 1)), nullptr);
    ASSERT_NE(build(request(VARNIX_Cov_Label, 0, 1)), nullptr);
    ASSERT_NE(instance->ops->getTable(instance, u"StandIn", 0, 2, 0), nullptr);
    EXPECT_EQ(tablesInSet(), 4);
    destroy();
    EXPECT_EQ(instance, nullptr);
}

// The ParameterEstimates table belongs to the request's model, the MixingProbs table
// to the probability model; other tables get no owner.
TEST_F(HandoverTest, OwnerModelOfModelTables)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    int model = 0;
    int probabilityModel = 0;
    TableRequest r = request(VARNIX_Parm_Label, 1);
    r.argument = &model;
    Table* estimates = build(r);
    ASSERT_NE(estimates, nullptr);
    EXPECT_EQ(estimates->ownerModel, &model);

    state()->probabilityModel = reinterpret_cast<ModelRecord*>(&probabilityModel);
    r = request(VARNIX_Prob_Label, 1);
    r.argument = &model;  // not read
    Table* mixing = build(r);
    state()->probabilityModel = nullptr;
    ASSERT_NE(mixing, nullptr);
    EXPECT_EQ(mixing->ownerModel, &probabilityModel);

    r = request(VARNIX_CInf_Label, 1);
    r.argument = &model;
    Table* other = build(r);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->ownerModel, nullptr);
}

class TimedHandoverTest : public HandoverTest {
protected:
    void SetUp() override
    {
        HandoverTest::SetUp();
        threads.timing = 1;
        options.threads = &threads;
    }
    // Seconds in the Timing row "Result accumulation", or -1 without that row.
    double accumulated() const
    {
        Table* timing = state()->timingTable;
        if (!timing) return -1;
        for (const auto& row : mh::tableCells(timing))
            if (row[2] == "Result accumulation") return std::stod(row[1]);
        return -1;
    }
    ThreadOptions threads{};
};

// Every build, delivered, released, failed or without a builder, adds its seconds to
// one row; a step timed around the build keeps its start; nothing is timed once
// tables have stopped.
TEST_F(TimedHandoverTest, BuildsAddToResultAccumulation)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_RELEASE;
    state()->taskStart = 7.0;  // a step around the builds
    mh::setTimerReading(100, 0);
    clockAfterBuild = 103;
    EXPECT_EQ(build(request(VARNIX_Fit_Label, 0), buildWhileClockRuns), nullptr);
    EXPECT_EQ(accumulated(), 3.0);
    EXPECT_EQ(state()->taskStart, 7.0);

    mh::setTimerReading(200, 0);
    clockAfterBuild = 202;
    const TableRequest none = request(VARNIX_Conv_Label, 1);
    EXPECT_EQ(tabBuildWith(instance, &none, buildWhileClockRuns), nullptr);  // built, then released
    EXPECT_EQ(accumulated(), 5.0);
    mh::setTimerReading(300, 0);
    const TableRequest unavailable = request(VARNIX_Fit_Label, 1);
    EXPECT_EQ(tabBuild(instance, &unavailable), nullptr);
    EXPECT_EQ(accumulated(), 5.0);  // no time passed on the clock
    EXPECT_EQ(mh::tableCells(state()->timingTable).size(), 1u);

    client.answer = TABLE_DISP_STOP;
    mh::setTimerReading(400, 0);
    clockAfterBuild = 410;
    EXPECT_EQ(build(request(VARNIX_Fit_Label, 0), buildWhileClockRuns), nullptr);
    EXPECT_EQ(accumulated(), 15.0);
    mh::setTimerReading(500, 0);
    clockAfterBuild = 550;
    EXPECT_EQ(build(request(VARNIX_Fit_Label, 0), buildWhileClockRuns), nullptr);
    EXPECT_EQ(accumulated(), 15.0);
    EXPECT_EQ(state()->taskStart, 7.0);
}

TEST_F(HandoverTest, NoTimingRowWhenTimingIsOff)
{
    ASSERT_NE(createWithClient(), nullptr);
    client.answer = TABLE_DISP_KEEP;
    ASSERT_NE(build(request(VARNIX_Fit_Label, 1)), nullptr);
    EXPECT_EQ(state()->timingTable, nullptr);
}

}  // namespace
