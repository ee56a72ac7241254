// The row kernel over blocks of the cluster models' rows (the binomial cluster model and
// the multinomial cluster model) read in place from a block of stored rows, in both
// builds of its array primitives, against the general path; the passes taken as the
// worker takes them (tests/likelihood/kernel_passes.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/category_rows.h"
#include "tests/likelihood/kernel_passes.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using runtest::CategoryRow;
using runtest::categoryRow;
constexpr int64_t kWidth = sizeof(CategoryRow);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The agreement with the general path, in ulps of the sums' magnitudes.
constexpr double kUlps = 16;


// The binomial cluster model (two components sharing one logistic regression, their
// success probabilities mu + (1 - mu) pi and (1 - mu) pi depending on the first mixing
// probability pi) in the row kernel, against the general path: for a table of blocks
// (weights, frequencies, zero and missing weights, invalid rows, missing responses and
// trials, more events than trials, predictors far out) the worker's way of taking a
// block gives the objective, gradient and component log likelihoods of the general path
// within ulps of the sums' magnitude, and fails at the same row; the objective is the
// mixture log likelihood written here from the binomial probabilities (std::lgamma), the
// gradient its central differences; packed rows give the stored rows' sums to the bit.
namespace cluster {

// A stored row: events, weight, frequency, trials, the design (intercept and x), the
// model's validity mark; 56 bytes, as the worker's row buffer lays them out.
struct ClusterRow {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};
constexpr int64_t kWidth = sizeof(ClusterRow);
static_assert(kWidth == 56);

ClusterRow row(double y, double n, double x, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, n, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}};
}

// The binomial cluster model over (1, x) with constant mixing: the regression's
// intercept and slope, then the mixing logit.
class ClusterBlocks {
public:
    explicit ClusterBlocks(double logit = 0.3)
        : f_(2, 3, 2), model_(liktest::makeModel(DIST_BINOMIAL_CLUSTER, LINK_LOGIT))
    {
        model_.meanParams = 2;
        model_.currentComponents = 2;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        f_.state.modelType = MTYPE_BINC;
        runtest::lendComponentArrays(f_.workspace, arrays_, 2);
        gradient_.assign(3, 0.0);
        f_.workspace.gradient = gradient_.data();
        f_.worker.task = TASK_GRADIENT;
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        w.trials = &buffer_.n;
        scratch_.assign(8, 0.0);
        for (int32_t k = 0; k < 2; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, 0, k, 0);
            b.modelIndex = 0;
            b.scaleOffset = -1;
            b.clusterScratch = scratch_.data() + 4 * k;
        }
        theta()[0] = -0.4;
        theta()[1] = 0.7;
        theta()[2] = logit;
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return 3; }
    WorkerContext& worker() { return f_.worker; }

    void mixFromLogits()
    {
        const double pi = 1.0 / (1.0 + std::exp(-theta()[2]));
        f_.priorMixing[0] = pi;
        f_.priorMixing[1] = 1.0 - pi;
        f_.jacobian[0] = pi * (1.0 - pi);
    }

    using Sums = runtest::PassSums;
    Sums pass(const std::vector<ClusterRow>& rows, bool kernel)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, kernel);
    }
    Sums packedPass(const std::vector<ClusterRow>& rows)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, true, true);
    }

    // The two success probabilities of a row.
    std::pair<long double, long double> successes(const ClusterRow& r)
    {
        const long double mu = 1.0L / (1.0L + std::exp(-(static_cast<long double>(theta()[0]) * r.one + theta()[1] * r.x)));
        const long double pi = f_.priorMixing[0];
        return {mu + (1 - mu) * pi, (1 - mu) * pi};
    }

    // Minus the rows' log likelihood, each row's times its frequency and its weight.
    double referenceObjective(const std::vector<ClusterRow>& rows)
    {
        long double total = 0.0L;
        for (const ClusterRow& r : rows) {
            const auto [q0, q1] = successes(r);
            const long double c = std::lgamma(r.n + 1.0L) - std::lgamma(r.y + 1.0L) - std::lgamma(r.n - r.y + 1.0L);
            const auto f = [&](long double q) { return std::exp(c + r.y * std::log(q) + (r.n - r.y) * std::log(1 - q)); };
            total -= r.f * r.w * std::log(f_.priorMixing[0] * f(q0) + f_.priorMixing[1] * f(q1));
        }
        return static_cast<double>(total);
    }

    // The scale of the rounding of each sum, up to the first row the general path fails:
    // the absolute values of the terms of each row's log densities and scores.
    Sums magnitudes(const std::vector<ClusterRow>& rows, const std::vector<Status>& statuses)
    {
        Sums total;
        total.gradient.assign(3, 0.0);
        total.componentLogLik.assign(2, 0.0);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const ClusterRow& r = rows[i];
            if (!(r.w > 0.0) || r.valid[0] == 0) continue;
            const auto [q0, q1] = successes(r);
            double score = 0.0, size = 40.0 + std::fabs(std::lgamma(r.n + 1.0));
            for (const long double q : {q0, q1}) {
                const double p = static_cast<double>(q);
                const double lg = [&](double v) { return v > 1e-13 ? std::fabs(std::log(v)) : 31.0 + std::fabs(v) * 1e13; }(p);
                const double lg1 = [&](double v) { return v > 1e-13 ? std::fabs(std::log(v)) : 31.0 + std::fabs(v) * 1e13; }(1 - p);
                size += std::fabs(r.y) * lg + std::fabs(r.n - r.y) * lg1;
                score += std::fabs(r.y / p) + std::fabs((r.n - r.y) / (1 - p));
            }
            const double nuw = std::fabs(r.f * r.w);
            total.objective += nuw * (size + 2.0);
            for (double& c : total.componentLogLik) c += size;
            total.gradient[0] += nuw * score * std::fabs(r.one);
            total.gradient[1] += nuw * score * std::fabs(r.x);
            total.gradient[2] += nuw * (score + 1.0 / f_.priorMixing[0] + 1.0 / f_.priorMixing[1]);
        }
        return total;
    }

