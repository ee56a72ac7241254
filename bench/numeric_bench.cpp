// Costs of the numerical library's scalar functions and kernels, against the standard
// library where it has the same function, and of the row kernel's normal tails built on
// them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "likelihood/array_math.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

std::vector<double> uniformValues(double low, double high, std::size_t n = 4096)
{
    std::mt19937_64 generator(42);
    std::uniform_real_distribution<double> distribution(low, high);
    std::vector<double> values(n);
    for (double& v : values) v = distribution(generator);
    return values;
}

// Applies f to every value of a fixed table and sums the results.
template <class F>
void scalarLoop(benchmark::State& state, const std::vector<double>& values, F f)
{
    for (auto _ : state) {
        double sum = 0.0;
        for (double v : values) sum += f(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void BM_NumExp(benchmark::State& state)
{
    scalarLoop(state, uniformValues(-700.0, 700.0), numExp);
}
BENCHMARK(BM_NumExp);

void BM_StdExp(benchmark::State& state)
{
    scalarLoop(state, uniformValues(-700.0, 700.0), [](double x) { return std::exp(x); });
}
BENCHMARK(BM_StdExp);

// log(1 + x) over the arguments of a mixture's log-sum-exp, (0, 1].
void BM_NumLog1p(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.0, 1.0), numLog1p);
}
BENCHMARK(BM_NumLog1p);

void BM_StdLog1p(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.0, 1.0), [](double x) { return std::log1p(x); });
}
BENCHMARK(BM_StdLog1p);

void BM_NumPow(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.1, 10.0), [](double a) { return numPow(a, 2.37); });
}
BENCHMARK(BM_NumPow);

void BM_StdPow(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.1, 10.0), [](double a) { return std::pow(a, 2.37); });
}
BENCHMARK(BM_StdPow);

void BM_NumLogGamma(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.1, 40.0), numLogGamma);
}
BENCHMARK(BM_NumLogGamma);

void BM_NumDigamma(benchmark::State& state)
{
    scalarLoop(state, uniformValues(0.1, 40.0), [](double x) {
        double r;
        numDigamma(x, &r);
        return r;
    });
}
BENCHMARK(BM_NumDigamma);

void BM_NumIncompleteGamma(benchmark::State& state)
{
    const double shape = static_cast<double>(state.range(0)) / 2.0;
    scalarLoop(state, uniformValues(0.0, 3.0 * shape + 3.0, 1024), [shape](double x) {
        double p, q, f;
        numIncompleteGamma(x, shape, &p, &q, &f);
        return p;
    });
}
BENCHMARK(BM_NumIncompleteGamma)->Arg(1)->Arg(7)->Arg(100)->Arg(10000);

void BM_NumNormalCdf(benchmark::State& state)
{
    scalarLoop(state, uniformValues(-8.0, 8.0), numNormalCdf);
}
BENCHMARK(BM_NumNormalCdf);

void BM_NumNormalLogCdf(benchmark::State& state)
{
    scalarLoop(state, uniformValues(-30.0, 30.0), [](double x) {
        double c, s, d;
        numNormalLogCdf(x, &c, &s, &d);
        return c;
    });
}
BENCHMARK(BM_NumNormalLogCdf);

// The Mills ratio in its continued fraction's range.
void BM_NumNormalMillsRatio(benchmark::State& state)
{
    scalarLoop(state, uniformValues(NUM_MILLS_THRESHOLD, 40.0), [](double x) {
        double r;
        numNormalMillsRatio(x, &r);
        return r;
    });
}
BENCHMARK(BM_NumNormalMillsRatio);

// The normal tails' array primitive of the row kernel, in each build (Arg 0 generic,
// 1 full), over standardized bounds in the Mills ratio's range and over [-30, 30]
// (range(1) 0 and 1).
void BM_LikArrayNormalLogTails(benchmark::State& state)
{
    const auto tails = state.range(0) ? full::likArrayNormalLogTails : generic::likArrayNormalLogTails;
    const std::vector<double> x = state.range(1) ? uniformValues(-30.0, 30.0, 256) : uniformValues(5.0, 40.0, 256);
    std::vector<double> logCdf(x.size()), logSurvival(x.size());
    const auto n = static_cast<int32_t>(x.size());
    for (auto _ : state) {
        tails(x.data(), logCdf.data(), logSurvival.data(), n);
        benchmark::DoNotOptimize(logCdf.data());
        benchmark::DoNotOptimize(logSurvival.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LikArrayNormalLogTails)->ArgNames({"full", "wide"})->ArgsProduct({{0, 1}, {0, 1}});

void BM_NumProbit(benchmark::State& state)
{
    scalarLoop(state, uniformValues(1e-6, 1.0 - 1e-6), numProbit);
}
BENCHMARK(BM_NumProbit);

// In-place y + a x: lengths 1 and 2 stay off the BLAS, from 3 on the bracket is paid.
void BM_NumAxpyInPlace(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> x = uniformValues(-1.0, 1.0, n);
    std::vector<double> y = uniformValues(-1.0, 1.0, n);
    for (auto _ : state) {
        numAxpyInPlace(y.data(), x.data(), n, 1e-9);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NumAxpyInPlace)->Arg(2)->Arg(3)->Arg(16)->Arg(256);

// The BLAS dot product inside its bracket against the fixed-order hand-written one.
template <class Dot>
void dotLoop(benchmark::State& state, Dot dot)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> x = uniformValues(-1.0, 1.0, n);
    std::vector<double> y = uniformValues(-1.0, 1.0, n);
    for (auto _ : state) benchmark::DoNotOptimize(dot(x.data(), y.data(), n));
}

void BM_NumDotBlas(benchmark::State& state)
{
    dotLoop(state, numDotBlas);
}
BENCHMARK(BM_NumDotBlas)->Arg(4)->Arg(64)->Arg(1024);

void BM_NumDot(benchmark::State& state)
{
    dotLoop(state, numDot);
}
BENCHMARK(BM_NumDot)->Arg(4)->Arg(64)->Arg(1024);

// Inverting a packed positive definite matrix by sweeping every pivot.
void BM_NumSweepAll(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<double> a(numPackedSize(n));
    std::vector<double> off = uniformValues(-1.0, 1.0, a.size());
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) a[numPackedIndex(i, j)] = i == j ? n : off[numPackedIndex(i, j)];
    }
    std::vector<double> work(n);
    for (auto _ : state) {
        std::vector<double> m = a;
        std::string flags(n, '0');
        for (int k = 0; k < n; ++k) numSweep(m.data(), k, n, flags.data(), work.data(), 1e-12);
        benchmark::DoNotOptimize(m.data());
    }
}
BENCHMARK(BM_NumSweepAll)->Arg(10)->Arg(50)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
