// Cost of one component log density per observation, by distribution code and by the
// pass (value only, or with first and second derivatives).
#include <benchmark/benchmark.h>

#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/densities.h"

namespace {

void densityCase(benchmark::State& bench, uint32_t code, int32_t order)
{
    ModelSpec statement{};
    statement.tDf = 5.0;
    statement.truncLower = 0.2;
    statement.truncUpper = MISSING_DOT;
    DensityArgs a;
    a.n = 10.0;
    a.phi = 1.3;
    a.statement = &statement;
    a.order = order;
    a.withConstant = true;
    DensityValue v;
    double y = 0.5;
    for (auto _ : bench) {
        a.y = y;
        a.mu = 0.4;
        benchmark::DoNotOptimize(likDensityCase(code, a, &v));
        benchmark::DoNotOptimize(v);
        y = y < 3.0 ? y + 0.25 : 0.5;
    }
}

void BM_Density(benchmark::State& bench)
{
    densityCase(bench, static_cast<uint32_t>(bench.range(0)), static_cast<int32_t>(bench.range(1)));
}

BENCHMARK(BM_Density)
    ->ArgNames({"code", "order"})
    ->ArgsProduct({{DIST_NORMAL, DIST_POISSON, DIST_BINOMIAL, DIST_GAMMA, DIST_NEGATIVE_BINOMIAL, DIST_BETA,
                    DIST_TRUNCATED_NORMAL, DIST_WEIBULL, DIST_FOLDED_NORMAL},
                   {0, 2}});

}  // namespace

BENCHMARK_MAIN();
