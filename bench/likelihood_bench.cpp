// Cost of the mixture log likelihood of one row on one worker, in the objective and the
// gradient pass: a two-component normal regression (intercept and slope, own
// variances) with mixing by a logit intercept, over rows that vary the response and the
// slope's design value. Reports nanoseconds per row.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/processor_variants.h"
#include "engine/distributions.h"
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

// Runs of stored rows in the gradient pass, in the generic and the full build side by
// side: a block of rows (response, weight, frequency, trials, intercept, x, validity
// mark) of a two-component regression of one family (normal and lognormal on the
// identity link, the others on their canonical links) with mixing by a logit intercept,
// taken in place by likPlainRowRun. Reports rows per second; compare the two builds'
// CPU times of one run of the program.
struct StoredRow {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};

enum RunBuild : int64_t { GENERIC_BUILD, FULL_BUILD };

void runCase(benchmark::State& bench, uint32_t dist, bool weighted)
{
    const bool normal = dist == DIST_NORMAL || dist == DIST_LOGNORMAL;
    constexpr int32_t K = 2;
    const int32_t P = normal ? 2 * K + K + 1 : 2 * K + 1;
    constexpr int64_t ROWS = 4096;
    liktest::WorkerFixture f(K, P, K);
    ModelRecord model = liktest::makeModel(dist, normal ? LINK_IDENTITY : dist == DIST_POISSON ? LINK_LOG : LINK_LOGIT);
    model.hasScale = normal ? 1 : 0;
    model.canonicalLink = normal ? 0 : 1;
    model.meanParams = 2;
    model.currentComponents = K;
    f.fitOneModel(&model);
    f.state.constantMixing = 1;
    f.worker.noConstant = 1;
    std::vector<double> arrays(7 * K), gradient(static_cast<size_t>(P)), scales(3 * K);
    double* a = arrays.data();
    for (double** array : {&f.workspace.logDensity, &f.workspace.logJoint, &f.workspace.relWeight, &f.workspace.componentLogLik,
                           &f.workspace.logPrior, &f.workspace.inversePrior, &f.workspace.posterior}) {
        *array = a;
        a += K;
    }
    f.workspace.gradient = gradient.data();
    std::vector<StoredRow> rows(ROWS);
    for (int64_t i = 0; i < ROWS; ++i) {
        const double x = -2.0 + 4.0 * static_cast<double>(i % 97) / 97.0;
        double y = normal ? (i % 3 ? 1.0 + 2.0 * x : -1.0 - x) : static_cast<double>((i * 7) % (dist == DIST_POISSON ? 9 : 5));
        if (dist == DIST_LOGNORMAL) y = std::exp(y);
        rows[i] = {y, weighted ? 0.5 + 0.25 * static_cast<double>(i % 4) : 1.0, 1.0, 4.0, 1.0, x, {1, 0, 0, 0, 0, 0, 0, 0}};
    }
    StoredRow buffer{};
    f.worker.row = reinterpret_cast<uint8_t*>(&buffer);
    f.worker.rowBytes = sizeof buffer;
    f.worker.response = &buffer.y;
    f.worker.weight = &buffer.w;
    f.worker.frequency = &buffer.f;
    f.worker.trials = dist == DIST_BINOMIAL ? &buffer.n : nullptr;
    f.worker.x = &buffer.one;
    f.worker.valid = buffer.valid;
    f.worker.task = TASK_GRADIENT;
    const double parameters[] = {0.5, 0.3, 1.5, -0.2, 1.0, 1.5, 0.4};
    for (int32_t i = 0; i < 2 * K; ++i) f.parameters[i] = parameters[i];
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = f.blocks[k];
        liktest::placeBlock(b, &model, &f.worker, &buffer.one, 2, k, 0, k, 2 * k);
        b.modelIndex = 0;
        if (normal) {
            b.scaleOffset = 2 * K + k;
            b.scaleScratch = &scales[3 * static_cast<size_t>(k)];
            f.parameters[2 * K + k] = parameters[2 * K + k];
        }
    }
    f.parameters[P - 1] = 0.4;
    f.priorMixing[0] = 0.6;
    f.priorMixing[1] = 0.4;
    f.jacobian[0] = 0.24;

    const uint32_t previous = engSetProcessorFeatures(bench.range(0) == FULL_BUILD ? engDetectProcessorFeatures() : ENG_CPU_SSE2);
    if (bench.range(0) == FULL_BUILD && !engUseFullVariant()) bench.SkipWithError("the processor cannot run the full build");
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    for (auto _ : bench) {
        likPreparePass(&f.worker);
        const int64_t taken = likPlainRowRun(&f.worker, block, ROWS, sizeof(StoredRow));
        f.workspace.passPrepared = 0;
        if (taken != ROWS) {
            bench.SkipWithError("the rows did not go in one run");
            break;
        }
    }
    engSetProcessorFeatures(previous);
    benchmark::DoNotOptimize(f.workspace.objective);
    bench.SetItemsProcessed(bench.iterations() * ROWS);
}

void BM_WeightedNormalRun(benchmark::State& bench)
{
    runCase(bench, DIST_NORMAL, true);
}

void BM_LognormalRun(benchmark::State& bench)
{
    runCase(bench, DIST_LOGNORMAL, false);
}

void BM_PoissonRun(benchmark::State& bench)
{
    runCase(bench, DIST_POISSON, false);
}

void BM_BinomialRun(benchmark::State& bench)
{
    runCase(bench, DIST_BINOMIAL, false);
}

void BM_BinaryRun(benchmark::State& bench)
{
    runCase(bench, DIST_BINARY, false);
}

BENCHMARK(BM_WeightedNormalRun)->Arg(GENERIC_BUILD)->Arg(FULL_BUILD);
BENCHMARK(BM_LognormalRun)->Arg(GENERIC_BUILD)->Arg(FULL_BUILD);
BENCHMARK(BM_PoissonRun)->Arg(GENERIC_BUILD)->Arg(FULL_BUILD);
BENCHMARK(BM_BinomialRun)->Arg(GENERIC_BUILD)->Arg(FULL_BUILD);
BENCHMARK(BM_BinaryRun)->Arg(GENERIC_BUILD)->Arg(FULL_BUILD);

}  // namespace

BENCHMARK_MAIN();
