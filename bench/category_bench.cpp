// The gradient pass over category rows on one worker, per row: a mixture of two
// multinomial regressions of 3 categories on the generalized logit, an ordinal mixture
// (two multinomial regressions of 4 categories on the cumulative logit), a mixture of
// two Dirichlet-multinomial regressions of 3 categories, the binomial cluster model
// (one logistic regression, trials 1 to 6) and the multinomial cluster model of 3
// categories (one logistic regression), each on the design (1, x), over
// 100,000 stored rows in store blocks of 4096 as a worker takes them: in the row kernel
// (likelihood/block_kernel.h) over the stored rows (KERNEL) and over the rows packed into
// the slots its plan reads (KERNEL_PACKED), and every row the general way (GENERAL_PATH).
// Compare the variants of one case within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/category_rows.h"
#include "tests/likelihood/worker_fixture.h"

namespace {

enum Variant : int64_t { KERNEL, KERNEL_PACKED, GENERAL_PATH };

using runtest::CategoryRow;
constexpr int64_t kRows = 100000;
constexpr int64_t kStoreBlock = 4096;
constexpr int64_t kWidth = sizeof(CategoryRow);

struct CategoryCase {
    uint32_t dist;
    uint32_t link;
    int32_t K, m;
};

// One worker prepared for a case's gradient pass: K regressions on (1, x) with constant
// mixing, the counts in m slots.
class CategoryWorker {
public:
    explicit CategoryWorker(const CategoryCase& c)
        : cluster_(c.dist == DIST_BINOMIAL_CLUSTER),
          multinomialCluster_(c.dist == DIST_MULTINOMIAL_CLUSTER),
          B_(cluster_ ? 2 : multinomialCluster_ ? c.K : c.K * (c.m - 1)),
          p_(cluster_ || multinomialCluster_ ? 2 + c.K - 1
                                             : 2 * B_ + (c.dist == DIST_DIRICHLET_MULTINOMIAL ? c.K : 0) + c.K - 1),
          f_(c.K, p_, B_),
          model_(liktest::makeModel(c.dist, c.link)),
          arrays_(7 * static_cast<size_t>(c.K)),
          gradient_(static_cast<size_t>(p_)),
          scratch_(3 * static_cast<size_t>(B_))
    {
        const bool scaled = c.dist == DIST_DIRICHLET_MULTINOMIAL;
        model_.meanParams = 2;
        model_.currentComponents = c.K;
        model_.canonicalLink = c.dist == DIST_MULTINOMIAL && c.link == LINK_LOGIT ? 1 : 0;
        model_.hasScale = scaled ? 1 : 0;
        design_.responseCount = cluster_ ? 1 : c.m;
        model_.spec.design = &design_;
        model_.fullRank = 1;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        f_.state.responseCount = design_.responseCount;
        if (cluster_) f_.state.modelType = MTYPE_BINC;
        if (multinomialCluster_) f_.state.modelType = MTYPE_MULC;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_.data();
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += c.K;
        }
        ws.gradient = gradient_.data();
        WorkerContext& w = f_.worker;
        runtest::lendCategoryRow(w, &buffer_, cluster_);
        w.withConstants = 1;
        w.task = TASK_GRADIENT;
        for (int32_t i = 0; i < B_ && cluster_; ++i) {
            // The cluster's two components share one regression: logit mu = -0.4 + 0.7 x.
            ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, i, 0, i, 0);
            b.modelIndex = 0;
            b.scaleOffset = -1;
            b.clusterScratch = clusterScratch_ + 4 * i;
            f_.parameters[0] = -0.4;
            f_.parameters[1] = 0.7;
        }
        for (int32_t i = 0; i < B_ && multinomialCluster_; ++i) {
            // The components, one per category, share one regression: logit rho = -0.4 + 0.7 x.
            ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, i, 0, i, 0);
            b.modelIndex = 0;
            b.scaleOffset = -1;
            b.clusterScratch = clusterScratch_ + 2 * c.K * i;
            b.clusterK = clusterScratch_ + 2 * c.K * i + c.K;
            f_.parameters[0] = -0.4;
            f_.parameters[1] = 0.7;
        }
        for (int32_t i = 0; i < B_ && !cluster_ && !multinomialCluster_; ++i) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            const int32_t k = i / (c.m - 1), j = i % (c.m - 1);
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, j, k, 2 * i);
            b.modelIndex = 0;
            b.scaleOffset = scaled ? 2 * B_ + k : -1;
            b.scaleScratch = scaled ? scratch_.data() + 3 * i : nullptr;
            // Cumulative predictors rise with the category.
            f_.parameters[static_cast<size_t>(2 * i)] = c.link == LINK_CUMULATIVE_LOGIT ? -1.0 + 1.1 * j + 0.25 * k
                                                                                        : 0.4 - 0.3 * j + 0.2 * k;
            f_.parameters[static_cast<size_t>(2 * i + 1)] = 0.12 + 0.03 * j - 0.05 * k;
        }
        for (int32_t k = 0; k < c.K && scaled; ++k) f_.parameters[static_cast<size_t>(2 * B_ + k)] = 3.0 + 2.0 * k;
        for (int32_t k = 0; k < c.K; ++k) f_.priorMixing[static_cast<size_t>(k)] = 1.0 / c.K;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
    }

    // The packing of the slots the kernel's plan reads: false when they do not pack.
    bool packing(LikRunPacking* packing)
    {
        likPreparePass(&f_.worker);
        const bool packs = likPlanBlockRuns(&f_.worker, kWidth, plan_) && likBlockPacking(plan_, packing);
        f_.workspace.passPrepared = 0;
        return packs;
    }

    // A pass over count rows of width bytes: false when a row left the runs.
    bool pass(Variant v, const uint8_t* rows, int64_t count, int64_t width, const LikRunPacking* packing)
    {
        likPreparePass(&f_.worker);
        bool all = true;
        if (v == GENERAL_PATH) {
            f_.workspace.plainRows = 0;
            for (int64_t i = 0; i < count; ++i) {
                std::memcpy(&buffer_, rows + i * width, static_cast<size_t>(width));
                likObservationLogLikelihood(&f_.worker);
            }
        } else {
            all = likPlanBlockRuns(&f_.worker, kWidth, plan_);
            if (packing) likMoveBlockPlan(*packing, plan_);
            for (int64_t r = 0; r < count && all; r += kStoreBlock) {
                const int64_t n = std::min(kStoreBlock, count - r);
                const uint8_t* at = rows + r * width;
                all = likBlockRuns(&f_.worker, plan_, at, n) == n;
            }
        }
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(f_.workspace.objective);
        return all;
    }

