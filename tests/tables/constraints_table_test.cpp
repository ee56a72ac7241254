// The Constraints table of a fit set up with restrictions, cell by cell against the
// texts the rules give for each row (written out here): labels, the terms of each
// component with their signs and coefficients, operators and right-hand sides as the
// host gave them, and the optimizer's active flags at points where a restriction
// binds or not; the structural rows of an effect held equal; the refusals; and a fit
// through the fit operation whose binding inequality is active and whose other is not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/scale.h"
#include "estimation/constraints.h"
#include "host/constraint.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/tables/estimates_view.h"
#include "tests/tables/recording_client.h"

namespace {

using tabtest::TableView;
using Cells = std::vector<std::vector<std::string>>;

constexpr int32_t kScale = -1;  // the effect index of a scale term

// A term: the effect at `effect` in the design's list (kScale: the scale parameter).
struct TermDef {
    int32_t effect;
    int32_t component;
    double coefficient;
};

// y on x1 over 12 rows.
std::string lineCsv()
{
    std::vector<fittest::Row> rows;
    for (int i = 0; i < 12; ++i) {
        const double x = 0.5 * i;
        rows.push_back({1.0 + 0.8 * x + 0.4 * std::sin(1.7 * i), x, 0.0});
    }
    return fittest::csvOf(rows);
}

class ConstraintsTableTest : public fittest::FitTest {
protected:
    // One normal model "m" of K components on `effects`, holding the effects at the
    // indexes `equal` equal across its components; the data prepared up to the driver.
    ModelRecord* prepareModel(const std::string& effects, int32_t K, std::vector<int32_t> equal = {},
                              const std::string& csv = lineCsv())
    {
        useData(csv, fittest::roles({"y"}));
        options.optimization = &optimization;
        if (!create()) return nullptr;
        ModelSpec m = modelSpec(u"m", DIST_NORMAL, design(effects), K);
        equalEffects = std::move(equal);
        if (!equalEffects.empty()) {
            m.equalEffects = equalEffects.data();
            m.equalEffectCount = static_cast<int32_t>(equalEffects.size());
        }
        model = add(m);
        if (!model || !finalize()) return nullptr;
        EXPECT_EQ(prepareData(), 0u);
        return model;
    }

    DesignEffect* effectAt(int32_t index) const
    {
        if (index == kScale) return nullptr;
        DesignEffect* e = model->spec.design->effects->firstEffect;
        for (int32_t i = 0; e && i < index; ++i) e = e->next;
        return e;
    }

    void restrictBy(const std::vector<TermDef>& defs, int32_t op, double rhs, const char* label = nullptr,
                    int32_t id = 1)
    {
        std::vector<ConstraintTerm> terms(defs.size());
        for (size_t i = 0; i < defs.size(); ++i)
            terms[i] = ConstraintTerm{model, effectAt(defs[i].effect), defs[i].component, 0, defs[i].coefficient,
                                      i + 1 < defs.size() ? &terms[i + 1] : nullptr};
        LinearConstraint c{const_cast<char*>(label), label ? static_cast<int32_t>(std::strlen(label)) : 0, id, op, 0,
                           rhs, terms.data()};
        ASSERT_EQ(instance->ops->restrict(instance, &c, 0), 0u);
    }

    // The fit set up for optimization with the parameters at these data-scale values.
    void setUpAt(const std::vector<double>& values)
    {
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(static_cast<size_t>(parameterCount()), values.size());
        engSwitchParameterScale(state(), 0);
        std::copy(values.begin(), values.end(), fitVector()->values);
        engSwitchParameterScale(state(), state()->standardizationMode);
    }

