// The "PosteriorSample" table over the sample store of a real chain: its columns with
// and without the LogPrior column, its rows (the store's), the label of a fixed
// position under the parameter index map, the one table a second request finds, the
// table a second fit's request reads, and generic columns bounded by the store's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "catalog/messages.h"
#include "engine/analysis_steps.h"
#include "engine/fit_result.h"
#include "minihost/minihost.h"
#include "tests/bayes/posterior_fixture.h"

namespace {

using posttest::PosteriorTest;

std::string ascii(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text) out += static_cast<char>(*text);
    return out;
}

class SampleTableTest : public PosteriorTest {
protected:
    // Iteration, LogPrior when kept, LogLike and LogPost, then Parm_1 .. Parm_n.
    static std::vector<std::string> namesOf(bool logPrior, int32_t n)
    {
        std::vector<std::string> names{"Iteration"};
        if (logPrior) names.push_back("LogPrior");
        names.insert(names.end(), {"LogLike", "LogPost"});
        for (int32_t j = 1; j <= n; ++j) names.push_back("Parm_" + std::to_string(j));
        return names;
    }
    static std::vector<std::string> leadingLabels(bool logPrior)
    {
        std::vector<std::string> labels{"Iteration"};
        if (logPrior) labels.push_back("Log Prior Density");
        labels.insert(labels.end(), {"Log Likelihood", "Log Posterior Density"});
        return labels;
    }
    // The table's rows are the state's store's.
    void expectStoredRows(Table* table) const
    {
        const auto stored = rows();
        const auto values = mh::tableValues(table);
        ASSERT_EQ(values.size(), stored.size());
        for (size_t r = 0; r < stored.size(); ++r) {
            ASSERT_EQ(values[r].size(), stored[r].size());
            for (size_t c = 0; c < stored[r].size(); ++c) {
                if (values[r][c].kind != mh::TableCell::Kind::Number) continue;
                EXPECT_EQ(values[r][c].number, stored[r][c]) << r << ", " << c;
            }
        }
    }
    std::string descriptorLabel(int32_t e) const
    {
        const ThreadWorkspace* ws = state()->workers[0]->workspace;
        for (int32_t i = 0; i < ws->parameterCount; ++i)
            if (ws->parameterInfo[i].number == e) return ascii(ws->parameterInfo[i].label);
        return "";
    }
};

// The columns with and without the LogPrior column, labelled from the catalog and by
// the parameters' labels; the rows are the store's.
TEST_F(SampleTableTest, ColumnsFollowTheLogPriorAndTheParameters)
{
    for (const uint8_t logPrior : {0, 1}) {
        SCOPED_TRACE(logPrior ? "with LogPrior" : "without LogPrior");
        diagnostics.logPriorColumn = logPrior;
        ASSERT_TRUE(sampled(2));
        const int32_t p = state()->fitVector->parameterCount;
        Table* table = bayPosteriorSampleTable(instance);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableName(table), u"PosteriorSample");
        EXPECT_EQ(mh::tableTitle(table), u"Posterior Sample");
        EXPECT_EQ(table->tableTemplate, uint32_t{TPL_POST_SAMPLE});
        EXPECT_EQ(mh::tableColumnNames(table), namesOf(logPrior, p));
        std::vector<std::string> labels = leadingLabels(logPrior);
        for (int32_t e = 0; e < p; ++e) labels.push_back(descriptorLabel(e));
        EXPECT_EQ(mh::tableHeaders(table), labels);

        expectStoredRows(table);
        drop();
    }
}

// Under the parameter index map a fixed position has a column, labelled with its
// class level; the estimated positions carry their parameters' labels.
TEST_F(SampleTableTest, AFixedPositionIsLabelledWithItsLevel)
{
    bayes.useParameterMap = 1;
    ASSERT_TRUE(sampled(1, "g"));
    const ParameterIndexMap* map = state()->parameterIndexMap;
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->estimatedIndex, nullptr);
    Table* table = bayPosteriorSampleTable(instance);
    ASSERT_NE(table, nullptr);
    const auto headers = mh::tableHeaders(table);
    ASSERT_EQ(headers.size(), 3u + static_cast<size_t>(map->count));
    EXPECT_EQ(mh::tableColumnNames(table), namesOf(false, map->count));
    int fixed = 0;
    for (int32_t j = 0; j < map->count; ++j) {
        const int32_t e = map->estimatedIndex[j];
        if (e >= 0) {
            EXPECT_EQ(headers[3 + static_cast<size_t>(j)], descriptorLabel(e)) << j;
        } else {
            EXPECT_EQ(headers[3 + static_cast<size_t>(j)], "g c") << j;
            ++fixed;
        }
    }
    EXPECT_EQ(fixed, 1);
}

// A second request gives the table of the first; the set holds one such table.
TEST_F(SampleTableTest, AskedTwiceGivesTheSameTable)
{
    ASSERT_TRUE(sampled(2));
    Table* first = bayPosteriorSampleTable(instance);
    ASSERT_NE(first, nullptr);
    const auto headers = mh::tableHeaders(first);
    EXPECT_EQ(bayPosteriorSampleTable(instance), first);
    TableSet* set = state()->tableSet;
    EXPECT_EQ(set->ops->findTable(set, u"PosteriorSample", 0, 1), nullptr);
    EXPECT_EQ(mh::tableHeaders(first), headers);
}

