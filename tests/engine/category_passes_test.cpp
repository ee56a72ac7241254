// The objective and gradient passes of the task engine over rows stored by the data
// intake for one-, two- and three-component multinomial and Dirichlet-multinomial regressions
// on the generalized logit and on the cumulative logit (three count responses, or two
// and the trials), for the multinomial cluster model of three categories and for the
// binomial cluster model, whose rows go in the row kernel's blocks: summed by four
// workers and by one, and taken the general way; the objective
// against the mixture log likelihood written here from the densities' definitions in
// long double, the gradient against its central differences. Their Pearson passes, in
// runs in both builds and taken the general way, against r' V^-1 r written here from
// the multinomial and Dirichlet-multinomial covariances of the mixture, their rows in the
// row kernel's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "scoring/scoring.h"
#include "tests/support/mixture_rows.h"
#include "tests/support/variant_agreement.h"

namespace {

struct Case {
    const char* name;
    uint32_t dist;
    int32_t K;
    bool trials;
    // (b00, b01), (b10, b11) per component (its two category blocks), the precisions of
    // the Dirichlet-multinomial, the mixing logits against the last component.
    std::vector<double> theta;
    uint32_t link = LINK_LOGIT;
};

// On the cumulative logit each component's second predictor lies above its first for
// every x in [-1, 1], so that every category probability is positive.
const Case kCases[] = {
    {"multinomial2", DIST_MULTINOMIAL, 2, false, {0.4, -0.6, -0.3, 0.5, -0.5, 0.8, 0.3, -0.2, 0.3}},
    {"multinomial3_trials", DIST_MULTINOMIAL, 3, true,
     {0.4, -0.6, -0.3, 0.5, -0.5, 0.8, 0.3, -0.2, 0.1, 0.9, -0.6, -0.3, 0.3, -0.2}},
    {"dirichlet_multinomial2", DIST_DIRICHLET_MULTINOMIAL, 2, false,
     {0.4, -0.6, -0.3, 0.5, -0.5, 0.8, 0.3, -0.2, 4.0, 9.0, 0.3}},
    {"multinomial2_cumulative", DIST_MULTINOMIAL, 2, false, {-0.6, 0.5, 0.7, 0.3, -1.2, -0.4, 0.2, 0.6, 0.3},
     LINK_CUMULATIVE_LOGIT},
    {"multinomial3_trials_cumulative", DIST_MULTINOMIAL, 3, true,
     {-0.6, 0.5, 0.7, 0.3, -1.2, -0.4, 0.2, 0.6, 0.1, 0.9, 1.5, -0.3, 0.3, -0.2}, LINK_CUMULATIVE_LOGIT},
    {"dirichlet_multinomial2_cumulative", DIST_DIRICHLET_MULTINOMIAL, 2, false,
     {-0.6, 0.5, 0.7, 0.3, -1.2, -0.4, 0.2, 0.6, 4.0, 9.0, 0.3}, LINK_CUMULATIVE_LOGIT},
    {"multinomial1_cumulative_trials", DIST_MULTINOMIAL, 1, true, {-0.6, 0.5, 0.7, 0.3}, LINK_CUMULATIVE_LOGIT},
};

using mixrows::CategoryData;

// Minus the mixture log likelihood of the rows at t (the multinomial coefficient with
// withConstant), and the sum of its rows' magnitudes.
long double objective(const Case& c, const CategoryData& d, const std::vector<long double>& t, bool withConstant,
                      long double* magnitude = nullptr)
{
    const int32_t K = c.K, B = 2 * K;
    const bool dm = c.dist == DIST_DIRICHLET_MULTINOMIAL;
    const size_t logits = static_cast<size_t>(2 * B + (dm ? K : 0));
    std::vector<long double> pi(static_cast<size_t>(K), 1.0L);
    long double total = 1.0L;
    for (int32_t j = 0; j < K - 1; ++j) total += pi[static_cast<size_t>(j)] = std::exp(t[logits + static_cast<size_t>(j)]);
    for (long double& p : pi) p /= total;
    long double sum = 0.0L, size = 0.0L;
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y[3] = {d.y1[at], d.y2[at], d.y3[at]}, N = y[0] + y[1] + y[2];
        long double constant = 0.0L;
        if (withConstant) constant = std::lgamma(N + 1) - std::lgamma(y[0] + 1) - std::lgamma(y[1] + 1) - std::lgamma(y[2] + 1);
        long double mixture = 0.0L;
        for (int32_t k = 0; k < K; ++k) {
            const size_t b = static_cast<size_t>(4 * k);
            const long double eta0 = t[b] + t[b + 1] * d.x[at], eta1 = t[b + 2] + t[b + 3] * d.x[at];
            long double p[3];
            if (c.link == LINK_CUMULATIVE_LOGIT) {
                // Differences of the logistics of successive predictors.
                const long double c0 = 1 / (1 + std::exp(-eta0)), c1 = 1 / (1 + std::exp(-eta1));
                p[0] = c0;
                p[1] = c1 - c0;
                p[2] = 1 - c1;
            } else {
                const long double e0 = std::exp(eta0), e1 = std::exp(eta1);
                p[0] = e0 / (1 + e0 + e1);
                p[1] = e1 / (1 + e0 + e1);
                p[2] = 1 / (1 + e0 + e1);
            }
            long double l = constant;
            if (dm) {
                const long double phi = t[static_cast<size_t>(2 * B + k)];
                l += std::lgamma(phi) - std::lgamma(phi + N);
                for (int j = 0; j < 3; ++j) l += std::lgamma(phi * p[j] + y[j]) - std::lgamma(phi * p[j]);
            } else {
                for (int j = 0; j < 3; ++j) l += y[j] * std::log(p[j]);
            }
            mixture += pi[static_cast<size_t>(k)] * std::exp(l);
        }
        sum -= std::log(mixture);
        size += std::fabs(std::log(mixture)) + 1;
    }
    if (magnitude) *magnitude = size;
    return sum;
}

