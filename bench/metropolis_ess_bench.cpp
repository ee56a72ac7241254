// The effective sample size per iteration of the Metropolis chain as it runs (its walks'
// scales tuned in the burn-in) against the same chain with every walk held at scale 1,
// the one-step proposal's own, on four models of 1,000 seeded rows (or
// METROPOLIS_ESS_BENCH_ROWS), each chain 1,000 burn-in and 5,000 sampling iterations (or
// METROPOLIS_ESS_BENCH_ITERATIONS, with a fifth of them burn-in), from the data-based
// initial values, seed 4321, one worker:
//
//   BM_PoissonK2     two Poisson regressions on x: log means 0.5 + 0.3x and 2.5 - 0.6x,
//                    40% and 60%, x uniform on (-1, 1)
//   BM_BinomialK2    two binomial regressions of 20 trials: logits -1.5 + 0.8x and
//                    1.2 - x, 40% and 60%
//   BM_NormalK2      two normal regressions: 1 + 2x and -1 - x with unit variance, two
//                    rows in three and the third (x standard normal)
//   BM_PoissonK1     one Poisson regression: log mean 1 + 0.3x
//
// Each coefficient's ESS is the posterior-statistics service's (its initial monotone
// sequence estimator, mh::autocorrelationTime: n / tau, the Effective Sample Sizes
// table's), from the kept sample; the counters give the smallest and the median over the
// coefficients, per iteration, and the tuned chain's smallest against the held chain's.
// At the end a table lists every model's ESS per iteration, tuned and held, and their
// ratio, which the sampler keeps at 1 or more: its one-step proposal is never scaled,
// and its walks serve only chains that start far from the posterior.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "bayes/sample_store.h"
#include "bench/normal_mixture_data.h"
#include "bench/sampler_instance.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/parameter_descriptor.h"
#include "engine/workers.h"
#include "minihost/posterior_statistics/posterior_math.h"
#include "tests/support/sample_store_rows.h"

namespace {

constexpr int64_t kDefaultRows = 1000;
constexpr int32_t kDefaultIterations = 6000;
constexpr int kBinomialTrials = 20;

int64_t g_rows = kDefaultRows;
int32_t g_iterations = kDefaultIterations;
Journal* g_parent = nullptr;

// One model: its data file and source, its statement, and what its chains measured.
struct EssModel {
    const char* name;
    uint32_t dist, link;
    int32_t K;
    std::string path;
    DataSource* source = nullptr;
    double tuned[2] = {};  // smallest and median ESS per iteration, tuned and held
    double held[2] = {};
};

EssModel g_models[] = {
    {"Poisson K = 2", DIST_POISSON, LINK_LOG, 2, {}},
    {"binomial K = 2", DIST_BINOMIAL, LINK_LOGIT, 2, {}},
    {"normal K = 2", DIST_NORMAL, LINK_IDENTITY, 2, {}},
    {"Poisson K = 1", DIST_POISSON, LINK_LOG, 1, {}},
};

// The rows of model m as a CSV file: y and x, and t (the trials) for the binomial.
void writeRows(const EssModel& m, int index)
{
    std::mt19937_64 engine(static_cast<uint64_t>(100 + index));
    std::uniform_real_distribution<double> unit(-1.0, 1.0), uniform(0.0, 1.0);
    std::normal_distribution<double> z;
    std::ofstream out(m.path);
    out << (m.dist == DIST_BINOMIAL ? "y,x,t\n" : "y,x\n");
    char line[96];
    for (int64_t i = 0; i < g_rows; ++i) {
        double x = unit(engine), y = 0.0;
        const bool first = uniform(engine) < 0.4;
        if (m.dist == DIST_POISSON) {
            const double eta = m.K == 1 ? 1.0 + 0.3 * x : first ? 0.5 + 0.3 * x : 2.5 - 0.6 * x;
            y = std::poisson_distribution<int>(std::exp(eta))(engine);
        } else if (m.dist == DIST_BINOMIAL) {
            const double eta = first ? -1.5 + 0.8 * x : 1.2 - x;
            y = std::binomial_distribution<int>(kBinomialTrials, 1.0 / (1.0 + std::exp(-eta)))(engine);
        } else {
            x = z(engine);
            y = (i % 3 ? 1.0 + 2.0 * x : -1.0 - x) + z(engine);
        }
        if (m.dist == DIST_BINOMIAL) std::snprintf(line, sizeof line, "%.17g,%.17g,%d\n", y, x, kBinomialTrials);
        else std::snprintf(line, sizeof line, "%.17g,%.17g\n", y, x);
        out << line;
    }
}

DataSource* openRows(const EssModel& m)
{
    mh::DataSourceSpec spec;
    spec.path = m.path;
    spec.responses = {"y"};
    if (m.dist == DIST_BINOMIAL) spec.trials = "t";
    return mh::openDataSource(spec);
}

// The effective sample size of every coefficient's column (the regression
// coefficients, not the scales or mixing probabilities) of the chain's kept sample.
std::vector<double> coefficientEss(const EngineState* state)
{
    const std::vector<std::vector<double>> rows = samplerows::sampleStoreRows(state->bayesState);
    const ThreadWorkspace* ws = state->workers[0]->workspace;
    const auto layout = bayPosteriorSampleLayout(0, state->bayesState->keepLogPrior);
    std::vector<double> ess;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        if (ws->parameterInfo[i].kind != PARM_MEAN) continue;
        std::vector<double> chain;
        for (const auto& row : rows) chain.push_back(row[static_cast<size_t>(layout.firstParameter + i)]);
        const std::span<const double> values(chain);
        double mean = 0.0;
        for (double v : chain) mean += v / static_cast<double>(chain.size());
        const double gamma0 = mh::autocovariance(values, mean, 0);
        if (!(gamma0 > 0.0)) continue;
        const mh::AutocorrelationTime t =
            mh::autocorrelationTime(values, mean, gamma0, static_cast<int64_t>(chain.size()) - 1);
        ess.push_back(static_cast<double>(chain.size()) / t.tau);
    }
    return ess;
}

