// The table helpers the shell uses: creation, the fetch of tables by name and the
// filling of a row with missing values and class levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "catalog/messages.h"
#include "tables/tables.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;

class TablesTest : public IntakeTest {
protected:
    TableColumn* column(Table* t, const char16_t* name, uint32_t type, int64_t width)
    {
        ColumnSpec spec{};
        spec.name = name;
        spec.type = type;
        spec.width = width;
        return t->ops->addColumn(t, &spec, 0);
    }
};

TEST_F(TablesTest, FillMissingCellsAndClassLevels)
{
    mh::DataSourceSpec spec;
    spec.responses = {"y"};
    spec.classVariables = {{"g", "", "", false}, {"h", "", "", false}};
    useData("y,g,h\n1,a,u\n2,b,v\n3,c,u\n", spec);
    options.classLevelLimit = 10;  // the read's class-level list levelizes g and h
    ASSERT_NE(create(), nullptr);
    // Without classification variables nothing happens, even without a table.
    EXPECT_EQ(tabFillMissingCells(instance, nullptr, nullptr, nullptr, 0), 0);

    ModelRecord* m = add(u"m", DIST_NORMAL, design("g*h"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_NE(m->spec.design->effects, nullptr);
    ASSERT_EQ(read(), 0u);
    ASSERT_NE(state()->classVariables, nullptr);
    EXPECT_EQ(tabFillMissingCells(instance, nullptr, nullptr, nullptr, 0), -1);

    Table* t = tabCreateTable(instance, u"Levels", 0);
    ASSERT_NE(t, nullptr);
    TableColumn* g = column(t, u"g", COL_TEXT, 4);
    TableColumn* h = column(t, u"h", COL_TEXT, 4);
    TableColumn* estimate = column(t, u"Estimate", COL_DOUBLE, 8);
    TableColumn* df = column(t, u"DF", COL_INT, 4);
    ASSERT_TRUE(g && h && estimate && df);
    const DesignEffect* effect = m->spec.design->effects->firstEffect;
    while (effect && effect->classCount != 2) effect = effect->next;
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(effect->levelCount, 6);
    effect->classEntries[0]->engineSlot = g;
    effect->classEntries[1]->engineSlot = h;

    auto* row = static_cast<uint8_t*>(t->ops->rowBuffer(t));
    const double value = 1.5;
    std::memcpy(row + estimate->cellOffset, &value, 8);
    const int32_t count = 7;
    std::memcpy(row + df->cellOffset, &count, 4);
    // Level 3 of g*h with g varying slower: g = b, h = v.
    EXPECT_EQ(tabFillMissingCells(instance, m, t, effect, 3), 0);
    t->ops->commitRow(t);
    EXPECT_EQ(tabFillMissingCells(instance, m, t, effect, 99), 0);  // a level the effect has not
    t->ops->commitRow(t);
    const auto cells = mh::tableCells(t);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0][0], "b");
    EXPECT_EQ(cells[0][1], "v");
    EXPECT_EQ(cells[0][2], "_");  // the estimate reset to the dot-underscore missing value
    EXPECT_EQ(cells[1][0], "");
    EXPECT_EQ(cells[1][1], "");
    for (const ClassVariableEntry* const* e = effect->classEntries; e < effect->classEntries + 2; ++e)
        const_cast<ClassVariableEntry*>(*e)->engineSlot = nullptr;
}

// Every table a name gives an id for is found by the name it carries as well, in a
// maximum-likelihood and in a Bayesian run.
TEST_F(TablesTest, EveryTableIsFoundByTheNameItCarries)
{
    const char16_t* const names[] = {
        u"ParameterEstimates", u"PosteriorSample", u"ModelInfo",      u"ClassLevels",   u"ResponseProfile",
        u"NObs",               u"OptInfo",         u"CompInfo",       u"CompDescription", u"CompEvaluation",
        u"CritExtreme",        u"PriorInfo",       u"ConvergenceStatus", u"PostSummaries", u"PostIntervals",
        u"AutoCorr",           u"ESS",             u"MCSE",           u"Geweke",        u"Raftery",
        u"Heidelberger",       u"ParameterMap",    u"FitStatistics",  u"MixingProbs",   u"Hess",
        u"Hessian",            u"Cov",             u"CovI",           u"Corr",
    };
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(tabIdFromName(state(), u"Hessian", 0), msgStatus(VARNIX_Hess_Label));
    BayesOptions bayes{};
    for (BayesOptions* run : std::initializer_list<BayesOptions*>{nullptr, &bayes}) {
        state()->options.bayes = run;
        for (const char16_t* name : names) {
            const uint32_t id = tabIdFromName(state(), name, 0);
            ASSERT_NE(id, 0u) << mh::narrow(name);
            const char16_t* carried = tabTableName(id);
            ASSERT_NE(carried, nullptr) << mh::narrow(name);
            EXPECT_EQ(tabIdFromName(state(), carried, 0), id) << mh::narrow(name);
        }
    }
    state()->options.bayes = nullptr;
}

