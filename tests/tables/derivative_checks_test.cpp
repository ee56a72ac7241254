// The derivative check tables: on a normal regression and a Poisson mixture, every
// cell against the gradient and Hessian of the objective written out in the test; on
// records of the test's own, the columns of each check, the rows of the Hessian's lower
// triangle and the deviation cells of the special values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"
#include "tests/estimation/derivative_fixture.h"

namespace {

using checktest::Model;
using checktest::tolerance;

// Reads the double stored in a cell, not its display text, so comparisons are not limited by the
// printed digits. The row is zero-based here while rowAt is asked for row + 1. The column is
// counted along the linked list without an end check, so it must exist and hold doubles.
double doubleCell(Table* table, int32_t row, int32_t column)
{
    const TableColumn* c = table->firstColumn;
    for (int32_t i = 0; i < column; ++i) c = c->next;
    const auto* bytes = static_cast<const uint8_t*>(table->ops->rowAt(table, row + 1, 0));
    double v;
    std::memcpy(&v, bytes + c->cellOffset, sizeof v);
    return v;
}

// Gives the first delivered table of that name, or null. Tables left from an earlier run would be
// found before newer ones, so the recorder has to be cleared between runs.
Table* delivered(const tabletest::RecordingClient& client, const std::u16string& name)
{
    for (Table* t : client.delivered)
        if (mh::tableName(t) == name) return t;
    return nullptr;
}

std::string labelOf(const ParameterDescriptor& p)
{
    return mh::narrow(p.label, p.labelLength);
}

class CheckTablesOfFits : public checktest::DerivativeFixture {};

// Two workers: the analytic Hessian is the sum of both workers' parts.
TEST_F(CheckTablesOfFits, CellsMatchTheReferenceDerivatives)
{
    useWorkers(2);
    for (Model which : {Model::NormalRegression, Model::PoissonMixture}) {
        SCOPED_TRACE(which == Model::NormalRegression ? "normal regression" : "Poisson mixture");
        ASSERT_TRUE(setUp(which));
        ASSERT_EQ(state()->workerCount, 2);
        const checktest::Reference ref = reference();
        // Copied before the check runs, so the estimates shown in the table are compared with the
        // starting values even if the check moves the parameters while differencing.
        const std::vector<double> values(fitVector()->values, fitVector()->values + parameterCount());
        ASSERT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
        const size_t n = values.size();

        Table* gradient = delivered(recorder, u"GradientCheck");
        ASSERT_NE(gradient, nullptr);
        EXPECT_EQ(mh::tableTitle(gradient), u"Comparison of Initial Analytic and Finite Difference Gradient");
        ASSERT_EQ(gradient->rowCount, static_cast<int32_t>(n));
        const auto gradientCells = mh::tableCells(gradient);
        for (size_t i = 0; i < n; ++i) {
            const int32_t r = static_cast<int32_t>(i);
            EXPECT_EQ(gradientCells[i][0], labelOf(descriptors()[i]));
            // Exact equality: the estimate has to reach the cell unchanged, with no arithmetic on
            // the way.
            EXPECT_EQ(doubleCell(gradient, r, 1), values[i]);
            const double a = doubleCell(gradient, r, 2), f = doubleCell(gradient, r, 3);
            // The analytic gradient is held to a factor ten times tighter than the finite
            // differences on the next line, which carry an approximation error of their own.
            EXPECT_NEAR(a, ref.gradient[i], tolerance(ref.gradient[i], 1e-7)) << i;
            EXPECT_NEAR(f, ref.gradient[i], tolerance(ref.gradient[i], 1e-6)) << i;
            // The deviation as the cell shows it, to the digits it has room for.
            EXPECT_NEAR(std::stod(gradientCells[i][4]), std::fabs(a - f), 0.01 * std::fabs(a - f) + 1e-300);
        }

        Table* hessian = delivered(recorder, u"HessianCheck");
        ASSERT_NE(hessian, nullptr);
        EXPECT_EQ(mh::tableTitle(hessian), u"Comparison of Initial Analytic and Finite Difference Hessian");
        // One row for each pair with j <= i, the diagonal included: 3 parameters give 6 rows.
        ASSERT_EQ(hessian->rowCount, static_cast<int32_t>(n * (n + 1) / 2));
        const auto hessianCells = mh::tableCells(hessian);
        // Runs through the rows in step with the packed triangle, k = i(i + 1)/2 + j, so i = 2, j
        // = 1 is row 4. The reference Hessian is read with the same index.
        int32_t k = 0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j <= i; ++j, ++k) {
                const auto& pi = descriptors()[i];
                const auto& pj = descriptors()[j];
                const auto& cells = hessianCells[static_cast<size_t>(k)];
                // Components are stored from zero and displayed from one.
                EXPECT_EQ(cells[0], labelOf(pi) + ", " + std::to_string(pi.component + 1));
                EXPECT_EQ(cells[1], labelOf(pj) + ", " + std::to_string(pj.component + 1));
                const double expected = ref.hessian[static_cast<size_t>(k)];
                EXPECT_NEAR(doubleCell(hessian, k, 2), expected, tolerance(expected, 1e-6)) << i << "," << j;
                EXPECT_NEAR(doubleCell(hessian, k, 3), expected, tolerance(expected, 1e-6)) << i << "," << j;
            }
        // The next model sets up a fit of its own, and its tables have the same names, so this
        // model's fit and deliveries must be gone first.
        destroy();
        recorder.delivered.clear();
    }
}

