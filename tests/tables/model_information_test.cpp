// The "ModelInfo" and "NObs" tables of runs over CSV data: their columns, titles and
// rows, and the order of tables and messages when no observation is usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/models.h"
#include "tables/tables.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;
using Cells = std::vector<std::vector<std::string>>;

const char kRegressionCsv[] = "y,x1,x2\n1.0,0.5,2\n2.2,1.5,1\n2.9,2.5,4\n4.1,3.5,3\n5.2,4.5,6\n5.8,5.5,5\n";
const char kCountsCsv[] = "y,x\n0,1\n3,2\n1,3\n6,4\n2,5\n9,6\n";

class ModelInformationTest : public FitTest {
protected:
    // Checks the name, title, template and column headers of a built table.
    static Table* described(Table* table, const std::u16string& name, const std::u16string& title,
                            uint32_t tableTemplate, const std::vector<std::string>& headers)
    {
        EXPECT_NE(table, nullptr);
        if (!table) return nullptr;
        EXPECT_EQ(mh::tableName(table), name);
        EXPECT_EQ(mh::tableTitle(table), title);
        EXPECT_EQ(table->tableTemplate, tableTemplate);
        EXPECT_EQ(mh::tableHeaders(table), headers);
        return table;
    }

    Table* modelInfo()
    {
        return described(tabBuildModelInfo(instance), u"ModelInfo", u"Model Information", TPL_MINF,
                         {"Description", "Value"});
    }

    Table* observationCounts()
    {
        return described(tabBuildObservationCounts(instance), u"NObs", u"Number of Observations", TPL_NOBS,
                         {"Label", "N", "Number of Observations Read", "Number of Observations Used",
                          "Sum of Frequencies Read", "Sum of Frequencies Used"});
    }

    // The width of a column by its position.
    static uint64_t width(Table* table, int32_t position)
    {
        TableColumn* c = table->firstColumn;
        for (int32_t i = 0; c && i < position; ++i) c = c->next;
        return c ? c->width : 0;
    }
};

TEST_F(ModelInformationTest, NormalRegressionTwoComponents)
{
    ASSERT_NE(prepare(kRegressionCsv, roles({"y"}), DIST_NORMAL, "x1 x2", 2), nullptr);
    // What the model set gives the table: one distribution, the identity link of the
    // response model, no seed.
    ASSERT_TRUE(state()->sameDistribution || state()->identicalModels);
    ASSERT_EQ(state()->commonLink, LINK_IDENTITY);
    ASSERT_EQ(state()->baseSeed, 0u);
    ASSERT_EQ(state()->minComponentsSum, state()->maxComponentsSum);
    ASSERT_EQ(state()->modelType, MTYPE_HOMR);

    Table* table = modelInfo();
    ASSERT_NE(table, nullptr);
    const Cells expected = {
        {"Response Variable", "y"},
        {"Type of Model", "Homogeneous Regression Mixture"},
        {"Distribution", "Normal"},
        {"Components", "2"},
        {"Link Function", "Identity"},
        {"Estimation Method", "Maximum Likelihood"},
    };
    EXPECT_EQ(mh::tableCells(table), expected);
    EXPECT_EQ(width(table, 0), std::string("Estimation Method").size());
    EXPECT_EQ(width(table, 1), std::string("Homogeneous Regression Mixture").size());

    // Without frequency and trials variables: exactly two rows.
    Table* counts = observationCounts();
    ASSERT_NE(counts, nullptr);
    const Cells rows = {
        {"Number of Observations Read", "6", "6", "6", ".", "."},
        {"Number of Observations Used", "6", "6", "6", ".", "."},
    };
    Cells cells = mh::tableCells(counts);
    // The sums of frequencies without a frequency variable are the engine's own
    // counts; only their agreement across the rows is checked here.
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1][4], cells[0][4]);
    EXPECT_EQ(cells[1][5], cells[0][5]);
    for (auto& row : cells) row[4] = row[5] = ".";
    EXPECT_EQ(cells, rows);
    EXPECT_EQ(width(counts, 0), std::string("Number of Observations Read").size());
}