private:
    liktest::WorkerFixture f_;
    ModelRecord model_;
    ClusterRow buffer_{};
    std::vector<double> arrays_, gradient_, scratch_;
};

// n ordinary rows: x from -2 up in steps of 0.37, 1 to 6 trials, the events among them.
std::vector<ClusterRow> ordinaryRows(int32_t n)
{
    std::vector<ClusterRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double trials = 1 + i % 6;
        rows.push_back(row(std::fmod(i * 5.0, trials + 1.0), trials, -2.0 + 0.37 * i));
    }
    return rows;
}

using runtest::withRows;

struct ClusterCase {
    std::string name;
    std::vector<ClusterRow> rows;
};

void PrintTo(const ClusterCase& c, std::ostream* out) { *out << c.name; }

std::vector<ClusterCase> cases()
{
    return {
        {"ordinary", ordinaryRows(23)},
        {"long_block", ordinaryRows(203)},
        {"weights_and_frequencies",
         withRows(ordinaryRows(21), {{2, row(1, 3, 0.5, 2.5)}, {3, row(0, 2, 0.1, 0.25, 3.0)}, {9, row(2, 2, 0.2, 1.0, 0.0)}})},
        {"weights_in_every_row", runtest::weightedRows(ordinaryRows(24))},
        {"zero_and_missing_weights",
         withRows(ordinaryRows(17), {{0, row(1, 2, 0.5, 0.0)}, {5, row(0, 1, 0.1, -1.0)}, {16, row(1, 2, 0.2, MISSING_DOT)}})},
        {"invalid_rows", withRows(ordinaryRows(13), {{1, row(1, 2, 0.5, 1.0, 1.0, 0)}, {12, row(0, 1, 0.5, 1.0, 1.0, 0)}})},
        {"missing_response_fails", withRows(ordinaryRows(12), {{9, row(MISSING_DOT, 2, 0.5)}})},
        {"missing_trials_fails", withRows(ordinaryRows(11), {{5, row(1, MISSING_DOT, 0.5)}})},
        {"missing_design_fails", withRows(ordinaryRows(11), {{6, row(1, 2, kNaN)}})},
        {"missing_frequency_fails", withRows(ordinaryRows(11), {{7, row(1, 2, 0.5, 1.0, MISSING_DOT)}})},
        // More events than trials, and means that round to 0 and 1.
        {"more_events_than_trials", withRows(ordinaryRows(13), {{4, row(3, 2, 0.3)}})},
        {"far_out_predictors", withRows(ordinaryRows(13), {{2, row(0, 3, 60.0)}, {3, row(1, 2, -70.0)}, {6, row(2, 4, 900.0)}})},
    };
}


