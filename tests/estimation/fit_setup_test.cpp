// The fit set-up on an instance over CSV data: the FitVector and the optimizer's
// options, the callbacks it installs under each rule, the iteration report of each
// mode, and a second set-up reusing the optimizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/executor.h"
#include "engine/status_codes.h"
#include "host/missing.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;

// y on x over 12 rows; two groups a and b of the classification variable g.
std::string regressionCsv()
{
    // Row 0 gets group b and the groups then alternate, six rows for each. The sine term keeps y
    // off an exact line in x; without it the residual variance of the regression would be 0.
    std::string csv = "y,x,g\n";
    for (int i = 0; i < 12; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%d,%s\n", 1.0 + 0.5 * i + std::sin(i), i, i % 2 ? "a" : "b");
        csv += line;
    }
    return csv;
}

class FitSetupTest : public FitTest {
protected:
    // The class variable g is declared in the data source, but the design uses x alone, so a
    // component has an intercept, a slope and a variance. The call ends with the data prepared and
    // no fit set up, which leaves engSetupFit to the tests. Options and optimization settings have
    // to be written before it, because it creates the instance.
    ModelRecord* prepareNormal(int32_t components, uint32_t modelFlags = 0)
    {
        return prepare(regressionCsv(), roles({"y"}, {{"g", "", "", false}}), DIST_NORMAL, "x", components,
                       modelFlags);
    }
};

TEST_F(FitSetupTest, EvaluationSetUpWritesTheOptimizerOptions)
{
    // A real technique is requested so that the TECH_NONE found after the evaluating set-up can
    // come from the mode alone.
    optimization.technique = TECH_DQUANEW;
    ASSERT_NE(prepareNormal(2), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_EVALUATE), 0u);

    // 2 x 2 means, 2 variances, 1 logit of the mixing probability.
    const int32_t n = 7;
    FitVector* fit = fitVector();
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(fit->parameterCount, n);
    const ThreadWorkspace* ws = state()->workers[0]->workspace;
    // The fit vector has no storage of its own for the values: it points into the workspace of
    // worker 0, and the optimizer's options are checked below to hold the same pointer. A step of
    // the optimizer is therefore seen by the evaluation without a copy.
    EXPECT_EQ(fit->values, ws->parameters);
    // The set-up lays out the parameters but gives them no starting values; they stay missing
    // until a later step writes them.
    for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(engIsMissing(fit->values[i])) << i;

    Optimizer* o = optimizer();
    ASSERT_NE(o, nullptr);
    const OptimizerOptions& options = *o->options;
    EXPECT_EQ(options.technique, static_cast<int32_t>(TECH_NONE));
    EXPECT_EQ(options.parameterCount, n);
    EXPECT_EQ(options.parameters, fit->values);
    EXPECT_EQ(options.lowerBounds, ws->lowerBounds);
    EXPECT_EQ(options.upperBounds, ws->upperBounds);
    EXPECT_EQ(options.context, instance);
    EXPECT_EQ(options.gradientGivesObjective, 1);
    EXPECT_EQ(options.hasConstraintRows, 0);
    EXPECT_EQ(options.flags & OPTIM_OPT_MAXIMIZE, 0u);
    EXPECT_EQ(options.zeroTolerance, state()->options.tolerances->optimizerTolerance);
    // The gradient is shared in the same way, here with the optimizer's evaluation record as the
    // owner of the array.
    EXPECT_EQ(fit->gradient, o->evaluation->gradient);

    // The evaluating set-up must not have overwritten the user's settings: an optimizing one on
    // the same instance finds the requested technique again.
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(o->options->technique, static_cast<int32_t>(TECH_DQUANEW));
}

TEST_F(FitSetupTest, SettingsAreCopiedOneToOne)
{
    optimization.technique = TECH_CONGRA;
    optimization.value4 = 3;
    // The nine values all differ, so two settings exchanged on the way would fail the test. Their
    // order is that of the array written below: 50 is the iteration limit, 600 the function calls,
    // 7 the seconds, and the last, 1e-5, the absolute gradient criterion.
    const double limits[9] = {50, 600, 7, 1e-3, 1e-4, 1e-9, 1e-6, 1e-7, 1e-5};
    // Copying the bytes keeps the bit pattern of the double whatever type the slot is declared
    // with, where an assignment could convert it.
    for (int i = 0; i < 9; ++i) std::memcpy(&optimization.values[i], &limits[i], sizeof(double));
    ASSERT_NE(prepareNormal(1), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    const OptimizerOptions& o = *optimizer()->options;
    EXPECT_EQ(o.technique, static_cast<int32_t>(TECH_CONGRA));
    EXPECT_EQ(o.iterationFloor, 3);
    const double written[9] = {o.maxIterations, o.maxFunctionCalls, o.maxSeconds, o.absConv, o.absFConv,
                               o.fConv,         o.xConv,            o.gConv,      o.absGConv};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(written[i], limits[i]) << i;

    // An evaluation runs no iterations.
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_EVALUATE), 0u);
    EXPECT_EQ(optimizer()->options->maxIterations, 0.0);
}

