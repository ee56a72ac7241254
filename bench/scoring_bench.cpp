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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/normal_mixture_data.h"
#include "bench/fastest_times.h"
#include "bench/process_time.h"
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

BENCHMARK(BM_ScoringPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringAll)->Apply(workerCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientPass)->Apply(workerCounts)->Unit(benchmark::kMillisecond);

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
}

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("SCORING_BENCH_ROWS", kDefaultRows);
    const int status = benchdata::runOverNormalMixture(argc, argv, "scoring_bench", g_rows, &g_data);
    if (status == 0) printRatios();
    return status;
}