// The checks built from records of the test's own, lent to the instance's state.
class CheckTables : public enginetest::EngineTest {
protected:
    // A failed ASSERT leaves a test before its own giveBack, so the engine's pointers are restored
    // here, ahead of the base class teardown.
    void TearDown() override
    {
        if (lent) giveBack();
        enginetest::EngineTest::TearDown();
    }

    // Points the engine's state at this fixture's members. Call describe first, because the
    // descriptor pointer is taken here, and leave the vectors alone while they are lent. The
    // gradient needs n entries, and for a Hessian check the matrix needs n(n + 1)/2, packed row by
    // row.
    void lend(int32_t n, const std::vector<double>& gradient, const std::vector<double>& matrix)
    {
        values.assign(static_cast<size_t>(n), 0.0);
        // Estimates 10, 11, 12 and so on differ by row, so a cell taken from the wrong parameter
        // shows up.
        for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = 10.0 + i;
        differences = gradient;
        packed = matrix;
        fit = FitVector{};
        fit.parameterCount = n;
        fit.values = values.data();
        fit.gradient = differences.data();
        workspace.parameterInfo = descriptors.data();
        worker.workspace = &workspace;
        slots[0] = &worker;
        result.packed = packed.data();
        result.order = n;
        optimizer.matrix = &result;
        EngineState* s = state();
        // Saved on the first lend only. A second lend without giveBack would otherwise save the
        // lent pointers as the engine's own.
        if (!lent) own = *s;
        lent = true;
        s->fitVector = &fit;
        s->workers = slots;
        s->workerCount = 1;
        s->optimizer = &optimizer;
    }

    // Restores just the four fields that lend replaces; other changes to the state, such as
    // parameterLabelWidth, stay.
    void giveBack()
    {
        EngineState* s = state();
        s->fitVector = own.fitVector;
        s->workers = own.workers;
        s->workerCount = own.workerCount;
        s->optimizer = own.optimizer;
        lent = false;
    }

