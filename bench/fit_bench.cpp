// A whole maximum-likelihood fit of a two-component normal regression (intercept and
// slope per component, own variances, a mixing logit) over 1,000,000 seeded rows (or FIT_BENCH_ROWS), from
// the CSV file to the converged estimates and their covariance, on 1, 2 and 4
// workers. Each iteration makes a fresh instance over the same data source; the read,
// summary and sweep are timed with the fit, as the host sees them. The engine's timing
// records split each fit: `walks_s` is the summary pass and the fit's set-up, which
// holds the walk that stores the rows, both on the calling thread; `stored_fit_s` is the
// rest, the fit once its rows are stored (seconds per fit). Beside it, the summary's
// walk over the rows alone, which the calling thread runs at any worker count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "catalog/messages.h"
#include "engine/extension.h"
#include "engine/instance.h"
#include "engine/kernel_access.h"
#include "engine/state.h"
#include "estimation/fit.h"
#include "minihost/data_source.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr int64_t kDefaultRows = 1000000;

// FIT_BENCH_ROWS in the environment makes a smaller data set, for instruction-count
// profiles of one fit.
int64_t g_rows = kDefaultRows;

std::string g_csvPath;
DataSource* g_source = nullptr;
Journal* g_parent = nullptr;

// A fresh instance over the data with one normal regression of two components on x.
EngineInstance* makeInstance(int workers, ThreadOptions* threads, EngineOptions* options)
{
    *threads = ThreadOptions{};
    threads->threadsGiven = 1;
    threads->threadCount = workers;
    threads->timing = 1;
    *options = EngineOptions{};
    options->dataSource = g_source;
    options->threads = threads;
    EngineInstance* instance = engCreateInstance(nullptr, options, g_parent, nullptr);
    if (!instance) return nullptr;
    mh::ModelDesignSpec design;
    design.effects = "x";
    DesignInfo* d = mh::createModelDesign(g_source, design);
    const ModelSpec spec = mixrows::regressionStatement(DIST_NORMAL, LINK_IDENTITY, 2, d);
    if (!d || !instance->ops->addModel(instance, &spec) || !instance->ops->addModel(instance, nullptr)) {
        engDestroyInstance(&instance);
        return nullptr;
    }
    return instance;
}

void setRowRate(benchmark::State& state)
{
    state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * g_rows),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Seconds of the timing table's rows of the summary pass and of the fit's set-up.
double walkSeconds(EngineInstance* instance)
{
    Table* table = instance->state->timingTable;
    if (!table) return 0.0;
    const std::string summary = std::to_string(static_cast<int32_t>(msgStatus(VARNIX_Time_CProduct)));
    const std::string setup = std::to_string(static_cast<int32_t>(msgStatus(VARNIX_Time_OptSetup)));
    double seconds = 0.0;
    for (const auto& row : mh::tableCells(table))
        if (row.size() >= 2 && (row[0] == summary || row[0] == setup)) seconds += std::stod(row[1]);
    return seconds;
}

void BM_NormalMixtureFit(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    double objective = 0.0;
    int32_t iterations = 0;
    double walks = 0.0;
    double fits = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        ThreadOptions threads;
        EngineOptions options;
        EngineInstance* instance = makeInstance(workers, &threads, &options);
        state.ResumeTiming();
        if (!instance) {
            state.SkipWithError("the instance could not be made");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const Status status = instance->ops->fit(instance);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        const double walk = walkSeconds(instance);
        walks += walk;
        fits += elapsed.count() - walk;
        const FitResult* best = instance->state->bestFit;
        objective = best ? best->objective : 0.0;
        iterations = best ? best->iterations : 0;
        engDestroyInstance(&instance);
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError("the fit failed");
            return;
        }
    }
    state.counters["objective"] = objective;
    state.counters["iterations"] = iterations;
    state.counters["walks_s"] = benchmark::Counter(walks, benchmark::Counter::kAvgIterations);
    state.counters["stored_fit_s"] = benchmark::Counter(fits, benchmark::Counter::kAvgIterations);
    setRowRate(state);
}
BENCHMARK(BM_NormalMixtureFit)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->UseRealTime()->Unit(benchmark::kSecond);

// The summary pass alone: one instance whose data are read once and summarized anew in
// every iteration, a walk over every row through the data source on this thread.
void BM_SummaryWalk(benchmark::State& state)
{
    ThreadOptions threads;
    EngineOptions options;
    EngineInstance* instance = makeInstance(1, &threads, &options);
    if (!instance || instance->ops->readAndLevelize(instance) != 0) {
        state.SkipWithError("the data could not be read");
        if (instance) engDestroyInstance(&instance);
        return;
    }
    for (auto _ : state) {
        if (instance->ops->summarizeData(instance) != 0) {
            state.SkipWithError("the summary failed");
            break;
        }
    }
    engDestroyInstance(&instance);
    setRowRate(state);
}
BENCHMARK(BM_SummaryWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    engSetKernel(mh::kernel());
    g_parent = mh::createJournal("bench", mh::Echo::None);
    if (const char* rows = std::getenv("FIT_BENCH_ROWS"); rows && std::atoll(rows) > 0) g_rows = std::atoll(rows);
    g_csvPath = "/tmp/varnix_fit_bench_" + std::to_string(getpid()) + ".csv";
    mixrows::writeCsv(mixrows::makeNormalMixture(g_rows), g_csvPath);
    g_source = mixrows::openSource(g_csvPath);
    if (!g_source) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    mh::closeDataSource(g_source);
    g_parent->release(g_parent);
    std::remove(g_csvPath.c_str());
    return 0;
}
