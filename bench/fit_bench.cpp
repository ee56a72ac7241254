// A whole maximum-likelihood fit of a two-component normal regression (intercept and
// slope per component, own variances, a mixing logit) over 1,000,000 seeded rows (or FIT_BENCH_ROWS), from
// the CSV file to the converged estimates and their covariance, on 1, 2 and 4
// workers. Each iteration makes a fresh instance over the same data source; the read,
// summary and sweep are timed with the fit, as the host sees them. The engine's timing
// records split each fit: `walks_s` is the summary pass and the fit's set-up, which
// holds the walk that stores the rows (both read the data source's blocks of rows on as
// many threads as there are workers); `evaluations` is the fit vector's count of its
// evaluations; `stored_fit_s` is the
// rest, the fit once its rows are stored (seconds per fit), of which the table's rows of
// the starting values and of the objective, gradient and Hessian passes are shown
// apart, as `summary_s` is of the walks. Beside it, the summary's walk over the rows
// alone, on 1, 2 and 4 workers, with the CPU time of all threads per walk: on a machine
// whose cores are busy with other work the wall time cannot show the scaling, the CPU
// time still shows whether the threads add work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iterator>
#include <string>

#include "bench/normal_mixture_data.h"
#include "bench/process_time.h"
#include "catalog/messages.h"
#include "extension/extension.h"
#include "engine/fit_result.h"
#include "engine/instance.h"
#include "engine/state.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr int64_t kDefaultRows = 1000000;

// FIT_BENCH_ROWS in the environment makes a smaller data set, for instruction-count
// profiles of one fit.
int64_t g_rows = kDefaultRows;

benchdata::NormalMixtureData g_data;

// A fresh instance over the data with one normal regression of two components on x.
EngineInstance* makeInstance(int workers, ThreadOptions* threads, EngineOptions* options)
{
    *threads = ThreadOptions{};
    threads->threadsGiven = 1;
    threads->threadCount = workers;
    threads->timing = 1;
    *options = EngineOptions{};
    options->dataSource = g_data.source;
    options->threads = threads;
    EngineInstance* instance = engCreateInstance(nullptr, options, g_data.parent, nullptr);
    if (!instance) return nullptr;
    mh::ModelDesignSpec design;
    design.effects = "x";
    DesignInfo* d = mh::createModelDesign(g_data.source, design);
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

// Seconds of the timing table's row of the task with this label, 0 without one.
double taskSeconds(EngineInstance* instance, int32_t label)
{
    Table* table = instance->state->timingTable;
    if (!table) return 0.0;
    const std::string key = std::to_string(static_cast<int32_t>(msgStatus(label)));
    double seconds = 0.0;
    for (const auto& row : mh::tableCells(table))
        if (row.size() >= 2 && row[0] == key) seconds += std::stod(row[1]);
    return seconds;
}

// The timing table's tasks that a fit's seconds are split into beside the walks: the
// starting values and the likelihood passes of each kind.
struct FitTask {
    int32_t label;
    const char* counter;
};
constexpr FitTask kFitTasks[] = {{VARNIX_Time_StartVals, "starts_s"},
                                 {VARNIX_Time_ObjFunction, "objective_s"},
                                 {VARNIX_Time_Gradient, "gradient_s"},
                                 {VARNIX_Time_Hessian, "hessian_s"}};

void BM_NormalMixtureFit(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    double objective = 0.0;
    int32_t iterations = 0;
    double walks = 0.0, summaries = 0.0;
    double fits = 0.0;
    double tasks[std::size(kFitTasks)] = {};
    double evaluations = 0.0;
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
        const double summary = taskSeconds(instance, VARNIX_Time_CProduct);
        const double walk = summary + taskSeconds(instance, VARNIX_Time_OptSetup);
        summaries += summary;
        walks += walk;
        for (size_t t = 0; t < std::size(kFitTasks); ++t) tasks[t] += taskSeconds(instance, kFitTasks[t].label);
        fits += elapsed.count() - walk;
        const FitVector* fit = instance->state->fitVector;
        evaluations += fit ? fit->evaluations : 0;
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
    state.counters["evaluations"] = benchmark::Counter(evaluations, benchmark::Counter::kAvgIterations);
    state.counters["summary_s"] = benchmark::Counter(summaries, benchmark::Counter::kAvgIterations);
    for (size_t t = 0; t < std::size(kFitTasks); ++t)
        state.counters[kFitTasks[t].counter] = benchmark::Counter(tasks[t], benchmark::Counter::kAvgIterations);
    state.counters["stored_fit_s"] = benchmark::Counter(fits, benchmark::Counter::kAvgIterations);
    setRowRate(state);
}
BENCHMARK(BM_NormalMixtureFit)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->UseRealTime()->Unit(benchmark::kSecond);

// The summary pass alone: one instance whose data are read once and summarized anew in
// every iteration, a walk over every row through the data source, its blocks of rows
// shared among as many threads as the instance has workers.
void BM_SummaryWalk(benchmark::State& state)
{
    ThreadOptions threads;
    EngineOptions options;
    EngineInstance* instance = makeInstance(static_cast<int>(state.range(0)), &threads, &options);
    if (!instance || instance->ops->readAndLevelize(instance) != 0) {
        state.SkipWithError("the data could not be read");
        if (instance) engDestroyInstance(&instance);
        return;
    }
    const double cpuBefore = benchtime::processCpuSeconds();
    for (auto _ : state) {
        if (instance->ops->summarizeData(instance) != 0) {
            state.SkipWithError("the summary failed");
            break;
        }
    }
    state.counters["cpu_ms"] =
        benchmark::Counter((benchtime::processCpuSeconds() - cpuBefore) * 1e3, benchmark::Counter::kAvgIterations);
    engDestroyInstance(&instance);
    setRowRate(state);
}
BENCHMARK(BM_SummaryWalk)->Arg(1)->Arg(2)->Arg(4)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("FIT_BENCH_ROWS", kDefaultRows);
    return benchdata::runOverNormalMixture(argc, argv, "fit_bench", g_rows, &g_data);
}