class CategoryPassTest : public enginetest::SourcePassTest, public ::testing::WithParamInterface<Case> {
protected:
    FitVector* load(const Case& c, int32_t workers)
    {
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixtureAt(&made, source, parent, workers, 37, c.dist, c.link, c.K, c.theta);
        instances.push_back(made);
        return fit;
    }

    // The case's gradient passes over the source's rows on four workers and on one: both
    // give minus the log likelihood that objective(t, magnitude) writes out and its
    // central differences, each worker keeps its rows packed, and the general way, every
    // row on its own, gives the same sums.
    void expectPassesAgree(const Case& c, const std::function<long double(const std::vector<long double>&, long double*)>& objective)
    {
        FitVector* four = load(c, 4);
        ASSERT_NE(four, nullptr);
        EngineInstance* fourInstance = instances.back();
        FitVector* one = load(c, 1);
        ASSERT_NE(one, nullptr);
        EngineInstance* oneInstance = instances.back();
        const size_t p = c.theta.size();
        const double scale =
            enginetest::expectGradientPassesAgree(fourInstance, four, oneInstance, one, c.theta, objective,
                                                  /*packed=*/true)
                .scale;
        if (HasFailure()) return;
        ASSERT_EQ(engRunTask(fourInstance, TASK_OBJECTIVE), 0u);
        EXPECT_NEAR(four->objective, one->objective, 1e-13 * scale);

        const std::vector<double> gradient(one->gradient, one->gradient + p);
        const double inRuns = one->objective;
        TaskKernels kernels = engTaskKernels();
        kernels.preparePass = noPreparation;
        engSetTaskKernels(&kernels);
        ASSERT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
        EXPECT_NEAR(four->objective, inRuns, 1e-13 * scale);
        for (size_t j = 0; j < p; ++j)
            EXPECT_NEAR(four->gradient[j], gradient[j], 1e-12 * (1.0 + std::fabs(gradient[j]))) << j;
    }

    static void noPreparation(WorkerContext*) {}
};

