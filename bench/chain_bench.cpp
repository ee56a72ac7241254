// The samplers' chains beside the gradient pass of the maximum-likelihood fit of the same
// rows, and the normal chain beside a plain vectorized numpy sampler of the same model
// (bench/numpy_gibbs.py, run by /usr/bin/python3 as a child process on the same CSV file):
//
//   BM_NormalGibbsChain       bayGibbsSampleConjugate for 300 iterations (or
//                             CHAIN_BENCH_ITERATIONS), no burn-in, of the three-component
//                             normal mixture y ~ 1 over 100,000 rows (or CHAIN_BENCH_ROWS):
//                             means -3, 0 and 4, unit variances, the components in turn
//   BM_NormalGradientPass     the gradient pass of that mixture's fit
//   BM_PoissonMetropolisChain bayMetropolisSample of the two-component Poisson regression
//                             on x (log means 0.5 + 0.8x and 2 - 0.5x in turn, x uniform on
//                             (-1, 1)) over as many rows: a third of the iterations burn-in
//                             (with the allocation pass), the rest sampling
//   BM_PoissonGradientPass    the gradient pass of that regression's fit
//   BM_NumpyGibbs             the numpy sampler's sweeps of the normal mixture, as many
//                             iterations, timed by the script itself (without reading the file)
//
// The chains and the passes on 1 and 4 workers; wall time of the chain alone (the set-ups
// left out), and beside it the CPU time of all the process's threads (the numpy sampler's
// own time stands for both). At the end, from the wall times of this run: each chain's
// iteration against its gradient pass, the numpy sampler against the one-worker normal
// chain, and the 4-against-1 speed-ups with the CPU times' ratio beside them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "bench/fastest_times.h"
#include "bench/normal_mixture_data.h"
#include "bench/process_time.h"
#include "bench/sampler_instance.h"
#include "engine/tasks.h"

