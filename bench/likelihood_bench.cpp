// Cost of the mixture log likelihood of one row on one worker, in the objective and the
// gradient pass: a two-component normal regression (intercept and slope, own
// variances) with mixing by a logit intercept, over rows that vary the response and the
// slope's design value. Reports nanoseconds per row.
//
// Then the runs of plain rows on their own: the gradient pass's kernel over a block of
// stored rows of that model, in blocks of 100 rows as a worker takes them, on the
// generic and on the full build, beside the team's reference scalar loop over the same
// rows on the same thread (no thread started). The ratios of their CPU times per row are
// what the builds cost against the reference, free of the task engine's share.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/reference_pass.h"
#include "common/processor_variants.h"
#include "engine/tasks.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/worker_fixture.h"

namespace {

void rowCase(benchmark::State& bench, int32_t task)
{
    constexpr int32_t K = 2, P = 2 * 2 + 2 + 1;  // means, variances, mixing intercept
    liktest::WorkerFixture f(K, P, K);
    ModelRecord model = liktest::makeModel(DIST_NORMAL, LINK_IDENTITY);
    DesignInfo design{};
    design.responseCount = 1;
    model.spec.design = &design;
    model.hasScale = 1;
    model.meanParams = 2;
    model.currentComponents = K;
    f.tolerances.logZero = TOL_LOG_ZERO;
    f.tolerances.optimizerTolerance = TOL_DEFAULT;
    f.state.modelsHead = &model;
    f.state.responseCount = 1;
    std::vector<double> logDensity(K), logJoint(K), relWeight(K), componentLogLik(K), gradient(P), scales(3 * K);
    double row[2] = {0.0, 1.0};  // response, slope's design value
    double x[2] = {1.0, 0.0};
    uint8_t valid = 1;
    f.worker.response = &row[0];
    f.worker.valid = &valid;
    f.worker.task = task;
    f.workspace.logDensity = logDensity.data();
    f.workspace.logJoint = logJoint.data();
    f.workspace.relWeight = relWeight.data();
    f.workspace.componentLogLik = componentLogLik.data();
    f.workspace.gradient = gradient.data();
    const double parameters[P] = {-1.0, 0.5, 2.0, -0.3, 1.0, 2.0, 0.4};
    for (int32_t i = 0; i < P; ++i) f.parameters[i] = parameters[i];
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = f.blocks[k];
        b.model = &model;
        b.worker = &f.worker;
        b.x = x;
        b.meanParams = 2;
        b.component = k;
        b.blockNumber = k;
        b.meanOffset = 2 * k;
        b.scaleOffset = 2 * K + k;
        b.scaleScratch = &scales[3 * k];
    }
    double y = -2.0;
    for (auto _ : bench) {
        row[0] = y;
        x[1] = 0.1 * y;
        benchmark::DoNotOptimize(likObservationLogLikelihood(&f.worker));
        y = y < 3.0 ? y + 0.125 : -2.0;
    }
    benchmark::DoNotOptimize(f.workspace.objective);
    bench.SetItemsProcessed(bench.iterations());
}

void BM_RowObjective(benchmark::State& bench)
{
    rowCase(bench, TASK_OBJECTIVE);
}

void BM_RowGradient(benchmark::State& bench)
{
    rowCase(bench, TASK_GRADIENT);
}

BENCHMARK(BM_RowObjective);
BENCHMARK(BM_RowGradient);

constexpr int64_t RUN_ROWS = 100000;
constexpr int64_t RUN_BLOCK = 100;

// A stored row of the two-component normal regression as a worker lays it out:
// response, the design (intercept and x), the model's validity mark.
struct StoredRow {
    double y, one, x;
    uint8_t valid[8];
};
constexpr int64_t STORED_WIDTH = sizeof(StoredRow);

