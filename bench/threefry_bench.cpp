// Costs of the Threefry families' uniform draws (one block of 20 rounds per two or
// four words), beside the default method MTHYBRID.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "random/random.h"

namespace {

// Draws `state.range(0)` uniforms per iteration from a freshly seeded state block.
void uniformDraws(benchmark::State& state, void (*install)(GeneratorDescriptor*))
{
    GeneratorDescriptor d;
    install(&d);
    alignas(8) uint8_t block[RNG_STATE_BLOCK_BYTES] = {};
    if (d.outputBits > 32)
        d.ops.seed64(block, 20260101);
    else
        d.ops.seed32(block, 20260101);
    const int64_t n = state.range(0);
    for (auto _ : state) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += d.ops.uniform(block);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_UniformFry2x64(benchmark::State& state) { uniformDraws(state, genInstallFry2x64); }
void BM_UniformFry2x32(benchmark::State& state) { uniformDraws(state, genInstallFry2x32); }
void BM_UniformFry4x64(benchmark::State& state) { uniformDraws(state, genInstallFry4x64); }
void BM_UniformMtHybrid(benchmark::State& state) { uniformDraws(state, rngInstallMtHybrid); }

BENCHMARK(BM_UniformFry2x64)->Arg(4096);
BENCHMARK(BM_UniformFry2x32)->Arg(4096);
BENCHMARK(BM_UniformFry4x64)->Arg(4096);
BENCHMARK(BM_UniformMtHybrid)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
