// Derivative checks and the Hessian at the solution, on a normal regression and a
// Poisson mixture set up from CSV files: the journal lines against the gradient and
// Hessian of the objective written out in the test, what each configuration shows, the
// fit left as it was, the workers' Hessian arrays, failures, the Hessian request's
// scale, and the check tables of a fit run through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/optimizer_matrix.h"
#include "engine/scale.h"
#include "engine/workers.h"
#include "host/optimizer.h"
#include "numeric/sweep.h"
#include "tests/estimation/derivative_fixture.h"

namespace {

using checktest::DerivativeFixture;
using checktest::Model;
using checktest::tolerance;

constexpr Status kGradientFailed = msgStatus(VARNIX_GRAD_FAILURE);
constexpr Status kHessianFailed = msgStatus(VARNIX_HESS_FAILURE);

// One parsed journal line of a check.
struct CheckLine {
    int i, j;  // j = 0 in a gradient line
    double analytic, difference;
};

class DerivativeChecksTest : public DerivativeFixture {
protected:
    std::vector<CheckLine> checkLines() const
    {
        std::vector<CheckLine> out;
        for (const auto& line : parentLines()) {
            if (line.status != 0) continue;
            CheckLine c{};
            if (std::sscanf(line.text.c_str(), "Parm No %d, Parm No %d, Analytic = %lg, Finite Diff = %lg", &c.i, &c.j,
                            &c.analytic, &c.difference) == 4 ||
                std::sscanf(line.text.c_str(), "Parm No %d, Analytic = %lg, Finite Diff = %lg", &c.i, &c.analytic,
                            &c.difference) == 3)
                out.push_back(c);
        }
        return out;
    }

    std::vector<std::u16string> deliveredNames() const
    {
        std::vector<std::u16string> out;
        for (Table* t : recorder.delivered) out.push_back(mh::tableName(t));
        return out;
    }

    bool workerHessiansReleased() const
    {
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            const ThreadWorkspace* ws = state()->workers[i]->workspace;
            if (ws->hessian || ws->hessianCapacity != 0) return false;
        }
        return true;
    }
};

// Without tables the comparison goes to the journal, one line per gradient element and
// per element of the Hessian's lower triangle; %g keeps six significant digits.
TEST_F(DerivativeChecksTest, JournalLinesMatchTheReferenceDerivatives)
{
    for (Model which : {Model::NormalRegression, Model::PoissonMixture}) {
        SCOPED_TRACE(which == Model::NormalRegression ? "normal regression" : "Poisson mixture");
        ASSERT_TRUE(setUp(which, false));
        const checktest::Reference ref = reference();
        ASSERT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);

        const std::vector<CheckLine> lines = checkLines();
        const size_t n = ref.gradient.size();
        ASSERT_EQ(lines.size(), n + n * (n + 1) / 2);
        for (size_t i = 0; i < n; ++i) {
            const CheckLine& c = lines[i];
            EXPECT_EQ(c.i, static_cast<int>(i + 1));
            EXPECT_NEAR(c.analytic, ref.gradient[i], tolerance(ref.gradient[i], 1e-5));
            EXPECT_NEAR(c.difference, ref.gradient[i], tolerance(ref.gradient[i], 1e-5));
        }
        size_t k = 0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j <= i; ++j, ++k) {
                const CheckLine& c = lines[n + k];
                EXPECT_EQ(c.i, static_cast<int>(i + 1));
                EXPECT_EQ(c.j, static_cast<int>(j + 1));
                EXPECT_NEAR(c.analytic, ref.hessian[k], tolerance(ref.hessian[k], 1e-5));
                EXPECT_NEAR(c.difference, ref.hessian[k], tolerance(ref.hessian[k], 1e-5));
            }
        EXPECT_TRUE(recorder.delivered.empty());
        destroy();
        mh::clearJournal(parent);
    }
}

