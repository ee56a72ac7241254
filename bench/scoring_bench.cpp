// The scoring pass of a two-component normal regression (intercept and slope per
// component, own variances, mixing probabilities) over 1,000,000 seeded rows (or
// SCORING_BENCH_ROWS), at a fixed parameter vector, beside the gradient pass of the
// same model over the same rows:
//
//   BM_ScoringPass   TASK_SCORE with the command's default statistics (the mixture's
//                    predicted value, the posterior probability of each component and
//                    the most probable component), every scored row appended to its
//                    worker's row store
//   BM_ScoringAll    the same pass asked for every statistic the command offers (the
//                    moments with the covariances, the log likelihoods, the prior
//                    probabilities and the linear predictors besides)
//   BM_GradientPass  TASK_GRADIENT, the pass of an optimizer iteration
//
// Each on 1 and 4 workers; wall and CPU time per row, and at the end each scoring pass's
// ratio to the gradient pass and the 4-against-1 speed-ups, from the wall times of this
// run (the fastest of its repetitions). On a machine whose cores are busy with other
// work the wall times cannot show the scaling: compare the CPU times as well.
//
//   BM_CommandOutputs  the `varnix` command (the program beside this one) on 2,000,000
//                    rows of the same regression (SCORING_BENCH_ROWS when set), `y ~ x`
//                    with 2 components on 2 threads: the fit alone, with --score and with
//                    --plots, one after the other; each run's wall seconds and peak
//                    resident memory, printed side by side at the end with the ratios to
//                    the fit alone (--plots is to cost at most 3 times the fit's wall time,
//                    at no more memory than --score).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/normal_mixture_data.h"
#include "bench/fastest_times.h"
#include "bench/process_time.h"
#include "bench/run_command.h"
#include "engine/instance.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "host/scoring.h"
#include "minihost/minihost.h"
#include "scoring/scoring.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr int64_t kDefaultRows = 1000000;

int64_t g_rows = kDefaultRows;
benchdata::NormalMixtureData g_data;

// Seconds per benchmark iteration, wall, by pass and workers: the fastest repetition's.
benchtime::FastestTimes g_seconds;

// The parameter vector of the passes: the two regressions (intercept, slope), the two
// variances and the first component's mixing logit, near the data's own.
const std::vector<double> kTheta = {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.7};

// The command's default statistics for K = 2: the predicted value, the two posterior
// probabilities and the most probable component, four doubles a row.
const std::vector<StatisticRequest> kDefaultStatistics = {
    {STAT_PREDICTED, SCOPE_MIXTURE, 0, 1, {}},
    {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 1, 1, {}},
    {STAT_MAX_COMPONENT, SCOPE_MIXTURE, 3, 1, {}},
};

// Every statistic of the command for K = 2, fifteen doubles a row.
const std::vector<StatisticRequest> kAllStatistics = {
    {STAT_PREDICTED, SCOPE_MIXTURE, 0, 1, {}},
    {STAT_RESIDUAL, SCOPE_MIXTURE, 1, 1, {}},
    {STAT_VARIANCE, SCOPE_MIXTURE, 2, 1, {}},
    {STAT_LOGLIKELIHOOD, SCOPE_MIXTURE, 3, 1, {}},
    {STAT_PRIOR_PROB, SCOPE_COMPONENT, 4, 1, {}},
    {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 6, 1, {}},
    {STAT_MAX_COMPONENT, SCOPE_MIXTURE, 8, 1, {}},
    {STAT_LINEAR_PREDICTOR, SCOPE_COMPONENT, 9, 1, {}},
    {STAT_PREDICTED, SCOPE_COMPONENT, 11, 1, {}},
    {STAT_VARIANCE, SCOPE_COMPONENT, 13, 1, {}},
};

// The rows loaded on `workers` workers at kTheta; null after a skip with the reason.
EngineInstance* loadRows(benchmark::State& state, int32_t workers)
{
    EngineInstance* instance = nullptr;
    if (!mixrows::loadMixtureAt(&instance, g_data.source, g_data.parent, workers, 0, DIST_NORMAL, LINK_IDENTITY, 2,
                                kTheta)) {
        state.SkipWithError("the rows could not be loaded");
        if (instance) engDestroyInstance(&instance);
        return nullptr;
    }
    return instance;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wall and CPU time per row, and the wall seconds per iteration for the ratios.
void setCounters(benchmark::State& state, const char* name, double wallSeconds, double cpuSeconds)
{
    const double iterations = static_cast<double>(state.iterations());
    if (iterations <= 0) return;
    const double perIteration = wallSeconds / iterations;
    g_seconds.record(name, static_cast<int>(state.range(0)), perIteration);
    const double rows = static_cast<double>(g_rows);
    state.counters["ns_per_row"] = 1e9 * perIteration / rows;
    state.counters["cpu_ns_per_row"] = 1e9 * cpuSeconds / iterations / rows;
}

// Runs `kind` on the loaded instance for each benchmark iteration.
void timePass(benchmark::State& state, EngineInstance* instance, uint32_t kind, const char* name)
{
    const double cpuBefore = benchtime::processCpuSeconds();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (engRunTask(instance, kind) != 0) {
            state.SkipWithError("the pass failed");
            return;
        }
    }
    setCounters(state, name, secondsSince(start), benchtime::processCpuSeconds() - cpuBefore);
}