TEST_P(CategoryPassTest, FourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const Case& c = GetParam();
    const CategoryData data = mixrows::makeCategoryMixture(2999);
    path = enginetest::writeCsv("categories.csv", "");
    source = mixrows::openCategorySource(data, path, c.trials);
    ASSERT_NE(source, nullptr);
    // The pass's objective is that of the full densities: the rows' multinomial
    // coefficients, when the rows leave them out, come with the model's constant.
    expectPassesAgree(c, [&](const std::vector<long double>& t, long double* magnitude) {
        return objective(c, data, t, true, magnitude);
    });
}

// The binomial cluster model: two components sharing the regression logit(mu) = b0 +
// b1 x, success probabilities mu + (1 - mu) pi and (1 - mu) pi, pi = 1 / (1 + e^-a).
// Minus the log likelihood of rows of events y out of n at t = (b0, b1, a).
long double clusterObjective(const std::vector<double>& y, const std::vector<double>& n, const std::vector<double>& x,
                             const std::vector<long double>& t, long double* magnitude = nullptr)
{
    const long double pi = 1 / (1 + std::exp(-t[2]));
    long double total = 0, size = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const long double mu = 1 / (1 + std::exp(-(t[0] + t[1] * x[i])));
        const long double c = std::lgamma(n[i] + 1.0L) - std::lgamma(y[i] + 1.0L) - std::lgamma(n[i] - y[i] + 1.0L);
        const auto f = [&](long double q) { return std::exp(c + y[i] * std::log(q) + (n[i] - y[i]) * std::log(1 - q)); };
        const long double l = std::log(pi * f(mu + (1 - mu) * pi) + (1 - pi) * f((1 - mu) * pi));
        total -= l;
        size += std::fabs(l) + 1;
    }
    if (magnitude) *magnitude = size;
    return total;
}

TEST_F(CategoryPassTest, BinomialClusterFourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> y, n, x;
    for (int64_t i = 0; i < 2999; ++i) {
        x.push_back(uniform(generator));
        n.push_back(1.0 + static_cast<double>(i % 6));
        const double mu = 1.0 / (1.0 + std::exp(0.4 - 0.7 * x.back())), q = i % 2 ? mu + (1.0 - mu) * 0.6 : (1.0 - mu) * 0.6;
        std::binomial_distribution<int> events(static_cast<int>(n.back()), q);
        y.push_back(events(generator));
    }
    path = enginetest::writeCsv("cluster.csv", "");
    {
        std::ofstream out(path);
        out << "y,n,x\n";
        char line[96];
        for (size_t i = 0; i < x.size(); ++i) {
            std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g", y[i], n[i], x[i]);
            out << line << '\n';
        }
    }
    mh::DataSourceSpec spec;
    spec.path = path;
    spec.responses = {"y"};
    spec.trials = "n";
    source = mh::openDataSource(spec);
    ASSERT_NE(source, nullptr);
    const Case c{"binomial_cluster", DIST_BINOMIAL_CLUSTER, 2, true, {-0.4, 0.7, 0.4}};
    expectPassesAgree(c, [&](const std::vector<long double>& t, long double* magnitude) {
        return clusterObjective(y, n, x, t, magnitude);
    });
}

// The multinomial cluster model: three components, one per category, sharing the
// regression logit(rho) = b0 + b1 x; component c gives category k the probability
// (1 - rho) pi_k + rho [k = c], pi the generalized logits (a0, a1, 0). Minus the log
// likelihood of the rows at t = (b0, b1, a0, a1), with the multinomial coefficient.
long double multinomialClusterObjective(const CategoryData& d, const std::vector<long double>& t,
                                        long double* magnitude = nullptr)
{
    const long double total = 1 + std::exp(t[2]) + std::exp(t[3]);
    const long double pi[3] = {std::exp(t[2]) / total, std::exp(t[3]) / total, 1 / total};
    long double sum = 0, size = 0;
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y[3] = {d.y1[at], d.y2[at], d.y3[at]}, N = y[0] + y[1] + y[2];
        const long double constant = std::lgamma(N + 1) - std::lgamma(y[0] + 1) - std::lgamma(y[1] + 1) - std::lgamma(y[2] + 1);
        const long double rho = 1 / (1 + std::exp(-(t[0] + t[1] * d.x[at])));
        long double mixture = 0;
        for (int c = 0; c < 3; ++c) {
            long double l = constant;
            for (int k = 0; k < 3; ++k) l += y[k] * std::log((1 - rho) * pi[k] + (k == c ? rho : 0));
            mixture += pi[c] * std::exp(l);
        }
        sum -= std::log(mixture);
        size += std::fabs(std::log(mixture)) + 1;
    }
    if (magnitude) *magnitude = size;
    return sum;
}

