// Runs of the multinomial cluster model (K components, one per category of the counts,
// sharing one regression, component c giving category k the probability (1 - rho) pi_k
// + rho [k = c], rho the logistic of the regression) read in place from a block of
// stored rows, in both builds, against the general path: for a table of blocks (K = 2,
// 3 and 4, with and without a trials column, weights, frequencies, zero and missing weights, invalid rows, missing counts,
// predictors far out) the worker's way of taking a block gives the objective, gradient
// and component log likelihoods of the general path within ulps of the sums' magnitude,
// fails at the same row and leaves the last row's values where the general path leaves
// them; the objective is the mixture log likelihood written here from the category
// probabilities (long double), the gradient its central differences; packed rows give
// the stored rows' sums to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/category_rows.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using runtest::CategoryRow;
using runtest::categoryRow;
constexpr int64_t kWidth = sizeof(CategoryRow);

// Intercept and slope of the regression the components share, and the mixing logits
// against the last component.
constexpr double kMeans[] = {-0.4, 0.7};
constexpr double kLogits[] = {0.3, -0.2, 0.5};

// The multinomial cluster model of K components over (1, x) with constant mixing, its
// components' blocks all on the one regression (as the fits lay them out): the counts in
// K slots, or K - 1 slots and the trials.
class MultinomialClusterRuns {
public:
    MultinomialClusterRuns(int32_t K, bool trials)
        : K_(K),
          p_(2 + K - 1),
          f_(K, p_, K),
          model_(liktest::makeModel(DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT))
    {
        design_.info.responseCount = trials ? K - 1 : K;
        design_.info.trialsVariable = trials ? &trialsVariable_ : nullptr;
        model_.spec.design = &design_.info;
        model_.fullRank = 1;
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        f_.state.modelType = MTYPE_MULC;
        f_.state.responseCount = design_.info.responseCount;
        f_.worker.noConstant = 1;
        WorkerContext& w = f_.worker;
        runtest::lendCategoryRow(w, &buffer_, trials);
        scratch_.assign(2 * static_cast<size_t>(K * K), 0.0);
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 0);
            b.modelIndex = 0;
            b.scaleOffset = -1;
            b.clusterScratch = scratch_.data() + 2 * K * c;
            b.clusterK = scratch_.data() + 2 * K * c + K;
        }
        std::copy(kMeans, kMeans + 2, theta());
        std::copy(kLogits, kLogits + (K - 1), theta() + 2);
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    WorkerContext& worker() { return f_.worker; }

    void mixFromLogits() { runtest::mixFromGeneralizedLogits(f_, theta() + 2, K_); }

    using Sums = runtest::PassSums;
    Sums pass(const std::vector<CategoryRow>& rows, bool runs)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }
    Sums packedPass(const std::vector<CategoryRow>& rows) { return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows); }

    // A row's K counts: the last one n less the others with a trials column.
    std::vector<long double> counts(const CategoryRow& r) const
    {
        std::vector<long double> y(r.y, r.y + K_);
        if (design_.info.trialsVariable) {
            y.back() = r.n;
            for (int32_t j = 0; j + 1 < K_; ++j) y.back() -= r.y[j];
        }
        return y;
    }

    // Component c's probability of each category at a row: rho the logistic of the
    // regression.
    std::vector<long double> probabilities(const CategoryRow& r, int32_t c)
    {
        const long double rho = 1.0L / (1.0L + std::exp(-(static_cast<long double>(theta()[0]) * r.one +
                                                           static_cast<long double>(theta()[1]) * r.x)));
        std::vector<long double> P;
        for (int32_t k = 0; k < K_; ++k) P.push_back((1 - rho) * f_.priorMixing[static_cast<size_t>(k)] + (k == c ? rho : 0));
        return P;
    }

    // Minus the rows' log likelihood, each row's times its frequency and its weight, the
    // multinomial coefficient in each component's density.
    double referenceObjective(const std::vector<CategoryRow>& rows)
    {
        long double total = 0.0L;
        for (const CategoryRow& r : rows) {
            const std::vector<long double> y = counts(r);
            long double N = 0.0L, constant = 0.0L;
            for (const long double v : y) {
                N += v;
                constant -= std::lgamma(v + 1.0L);
            }
            constant += std::lgamma(N + 1.0L);
            long double mixture = 0.0L;
            for (int32_t c = 0; c < K_; ++c) {
                const std::vector<long double> P = probabilities(r, c);
                long double l = constant;
                for (int32_t k = 0; k < K_; ++k) l += y[static_cast<size_t>(k)] * std::log(P[static_cast<size_t>(k)]);
                mixture += f_.priorMixing[static_cast<size_t>(c)] * std::exp(l);
            }
            total -= r.f * r.w * std::log(mixture);
        }
        return static_cast<double>(total);
    }

    // The scale of the rounding of each sum, up to the first row the general path fails:
    // per row the absolute values of the terms of its log densities and of the scores
    // y_k / P_k they are differentiated into.
    Sums magnitudes(const std::vector<CategoryRow>& rows, const std::vector<Status>& statuses)
    {
        Sums total;
        total.gradient.assign(static_cast<size_t>(p_), 0.0);
        total.componentLogLik.assign(static_cast<size_t>(K_), 0.0);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const CategoryRow& r = rows[i];
            if (!(r.w > 0.0) || r.valid[0] == 0) continue;
            const std::vector<long double> y = counts(r);
            double size = 40.0, score = 0.0;
            for (int32_t c = 0; c < K_; ++c) {
                const std::vector<long double> P = probabilities(r, c);
                for (int32_t k = 0; k < K_; ++k) {
                    const double p = static_cast<double>(P[static_cast<size_t>(k)]), v = static_cast<double>(y[static_cast<size_t>(k)]);
                    size += std::fabs(v) * (p > 1e-13 ? std::fabs(std::log(p)) + 1.0 : 31.0 + 1e13);
                    score += std::fabs(v) / std::max(p, 1e-300) + 1.0;
                }
            }
            const double nuw = std::fabs(r.f * r.w);
            total.objective += nuw * (size + 2.0);
            for (double& c : total.componentLogLik) c += size;
            total.gradient[0] += nuw * score * std::fabs(r.one);
            total.gradient[1] += nuw * score * std::fabs(r.x);
            for (int32_t j = 2; j < p_; ++j) total.gradient[static_cast<size_t>(j)] += nuw * (score + K_);
        }
        return total;
    }

    // What the last row of a pass leaves: each component's log density, log joint and
    // relative weight, its block's predictor, mean, d1 and d2, its K derivatives by the
    // mixing probabilities and its K derivatives of them by the logits, then the t_r of
    // the posterior, the row's log likelihood and sigma.
    std::vector<double> lastRowValues() const
    {
        const ThreadWorkspace& ws = f_.workspace;
        std::vector<double> values;
        for (int32_t c = 0; c < K_; ++c) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            values.insert(values.end(), {ws.logDensity[c], ws.logJoint[c], ws.relWeight[c], b.eta, b.mean, b.d1, b.d2});
            const auto* C = static_cast<const double*>(b.clusterScratch);
            values.insert(values.end(), C, C + K_);
            values.insert(values.end(), b.clusterK, b.clusterK + K_);
        }
        values.insert(values.end(), ws.posterior, ws.posterior + K_ - 1);
        values.insert(values.end(), {ws.logLik, ws.sigma, static_cast<double>(ws.maxComponent), ws.weightedLogLik});
        return values;
    }

