// The row kernel's passes over count responses. Each case is a two-component regression
// (intercept and x) of one count code on one link, mixing by a logit intercept, over
// 100,000 rows in store blocks of 4096: the kernel (KERNEL) over the rows packed into the
// slots it reads (likBlockPacking), as a worker keeps its rows from pass to pass. Compare
// cases only within one run of the program (repetitions 5, medians): the machine's other
// load moves them alike only within a run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"

namespace {

constexpr int64_t ROWS = 100000;
constexpr int64_t STORE_BLOCK = 4096;
constexpr int32_t K = 2;

enum Variant : int64_t { KERNEL };

// A stored row: response, weight, frequency, trials, the design (intercept and x), the
// model's validity mark.
struct Row {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};
constexpr int64_t WIDTH = sizeof(Row);

struct CountCase {
    uint32_t dist;
    uint32_t link;
    uint32_t task = TASK_GRADIENT;  // or TASK_HESSIAN
    bool constants = false;         // the log densities' parameter-free terms
};

bool canonical(const CountCase& c)
{
    return (c.dist == DIST_POISSON && c.link == LINK_LOG) ||
           ((c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY) && c.link == LINK_LOGIT);
}

bool probability(uint32_t dist)
{
    return dist == DIST_BINOMIAL || dist == DIST_BINARY || dist == DIST_BETA_BINOMIAL;
}

// One worker prepared for a case's pass, as the engine's worker is for its rows.
class CountWorker {
public:
    explicit CountWorker(const CountCase& c)
        : scaled_(engDistribution(c.dist)->hasScale != 0),
          perComponent_(2 + (scaled_ ? 1 : 0)),
          p_(K * perComponent_ + K - 1),
          f_(K, p_, K),
          model_(liktest::makeModel(c.dist, c.link)),
          arrays_(7 * K),
          gradient_(static_cast<size_t>(p_)),
          scales_(3 * K),
          hessian_(static_cast<size_t>(numPackedSize(p_)))
    {
        model_.hasScale = scaled_ ? 1 : 0;
        model_.canonicalLink = canonical(c) ? 1 : 0;
        model_.meanParams = 2;
        model_.currentComponents = K;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_.data();
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += K;
        }
        ws.gradient = gradient_.data();
        for (int32_t q = 0; q < K * perComponent_; ++q) {
            const int32_t k = q / perComponent_, j = q % perComponent_;
            descriptors_.push_back(scaled_ && j == perComponent_ - 1 ? parameterDescriptor(k, -1, PARM_SCALE)
                                                                     : parameterDescriptor(k, j, PARM_MEAN));
        }
        descriptors_.push_back(parameterDescriptor(0, 0, PARM_MIXING));
        ws.hessian = hessian_.data();
        ws.hessianCapacity = p_;
        ws.parameterInfo = descriptors_.data();
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = WIDTH;
        w.response = &buffer_.y;
        w.trials = engDistribution(c.dist)->usesTrials ? &buffer_.n : nullptr;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.task = static_cast<int32_t>(c.task);
        w.noConstant = c.constants ? 1 : 0;
        for (int32_t k = 0; k < K; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, 0, k, k * perComponent_);
            b.modelIndex = 0;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(k)];
            double* theta = f_.parameters.get() + k * perComponent_;
            // Means inside every family's space over x in [-2, 2]: counts about 1 to 3,
            // probabilities about 0.3 to 0.7.
            const bool identity = c.link == LINK_IDENTITY;
            theta[0] = probability(c.dist) ? -0.4 + 0.6 * k : identity ? 1.5 + 0.5 * k : 0.3 + 0.4 * k;
            theta[1] = probability(c.dist) ? 0.2 - 0.15 * k : 0.2 - 0.1 * k;
            if (scaled_) {
                b.scaleOffset = k * perComponent_ + perComponent_ - 1;
                theta[perComponent_ - 1] = c.dist == DIST_BETA_BINOMIAL ? 4.0 + k : 0.6 + 0.3 * k;
            }
        }
        f_.parameters[static_cast<size_t>(p_ - 1)] = 0.4;
        f_.priorMixing[0] = 1.0 / (1.0 + std::exp(-0.4));
        f_.priorMixing[1] = 1.0 - f_.priorMixing[0];
        f_.jacobian[0] = f_.priorMixing[0] * f_.priorMixing[1];
        ws.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
    }

    // The packing of the slots the variant's pass reads; false when they do not pack.
    bool packing(Variant variant, LikRunPacking* packing)
    {
        likPreparePass(&f_.worker);
        const bool packs = variant == KERNEL && likPlanBlockRuns(&f_.worker, WIDTH, plan_) &&
                           likBlockPacking(plan_, packing);
        f_.workspace.passPrepared = 0;
        return packs;
    }

    // One pass over the packed rows in store blocks: false when a row left the runs.
    bool pass(Variant variant, const LikRunPacking& packing, const uint8_t* rows)
    {
        likPreparePass(&f_.worker);
        bool all = variant == KERNEL && likPlanBlockRuns(&f_.worker, WIDTH, plan_);
        likMoveBlockPlan(packing, plan_);
        for (int64_t r = 0; r < ROWS && all; r += STORE_BLOCK) {
            const int64_t n = std::min(STORE_BLOCK, ROWS - r);
            const uint8_t* at = rows + r * packing.width;
            all = likBlockRuns(&f_.worker, plan_, at, n) == n;
        }
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(f_.workspace.objective);
        return all;
    }

