// Reading a CSV file of 1,000,000 rows (or DATA_READ_BENCH_ROWS) and three numeric
// columns through the host's data source, and storing every row the way the engine's
// intake walks them: the first observation, then for each the effect values and the
// expanded design row, copied into memory of the caller's. A fresh data source per
// iteration, so that the file is read, split and typed each time, on 1 reading thread
// and on 4. The open alone is measured beside it.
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
#include <vector>

#include "bench/reference_pass.h"
#include "bench/run_command.h"
#include "minihost/data_source.h"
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
    const bool closed = (!regression || std::fclose(regression) == 0) & (!mixture || std::fclose(mixture) == 0);
    return written && closed;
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

void BM_ReadAndStoreCsv(benchmark::State& state)
{
    std::vector<double> stored;
    for (auto _ : state) {
        DataSource* source = openData(static_cast<uint32_t>(state.range(0)));
        mh::ModelDesignSpec model;
        model.effects = "x1 x2";
        DesignInfo* design = source ? mh::createModelDesign(source, model) : nullptr;
        double* row = nullptr;
        DataSourceOps* ops = source ? source->ops : nullptr;
        if (!design || ops->setDesignOption(source, design, DESIGN_OPTION_ROW, &row, 0) != 0 ||
            ops->readData(source) != 0) {
            state.SkipWithError("the data source could not read the file");
            mh::closeDataSource(source);
            return;
        }
        const auto width = static_cast<size_t>(design->columnCount + design->responseCount);
        stored.resize(width * ROWS);
        double* out = stored.data();
        ops->firstObservation(source);
        while (ops->nextObservation(source)) {
            ops->loadEffectValues(source, design, 0);
            if (design->observationStatus == 0 && ops->expandDesignRow(source, design, 0, 0) == 0) {
                std::copy(row, row + width, out);
                out += width;
            }
        }
        benchmark::DoNotOptimize(out);
        if (out != stored.data() + stored.size()) state.SkipWithError("a row was not stored");
        mh::closeDataSource(source);
    }
    setRate(state);
}
BENCHMARK(BM_ReadAndStoreCsv)->Arg(1)->Arg(4)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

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
