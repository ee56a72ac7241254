// The parameter positions of a fit set up over CSV data: the index map against
// hand-listed indexes, and the leading cells of the parameter-map rows (model,
// label, component, parameter, effect, classification levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/executor.h"
#include "engine/kernel_access.h"
#include "estimation/fit.h"
#include "tables/tables.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;
using Cells = std::vector<std::vector<std::string>>;

const char kSexCsv[] = "y,Sex\n1.2,F\n2.9,M\n1.4,F\n3.3,M\n0.8,F\n2.5,M\n1.9,F\n3.1,M\n";
const char kRegressionCsv[] =
    "y,x1,x2\n1.0,0.5,2\n2.2,1.5,1\n2.9,2.5,4\n4.1,3.5,3\n5.2,4.5,6\n5.8,5.5,5\n7.1,6.5,8\n8.3,7.5,7\n";
const char kCountsCsv[] = "y,x\n0,1\n3,2\n1,3\n6,4\n2,5\n9,6\n";

class ParameterRowsTest : public FitTest {
protected:
    void TearDown() override
    {
        if (pool) pool->release(pool);
        if (instance) state()->options.bayes = savedBayes;
        FitTest::TearDown();
    }

    Pool* newPool()
    {
        if (pool) return pool;
        PoolSpec spec{};
        KernelOps* kernel = engKernel();
        return pool = kernel->createPool(kernel, &spec, nullptr, "parameter rows test");
    }

    // A parameter map table: the leading columns and the "Name" value column, rows
    // written from the table-mode index map.
    Table* mapTable(uint32_t titleId, const char16_t* name = u"ParameterMap")
    {
        Table* table = tabCreateTable(instance, name, msgStatus(titleId));
        if (!table) return nullptr;
        TableColumn* parameter = nullptr;
        uint8_t classes = 0;
        EXPECT_EQ(tabAddLeadingColumns(table, &parameter, &classes), 0u);
        if (!parameter) return nullptr;
        TableColumn* value = tabAddColumn(instance, table, u"Name", 0, COL_TEXT, 12);
        const ParameterIndexMap* map = tabBuildParameterMap(instance, newPool(), 0);
        EXPECT_NE(map, nullptr);
        if (!map || !value) return nullptr;
        tabWriteParameterRows(instance, table, parameter, value, map->estimatedIndex, classes);
        return table;
    }

    // Numbers every position, as a Bayesian run with the index-map flag does, so that
    // not estimable columns get rows too.
    void numberEveryPosition()
    {
        savedBayes = state()->options.bayes;
        bayes = BayesOptions{};
        bayes.useParameterMap = 1;
        state()->options.bayes = &bayes;
    }

    Pool* pool = nullptr;
    BayesOptions bayes{};
    BayesOptions* savedBayes = nullptr;
};

std::vector<int32_t> indexes(const ParameterIndexMap* map)
{
    return map->estimatedIndex ? std::vector<int32_t>(map->estimatedIndex, map->estimatedIndex + map->count)
                               : std::vector<int32_t>();
}

