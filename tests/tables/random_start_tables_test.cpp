// The random-start tables built from settings and archived sets of the test's own:
// RandomStartInfo and RandomStartConvergence cell by cell, the random-start
// ParameterMap of a fit set up over CSV data, their preconditions, and builds that
// fail part way, which leave nothing behind.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/executor.h"
#include "engine/tasks.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "minihost/minihost.h"
#include "tables/tables.h"
#include "tests/tables/estimates_view.h"

namespace {

using tabtest::TableView;
using Cells = std::vector<std::vector<std::string>>;

const char kRegressionCsv[] =
    "y,x1\n1.0,0.5\n2.2,1.5\n2.9,2.5\n4.1,3.5\n5.2,4.5\n5.8,5.5\n7.1,6.5\n8.3,7.5\n";

class RandomStartTablesTest : public tabtest::EstimatesTest {
protected:
    // A two-component normal regression on x1, set up, random starts enabled with
    // the settings of the test.
    void SetUp() override
    {
        EstimatesTest::SetUp();
        ASSERT_NE(prepare(kRegressionCsv, fittest::roles({"y"}), DIST_NORMAL, "x1", 2), nullptr);
        setUpFit();
        setDataScaleValues({1.0, 2.0, 3.0, 4.0, 0.5, 0.25, 0.1});
        RandomStartOptions& r = *state()->options.randomStart;
        r.enabled = 1;
        r.firstStageSets = 5;
        r.secondStageSets = 2;
        r.maxFirstStageSets = 12;
        r.firstStageCriterion = 1e-4;
        r.drawStdDev = 0.75;
    }

    Table* build(uint32_t message, void* argument = nullptr)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.argument = argument;
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // Archived sets linked in order, owned by the test.
    struct Set {
        int32_t number, stage;
        uint8_t selected;
        int32_t status;
        double objective;
        std::vector<double> values;
    };
    FitResult* link(const std::vector<Set>& sets)
    {
        records.assign(sets.size(), FitResult{});
        values.clear();
        for (const Set& s : sets) values.push_back(s.values);
        for (size_t i = 0; i < sets.size(); ++i) {
            FitResult& r = records[i];
            r.randomStartSet = sets[i].number;
            r.randomStartStage = sets[i].stage;
            r.randomStartSelected = sets[i].selected;
            r.status = sets[i].status;
            r.objective = sets[i].objective;
            r.parameterCount = static_cast<int32_t>(values[i].size());
            r.estimates = values[i].empty() ? nullptr : values[i].data();
            r.next = i + 1 < sets.size() ? &records[i + 1] : nullptr;
        }
        return records.empty() ? nullptr : records.data();
    }

    std::vector<FitResult> records;
    std::vector<std::vector<double>> values;
};

// Settings, then the best set numbers of the latest combination: missing when none.
TEST_F(RandomStartTablesTest, InformationRows)
{
    state()->randomStartBestFirst = 4;
    state()->randomStartBestSecond = 0;
    Table* table = build(VARNIX_RandomStartInfo_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableTitle(table), u"Random Start Information");
    const TableView view(table);
    EXPECT_EQ(view.headers(), (std::vector<std::string>{"Description", "Value"}));
    const std::array<std::pair<const char*, double>, 6> rows = {{
        {"Number of Starting Sets in First Stage", 5.0},
        {"Number of Starting Sets in Second Stage", 2.0},
        {"Maximum Number of Starting Sets in First Stage", 12.0},
        {"First Stage Convergence Criterion", 1e-4},
        {"Random Draw Standard Deviation", 0.75},
        {"First Stage Best Starting Set ID", 4.0},
    }};
    ASSERT_EQ(view.rows(), 7);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(view.text(static_cast<int32_t>(i), "Description"), rows[i].first);
        EXPECT_EQ(view.number(static_cast<int32_t>(i), "Value"), rows[i].second) << i;
    }
    EXPECT_EQ(view.text(6, "Description"), "Second Stage Best Starting Set ID");
    EXPECT_MISSING_CELL(view, 6, "Value", MISSING_DOT_BITS);

    // A first stage whose sets all failed: no best first-stage set either.
    state()->randomStartBestFirst = 0;
    const TableView again(build(VARNIX_RandomStartInfo_Label));
    EXPECT_MISSING_CELL(again, 5, "Value", MISSING_DOT_BITS);

    // A search on a sample of the rows says how many it sampled, in a last row.
    state()->searchSampleRows = 30012;
    const TableView sampled(build(VARNIX_RandomStartInfo_Label));
    ASSERT_EQ(sampled.rows(), 8);
    EXPECT_EQ(sampled.text(7, "Description"), "Number of Data Rows Sampled for the Starting Sets");
    EXPECT_EQ(sampled.number(7, "Value"), 30012.0);
}