class ClusterBlockCases : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterBlockCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    ClusterBlocks runs;
    const ClusterCase& c = GetParam();
    const ClusterBlocks::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(ClusterBlockCases, APassOnASmallStackGivesTheSameSums)
{
    ClusterBlocks runs;
    kerneltest::expectTheSameOnASmallStack(runs, GetParam().rows);
}

TEST_P(ClusterBlockCases, PackedRowsGiveTheStoredRowsSums)
{
    ClusterBlocks runs;
    runtest::expectPackedPassesAreTheStoredPasses(runs, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ClusterBlockCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// The objective of a pass in runs is the mixture log likelihood of the two binomial
// components, each row counted with its frequency and weight, and its gradient the
// objective's derivative, in both builds.
TEST(ClusterBlocks, ObjectiveIsTheMixtureLikelihoodAndGradientItsDerivative)
{
    for (const double logit : {0.3, -1.2}) {
        ClusterBlocks runs(logit);
        std::vector<ClusterRow> rows = ordinaryRows(27);
        rows[3].w = 2.0;
        rows[4].f = 3.0;
        rows[10].w = 0.5;
        runtest::expectRunsGiveTheObjective(runs, rows, runs.referenceObjective(rows));
        runtest::expectGradientIsTheDerivative(runs, rows);
    }
}

// The kernel plans the binomial cluster's objective and gradient passes and no other: not
// a Hessian pass, a pass not prepared, a prior probability of 0 or a known component
// variable.
TEST(ClusterBlocks, PlanNothingInPassesOfOtherShapes)
{
    ClusterBlocks runs;
    WorkerContext& w = runs.worker();
    alignas(64) uint8_t plan[TASK_RUN_PLAN_BYTES];
    const auto planned = [&](uint32_t task) { return kerneltest::plansPass(w, task, kWidth); };
    EXPECT_TRUE(planned(TASK_GRADIENT));
    EXPECT_TRUE(planned(TASK_OBJECTIVE));
    EXPECT_FALSE(planned(TASK_HESSIAN));
    EXPECT_FALSE(likPlanBlockRuns(&w, kWidth, plan));
    w.state->componentVariable = reinterpret_cast<VariableInfo*>(&w);
    EXPECT_FALSE(planned(TASK_GRADIENT));
    w.state->componentVariable = nullptr;
    w.workspace->priorMixing[1] = 0.0;
    EXPECT_FALSE(planned(TASK_GRADIENT));
}

}  // namespace cluster


// ---------------------------------------------------------------------------
// The multinomial cluster model (K components, one per category of the counts, sharing
// one regression, component c giving category k the probability (1 - rho) pi_k + rho
// [k = c], rho the logistic of the regression) in the row kernel, against the general
// path: for a table of blocks (K = 2, 3 and 4, with and without a trials column,
// weights, frequencies, zero and missing weights, invalid rows, missing counts,
// predictors far out) the worker's way of taking a block gives the objective, gradient
// and component log likelihoods of the general path within ulps of the sums' magnitude,
// fails at the same row and leaves the last row's values where the general path leaves
// them; the objective is the mixture log likelihood written here from the category
// probabilities (long double), the gradient its central differences; packed rows give
// the stored rows' sums to the bit.
namespace multinomialcluster {

// Intercept and slope of the regression the components share, and the mixing logits
// against the last component.
constexpr double kMeans[] = {-0.4, 0.7};
constexpr double kLogits[] = {0.3, -0.2, 0.5};

// The multinomial cluster model of K components over (1, x) with constant mixing, its
// components' blocks all on the one regression (as the fits lay them out): the counts in
// K slots, or K - 1 slots and the trials.
class MultinomialClusterBlocks {
public:
    MultinomialClusterBlocks(int32_t K, bool trials)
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
        f_.worker.withConstants = 1;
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
    Sums pass(const std::vector<CategoryRow>& rows, bool kernel)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, kernel);
    }
    Sums packedPass(const std::vector<CategoryRow>& rows)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, true, true);
    }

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


