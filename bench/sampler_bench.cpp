// The Gibbs sampler of a two-component normal regression (intercept and slope per
// component, own variances, mixing probabilities) over 100,000 seeded rows (or
// SAMPLER_BENCH_ROWS), brought to its chain the way the driver brings it: the data
// prepared by the fit operation, then the Bayesian fit set-up and the Bayesian set-up.
//
//   BM_GibbsIteration   one sampling iteration: the mixing and scale draws, the
//                       likelihood pass (every row drawn to a component, its working row
//                       added to the component's block) and the coefficient draws
//   BM_AllocationPass   the allocation pass of a Metropolis chain over the same model
//                       (every replicate's component drawn into the list), the other
//                       pass a mixture's sampling iteration makes
//   BM_GradientPass     the gradient pass of the maximum-likelihood fit of the same model
//                       over the same rows, the pass the iterations are measured against
//   BM_GibbsChain       bayGibbsSample for 2,000 iterations (or SAMPLER_BENCH_ITERATIONS),
//                       no burn-in, every iteration kept; chain_s and cpu_s time the
//                       chain alone, without the set-ups
//
// Each on 1 and 4 workers; wall and CPU time per row (or per chain), and at the end the
// iteration's ratio to the gradient pass and the 4-against-1 speed-ups, from the wall
// times of this run (the fastest of its repetitions). On a machine whose cores are busy
// with other work the wall times cannot show the scaling: compare the CPU times as well,
// which show whether the threads add work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bayes/bayes.h"
#include "catalog/messages.h"
#include "bench/normal_mixture_data.h"
#include "bench/fastest_times.h"
#include "bench/process_time.h"
#include "bench/sampler_instance.h"
#include "engine/bayes_state.h"
#include "engine/instance.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/executor.h"
#include "host/missing.h"
#include "host/options.h"
#include "mcmc/mcmc.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr int64_t kDefaultRows = 100000;
constexpr int32_t kDefaultIterations = 2000;
// The chain run before an iteration is measured, so that it starts from a posterior
// point rather than from the initial values.
constexpr int32_t kWarmUpIterations = 20;

int64_t g_rows = kDefaultRows;
int32_t g_iterations = kDefaultIterations;
benchdata::NormalMixtureData g_data;

// Seconds per benchmark iteration, wall, by benchmark and workers: the fastest
// repetition's.
benchtime::FastestTimes g_seconds;

// The normal regression of two components on x over the data with `workers` workers,
// set up for the Gibbs chain (or the Metropolis chain) of `iterations` iterations.
std::unique_ptr<benchsampler::SamplerInstance> samplerInstance(int workers, bool metropolis, int32_t iterations)
{
    const benchsampler::SamplerModel model{g_data.source, DIST_NORMAL, LINK_IDENTITY, 2, "x"};
    return benchsampler::samplerInstance(model, g_data.parent, workers, metropolis, 0, iterations);
}

// Wall and CPU time per row, and the wall seconds per iteration for the ratios.
void setCounters(benchmark::State& state, const char* name, double wallSeconds, double cpuSeconds, int64_t rows)
{
    const double iterations = static_cast<double>(state.iterations());
    const double perIteration = iterations > 0 ? wallSeconds / iterations : 0.0;
    g_seconds.record(name, static_cast<int>(state.range(0)), perIteration);
    if (rows > 0) {
        state.counters["ns_per_row"] = 1e9 * perIteration / static_cast<double>(rows);
        state.counters["cpu_ns_per_row"] = iterations > 0 ? 1e9 * cpuSeconds / iterations / static_cast<double>(rows) : 0.0;
    } else {
        state.counters["cpu_s"] = iterations > 0 ? cpuSeconds / iterations : 0.0;
    }
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_GibbsIteration(benchmark::State& state)
{
    const auto s = samplerInstance(static_cast<int>(state.range(0)), false, kWarmUpIterations);
    if (!s || bayGibbsSample(s->instance) != 0) {
        state.SkipWithError("the chain could not be set up");
        return;
    }
    EngineState* engine = s->instance->state;
    WorkerContext* w = engine->workers[0];
    double* parameters = w->workspace->parameters;
    const double cpuBefore = benchtime::processCpuSeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        baySampleMixingProbabilities(w);
        bayDrawScales(w);
        if (engRunTask(s->instance, TASK_MCMC_LIKELIHOOD) != 0) {
            state.SkipWithError("the likelihood pass failed");
            return;
        }
        bayDrawCoefficients(engine, parameters, 1, nullptr);
    }
    setCounters(state, "iteration", secondsSince(start), benchtime::processCpuSeconds() - cpuBefore, g_rows);
}

