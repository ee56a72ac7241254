// Scoring after a fit through the instance's operations: the statistics of every scored
// row of a normal and a Poisson mixture against the closed forms written here from the
// fit's estimates; the request checks; a set-up after a set-up; a reset and a destroy
// after scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scoring_records.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "host/scoring.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/scoring/scored_rows.h"
#include "tests/support/variant_agreement.h"

namespace {

using fittest::Row;

constexpr int kK = 2;

using namespace scoredrows;

ScoreRequest requestOf(const std::vector<StatisticRequest>& entries, int32_t limit = 0, double alpha = 0.05)
{
    ScoreRequest r{};
    r.alpha = alpha;
    r.componentLimit = limit;
    r.statisticCount = static_cast<int32_t>(entries.size());
    r.statistics = const_cast<StatisticRequest*>(entries.data());
    return r;
}

// One component's mean, variance and log density at y, and its linear predictor.
struct Component {
    double mean, variance, logDensity, eta;
};

// What a fitted two-component mixture gives for y, written from its closed forms.
struct Expected {
    Component c[kK];
    double pi[kK];

    double mixtureMean() const { return pi[0] * c[0].mean + pi[1] * c[1].mean; }
    double mixtureVariance() const
    {
        double second = 0.0;
        for (int k = 0; k < kK; ++k) second += pi[k] * (c[k].variance + c[k].mean * c[k].mean);
        return second - mixtureMean() * mixtureMean();
    }
    double logLik() const { return std::log(pi[0] * std::exp(c[0].logDensity) + pi[1] * std::exp(c[1].logDensity)); }
    double posterior(int k) const { return pi[k] * std::exp(c[k].logDensity - logLik()); }
};

class ScoredRows : public fittest::FitTest {
protected:
    // y ~ 1 with K = 2 components of dist on link, fitted on the data's scale.
    void fit(const std::vector<double>& y, uint32_t dist, uint32_t link)
    {
        fitModel(fittest::rowsOf(y), dist, link, "", kK);
    }

    // The estimates by kind, in the order of the parameter vector: the components'
    // means, their scales, and the first component's mixing probability.
    void estimates(double* means, double* scales, double* pi0) const
    {
        int mean = 0, scale = 0;
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const double v = fitVector()->values[i];
            const ParameterDescriptor& d = descriptors()[i];
            if (d.kind == PARM_MEAN) means[mean++] = v;
            if (d.kind == PARM_SCALE) scales[scale++] = v;
            if (d.kind == PARM_MIXING) *pi0 = 1.0 / (1.0 + std::exp(-v));
        }
        ASSERT_EQ(mean, kK);
    }

    // Every scored row, worker after worker, each of `width` doubles.
    std::vector<std::vector<double>> scoredRows(int64_t width) const { return storedScoredRows(state(), width); }