// A second fit of the instance replaces the store's handle: a later request reads the
// new chain's rows, not the released handle's.
TEST_F(SampleTableTest, ASecondFitIsReadFromItsOwnHandle)
{
    ASSERT_TRUE(sampled(2));
    ASSERT_NE(bayPosteriorSampleTable(instance), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_BAYES), 0u);
    ASSERT_EQ(engSetupBayes(instance), 0u);
    ASSERT_EQ(bayGibbsSample(instance), 0u);
    Table* table = bayPosteriorSampleTable(instance);
    ASSERT_NE(table, nullptr);
    expectStoredRows(table);
}

// Releasing the Bayesian state (a reset, a destroy) takes the table over its store out
// of the set with the store, so that no later request finds a table over freed rows.
TEST_F(SampleTableTest, ReleasingTheStateTakesTheTableOutOfTheSet)
{
    ASSERT_TRUE(sampled(2));
    ASSERT_NE(bayPosteriorSampleTable(instance), nullptr);
    TableSet* set = state()->tableSet;
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(bayPrepareState(instance, 1), 0u);
    EXPECT_EQ(set->ops->findTable(set, u"PosteriorSample", 0, 0), nullptr);
}

// Generic labels (by groups over varying component counts) take at least the most
// parameters of any fit, but no column beyond the store's rows.
TEST_F(SampleTableTest, GenericColumnsStayWithinTheStoredRows)
{
    options.flags |= OPT_BY_GROUPS;
    ASSERT_TRUE(sampled(1));
    const int32_t p = state()->fitVector->parameterCount;
    FitResult larger{};
    larger.parameterCount = p + 4;
    state()->fitResultsHead = state()->fitResultsTail = &larger;
    state()->componentCountVaries = 1;
    Table* table = bayPosteriorSampleTable(instance);
    state()->componentCountVaries = 0;
    state()->fitResultsHead = state()->fitResultsTail = nullptr;
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> names = namesOf(false, p);
    EXPECT_EQ(mh::tableColumnNames(table), names);
    EXPECT_EQ(mh::tableHeaders(table), names.size() > 3 ? [&] {
        std::vector<std::string> labels = leadingLabels(false);
        labels.insert(labels.end(), names.begin() + 3, names.end());
        return labels;
    }() : names);
    const auto notes = messages();
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        std::make_pair(int32_t{SEV_NOTE}, msgStatus(VARNIX_BAYES_BYGROUPNOLBL))),
              notes.end());
    for (const auto& row : mh::tableValues(table)) EXPECT_EQ(row.size(), names.size());
}

// Asked before any sample exists, the table runs the analysis first: a failing
// analysis gives no table, one that leaves no sample reports that none could be had,
// and one that samples gives the table over its sample.
Status g_analysisStatus = 0;
bool g_analysisSamples = false;
Status scriptedAnalysis(EngineInstance* instance)
{
    if (g_analysisStatus != 0 || !g_analysisSamples) return g_analysisStatus;
    if (engSetupFit(instance, FIT_SETUP_BAYES) != 0 || engSetupBayes(instance) != 0) return HOST_NOT_AVAILABLE;
    return bayGibbsSample(instance);
}

TEST_F(SampleTableTest, AskedBeforeASampleRunsTheAnalysis)
{
    const AnalysisSteps registered = engAnalysisSteps();
    AnalysisSteps scripted = registered;
    scripted.runBayesAnalysis = scriptedAnalysis;
    const struct {
        const char* what;
        Status status;
        bool samples, table, reported;
    } cases[] = {
        {"a failing analysis", 0x8ABC0010u, false, false, false},
        {"an analysis without a sample", 0, false, false, true},
        {"an analysis that samples", 0, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_analysisStatus = c.status;
        g_analysisSamples = c.samples;
        ASSERT_TRUE(prepare(posttest::mixtureCsv(30), fittest::roles({"y"}), DIST_NORMAL, "x", 2));
        ASSERT_EQ(bayesState()->sampleHandle, nullptr);
        // The data are prepared through the fit operation, which runs the registered
        // driver; the scripted one stands in only for the table's request.
        engRegisterAnalysisSteps(&scripted);
        const size_t earlier = messages().size();
        Table* table = bayPosteriorSampleTable(instance);
        engRegisterAnalysisSteps(&registered);
        EXPECT_EQ(table != nullptr, c.table);
        const auto all = messages();
        const std::vector<std::pair<int32_t, Status>> reported(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end());
        const auto error = std::make_pair(int32_t{SEV_ERROR}, msgStatus(VARNIX_NOPOSTERIORSAMPLE));
        EXPECT_EQ(std::find(reported.begin(), reported.end(), error) != reported.end(), c.reported);
        if (table) {
            EXPECT_EQ(mh::tableValues(table).size(), rows().size());
        }
        drop();
    }
}

// Without the Bayesian options there is no table.
TEST_F(SampleTableTest, NoTableWithoutTheBayesianOptions)
{
    ASSERT_TRUE(sampled(1));
    BayesOptions* given = state()->options.bayes;
    state()->options.bayes = nullptr;
    EXPECT_EQ(bayPosteriorSampleTable(instance), nullptr);
    state()->options.bayes = given;
}

}  // namespace