// A Poisson mixture over a named data set; a seed is shown as a whole number, and a
// range of component counts as its two ends.
TEST_F(ModelInformationTest, PoissonMixtureWithDataSetAndSeed)
{
    char name[] = "work.counts";
    options.optionTextB = name;
    ASSERT_NE(prepare(kCountsCsv, roles({"y"}), DIST_POISSON, "x", 2, 0, true, LINK_LOG), nullptr);
    ASSERT_FALSE(state()->messagePrefixMode);
    ASSERT_EQ(state()->commonLink, LINK_LOG);
    state()->baseSeed = 4000000000u;
    state()->minComponentsSum = 1;
    state()->maxComponentsSum = 3;

    Table* table = modelInfo();
    ASSERT_NE(table, nullptr);
    const Cells cells = mh::tableCells(table);
    ASSERT_GE(cells.size(), 4u);
    EXPECT_EQ(cells[0], (std::vector<std::string>{"Data Source", "work.counts"}));
    EXPECT_EQ(cells[1], (std::vector<std::string>{"Response Variable", "y"}));
    const Cells tail(cells.end() - 5, cells.end());
    const Cells expected = {
        {"Min Components", "1"},
        {"Max Components", "3"},
        {"Link Function", "Log"},
        {"Estimation Method", "Maximum Likelihood"},
        {"Random Number Seed", "4000000000"},
    };
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(width(table, 0), std::string("Random Number Seed").size());

    // In the host's message-prefix mode the name is that of a data set.
    state()->messagePrefixMode = 1;
    Table* again = modelInfo();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(mh::tableCells(again)[0], (std::vector<std::string>{"Data Set", "work.counts"}));

    Table* counts = observationCounts();
    ASSERT_NE(counts, nullptr);
    const Cells cells2 = mh::tableCells(counts);
    ASSERT_EQ(cells2.size(), 2u);
    EXPECT_EQ(cells2[0][1], "6");  // the six rows of the data set, all of them usable
    EXPECT_EQ(cells2[1][1], "6");
}

// The read step builds the table and keeps it in the set, before any fit has laid
// out the parameters: the component count is already that of the model set.
TEST_F(ModelInformationTest, BuiltWhenTheDataAreRead)
{
    useData(kRegressionCsv, roles({"y"}));
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(u"m", DIST_NORMAL, design("x1"), 2), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    TableSet* set = state()->tableSet;
    ASSERT_NE(set, nullptr);
    Table* table = set->ops->findTable(set, u"ModelInfo", 0, 0);
    ASSERT_NE(table, nullptr);
    std::string components;
    for (const auto& row : mh::tableCells(table))
        if (row[0] == "Components") components = row[1];
    EXPECT_EQ(components, "2");
}

// t models share their degrees of freedom only when every given value is the same.
TEST_F(ModelInformationTest, DegreesOfFreedomOfTModels)
{
    ASSERT_NE(prepare(kRegressionCsv, roles({"y"}), DIST_NORMAL, "x1", 2), nullptr);
    ModelRecord* model = state()->modelsHead;
    model->spec.dist = DIST_T;
    state()->sameDistribution = 1;
    struct Case {
        double first, second;
        bool shown;
    };
    const Case cases[] = {{5.0, 5.0, true}, {5.0, 6.0, false}, {5.0, MISSING_DOT, true}};
    ModelRecord* probability = state()->probabilityModel;
    ASSERT_NE(probability, nullptr);
    const uint32_t probabilityDist = probability->spec.dist;
    const double probabilityDf = probability->spec.tDf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        model->spec.tDf = c.first;
        // The second t model is the probability model, dressed for the comparison.
        probability->spec.dist = DIST_T;
        probability->spec.tDf = c.second;
        Table* table = modelInfo();
        ASSERT_NE(table, nullptr);
        std::vector<std::string> labels;
        std::string df;
        for (const auto& row : mh::tableCells(table)) {
            labels.push_back(row[0]);
            if (row[0] == "Degrees of Freedom") df = row[1];
        }
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "Distribution"), 1);
        EXPECT_EQ(df, c.shown ? "5" : "");
    }
    probability->spec.dist = probabilityDist;
    probability->spec.tDf = probabilityDf;
}

