// Fit results of the normal regression at its closed-form optimum: -2 log L, the
// information criteria by their formulas (hand values), the effective parameter count
// under bounds and equality constraints, the Pearson statistic (n at the optimum) and
// its unscaled forms, and the bookkeeping of the result list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/constraint.h"
#include "numeric/constants.h"
#include "tests/estimation/result_fixture.h"

namespace {

using resulttest::kParameters;
using resulttest::ResultTest;

constexpr int32_t kConverged = OPTIM_RC_GCONV;

class FitResultsTest : public ResultTest {
protected:
    // Statistics of a result computed at the current fit, without the Pearson pass.
    FitResult statistics(double objective, double frequency)
    {
        fitVector()->objective = objective;
        state()->frequencyUsed = frequency;
        FitResult r{};
        r.notConverged = 1;
        EXPECT_EQ(mleComputeFitStatistics(instance, &r, 0), 0u);
        return r;
    }
    ThreadWorkspace* workspace() const { return state()->workers[0]->workspace; }
    int32_t resultCount() const
    {
        int32_t n = 0;
        for (const FitResult* r = state()->fitResultsHead; r; r = r->next) ++n;
        return n;
    }
};

TEST_F(FitResultsTest, RecordsTheOptimumWithItsStatistics)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 1), 0u);

    FitResult* r = state()->fitResultsHead;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(state()->fitResultsTail, r);
    EXPECT_EQ(state()->bestFit, r);
    EXPECT_EQ(r->modelId, 1);
    EXPECT_EQ(r->status, kConverged);
    EXPECT_EQ(r->notConverged, 0);
    EXPECT_EQ(r->bayesian, 0);
    EXPECT_EQ(r->parameterCount, kParameters);
    EXPECT_EQ(r->componentCount, 1);
    EXPECT_EQ(r->effectiveComponents, 1);
    EXPECT_EQ(r->estimates, nullptr);  // one combination: nothing to restore later
    EXPECT_EQ(r->componentsPerModel, nullptr);

    // -2 log L at the optimum is n (ln(2 pi phi) + 1).
    const double n = optimum.n;
    const double m2LogL = n * (std::log(2.0 * std::numbers::pi * optimum.phi) + 1.0);
    const double p = kParameters;
    EXPECT_NEAR(r->objective, objectiveAtOptimum(), 1e-11 * std::fabs(m2LogL));
    EXPECT_NEAR(r->m2LogL, m2LogL, 1e-11 * std::fabs(m2LogL));
    EXPECT_EQ(r->effectiveParameters, p);
    EXPECT_NEAR(r->aic, m2LogL + 2 * p, 1e-11 * std::fabs(m2LogL));
    EXPECT_NEAR(r->bic, m2LogL + p * std::log(n), 1e-11 * std::fabs(m2LogL));
    EXPECT_NEAR(r->aicc, m2LogL + 2 * p * n / (n - p - 1), 1e-11 * std::fabs(m2LogL));
    // sum e^2 / phi with phi = RSS/n is n; times the scale, the residual sum of squares.
    EXPECT_NEAR(r->pearson, n, 1e-9 * n);
    EXPECT_NEAR(r->unscaledPearson, optimum.rss, 1e-9 * optimum.rss);
}