// One row per archived set in list order; a set with fewer values than the widest
// has the dot-underscore missing value past its own, and a set whose last evaluation
// failed (the objective the engine records for it, about 1.34e154) a missing objective.
TEST_F(RandomStartTablesTest, ConvergenceRows)
{
    FitResult* first = link({
        {1, 1, 1, 6, 12.5, {0.5, -1.0, 2.0}},
        {2, 1, 0, -3, OPTIM_FAILED_OBJECTIVE, {0.25, 3.0, 4.5}},
        {3, 1, 0, 10, 11.0, {1.0, 2.0}},
        {1, 2, 1, 0, 9.75, {0.75, -2.0, 1.5}},
        {4, 2, 0, RANDOM_START_FAILED, 13.0, {}},
    });
    Table* table = build(VARNIX_RandomStartConv_Label, first);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableTitle(table), u"Random Start Convergence");
    const TableView view(table);
    EXPECT_EQ(view.headers(), (std::vector<std::string>{"Starting Set", "TopSet", "Stage", "Converged",
                                                         "Objective Function", "Parm_1", "Parm_2", "Parm_3"}));
    ASSERT_EQ(view.rows(), 5);
    // Converged: a status from 0 to 9.
    const double converged[] = {1, 0, 0, 1, 0};
    for (int32_t row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        const FitResult& r = records[static_cast<size_t>(row)];
        EXPECT_EQ(view.number(row, "Starting Set"), r.randomStartSet);
        EXPECT_EQ(view.number(row, "TopSet"), r.randomStartSelected);
        EXPECT_EQ(view.number(row, "Stage"), r.randomStartStage);
        EXPECT_EQ(view.number(row, "Converged"), converged[row]);
        if (row == 1) EXPECT_MISSING_CELL(view, row, "Objective Function", MISSING_DOT_BITS);
        else EXPECT_EQ(view.number(row, "Objective Function"), r.objective);
        for (int32_t j = 0; j < 3; ++j) {
            const std::string header = "Parm_" + std::to_string(j + 1);
            if (j < r.parameterCount) EXPECT_EQ(view.number(row, header), r.estimates[j]);
            else EXPECT_MISSING_CELL(view, row, header, MISSING_UNDERSCORE_BITS);
        }
    }
}

// The tables need random starts enabled, and the convergence table an archive.
TEST_F(RandomStartTablesTest, Preconditions)
{
    FitResult* first = link({{1, 1, 0, 0, 1.0, {1.0}}});
    EXPECT_EQ(build(VARNIX_RandomStartConv_Label, nullptr), nullptr);
    state()->options.randomStart->enabled = 0;
    EXPECT_EQ(build(VARNIX_RandomStartInfo_Label), nullptr);
    EXPECT_EQ(build(VARNIX_RandomStartConv_Label, first), nullptr);
    // Sets without values: the table has no parameter columns.
    state()->options.randomStart->enabled = 1;
    FitResult* empty = link({{1, 1, 0, 0, 1.0, {}}});
    const TableView view(build(VARNIX_RandomStartConv_Label, empty));
    EXPECT_EQ(view.headers().size(), 5u);
    EXPECT_EQ(view.rows(), 1);
}

// The random-start map: the leading columns with the response number, and each
// estimated parameter named as its column of the convergence table.
TEST_F(RandomStartTablesTest, ParameterMapNamesTheConvergenceColumns)
{
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    Table* table = build(VARNIX_ParmMapRS_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);  // the map's temporary pool is gone
    EXPECT_EQ(mh::tableTitle(table), u"Parameter Mapping for Random Start Convergence Table");
    EXPECT_EQ(table->tableTemplate, TPL_PARMMAPRS);
    EXPECT_EQ(mh::tableHeaders(table),
              (std::vector<std::string>{"Model Statement Number", "Model Label", "Component Number",
                                        "Response Number", "Parameter", "Effect", "Name"}));
    const Cells expected = {
        {"1", "Normal", "1", "1", "Intercept", "Intercept", "Parm_1"},
        {"1", "Normal", "1", "1", "x1", "x1", "Parm_2"},
        {"1", "Normal", "2", "1", "Intercept", "Intercept", "Parm_3"},
        {"1", "Normal", "2", "1", "x1", "x1", "Parm_4"},
        {"1", "Normal", "1", ".", "Variance", "Variance", "Parm_5"},
        {"1", "Normal", "2", ".", "Variance", "Variance", "Parm_6"},
        {"2", "Probability Model", "1", ".", "Probability", "Intercept", "Parm_7"},
    };
    EXPECT_EQ(mh::tableCells(table), expected);

    // The convergence table of sets of this fit names its columns alike.
    std::vector<double> seven(7, 0.5);
    FitResult* first = link({{1, 1, 0, 0, 1.0, seven}});
    const std::vector<std::string> headers = TableView(build(VARNIX_RandomStartConv_Label, first)).headers();
    for (size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(headers[5 + row], expected[row].back());

    // The state's own map, when it has one, is used instead of a temporary one.
    Pool* pool = mh::createPool(0, "map test");
    state()->parameterIndexMap = tabBuildParameterMap(instance, pool, 1);
    ASSERT_NE(state()->parameterIndexMap, nullptr);
    mh::failNthPoolCreation(1);
    Table* own = build(VARNIX_ParmMapRS_Label);
    mh::failNthPoolCreation(0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(mh::tableCells(own), expected);
    state()->parameterIndexMap = nullptr;
    pool->release(pool);

    // Without a pool for the temporary map the table is given up.
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    mh::failNthPoolCreation(1);
    EXPECT_EQ(build(VARNIX_ParmMapRS_Label), nullptr);
    mh::failNthPoolCreation(0);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
}

// A build that fails, for want of a table or of memory at any allocation, leaves no
// table behind.
TEST_F(RandomStartTablesTest, FailedBuildsLeaveNothing)
{
    FitResult* first = link({{1, 1, 0, 0, 1.0, {1.0, 2.0}}, {1, 2, 1, 0, 0.5, {1.5, 2.5}}});
    const std::pair<uint32_t, void*> requests[] = {
        {VARNIX_RandomStartInfo_Label, nullptr},
        {VARNIX_RandomStartConv_Label, first},
        {VARNIX_ParmMapRS_Label, nullptr},
    };
    for (const auto& [message, argument] : requests) {
        SCOPED_TRACE(message);
        const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
        mh::failNthCreation(mh::ObjectKind::Table, 1);
        EXPECT_EQ(build(message, argument), nullptr);
        mh::failNthCreation(mh::ObjectKind::Table, 0);
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
        EXPECT_GE(buildUnderFailingAllocations([&, m = message, a = argument] { return build(m, a); }), 0);
    }
}

}  // namespace
