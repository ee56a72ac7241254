// Cost of one uniform draw from each generator method, through the stream's copy of
// the method's uniform as the variates call it, against the standard library's
// 64-bit twister.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "engine/kernel_access.h"
#include "minihost/minihost.h"
#include "random/random.h"

namespace {

// Both benchmarks make this many draws per timed iteration, which spreads the loop's own cost
// thinly and keeps their item rates comparable.
constexpr int kDrawsPerIteration = 1024;

void BM_StreamUniform(benchmark::State& state, const char* keyword)
{
    engSetKernel(mh::kernel());
    auto s = std::make_unique<RandomStream>();
    // Clearing comes before the assignments below, as it would otherwise wipe the keyword and the
    // seed.
    std::memset(s.get(), 0, sizeof *s);
    s->methodText = keyword;
    s->seedValue = 20240601;
    rngInitStream(s.get());
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < kDrawsPerIteration; ++i) sum += s->uniformDraw(s->state);
        // Using the sum keeps the compiler from dropping the draws as dead code.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
    state.SetLabel(s->generator.name);
}

void BM_StandardTwister64(benchmark::State& state)
{
    std::mt19937_64 generator(20240601);
    for (auto _ : state) {
        double sum = 0.0;
        // Scaling by 2^-64 maps the integer to the unit interval, so 2^63 gives 0.5; the cast
        // rounds to 53 bits, so the largest integers give exactly 1.0.
        for (int i = 0; i < kDrawsPerIteration; ++i) sum += static_cast<double>(generator()) * 0x1p-64;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDrawsPerIteration);
}

}  // namespace

// The second argument only names the case, as in BM_StreamUniform/mthybrid; the string is what
// reaches the stream.
BENCHMARK_CAPTURE(BM_StreamUniform, mthybrid, "MTHYBRID");
BENCHMARK_CAPTURE(BM_StreamUniform, mt64, "MT64");
BENCHMARK_CAPTURE(BM_StreamUniform, pcg32i, "PCG32I");
BENCHMARK_CAPTURE(BM_StreamUniform, pcg64i, "PCG64I");
BENCHMARK_CAPTURE(BM_StreamUniform, mh3, "MH3");
BENCHMARK_CAPTURE(BM_StreamUniform, xor128, "XOR128");
BENCHMARK_CAPTURE(BM_StreamUniform, subkey64, "SUBKEY64");
BENCHMARK(BM_StandardTwister64);

BENCHMARK_MAIN();
