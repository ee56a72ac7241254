// The ParameterEstimates table of a response model, cell by cell, against values the
// test computes itself from the parameters and the covariance it sets: estimates on
// the data scale, standard errors, z statistics, two-sided p-values (erfc), Wald
// limits at normal quantiles from an independent quantile function, and inverse-linked
// estimates (exp, softmax).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "tables/estimates.h"
#include "tests/support/reference_functions.h"
#include "tests/tables/estimates_view.h"

namespace {

using fittest::roles;
using tabtest::EstimatesTest;
using tabtest::expectWaldRow;
using tabtest::TableView;

// y on two covariates over 20 rows.
std::string regressionCsv()
{
    std::vector<fittest::Row> rows;
    for (int i = 0; i < 20; ++i) {
        const double x1 = 0.5 * i;
        const double x2 = 3.0 * std::sin(1.3 * i);
        rows.push_back({4.0 + 0.7 * x1 - 0.4 * x2 + 0.3 * std::cos(2.1 * i), x1, x2});
    }
    return fittest::csvOf(rows);
}

// Counts with a three-level classification variable g.
const char kCountCsv[] = "y,g\n0,a\n3,b\n5,c\n1,a\n4,b\n7,c\n2,a\n2,b\n6,c\n0,a\n5,b\n9,c\n";

class ParameterEstimatesTest : public EstimatesTest {
protected:
    Table* build(ModelRecord* model) { return buildTable(VARNIX_Parm_Label, model); }

    void useLimits(ModelRecord* model, double alpha)
    {
        model->spec.alphaInUse = 1;
        model->spec.alpha = alpha;
    }

    // The values of the fit vector, to compare after a build.
    std::vector<double> values() const
    {
        const FitVector* fit = fitVector();
        return std::vector<double>(fit->values, fit->values + fit->parameterCount);
    }
};

// Two normal components of intercept, x1 and x2: six mean rows and two variance rows.
TEST_F(ParameterEstimatesTest, NormalRegressionCellByCell)
{
    ModelRecord* m = prepare(regressionCsv(), roles({"y"}), DIST_NORMAL, "x1 x2", 2);
    ASSERT_NE(m, nullptr);
    setUpFit();
    label(m, u"Reg");
    useLimits(m, 0.1);
    // b10 b11 b12, b20 b21 b22, variances, one mixing logit.
    const std::vector<double> beta = {1.25, 0.7, -0.4, -2.5, 1.1, 0.35, 0.8, 2.4, 0.3};
    ASSERT_EQ(parameterCount(), 9);
    setDataScaleValues(beta);
    setCovariance({0.2, 0.05, 0.03, 0.4, 0.11, 0.06, 0.1, 0.5, 0.2}, 0.3);
    const std::vector<double> before = values();

    Table* t = build(m);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableName(t), u"ParameterEstimates");
    EXPECT_EQ(mh::tableTitle(t), u"Parameter Estimates for Reg Model");
    EXPECT_EQ(t->tableTemplate, TPL_PARM);
    const TableView v(t);
    const std::vector<std::string> headers = {"Model Statement Number", "Model Label", "Component Number",
                                              "Parameter",              "Effect",      "Estimate",
                                              "Standard Error",         "z Value",     "Pr > |z|",
                                              "Lower",                  "Upper"};
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 8);

    const double q = ref::normalQuantile(0.95);
    const char* names[] = {"Intercept", "x1", "x2"};
    for (int32_t row = 0; row < 6; ++row) {
        const int32_t k = row / 3;
        EXPECT_EQ(v.integer(row, "Model Statement Number"), m->modelIndex);
        EXPECT_EQ(v.text(row, "Model Label"), "Reg");
        EXPECT_EQ(v.integer(row, "Component Number"), k + 1);
        EXPECT_EQ(v.text(row, "Effect"), names[row % 3]);
        EXPECT_EQ(v.text(row, "Parameter"), names[row % 3]);
        expectWaldRow(v, row, beta[static_cast<size_t>(row)], cov(row, row), q);
    }
    for (int32_t k = 0; k < 2; ++k) {
        const int32_t row = 6 + k;
        EXPECT_EQ(v.integer(row, "Component Number"), k + 1);
        EXPECT_EQ(v.text(row, "Parameter"), "Variance");
        EXPECT_EQ(v.text(row, "Effect"), "Variance");
        EXPECT_DOUBLE_EQ(v.number(row, "Estimate"), beta[static_cast<size_t>(row)]);
        EXPECT_DOUBLE_EQ(v.number(row, "Standard Error"), std::sqrt(cov(row, row)));
        for (const char* h : {"z Value", "Pr > |z|", "Lower", "Upper"}) EXPECT_MISSING_CELL(v, row, h, MISSING_UNDERSCORE_BITS);
    }
    // The parameters are back on the fit's scale.
    const std::vector<double> after = values();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-12 * (1 + std::fabs(before[i])));
}