TEST_F(TablesTest, TemplatesAndNamesOfTables)
{
    struct Case {
        const char16_t* name;
        uint32_t id;
        uint32_t tableTemplate;
    };
    const Case cases[] = {
        {u"FitStatistics", msgStatus(VARNIX_Fit_Label), TPL_FIT},
        {u"Hess", msgStatus(VARNIX_Hess_Label), TPL_HESS},
        {u"Cov", msgStatus(VARNIX_Cov_Label), TPL_COV},
        {u"ModelInfo", msgStatus(VARNIX_MInf_Label), TPL_MINF},
        {u"NoSuchTable", 0, TPL_NONE},
    };
    ASSERT_NE(create(), nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(tabIdFromName(state(), c.name, 0), c.id);
        EXPECT_EQ(tabTemplateOf(c.id, c.name), c.id ? c.tableTemplate : TPL_NONE);
    }
    EXPECT_EQ(tabTemplateOf(0, u"ParameterEstimates"), TPL_PARM);
    EXPECT_EQ(tabTemplateOf(msgStatus(VARNIX_Gelman_Label), nullptr), TPL_NONE);
    BayesOptions bayes{};
    state()->options.bayes = &bayes;
    EXPECT_EQ(tabIdFromName(state(), u"Cov", 0), msgStatus(VARNIX_PostCov_Label));
    state()->options.bayes = nullptr;

    Table* gelman = tabCreateTable(instance, u"Gelman", msgStatus(VARNIX_Gelman_Label));
    ASSERT_NE(gelman, nullptr);
    EXPECT_EQ(mh::tableTitle(gelman), u"Gelman-Rubin Diagnostics");
    EXPECT_EQ(gelman->tableTemplate, TPL_NONE);

    // Fetching by name: a found table, its release, and the best-fit alias without a best fit.
    EXPECT_EQ(instance->ops->getTable(instance, u"Gelman", 0, 0, 0), gelman);
    EXPECT_EQ(instance->ops->getTable(instance, u"PostSummariesBestFit", 0, 0, 0), nullptr);
    EXPECT_EQ(instance->ops->getTable(instance, u"Gelman", 6, 0, 1), nullptr);  // released
    EXPECT_EQ(instance->ops->getTable(instance, u"GelmanXYZ", 6, 0, 0), nullptr);
}

// A title whose catalog text takes arguments is not formatted without them: the
// table takes the text the caller formatted into the buffer, or none.
TEST_F(TablesTest, TitleWithArgumentsComesFromTheCaller)
{
    ASSERT_NE(create(), nullptr);
    const std::u16string own = u"Parameter Estimates for Normal Model";
    std::copy(own.begin(), own.end(), state()->textBuffer);
    state()->textLength = static_cast<int64_t>(own.size());
    Table* titled = tabCreateTable(instance, u"Titled", msgStatus(VARNIX_Parm_Label));
    ASSERT_NE(titled, nullptr);
    EXPECT_EQ(mh::tableTitle(titled), own);

    state()->textLength = 0;
    Table* untitled = tabCreateTable(instance, u"Untitled", msgStatus(VARNIX_Parm_Label));
    ASSERT_NE(untitled, nullptr);
    EXPECT_EQ(mh::tableTitle(untitled), u"");
}

// The descriptive tables of a run have their builders.
TEST_F(TablesTest, ModelInformationAndCountsAreDispatched)
{
    for (uint32_t message : {VARNIX_MInf_Label, VARNIX_Nobs_Label})
        EXPECT_NE(tabBuilderOf(msgStatus(message)), tabNotAvailable) << message;
}

}  // namespace
