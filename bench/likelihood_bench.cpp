// Cost of the mixture log likelihood of one row on one worker, in the objective and the
// gradient pass: a two-component normal regression (intercept and slope, own
// variances) with mixing by a logit intercept, over rows that vary the response and the
// slope's design value. Reports nanoseconds per row.
#include <benchmark/benchmark.h>

#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