// A two-component normal regression on two covariates, and the default probability
// model last: three means per component, two variances, one mixing parameter.
TEST_F(ParameterRowsTest, NormalRegressionTwoComponents)
{
    ASSERT_NE(prepare(kRegressionCsv, roles({"y"}), DIST_NORMAL, "x1 x2", 2), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ASSERT_EQ(parameterCount(), 9);

    // Every model is of full rank: the table mode leaves the identity to the caller.
    const ParameterIndexMap* map = tabBuildParameterMap(instance, newPool(), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 9);
    EXPECT_EQ(map->estimatedIndex, nullptr);
    EXPECT_EQ(map->effect, nullptr);

    Table* table = mapTable(VARNIX_ParmMap_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->tableTemplate, TPL_PARMMAP);
    EXPECT_EQ(mh::tableTitle(table), u"Parameter Mapping for Posterior Output Data Set");
    EXPECT_EQ(mh::tableHeaders(table),
              (std::vector<std::string>{"Model Statement Number", "Model Label", "Component Number", "Parameter",
                                        "Effect", "Name"}));
    const Cells expected = {
        {"1", "Normal", "1", "Intercept", "Intercept", "Parm_1"},
        {"1", "Normal", "1", "x1", "x1", "Parm_2"},
        {"1", "Normal", "1", "x2", "x2", "Parm_3"},
        {"1", "Normal", "2", "Intercept", "Intercept", "Parm_4"},
        {"1", "Normal", "2", "x1", "x1", "Parm_5"},
        {"1", "Normal", "2", "x2", "x2", "Parm_6"},
        {"1", "Normal", "1", "Variance", "Variance", "Parm_7"},
        {"1", "Normal", "2", "Variance", "Variance", "Parm_8"},
        {"2", "Probability Model", "1", "Probability", "Intercept", "Parm_9"},
    };
    EXPECT_EQ(mh::tableCells(table), expected);
}

// A Poisson mixture has no scale rows; the full map describes each position.
TEST_F(ParameterRowsTest, PoissonMixtureFullMap)
{
    ASSERT_NE(prepare(kCountsCsv, roles({"y"}), DIST_POISSON, "x", 2, 0, true, LINK_LOG), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ASSERT_EQ(parameterCount(), 5);

    const ParameterIndexMap* map = tabBuildParameterMap(instance, newPool(), 1);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->count, 5);
    EXPECT_EQ(map->estimatedIndex, nullptr);
    ModelRecord* poisson = state()->modelsHead;
    ModelRecord* probability = state()->probabilityModel;
    ASSERT_NE(probability, nullptr);
    const DesignEffect* intercept = poisson->spec.design->effects->firstEffect;
    const DesignEffect* x = intercept->next;
    const DesignEffect* mixing = probability->spec.design->effects->firstEffect;
    const DesignEffect* effects[] = {intercept, x, intercept, x, mixing};
    const ModelRecord* models[] = {poisson, poisson, poisson, poisson, probability};
    for (int32_t p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(map->estimableColumn[p], 1);
        EXPECT_EQ(map->levelIndex[p], 0);
        EXPECT_EQ(map->effect[p], effects[p]);
        EXPECT_EQ(map->model[p], models[p]);
    }

    Table* table = mapTable(VARNIX_ParmMap_Label);
    ASSERT_NE(table, nullptr);
    const Cells expected = {
        {"1", "Poisson", "1", "Intercept", "Intercept", "Parm_1"},
        {"1", "Poisson", "1", "x", "x", "Parm_2"},
        {"1", "Poisson", "2", "Intercept", "Intercept", "Parm_3"},
        {"1", "Poisson", "2", "x", "x", "Parm_4"},
        {"2", "Probability Model", "1", "Probability", "Intercept", "Parm_5"},
    };
    EXPECT_EQ(mh::tableCells(table), expected);
}

class ClassEffectTest : public ParameterRowsTest {
protected:
    // Intercept and the two-level effect Sex (reference M, whose column the sweep
    // finds not estimable), K = 2.
    void SetUp() override
    {
        ParameterRowsTest::SetUp();
        ASSERT_NE(prepare(kSexCsv, roles({"y"}, {{"Sex", "", "", false}}), DIST_NORMAL, "Sex", 2), nullptr);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(parameterCount(), 7);
    }
};

TEST_F(ClassEffectTest, MapSkipsTheColumnsThatAreNotEstimable)
{
    // Positions: Intercept, Sex F, Sex M of each component, two variances, the
    // probability model's intercept.
    const ParameterIndexMap* map = tabBuildParameterMap(instance, newPool(), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(indexes(map), (std::vector<int32_t>{0, 1, -1, 2, 3, -1, 4, 5, 6}));
    EXPECT_EQ(map->levelIndex, nullptr);

    const ParameterIndexMap* full = tabBuildParameterMap(instance, pool, 1);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(indexes(full), indexes(map));
    const uint8_t estimable[] = {1, 1, 0, 1, 1, 0, 0, 0, 1};
    const int32_t levels[] = {0, 0, 1, 0, 0, 1, 0, 0, 0};
    const DesignEffect* intercept = state()->modelsHead->spec.design->effects->firstEffect;
    const DesignEffect* sex = intercept->next;
    const DesignEffect* effects[] = {intercept, sex, sex, intercept, sex, sex, nullptr, nullptr,
                                     state()->probabilityModel->spec.design->effects->firstEffect};
    for (int32_t p = 0; p < 9; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(full->estimableColumn[p], estimable[p]);
        EXPECT_EQ(full->levelIndex[p], levels[p]);
        EXPECT_EQ(full->effect[p], effects[p]);
    }
}

// The rows of the map, with a column for the classification variable. The not
// estimable Sex M columns get no row, yet the rows after them still show their own
// effect and level. With every position numbered (a Bayesian run with the index-map
// flag) they have rows too: no descriptor, so the Parameter cell is the level label;
// and the mixing row of constant mixing says "Probability" in the Effect column.
// Each allocation of the full map failing in turn gives no map: the map record and
// its five arrays.
TEST_F(ClassEffectTest, FailedAllocationGivesNoMap)
{
    Pool* maps = newPool();
    for (int64_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        mh::failNthAllocation(n);
        EXPECT_EQ(tabBuildParameterMap(instance, maps, 1), nullptr);
    }
    mh::failNthAllocation(0);
    EXPECT_NE(tabBuildParameterMap(instance, maps, 1), nullptr);
}

// A column the table service refuses (columns come before rows) fails the leading
// columns with the status of message 1; the caller gives the table up.
TEST_F(ClassEffectTest, RefusedColumnFailsTheLeadingColumns)
{
    Table* table = tabCreateTable(instance, u"ParameterMap", msgStatus(VARNIX_ParmMap_Label));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(tabAddColumn(instance, table, u"First", 0, COL_INT, 4), nullptr);
    ASSERT_NE(table->ops->rowBuffer(table), nullptr);
    TableColumn* parameter = nullptr;
    uint8_t classes = 1;
    EXPECT_EQ(tabAddLeadingColumns(table, &parameter, &classes), msgStatus(VARNIX_NOMEMORY));
    EXPECT_EQ(parameter, nullptr);
    EXPECT_EQ(classes, 0);
    EXPECT_EQ(tabGiveUp(instance, &table), nullptr);
}

TEST_F(ClassEffectTest, ClassColumnShowsTheLevels)
{
    struct Position {
        std::vector<std::string> cells;  // all but the name
        bool estimable;
    };
    const Position positions[] = {
        {{"1", "Normal", "1", "Intercept", "Intercept", ""}, true},
        {{"1", "Normal", "1", "Sex F", "Sex", "F"}, true},
        {{"1", "Normal", "1", "Sex M", "Sex", "M"}, false},
        {{"1", "Normal", "2", "Intercept", "Intercept", ""}, true},
        {{"1", "Normal", "2", "Sex F", "Sex", "F"}, true},
        {{"1", "Normal", "2", "Sex M", "Sex", "M"}, false},
        {{"1", "Normal", "1", "Variance", "Variance", ""}, true},
        {{"1", "Normal", "2", "Variance", "Variance", ""}, true},
        {{"2", "Probability Model", "1", "Probability", "Intercept", ""}, true},
    };
    for (const bool numbered : {false, true}) {
        SCOPED_TRACE(numbered);
        if (numbered) numberEveryPosition();
        Table* table = mapTable(VARNIX_ParmMap_Label);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableHeaders(table),
                  (std::vector<std::string>{"Model Statement Number", "Model Label", "Component Number", "Parameter",
                                            "Effect", "Sex", "Name"}));
        Cells expected;
        for (const Position& p : positions) {
            if (!p.estimable && !numbered) continue;
            expected.push_back(p.cells);
            expected.back().push_back("Parm_" + std::to_string(expected.size()));
        }
        if (numbered) expected.back()[4] = "Probability";
        EXPECT_EQ(mh::tableCells(table), expected);
    }
}

// The random-start map names the parameters as the convergence table's columns and
// carries the response number, missing in the rows that have no response category.
TEST_F(ClassEffectTest, RandomStartMapCarriesTheResponse)
{
    Table* table = mapTable(VARNIX_ParmMapRS_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->tableTemplate, TPL_PARMMAPRS);
    EXPECT_EQ(mh::tableHeaders(table),
              (std::vector<std::string>{"Model Statement Number", "Model Label", "Component Number",
                                        "Response Number", "Parameter", "Effect", "Sex", "Name"}));
    const Cells cells = mh::tableCells(table);
    ASSERT_EQ(cells.size(), 7u);
    EXPECT_EQ(cells[0], (std::vector<std::string>{"1", "Normal", "1", "1", "Intercept", "Intercept", "", "Parm_1"}));
    // Scale rows and the probability model's rows have no response category.
    EXPECT_EQ(cells[4], (std::vector<std::string>{"1", "Normal", "1", ".", "Variance", "Variance", "", "Parm_5"}));
    EXPECT_EQ(cells[6][3], ".");
    EXPECT_EQ(cells[6][7], "Parm_7");
}

// With classification columns the row is reset before the leading cells are
// written, so the model, parameter and effect cells stay, and so does a value cell
// set after them; a scale row gets its Effect text and a blank class cell.
TEST_F(ClassEffectTest, LeadingCellsSurviveTheRowReset)
{
    Table* table = tabCreateTable(instance, u"ParameterMap", msgStatus(VARNIX_ParmMap_Label));
    ASSERT_NE(table, nullptr);
    TableColumn* parameter = nullptr;
    uint8_t classes = 0;
    ASSERT_EQ(tabAddLeadingColumns(table, &parameter, &classes), 0u);
    ASSERT_EQ(classes, 1);
    TableColumn* value = tabAddColumn(instance, table, u"Value", 0, COL_DOUBLE, 8);
    ASSERT_NE(value, nullptr);

    ModelRecord* model = state()->modelsHead;
    const DesignEffect* sex = model->spec.design->effects->firstEffect->next;
    ParameterRowCursor cursor{};
    cursor.model = model;
    cursor.component = 2;
    cursor.parameterColumn = parameter;
    cursor.effectColumn = parameter->next;
    cursor.classColumns = classes;
    cursor.effect = sex;
    cursor.levelIndex = -1;
    cursor.positionInBlock = 1;  // the first column of Sex
    cursor.advance = 1;
    const double kept = 4.25;
    tabWriteLeadingCells(instance, table, &cursor);
    value->ops->setValues(value, &kept, 1);
    table->ops->commitRow(table);
    EXPECT_EQ(cursor.levelIndex, 0);
    EXPECT_EQ(cursor.advance, 0);

    // A scale row: its Effect text by the distribution, the class cell blank.
    cursor.effect = nullptr;
    cursor.component = 1;
    tabWriteLeadingCells(instance, table, &cursor);
    table->ops->commitRow(table);
    const Cells expected = {
        {"1", "Normal", "2", "Sex F", "Sex", "F", "4.25"},
        {"1", "Normal", "1", "", "Variance", "", "_"},
    };
    EXPECT_EQ(mh::tableCells(table), expected);
}

// Two response models of two components each: the components number 1, 2 for the
// first model and 3, 4 for the second; the probability model's rows 1 .. K - 1.
class TwoModelsTest : public ParameterRowsTest {
protected:
    void SetUp() override
    {
        ParameterRowsTest::SetUp();
        useData("y,x\n1.0,0.5\n2.0,1.5\n3.5,2.5\n4.0,3.5\n5.5,4.5\n6.0,5.5\n", roles({"y"}));
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
        ASSERT_NE(add(u"first", DIST_NORMAL, design("x"), 2), nullptr);
        ModelSpec second = modelSpec(u"second", DIST_GAMMA, design("", true), 2);
        second.link = LINK_LOG;
        ASSERT_NE(add(second), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(prepareData(), 0u);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    }
};

TEST_F(TwoModelsTest, ComponentsRunOverTheResponseModels)
{
    // first: 2 x (Intercept, x) + 2 variances; second: 2 x Intercept + 2 scales;
    // probability model: K - 1 = 3 intercepts.
    ASSERT_EQ(parameterCount(), 6 + 4 + 3);
    Table* table = mapTable(VARNIX_ParmMap_Label);
    ASSERT_NE(table, nullptr);
    std::vector<std::string> components, effects;
    for (const auto& row : mh::tableCells(table)) {
        components.push_back(row[2]);
        effects.push_back(row[4]);
    }
    EXPECT_EQ(components, (std::vector<std::string>{"1", "1", "2", "2", "1", "2", "3", "4", "3", "4", "1", "2", "3"}));
    EXPECT_EQ(effects, (std::vector<std::string>{"Intercept", "x", "Intercept", "x", "Variance", "Variance",
                                                 "Intercept", "Intercept", "Shape", "Shape", "Intercept",
                                                 "Intercept", "Intercept"}));
}

// A multinomial response of four count variables has three category sets per
// component. With shared means (a Dirichlet-multinomial model, whose scales keep
// the components apart) only the first component's three sets have rows, and the
// scale and mixing rows after them stay aligned with their parameters.
TEST_F(ParameterRowsTest, MultinomialCategorySets)
{
    const std::string csv = "a,b,c,d,x\n3,1,2,4,0.5\n0,2,5,1,1.5\n4,4,1,0,2.5\n2,0,3,3,3.5\n1,5,2,2,4.5\n";
    struct Case {
        uint32_t dist;
        bool shared;
    };
    for (const Case c : {Case{DIST_MULTINOMIAL, false}, Case{DIST_DIRICHLET_MULTINOMIAL, true}}) {
        SCOPED_TRACE(c.dist);
        ASSERT_NE(prepare(csv, roles({"a", "b", "c", "d"}), c.dist, "x", 2, c.shared ? MODEL_SHARED_MEANS : 0, true,
                          LINK_GENERALIZED_LOGIT),
                  nullptr);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(state()->modelsHead->currentComponents, 2);
        const bool scales = c.dist == DIST_DIRICHLET_MULTINOMIAL;
        const int32_t positions = (c.shared ? 1 : 2) * 3 * 2 + (scales ? 2 : 0) + 1;
        ASSERT_EQ(parameterCount(), positions);
        const ParameterIndexMap* map = tabBuildParameterMap(instance, newPool(), 0);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->count, positions);

        Table* table = mapTable(VARNIX_ParmMapRS_Label);
        ASSERT_NE(table, nullptr);
        std::vector<std::string> rows;
        for (const auto& row : mh::tableCells(table)) rows.push_back(row[2] + "/" + row[3] + " " + row[5] + " " + row.back());
        std::vector<std::string> expected;
        int32_t name = 1;
        for (int32_t k = 1; k <= (c.shared ? 1 : 2); ++k)
            for (int32_t r = 1; r <= 3; ++r)
                for (const char* effect : {"Intercept", "x"})
                    expected.push_back(std::to_string(k) + "/" + std::to_string(r) + " " + effect + " Parm_" +
                                       std::to_string(name++));
        for (int32_t k = 1; scales && k <= 2; ++k)
            expected.push_back(std::to_string(k) + "/. Precision Parm_" + std::to_string(name++));
        expected.push_back("1/. Intercept Parm_" + std::to_string(name));
        EXPECT_EQ(rows, expected);
        destroy();
        pool->release(pool);
        pool = nullptr;
    }
}

// A classification variable used by two models has one column; the second model's
// rows fill it through the first model's entry.
TEST_F(ParameterRowsTest, ClassVariableOfTwoModelsHasOneColumn)
{
    useData(kSexCsv, roles({"y"}, {{"Sex", "", "", false}}));
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(u"first", DIST_NORMAL, design("Sex"), 1), nullptr);
    ASSERT_NE(add(u"second", DIST_NORMAL, design("Sex", false), 1), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(prepareData(), 0u);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);

    numberEveryPosition();
    Table* table = mapTable(VARNIX_ParmMap_Label);
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> headers = mh::tableHeaders(table);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "Sex"), 1);
    std::vector<std::string> levels;
    for (const auto& row : mh::tableCells(table)) levels.push_back(row[2] + ":" + row[4] + ":" + row[5]);
    // first: Intercept, Sex F, Sex M, Variance; second (no intercept): Sex F, Sex M,
    // Variance; then the mixing parameter.
    EXPECT_EQ(levels, (std::vector<std::string>{"1:Intercept:", "1:Sex:F", "1:Sex:M", "1:Variance:", "2:Sex:F",
                                                "2:Sex:M", "2:Variance:", "1:Probability:"}));
}

}  // namespace