// What a check shows in each configuration; the evaluations always run (the gradient
// pass, the Hessian pass, and central differences of both: at least 2 + 4n passes).
TEST_F(DerivativeChecksTest, WhatEachConfigurationShows)
{
    struct Case {
        const char* what;
        uint32_t flags;
        bool client, journal, hessianCallback;
        std::vector<std::u16string> tables;
        size_t lines;     // journal lines
        int32_t passes;   // at least
    };
    const int32_t n = 4;
    const Case cases[] = {
        {"tables", 0, true, true, true, {u"GradientCheck", u"HessianCheck"}, 0, 2 + 4 * n},
        {"no client: journal", 0, false, true, true, {}, n + n * (n + 1) / 2, 2 + 4 * n},
        {"tables off: journal", OPT_NO_TABLES, true, true, true, {}, n + n * (n + 1) / 2, 2 + 4 * n},
        {"tables off, no journal", OPT_NO_TABLES, true, false, true, {}, 0, 2 + 4 * n},
        {"no Hessian callback", 0, true, true, false, {u"GradientCheck"}, 0, 1 + 2 * n},
        {"no derivatives", OPT_NO_DERIVATIVES, true, true, true, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setUp(Model::NormalRegression, c.client, OPT_NO_STANDARDIZE | c.flags));
        OptimizerCallbackOps* callbacks = optimizer()->callbacks;
        if (!c.hessianCallback) callbacks->computeHessian = nullptr;
        Journal* journal = instance->journal;
        if (!c.journal) instance->journal = nullptr;
        const int32_t before = fitVector()->evaluations;

        EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
        instance->journal = journal;
        EXPECT_EQ(deliveredNames(), c.tables);
        EXPECT_EQ(checkLines().size(), c.lines);
        if (c.passes == 0) {
            EXPECT_EQ(fitVector()->evaluations, before);
            EXPECT_EQ(callbacks->computeGradient, nullptr);
        } else {
            EXPECT_GE(fitVector()->evaluations - before, c.passes);
        }
        destroy();
        mh::clearJournal(parent);
        recorder.delivered.clear();
        options.flags = 0;
    }
}

// The fit is left as it was: parameters, objective and gradient. The workers give
// their Hessian arrays up, and the next Hessian pass allocates them again.
TEST_F(DerivativeChecksTest, TheFitIsLeftAsItWasAndTheHessianArraysGo)
{
    useWorkers(2);
    ASSERT_TRUE(setUp(Model::PoissonMixture));
    Optimizer* o = optimizer();
    ASSERT_EQ(mleEvaluateGradient(o), OPTIM_CB_OK);
    const FitVector* f = fitVector();
    const std::vector<double> values(f->values, f->values + f->parameterCount);
    const std::vector<double> gradient(f->gradient, f->gradient + f->parameterCount);
    const double objective = f->objective;
    ASSERT_EQ(state()->workerCount, 2);

    for (int32_t stage : {CHECK_INITIAL, CHECK_FINAL}) {
        ASSERT_EQ(mleCheckDerivatives(instance, stage), 0u);
        EXPECT_EQ(std::vector<double>(f->values, f->values + f->parameterCount), values);
        EXPECT_EQ(std::vector<double>(f->gradient, f->gradient + f->parameterCount), gradient);
        EXPECT_EQ(f->objective, objective);
        EXPECT_EQ(o->evaluation->objective, objective);
        EXPECT_TRUE(workerHessiansReleased());
    }

    // The next Hessian pass: arrays again, and the Hessian of the reference.
    ASSERT_EQ(mleEvaluateHessian(o), OPTIM_CB_OK);
    for (int32_t i = 0; i < state()->workerCount; ++i) {
        EXPECT_NE(state()->workers[i]->workspace->hessian, nullptr);
        EXPECT_EQ(state()->workers[i]->workspace->hessianCapacity, f->parameterCount);
    }
    const checktest::Reference ref = reference();
    for (size_t k = 0; k < ref.hessian.size(); ++k)
        EXPECT_NEAR(f->hessian[k], ref.hessian[k], tolerance(ref.hessian[k], 1e-6)) << k;
}