// The smallest and the median ESS per kept iteration of one chain; false when it fails.
bool chainEss(EssModel& m, bool hold, double* out)
{
    const int32_t burnIn = g_iterations / 6;
    const int32_t sampled = g_iterations - burnIn;
    const benchsampler::SamplerModel model{m.source, m.dist, m.link, m.K, "x"};
    const auto s = benchsampler::samplerInstance(model, g_parent, 1, true, burnIn, sampled);
    if (!s) return false;
    s->instance->state->bayesState->holdProposalScales = hold ? 1 : 0;
    if (bayMetropolisSample(s->instance) != 0) return false;
    std::vector<double> ess = coefficientEss(s->instance->state);
    if (ess.empty()) return false;
    std::sort(ess.begin(), ess.end());
    out[0] = ess.front() / sampled;
    out[1] = ess[ess.size() / 2] / sampled;
    return true;
}

void essOf(benchmark::State& state, int index)
{
    EssModel& m = g_models[index];
    for (auto _ : state) {
        if (!chainEss(m, false, m.tuned) || !chainEss(m, true, m.held)) {
            state.SkipWithError("a chain could not run");
            return;
        }
    }
    state.counters["ess_per_iteration"] = m.tuned[0];
    state.counters["held_ess_per_iteration"] = m.held[0];
    state.counters["median_ess_per_iteration"] = m.tuned[1];
    state.counters["ratio"] = m.held[0] > 0.0 ? m.tuned[0] / m.held[0] : 0.0;
}

void BM_PoissonK2(benchmark::State& state) { essOf(state, 0); }
void BM_BinomialK2(benchmark::State& state) { essOf(state, 1); }
void BM_NormalK2(benchmark::State& state) { essOf(state, 2); }
void BM_PoissonK1(benchmark::State& state) { essOf(state, 3); }

BENCHMARK(BM_PoissonK2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BinomialK2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NormalK2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PoissonK1)->Iterations(1)->Unit(benchmark::kSecond);

void printTable()
{
    std::printf("\nESS per iteration of the regression coefficients (smallest, median), tuned walks against walks "
                "held at scale 1:\n");
    std::printf("%-16s %18s %18s %8s\n", "model", "tuned", "scale 1", "ratio");
    for (const EssModel& m : g_models) {
        if (!(m.held[0] > 0.0)) continue;
        std::printf("%-16s %8.3f %9.3f %8.3f %9.3f %8.2f\n", m.name, m.tuned[0], m.tuned[1], m.held[0], m.held[1],
                    m.tuned[0] / m.held[0]);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    g_rows = benchdata::countFromEnvironment("METROPOLIS_ESS_BENCH_ROWS", kDefaultRows);
    g_iterations = static_cast<int32_t>(
        std::max<int64_t>(benchdata::countFromEnvironment("METROPOLIS_ESS_BENCH_ITERATIONS", kDefaultIterations), 12));
    engSetKernel(mh::kernel());
    g_parent = mh::createJournal("bench", mh::Echo::None);
    bool opened = true;
    for (int i = 0; i < static_cast<int>(std::size(g_models)); ++i) {
        EssModel& m = g_models[i];
        m.path = "/tmp/varnix_metropolis_ess_bench_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".csv";
        writeRows(m, i);
        m.source = openRows(m);
        opened = opened && m.source;
    }
    if (opened) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        printTable();
    }
    for (EssModel& m : g_models) {
        if (m.source) mh::closeDataSource(m.source);
        std::remove(m.path.c_str());
    }
    g_parent->release(g_parent);
    return opened ? 0 : 1;
}