    Table* build()
    {
        TableRequest r{};
        r.tableId = msgStatus(VARNIX_Constr_Label);
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // The cells of a built table, with its name, title and headers checked.
    static Cells cellsOf(Table* t, const std::vector<std::string>& headers)
    {
        EXPECT_EQ(mh::tableName(t), u"Constraints");
        EXPECT_EQ(mh::tableTitle(t), u"Linear Constraints at Solution");
        EXPECT_EQ(t->tableTemplate, TPL_CONSTR);
        EXPECT_EQ(mh::tableHeaders(t), headers);
        return mh::tableCells(t);
    }

    // The raw characters of a text cell, trailing blanks included.
    static std::string rawText(Table* t, int32_t row, const std::string& header)
    {
        const std::vector<std::string> headers = mh::tableHeaders(t);
        TableColumn* c = t->firstColumn;
        for (size_t i = 0; c && headers[i] != header; ++i) c = c->next;
        if (!c) return {};
        const auto* cells = static_cast<const char*>(t->ops->rowAt(t, row + 1, 0));
        return std::string(cells + c->cellOffset, c->width);
    }

    ModelRecord* model = nullptr;
    std::vector<int32_t> equalEffects;
};

// Restrictions on intercept (0.7), slope (0.7) and variance (1.25) of one component,
// one row each: the equality first, then the inequalities in their order.
TEST_F(ConstraintsTableTest, OneRowPerRestriction)
{
    ASSERT_NE(prepareModel("x1", 1), nullptr);
    restrictBy({{0, 0, 1.0}, {1, 0, -1.0}}, CON_EQ, 0.0, "c1");   // theta1 - theta2 = 0
    restrictBy({{0, 0, 2.0}}, CON_LE, 3.0);                       // 2 theta1 <= 3, kept as -2 theta1 >= -3
    restrictBy({{1, 0, -0.5}}, CON_GE, -1.0, "half");
    restrictBy({{1, 0, 1.0}}, CON_LT, 2.0);                       // kept as -theta2 >= -2 + tolerance
    restrictBy({{0, 0, 1.0}, {1, 0, 1.0}}, CON_GT, 0.0);
    restrictBy({{1, 0, 3.0}}, 7, 2.1);                            // binds: 3 x 0.7
    restrictBy({{kScale, 0, 1.0}}, CON_GE, 1.25);                 // binds
    setUpAt({0.7, 0.7, 1.25});
    Table* t = build();
    ASSERT_NE(t, nullptr);
    const Cells expected = {
        {"c1", "Intercept - x1", " =", "0", "Yes"},
        {"", "+ 2 Intercept", " <=", "3", "No"},
        {"half", "- 0.5 x1", " >=", "-1", "No"},
        {"", "x1", " <", "2", "No"},
        {"", "Intercept + x1", " >", "0", "No"},
        {"", "+ 3 x1", " >=", "2.1", "Yes"},
        {"", "Variance", " >=", "1.25", "Yes"},
    };
    EXPECT_EQ(cellsOf(t, {"Label", "k = 1", "Operator", "Value", "Active"}), expected);
    EXPECT_EQ(rawText(t, 0, "Operator"), " = ");
    EXPECT_EQ(rawText(t, 0, "Label"), "c1  ");  // as wide as the longest label
    EXPECT_EQ(TableView(t).number(3, "Value"), 2.0);  // without the strict-inequality tolerance

    // At a point where 2 theta1 = 3 that row binds as well.
    engSwitchParameterScale(state(), 0);
    fitVector()->values[0] = 1.5;
    engSwitchParameterScale(state(), state()->standardizationMode);
    t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableCells(t)[1][4], "Yes");
}

// The rows the engine adds for an effect held equal across two components: no label,
// the two parameters' terms in their components' cells, " = " and 0.
TEST_F(ConstraintsTableTest, StructuralRowOfAnEffectHeldEqual)
{
    ASSERT_NE(prepareModel("x1", 2, {1}), nullptr);
    setUpAt({0.5, 0.9, 1.5, 0.9, 1.0, 1.0, 0.0});
    ASSERT_EQ(state()->constraintSet->structuralRows, 1);
    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cellsOf(t, {"k = 1", "k = 2", "Operator", "Value", "Active"}),
              (Cells{{"x1", "- x1", " =", "0", "Yes"}}));
}

// Terms of components 0 and 2 give three Component columns, the middle one empty.
TEST_F(ConstraintsTableTest, ComponentColumnsRunToTheLargestComponentUsed)
{
    ASSERT_NE(prepareModel("x1", 3), nullptr);
    restrictBy({{0, 0, 1.0}, {0, 2, -1.0}}, CON_EQ, 0.0);
    setUpAt(std::vector<double>(11, 0.5));
    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cellsOf(t, {"k = 1", "k = 2", "k = 3", "Operator", "Value", "Active"}),
              (Cells{{"Intercept", "", "- Intercept", " =", "0", "Yes"}}));
}

// The cells are sized by the components the descriptors carry, which for the category
// blocks of the multinomial family run past the fit's component count.
TEST_F(ConstraintsTableTest, DescriptorComponentsBeyondTheComponentCount)
{
    ASSERT_NE(prepareModel("x1", 1), nullptr);
    restrictBy({{0, 0, 1.0}, {1, 0, -2.0}}, CON_GE, 0.0);
    setUpAt({0.7, 0.2, 1.0});
    ParameterDescriptor& slope = state()->workers[0]->workspace->parameterInfo[1];
    slope.component = 4;
    Table* t = build();
    slope.component = 0;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cellsOf(t, {"k = 1", "k = 2", "k = 3", "k = 4", "k = 5", "Operator", "Value", "Active"}),
              (Cells{{"Intercept", "", "", "", "- 2 x1", " >=", "0", "No"}}));
}

