// A restriction reaching the fit: the set-up hands its row to the optimizer and marks
// the parameter it touches, and the optimum of a one-component normal regression with
// one coefficient held at a value is the least-squares fit of the other coefficients
// (normal equations solved here) with the variance RSS/n.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/scale.h"
#include "estimation/constraints.h"
#include "host/constraint.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::csvOf;
using fittest::roles;
using fittest::Row;

constexpr int kRows = 16;
// The data are generated with slope 0.8 on x1, so holding it at 0.5 really binds: a fit that
// ignored the restriction would miss this value.
constexpr double kHeld = 0.5;  // the coefficient of x1

std::vector<Row> rowsOfData()
{
    // Deterministic rows, so every call gives the same data. x2 cycles through -3..3 (i = 5 gives
    // 15 % 7 - 3 = -2), which keeps it from being collinear with x1, and the cosine leaves
    // residuals, so the fitted variance stays above 0.
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) {
        const double x1 = 0.25 * i;
        const double x2 = ((i * 3) % 7) - 3.0;
        rows.push_back({1.0 + 0.8 * x1 + 0.6 * x2 + 0.3 * std::cos(2.0 * i), x1, x2});
    }
    return rows;
}

class ConstrainedFitTest : public FitTest {
protected:
    // Holds the coefficient of x1 in component 0 at kHeld.
    void holdX1(ModelRecord* model)
    {
        // Relies on the model's effects being "x1 x2" in that order; another effect list would
        // hold a different coefficient.
        DesignEffect* x1 = model->spec.design->effects->firstEffect->next;  // after the intercept
        term = ConstraintTerm{model, x1, 0, 0, 1.0, nullptr};
        // One term with coefficient 1, so the row reads 1 * b1 = 0.5.
        constraint = LinearConstraint{nullptr, 0, 1, CON_EQ, 0, kHeld, &term};
        ASSERT_EQ(instance->ops->restrict(instance, &constraint, 0), 0u);
    }
    // Members rather than locals because the constraint points at the term and the removal test
    // hands the same record back to restrict.
    ConstraintTerm term{};
    LinearConstraint constraint{};
};

TEST_F(ConstrainedFitTest, HeldCoefficientGivesTheRestrictedLeastSquaresFit)
{
    const std::vector<Row> rows = rowsOfData();
    optimization.technique = TECH_DQUANEW;
    // Tight gradient limits, so that the optimizer stops near enough to the optimum for the 1e-6
    // comparisons below. memcpy stores the bytes of each double unconverted.
    const double gconv = 1e-15;
    const double absgconv = 1e-10;
    std::memcpy(&optimization.values[7], &gconv, sizeof gconv);
    std::memcpy(&optimization.values[8], &absgconv, sizeof absgconv);
    ModelRecord* model = prepare(csvOf(rows), roles({"y"}), DIST_NORMAL, "x1 x2");
    ASSERT_NE(model, nullptr);
    holdX1(model);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);

    Optimizer* o = optimizer();
    EXPECT_EQ(o->options->hasConstraintRows, 1);
    EXPECT_EQ(o->options->constraintRows, 1);
    EXPECT_EQ(o->options->equalityRows, 1);
    EXPECT_EQ(o->callbacks->getConstraintRow, mleGetConstraintRow);
    const ParameterDescriptor* info = descriptors();
    // Parameter order is intercept, x1, x2, variance; only index 1 appears in the restriction.
    for (int32_t i = 0; i < parameterCount(); ++i) EXPECT_EQ(info[i].constrained, i == 1 ? 1 : 0) << i;

    // The start values are written on the data scale, already meeting the restriction, then
    // converted for the optimizer. Switching back after the run makes v comparable with the
    // least-squares solution; without it the checks would read standardized values.
    engSwitchParameterScale(state(), 0);
    double* v = fitVector()->values;
    v[0] = 0.0;
    v[1] = kHeld;
    v[2] = 0.0;
    v[3] = 1.0;
    engSwitchParameterScale(state(), 1);
    const int32_t rc = o->ops->optimize(o, nullptr);
    EXPECT_TRUE((rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_ALL_ACTIVE) || rc > OPTIM_RC_CONVERGED_OTHER) << rc;
    engSwitchParameterScale(state(), 0);

    // y - kHeld x1 on (1, x2): the 2 x 2 normal equations.
    long double s11 = 0, s12 = 0, s22 = 0, t1 = 0, t2 = 0;
    for (const Row& r : rows) {
        // The held part moves to the left-hand side, leaving an unrestricted regression of z on
        // the intercept and x2, solved by Cramer's rule.
        const long double z = r.y - kHeld * r.x1;
        s11 += 1.0L;
        s12 += r.x2;
        s22 += static_cast<long double>(r.x2) * r.x2;
        t1 += z;
        t2 += z * r.x2;
    }
    const long double det = s11 * s22 - s12 * s12;
    const long double b0 = (s22 * t1 - s12 * t2) / det;
    const long double b2 = (s11 * t2 - s12 * t1) / det;
    long double rss = 0.0L;
    for (const Row& r : rows) {
        const long double e = r.y - (b0 + kHeld * r.x1 + b2 * r.x2);
        rss += e * e;
    }
    EXPECT_NEAR(v[0], static_cast<double>(b0), 1e-6);
    EXPECT_NEAR(v[1], kHeld, 1e-9);
    EXPECT_NEAR(v[2], static_cast<double>(b2), 1e-6);
    // Maximum likelihood divides by all 16 rows, not by the residual degrees of freedom.
    EXPECT_NEAR(v[3], static_cast<double>(rss / kRows), 1e-6);
}

TEST_F(ConstrainedFitTest, RemovedRestrictionLeavesNoRowsAtTheNextSetUp)
{
    ModelRecord* model = prepare(csvOf(rowsOfData()), roles({"y"}), DIST_NORMAL, "x1 x2");
    ASSERT_NE(model, nullptr);
    holdX1(model);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ASSERT_EQ(instance->ops->restrict(instance, &constraint, 1), 0u);
    // The second set-up reuses the instance, so the row count, callback and marks left by the
    // first must be cleared.
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(optimizer()->options->hasConstraintRows, 0);
    EXPECT_EQ(optimizer()->callbacks->getConstraintRow, nullptr);
    for (int32_t i = 0; i < parameterCount(); ++i) EXPECT_EQ(descriptors()[i].constrained, 0) << i;
}

}  // namespace
