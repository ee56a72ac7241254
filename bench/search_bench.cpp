// The command's default search against one fit from the computed start
// (`--random-starts 1`), run one after the other in each iteration, on two data sets of
// 100,000 seeded rows (SEARCH_BENCH_ROWS sets another count: 1000000 for the large case,
// where the default search runs its starts on a sample of the rows), with 4 threads:
//   - Mixture: `y ~ 1`, three normal components, means -3, 0 and 4, standard deviations
//     0.7, 1 and 1.5, probabilities 0.2, 0.5 and 0.3;
//   - Regression: `y ~ x`, two normal components, y = 1 + 2x + e for two rows in three
//     and -1 - x + e for the third (x, e standard normal).
// Each run of `varnix fit` (the program beside this one) writes its JSON tables. The
// counters give, for the default search and the one fit, the wall and CPU seconds (the
// command's threads), their ratios (default / one fit), the log likelihood each
// reaches and the default's gain over the one fit, and for the mixture the three means
// in ascending order and their largest distance from the true means.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_time.h"
#include "bench/run_command.h"

namespace {

constexpr int64_t kDefaultRows = 100000;
constexpr uint64_t kSeed = 20240607;
constexpr double kMeans[] = {-3.0, 0.0, 4.0};
constexpr double kStdDevs[] = {0.7, 1.0, 1.5};
constexpr double kProbabilities[] = {0.2, 0.5, 0.3};
constexpr const char* kThreads = "4";

std::string g_mixturePath;
std::string g_regressionPath;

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
    // Standard normal by Box-Muller.
    double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

std::string dataPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()) + ".csv"))
        .string();
}

// The mixture's rows: a component by its probability, then a normal value.
void writeMixture(int64_t rows)
{
    g_mixturePath = dataPath("search_bench_mixture");
    std::FILE* out = std::fopen(g_mixturePath.c_str(), "w");
    if (!out) return;
    std::fputs("y\n", out);
    Words words{kSeed};
    for (int64_t i = 0; i < rows; ++i) {
        const double u = words.uniform();
        const int k = u < kProbabilities[0] ? 0 : u < kProbabilities[0] + kProbabilities[1] ? 1 : 2;
        std::fprintf(out, "%.9g\n", kMeans[k] + kStdDevs[k] * words.normal());
    }
    std::fclose(out);
}

// The regression's rows: the second line for every third row.
void writeRegression(int64_t rows)
{
    g_regressionPath = dataPath("search_bench_regression");
    std::FILE* out = std::fopen(g_regressionPath.c_str(), "w");
    if (!out) return;
    std::fputs("y,x\n", out);
    Words words{kSeed + 1};
    for (int64_t i = 0; i < rows; ++i) {
        const double x = words.normal();
        const double mean = i % 3 ? 1.0 + 2.0 * x : -1.0 - x;
        std::fprintf(out, "%.9g,%.9g\n", mean + words.normal(), x);
    }
    std::fclose(out);
}

// One run of the command: its JSON tables (null when it failed), wall and CPU seconds.
struct Run {
    nlohmann::json tables;
    double seconds = 0.0;
    double cpu = 0.0;
};

Run runFit(const std::string& data, const char* formula, const char* components, const std::vector<std::string>& extra)
{
    const std::string jsonPath = data + ".json";
    std::vector<std::string> args{data,     "--formula", formula,  "--components", components,
                                  "--quiet", "--threads", kThreads, "--json",       jsonPath};
    args.insert(args.end(), extra.begin(), extra.end());
    Run run;
    const double cpuBefore = benchtime::childrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool fitted = benchcmd::runVarnixFit(args);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = benchtime::childrenCpuSeconds() - cpuBefore;
    std::ifstream in(jsonPath);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(jsonPath);
    run.tables = fitted ? nlohmann::json::parse(text.str(), nullptr, false) : nlohmann::json();
    return run;
}

// The log likelihood of a run's tables, NaN without one.
double logLikelihood(const nlohmann::json& tables)
{
    for (const auto& t : tables)
        if (t["name"] == "FitStatistics")
            for (const auto& row : t["rows"])
                if (row["Descr"] == "-2 Log Likelihood") return -0.5 * row["Value"].get<double>();
    return std::nan("");
}

// The mixture's means in ascending order and their largest distance from the truth.
void reportMeans(benchmark::State& state, const nlohmann::json& tables)
{
    std::vector<double> means;
    for (const auto& t : tables)
        if (t["name"] == "ParameterEstimates")
            for (const auto& row : t["rows"])
                if (row["Parameter"] == "Intercept") means.push_back(row["Estimate"].get<double>());
    std::sort(means.begin(), means.end());
    if (means.size() != 3) return;
    double worst = 0.0;
    for (int k = 0; k < 3; ++k) {
        state.counters["mean" + std::to_string(k + 1)] = means[k];
        worst = std::max(worst, std::fabs(means[k] - kMeans[k]));
    }
    state.counters["meanError"] = worst;
}

// The default search and the one fit of a data set, one after the other; the
// benchmark's time is the default search's.
void compare(benchmark::State& state, const std::string& data, const char* formula, const char* components,
             bool means)
{
    Run search, one;
    for (auto _ : state) {
        search = runFit(data, formula, components, {});
        one = runFit(data, formula, components, {"--random-starts", "1"});
        state.SetIterationTime(search.seconds);
    }
    if (!search.tables.is_array() || !one.tables.is_array()) {
        state.SkipWithError("a fit failed");
        return;
    }
    state.counters["searchSeconds"] = search.seconds;
    state.counters["oneFitSeconds"] = one.seconds;
    state.counters["ratio"] = search.seconds / one.seconds;
    state.counters["searchCpu"] = search.cpu;
    state.counters["oneFitCpu"] = one.cpu;
    state.counters["cpuRatio"] = search.cpu / one.cpu;
    state.counters["logL"] = logLikelihood(search.tables);
    state.counters["oneFitLogL"] = logLikelihood(one.tables);
    state.counters["logLGain"] = logLikelihood(search.tables) - logLikelihood(one.tables);
    if (means) reportMeans(state, search.tables);
}

void BM_MixtureSearch(benchmark::State& state) { compare(state, g_mixturePath, "y ~ 1", "3", true); }
void BM_RegressionSearch(benchmark::State& state) { compare(state, g_regressionPath, "y ~ x", "2", false); }

BENCHMARK(BM_MixtureSearch)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RegressionSearch)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    const char* rows = std::getenv("SEARCH_BENCH_ROWS");
    const int64_t count = rows ? std::max<int64_t>(std::atoll(rows), 10) : kDefaultRows;
    writeMixture(count);
    writeRegression(count);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(g_mixturePath);
    std::filesystem::remove(g_regressionPath);
    return 0;
}