class MultinomialClusterBlockCases : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(MultinomialClusterBlockCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterBlocks runs(c.K, c.trials);
    const MultinomialClusterBlocks::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(MultinomialClusterBlockCases, APassOnASmallStackGivesTheSameSums)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterBlocks runs(c.K, c.trials);
    kerneltest::expectTheSameOnASmallStack(runs, c.rows);
}

TEST_P(MultinomialClusterBlockCases, PackedRowsGiveTheStoredRowsSums)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterBlocks runs(c.K, c.trials);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

// After a block taken in runs, in either build, in an objective and a gradient pass, the
// workspace and the blocks hold the last row's values as the general path leaves them.
TEST_P(MultinomialClusterBlockCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const ClusterCase& c = GetParam();
    MultinomialClusterBlocks runs(c.K, c.trials);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MultinomialClusterBlockCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// The objective of a pass in runs is the mixture log likelihood of the K components,
// each row counted with its frequency and weight, and its gradient the objective's
// derivative (central differences in every parameter), in both builds.
TEST(MultinomialClusterBlocks, ObjectiveIsTheMixtureLikelihoodAndGradientItsDerivative)
{
    for (const auto& [K, trials] : {std::pair{3, false}, std::pair{2, true}, std::pair{4, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << K << (trials ? ", trials" : ""));
        MultinomialClusterBlocks runs(K, trials);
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
TEST(MultinomialClusterBlocks, RhoRoundingTo1GivesTheClampedObjectivesDerivative)
{
    MultinomialClusterBlocks runs(3, false);
    const std::vector<CategoryRow> rows =
        withRows(ordinaryCategoryRows(3, 16), {{2, categoryRow({0, 1, 2}, 60.0)}, {6, categoryRow({2, 1, 0}, 900.0)},
                                               {11, categoryRow({1, 0, 3}, 400.0)}});
    runtest::expectGradientPassRaisesNoFault(runs, rows, FE_INVALID | FE_DIVBYZERO);
    runtest::expectGradientIsTheDerivative(runs, rows);
}

// The kernel plans the multinomial cluster's objective and gradient passes and no other:
// not a Hessian pass, a pass not prepared, a known component variable, another link, a
// component count other than the categories' or components on regressions of their own.
TEST(MultinomialClusterBlocks, PlanNothingInPassesOfOtherShapes)
{
    MultinomialClusterBlocks runs(3, false);
    WorkerContext& w = runs.worker();
    alignas(64) uint8_t plan[TASK_RUN_PLAN_BYTES];
    const auto planned = [&](uint32_t task) { return kerneltest::plansPass(w, task, kWidth); };
    EXPECT_TRUE(planned(TASK_GRADIENT));
    EXPECT_TRUE(planned(TASK_OBJECTIVE));
    EXPECT_FALSE(planned(TASK_HESSIAN));
    EXPECT_FALSE(likPlanBlockRuns(&w, kWidth, plan));
    w.state->componentVariable = reinterpret_cast<VariableInfo*>(&w);
    EXPECT_FALSE(planned(TASK_GRADIENT));
    w.state->componentVariable = nullptr;
    ModelRecord* model = const_cast<ModelRecord*>(w.workspace->blocks[0].model);
    model->spec.link = LINK_PROBIT;
    EXPECT_FALSE(planned(TASK_GRADIENT));
    model->spec.link = LINK_LOGIT;
    w.workspace->blocks[2].meanOffset = 2;
    EXPECT_FALSE(planned(TASK_GRADIENT));
    w.workspace->blocks[2].meanOffset = 0;
    EXPECT_TRUE(planned(TASK_GRADIENT));
    w.state->responseCount = 4;
    const_cast<DesignInfo*>(model->spec.design)->responseCount = 4;
    EXPECT_FALSE(planned(TASK_GRADIENT));
}

}  // namespace multinomialcluster

}  // namespace
