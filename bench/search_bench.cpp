// The command's default search against one fit from the computed start alone, on a
// three-component normal mixture: means -3, 0 and 4, standard deviations 0.7, 1 and 1.5,
// probabilities 0.2, 0.5 and 0.3, 100,000 seeded rows (SEARCH_BENCH_ROWS sets another
// count: 1000000 for the large case). Each iteration runs `varnix fit` (the program
// beside this one) on the CSV file with `y ~ 1` and three components, and reads its
// JSON tables; the counters give the log likelihood reached, the three means in
// ascending order, and the largest distance of a mean from its true value. The ratio
// of the two benchmarks' times is the search's cost in fits.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/run_command.h"

namespace {

constexpr int64_t kDefaultRows = 100000;
constexpr uint64_t kSeed = 20240607;
constexpr double kMeans[] = {-3.0, 0.0, 4.0};
constexpr double kStdDevs[] = {0.7, 1.0, 1.5};
constexpr double kProbabilities[] = {0.2, 0.5, 0.3};

std::string g_csvPath;

// splitmix64: a fixed stream of 64-bit words, the same on every platform.
struct Words {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform on (0, 1).
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
};

// The rows: a component by its probability, then a normal value by Box-Muller.
void writeData(int64_t rows)
{
    g_csvPath = (std::filesystem::temp_directory_path() / ("search_bench_" + std::to_string(getpid()) + ".csv")).string();
    std::FILE* out = std::fopen(g_csvPath.c_str(), "w");
    if (!out) return;
    std::fputs("y\n", out);
    Words words{kSeed};
    for (int64_t i = 0; i < rows; ++i) {
        const double u = words.uniform();
        const int k = u < kProbabilities[0] ? 0 : u < kProbabilities[0] + kProbabilities[1] ? 1 : 2;
        const double z = std::sqrt(-2.0 * std::log(words.uniform())) * std::cos(6.283185307179586 * words.uniform());
        std::fprintf(out, "%.9g\n", kMeans[k] + kStdDevs[k] * z);
    }
    std::fclose(out);
}

// Runs the command quietly; its JSON tables, or null when it failed.
nlohmann::json runFit(const std::vector<std::string>& extra)
{
    const std::string jsonPath = g_csvPath + ".json";
    std::vector<std::string> args{g_csvPath, "--formula", "y ~ 1", "--components", "3", "--quiet", "--json", jsonPath};
    args.insert(args.end(), extra.begin(), extra.end());
    const bool fitted = benchcmd::runVarnixFit(args);
    std::ifstream in(jsonPath);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(jsonPath);
    if (!fitted) return nullptr;
    return nlohmann::json::parse(text.str(), nullptr, false);
}

// The log likelihood and the sorted means of a run's tables.
void report(benchmark::State& state, const nlohmann::json& tables)
{
    if (!tables.is_array()) {
        state.SkipWithError("the fit failed");
        return;
    }
    std::vector<double> means;
    for (const auto& t : tables) {
        if (t["name"] == "FitStatistics")
            for (const auto& row : t["rows"])
                if (row["Descr"] == "-2 Log Likelihood") state.counters["logL"] = -0.5 * row["Value"].get<double>();
        if (t["name"] == "ParameterEstimates")
            for (const auto& row : t["rows"])
                if (row["Parameter"] == "Intercept") means.push_back(row["Estimate"].get<double>());
    }
    std::sort(means.begin(), means.end());
    if (means.size() != 3) return;
    double worst = 0.0;
    for (int k = 0; k < 3; ++k) {
        state.counters["mean" + std::to_string(k + 1)] = means[k];
        worst = std::max(worst, std::fabs(means[k] - kMeans[k]));
    }
    state.counters["meanError"] = worst;
}

void BM_DefaultSearch(benchmark::State& state)
{
    nlohmann::json tables;
    for (auto _ : state) tables = runFit({});
    report(state, tables);
}

// The same fit from the computed starting values alone: random starts turned off.
void BM_ComputedStartOnly(benchmark::State& state)
{
    const std::string modelFile = g_csvPath + ".toml";
    std::ofstream(modelFile) << "[random_starts]\nenabled = false\n";
    nlohmann::json tables;
    for (auto _ : state) tables = runFit({"--model-file", modelFile});
    std::filesystem::remove(modelFile);
    report(state, tables);
}

BENCHMARK(BM_ComputedStartOnly)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DefaultSearch)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const char* rows = std::getenv("SEARCH_BENCH_ROWS");
    writeData(rows ? std::max<int64_t>(std::atoll(rows), 10) : kDefaultRows);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(g_csvPath);
    return 0;
}