// A binomial response with a trials variable, weighed by a frequency variable: the
// events and trials are the frequency-weighted sums, written out by hand here.
TEST_F(ModelInformationTest, EventsTrialsAndFrequencies)
{
    // e/n with frequency f: events 1*2 + 3*1 + 0*3 + 4*2 = 13, trials 4*2 + 5*1 +
    // 2*3 + 6*2 = 31, frequencies 2 + 1 + 3 + 2 = 8; the last row has no frequency.
    const std::string csv = "e,n,f,x\n1,4,2,0.5\n3,5,1,1.5\n0,2,3,2.5\n4,6,2,3.5\n2,3,,4.5\n";
    mh::DataSourceSpec spec = roles({"e"});
    spec.trials = "n";
    spec.frequency = "f";
    ASSERT_NE(prepare(csv, spec, DIST_BINOMIAL, "x", 1, 0, true, LINK_LOGIT), nullptr);
    ASSERT_EQ(state()->nRead, 5u);
    ASSERT_EQ(state()->nUsed, 4);

    Table* info = modelInfo();
    ASSERT_NE(info, nullptr);
    const Cells cells = mh::tableCells(info);
    ASSERT_GE(cells.size(), 3u);
    EXPECT_EQ(cells[0], (std::vector<std::string>{"Response Variable (Events)", "e"}));
    EXPECT_EQ(cells[1], (std::vector<std::string>{"Response Variable (Trials)", "n"}));
    EXPECT_EQ(cells[2], (std::vector<std::string>{"Frequency Variable", "f"}));

    Table* counts = observationCounts();
    ASSERT_NE(counts, nullptr);
    const std::vector<std::string> totals = {"5", "4", "8", "8"};
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Number of Observations Read", "5"}, {"Number of Observations Used", "4"},
        {"Sum of Frequencies Read", "8"},     {"Sum of Frequencies Used", "8"},
        {"Number of Events", "13"},           {"Number of Trials", "31"},
    };
    const Cells got = mh::tableCells(counts);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i][0], rows[i].first);
        EXPECT_EQ(got[i][1], rows[i].second);
        EXPECT_EQ(std::vector<std::string>(got[i].begin() + 2, got[i].end()), totals);
    }
    EXPECT_EQ(width(counts, 0), std::string("Number of Observations Read").size());
}

// The client of the no-data run: the name of every delivered table, with the number
// of journal lines there were when it came.
struct DeliveryLog {
    Journal* journal = nullptr;
    std::vector<std::pair<std::u16string, size_t>> tables;
};

uint32_t logDelivery(void* context, Table* table, Journal*)
{
    auto* log = static_cast<DeliveryLog*>(context);
    log->tables.emplace_back(mh::tableName(table), mh::journalLines(log->journal).size());
    return TABLE_DISP_RELEASE;
}

// With no usable observation the fit shows the model information, then the
// observation counts, then warns that no observation is usable and ends with the
// status of "Invalid or missing data.".
TEST_F(ModelInformationTest, NoUsableObservation)
{
    useData("y,x\nNA,1\nNA,2\nNA,3\n", roles({"y"}));
    DeliveryLog log;
    log.journal = parent;
    options.hostContext = &log;
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    instance->client->deliverTable = logDelivery;
    ASSERT_NE(add(u"m", DIST_NORMAL, design("x"), 1), nullptr);
    ASSERT_NE(finalize(), nullptr);

    EXPECT_EQ(instance->ops->fit(instance), msgStatus(VARNIX_NODATA));
    const auto lines = parentLines();
    size_t warning = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].status == msgStatus(VARNIX_NOUSABLEOBS)) warning = i;
    ASSERT_LT(warning, lines.size());
    EXPECT_EQ(lines[warning].severity, SEV_WARNING);

    std::vector<std::u16string> names;
    for (const auto& [name, linesBefore] : log.tables) {
        names.push_back(name);
        EXPECT_LE(linesBefore, warning) << "a table after the warning";
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), u"ModelInfo");
    EXPECT_EQ(names.back(), u"NObs");
    EXPECT_EQ(state()->nRead, 3u);
    EXPECT_EQ(state()->nUsed, 0);
}

}  // namespace
