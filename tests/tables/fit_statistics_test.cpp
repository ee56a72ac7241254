// The Fit Statistics table: which rows a fit shows, their catalog texts and title, and
// values that carry the textbook criteria of a normal sample through unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "host/missing.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

// The maximum-likelihood fit of one normal sample: mean and variance (divisor n).
struct NormalSample {
    double n, p, m2LogL, pearson;
};

NormalSample normalSample()
{
    const std::vector<double> y = {1.2, 0.7, 2.9, 3.3, 1.8, 2.4};
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    double ss = 0.0;
    for (double v : y) ss += (v - mean) * (v - mean);
    const double n = static_cast<double>(y.size());
    const double variance = ss / n;
    double logL = 0.0;
    for (double v : y)
        logL += -0.5 * std::log(2.0 * std::numbers::pi * variance) - (v - mean) * (v - mean) / (2.0 * variance);
    double pearson = 0.0;
    for (double v : y) pearson += (v - mean) * (v - mean) / variance;
    return {n, 2.0, -2.0 * logL, pearson};
}

// A converged maximum-likelihood FitResult filled as the estimation fills it.
FitResult mlResult(const NormalSample& s)
{
    FitResult fit{};
    fit.m2LogL = s.m2LogL;
    fit.aic = s.m2LogL + 2.0 * s.p;
    fit.aicc = fit.aic + 2.0 * s.p * (s.p + 1.0) / (s.n - s.p - 1.0);
    fit.bic = s.m2LogL + s.p * std::log(s.n);
    fit.pearson = s.pearson;
    fit.unscaledPearson = MISSING_DOT;
    fit.effectiveParameters = s.p;
    fit.effectiveComponents = 1;
    fit.componentCount = 1;
    return fit;
}

struct Row {
    std::string descr;
    double value;
};

class FitStatisticsTest : public EngineTest {
protected:
    Table* build(FitResult* fit)
    {
        TableRequest r{};
        r.tableId = msgStatus(VARNIX_Fit_Label);
        r.argument = fit;
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // Descriptions as displayed and the values as stored (bit for bit).
    static std::vector<Row> rows(Table* table)
    {
        std::vector<Row> out;
        const auto cells = mh::tableCells(table);
        const TableColumn* value = table->firstColumn->next;
        for (int32_t r = 1; r <= table->rowCount; ++r) {
            const auto* row = static_cast<const uint8_t*>(table->ops->rowAt(table, r, 0));
            double v;
            std::memcpy(&v, row + value->cellOffset, sizeof v);
            out.push_back({cells[static_cast<size_t>(r - 1)][0], v});
        }
        return out;
    }

    static std::vector<std::string> descriptions(const std::vector<Row>& rows)
    {
        std::vector<std::string> out;
        for (const Row& r : rows) out.push_back(r.descr);
        return out;
    }
};

TEST_F(FitStatisticsTest, MaximumLikelihoodCriteria)
{
    ASSERT_NE(create(), nullptr);
    const NormalSample s = normalSample();
    FitResult fit = mlResult(s);
    Table* table = build(&fit);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"FitStatistics");
    EXPECT_EQ(mh::tableTitle(table), u"Fit Statistics");
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Description", "Value"}));
    // The longest row text, "AIC  (Smaller is Better)", has 24 characters.
    EXPECT_EQ(table->firstColumn->type, COL_TEXT);
    EXPECT_EQ(table->firstColumn->width, 24u);
    EXPECT_EQ(table->firstColumn->next->type, COL_DOUBLE);

    const auto r = rows(table);
    ASSERT_EQ(descriptions(r), (std::vector<std::string>{"-2 Log Likelihood", "AIC  (Smaller is Better)",
                                                          "AICC (Smaller is Better)", "BIC  (Smaller is Better)",
                                                          "Pearson Statistic"}));
    // Each against the criterion's other textbook form.
    const double logL = -0.5 * s.m2LogL;
    EXPECT_DOUBLE_EQ(r[0].value, -2.0 * logL);
    EXPECT_NEAR(r[1].value, 2.0 * s.p - 2.0 * logL, 1e-12);
    EXPECT_NEAR(r[2].value, -2.0 * logL + 2.0 * s.p * s.n / (s.n - s.p - 1.0), 1e-12);
    EXPECT_NEAR(r[3].value, -2.0 * logL + std::log(std::pow(s.n, s.p)), 1e-12);
    // At the maximum-likelihood variance the Pearson statistic is the sample size.
    EXPECT_NEAR(r[4].value, s.n, 1e-12);
}

