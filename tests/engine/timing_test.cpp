// The "Timing" table: tasks summed into one row each, host rows, blocks of the row log.
#include <gtest/gtest.h>

#include "catalog/messages.h"
#include "engine/timing.h"
#include "host/table_service.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

// Timing runs against a clock the tests set by hand, so each elapsed time is an exact number of
// seconds and sums can be compared with plain equality.
class TimingTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Timing is switched on before a test calls create(). The options hold only a pointer to
        // threads, which is why threads is a fixture member and not a local of SetUp.
        threads.timing = 1;
        options.threads = &threads;
    }
    void TearDown() override
    {
        // The test clock is set through free functions and not per instance, so a reading left in
        // place would carry over into later tests.
        mh::useRealTimerClock();
        EngineTest::TearDown();
    }
    // Runs a task from `start` to `end` seconds on the test clock.
    Status timeTask(uint32_t label, uint64_t start, uint64_t end)
    {
        mh::setTimerReading(start, 0);
        // The start must be stored before the clock moves on, because engAddTaskTime is given only
        // the label and takes the end from the current reading. A task from 10 to 12 adds 2
        // seconds.
        state()->taskStart = engSecondsNow(state()->timer);
        mh::setTimerReading(end, 0);
        return engAddTaskTime(instance, label);
    }
    ThreadOptions threads{};
};

TEST_F(TimingTest, RepeatedTasksShareOneRow)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(state()->keyedStoreExtension, nullptr);  // loaded on first use
    const uint32_t levelize = msgStatus(VARNIX_Time_Levelize);
    const uint32_t objective = msgStatus(VARNIX_Time_ObjFunction);
    EXPECT_EQ(timeTask(levelize, 10, 12), 0u);
    EXPECT_EQ(timeTask(objective, 20, 21), 0u);
    // Another task ran in between, so the row has to be found by its key and not as the latest
    // one: 2 + 3 gives 5 seconds in the first row.
    EXPECT_EQ(timeTask(levelize, 30, 33), 0u);
    Table* table = state()->timingTable;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"Timing");
    EXPECT_EQ(mh::tableTitle(table), u"Task Timing");
    EXPECT_EQ(table->rowCount, 2);
    const auto cells = mh::tableCells(table);
    ASSERT_EQ(cells.size(), 2u);
    // The key is compared as a signed number, so a status with its top bit set is expected as
    // negative text.
    EXPECT_EQ(cells[0][0], std::to_string(static_cast<int32_t>(levelize)));
    EXPECT_EQ(std::stod(cells[0][1]), 5.0);
    EXPECT_EQ(cells[0][2], "Variable and effect levelization");
    EXPECT_EQ(std::stod(cells[1][1]), 1.0);
    EXPECT_EQ(cells[1][2], "Objective function");
}

TEST_F(TimingTest, HostRowsAndEngineTasksShareKeys)
{
    ASSERT_NE(create(), nullptr);
    const std::u16string name = u"Host step";
    // The length is in bytes, two for each UTF-16 unit: the nine characters of this name give 18.
    EXPECT_EQ(engAddTimingRow(instance, name.data(), static_cast<int32_t>(2 * name.size()), 1.5, 77), 0u);
    EXPECT_EQ(engAddTimingRow(instance, name.data(), static_cast<int32_t>(2 * name.size()), 2.0, 77), 0u);
    const uint32_t scoring = msgStatus(VARNIX_Time_Scoring);
    // A host row may use an engine task's own key. The name given first stays, so the engine's
    // later second raises the total from 4 to 5 but leaves "ignored" in place.
    EXPECT_EQ(engAddTimingRow(instance, u"ignored", 14, 4.0, scoring), 0u);
    EXPECT_EQ(timeTask(scoring, 5, 6), 0u);
    // A name longer than the cell is cut at the cell's width, never written beyond it.
    const std::u16string longName(400, u'x');
    EXPECT_EQ(engAddTimingRow(instance, longName.data(), static_cast<int32_t>(2 * longName.size()), 1.0, 78), 0u);
    // A null name with a negative length is accepted and still adds the fourth row.
    EXPECT_EQ(engAddTimingRow(instance, nullptr, -5, 1.0, 79), 0u);

    const auto cells = mh::tableCells(state()->timingTable);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0][2], "Host step");
    EXPECT_EQ(std::stod(cells[0][1]), 3.5);
    EXPECT_EQ(cells[1][2], "ignored");
    EXPECT_EQ(std::stod(cells[1][1]), 5.0);
    EXPECT_LT(cells[2][2].size(), longName.size());
    // The expected text is built from the cell's own length, so the test does not depend on the
    // column's width.
    EXPECT_EQ(cells[2][2], std::string(cells[2][2].size(), 'x'));
}