void BM_AllocationPass(benchmark::State& state)
{
    const auto s = samplerInstance(static_cast<int>(state.range(0)), true, kWarmUpIterations);
    if (!s || bayMetropolisSample(s->instance) != 0) {
        state.SkipWithError("the chain could not be set up");
        return;
    }
    const double cpuBefore = benchtime::processCpuSeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (engRunTask(s->instance, TASK_MCMC_ALLOCATE) != 0) {
            state.SkipWithError("the allocation pass failed");
            return;
        }
    }
    setCounters(state, "allocation", secondsSince(start), benchtime::processCpuSeconds() - cpuBefore, g_rows);
}

void BM_GradientPass(benchmark::State& state)
{
    EngineInstance* instance = nullptr;
    const std::vector<double> theta = {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.7};
    FitVector* fit = mixrows::loadMixtureAt(&instance, g_data.source, g_data.parent,
                                            static_cast<int32_t>(state.range(0)), 0, DIST_NORMAL, LINK_IDENTITY, 2,
                                            theta);
    if (!fit) {
        state.SkipWithError("the rows could not be loaded");
        if (instance) engDestroyInstance(&instance);
        return;
    }
    const double cpuBefore = benchtime::processCpuSeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (engRunTask(instance, TASK_GRADIENT) != 0) {
            state.SkipWithError("the gradient pass failed");
            break;
        }
    }
    setCounters(state, "gradient", secondsSince(start), benchtime::processCpuSeconds() - cpuBefore, g_rows);
    engDestroyInstance(&instance);
}

void BM_GibbsChain(benchmark::State& state)
{
    double wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        const auto s = samplerInstance(static_cast<int>(state.range(0)), false, g_iterations);
        if (!s) {
            state.SkipWithError("the chain could not be set up");
            return;
        }
        const double cpuBefore = benchtime::processCpuSeconds();
        const auto start = Clock::now();
        const Status status = bayGibbsSample(s->instance);
        wall += secondsSince(start);
        cpu += benchtime::processCpuSeconds() - cpuBefore;
        if (status != 0) {
            state.SkipWithError("the chain failed");
            return;
        }
    }
    state.counters["iterations"] = g_iterations;
    state.counters["chain_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
    setCounters(state, "chain", wall, cpu, 0);
}

void workerCounts(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(4)->ArgName("workers")->UseRealTime();
}

BENCHMARK(BM_GibbsIteration)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocationPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GibbsChain)->Apply(workerCounts)->Iterations(1)->Unit(benchmark::kSecond);

// The ratios of this run's wall times: an iteration (with and without the allocation
// pass) against the gradient pass on as many workers, and each 4-worker speed-up.
void printRatios()
{
    auto at = [](const char* name, int workers) { return g_seconds.at(name, workers); };
    for (const int workers : {1, 4}) {
        const double gradient = at("gradient", workers);
        if (gradient <= 0.0) continue;
        std::printf("workers %d: iteration / gradient pass %.2f, with the allocation pass %.2f\n", workers,
                    at("iteration", workers) / gradient,
                    (at("iteration", workers) + at("allocation", workers)) / gradient);
    }
    for (const char* name : {"iteration", "allocation", "gradient", "chain"})
        if (at(name, 4) > 0.0) std::printf("%s: 4 workers against 1: %.2fx\n", name, at(name, 1) / at(name, 4));
}

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("SAMPLER_BENCH_ROWS", kDefaultRows);
    g_iterations = static_cast<int32_t>(benchdata::countFromEnvironment("SAMPLER_BENCH_ITERATIONS", kDefaultIterations));
    const int status = benchdata::runOverNormalMixture(argc, argv, "sampler_bench", g_rows, &g_data);
    if (status == 0) printRatios();
    return status;
}
