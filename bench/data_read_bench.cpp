// Reading a CSV file of 1,000,000 rows (or DATA_READ_BENCH_ROWS) and three numeric
// columns through the host's data source, and storing every row the way the engine's
// intake walks them: the first observation, then for each the effect values and the
// expanded design row, copied into memory of the caller's. A fresh data source per
// iteration, so that the file is read, split and typed each time, on 1 reading thread
// and on 4. The open alone is measured beside it, and the storing alone, row by row and
// in blocks of rows on 1 and 4 threads.
//
// Then the whole command, as a user runs it: `varnix fit --threads 4` (the program
// beside this one) on 1,000,000 rows, reading the CSV included, for a two-component
// normal regression `y ~ x` and a three-component normal mixture `y ~ 1`, each with the
// default search and from the computed start alone. Beside each run, the team's
// single-thread reference pass over 1,000,000 rows: `reference_passes` is the
// command's time in those passes, measured in the same run on the same machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_pass.h"
#include "bench/run_command.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"

namespace {

constexpr int64_t kDefaultRows = 1000000;

// DATA_READ_BENCH_ROWS in the environment makes smaller files, for a run that only
// goes through every path (under the sanitizers the command's fits take minutes).
int64_t ROWS = kDefaultRows;

std::string g_csvPath;
std::string g_regressionPath;  // y, x: two normal regressions
std::string g_mixturePath;     // y: three normal components

// y = 1 + 2 x1 - x2 + noise with x1, x2 standard normal, written with ten significant
// digits as a statistics package writes them.
bool writeData(const std::string& path)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::mt19937_64 generator(7);
    std::normal_distribution<double> z;
    std::fputs("y,x1,x2\n", out);
    for (int64_t i = 0; i < ROWS; ++i) {
        const double x1 = z(generator);
        const double x2 = z(generator);
        std::fprintf(out, "%.10g,%.10g,%.10g\n", 1 + 2 * x1 - x2 + z(generator), x1, x2);
    }
    return std::fclose(out) == 0;
}

// The rows of the command's fits: y = 1 + 2x + noise for two rows in three and
// -1 - x + noise for the third, x standard normal (the reference pass's model); and y
// from means -3, 0 and 4 with standard deviations 0.7, 1 and 1.5 and probabilities
// 0.2, 0.5 and 0.3.
bool writeFitData()
{
    std::FILE* regression = std::fopen(g_regressionPath.c_str(), "w");
    std::FILE* mixture = std::fopen(g_mixturePath.c_str(), "w");
    std::mt19937_64 generator(11);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u;
    if (regression && mixture) {
        std::fputs("y,x\n", regression);
        std::fputs("y\n", mixture);
        for (int64_t i = 0; i < ROWS; ++i) {
            const double x = z(generator);
            std::fprintf(regression, "%.10g,%.10g\n", (i % 3 ? 1 + 2 * x : -1 - x) + z(generator), x);
            const double pick = u(generator);
            const int k = pick < 0.2 ? 0 : pick < 0.7 ? 1 : 2;
            constexpr double kMeans[] = {-3.0, 0.0, 4.0};
            constexpr double kStdDevs[] = {0.7, 1.0, 1.5};
            std::fprintf(mixture, "%.10g\n", kMeans[k] + kStdDevs[k] * z(generator));
        }
    }
    const bool written = regression && mixture;
    // Both files are closed, whatever the first close gives.
    const bool regressionClosed = !regression || std::fclose(regression) == 0;
    const bool mixtureClosed = !mixture || std::fclose(mixture) == 0;
    return written && regressionClosed && mixtureClosed;
}

DataSource* openData(uint32_t threads)
{
    mh::DataSourceSpec spec;
    spec.path = g_csvPath;
    spec.responses = {"y"};
    spec.readThreads = threads;
    return mh::openDataSource(spec);
}