namespace {

constexpr int64_t kDefaultRows = 100000;
constexpr int32_t kDefaultIterations = 300;
constexpr int32_t kNormalComponents = 3;
constexpr int32_t kPoissonComponents = 2;

int64_t g_rows = kDefaultRows;
int32_t g_iterations = kDefaultIterations;
Journal* g_parent = nullptr;
std::string g_normalPath, g_poissonPath;
DataSource* g_normal = nullptr;
DataSource* g_poisson = nullptr;
benchtime::FastestTimes g_seconds;
benchtime::FastestTimes g_cpuSeconds;

// The normal mixture's rows: the components in turn.
mixrows::MixtureData normalRows(int64_t count)
{
    std::mt19937_64 engine(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double means[kNormalComponents] = {-3.0, 0.0, 4.0};
    mixrows::MixtureData d;
    for (int64_t i = 0; i < count; ++i) {
        d.y.push_back(means[i % kNormalComponents] + noise(engine));
        d.x.push_back(0.0);
    }
    return d;
}

// The Poisson regressions' rows: the two in turn.
mixrows::MixtureData poissonRows(int64_t count)
{
    std::mt19937_64 engine(12);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    mixrows::MixtureData d;
    for (int64_t i = 0; i < count; ++i) {
        const double x = unit(engine);
        const double mean = i % 2 == 0 ? std::exp(0.5 + 0.8 * x) : std::exp(2.0 - 0.5 * x);
        std::poisson_distribution<int> counts(mean);
        d.y.push_back(counts(engine));
        d.x.push_back(x);
    }
    return d;
}

benchsampler::SamplerModel normalModel() { return {g_normal, DIST_NORMAL, LINK_IDENTITY, kNormalComponents, ""}; }
benchsampler::SamplerModel poissonModel() { return {g_poisson, DIST_POISSON, LINK_LOG, kPoissonComponents, "x"}; }

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall seconds per chain iteration (or per pass) recorded for the ratios, and the
// counters, with the CPU seconds of all the process's threads beside them (on a busy
// machine a worker waits for a core: the wall time grows, the CPU time does not).
void record(benchmark::State& state, const char* name, double wallSeconds, double cpuSeconds, double perRun)
{
    const double runs = static_cast<double>(state.iterations());
    const double perIteration = runs > 0 ? wallSeconds / runs / perRun : 0.0;
    const double cpuPerIteration = runs > 0 ? cpuSeconds / runs / perRun : 0.0;
    g_seconds.record(name, static_cast<int>(state.range(0)), perIteration);
    g_cpuSeconds.record(name, static_cast<int>(state.range(0)), cpuPerIteration);
    state.counters["ms_per_iteration"] = 1e3 * perIteration;
    state.counters["cpu_ms_per_iteration"] = 1e3 * cpuPerIteration;
    state.counters["ns_per_row_iteration"] = 1e9 * perIteration / static_cast<double>(g_rows);
}

void chain(benchmark::State& state, const benchsampler::SamplerModel& m, bool metropolis, const char* name)
{
    const int32_t burnIn = metropolis ? g_iterations / 3 : 0;
    const int32_t sampled = g_iterations - burnIn;
    double wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        const int workers = static_cast<int>(state.range(0));
        const auto s = benchsampler::samplerInstance(m, g_parent, workers, metropolis, burnIn, sampled);
        if (!s) {
            state.SkipWithError("the chain could not be set up");
            return;
        }
        const auto start = Clock::now();
        const double cpuStart = benchtime::processCpuSeconds();
        const Status status = metropolis ? bayMetropolisSample(s->instance) : bayGibbsSampleConjugate(s->instance);
        wall += secondsSince(start);
        cpu += benchtime::processCpuSeconds() - cpuStart;
        if (status != 0) {
            state.SkipWithError("the chain failed");
            return;
        }
    }
    record(state, name, wall, cpu, g_iterations);
}

void gradientPass(benchmark::State& state, const benchsampler::SamplerModel& m, const std::vector<double>& theta,
                  const char* name)
{
    EngineInstance* instance = nullptr;
    const auto workers = static_cast<int32_t>(state.range(0));
    FitVector* fit = mixrows::loadMixture(&instance, m.source, g_parent, workers, 0, m.dist, m.link, m.K, nullptr,
                                          LINK_LOGIT, nullptr, 0.0, nullptr, m.effects);
    if (!fit || fit->parameterCount != static_cast<int32_t>(theta.size())) {
        state.SkipWithError("the rows could not be loaded");
        if (instance) engDestroyInstance(&instance);
        return;
    }
    std::copy(theta.begin(), theta.end(), fit->values);
    const auto start = Clock::now();
    const double cpuStart = benchtime::processCpuSeconds();
    for (auto _ : state) {
        if (engRunTask(instance, TASK_GRADIENT) != 0) {
            state.SkipWithError("the gradient pass failed");
            break;
        }
    }
    record(state, name, secondsSince(start), benchtime::processCpuSeconds() - cpuStart, 1.0);
    engDestroyInstance(&instance);
}

void BM_NormalGibbsChain(benchmark::State& state) { chain(state, normalModel(), false, "normal chain"); }
void BM_PoissonMetropolisChain(benchmark::State& state) { chain(state, poissonModel(), true, "poisson chain"); }

void BM_NormalGradientPass(benchmark::State& state)
{
    gradientPass(state, normalModel(), {-3.0, 0.0, 4.0, 1.0, 1.0, 1.0, 0.0, 0.0}, "normal gradient");
}

void BM_PoissonGradientPass(benchmark::State& state)
{
    gradientPass(state, poissonModel(), {0.5, 0.8, 2.0, -0.5, 0.0}, "poisson gradient");
}

// The numpy sampler's own time for its sweeps, as it prints it ("seconds S").
void BM_NumpyGibbs(benchmark::State& state)
{
    const std::string command = "/usr/bin/python3 " VARNIX_BENCH_SOURCE_DIR "/numpy_gibbs.py " + g_normalPath + " " +
                                std::to_string(g_iterations) + " " + std::to_string(kNormalComponents) + " 2>/dev/null";
    double seconds = 0.0;
    for (auto _ : state) {
        FILE* child = popen(command.c_str(), "r");
        double s = -1.0;
        if (child) {
            if (std::fscanf(child, "seconds %lf", &s) != 1) s = -1.0;
            pclose(child);
        }
        if (!(s > 0.0)) {
            state.SkipWithError("the numpy sampler did not run (is python3-numpy installed?)");
            return;
        }
        seconds += s;
        state.SetIterationTime(s);
    }
    record(state, "numpy", seconds, seconds, g_iterations);
}

void workerCounts(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(4)->ArgName("workers")->UseRealTime();
}

BENCHMARK(BM_NormalGibbsChain)->Apply(workerCounts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NormalGradientPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoissonMetropolisChain)->Apply(workerCounts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PoissonGradientPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyGibbs)->Arg(1)->ArgName("threads")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void printRatios()
{
    auto at = [](const char* name, int workers) { return g_seconds.at(name, workers); };
    for (const int workers : {1, 4}) {
        if (at("normal gradient", workers) > 0.0)
            std::printf("workers %d: normal Gibbs iteration / gradient pass %.2f\n", workers,
                        at("normal chain", workers) / at("normal gradient", workers));
        if (at("poisson gradient", workers) > 0.0)
            std::printf("workers %d: Poisson Metropolis iteration / gradient pass %.2f\n", workers,
                        at("poisson chain", workers) / at("poisson gradient", workers));
    }
    if (at("normal chain", 1) > 0.0 && at("numpy", 1) > 0.0)
        std::printf("numpy sampler / normal Gibbs chain on 1 worker: %.2f\n", at("numpy", 1) / at("normal chain", 1));
    // The CPU time of 4 workers against 1: above 1 by the work the threads add (waits,
    // spins, serial steps), whatever the machine's load.
    for (const char* name : {"normal chain", "normal gradient", "poisson chain", "poisson gradient"})
        if (at(name, 4) > 0.0)
            std::printf("%s: 4 workers against 1: %.2fx (CPU time 4 against 1: %.2f)\n", name,
                        at(name, 1) / at(name, 4), g_cpuSeconds.at(name, 4) / g_cpuSeconds.at(name, 1));
}

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("CHAIN_BENCH_ROWS", kDefaultRows);
    g_iterations = static_cast<int32_t>(benchdata::countFromEnvironment("CHAIN_BENCH_ITERATIONS", kDefaultIterations));
    engSetKernel(mh::kernel());
    g_parent = mh::createJournal("bench", mh::Echo::None);
    const std::string stem = "/tmp/varnix_chain_bench_" + std::to_string(getpid());
    g_normalPath = stem + "_normal.csv";
    g_poissonPath = stem + "_poisson.csv";
    mixrows::writeCsv(normalRows(g_rows), g_normalPath);
    mixrows::writeCsv(poissonRows(g_rows), g_poissonPath);
    g_normal = mixrows::openSource(g_normalPath);
    g_poisson = mixrows::openSource(g_poissonPath);
    int status = 1;
    if (g_normal && g_poisson) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        printRatios();
        status = 0;
    }
    for (DataSource* source : {g_normal, g_poisson})
        if (source) mh::closeDataSource(source);
    g_parent->release(g_parent);
    std::remove(g_normalPath.c_str());
    std::remove(g_poissonPath.c_str());
    return status;
}