    // Scores with the full request and checks every row against the mixture of the
    // components that `component` (k, y) gives, the first with probability pi0.
    template <typename Closed>
    void checkRows(const std::vector<double>& y, double pi0, Closed component)
    {
        const auto expected = [&](double v) {
            Expected e{};
            for (int k = 0; k < kK; ++k) e.c[k] = component(k, v);
            e.pi[0] = pi0;
            e.pi[1] = 1.0 - pi0;
            return e;
        };
        const ScoreRequest request = requestOf(kEntries, 99);
        ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
        EXPECT_EQ(state()->scoringState->request.componentLimit, kK);
        const auto rows = scoredRows(kWidth);
        ASSERT_EQ(rows.size(), y.size());
        for (size_t i = 0; i < y.size(); ++i) {
            SCOPED_TRACE(i);
            const Expected e = expected(y[i]);
            const std::vector<double>& r = rows[i];
            const double tol = 1e-9;
            EXPECT_NEAR(r[kMean], e.mixtureMean(), tol);
            EXPECT_NEAR(r[kResidual], y[i] - e.mixtureMean(), tol);
            EXPECT_NEAR(r[kVariance], e.mixtureVariance(), tol * e.mixtureVariance());
            EXPECT_NEAR(r[kLogLik], e.logLik(), tol);
            int best = 0;
            for (int k = 0; k < kK; ++k) {
                EXPECT_NEAR(r[kComponentMean + k], e.c[k].mean, tol);
                EXPECT_NEAR(r[kComponentVariance + k], e.c[k].variance, tol * e.c[k].variance);
                EXPECT_NEAR(r[kComponentLogLik + k], e.c[k].logDensity, tol);
                EXPECT_NEAR(r[kPrior + k], e.pi[k], tol);
                EXPECT_NEAR(r[kPosterior + k], e.posterior(k), tol);
                EXPECT_NEAR(r[kLinear + k], e.c[k].eta, tol);
                if (e.posterior(k) > e.posterior(best)) best = k;
            }
            EXPECT_NEAR(r[kLargestPosterior], e.posterior(best), tol);
            EXPECT_EQ(r[kMaxComponent], best + 1.0);
            EXPECT_NEAR(r[kMaxProb], e.posterior(best), tol);
            EXPECT_TRUE(engIsMissing(r[kNoStatistic]));
            EXPECT_TRUE(engIsMissing(r[kUnknownKind]));
        }
    }
};

const std::vector<double> kNormalY = {-2.1, -1.7, -2.4, -1.9, -2.2, -1.5, 2.0, 2.6, 1.8, 2.3, 3.1, 2.2, 0.3};
const std::vector<double> kCounts = {0, 1, 0, 2, 1, 0, 7, 9, 8, 6, 10, 8, 4};

TEST_F(ScoredRows, NormalMixtureAgainstItsClosedForms)
{
    fit(kNormalY, DIST_NORMAL, LINK_IDENTITY);
    double mu[kK], variance[kK], pi0 = 0.0;
    estimates(mu, variance, &pi0);
    checkRows(kNormalY, pi0, [&](int k, double y) {
        const double z = y - mu[k];
        return Component{mu[k], variance[k],
                         -0.5 * std::log(2.0 * std::numbers::pi * variance[k]) - 0.5 * z * z / variance[k], mu[k]};
    });
}

TEST_F(ScoredRows, PoissonMixtureAgainstItsClosedForms)
{
    fit(kCounts, DIST_POISSON, LINK_LOG);
    double a[kK], unused[kK], pi0 = 0.0;
    estimates(a, unused, &pi0);
    checkRows(kCounts, pi0, [&](int k, double y) {
        const double lambda = std::exp(a[k]);
        return Component{lambda, lambda, -lambda + y * a[k] - std::lgamma(y + 1.0), a[k]};
    });
}

// The two builds of the row statistics give the same row, on the buffers the pass left.
TEST_F(ScoredRows, BothBuildsScoreTheSame)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "this processor runs only the generic build";
    fit(kCounts, DIST_POISSON, LINK_LOG);
    const ScoreRequest request = requestOf(kEntries);
    ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
    WorkerContext* w = state()->workers[0];
    w->componentMoments = w->taskScratch;
    for (const double y : {0.0, 3.0, 9.0}) {
        SCOPED_TRACE(y);
        *w->response = y;
        generic::scrScoreRow(w);
        const std::vector<double> g(w->outputRow, w->outputRow + kWidth);
        full::scrScoreRow(w);
        for (int i = 0; i < kWidth; ++i) EXPECT_TRUE(buildsAgree(g[i], w->outputRow[i], std::fabs(g[i]) + 1.0)) << i;
    }
    w->componentMoments = nullptr;
}