// The options and model flags in force at the set-up, and whether a gradient and a Hessian
// callback are expected from them.
struct InstallCase {
    const char* name;
    uint32_t flags;
    int32_t diagnosticLevel;
    uint32_t modelFlags;
    bool gradient;
    bool hessian;
};

class CallbackInstallTest : public FitSetupTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(CallbackInstallTest, DerivativesFollowOptionsAndModels)
{
    const InstallCase& c = GetParam();
    // These go in before prepareNormal, which creates the instance from the options.
    options.flags = c.flags;
    options.diagnosticLevel = c.diagnosticLevel;
    ASSERT_NE(prepareNormal(2, c.modelFlags), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    const OptimizerCallbackOps* cb = optimizer()->callbacks;
    EXPECT_EQ(cb->computeObjective, mleEvaluateObjective);
    EXPECT_EQ(cb->computeGradient != nullptr, c.gradient);
    EXPECT_EQ(cb->computeHessian != nullptr, c.hessian);
    if (c.gradient) {
        EXPECT_EQ(cb->computeGradient, mleEvaluateGradient);
    }
    if (c.hessian) {
        EXPECT_EQ(cb->computeHessian, mleEvaluateHessian);
    }
    // The model has no linear constraints, so there is no row for the optimizer to ask for.
    EXPECT_EQ(cb->getConstraintRow, nullptr);
}

// A shared scale costs the Hessian but not the gradient. The two diagnostic levels lie on either
// side of a threshold: 10 gives up the Hessian, 11 the gradient as well.
INSTANTIATE_TEST_SUITE_P(
    Rules, CallbackInstallTest,
    ::testing::Values(InstallCase{"AllDerivatives", 0, 0, 0, true, true},
                      InstallCase{"NoDerivatives", OPT_NO_DERIVATIVES, 0, 0, false, false},
                      InstallCase{"SharedScale", 0, 0, MODEL_SHARED_SCALE, true, false},
                      InstallCase{"DiagnosticLevel10", 0, 10, 0, true, false},
                      InstallCase{"DiagnosticLevel11", 0, 11, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FitSetupTest, MultinomialResponseGetsTheGradientButNoHessian)
{
    // Counts of three categories per row: two category blocks of linear predictors.
    const std::string csv = "a,b,c,x\n1,2,3,1\n2,2,1,2\n0,3,2,3\n4,1,1,4\n2,0,3,5\n1,1,1,6\n3,2,0,7\n";
    ASSERT_NE(prepare(csv, roles({"a", "b", "c"}), DIST_MULTINOMIAL, "x", 2, 0, true, LINK_LOGIT), nullptr)
        << ::testing::PrintToString(messages());
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // Two components of two category blocks of 2 mean parameters, one logit.
    EXPECT_EQ(parameterCount(), 9);
    const OptimizerCallbackOps* cb = optimizer()->callbacks;
    EXPECT_EQ(cb->computeGradient, mleEvaluateGradient);
    EXPECT_EQ(cb->computeHessian, nullptr);
}

TEST_F(FitSetupTest, FitWithoutParametersIsWarnedAbout)
{
    ModelRecord* model = prepareNormal(1);
    ASSERT_NE(model, nullptr);
    // The count is set to 0 by hand after the data steps, which ran with one component. No
    // component means no means, variances or logits, hence nothing to fit.
    model->currentComponents = 0;
    const size_t before = messages().size();
    EXPECT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), msgStatus(VARNIX_NOPARMS));
    const auto lines = messages();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::make_pair(int32_t{SEV_WARNING}, msgStatus(VARNIX_NOPARMS)));
    // The set-up ends before it creates an optimizer, so none is left behind for a fit that cannot
    // run.
    EXPECT_EQ(optimizer(), nullptr);
    EXPECT_EQ(model->parameterCount, 0);
}

// The mode and details flag of a second set-up, the state of the report callback before it, and
// whether the callback is expected afterwards.
struct ReportCase {
    const char* name;
    int32_t mode;
    bool details;
    bool installedBefore;  // by an optimizing set-up just before
    bool expected;
};