// A Poisson mixture of intercepts with the log link: the inverse-linked estimate and
// limits are exp of the estimate and of the limits.
TEST_F(ParameterEstimatesTest, PoissonInterceptsShowInverseLinkedEstimates)
{
    ModelRecord* m = prepare(kCountCsv, roles({"y"}), DIST_POISSON, "", 2, 0, true, LINK_LOG);
    ASSERT_NE(m, nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 3);
    ASSERT_NE(m->noStandardize, 0);
    useLimits(m, 0.05);
    const std::vector<double> beta = {0.4, 1.9, -0.2};
    setDataScaleValues(beta);
    setCovariance({0.3, 0.08, 0.5}, -0.2);

    m->spec.labelLength = 0;  // an unlabelled model: no title
    Table* t = build(m);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableTitle(t), u"");
    const TableView v(t);
    const std::vector<std::string> headers = {
        "Model Statement Number", "Model Label", "Component Number", "Parameter", "Effect",
        "Estimate", "Standard Error", "z Value", "Pr > |z|", "Lower", "Upper", "Inverse Linked Estimate",
        "LowerILink", "UpperILink"};
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 2);
    const double q = ref::normalQuantile(0.975);
    for (int32_t row = 0; row < 2; ++row) {
        const double b = beta[static_cast<size_t>(row)];
        const double s = std::sqrt(cov(row, row));
        EXPECT_EQ(v.text(row, "Effect"), "Intercept");
        EXPECT_EQ(v.text(row, "Parameter"), "Intercept");
        expectWaldRow(v, row, b, cov(row, row), q);
        EXPECT_NEAR(v.number(row, "Inverse Linked Estimate"), std::exp(b), 1e-12 * std::exp(b));
        EXPECT_NEAR(v.number(row, "LowerILink"), std::exp(b - q * s), 1e-11 * std::exp(b));
        EXPECT_NEAR(v.number(row, "UpperILink"), std::exp(b + q * s), 1e-11 * std::exp(b + q * s));
    }

    // Without a covariance matrix: no test columns, and the limits are missing.
    state()->covariance = nullptr;
    Table* bare = build(m);
    ASSERT_NE(bare, nullptr);
    const TableView w(bare);
    const std::vector<std::string> fewer = {"Model Statement Number", "Model Label", "Component Number",
                                            "Parameter", "Effect", "Estimate", "Lower", "Upper",
                                            "Inverse Linked Estimate", "LowerILink", "UpperILink"};
    EXPECT_EQ(w.headers(), fewer);
    for (int32_t row = 0; row < 2; ++row) {
        expectWaldRow(w, row, beta[static_cast<size_t>(row)], MISSING_DOT, q);
        EXPECT_MISSING_CELL(w, row, "LowerILink", MISSING_DOT_BITS);
        EXPECT_MISSING_CELL(w, row, "UpperILink", MISSING_DOT_BITS);
    }
}