// Requests whose entries would write outside the row, or whose row is too wide, are
// refused and leave the scoring state as it was; a request the host cannot have meant
// is refused before anything else.
TEST_F(ScoredRows, RequestsWritingOutsideTheRowAreRefused)
{
    fit(kNormalY, DIST_NORMAL, LINK_IDENTITY);
    const std::vector<StatisticRequest> good = {{STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 0, 1, {}},
                                                {STAT_PREDICTED, SCOPE_MIXTURE, 2, 1, {}}};
    ScoreRequest request = requestOf(good);
    ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
    const ScoringState* before = state()->scoringState;
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(state()->workers[0]->outWidth, 3);

    // The good entries take 3 doubles; each case adds one entry whose share ends past
    // the row of all of them, or a row past the bound.
    struct Case {
        const char* name;
        StatisticRequest entry;
    };
    const Case cases[] = {
        {"offset at the row's end", {STAT_PREDICTED, SCOPE_MIXTURE, 4, 1, {}}},
        {"share past the row's end", {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 4, 1, {}}},
        {"offset far past the row", {STAT_PREDICTED, SCOPE_MIXTURE, UINT64_MAX, 1, {}}},
        {"offset wrapping around", {STAT_PREDICTED, SCOPE_MIXTURE, UINT64_MAX - 1, 2, {}}},
        {"row past the bound", {STAT_PREDICTED, SCOPE_COMPONENT, 0, INT32_MAX, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StatisticRequest> entries = good;
        entries.push_back(c.entry);
        request = requestOf(entries);
        EXPECT_EQ(instance->ops->setupScoring(instance, &request), HOST_BAD_ARGUMENT);
        EXPECT_EQ(state()->scoringState, before);
        EXPECT_EQ(state()->workers[0]->outWidth, 3);
    }
    std::vector<StatisticRequest> none;
    request = requestOf(none);
    EXPECT_EQ(instance->ops->setupScoring(instance, &request), 0xFFFFFFFFu);
    request = requestOf(good);
    request.statistics = nullptr;
    EXPECT_EQ(instance->ops->setupScoring(instance, &request), 0xFFFFFFFFu);
    EXPECT_EQ(instance->ops->setupScoring(instance, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(scrCopyScoreRequest(state(), &request), HOST_BAD_ARGUMENT);  // entries promised, none given
    EXPECT_EQ(state()->scoringState, before);
}

// A second set-up replaces the first: its row width, its needs and its rows; an alpha
// outside (0, 1) is replaced with a warning. A reset and a destroy after scoring leave
// nothing behind (the address-sanitized build checks).
TEST_F(ScoredRows, SetupAfterSetupThenResetAndDestroy)
{
    fit(kCounts, DIST_POISSON, LINK_LOG);
    ScoreRequest request = requestOf(kEntries);
    ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
    EXPECT_TRUE(state()->scoringState->needMeans);
    EXPECT_TRUE(state()->scoringState->needVariance);
    EXPECT_EQ(scoredRows(kWidth).size(), kCounts.size());

    // The largest prior probability alone: one value, no likelihood, no moments.
    const std::vector<StatisticRequest> priorOnly = {{STAT_PRIOR_PROB, SCOPE_MAXIMUM, 0, 1, {}}};
    request = requestOf(priorOnly, 0, 1.0);
    ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
    const ScoringState* s = state()->scoringState;
    EXPECT_EQ(s->request.alpha, 0.05);
    EXPECT_FALSE(s->needMeans);
    EXPECT_FALSE(s->needVariance);
    EXPECT_FALSE(s->needLikelihood);
    for (int32_t i = 0; i < state()->workerCount; ++i) {
        EXPECT_EQ(state()->workers[i]->modelStatus, nullptr);
        EXPECT_EQ(state()->workers[i]->outWidth, 1);
    }
    const auto rows = scoredRows(1);
    ASSERT_EQ(rows.size(), kCounts.size());
    double a[kK], unused[kK], pi0 = 0.0;
    estimates(a, unused, &pi0);
    for (const auto& r : rows) EXPECT_NEAR(r[0], std::max(pi0, 1.0 - pi0), 1e-12);

    // A reset forgets the fit: nothing to score until the next one.
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(instance->ops->setupScoring(instance, &request), msgStatus(VARNIX_CANNOTSCORE));
}

}  // namespace