void setRate(benchmark::State& state)
{
    state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OpenCsv(benchmark::State& state)
{
    for (auto _ : state) {
        DataSource* source = openData(static_cast<uint32_t>(state.range(0)));
        if (!source || mh::dataSourceSeverity(source) != 0) {
            state.SkipWithError("the data source could not read the file");
            mh::closeDataSource(source);
            return;
        }
        mh::closeDataSource(source);
    }
    setRate(state);
}
BENCHMARK(BM_OpenCsv)->Arg(1)->Arg(4)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

// A data source over the file read on `threads` threads, with the design y ~ x1 x2 bound
// to `row` and read: null after skipping the benchmark with an error.
struct OpenedDesign {
    DataSource* source = nullptr;
    DesignInfo* design = nullptr;
    size_t width = 0;  // of an expanded row
};

OpenedDesign openDesign(benchmark::State& state, uint32_t threads, double** row)
{
    OpenedDesign opened;
    DataSource* source = openData(threads);
    mh::ModelDesignSpec model;
    model.effects = "x1 x2";
    DesignInfo* design = source ? mh::createModelDesign(source, model) : nullptr;
    DataSourceOps* ops = source ? source->ops : nullptr;
    if (!design || ops->setDesignOption(source, design, DESIGN_OPTION_ROW, row, 0) != 0 ||
        ops->readData(source) != 0) {
        state.SkipWithError("the data source could not read the file");
        mh::closeDataSource(source);
        return opened;
    }
    opened.source = source;
    opened.design = design;
    opened.width = static_cast<size_t>(design->columnCount + design->responseCount);
    return opened;
}

// Walks every observation, copying each usable one's expanded row to `out`: the end of
// the rows copied.
double* storeRowByRow(const OpenedDesign& d, const double* row, double* out)
{
    DataSourceOps* ops = d.source->ops;
    ops->firstObservation(d.source);
    while (ops->nextObservation(d.source)) {
        ops->loadEffectValues(d.source, d.design, 0);
        if (d.design->observationStatus == 0 && ops->expandDesignRow(d.source, d.design, 0, 0) == 0) {
            std::copy(row, row + d.width, out);
            out += d.width;
        }
    }
    return out;
}

void BM_ReadAndStoreCsv(benchmark::State& state)
{
    std::vector<double> stored;
    for (auto _ : state) {
        double* row = nullptr;
        const OpenedDesign d = openDesign(state, static_cast<uint32_t>(state.range(0)), &row);
        if (!d.source) return;
        stored.resize(d.width * ROWS);
        double* out = storeRowByRow(d, row, stored.data());
        benchmark::DoNotOptimize(out);
        if (out != stored.data() + stored.size()) state.SkipWithError("a row was not stored");
        mh::closeDataSource(d.source);
    }
    setRate(state);
}
BENCHMARK(BM_ReadAndStoreCsv)->Arg(1)->Arg(4)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

// The storing alone, over a data source opened once: range(0) 0 walks the rows one by
// one as above; N >= 1 reads them in blocks of kBlockRows, the rows split among N
// threads in contiguous parts, each block's expanded rows copied into the caller's
// memory.
constexpr int64_t kBlockRows = 4096;

void BM_StoreRows(benchmark::State& state)
{
    double* row = nullptr;
    const OpenedDesign d = openDesign(state, 4, &row);
    if (!d.source) return;
    const size_t width = d.width;
    std::vector<double> stored(width * ROWS);
    const auto threads = static_cast<int64_t>(state.range(0));
    // Rows [from, to) in blocks: true when every block was read.
    auto storeBlocks = [&](int64_t from, int64_t to) {
        std::vector<double> columns(width * kBlockRows);
        std::vector<uint32_t> status(kBlockRows);
        for (int64_t first = from; first < to; first += kBlockRows) {
            const int64_t count = std::min(kBlockRows, to - first);
            RowBlockDesign part{d.design, columns.data(), status.data(), 0};
            RowBlock block{first, count, 0, 1, nullptr, nullptr, nullptr, &part};
            if (d.source->ops->readRows(d.source, &block) != 0) return false;
            std::copy(columns.data(), columns.data() + static_cast<size_t>(count) * width,
                      stored.data() + static_cast<size_t>(first) * width);
        }
        return true;
    };
    for (auto _ : state) {
        bool complete = true;
        if (threads == 0) {
            complete = storeRowByRow(d, row, stored.data()) == stored.data() + stored.size();
        } else {
            std::vector<std::thread> workers;
            std::vector<char> done(static_cast<size_t>(threads), 0);
            for (int64_t t = 0; t < threads; ++t)
                workers.emplace_back([&, t] { done[t] = storeBlocks(ROWS * t / threads, ROWS * (t + 1) / threads); });
            for (std::thread& w : workers) w.join();
            complete = std::all_of(done.begin(), done.end(), [](char c) { return c != 0; });
        }
        benchmark::DoNotOptimize(stored.data());
        if (!complete) {
            state.SkipWithError("a row was not stored");
            break;
        }
    }
    mh::closeDataSource(d.source);
    setRate(state);
}
BENCHMARK(BM_StoreRows)->Arg(0)->Arg(1)->Arg(4)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference pass's rows (y, 1, x, frequency), as it lays them out, and its
// parameters at the regression's truth.
std::vector<double> referenceRows()
{
    std::vector<double> rows(4 * static_cast<size_t>(ROWS));
    std::mt19937_64 generator(1);
    std::normal_distribution<double> z;
    for (size_t i = 0; i < static_cast<size_t>(ROWS); ++i) {
        const double x = z(generator);
        rows[4 * i] = (i % 3 ? 1 + 2 * x : -1 - x) + z(generator);
        rows[4 * i + 1] = 1;
        rows[4 * i + 2] = x;
        rows[4 * i + 3] = 1;
    }
    return rows;
}
constexpr double kReferenceTheta[7] = {1, 2, 0, -1, -1, 0, 0.3};

// Seconds of the best of three single-thread reference passes over the rows.
double referencePassSeconds(const std::vector<double>& rows)
{
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        refpass::Acc sums;
        refpass::work(rows.data(), static_cast<size_t>(ROWS), kReferenceTheta, sums);
        benchmark::DoNotOptimize(sums);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// range(0): 0 the normal regression, 1 the normal mixture; range(1): 1 the default
// search, 0 the computed start alone.
void BM_FitCommand(benchmark::State& state)
{
    const bool regression = state.range(0) == 0;
    std::vector<std::string> args{regression ? g_regressionPath : g_mixturePath, "--formula",
                                  regression ? "y ~ x" : "y ~ 1", "--components", regression ? "2" : "3",
                                  "--threads", "4", "--quiet"};
    if (state.range(1) == 0) args.insert(args.end(), {"--random-starts", "1"});
    const std::vector<double> rows = referenceRows();
    double command = 0.0;
    double reference = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        reference += referencePassSeconds(rows);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool fitted = benchcmd::runVarnixFit(args);
        command += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!fitted) {
            state.SkipWithError("the command failed");
            return;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["command_s"] = command / runs;
    state.counters["reference_pass_s"] = reference / runs;
    state.counters["reference_passes"] = command / reference;
}
BENCHMARK(BM_FitCommand)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"mixture", "search"})
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    if (const char* rows = std::getenv("DATA_READ_BENCH_ROWS"); rows && std::atoll(rows) > 0) ROWS = std::atoll(rows);
    const std::string stem = "/tmp/varnix_data_read_bench_" + std::to_string(getpid());
    g_csvPath = stem + ".csv";
    g_regressionPath = stem + "_regression.csv";
    g_mixturePath = stem + "_mixture.csv";
    if (!writeData(g_csvPath) || !writeFitData()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : {g_csvPath, g_regressionPath, g_mixturePath}) std::remove(path.c_str());
    return 0;
}