private:
    bool scaled_;
    int32_t perComponent_;
    int32_t p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
    Row buffer_{};
    alignas(64) uint8_t plan_[TASK_RUN_PLAN_BYTES];
};

// The case's rows: x over [-2, 2], counts 0 to 8, successes 0 to 4 of 4 trials, events.
std::vector<Row> countRows(const CountCase& c)
{
    std::vector<Row> rows(static_cast<size_t>(ROWS));
    for (int64_t i = 0; i < ROWS; ++i) {
        const double x = -2.0 + 4.0 * static_cast<double>(i % 97) / 97.0;
        const double y = c.dist == DIST_BINARY    ? static_cast<double>(i % 3 == 0)
                         : probability(c.dist) ? static_cast<double>((i * 7) % 5)
                                                  : static_cast<double>((i * 7) % 9);
        rows[static_cast<size_t>(i)] = {y, 1.0, 1.0, 4.0, 1.0, x, {1, 0, 0, 0, 0, 0, 0, 0}};
    }
    return rows;
}

void countCase(benchmark::State& bench, CountCase c)
{
    const auto variant = static_cast<Variant>(bench.range(0));
    const std::vector<Row> rows = countRows(c);
    auto worker = std::make_unique<CountWorker>(c);
    LikRunPacking packing;
    if (!worker->packing(variant, &packing)) {
        bench.SkipWithError("the rows do not pack");
        return;
    }
    std::vector<uint8_t> packed(static_cast<size_t>(ROWS * packing.width));
    for (int64_t i = 0; i < ROWS; ++i)
        likPackRow(packing, reinterpret_cast<const uint8_t*>(rows.data()) + i * WIDTH, packed.data() + i * packing.width);
    for (auto _ : bench)
        if (!worker->pass(variant, packing, packed.data())) {
            bench.SkipWithError("a row left the runs");
            break;
        }
    bench.SetItemsProcessed(bench.iterations() * ROWS);
}

#define COUNT_CASE(name, ...)                        \
    void name(benchmark::State& bench)               \
    {                                                \
        countCase(bench, CountCase{__VA_ARGS__});    \
    }                                                \
    BENCHMARK(name)->Arg(KERNEL)

COUNT_CASE(BM_PoissonLog, DIST_POISSON, LINK_LOG);
COUNT_CASE(BM_PoissonLogWithConstants, DIST_POISSON, LINK_LOG, TASK_GRADIENT, true);
COUNT_CASE(BM_PoissonIdentity, DIST_POISSON, LINK_IDENTITY);
COUNT_CASE(BM_BinomialLogit, DIST_BINOMIAL, LINK_LOGIT);
COUNT_CASE(BM_BinomialLogitWithConstants, DIST_BINOMIAL, LINK_LOGIT, TASK_GRADIENT, true);
COUNT_CASE(BM_BinaryLogit, DIST_BINARY, LINK_LOGIT);
COUNT_CASE(BM_BinaryProbit, DIST_BINARY, LINK_PROBIT);
COUNT_CASE(BM_BinaryCloglog, DIST_BINARY, LINK_CLOGLOG);
COUNT_CASE(BM_GeometricLog, DIST_GEOMETRIC, LINK_LOG);
COUNT_CASE(BM_NegativeBinomialLog, DIST_NEGATIVE_BINOMIAL, LINK_LOG);
COUNT_CASE(BM_GeneralizedPoissonLog, DIST_GENERALIZED_POISSON, LINK_LOG);
COUNT_CASE(BM_BetaBinomialLogit, DIST_BETA_BINOMIAL, LINK_LOGIT);
COUNT_CASE(BM_PoissonLogHessian, DIST_POISSON, LINK_LOG, TASK_HESSIAN);
COUNT_CASE(BM_BinomialLogitHessian, DIST_BINOMIAL, LINK_LOGIT, TASK_HESSIAN);

}  // namespace

BENCHMARK_MAIN();