private:
    bool cluster_, multinomialCluster_;
    int32_t B_, p_;
    double clusterScratch_[2 * 16 * 16] = {};
    liktest::WorkerFixture f_;
    ModelRecord model_;
    DesignInfo design_{};
    std::vector<double> arrays_, gradient_, scratch_;
    CategoryRow buffer_{};
    alignas(64) uint8_t plan_[TASK_RUN_PLAN_BYTES];
};

// The rows of m categories: counts 0 to 4 in every slot, x from -2 to 2; of the
// binomial cluster (m = 1) 1 to 6 trials and the events among them.
std::vector<CategoryRow> categoryRows(int32_t m)
{
    std::vector<CategoryRow> rows(static_cast<size_t>(kRows));
    for (int64_t i = 0; i < kRows; ++i) {
        const double x = -2.0 + 4.0 * static_cast<double>(i % 97) / 97.0;
        if (m == 1) {
            const double trials = static_cast<double>(1 + i % 6);
            rows[static_cast<size_t>(i)] = runtest::categoryRow({std::fmod(i * 5.0, trials + 1.0)}, x, 1.0, 1.0, trials);
            continue;
        }
        std::vector<double> y;
        for (int32_t j = 0; j < m; ++j) y.push_back(static_cast<double>((i * (j + 3) + j) % 5));
        rows[static_cast<size_t>(i)] = runtest::categoryRow(y, x);
    }
    return rows;
}

void categoryCase(benchmark::State& bench, CategoryCase c)
{
    const std::vector<CategoryRow> rows = categoryRows(c.m);
    auto worker = std::make_unique<CategoryWorker>(c);
    const auto v = static_cast<Variant>(bench.range(0));
    const bool packed = v == KERNEL_PACKED;
    const uint8_t* block = reinterpret_cast<const uint8_t*>(rows.data());
    int64_t width = kWidth;
    std::vector<uint8_t> packedRows;
    LikRunPacking packing;
    if (packed) {
        if (!worker->packing(&packing)) {
            bench.SkipWithError("the rows do not pack");
            return;
        }
        packedRows.resize(rows.size() * static_cast<size_t>(packing.width));
        for (size_t i = 0; i < rows.size(); ++i)
            likPackRow(packing, block + i * kWidth, packedRows.data() + i * static_cast<size_t>(packing.width));
        block = packedRows.data();
        width = packing.width;
    }
    for (auto _ : bench) {
        if (!worker->pass(v, block, kRows, width, packed ? &packing : nullptr)) {
            bench.SkipWithError("a row left the runs");
            break;
        }
    }
    bench.SetItemsProcessed(bench.iterations() * kRows);
}

void BM_MultinomialRegressions(benchmark::State& bench)
{
    categoryCase(bench, {DIST_MULTINOMIAL, LINK_LOGIT, 2, 3});
}

void BM_OrdinalRegressions(benchmark::State& bench)
{
    categoryCase(bench, {DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2, 4});
}

void BM_DirichletMultinomialRegressions(benchmark::State& bench)
{
    categoryCase(bench, {DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 2, 3});
}

void BM_MultinomialCluster(benchmark::State& bench)
{
    categoryCase(bench, {DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 3, 3});
}

void BM_BinomialCluster(benchmark::State& bench)
{
    categoryCase(bench, {DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, 1});
}

}  // namespace

BENCHMARK(BM_MultinomialCluster)->Arg(KERNEL)->Arg(KERNEL_PACKED)->Arg(GENERAL_PATH);
BENCHMARK(BM_BinomialCluster)->Arg(KERNEL)->Arg(KERNEL_PACKED)->Arg(GENERAL_PATH);
BENCHMARK(BM_MultinomialRegressions)->Arg(KERNEL)->Arg(KERNEL_PACKED)->Arg(GENERAL_PATH);
BENCHMARK(BM_OrdinalRegressions)->Arg(KERNEL)->Arg(KERNEL_PACKED)->Arg(GENERAL_PATH);
BENCHMARK(BM_DirichletMultinomialRegressions)
    ->Arg(KERNEL)
    ->Arg(KERNEL_PACKED)
    ->Arg(GENERAL_PATH);

BENCHMARK_MAIN();