TEST_F(FitResultsTest, InformationCriteriaFollowTheirFormulas)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    const double missing = MISSING_DOT;
    const double huge = OPTIM_FAILED_OBJECTIVE;
    // p = 4 throughout; m = -2 log L.
    struct Case {
        const char* what;
        double objective, frequency;
        double m2LogL, aic, bic, aicc;  // NaN: missing
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"f = 24", 50.0, 24.0, 100.0, 108.0, 100.0 + 4.0 * std::log(24.0), 100.0 + 192.0 / 19.0},
        {"f = p + 3 uses the small-sample form", 50.0, 7.0, 100.0, 108.0, 100.0 + 4.0 * std::log(7.0), 128.0},
        {"f = p + 2 falls back to 2p(p + 2)", 50.0, 6.0, 100.0, 108.0, 100.0 + 4.0 * std::log(6.0), 148.0},
        {"f below p + 2 falls back too", 50.0, 5.0, 100.0, 108.0, 100.0 + 4.0 * std::log(5.0), 148.0},
        {"f = 0: BIC missing", 50.0, 0.0, 100.0, 108.0, nan, 148.0},
        {"a missing objective leaves all missing", missing, 24.0, nan, nan, nan, nan},
        {"a failed evaluation gives huge values", huge, 24.0, 2.0 * huge, 2.0 * huge + 8.0,
         2.0 * huge + 4.0 * std::log(24.0), 2.0 * huge + 192.0 / 19.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FitResult r = statistics(c.objective, c.frequency);
        EXPECT_EQ(r.effectiveParameters, 4.0);
        const std::pair<double, double> values[] = {
            {r.m2LogL, c.m2LogL}, {r.aic, c.aic}, {r.bic, c.bic}, {r.aicc, c.aicc}};
        for (const auto& [got, want] : values) {
            if (std::isnan(want)) {
                EXPECT_TRUE(engIsMissing(got)) << got;
            } else {
                EXPECT_FALSE(engIsMissing(got));
                EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));
            }
        }
        EXPECT_TRUE(engIsMissing(r.pearson));  // not converged: no Pearson pass
    }
}

TEST_F(FitResultsTest, ParametersOnTheirBoundsAreNotCounted)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    const double tol = state()->options.tolerances->equalityTolerance;
    const double* x = fitVector()->values;
    ThreadWorkspace* ws = workspace();
    const std::vector<double> lower(ws->lowerBounds, ws->lowerBounds + kParameters);
    const std::vector<double> upper(ws->upperBounds, ws->upperBounds + kParameters);
    struct Case {
        const char* what;
        int parameter;
        double lowerOffset, upperOffset;  // bound = x + offset; NaN: unchanged
        double p;
    };
    const double keep = std::nan("");
    const Case cases[] = {
        {"no bound reached", 0, keep, keep, 4.0},
        {"variance on its lower bound", 3, 0.0, keep, 3.0},
        {"within the tolerance below", 3, -0.5 * tol, keep, 3.0},
        {"farther than the tolerance", 3, -2.0 * tol, keep, 4.0},
        {"coefficient on its upper bound", 0, keep, 0.5 * tol, 3.0},
        {"both bounds at the point", 1, 0.0, 0.0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::copy(lower.begin(), lower.end(), ws->lowerBounds);
        std::copy(upper.begin(), upper.end(), ws->upperBounds);
        if (!std::isnan(c.lowerOffset)) ws->lowerBounds[c.parameter] = x[c.parameter] + c.lowerOffset;
        if (!std::isnan(c.upperOffset)) ws->upperBounds[c.parameter] = x[c.parameter] + c.upperOffset;
        EXPECT_EQ(statistics(50.0, 24.0).effectiveParameters, c.p);
    }
    // Bounds at the limits of the double range are no bounds.
    std::fill(ws->lowerBounds, ws->lowerBounds + kParameters, -NUM_LARGEST_DOUBLE);
    std::fill(ws->upperBounds, ws->upperBounds + kParameters, NUM_LARGEST_DOUBLE);
    EXPECT_EQ(statistics(50.0, 24.0).effectiveParameters, 4.0);
}

// One coefficient held by an equality: the optimizer counts n - 1 free parameters;
// without an optimizer a row that ties the parameter (coefficient -1) takes it out.
TEST_F(FitResultsTest, EqualityConstraintsReduceTheParameterCount)
{
    ModelRecord* model = prepareRegression();
    ASSERT_NE(model, nullptr);
    DesignEffect* x1 = model->spec.design->effects->firstEffect->next;
    ConstraintTerm term{model, x1, 0, 0, -1.0, nullptr};
    LinearConstraint constraint{nullptr, 0, 1, CON_EQ, 0, -optimum.b[1], &term};
    ASSERT_EQ(instance->ops->restrict(instance, &constraint, 0), 0u);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    setParameters(optimum.b.data(), optimum.phi);
    Optimizer* o = optimizer();
    const int32_t rc = o->ops->optimize(o, nullptr);
    ASSERT_TRUE(rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_ALL_ACTIVE) << rc;
    EXPECT_EQ(statistics(fitVector()->objective, 24.0).effectiveParameters, 3.0);

    // The same fit as a node without the optimizer sees it: by the equality row.
    state()->optimizer = nullptr;
    EXPECT_EQ(statistics(fitVector()->objective, 24.0).effectiveParameters, 3.0);
    ConstraintMatrix* eq = state()->constraintSet->equality;
    ASSERT_EQ(eq->rows, 1);
    eq->coefficients[1] = 1.0;  // a row that fixes the parameter without tying it
    EXPECT_EQ(statistics(fitVector()->objective, 24.0).effectiveParameters, 4.0);
    state()->optimizer = o;
}