// A failed evaluation ends the check with its status, the fit left as it was; a failed
// finite-difference operation only leaves the comparison out.
TEST_F(DerivativeChecksTest, FailuresEndTheCheckOrLeaveTheComparisonOut)
{
    struct Case {
        const char* what;
        bool gradientFails, hessianFails, differencesFail;
        Status result;
        size_t tables;
    };
    const Case cases[] = {
        {"gradient", true, false, false, kGradientFailed, 0},
        {"Hessian", false, true, false, kHessianFailed, 1},
        {"differences", false, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setUp(Model::NormalRegression));
        Optimizer* o = optimizer();
        const OptimizerCallbackOps callbacks = *o->callbacks;
        OptimizerOps ops = *o->ops;
        OptimizerOps* shared = o->ops;
        auto failing = [](Optimizer*) { return OPTIM_CB_FAILED; };
        auto failingOperation = [](Optimizer*) -> Status { return HOST_NOT_AVAILABLE; };
        if (c.gradientFails) o->callbacks->computeGradient = failing;
        if (c.hessianFails) o->callbacks->computeHessian = failing;
        if (c.differencesFail) ops.finiteDifferenceGradient = ops.finiteDifferenceHessian = failingOperation;
        o->ops = &ops;
        const double objective = fitVector()->objective;

        EXPECT_EQ(mleCheckDerivatives(instance, CHECK_FINAL), c.result);
        EXPECT_EQ(recorder.delivered.size(), c.tables);
        EXPECT_EQ(fitVector()->objective, objective);
        o->ops = shared;
        *o->callbacks = callbacks;
        destroy();
        recorder.delivered.clear();
    }
}

TEST_F(DerivativeChecksTest, ResourceFailuresGiveNoMemory)
{
    ASSERT_TRUE(setUp(Model::NormalRegression));
    mh::failNthPoolCreation(1);
    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), MSG_NOMEMORY);
    mh::failNthAllocation(1);
    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), MSG_NOMEMORY);
    mh::failNthAllocation(0);
    EXPECT_TRUE(recorder.delivered.empty());
    // Nothing was left behind: the next check runs whole.
    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
    EXPECT_EQ(recorder.delivered.size(), 2u);
}

// A Hessian whose packed size passes 2104533974.06 bytes is not allocated: n = 22938
// is the first order with 8 n (n + 1) / 2 above it. The evaluations are the test's own.
int g_hessianCalls = 0;

TEST_F(DerivativeChecksTest, AHessianTooLargeGivesNoMemory)
{
    constexpr int32_t kOrder = 22938;
    static_assert(8.0 * kOrder * (kOrder + 1) / 2 > 2104533974.06 && 8.0 * (kOrder - 1) * kOrder / 2 <= 2104533974.06);
    ASSERT_TRUE(setUp(Model::NormalRegression));
    Optimizer* o = optimizer();
    FitVector* f = fitVector();
    const OptimizerCallbackOps callbacks = *o->callbacks;
    OptimizerOps ops = *o->ops;
    OptimizerOps* shared = o->ops;
    ops.finiteDifferenceGradient = nullptr;
    o->ops = &ops;
    o->callbacks->computeGradient = [](Optimizer*) { return OPTIM_CB_OK; };
    o->callbacks->computeHessian = [](Optimizer*) {
        ++g_hessianCalls;
        return OPTIM_CB_OK;
    };
    std::vector<double> gradient(kOrder, 0.0);
    double* own = f->gradient;
    const int32_t n = f->parameterCount;
    f->gradient = gradient.data();
    f->parameterCount = kOrder;

    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), MSG_NOMEMORY);
    EXPECT_EQ(g_hessianCalls, 0);
    f->parameterCount = n;
    f->gradient = own;
    o->ops = shared;
    *o->callbacks = callbacks;
    EXPECT_TRUE(recorder.delivered.empty());
}