// A classification effect: the class column shows each row's level, the swept-out
// reference column has a row of its own with estimate 0 and missing statistics, and
// the following components take the next parameters.
TEST_F(ParameterEstimatesTest, ClassificationEffectRows)
{
    ModelRecord* m = prepare(kCountCsv, roles({"y"}, {{"g", "", "", false}}), DIST_POISSON, "g", 2, 0, true, LINK_LOG);
    ASSERT_NE(m, nullptr);
    setUpFit();
    ASSERT_EQ(m->spec.design->columnCount, 4);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(m->estimable), 4), "1110");
    ASSERT_EQ(parameterCount(), 7);  // 2 x 3 means and a logit
    useLimits(m, 0.2);
    const std::vector<double> beta = {0.9, -1.2, 0.3, 1.4, -0.6, 0.05, 0.1};
    setDataScaleValues(beta);
    setCovariance({0.25, 0.4, 0.3, 0.2, 0.35, 0.3, 0.1}, 0.1);
    covariance[static_cast<size_t>(numPackedIndex(4, 4))] = -1e-3;  // a variance at or below 0

    Table* t = build(m);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    const std::vector<std::string> headers = {"Model Statement Number", "Model Label", "Component Number",
                                              "Parameter", "Effect", "g", "Estimate", "Standard Error",
                                              "z Value", "Pr > |z|", "Lower", "Upper"};
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 8);
    const double q = ref::normalQuantile(0.9);
    struct Row {
        const char* parameter;
        const char* effect;
        const char* level;
        int parameterIndex;  // -1: not estimable
    };
    const Row rows[] = {{"Intercept", "Intercept", "", 0}, {"g a", "g", "a", 1}, {"g b", "g", "b", 2},
                        {"g c", "g", "c", -1},             {"Intercept", "Intercept", "", 3},
                        {"g a", "g", "a", 4},              {"g b", "g", "b", 5}, {"g c", "g", "c", -1}};
    for (int32_t row = 0; row < 8; ++row) {
        SCOPED_TRACE(row);
        const Row& r = rows[row];
        EXPECT_EQ(v.integer(row, "Component Number"), row / 4 + 1);
        EXPECT_EQ(v.integer(row, "Model Statement Number"), m->modelIndex);
        EXPECT_EQ(v.text(row, "Parameter"), r.parameter);
        EXPECT_EQ(v.text(row, "Effect"), r.effect);
        EXPECT_EQ(v.text(row, "g"), r.level);
        if (r.parameterIndex < 0) {
            expectWaldRow(v, row, 0.0, MISSING_DOT, q);
            EXPECT_EQ(v.number(row, "Estimate"), 0.0);
        } else {
            expectWaldRow(v, row, beta[static_cast<size_t>(r.parameterIndex)], cov(r.parameterIndex, r.parameterIndex),
                          q);
        }
    }
    // The variance at or below 0 gives a standard error of 0 and no test.
    EXPECT_EQ(v.number(5, "Standard Error"), 0.0);
    EXPECT_MISSING_CELL(v, 5, "z Value", MISSING_DOT_BITS);

    // No class entry keeps a column of the table once it is built.
    expectNoClassColumns(m->spec.design);

    // A second table is built the same way, and destroying the instance releases both.
    Table* again = build(m);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(TableView(again).text(2, "g"), "b");
}