private:
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_{runtest::Design::NONE};
    VariableInfo trialsVariable_{};
    CategoryRow buffer_{};
    std::vector<double> arrays_, gradient_, scratch_;
};

using runtest::ordinaryCategoryRows;
using runtest::withRows;

struct ClusterCase {
    std::string name;
    int32_t K;
    bool trials;
    std::vector<CategoryRow> rows;
};

void PrintTo(const ClusterCase& c, std::ostream* out) { *out << c.name; }

std::vector<ClusterCase> cases()
{
    return {
        {"three_categories", 3, false, ordinaryCategoryRows(3, 23)},
        {"two_categories_trials", 2, true, ordinaryCategoryRows(2, 23)},
        {"four_categories", 4, false, ordinaryCategoryRows(4, 23)},
        {"trials_long_block", 3, true, ordinaryCategoryRows(3, 203)},
        {"weights_and_frequencies", 3, false,
         withRows(ordinaryCategoryRows(3, 21), {{2, categoryRow({1, 2, 0}, 0.5, 2.5)}, {3, categoryRow({0, 1, 1}, 0.1, 0.25, 3.0)},
                                        {9, categoryRow({2, 0, 1}, 0.2, 1.0, 0.0)}})},
        {"weights_in_every_row", 4, true, runtest::weightedRows(ordinaryCategoryRows(4, 24))},
        {"zero_and_missing_weights", 3, false,
         withRows(ordinaryCategoryRows(3, 17), {{0, categoryRow({1, 0, 2}, 0.5, 0.0)}, {5, categoryRow({0, 1, 1}, 0.1, -1.0)},
                                        {16, categoryRow({2, 2, 0}, 0.2, MISSING_DOT)}})},
        {"invalid_rows", 3, true,
         withRows(ordinaryCategoryRows(3, 13), {{1, categoryRow({1, 0}, 0.5, 1.0, 1.0, 2.0, 0)}, {12, categoryRow({0, 2}, 0.5, 1.0, 1.0, 3.0, 0)}})},
        {"missing_count_fails", 4, false, withRows(ordinaryCategoryRows(4, 12), {{7, categoryRow({1, 2, MISSING_DOT, 0}, 0.5)}})},
        {"missing_trials_fails", 3, true, withRows(ordinaryCategoryRows(3, 11), {{5, categoryRow({1, 0}, 0.5, 1.0, 1.0, MISSING_DOT)}})},
        {"missing_design_fails", 3, false, withRows(ordinaryCategoryRows(3, 11), {{6, categoryRow({1, 1, 1}, MISSING_DOT)}})},
        // Means that round to 1 and to 0.
        {"far_out_predictors", 3, false,
         withRows(ordinaryCategoryRows(3, 13), {{2, categoryRow({0, 1, 2}, 60.0)}, {3, categoryRow({1, 0, 0}, -70.0)}, {6, categoryRow({2, 1, 0}, 900.0)}})},
    };
}