// The timing rows of the check's gradient and Hessian passes.
TEST_F(DerivativeChecksTest, TimedPassesHaveTheirRows)
{
    threads = ThreadOptions{};
    threads.timing = 1;
    options.threads = &threads;
    ASSERT_TRUE(setUp(Model::NormalRegression));
    ASSERT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
    ASSERT_NE(state()->timingTable, nullptr);
    std::vector<std::string> rowNames;
    for (const auto& cells : mh::tableCells(state()->timingTable)) rowNames.push_back(cells[2]);
    for (const char* name : {"Gradient calculation", "Hessian calculation"})
        EXPECT_NE(std::find(rowNames.begin(), rowNames.end(), name), rowNames.end()) << name;
}

// A formatter that fills the whole buffer still leaves the engine's text buffer intact:
// the line is cut at the buffer's real capacity and printed as far as it goes.
int64_t g_capacity = -1;

Status fillingFormatter(KernelOps*, const LocaleContext*, const char16_t*, int64_t, char16_t* out, int64_t capacity,
                        int64_t* outLength, uint64_t, va_list)
{
    g_capacity = capacity;
    for (int64_t i = 0; i < capacity; ++i) out[i] = u'x';
    *outLength = capacity + 100;  // the text it would have liked to write
    return HOST_BUFFER_TOO_SMALL;
}

TEST_F(DerivativeChecksTest, ALongJournalLineIsCutAtTheTextBuffer)
{
    ASSERT_TRUE(setUp(Model::NormalRegression, false));
    KernelOps kernel = *mh::kernel();
    kernel.formatLocalized = fillingFormatter;
    LocaleRecord record{};
    record.kernel = &kernel;
    Locale locale{};
    locale.record = &record;
    Locale* own = state()->locale;
    state()->locale = &locale;
    optimizer()->callbacks->computeHessian = nullptr;

    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
    state()->locale = own;
    EXPECT_EQ(g_capacity, TEXT_BUFFER_UNITS);
    size_t cut = 0;
    for (const auto& line : parentLines())
        if (line.status == 0 && line.text == std::string(static_cast<size_t>(TEXT_BUFFER_UNITS), 'x')) ++cut;
    EXPECT_EQ(cut, 4u);
}

// The Hessian at the solution, on the data scale whatever scale the fit works on: the
// optimizer's matrix against the reference at the data-scale parameters.
TEST_F(DerivativeChecksTest, HessianRequestOnTheDataScale)
{
    for (uint32_t flags : {uint32_t{OPT_NO_STANDARDIZE}, uint32_t{0}}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(setUp(Model::NormalRegression, true, flags));
        ASSERT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
        ASSERT_EQ(mleComputeHessian(instance), 0u);
        const double* matrix = engOptimizerMatrix(state());
        ASSERT_NE(matrix, nullptr);
        ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
        const checktest::Reference ref = reference();
        for (size_t k = 0; k < ref.hessian.size(); ++k)
            EXPECT_NEAR(matrix[k], ref.hessian[k], tolerance(ref.hessian[k], 1e-6)) << k;
        destroy();
        options.flags = 0;
    }
}