// Eight terms of 14 units each overflow the 100 units of a cell: the seventh is cut at
// the cell's end, and the row's remaining terms, the eighth and the one of component 2,
// are left out.
TEST_F(ConstraintsTableTest, AFullCellEndsTheRow)
{
    constexpr int kCovariates = 8;
    std::string csv = "y";
    std::string effects;
    for (int c = 1; c <= kCovariates; ++c) {
        csv += ",covariate" + std::to_string(c);
        effects += (c > 1 ? " covariate" : "covariate") + std::to_string(c);
    }
    csv += "\n";
    for (int i = 0; i < 24; ++i) {
        csv += std::to_string(0.1 * i);
        for (int c = 1; c <= kCovariates; ++c) csv += "," + std::to_string(std::sin(1.3 * i * c + c));
        csv += "\n";
    }
    ASSERT_NE(prepareModel(effects, 2, {}, csv), nullptr);
    std::vector<TermDef> terms;
    std::string written;
    for (int c = 1; c <= kCovariates; ++c) {
        terms.push_back({c, 0, 3.0});
        written += (c > 1 ? " + 3 covariate" : "+ 3 covariate") + std::to_string(c);
    }
    terms.push_back({0, 1, 1.0});
    restrictBy(terms, CON_GE, 0.0);
    setUpAt(std::vector<double>(2 * (kCovariates + 1) + 3, 0.5));
    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cellsOf(t, {"k = 1", "k = 2", "Operator", "Value", "Active"}),
              (Cells{{written.substr(0, 100), "", " >=", "0", "No"}}));
}

// No table without restriction rows or an optimizer to flag them, after the set-up
// that follows the removal of every restriction, or after a reset.
TEST_F(ConstraintsTableTest, NoTableWithoutRowsOrOptimizer)
{
    ASSERT_NE(prepareModel("x1", 1), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(mleBuildConstraintsTable(instance), nullptr);  // no constraint set
    EXPECT_EQ(mleBuildConstraintsTable(nullptr), nullptr);

    restrictBy({{1, 0, 1.0}}, CON_GE, 0.0);
    setUpAt({0.7, 0.7, 1.0});
    Optimizer* o = optimizer();
    state()->optimizer = nullptr;
    EXPECT_EQ(build(), nullptr);
    state()->optimizer = o;
    EXPECT_NE(build(), nullptr);

    LinearConstraint key{};
    key.id = 1;
    ASSERT_EQ(instance->ops->restrict(instance, &key, 1), 0u);
    setUpAt({0.7, 0.7, 1.0});
    EXPECT_EQ(build(), nullptr);

    restrictBy({{1, 0, 1.0}}, CON_GE, 0.0);
    setUpAt({0.7, 0.7, 1.0});
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_NE(state()->constraintSet, nullptr);
    EXPECT_EQ(build(), nullptr);
}

// Any allocation of a build may fail: the table is given up and nothing is left.
TEST_F(ConstraintsTableTest, FailedAllocationsGiveTheTableUp)
{
    ASSERT_NE(prepareModel("x1", 1), nullptr);
    restrictBy({{0, 0, 1.0}, {1, 0, -1.0}}, CON_EQ, 0.0, "c1");
    setUpAt({0.7, 0.7, 1.0});
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    int64_t failures = 0;
    for (int64_t n = 1; n < 1000; ++n) {
        mh::failNthAllocation(n);
        Table* t = build();
        mh::failNthAllocation(0);
        if (t) break;
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables) << n;
        failures += 1;
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 999);
}

// A one-component regression fitted through the fit operation with the slope held at
// 0.5, an intercept of at least 2.5 (the optimum without it, mean(y) - 0.5 mean(x),
// lies near 1.8: it binds)
// and a variance of at most 100 (it does not).
TEST_F(ConstraintsTableTest, FittedRestrictionsShowTheirActiveFlags)
{
    tabletest::RecordingClient client;
    client.answer = TABLE_DISP_KEEP;
    options.hostContext = &client;
    ASSERT_NE(prepareModel("x1", 1), nullptr);
    instance->client->deliverTable = tabletest::recordDelivery;
    restrictBy({{1, 0, 1.0}}, CON_EQ, 0.5, "slope");
    restrictBy({{0, 0, 1.0}}, CON_GE, 2.5, "floor");
    restrictBy({{kScale, 0, 1.0}}, CON_LE, 100.0, "cap");
    ASSERT_EQ(instance->ops->fit(instance), 0u);

    Table* constraints = nullptr;
    for (Table* t : client.delivered)
        if (mh::tableName(t) == u"Constraints") constraints = t;
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(cellsOf(constraints, {"Label", "k = 1", "Operator", "Value", "Active"}),
              (Cells{{"slope", "x1", " =", "0.5", "Yes"},
                     {"floor", "Intercept", " >=", "2.5", "Yes"},
                     {"cap", "Variance", " <=", "100", "No"}}));

    // The fit lies on the restrictions that bind: the slope and the intercept's floor.
    engSwitchParameterScale(state(), 0);
    EXPECT_NEAR(fitVector()->values[0], 2.5, 1e-6);
    EXPECT_NEAR(fitVector()->values[1], 0.5, 1e-9);
    engSwitchParameterScale(state(), state()->standardizationMode);
}

}  // namespace