TEST_F(FitResultsTest, ResultsAreListedInTheOrderOfFitting)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 1), 0u);
    FitResult* first = state()->fitResultsTail;
    EXPECT_EQ(state()->bestFit, first);
    // A fit that did not converge is no best fit, nor does the earlier one stand in.
    ASSERT_EQ(mleAddFitResult(instance, OPTIM_RC_MAX_ITER, 1), 0u);
    FitResult* second = state()->fitResultsTail;
    EXPECT_EQ(second->modelId, 2);
    EXPECT_EQ(second->notConverged, 1);
    EXPECT_TRUE(engIsMissing(second->pearson));
    EXPECT_EQ(state()->bestFit, nullptr);
    EXPECT_EQ(mleSelectBestModel(instance), msgStatus(VARNIX_NOBESTFIT));

    // When several combinations are compared, each result keeps its estimates and counts.
    state()->componentCountVaries = 1;
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 1), 0u);
    FitResult* third = state()->fitResultsTail;
    EXPECT_EQ(third->modelId, 3);
    EXPECT_EQ(state()->bestFit, nullptr);  // chosen later, among all
    ASSERT_NE(third->estimates, nullptr);
    EXPECT_NE(third->estimates, fitVector()->values);
    for (int i = 0; i < kParameters; ++i) EXPECT_EQ(third->estimates[i], fitVector()->values[i]) << i;
    ASSERT_NE(third->componentsPerModel, nullptr);
    EXPECT_EQ(third->componentsPerModel[0], 1);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(resultCount(), 3);
}

// A sampled fit's result: converged unless the sampler failed, p the full parameter
// count, no -2 log L without a posterior sample, and, when combinations are compared,
// its own copy of the parameters.
TEST_F(FitResultsTest, ASampledFitKeepsItsParameters)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    state()->componentCountVaries = 1;
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);
    FitResult* r = state()->fitResultsTail;
    EXPECT_EQ(r->bayesian, 1);
    EXPECT_EQ(r->notConverged, 0);
    EXPECT_EQ(r->effectiveParameters, kParameters);
    EXPECT_TRUE(engIsMissing(r->m2LogL));
    EXPECT_TRUE(engIsMissing(r->aic));
    EXPECT_TRUE(engIsMissing(r->dic));
    EXPECT_TRUE(engIsMissing(r->pearson));
    ASSERT_NE(r->bayesBundle, nullptr);
    ASSERT_EQ(r->bayesBundle->parameterCount, kParameters);
    EXPECT_NE(r->bayesBundle->parameters, fitVector()->values);
    for (int i = 0; i < kParameters; ++i) EXPECT_EQ(r->bayesBundle->parameters[i], fitVector()->values[i]) << i;

    ASSERT_EQ(mleAddFitResult(instance, 3, 0), 0u);
    EXPECT_EQ(state()->fitResultsTail->notConverged, 1);
}

// A reset releases every result with its pool; so does the end of the instance.
TEST_F(FitResultsTest, AResetReleasesTheResults)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    state()->componentCountVaries = 1;
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 1), 0u);
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 0), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 2);
    ASSERT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_NE(state()->bestFit, nullptr);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(state()->fitResultsHead, nullptr);
    EXPECT_EQ(state()->fitResultsTail, nullptr);
    EXPECT_EQ(state()->bestFit, nullptr);
    EXPECT_LE(mh::liveObjects(mh::ObjectKind::Pool), pools);

    // Results of the next run start again at 1 and go with the instance.
    prepareData();
    setUpAtOptimum();
    ASSERT_EQ(mleAddFitResult(instance, kConverged, 1), 0u);
    EXPECT_EQ(state()->fitResultsHead->modelId, 1);
}

