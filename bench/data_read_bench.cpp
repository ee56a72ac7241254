// Reading a CSV file of 1,000,000 rows and three numeric columns through the host's
// data source, and storing every row the way the engine's intake walks them: the
// first observation, then for each the effect values and the expanded design row,
// copied into memory of the caller's. A fresh data source per iteration, so that the
// file is read, split and typed each time. The open alone is measured beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "minihost/data_source.h"
#include "minihost/minihost.h"

namespace {

constexpr int64_t ROWS = 1000000;

std::string g_csvPath;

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

DataSource* openData()
{
    mh::DataSourceSpec spec;
    spec.path = g_csvPath;
    spec.responses = {"y"};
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
        DataSource* source = openData();
        if (!source || mh::dataSourceSeverity(source) != 0) {
            state.SkipWithError("the data source could not read the file");
            mh::closeDataSource(source);
            return;
        }
        mh::closeDataSource(source);
    }
    setRate(state);
}
BENCHMARK(BM_OpenCsv)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadAndStoreCsv(benchmark::State& state)
{
    std::vector<double> stored;
    for (auto _ : state) {
        DataSource* source = openData();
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
BENCHMARK(BM_ReadAndStoreCsv)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    g_csvPath = "/tmp/varnix_data_read_bench_" + std::to_string(getpid()) + ".csv";
    if (!writeData(g_csvPath)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_csvPath.c_str());
    return 0;
}