// The scoring pass with the statistics given, as the scoring set-up runs it after a
// fit: the request copied into the scoring state, then TASK_SCORE.
void scoringPass(benchmark::State& state, const std::vector<StatisticRequest>& statistics, const char* name)
{
    EngineInstance* instance = loadRows(state, static_cast<int32_t>(state.range(0)));
    if (!instance) return;
    ScoreRequest request{};
    request.alpha = 0.05;
    request.statisticCount = static_cast<int32_t>(statistics.size());
    request.statistics = const_cast<StatisticRequest*>(statistics.data());
    if (scrCopyScoreRequest(instance->state, &request) != 0)
        state.SkipWithError("the request was refused");
    else
        timePass(state, instance, TASK_SCORE, name);
    engDestroyInstance(&instance);
}

void BM_ScoringPass(benchmark::State& state) { scoringPass(state, kDefaultStatistics, "scoring"); }

void BM_ScoringAll(benchmark::State& state) { scoringPass(state, kAllStatistics, "scoring, every statistic"); }

void BM_GradientPass(benchmark::State& state)
{
    EngineInstance* instance = loadRows(state, static_cast<int32_t>(state.range(0)));
    if (!instance) return;
    timePass(state, instance, TASK_GRADIENT, "gradient");
    engDestroyInstance(&instance);
}

void workerCounts(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(4)->ArgName("workers")->UseRealTime(); }

constexpr int64_t kCommandRows = 2000000;
int64_t g_commandRows = kCommandRows;

// The command's three runs of the last iteration: the fit alone, with --score, with --plots.
struct CommandRuns {
    benchcmd::CommandRun fit, score, plots;
};
CommandRuns g_commandRuns;

// The regression's rows as a data file of the command, 9 significant digits a value.
std::string writeCommandData(int64_t rows)
{
    const std::string path = "/tmp/varnix_scoring_bench_command_" + std::to_string(getpid()) + ".csv";
    const mixrows::MixtureData d = mixrows::makeNormalMixture(rows);
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return {};
    std::fputs("y,x\n", out);
    for (size_t i = 0; i < d.y.size(); ++i) std::fprintf(out, "%.9g,%.9g\n", d.y[i], d.x[i]);
    std::fclose(out);
    return path;
}

void BM_CommandOutputs(benchmark::State& state)
{
    const std::string data = writeCommandData(g_commandRows);
    const std::string scores = data + ".scores.csv", plots = data + ".plots";
    const std::vector<std::string> fit = {data, "--formula", "y ~ x", "--components", "2", "--threads", "2", "--quiet"};
    const auto with = [&fit](std::vector<std::string> extra) {
        extra.insert(extra.begin(), fit.begin(), fit.end());
        return extra;
    };
    for (auto _ : state) {
        g_commandRuns.fit = benchcmd::timeVarnixFit(fit);
        g_commandRuns.score = benchcmd::timeVarnixFit(with({"--score", scores}));
        g_commandRuns.plots = benchcmd::timeVarnixFit(with({"--plots", plots}));
        state.SetIterationTime(g_commandRuns.plots.seconds);
    }
    std::filesystem::remove(data);
    std::filesystem::remove(scores);
    std::filesystem::remove_all(plots);
    const CommandRuns& r = g_commandRuns;
    if (!r.fit.succeeded || !r.score.succeeded || !r.plots.succeeded) {
        state.SkipWithError("a run of the command failed");
        return;
    }
    state.counters["fitSeconds"] = r.fit.seconds;
    state.counters["scoreSeconds"] = r.score.seconds;
    state.counters["plotsSeconds"] = r.plots.seconds;
    state.counters["plotsOverFit"] = r.plots.seconds / r.fit.seconds;
    state.counters["fitMB"] = r.fit.peakKilobytes / 1024.0;
    state.counters["scoreMB"] = r.score.peakKilobytes / 1024.0;
    state.counters["plotsMB"] = r.plots.peakKilobytes / 1024.0;
}

BENCHMARK(BM_ScoringPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringAll)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandOutputs)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// The ratios of this run's wall times: each scoring pass against the gradient pass on
// as many workers, and each 4-worker speed-up.
void printRatios()
{
    auto at = [](const char* name, int workers) { return g_seconds.at(name, workers); };
    for (const int workers : {1, 4}) {
        const double gradient = at("gradient", workers);
        if (gradient <= 0.0 || at("scoring", workers) <= 0.0) continue;
        std::printf("workers %d: scoring pass / gradient pass %.2f, with every statistic %.2f\n", workers,
                    at("scoring", workers) / gradient, at("scoring, every statistic", workers) / gradient);
    }
    for (const char* name : {"scoring", "scoring, every statistic", "gradient"})
        if (at(name, 4) > 0.0) std::printf("%s: 4 workers against 1: %.2fx\n", name, at(name, 1) / at(name, 4));
    const CommandRuns& r = g_commandRuns;
    if (!r.fit.succeeded || !r.score.succeeded || !r.plots.succeeded) return;
    std::printf("varnix fit on %lld rows, 2 threads:  fit alone %.2f s %.0f MB;  --score %.2f s (%.2fx) %.0f MB;  "
                "--plots %.2f s (%.2fx) %.0f MB\n",
                static_cast<long long>(g_commandRows), r.fit.seconds, r.fit.peakKilobytes / 1024.0, r.score.seconds,
                r.score.seconds / r.fit.seconds, r.score.peakKilobytes / 1024.0, r.plots.seconds,
                r.plots.seconds / r.fit.seconds, r.plots.peakKilobytes / 1024.0);
}

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("SCORING_BENCH_ROWS", kDefaultRows);
    g_commandRows = benchdata::countFromEnvironment("SCORING_BENCH_ROWS", kCommandRows);
    const int status = benchdata::runOverNormalMixture(argc, argv, "scoring_bench", g_rows, &g_data);
    if (status == 0) printRatios();
    return status;
}