// Every failed creation or allocation while recording leaves the list as it was and
// nothing alive (the fixture counts the host objects at the end).
TEST_F(FitResultsTest, AFailureWhileRecordingLinksNothing)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    state()->componentCountVaries = 1;
    mh::failNthCreation(mh::ObjectKind::Pool, 1);
    EXPECT_EQ(mleAddFitResult(instance, kConverged, 1), MSG_NOMEMORY);
    mh::failNthCreation(mh::ObjectKind::Pool, 0);
    EXPECT_EQ(resultCount(), 0);
    int failures = 0;
    for (int64_t k = 1; k < 50; ++k) {
        mh::failNthAllocation(k);
        const Status s = mleAddFitResult(instance, kConverged, 1);
        mh::failNthAllocation(0);
        if (s == 0) break;
        ++failures;
        EXPECT_EQ(s, MSG_NOMEMORY) << k;
        EXPECT_EQ(resultCount(), 0) << k;
    }
    EXPECT_GE(failures, 2);  // the record and its estimates at least
    EXPECT_EQ(resultCount(), 1);
}

// An accepted run is converged whatever the return code, and its statistics belong to
// the accepted point: the objective is evaluated there again.
TEST_F(FitResultsTest, AnAcceptedRunIsEvaluatedAtTheAcceptedPoint)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    state()->runStatus = MSG_USER_ACCEPT;
    state()->userRequest = MSG_USER_ACCEPT;
    fitVector()->objective = 1.0;  // a stale value
    ASSERT_EQ(mleAddFitResult(instance, OPTIM_RC_BAD_FUNC, 1), 0u);
    FitResult* r = state()->fitResultsTail;
    EXPECT_EQ(state()->userRequest, 0u);
    EXPECT_EQ(r->notConverged, 0);
    const double expected = objectiveAtOptimum();
    EXPECT_NEAR(r->objective, expected, 1e-11 * std::fabs(expected));
    EXPECT_NEAR(r->m2LogL, 2.0 * expected, 2e-11 * std::fabs(expected));
}

// The Pearson statistic in the response's units, with a moments kernel that makes
// every row's term 10/n, so that the statistic is 10, and a scale of 2.
Status tenOverRows(WorkerContext* worker, double* observed, double* means, double* variance)
{
    observed[0] = 1.0;
    means[0] = 0.0;
    variance[0] = static_cast<double>(worker->state->nUsed) / 10.0;
    return 0;
}

TEST_F(FitResultsTest, UnscaledPearsonByDistribution)
{
    struct Case {
        const char* what;
        uint32_t dist;
        double scale;
        double unscaled;  // NaN: missing
    };
    const Case cases[] = {
        {"normal: times the scale", DIST_NORMAL, 2.0, 20.0},
        {"inverse Gaussian: times the scale", DIST_INVERSE_GAUSSIAN, 2.0, 20.0},
        {"gamma: over the scale", DIST_GAMMA, 2.0, 5.0},
        {"gamma with a scale of 0", DIST_GAMMA, 0.0, std::nan("")},
        {"Poisson has no scale", DIST_POISSON, 2.0, std::nan("")},
    };
    std::vector<fittest::Row> counts;
    for (int i = 0; i < 12; ++i) counts.push_back({1.0 + i % 5, 0.5 * i, 1.0});
    TaskKernels kernels{};
    kernels.predictMoments = tenOverRows;
    engSetTaskKernels(&kernels);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelRecord* m = prepare(fittest::csvOf(counts), fittest::roles({"y"}), c.dist, "x1",
                                 1, 0, true, c.dist == DIST_NORMAL ? LINK_IDENTITY : LINK_LOG);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        double* v = fitVector()->values;
        for (int i = 0; i < parameterCount(); ++i) v[i] = 0.1;
        if (m->hasScale) v[m->scaleOffset] = c.scale;
        FitResult r{};
        fitVector()->objective = 30.0;
        ASSERT_EQ(mleComputeFitStatistics(instance, &r, 0), 0u);
        EXPECT_NEAR(r.pearson, 10.0, 1e-12);
        if (std::isnan(c.unscaled)) EXPECT_TRUE(engIsMissing(r.unscaledPearson)) << r.unscaledPearson;
        else EXPECT_NEAR(r.unscaledPearson, c.unscaled, 1e-12);
        destroy();
    }
    engSetTaskKernels(nullptr);
}

}  // namespace
