// The estimators behind the posterior statistics on one chain of 100,000 AR(1)
// draws: autocorrelation time, spectral density at zero, HPD interval and the
// Raftery-Lewis run length, in iterations per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "minihost/posterior_statistics/posterior_math.h"
#include "tests/support/chains.h"

namespace {

constexpr int64_t CHAIN_LENGTH = 100000;

// The chain is generated at the first call and then shared by all the benchmarks, which must leave
// it in draw order.
const std::vector<double>& chain()
{
    static const std::vector<double> x = chains::ar1(CHAIN_LENGTH, 0.9, 1.0, 1, 0.0);
    return x;
}

const std::vector<double>& sortedChain()
{
    static const std::vector<double> x = [] {
        // Sorting works on a copy, because the autocorrelation, spectrum and run length estimators
        // depend on the order of the draws.
        std::vector<double> s = chain();
        std::sort(s.begin(), s.end());
        return s;
    }();
    return x;
}

void setIterations(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * CHAIN_LENGTH);
}

void BM_AutocorrelationTime(benchmark::State& state)
{
    const std::vector<double>& x = chain();
    // The lag 0 autocovariance is taken once, outside the timing, about the same mean of 0 that
    // the timed call is given.
    const double gamma0 = mh::autocovariance(x, 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(mh::autocorrelationTime(x, 0, gamma0, 1000));
    setIterations(state);
}
BENCHMARK(BM_AutocorrelationTime);

void BM_SpectrumAtZero(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(mh::spectrumAtZero(chain()));
    setIterations(state);
}
BENCHMARK(BM_SpectrumAtZero);

void BM_HpdInterval(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(mh::hpdInterval(sortedChain(), 0.05));
    setIterations(state);
}
BENCHMARK(BM_HpdInterval);

void BM_RafteryLewis(benchmark::State& state)
{
    // The cut needs the sorted values and the run length the draws in order. About 2,500 of the
    // 100,000 draws lie at or below the 0.025 quantile.
    const double cut = mh::sampleQuantile(sortedChain(), 0.025, 5);
    for (auto _ : state) benchmark::DoNotOptimize(mh::rafteryLewis(chain(), cut, 0.025, 0.005, 0.95, 0.005));
    setIterations(state);
}
BENCHMARK(BM_RafteryLewis);

}  // namespace

BENCHMARK_MAIN();