TEST_F(CategoryPassTest, MultinomialClusterFourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const CategoryData data = mixrows::makeCategoryMixture(2999);
    path = enginetest::writeCsv("cluster_categories.csv", "");
    source = mixrows::openCategorySource(data, path, false);
    ASSERT_NE(source, nullptr);
    const Case c{"multinomial_cluster", DIST_MULTINOMIAL_CLUSTER, 3, false, {-0.4, 0.7, 0.3, -0.2}};
    expectPassesAgree(c, [&](const std::vector<long double>& t, long double* magnitude) {
        return multinomialClusterObjective(data, t, magnitude);
    });
}

// The Pearson statistic of the rows at t in long double, and the sum of its terms'
// magnitudes: per row with the total N of the counts, each component's category
// probabilities p_k (for the multinomial cluster (1 - rho) pi + rho e_k), the mixture's
// M = N sum pi_k p_k and V = sum pi_k (N f_k (diag p_k - p_k p_k') + N^2 p_k p_k') - M M'
// (f_k the Dirichlet-multinomial's (phi_k + N) / (phi_k + 1), else 1) over the first two
// categories, and r' V^-1 r with r = y - M. The magnitude weighs each term by how much
// V cancels: the largest diagonal element of the second moments over the smallest of V.
long double pearsonStatistic(const Case& c, const CategoryData& d, const std::vector<double>& t,
                             long double* magnitude)
{
    const bool cluster = c.dist == DIST_MULTINOMIAL_CLUSTER, dm = c.dist == DIST_DIRICHLET_MULTINOMIAL;
    const int32_t K = c.K;
    const size_t logits = cluster ? 2 : static_cast<size_t>(4 * K + (dm ? K : 0));
    std::vector<long double> pi(static_cast<size_t>(K), 1.0L);
    long double total = 1.0L;
    for (int32_t j = 0; j < K - 1; ++j) total += pi[static_cast<size_t>(j)] = std::exp(static_cast<long double>(t[logits + j]));
    for (long double& p : pi) p /= total;
    long double sum = 0.0L;
    *magnitude = 0.0L;
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y[3] = {d.y1[at], d.y2[at], d.y3[at]}, N = y[0] + y[1] + y[2], x = d.x[at];
        long double M[2] = {}, V[2][2] = {};
        for (int32_t k = 0; k < K; ++k) {
            long double p[3];
            if (cluster) {
                const long double rho = 1 / (1 + std::exp(-(t[0] + t[1] * x)));
                for (int j = 0; j < 3; ++j) p[j] = (1 - rho) * pi[static_cast<size_t>(j)] + (j == k ? rho : 0);
            } else {
                const size_t b = static_cast<size_t>(4 * k);
                const long double eta0 = t[b] + t[b + 1] * x, eta1 = t[b + 2] + t[b + 3] * x;
                if (c.link == LINK_CUMULATIVE_LOGIT) {
                    const long double c0 = 1 / (1 + std::exp(-eta0)), c1 = 1 / (1 + std::exp(-eta1));
                    p[0] = c0;
                    p[1] = c1 - c0;
                } else {
                    const long double e0 = std::exp(eta0), e1 = std::exp(eta1);
                    p[0] = e0 / (1 + e0 + e1);
                    p[1] = e1 / (1 + e0 + e1);
                }
            }
            const long double phi = dm ? t[static_cast<size_t>(4 * K + k)] : 0.0L;
            const long double f = dm ? (phi + N) / (phi + 1) : 1.0L;
            const long double w = K == 1 ? 1.0L : pi[static_cast<size_t>(k)];
            for (int a = 0; a < 2; ++a) {
                M[a] += w * N * p[a];
                for (int b = 0; b < 2; ++b) V[a][b] += w * (N * f * ((a == b ? p[a] : 0) - p[a] * p[b]) + N * N * p[a] * p[b]);
            }
        }
        const long double second = std::max(V[0][0], V[1][1]);
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) V[a][b] -= M[a] * M[b];
        const long double r0 = y[0] - M[0], r1 = y[1] - M[1];
        const long double det = V[0][0] * V[1][1] - V[0][1] * V[1][0];
        const long double term = (r0 * r0 * V[1][1] - 2 * r0 * r1 * V[0][1] + r1 * r1 * V[0][0]) / det;
        sum += term;
        *magnitude += term * second / std::min(V[0][0], V[1][1]);
    }
    return sum;
}