// One worker prepared for the gradient pass of the model at the reference's parameters:
// regressions 1 + 2x and -1 - x, variances 1, mixing logit 0.3.
class RunWorker {
public:
    RunWorker() : f_(K, P, K), model_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY))
    {
        model_.hasScale = 1;
        model_.meanParams = 2;
        model_.currentComponents = K;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_;
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += K;
        }
        ws.gradient = gradient_;
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = STORED_WIDTH;
        w.response = &buffer_.y;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.task = TASK_GRADIENT;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * c];
            b.modelIndex = 0;
        }
        const double theta[P] = {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3};
        std::memcpy(f_.parameters.get(), theta, sizeof theta);
        const double pi = 1.0 / (1.0 + std::exp(-theta[P - 1]));
        f_.priorMixing[0] = pi;
        f_.priorMixing[1] = 1.0 - pi;
        f_.jacobian[0] = pi * (1.0 - pi);
    }

    // One gradient pass over the rows in blocks; false when a row left the runs.
    bool pass(const std::vector<StoredRow>& rows)
    {
        f_.workspace.objective = 0.0;
        likPreparePass(&f_.worker);
        const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
        const int64_t n = static_cast<int64_t>(rows.size());
        bool allInRuns = f_.workspace.plainRows == 2;
        for (int64_t r = 0; r < n && allInRuns; r += RUN_BLOCK)
            allInRuns = likPlainRowRun(&f_.worker, block + r * STORED_WIDTH, RUN_BLOCK, STORED_WIDTH) == RUN_BLOCK;
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(f_.workspace.objective);
        return allInRuns;
    }

private:
    static constexpr int32_t K = 2, P = 7;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    StoredRow buffer_{};
    double arrays_[7 * K] = {};
    double gradient_[P] = {};
    double scales_[3 * K] = {};
};

// The rows' (y, x): y from 1 + 2x for two rows in three, from -1 - x for the third, with
// standard normal x and noise.
struct RunData {
    std::vector<double> y, x;
};

const RunData& runData()
{
    static const RunData data = [] {
        RunData d;
        std::mt19937_64 generator(1);
        std::normal_distribution<double> z;
        for (int64_t i = 0; i < RUN_ROWS; ++i) {
            const double x = z(generator);
            d.x.push_back(x);
            d.y.push_back((i % 3 ? 1.0 + 2.0 * x : -1.0 - x) + z(generator));
        }
        return d;
    }();
    return data;
}

void runCase(benchmark::State& bench, bool generic)
{
    const uint32_t previous = generic ? engSetProcessorFeatures(ENG_CPU_SSE2) : 0;
    if (!generic && !engUseFullVariant()) {
        bench.SkipWithError("the processor cannot run the full build");
        return;
    }
    const RunData& data = runData();
    std::vector<StoredRow> rows;
    for (int64_t i = 0; i < RUN_ROWS; ++i)
        rows.push_back({data.y[static_cast<size_t>(i)], 1.0, data.x[static_cast<size_t>(i)], {1, 0, 0, 0, 0, 0, 0, 0}});
    RunWorker worker;
    for (auto _ : bench)
        if (!worker.pass(rows)) {
            bench.SkipWithError("a row left the runs");
            break;
        }
    if (generic) engSetProcessorFeatures(previous);
    bench.SetItemsProcessed(bench.iterations() * RUN_ROWS);
}

void BM_RunGradientGeneric(benchmark::State& bench)
{
    runCase(bench, true);
}

void BM_RunGradientFull(benchmark::State& bench)
{
    runCase(bench, false);
}

// The reference loop over the same rows, (y, 1, x, 1) each, on this thread.
void BM_RunGradientReference(benchmark::State& bench)
{
    const RunData& data = runData();
    std::vector<double> rows;
    for (int64_t i = 0; i < RUN_ROWS; ++i)
        rows.insert(rows.end(), {data.y[static_cast<size_t>(i)], 1.0, data.x[static_cast<size_t>(i)], 1.0});
    const double theta[7] = {1.0, 2.0, 0.0, -1.0, -1.0, 0.0, 0.3};
    refpass::Acc sums;
    for (auto _ : bench) {
        refpass::work(rows.data(), static_cast<size_t>(RUN_ROWS), theta, sums);
        benchmark::DoNotOptimize(sums);
    }
    bench.SetItemsProcessed(bench.iterations() * RUN_ROWS);
}

BENCHMARK(BM_RunGradientReference);
BENCHMARK(BM_RunGradientGeneric);
BENCHMARK(BM_RunGradientFull);

}  // namespace

BENCHMARK_MAIN();