TEST_F(TimingTest, TheTwentyFirstTaskStartsANewBlock)
{
    ASSERT_NE(create(), nullptr);
    for (uint32_t key = 1; key <= 21; ++key)
        ASSERT_EQ(engAddTimingRow(instance, u"t", 2, double(key), key), 0u);
    // One used entry after 21 keys means the last row opened a new block, while the table goes on
    // counting all 21.
    EXPECT_EQ(state()->timingLog->blockUsed, 1);
    EXPECT_EQ(state()->timingTable->rowCount, 21);
    // The second pass must find rows in the earlier block as well as the newest. Each gains one
    // second, so key 1 ends at 2 and key 21 at 22, with no row added.
    for (uint32_t key = 1; key <= 21; ++key) ASSERT_EQ(engAddTimingRow(instance, u"t", 2, 1.0, key), 0u);
    const auto cells = mh::tableCells(state()->timingTable);
    ASSERT_EQ(cells.size(), 21u);
    for (uint32_t key = 1; key <= 21; ++key) EXPECT_EQ(std::stod(cells[key - 1][1]), key + 1.0);
}

TEST_F(TimingTest, ClockReadingsConvertAsUnsignedCounts)
{
    ASSERT_NE(create(), nullptr);
    mh::setTimerReading(3, 250000);
    EXPECT_DOUBLE_EQ(engSecondsNow(state()->timer), 3.25);
    // Read as a signed count this would be negative; unsigned, it is about 9.22e12 seconds.
    mh::setTimerReading(0, (uint64_t(1) << 63) + 1000000);  // above 2^63 microseconds
    EXPECT_GT(engSecondsNow(state()->timer), 9.2e12);
}

TEST_F(TimingTest, ResetKeepsTheTableUntilTablesAreCleared)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(timeTask(msgStatus(VARNIX_Time_Hessian), 0, 2), 0u);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    // The reset released the set's tables: the next timed task starts a table afresh.
    EXPECT_EQ(state()->timingTable, nullptr);
    EXPECT_EQ(timeTask(msgStatus(VARNIX_Time_Hessian), 0, 1), 0u);
    ASSERT_NE(state()->timingTable, nullptr);
    EXPECT_EQ(state()->timingTable->rowCount, 1);
    // The 2 seconds from before the reset are gone; a carried total would read 3.
    EXPECT_EQ(std::stod(mh::tableCells(state()->timingTable)[0][1]), 1.0);
}

}  // namespace

namespace {

TEST_F(TimingTest, AFailedLogIsMadeAgainAtTheNextTask)
{
    ASSERT_NE(create(), nullptr);
    const uint32_t label = msgStatus(VARNIX_Time_Results);
    mh::failExtensionLoad(u"pemmox");
    EXPECT_EQ(timeTask(label, 0, 1), msgStatus(VARNIX_NOMEMORY));  // the timed step goes on
    mh::failExtensionLoad(u"pemmox", false);
    // Each kind of object fails in turn, and the failure is turned off before the next so that
    // only one acts at a time. The log pointer must stay null, since a half-made log would keep
    // the next task from trying again.
    for (mh::ObjectKind kind : {mh::ObjectKind::KeyedStore, mh::ObjectKind::Pool}) {
        mh::failNthCreation(kind, 1);
        EXPECT_EQ(timeTask(label, 0, 1), msgStatus(VARNIX_NOMEMORY));
        mh::failNthCreation(kind, 0);
        EXPECT_EQ(state()->timingLog, nullptr);
    }
    EXPECT_EQ(timeTask(label, 0, 2), 0u);
    EXPECT_EQ(timeTask(label, 5, 6), 0u);
    const auto cells = mh::tableCells(state()->timingTable);
    ASSERT_EQ(cells.size(), 1u);
    // Only the two successful tasks count, 2 + 1. The three that failed lasted a second each and
    // are not added later.
    EXPECT_EQ(std::stod(cells[0][1]), 3.0);
}

}  // namespace