struct ScaleCase {
    const char* name;
    uint32_t dist;
    const char* effects;
    uint32_t flags;
    uint32_t link;
    int32_t meanRows;
    const char* scaleEffect;
    const char* scaleParameter;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class ScaleRowsTest : public ParameterEstimatesTest, public ::testing::WithParamInterface<ScaleCase> {};

// The scale rows: one per component, named by the distribution (by its name of the scale
// parameter: the normal's variance, the gamma's shape); shared means show the
// first component's mean rows only, a shared scale the one parameter in every row.
TEST_P(ScaleRowsTest, OneScaleRowPerComponent)
{
    const ScaleCase& c = GetParam();
    ModelRecord* m = prepare(regressionCsv(), roles({"y"}), c.dist, c.effects, 2, c.flags, true, c.link);
    ASSERT_NE(m, nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    std::vector<double> beta(static_cast<size_t>(parameterCount()));
    for (size_t i = 0; i < beta.size(); ++i) beta[i] = 0.25 + 0.5 * static_cast<double>(i);
    setDataScaleValues(beta);
    std::vector<double> sd(beta.size(), 0.1);
    setCovariance(sd, 0.0);

    Table* t = build(m);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), c.meanRows + 2);
    for (int32_t row = 0; row < c.meanRows; ++row) EXPECT_EQ(v.integer(row, "Component Number"), 1);
    const bool sharedScale = (c.flags & MODEL_SHARED_SCALE) != 0;
    for (int32_t k = 0; k < 2; ++k) {
        const int32_t row = c.meanRows + k;
        const int32_t q = m->scaleOffset + (sharedScale ? 0 : k);
        EXPECT_EQ(v.integer(row, "Component Number"), k + 1);
        EXPECT_EQ(v.text(row, "Effect"), c.scaleEffect);
        EXPECT_EQ(v.text(row, "Parameter"), c.scaleParameter);
        EXPECT_DOUBLE_EQ(v.number(row, "Estimate"), beta[static_cast<size_t>(q)]);
        EXPECT_DOUBLE_EQ(v.number(row, "Standard Error"), 0.1);
        EXPECT_MISSING_CELL(v, row, "z Value", MISSING_UNDERSCORE_BITS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scales, ScaleRowsTest,
    ::testing::Values(
        ScaleCase{"NormalSharedMeans", DIST_NORMAL, "x1", MODEL_SHARED_MEANS, LINK_IDENTITY, 2, "Variance", "Variance"},
        ScaleCase{"NormalSharedScale", DIST_NORMAL, "x1", MODEL_SHARED_MEANS | MODEL_SHARED_SCALE, LINK_IDENTITY, 2,
                  "Variance", "Variance"},
        ScaleCase{"GammaWithEffects", DIST_GAMMA, "x1", MODEL_SHARED_MEANS, LINK_LOG, 2, "Shape", "Shape"},
        ScaleCase{"LognormalWithEffects", DIST_LOGNORMAL, "x1", MODEL_SHARED_MEANS, LINK_IDENTITY, 2, "Variance of Log",
                  "Variance of Log"},
        // A scale without a name of its own is named by its role.
        ScaleCase{"GeneralizedPoissonWithEffects", DIST_GENERALIZED_POISSON, "x1", MODEL_SHARED_MEANS, LINK_LOG, 2,
                  "Scale Parameter", "Scale"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three response variables of category counts: every row names its response, and the
// inverse-linked estimates of an intercept-only design are the category probabilities
// of each component, a softmax against the last category.
TEST_F(ParameterEstimatesTest, MultinomialRowsNameTheirResponse)
{
    const std::string csv = "a,b,c\n1,2,3\n2,2,1\n0,3,2\n4,1,1\n2,0,3\n1,1,1\n3,2,0\n";
    ModelRecord* m = prepare(csv, roles({"a", "b", "c"}), DIST_MULTINOMIAL, "", 2, 0, true, LINK_LOGIT);
    ASSERT_NE(m, nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    ASSERT_EQ(parameterCount(), 5);  // 2 components x 2 categories, one logit
    const std::vector<double> beta = {0.3, -0.5, 1.2, 0.8, 0.0};
    setDataScaleValues(beta);

    Table* t = build(m);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_TRUE(v.has("Response Number"));
    ASSERT_TRUE(v.has("Inverse Linked Estimate"));
    ASSERT_EQ(v.rows(), 4);
    for (int32_t k = 0; k < 2; ++k) {
        const double e0 = std::exp(beta[static_cast<size_t>(2 * k)]);
        const double e1 = std::exp(beta[static_cast<size_t>(2 * k + 1)]);
        const double total = 1.0 + e0 + e1;
        const double p[2] = {e0 / total, e1 / total};
        for (int32_t c = 0; c < 2; ++c) {
            const int32_t row = 2 * k + c;
            EXPECT_EQ(v.integer(row, "Component Number"), k + 1);
            EXPECT_EQ(v.number(row, "Response Number"), c + 1.0);
            EXPECT_DOUBLE_EQ(v.number(row, "Estimate"), beta[static_cast<size_t>(row)]);
            EXPECT_NEAR(v.number(row, "Inverse Linked Estimate"), p[c], 1e-14);
        }
    }
}

// A failing allocation (the name of a class column among them) or table creation gives
// no table and leaves nothing behind; so does a build after the run was reset, which
// released the fit's parameters.
TEST_F(ParameterEstimatesTest, FailuresGiveNoTableAndLeaveNothingBehind)
{
    ModelRecord* m = prepare(kCountCsv, roles({"y"}, {{"g", "", "", false}}), DIST_POISSON, "g", 2, 0, true, LINK_LOG);
    ASSERT_NE(m, nullptr);
    setUpFit();
    setDataScaleValues({0.9, -1.2, 0.3, 1.4, -0.6, 0.05, 0.1});
    setCovariance(std::vector<double>(7, 0.2), 0.1);
    EXPECT_GE(buildUnderFailingAllocations([&] { return build(m); }), 1);
    expectNoClassColumns(m->spec.design);

    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_EQ(build(m), nullptr);
    mh::failNthCreation(mh::ObjectKind::Table, 0);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    expectNoClassColumns(m->spec.design);

    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(build(m), nullptr);
}

TEST_F(ParameterEstimatesTest, NoTableWithoutParameters)
{
    ModelRecord* m = prepare(regressionCsv(), roles({"y"}), DIST_NORMAL, "x1", 1);
    ASSERT_NE(m, nullptr);
    setUpFit();
    EXPECT_EQ(tabBuildParameterEstimates(instance, nullptr), nullptr);
    const int32_t count = m->parameterCount;
    m->parameterCount = 0;
    EXPECT_EQ(build(m), nullptr);
    m->parameterCount = count;
    m->hasEffects = 0;
    m->hasScale = 0;
    EXPECT_EQ(build(m), nullptr);
}

}  // namespace

namespace {

// The limits' quantile and the two-sided p-value at levels and statistics far in the
// tails: the upper alpha/2 normal quantile (Boost.Math, taken as minus the lower one) for
// every alpha down to 1e-300, and erfc(|z| / sqrt 2) down to the smallest doubles.
TEST(WaldStatisticsTails, QuantilesAndPValuesHoldFarInTheTails)
{
    ModelRecord model{};
    model.spec.alphaInUse = 1;
    for (const double alpha : {0.05, 1e-10, 1e-16, 1e-17, 1e-20, 1e-100, 1e-300}) {
        SCOPED_TRACE(alpha);
        model.spec.alpha = alpha;
        const double want = -ref::normalQuantile(0.5 * alpha);
        const double q = tabWaldQuantile(&model);
        EXPECT_NEAR(q, want, 1e-12 * want);
        // Limits of an estimate 1 with standard error 0.5.
        const WaldStatistics w = tabWaldStatistics(1.0, 0.25, q);
        EXPECT_NEAR(w.upper, 1.0 + 0.5 * want, 1e-12 * (1.0 + want));
        EXPECT_NEAR(w.lower, 1.0 - 0.5 * want, 1e-12 * (1.0 + want));
    }
    for (const double z : {1.5, 8.0, 20.0, 37.0}) {
        SCOPED_TRACE(z);
        const double want = std::erfc(z / std::sqrt(2.0));
        const WaldStatistics w = tabWaldStatistics(-z, 1.0, MISSING_DOT);
        EXPECT_NEAR(w.probZ, want, 1e-10 * want);
    }
}

}  // namespace