// The optional rows: the unscaled Pearson statistic when it exists, the effective
// sizes when the fit has several components or the run several component counts.
TEST_F(FitStatisticsTest, OptionalRows)
{
    struct Case {
        const char* what;
        bool unscaled;
        int32_t components;
        uint8_t varies;
        std::vector<std::string> extra;
        uint64_t width;
    };
    const Case cases[] = {
        {"unscaled Pearson", true, 1, 0, {"Unscaled Pearson Chi-Square"}, 27},
        {"two components", false, 2, 0, {"Effective Parameters", "Effective Components"}, 24},
        {"varying counts, one component", false, 1, 1, {"Effective Parameters", "Effective Components"}, 24},
        {"all", true, 3, 1, {"Unscaled Pearson Chi-Square", "Effective Parameters", "Effective Components"}, 27},
    };
    ASSERT_NE(create(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state()->componentCount = c.components;
        state()->componentCountVaries = c.varies;
        FitResult fit = mlResult(normalSample());
        fit.unscaledPearson = c.unscaled ? 17.25 : MISSING_DOT;
        fit.effectiveParameters = 7.0;
        fit.effectiveComponents = 2;
        Table* table = build(&fit);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->firstColumn->width, c.width);
        const auto r = rows(table);
        ASSERT_EQ(r.size(), 5 + c.extra.size());
        for (size_t i = 0; i < c.extra.size(); ++i) EXPECT_EQ(r[5 + i].descr, c.extra[i]);
        size_t k = 5;
        if (c.unscaled) {
            EXPECT_EQ(r[k++].value, 17.25);
        }
        if (c.components >= 2 || c.varies) {
            EXPECT_EQ(r[k++].value, 7.0);
            EXPECT_EQ(r[k++].value, 2.0);
        }
    }
    state()->componentCount = 0;
    state()->componentCountVaries = 0;
}

// DIC = mean deviance + pD, pD = mean deviance - deviance at the posterior mean.
TEST_F(FitStatisticsTest, BayesianFit)
{
    ASSERT_NE(create(), nullptr);
    state()->componentCount = 2;  // the effective sizes belong to maximum likelihood
    FitResult fit{};
    fit.bayesian = 1;
    fit.m2LogL = 212.5;
    fit.m2LogLAtMean = 208.25;
    fit.pD = fit.m2LogL - fit.m2LogLAtMean;
    fit.dic = fit.m2LogL + fit.pD;
    fit.aic = fit.bic = fit.aicc = fit.pearson = 1.0;
    Table* table = build(&fit);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"FitStatistics");
    EXPECT_EQ(mh::tableTitle(table), u"Bayesian Fit Statistics");
    // "pD (Effective Number of Parameters)" has 35 characters.
    EXPECT_EQ(table->firstColumn->width, 35u);
    const auto r = rows(table);
    ASSERT_EQ(descriptions(r), (std::vector<std::string>{"Average -2 Log Likelihood", "DIC (Smaller is Better)",
                                                          "pD (Effective Number of Parameters)"}));
    EXPECT_EQ(r[0].value, 212.5);
    EXPECT_EQ(r[1].value, 216.75);
    EXPECT_EQ(r[2].value, 4.25);
    state()->componentCount = 0;
}

TEST_F(FitStatisticsTest, MissingStatisticsStayMissing)
{
    ASSERT_NE(create(), nullptr);
    FitResult fit = mlResult(normalSample());
    fit.pearson = MISSING_DOT;
    Table* table = build(&fit);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(engIsMissing(rows(table)[4].value));
}

// No table for a fit that did not converge or without a fit; nothing is left behind.
TEST_F(FitStatisticsTest, NoTableWithoutAConvergedFit)
{
    ASSERT_NE(create(), nullptr);
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    FitResult fit = mlResult(normalSample());
    fit.notConverged = 1;
    EXPECT_EQ(build(&fit), nullptr);
    fit.bayesian = 1;
    EXPECT_EQ(build(&fit), nullptr);
    EXPECT_EQ(build(nullptr), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    EXPECT_EQ(tabBuilderOf(msgStatus(VARNIX_Fit_Label)), tabFitStatistics);
    // The Bayesian title is no request of its own.
    EXPECT_EQ(tabBuilderOf(msgStatus(VARNIX_Fit_BLabel)), tabNotAvailable);
}

// A table the service will not create, or whose columns it refuses, is given up:
// null and no table alive.
TEST_F(FitStatisticsTest, FailedBuildsLeaveNothing)
{
    ASSERT_NE(create(), nullptr);
    FitResult fit = mlResult(normalSample());
    ASSERT_NE(build(&fit), nullptr);  // the table set exists from here on
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_EQ(build(&fit), nullptr);
    mh::failNthCreation(mh::ObjectKind::Table, 0);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    for (int64_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        const int64_t alive = mh::liveObjects(mh::ObjectKind::Table);
        mh::failNthAllocation(n);
        Table* table = build(&fit);
        mh::failNthAllocation(0);
        if (!table) {
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), alive);
        }
    }
}

}  // namespace