constexpr double kUlps = 16;

class MultinomialClusterRunCases : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(MultinomialClusterRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterRuns runs(c.K, c.trials);
    const MultinomialClusterRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(MultinomialClusterRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterRuns runs(c.K, c.trials);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

// After a block taken in runs, in either build, in an objective and a gradient pass, the
// workspace and the blocks hold the last row's values as the general path leaves them.
TEST_P(MultinomialClusterRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterRuns runs(c.K, c.trials);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MultinomialClusterRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// The objective of a pass in runs is the mixture log likelihood of the K components,
// each row counted with its frequency and weight, and its gradient the objective's
// derivative (central differences in every parameter), in both builds.
TEST(MultinomialClusterRuns, ObjectiveIsTheMixtureLikelihoodAndGradientItsDerivative)
{
    for (const auto& [K, trials] : {std::pair{3, false}, std::pair{2, true}, std::pair{4, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << K << (trials ? ", trials" : ""));
        MultinomialClusterRuns runs(K, trials);
        std::vector<CategoryRow> rows = ordinaryCategoryRows(K, 27);
        rows[3].w = 2.0;
        rows[4].f = 3.0;
        rows[10].w = 0.5;
        runtest::expectRunsGiveTheObjective(runs, rows, runs.referenceObjective(rows));
        runtest::expectGradientIsTheDerivative(runs, rows);
    }
}

// Rows whose rho rounds to 1, so that every category but the component's own has
// probability 0: a gradient pass in runs (every row taken there) and the general way
// raises neither the invalid nor the divide-by-zero flag, succeeds, and its gradient is
// the central difference of the clamped objective.
TEST(MultinomialClusterRuns, RhoRoundingTo1GivesTheClampedObjectivesDerivative)
{
    MultinomialClusterRuns runs(3, false);
    const std::vector<CategoryRow> rows =
        withRows(ordinaryCategoryRows(3, 16), {{2, categoryRow({0, 1, 2}, 60.0)}, {6, categoryRow({2, 1, 0}, 900.0)},
                                               {11, categoryRow({1, 0, 3}, 400.0)}});
    runtest::expectGradientPassRaisesNoFault(runs, rows, FE_INVALID | FE_DIVBYZERO);
    runtest::expectGradientIsTheDerivative(runs, rows);
}

// A Hessian pass, a pass not prepared, a known component variable, another link, a
// component count other than the categories' and components on regressions of their own
// take nothing in runs.
TEST(MultinomialClusterRuns, TakeNothingInPassesOfOtherShapes)
{
    const std::vector<CategoryRow> rows = ordinaryCategoryRows(3, 8);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    MultinomialClusterRuns runs(3, false);
    WorkerContext& w = runs.worker();
    runtest::expectOnlyPlainGradientPassesRun(w, block, 8, kWidth);
    ModelRecord* model = const_cast<ModelRecord*>(w.workspace->blocks[0].model);
    model->spec.link = LINK_PROBIT;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    model->spec.link = LINK_LOGIT;
    w.workspace->blocks[2].meanOffset = 2;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    w.workspace->blocks[2].meanOffset = 0;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 8);
    w.state->responseCount = 4;
    const_cast<DesignInfo*>(model->spec.design)->responseCount = 4;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
}

}  // namespace