TEST_F(DerivativeChecksTest, HessianRequestFailuresKeepTheStandardizedScale)
{
    struct Case {
        const char* what;
        bool noEvaluate, failingHessian;
        Status result;
    };
    const Case cases[] = {
        {"success", false, false, 0},
        {"no evaluate", true, false, kHessianFailed},
        {"failed evaluation", false, true, kHessianFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setUp(Model::NormalRegression, true, 0));
        ASSERT_NE(state()->standardizationMode, 0);
        ModelRecord* m = model(0);
        // The vector as a fit holds it: on the standardized scale.
        ASSERT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
        ASSERT_EQ(m->onStandardScale, state()->standardizationMode);
        Optimizer* o = optimizer();
        OptimizerOps ops = *o->ops;
        OptimizerOps* shared = o->ops;
        if (c.noEvaluate) ops.evaluate = nullptr;
        o->ops = &ops;
        if (c.failingHessian) o->callbacks->computeHessian = [](Optimizer*) { return OPTIM_CB_FAILED; };
        const std::vector<double> before(fitVector()->values, fitVector()->values + parameterCount());

        EXPECT_EQ(mleComputeHessian(instance), c.result);
        o->ops = shared;
        EXPECT_EQ(state()->currentScale, state()->standardizationMode);
        EXPECT_EQ(m->onStandardScale, state()->standardizationMode);
        const std::vector<double> after(fitVector()->values, fitVector()->values + parameterCount());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-12 * std::max(1.0, std::fabs(before[i])));
        destroy();
        options.flags = 0;
    }
}

// A fit through the driver with the checks asked for: the initial tables before the
// optimization, the final ones (without deviation columns in the gradient's) after.
TEST_F(DerivativeChecksTest, DriverShowsTheInitialAndFinalChecks)
{
    ASSERT_TRUE(setUp(Model::NormalRegression, true, OPT_NO_STANDARDIZE | OPT_CHECK_DERIVATIVES));
    recorder.delivered.clear();
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    std::vector<std::u16string> titles;
    for (Table* t : recorder.delivered) {
        const std::u16string name = mh::tableName(t);
        if (name == u"GradientCheck" || name == u"HessianCheck") titles.push_back(mh::tableTitle(t));
    }
    EXPECT_EQ(titles, (std::vector<std::u16string>{u"Comparison of Initial Analytic and Finite Difference Gradient",
                                                   u"Comparison of Initial Analytic and Finite Difference Hessian",
                                                   u"Comparison of Final Analytic and Finite Difference Gradient",
                                                   u"Comparison of Final Analytic and Finite Difference Hessian"}));
    // At the solution the gradient vanishes: the final check shows it.
    for (Table* t : recorder.delivered)
        if (mh::tableTitle(t) == u"Comparison of Final Analytic and Finite Difference Gradient") {
            EXPECT_EQ(mh::tableHeaders(t).size(), 4u);
            for (const auto& row : mh::tableCells(t)) EXPECT_LT(std::fabs(std::stod(row[2])), 1e-3) << row[0];
        }
}

// The orders a host can call things in: the Hessian request inside a fit leaves the
// covariance that follows it intact; a check at the solution after the fit; after a
// reset, with no optimizer, the check has nothing to compare and the request fails.
TEST_F(DerivativeChecksTest, AfterTheFitAndAfterAReset)
{
    useWorkers(2);
    options.flags2 = OPT2_HESSIAN_TABLE | OPT2_COV_TABLE;
    ASSERT_TRUE(setUp(Model::NormalRegression));
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->covariance, nullptr);
    EXPECT_EQ(optimizer()->matrix->kind, OPTIM_EVAL_COVARIANCE);

    recorder.delivered.clear();
    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_FINAL), 0u);
    EXPECT_EQ(deliveredNames(), (std::vector<std::u16string>{u"GradientCheck", u"HessianCheck"}));
    EXPECT_EQ(state()->covariance, nullptr);  // the matrix it pointed into holds the check's Hessian now
    EXPECT_EQ(mleComputeHessian(instance), 0u);
    EXPECT_EQ(optimizer()->matrix->kind, OPTIM_EVAL_HESSIAN);

    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    recorder.delivered.clear();
    EXPECT_EQ(mleCheckDerivatives(instance, CHECK_INITIAL), 0u);
    EXPECT_EQ(mleComputeHessian(instance), kHessianFailed);
    EXPECT_TRUE(recorder.delivered.empty());
}

}  // namespace
