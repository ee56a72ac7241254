// Columns with catalog labels, the description-and-value pair, and giving a table up.
#include <gtest/gtest.h>

#include "catalog/messages.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

// Adds only a count of live table objects to the engine fixture, so a test can compare the count
// before and after its work instead of assuming it starts at zero.
class ColumnsTest : public EngineTest {
protected:
    static int64_t liveTables() { return mh::liveObjects(mh::ObjectKind::Table); }
};

TEST_F(ColumnsTest, LabelsComeFromTheCatalog)
{
    ASSERT_NE(create(), nullptr);
    Table* table = tabCreateTable(instance, u"Labels", 0);
    ASSERT_NE(table, nullptr);
    // The fourth argument is a catalog message status whose text becomes the header; with 0, as
    // for the next column, the header is the column's name, "Count".
    TableColumn* labelled = tabAddColumn(instance, table, u"Descr", msgStatus(VARNIX_Col_Descr), COL_TEXT, 12);
    TableColumn* plain = tabAddColumn(instance, table, u"Count", 0, COL_INT, 4);
    ASSERT_TRUE(labelled && plain);
    EXPECT_EQ(labelled->type, COL_TEXT);
    EXPECT_EQ(labelled->width, 12u);
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Description", "Count"}));
    EXPECT_EQ(tabAddColumn(instance, nullptr, u"None", 0, COL_INT, 4), nullptr);
}

TEST_F(ColumnsTest, DescriptionIsAsWideAsItsLongestRow)
{
    ASSERT_NE(create(), nullptr);
    Table* table = tabCreateTable(instance, u"Info", msgStatus(VARNIX_Opt_Label));
    ASSERT_NE(table, nullptr);
    // "not printed" and "Result accumulation": the longer has 19 characters.
    const int32_t rows[] = {static_cast<int32_t>(msgStatus(VARNIX_Clas_notPrint)), 0,
                            static_cast<int32_t>(msgStatus(VARNIX_Time_Results))};
    DescrValueColumns columns{};
    // The 0 among the rows adds no width: the result is max(11, 19) = 19. The type and length
    // passed here apply to the value column only.
    ASSERT_TRUE(tabAddDescrValueColumns(instance, table, rows, 3, COL_DOUBLE, 8, &columns));
    EXPECT_EQ(columns.descr->type, COL_TEXT);
    EXPECT_EQ(columns.descr->width, 19u);
    EXPECT_EQ(columns.value->type, COL_DOUBLE);
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Description", "Value"}));

    EXPECT_GE(tabSetCellFromMessage(instance, columns.descr, rows[2]), 0);
    const double value = 2.5;
    // Both cells must be set before commitRow, which turns the buffered values into the single row
    // read back below.
    columns.value->ops->setValues(columns.value, &value, 1);
    table->ops->commitRow(table);
    const auto cells = mh::tableCells(table);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0][0], "Result accumulation");
    EXPECT_EQ(std::stod(cells[0][1]), 2.5);
}

// Columns refused after the first row: the pair fails and the half-built table is
// given up without a trace.
TEST_F(ColumnsTest, GivingUpReleasesTheTable)
{
    ASSERT_NE(create(), nullptr);
    // Counted before the table exists, so equality at the end shows that this table was released.
    const int64_t tables = liveTables();
    Table* table = tabCreateTable(instance, u"Late", 0);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(tabAddColumn(instance, table, u"First", 0, COL_INT, 4), nullptr);
    // Asking for the row buffer is enough to close the column list; no row is committed here.
    ASSERT_NE(table->ops->rowBuffer(table), nullptr);
    const int32_t rows[] = {static_cast<int32_t>(msgStatus(VARNIX_Time_Results))};
    DescrValueColumns columns{};
    EXPECT_FALSE(tabAddDescrValueColumns(instance, table, rows, 1, COL_INT, 4, &columns));
    EXPECT_EQ(columns.descr, nullptr);
    EXPECT_EQ(columns.value, nullptr);
    // Takes the pointer's address because it also clears the caller's pointer, which the repeated
    // call below relies on.
    EXPECT_EQ(tabGiveUp(instance, &table), nullptr);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(liveTables(), tables);
    // The count alone would not reveal a stale entry in the table set, so the name is looked up
    // too.
    EXPECT_EQ(state()->tableSet->ops->findTable(state()->tableSet, u"Late", 0, 0), nullptr);
    EXPECT_EQ(tabGiveUp(instance, &table), nullptr);  // nothing left to give up
}

}  // namespace
