// Passes of the task engine over 1,000,000 stored rows of a normal regression with the
// stand-in likelihood, on 1, 2, 4 and all cores: nanoseconds per row, the allocations
// a pass makes, and the wall time of 4 workers against 1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/instance.h"
#include "engine/kernel_access.h"
#include "minihost/data_source.h"
#include "minihost/minihost.h"
#include "tests/support/task_harness.h"

// Every malloc, calloc and realloc of the process is counted, so that a pass can show
// that it allocates nothing per row.
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* block, size_t bytes);
}

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void* malloc(size_t bytes)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(bytes);
}

extern "C" void* calloc(size_t count, size_t bytes)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, bytes);
}

extern "C" void* realloc(void* block, size_t bytes)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, bytes);
}

namespace {

constexpr int64_t ROWS = 1000000;
constexpr int64_t BLOCK_ROWS = 100;  // the engine's block size without thread options
const std::vector<double> THETA = {0.4, 1.3, -0.8, 0.9};

// The mean over the repetitions of a run.
struct Mean {
    double sum = 0.0;
    int count = 0;
    double value() const { return count ? sum / count : 0.0; }
};

struct Setup {
    Journal* parent = nullptr;
    DataSource* source = nullptr;
    std::string csvPath;
    tasktest::NormalData data;
    std::map<int, EngineInstance*> instances;  // by worker count
    std::map<std::pair<uint32_t, int>, Mean> nsPerRow;
};

Setup& setup()
{
    static Setup s;
    return s;
}

// The instance with `workers` workers holding all the rows, made on first use. The
// other instances' workers are stopped, so that their idle threads take no part.
EngineInstance* instanceWith(int workers)
{
    Setup& s = setup();
    for (auto& [count, other] : s.instances)
        if (other && count != workers) engStopWorkers(other->state);
    EngineInstance*& instance = s.instances[workers];
    if (!instance) {
        instance = tasktest::createInstance(s.source, s.parent, workers);
        if (instance) tasktest::loadNormalRows(instance, s.data, BLOCK_ROWS, THETA);
    }
    return instance;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void passBenchmark(benchmark::State& state, uint32_t kind)
{
    const int workers = static_cast<int>(state.range(0));
    EngineInstance* instance = instanceWith(workers);
    if (!instance) {
        state.SkipWithError("no instance");
        return;
    }
    uint64_t allocations = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        if (engRunTask(instance, kind) != 0) state.SkipWithError("the pass failed");
        allocations += g_allocations.load() - before;
    }
    const double cpuSeconds = processCpuSeconds() - cpuBefore;
    const double passes = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.counters["allocs_per_pass"] = static_cast<double>(allocations) / passes;
    // CPU time of all threads: with perfect scaling it does not grow with the workers,
    // whatever else the machine runs.
    state.counters["cpu_ns_per_row"] = cpuSeconds * 1e9 / (passes * static_cast<double>(ROWS));
    state.counters["time_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ObjectivePass(benchmark::State& state) { passBenchmark(state, TASK_OBJECTIVE); }
void BM_GradientPass(benchmark::State& state) { passBenchmark(state, TASK_GRADIENT); }

void workerCounts(benchmark::internal::Benchmark* b)
{
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    for (int w : {1, 2, 4})
        if (w <= all || w == 1) b->Arg(w);
    if (all > 4) b->Arg(all);
}

BENCHMARK(BM_ObjectivePass)->Apply(workerCounts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientPass)->Apply(workerCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the wall time per row of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (run.error_occurred || run.iterations == 0 || (run.run_type != Run::RT_Iteration && !mean)) continue;
            const std::string name = run.run_name.function_name;
            const uint32_t kind = name.find("Objective") != std::string::npos ? TASK_OBJECTIVE : TASK_GRADIENT;
            const int workers = std::stoi(run.run_name.args);
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double ns = seconds * 1e9 / static_cast<double>(ROWS);
            Mean& m = setup().nsPerRow[{kind, workers}];
            if (mean) m = Mean{};  // the mean of the repetitions replaces their sum
            m.sum += ns;
            m.count += 1;
        }
    }
};

void printSummary()
{
    const auto& ns = setup().nsPerRow;
    std::printf("\nnanoseconds per row (wall time of one pass over %lld rows):\n", static_cast<long long>(ROWS));
    for (uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT}) {
        std::printf("  %-9s", kind == TASK_OBJECTIVE ? "objective" : "gradient");
        for (const auto& [key, value] : ns)
            if (key.first == kind) std::printf("  %d workers: %6.2f", key.second, value.value());
        const auto one = ns.find({kind, 1});
        const auto four = ns.find({kind, 4});
        if (one != ns.end() && four != ns.end())
            std::printf("  | 4 workers / 1 worker: %.3f (at most 0.3 wanted)", four->second.value() / one->second.value());
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    engSetKernel(mh::kernel());
    Setup& s = setup();
    s.parent = mh::createJournal("bench", mh::Echo::None);
    s.csvPath = "/tmp/varnix_task_bench_" + std::to_string(getpid()) + ".csv";
    std::ofstream(s.csvPath) << "y,x\n1,1\n2,2\n";
    mh::DataSourceSpec spec;
    spec.path = s.csvPath;
    spec.responses = {"y"};
    s.source = mh::openDataSource(spec);
    s.data = tasktest::makeNormalData(ROWS, 3);
    engSetRowKernel(tasktest::normalKernel);

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary();

    for (auto& [workers, instance] : s.instances)
        if (instance) engDestroyInstance(&instance);
    mh::closeDataSource(s.source);
    s.parent->release(s.parent);
    std::remove(s.csvPath.c_str());
    benchmark::Shutdown();
    return 0;
}