// The engine's own moments, through a kernel of the test's: the pass takes every row
// the general way.
Status momentsRowByRow(WorkerContext* w, double* responses, double* means, double* covariance)
{
    return scrPredictMoments(w, responses, means, covariance);
}

// The Pearson passes of a case on one worker and on four: the general way gives the
// closed-form statistic, and the runs (every row in them) give the general way's, in
// both builds, within ulps of the terms' magnitudes (the general path's sums of three or
// more go through the BLAS, whose fused products round otherwise).
void expectPearsonPassesAgree(const Case& c, const CategoryData& data,
                              const std::function<FitVector*(int32_t)>& load, const std::vector<EngineInstance*>& made)
{
    long double size = 0.0L;
    const long double reference = pearsonStatistic(c, data, c.theta, &size);
    const double magnitude = static_cast<double>(size);
    for (const int32_t workers : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        ASSERT_NE(load(workers), nullptr);
        EngineInstance* instance = made.back();
        TaskKernels kernels = engTaskKernels();
        kernels.predictMoments = momentsRowByRow;
        engSetTaskKernels(&kernels);
        const Status general = engRunTask(instance, TASK_PEARSON);
        engSetTaskKernels(nullptr);
        ASSERT_EQ(general, 0u);
        const double ordinary = instance->state->pearsonSum;
        EXPECT_NEAR(ordinary, static_cast<double>(reference), 1e-11 * magnitude);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
            EXPECT_TRUE(buildsAgree(instance->state->pearsonSum, ordinary, magnitude, 16));
            const EngineState* state = instance->state;
            for (int32_t i = 0; i < state->workerCount; ++i) {
                const WorkerContext* w = state->workers[i];
                // The rows were packed for the block walk.
                EXPECT_NE(w->runRows, nullptr) << i;
                EXPECT_EQ(w->rowOrdinal, w->rowsStored) << i;
            }
        }
    }
}

TEST_P(CategoryPassTest, PearsonPassGivesTheGeneralWayAndTheClosedForm)
{
    const Case& c = GetParam();
    const CategoryData data = mixrows::makeCategoryMixture(2999);
    path = enginetest::writeCsv("categories_pearson.csv", "");
    source = mixrows::openCategorySource(data, path, c.trials);
    ASSERT_NE(source, nullptr);
    expectPearsonPassesAgree(c, data, [&](int32_t workers) { return load(c, workers); }, instances);
}

TEST_F(CategoryPassTest, MultinomialClusterPearsonPassGivesTheGeneralWayAndTheClosedForm)
{
    const CategoryData data = mixrows::makeCategoryMixture(2999);
    path = enginetest::writeCsv("cluster_pearson.csv", "");
    source = mixrows::openCategorySource(data, path, false);
    ASSERT_NE(source, nullptr);
    const Case c{"multinomial_cluster", DIST_MULTINOMIAL_CLUSTER, 3, false, {-0.4, 0.7, 0.3, -0.2}};
    expectPearsonPassesAgree(c, data, [&](int32_t workers) { return load(c, workers); }, instances);
}

INSTANTIATE_TEST_SUITE_P(Families, CategoryPassTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