class IterationReportTest : public FitSetupTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(IterationReportTest, InstalledByModeAndDetails)
{
    const ReportCase& c = GetParam();
    options.flags = c.details ? OPT_DETAILS_EACH_FIT : 0;
    ASSERT_NE(prepareNormal(1), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // The reset of the second set-up brings the callbacks back to the optimizer's
    // initial state; an earlier report is simulated on the kept optimizer.
    if (!c.installedBefore) optimizer()->callbacks->afterIteration = nullptr;
    auto* reset = optimizer()->ops->reset;
    optimizer()->ops->reset = nullptr;
    const Status status = engSetupFit(instance, c.mode);
    // Restored before the status is asserted, since a failing ASSERT leaves the function and the
    // optimizer would keep a null operation.
    optimizer()->ops->reset = reset;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(optimizer()->callbacks->afterIteration != nullptr, c.expected);
}

// The optimizing case starts from a cleared callback, so it proves an installation and not a
// leftover. An evaluating set-up removes the report unless details are asked for; with details it
// leaves the callback as found, present or absent.
INSTANTIATE_TEST_SUITE_P(Modes, IterationReportTest,
                         ::testing::Values(ReportCase{"Optimize", FIT_SETUP_OPTIMIZE, false, false, true},
                                           ReportCase{"Evaluate", FIT_SETUP_EVALUATE, false, true, false},
                                           ReportCase{"EvaluateKeepsItWithDetails", FIT_SETUP_EVALUATE, true, true,
                                                      true},
                                           ReportCase{"EvaluateAddsNothingWithDetails", FIT_SETUP_EVALUATE, true,
                                                      false, false},
                                           ReportCase{"Globalize", FIT_SETUP_GLOBALIZE, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FitSetupTest, SecondSetUpResetsTheOptimizerInsteadOfMakingAnother)
{
    ASSERT_NE(prepareNormal(2), nullptr);
    // Counted after the preparation, so that the increases below belong to the set-up alone.
    const int64_t optimizers = mh::liveObjects(mh::ObjectKind::Optimizer);
    const int64_t extensions = mh::liveObjects(mh::ObjectKind::Extension);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    Optimizer* first = optimizer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Optimizer), optimizers + 1);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Extension), extensions + 1);

    first->callbacks->reserved4[0] = first;  // a mark that only a reset clears
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(optimizer(), first);
    EXPECT_EQ(first->callbacks->reserved4[0], nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Optimizer), optimizers + 1);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Extension), extensions + 1);
    EXPECT_EQ(first->callbacks->computeObjective, mleEvaluateObjective);
}

TEST_F(FitSetupTest, ChangedComponentCountRelaysTheParameters)
{
    ModelRecord* model = prepareNormal(2);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(parameterCount(), 7);
    // Changing the count on the record is enough: the next set-up lays the parameters out anew,
    // from 7 to 11, without another finalization or data step.
    model->currentComponents = 3;
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(parameterCount(), 11);  // 6 means, 3 variances, 2 logits
    EXPECT_EQ(optimizer()->options->parameterCount, 11);
    // The workspace holds the array behind the fit vector, so its count has to move together with
    // the optimizer's.
    EXPECT_EQ(state()->workers[0]->workspace->parameterCount, 11);
    EXPECT_EQ(state()->workers[0]->components, 3);
}

TEST_F(FitSetupTest, OverrideTakesTheSetUpAndTheLocalStepIsOffered)
{
    ASSERT_NE(prepareNormal(1), nullptr);
    ExecutorOps executor{};
    // Static, because a lambda that captures a local does not convert to the plain function
    // pointer stored in the executor.
    static int32_t seenMode = -1;
    executor.setupFit = [](EngineInstance*, int32_t mode) -> Status {
        seenMode = mode;
        return MSG_NOMEMORY;
    };
    state()->executor = &executor;
    // The override's status comes back unchanged, and the missing optimizer below shows that the
    // engine's own set-up did not run as well.
    EXPECT_EQ(engSetupFit(instance, FIT_SETUP_GLOBALIZE), MSG_NOMEMORY);
    EXPECT_EQ(seenMode, FIT_SETUP_GLOBALIZE);
    EXPECT_EQ(optimizer(), nullptr);
    // The local set-up is handed to the executor as a pointer, so an override can still call it
    // for its own part of the work.
    engFillLocalSteps(nullptr, &executor);
    EXPECT_EQ(executor.localSetupFit, reinterpret_cast<void*>(mleSetupFit));
    // The executor is a local of this test; the state must let go of it before the instance is
    // torn down.
    state()->executor = nullptr;
}

TEST_F(FitSetupTest, NodeModeGetsAGradientVectorAndNoOptimizer)
{
    ASSERT_NE(prepareNormal(1), nullptr);
    ExecutorOps executor{};
    // setupFit stays null, so the engine's own set-up runs and the mode alone makes the
    // difference.
    executor.mode = EXEC_MODE_NODE;
    state()->executor = &executor;
    const Status status = engSetupFit(instance, FIT_SETUP_OPTIMIZE);
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(optimizer(), nullptr);
    // Without an optimizer there is no evaluation record to borrow the gradient from, so the fit
    // vector needs an array from elsewhere.
    ASSERT_NE(fitVector()->gradient, nullptr);
    fitVector()->gradient[parameterCount() - 1] = 1.0;  // n values: the sanitizer build checks the write
}

TEST_F(FitSetupTest, ResourceFailureIsReportedOnce)
{
    ASSERT_NE(prepareNormal(2), nullptr);
    const size_t before = messages().size();
    // Arms the failure of the next optimizer creation; the call with 0 afterwards disarms it, so
    // that the recovery at the end can succeed.
    mh::failNthCreation(mh::ObjectKind::Optimizer, 1);
    EXPECT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), MSG_NOMEMORY);
    mh::failNthCreation(mh::ObjectKind::Optimizer, 0);
    const auto lines = messages();
    // Exactly one line more: the failure is not reported a second time on its way up through the
    // callers.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::make_pair(int32_t{SEV_ERROR}, MSG_NOMEMORY));
    // A later set-up recovers.
    EXPECT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
}

}  // namespace