    // The analytic values travel as a bare pointer without a count, so the vector must hold n
    // entries for a gradient check and n(n + 1)/2 for a Hessian check.
    Table* build(uint32_t title, std::vector<double>& analytic)
    {
        TableRequest r{};
        r.tableId = msgStatus(title);
        r.argument = analytic.data();
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // The descriptors point into texts, so the labels are copied there first and the descriptors
    // rebuilt on each call. Components alternate 0, 1, which makes the second label "c" appear as
    // "c, 2".
    void describe(const std::vector<std::u16string>& labels)
    {
        texts = labels;
        descriptors.assign(labels.size(), ParameterDescriptor{});
        for (size_t i = 0; i < labels.size(); ++i) {
            descriptors[i].label = texts[i].data();
            descriptors[i].labelLength = static_cast<int64_t>(texts[i].size());
            descriptors[i].component = static_cast<int32_t>(i % 2);
        }
    }

    std::vector<std::u16string> texts;
    std::vector<ParameterDescriptor> descriptors;
    std::vector<double> values, differences, packed;
    FitVector fit{};
    ThreadWorkspace workspace{};
    WorkerContext worker{};
    WorkerContext* slots[1] = {};
    OptimizerMatrix result{};
    Optimizer optimizer{};
    EngineState own{};
    bool lent = false;
};

// The deviations of the special values; the final check leaves the deviations out.
TEST_F(CheckTables, GradientColumnsAndDeviations)
{
    ASSERT_NE(create(), nullptr);
    describe({u"Intercept", u"x", u"Variance", u"Scale", u"Other"});
    // The length of "Intercept", the longest label; the first column is expected to take this
    // width.
    state()->parameterLabelWidth = 9;
    std::vector<double> analytic = {3.0, 1.0, 0.5, MISSING_DOT, 2.0};
    lend(5, {2.0, -4.0, 0.0, 2.0, MISSING_DOT}, {});

    Table* initial = build(VARNIX_Check_PreGradient, analytic);
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(mh::tableName(initial), u"GradientCheck");
    EXPECT_EQ(mh::tableHeaders(initial),
              (std::vector<std::string>{"Parameter", "Curr. Estimate", "Analytic Gradient", "Finite Diff Approx.",
                                        "Absolute Deviation", "Relative Deviation"}));
    const uint64_t widths[] = {9, 8, 8, 8, 8, 8};
    // The deviations are text columns, so their cells are compared as displayed and cannot be read
    // with doubleCell.
    const uint32_t types[] = {COL_TEXT, COL_DOUBLE, COL_DOUBLE, COL_DOUBLE, COL_TEXT, COL_TEXT};
    int32_t c = 0;
    for (const TableColumn* col = initial->firstColumn; col; col = col->next, ++c) {
        EXPECT_EQ(col->width, widths[c]) << c;
        EXPECT_EQ(col->type, types[c]) << c;
    }
    // The relative deviation is |analytic - difference| divided by the signed difference: |3 - 2|
    // / 2 = 0.5 and |1 + 4| / -4 = -1.25. A zero difference leaves only the relative one missing,
    // a missing operand both.
    const std::vector<std::vector<std::string>> expected = {
        {"Intercept", "10", "3", "2", "1", "0.5"},
        {"x", "11", "1", "-4", "5", "-1.25"},   // a negative finite difference: a negative relative deviation
        {"Variance", "12", "0.5", "0", "0.5", "."},
        {"Scale", "13", ".", "2", ".", "."},
        {"Other", "14", "2", ".", ".", "."},
    };
    EXPECT_EQ(mh::tableCells(initial), expected);

    Table* last = build(VARNIX_Check_PostGradient, analytic);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(mh::tableTitle(last), u"Comparison of Final Analytic and Finite Difference Gradient");
    EXPECT_EQ(mh::tableHeaders(last).size(), 4u);
    EXPECT_EQ(mh::tableCells(last)[1], (std::vector<std::string>{"x", "11", "1", "-4"}));
    giveBack();
}

TEST_F(CheckTables, HessianRowsWalkTheLowerTriangle)
{
    struct Case {
        const char* what;
        std::vector<std::u16string> labels;
        std::vector<double> analytic, difference;
        std::vector<std::vector<std::string>> cells;
    };
    // The packed values 1, 2, 3 belong to the pairs (1,1), (2,1), (2,2). In the first of these
    // rows |1 - 1.5| / 1.5 gives 0.333333.
    const Case cases[] = {
        {"one parameter", {u"b"}, {4.0}, {-2.0}, {{"b, 1", "b, 1", "4", "-2", "6", "-3"}}},
        {"two parameters",
         {u"b", u"c"},
         {1.0, 2.0, 3.0},
         {1.5, 0.0, 3.0},
         {{"b, 1", "b, 1", "1", "1.5", "0.5", "0.333333"},
          {"c, 2", "b, 1", "2", "0", "2", "."},
          {"c, 2", "c, 2", "3", "3", "0", "0"}}},
    };
    ASSERT_NE(create(), nullptr);
    state()->parameterLabelWidth = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        describe(c.labels);
        std::vector<double> analytic = c.analytic;
        // The second case lends again while the first is still lent; TearDown gives the engine's
        // pointers back after the loop.
        lend(static_cast<int32_t>(c.labels.size()), std::vector<double>(c.labels.size(), 0.0), c.difference);
        Table* t = build(VARNIX_Check_PostHessian, analytic);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(mh::tableName(t), u"HessianCheck");
        EXPECT_EQ(mh::tableHeaders(t), (std::vector<std::string>{"Parameter", "Parameter", "Analytic Hessian",
                                                                 "Finite Diff Approx.", "Absolute Deviation",
                                                                 "Relative Deviation"}));
        EXPECT_EQ(t->firstColumn->width, 6u);  // the label width and ", <component>"
        EXPECT_EQ(mh::tableCells(t), c.cells);
    }
}

// A label longer than the engine's text buffer is cut at its end, never beyond.
TEST_F(CheckTables, LongLabelsAreCutAtTheTextBuffer)
{
    ASSERT_NE(create(), nullptr);
    describe({std::u16string(600, u'a')});
    // Wider than the 600-character label, so the text buffer sets the cut and not the column.
    state()->parameterLabelWidth = 700;
    std::vector<double> analytic = {1.0};
    lend(1, {0.0}, {1.0});
    Table* t = build(VARNIX_Check_PreHessian, analytic);
    ASSERT_NE(t, nullptr);
    // The label alone fills the buffer, so nothing of the ", 1" suffix appears.
    EXPECT_EQ(mh::tableCells(t)[0][0], std::string(static_cast<size_t>(TEXT_BUFFER_UNITS - 1), 'a'));
    giveBack();
}

// Without the analytic values, the FitVector or the finite-difference matrix: no table.
TEST_F(CheckTables, MissingInputsGiveNoTable)
{
    ASSERT_NE(create(), nullptr);
    describe({u"b"});
    std::vector<double> analytic = {1.0};
    lend(1, {0.0}, {1.0});
    // The argument stays null while everything else is in place, so the absent analytic values
    // alone must stop both kinds of table.
    for (uint32_t title : {VARNIX_Check_PreGradient, VARNIX_Check_PreHessian}) {
        TableRequest r{};
        r.tableId = msgStatus(title);
        r.buildOnly = 1;
        EXPECT_EQ(tabBuild(instance, &r), nullptr);
    }
    optimizer.matrix = nullptr;
    EXPECT_EQ(build(VARNIX_Check_PostHessian, analytic), nullptr);
    // The matrix is still null at this point, so the gradient check is used, which does not depend
    // on it.
    state()->fitVector = nullptr;
    EXPECT_EQ(build(VARNIX_Check_PostGradient, analytic), nullptr);
    giveBack();
}

}  // namespace
