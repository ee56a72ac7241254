// Passes of the task engine over 1,000,000 seeded rows (20,000 in a sanitized build)
// stored by the data intake, on the engine's own likelihood kernels: a two-component
// normal regression (intercept and slope, own variances, a mixing logit) and a
// three-component Poisson regression, each on 1, 2 and 4 workers, and the gradient pass
// of a two-component Poisson regression on the identity link, whose rows go through
// their link, of a two-component gamma regression on the log link and of a
// two-component multinomial regression over three categories, in both builds and row by
// row (on the generalized logit and on the cumulative logit); of the normal regression
// whose mixing logit is a model of x (0.3 + 0.5x), its gradient and Hessian passes, and
// of a two-component Poisson regression with an exposure's offset and of a
// zero-inflated Poisson regression (a point mass at 0 beside it), in both builds and
// row by row.
// Reports the wall time per row, the nanoseconds per row per
// worker (wall time times workers: constant under perfect scaling), the CPU time per
// row and the allocations per pass; beside them the team's reference scalar pass of the
// same normal mixture over the same rows, the normal gradient pass once more on the
// generic builds of the variant functions, a pass without row work (the cost of starting
// and ending a pass), and at the end the ratios to the reference. The normal, gamma,
// probit, t, beta, truncated normal, lognormal, Weibull, folded normal, multinomial (on
// both logits) and Dirichlet-multinomial mixtures' and the binomial and multinomial
// cluster models' Pearson passes as well: in runs, in runs on the generic builds, and row
// by row; the gradient pass of two normal regressions on the log link
// over the gamma mixture's rows the same three ways; and the gradient passes of a
// two-component truncated normal regression and of a two-component truncated gamma
// regression (truncated exponential rows weighted by their shape) in both builds and row
// by row; the gradient pass of two beta regressions on the probit link in both builds
// and row by row; the normal mixture's gradient pass with every other row's component
// given by a component variable, in both builds and row by row; the gradient pass of two
// binomial regressions over rows with trials in both builds and row by row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/process_time.h"
#include "bench/reference_pass.h"
#include "common/processor_variants.h"
#include "engine/instance.h"
#include "engine/kernel_access.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"
#include "scoring/scoring.h"
#include "tests/support/mixture_rows.h"

// Every allocation of the process is counted, so that a pass can show that it
// allocates nothing per row. The address and thread sanitizers' runtimes own malloc in a
// sanitized build (replacing it there would bypass them, and crash at start-up) and
// report each allocation to a hook instead; elsewhere malloc, calloc and realloc are
// replaced by counting forwarders to the C library's own.
namespace {
std::atomic<uint64_t> g_allocations{0};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNIX_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNIX_BENCH_SANITIZED 1
#endif
#endif
#ifdef VARNIX_BENCH_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
void countAllocation(const volatile void*, size_t) { g_allocations.fetch_add(1, std::memory_order_relaxed); }
void ignoreFree(const volatile void*) {}
void installAllocationCounter() { __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree); }
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* block, size_t bytes);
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
void installAllocationCounter() {}
}  // namespace
#endif

namespace {

#ifdef VARNIX_BENCH_SANITIZED
// A sanitized build runs the passes to check them, not to time them: fewer rows, still
// many blocks for every worker.
constexpr int64_t ROWS = 20000;
#else
constexpr int64_t ROWS = 1000000;
#endif
constexpr int64_t BLOCK_ROWS = 100;  // the engine's block size without thread options
constexpr uint32_t kNoRowWork = 2;   // a pass kind that runs no per-row work

// A mixture regression benchmarked: its data, file, data source and instances.
struct MixtureModel {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    std::vector<double> theta;  // the fit's parameter order
    std::string csvPath;
    DataSource* source = nullptr;
    std::map<int, EngineInstance*> instances;  // by worker count
    double tDf = 0.0;                          // the t's degrees of freedom
    double truncLower = MISSING_DOT;           // the truncated families' window
    double truncUpper = MISSING_DOT;
    const char* mixingEffects = nullptr;       // a model of the mixing probabilities: its effects
    const char* offset = nullptr;              // the regressions' offset variable
    double linkPower = 0.0;                    // a power link's power
    const char* componentVariable = nullptr;   // the column giving rows their component
    double pointMass = MISSING_DOT;            // a constant statement's value before the regression
    const char* effects = "x";                 // the regressions' effects; "" for the intercept alone
};

// The normal mixture at the reference's parameters: (b10, b11), (b20, b21), variances
// exp(0) = 1, mixing logit 0.3.
MixtureModel g_normal{"normal2", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3}, {}, nullptr, {}};
MixtureModel g_poisson{"poisson3", DIST_POISSON, LINK_LOG, 3, {0.2, 0.3, 1.2, -0.4, 2.4, 0.1, 0.1, -0.2}, {}, nullptr, {}};
// Two Poisson regressions on the identity link over the Poisson mixture's rows: means
// 1.5 + 0.3x and 6 + x, positive for every x in (-1, 1); mixing logit 0.
MixtureModel g_poissonIdentity{
    "poisson2_identity", DIST_POISSON, LINK_IDENTITY, 2, {1.5, 0.3, 6.0, 1.0, 0.0}, {}, nullptr, {}};
// The same on the square-root link (the power link of power 0.5), mu = eta^2: predictors
// 1.22 + 0.06x and 2.45 + 0.2x, near the square roots of those means; mixing logit 0.
MixtureModel g_poissonSqrt{"poisson2_sqrt", DIST_POISSON, LINK_POWER, 2, {1.22, 0.06, 2.45, 0.2, 0.0}, {}, nullptr, {},
                           0.0, MISSING_DOT, MISSING_DOT, nullptr, nullptr, 0.5};
// The gamma mixture at its generating parameters: (b10, b11), (b20, b21), shapes 2 and
// 3.5, mixing logit 0.
MixtureModel g_gamma{"gamma2", DIST_GAMMA, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 2.0, 3.5, 0.0}, {}, nullptr, {}};
// Two gamma regressions on the reciprocal link over the gamma mixture's rows, near its
// generating means: predictors 0.6 - 0.18x and 0.22 + 0.09x, positive for every x in
// (-1, 1); shapes 2 and 3.5, mixing logit 0.
MixtureModel g_gammaReciprocal{
    "gamma2_reciprocal", DIST_GAMMA, LINK_RECIPROCAL, 2, {0.6, -0.18, 0.22, 0.09, 2.0, 3.5, 0.0}, {}, nullptr, {}};
// Two binary regressions on the probit link over the events y > 0 of the normal
// mixture's rows, at half their generating parameters (1 + 2x, -1 - x), so that no
// row's mean rounds to 0 or 1 (where an event against it has an infinite derivative);
// mixing logit 0.6.
MixtureModel g_probit{"probit2", DIST_BINARY, LINK_PROBIT, 2, {0.5, 1.0, -0.5, -0.5, 0.6}, {}, nullptr, {}};
// Two t regressions with 5 degrees of freedom over the normal mixture's rows, at the
// normal mixture's parameters: (b10, b11), (b20, b21), scales 1, mixing logit 0.3.
MixtureModel g_t{"t2", DIST_T, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3}, {}, nullptr, {}, 5.0};
// Two multinomial regressions over three categories (a category block per category but
// the last) at the generalized logits of the rows (mixrows::makeCategoryMixture):
// (0.4 - 0.6x, -0.3 + 0.5x), (-0.5 + 0.8x, 0.3), mixing logit 0.
MixtureModel g_multinomial{
    "multinomial2", DIST_MULTINOMIAL, LINK_LOGIT, 2, {0.4, -0.6, -0.3, 0.5, -0.5, 0.8, 0.3, 0.0, 0.0}, {}, nullptr, {}};
// Two multinomial regressions on the cumulative logit over the same rows: predictors
// (-0.6 + 0.5x, 0.7 + 0.3x), (-1.2 - 0.4x, 0.2 + 0.6x), each pair in order for every x
// in (-1, 1); mixing logit 0.
MixtureModel g_multinomialCumulative{"multinomial2_cumulative", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2,
                                     {-0.6, 0.5, 0.7, 0.3, -1.2, -0.4, 0.2, 0.6, 0.0}, {}, nullptr, {}};
// Two truncated normal regressions over the normal mixture's rows held inside the window
// [-2, 3], at the normal mixture's parameters.
MixtureModel g_truncatedNormal{
    "truncated_normal2", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3}, {}, nullptr, {},
    0.0, -2.0, 3.0};
// Two truncated exponential regressions on the log link over the gamma mixture's rows
// held inside [0.2, 12], each row weighted by its generating shape (2 or 3.5), which
// makes each component the gamma of that shape restricted to the window: its mass from
// the incomplete gamma function. Log means 0.5 + 0.3x and 1.5 - 0.4x, mixing logit 0.
MixtureModel g_truncatedGamma{
    "truncated_gamma2", DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 0.0}, {}, nullptr, {},
    0.0, 0.2, 12.0};
// Two beta regressions on the logit link over the normal mixture's responses mapped
// into (0, 1) by the logistic of y / 2, at half the normal mixture's generating
// parameters; precisions 5 and 8, mixing logit 0.3.
MixtureModel g_beta{"beta2", DIST_BETA, LINK_LOGIT, 2, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}, {}, nullptr, {}};
// The same beta regressions on the probit link over the same rows, at predictors of
// about the same means (the probit of a mean is near 0.6 times its logit).
MixtureModel g_betaProbit{"beta2_probit", DIST_BETA, LINK_PROBIT, 2, {0.3, 0.6, -0.3, -0.3, 5.0, 8.0, 0.3}, {}, nullptr, {}};
// Two normal regressions on the log link over the gamma mixture's rows, at its
// generating means; variances 1.5 and 6, mixing logit 0.
MixtureModel g_normalLog{"normal2_log", DIST_NORMAL, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 1.5, 6.0, 0.0}, {}, nullptr, {}};
// The normal mixture whose mixing probabilities have a model of x: the normal mixture's
// parameters, then the logit 0.3 + 0.5x.
MixtureModel g_normalMixing{"normal2_mixing_model", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3, 0.5},
                            {}, nullptr, {}, 0.0, MISSING_DOT, MISSING_DOT, "x"};
// Single regressions (K = 1, no mixing): normal over the normal mixture's rows (1 + 2x,
// variance 1), Poisson on the log link over the Poisson mixture's rows (e^(1.2 - 0.1x)),
// gamma on the log link over the gamma mixture's rows (e^(1 - 0.1x), shape 1.5).
MixtureModel g_normal1{"normal1", DIST_NORMAL, LINK_IDENTITY, 1, {1.0, 2.0, 1.0}, {}, nullptr, {}};
MixtureModel g_poisson1{"poisson1", DIST_POISSON, LINK_LOG, 1, {1.2, -0.1}, {}, nullptr, {}};
MixtureModel g_gamma1{"gamma1", DIST_GAMMA, LINK_LOG, 1, {1.0, -0.1, 1.5}, {}, nullptr, {}};
// Two Poisson regressions on the log link over the Poisson mixture's rows with the log of
// an exposure as their offset (log(0.5) to log(2.1) in turn): log means 0.2 + 0.3x + o and
// 1.8 - 0.2x + o, mixing logit 0.
MixtureModel g_poissonOffset{"poisson2_offset", DIST_POISSON, LINK_LOG, 2, {0.2, 0.3, 1.8, -0.2, 0.0}, {}, nullptr, {},
                             0.0, MISSING_DOT, MISSING_DOT, nullptr, "o"};
// The normal mixture with the component of every other row given (the one that drew it:
// 1 for two rows in three, 2 for the third), the others' left to the mixture.
MixtureModel g_normalKnown{"normal2_half_known", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3},
                           {}, nullptr, {}, 0.0, MISSING_DOT, MISSING_DOT, nullptr, nullptr, 0.0, "c"};
// A zero-inflated Poisson regression over the Poisson mixture's rows: a point mass at 0,
// then the log mean 1.2 - 0.1x; the point mass's logit -1.
MixtureModel g_zeroInflated{"zip2", DIST_POISSON, LINK_LOG, 1, {1.2, -0.1, -1.0}, {}, nullptr, {},
                            0.0, MISSING_DOT, MISSING_DOT, nullptr, nullptr, 0.0, nullptr, 0.0};
// Three normal components of means alone (y ~ 1) over the normal mixture's rows: means
// -1, 1 and 3, variances 1, mixing logits 0 (the row kernel's pass).
MixtureModel g_normalMeans{"normal3_means", DIST_NORMAL, LINK_IDENTITY, 3, {-1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 0.0, 0.0},
                           {}, nullptr, {}, 0.0, MISSING_DOT, MISSING_DOT, nullptr, nullptr, 0.0, nullptr, MISSING_DOT, ""};
// Two lognormal regressions over the gamma mixture's rows: log-scale means 0.2 + 0.3x and
// 1.2 - 0.4x, log-scale variances 0.3 and 0.6, mixing logit 0.
MixtureModel g_lognormal{"lognormal2", DIST_LOGNORMAL, LINK_IDENTITY, 2, {0.2, 0.3, 1.2, -0.4, 0.3, 0.6, 0.0}, {}, nullptr, {}};
// Two Weibull regressions on the log link over the gamma mixture's rows: scales
// e^(0.5 + 0.3x) and e^(1.5 - 0.4x), phi (the inverse shape) 0.5 and 0.3, mixing logit 0.
MixtureModel g_weibull{"weibull2", DIST_WEIBULL, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 0.5, 0.3, 0.0}, {}, nullptr, {}};
// Two folded normal regressions over the magnitudes of the normal mixture's responses, at
// the normal mixture's parameters.
MixtureModel g_foldedNormal{
    "folded_normal2", DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.3}, {}, nullptr, {}};
// Two Dirichlet-multinomial regressions over the category rows, at the multinomial
// mixture's predictors, precisions 4 and 9.
MixtureModel g_dirichletMultinomial{"dirichlet_multinomial2", DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 2,
                                    {0.4, -0.6, -0.3, 0.5, -0.5, 0.8, 0.3, 0.0, 4.0, 9.0, 0.0}, {}, nullptr, {}};
// The binomial cluster model over the first category's count of the category rows out of
// their trials: the shared regression -0.4 + 0.7x, mixing logit 0.4.
MixtureModel g_binomialCluster{"binomial_cluster", DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, {-0.4, 0.7, 0.4}, {}, nullptr, {}};
// The multinomial cluster model of the three categories of the category rows: the shared
// regression -0.4 + 0.7x, mixing logits 0.3 and -0.2.
MixtureModel g_multinomialCluster{
    "multinomial_cluster3", DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 3, {-0.4, 0.7, 0.3, -0.2}, {}, nullptr, {}};
// Two binomial regressions on the logit link over rows of 1 to 6 trials (the first
// category's count of the category mixture's rows, mixrows::makeCategoryMixture): logits
// -1 - 0.5x and 0.8x, mixing logit 0.
MixtureModel g_binomialTrials{
    "binomial2_trials", DIST_BINOMIAL, LINK_LOGIT, 2, {-1.0, -0.5, 0.0, 0.8, 0.0}, {}, nullptr, {}};
MixtureModel* const g_models[] = {&g_binomialTrials, &g_normalMeans,&g_normal,         &g_poisson,         &g_poissonIdentity, &g_gamma,
                                  &g_probit,         &g_gammaReciprocal, &g_t,               &g_truncatedNormal,
                                  &g_truncatedGamma, &g_beta,            &g_normalLog,       &g_normal1,
                                  &g_poisson1,       &g_gamma1,          &g_multinomial,     &g_normalMixing,
                                  &g_betaProbit,     &g_multinomialCumulative, &g_poissonOffset,
                                  &g_poissonSqrt,    &g_normalKnown,     &g_zeroInflated,
                                  &g_lognormal,      &g_weibull,         &g_foldedNormal,
                                  &g_dirichletMultinomial, &g_binomialCluster, &g_multinomialCluster};

Journal* g_parent = nullptr;
std::vector<double> g_referenceRows;  // (y, 1, x, 1) per row of the normal mixture
const double kReferenceTheta[7] = {1.0, 2.0, 0.0, -1.0, -1.0, 0.0, 0.3};

// Best wall and CPU nanoseconds per row of each (benchmark, workers), for the summary.
// On a loaded machine a worker may wait for a core: its CPU time still tells what a row
// costs, and that it does not grow with the workers.
std::map<std::pair<std::string, int>, double> g_bestNsPerRow;
std::map<std::pair<std::string, int>, double> g_bestCpuNsPerRow;
std::map<std::string, double> g_objectives;

// The model's instance with `workers` workers holding all the rows, made on first use.
// Every other instance's workers are stopped, so that idle threads take no part.
EngineInstance* instanceWith(MixtureModel& model, int workers)
{
    for (MixtureModel* m : g_models)
        for (auto& [count, other] : m->instances)
            if (other && (m != &model || count != workers)) engStopWorkers(other->state);
    EngineInstance*& instance = model.instances[workers];
    if (!instance) {
        FitVector* fit = mixrows::loadMixture(&instance, model.source, g_parent, workers, BLOCK_ROWS, model.dist,
                                              model.link, model.K, model.mixingEffects, LINK_LOGIT, model.offset,
                                              model.linkPower, model.componentVariable, model.effects, OPT_NO_STANDARDIZE,
                                              engIsMissing(model.pointMass) ? nullptr : &model.pointMass);
        if (!fit) {
            if (instance) engDestroyInstance(&instance);
            return nullptr;
        }
        std::copy(model.theta.begin(), model.theta.end(), fit->values);
        for (ModelRecord* m = instance->state->modelsHead; m; m = m->next) {
            m->spec.tDf = model.tDf;
            m->spec.truncLower = model.truncLower;
            m->spec.truncUpper = model.truncUpper;
        }
    }
    return instance;
}

// Per-row counters of a run of passes over ROWS rows on `workers` threads.
void setRowCounters(benchmark::State& state, int workers, double cpuSeconds, uint64_t allocations)
{
    const double passes = static_cast<double>(state.iterations());
    const double rows = passes * static_cast<double>(ROWS);
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.counters["allocs_per_pass"] = static_cast<double>(allocations) / passes;
    state.counters["cpu_ns_per_row"] = cpuSeconds * 1e9 / rows;
    state.counters["ns_per_row"] = benchmark::Counter(rows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_row_worker"] =
        benchmark::Counter(rows / workers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The pass with the generic builds of the variant functions forced, for the length of
// the benchmark.
class GenericBuilds {
public:
    explicit GenericBuilds(bool forced) : forced_(forced), previous_(forced ? engSetProcessorFeatures(ENG_CPU_SSE2) : 0) {}
    ~GenericBuilds()
    {
        if (forced_) engSetProcessorFeatures(previous_);
    }

private:
    bool forced_;
    uint32_t previous_;
};

void passBenchmark(benchmark::State& state, MixtureModel* model, uint32_t kind, bool generic)
{
    const GenericBuilds builds(generic);
    const int workers = static_cast<int>(state.range(0));
    EngineInstance* instance = instanceWith(*model, workers);
    if (!instance) {
        state.SkipWithError("the rows could not be loaded");
        return;
    }
    uint64_t allocations = 0;
    const double cpuBefore = benchtime::processCpuSeconds();
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        if (engRunTask(instance, kind) != 0) {
            state.SkipWithError("the pass failed");
            return;
        }
        allocations += g_allocations.load() - before;
    }
    setRowCounters(state, workers, benchtime::processCpuSeconds() - cpuBefore, allocations);
    g_objectives[model->name] = instance->state->fitVector->objective;
}

// The engine's own predicted moments behind another address: a Pearson pass on them
// takes every row the ordinary way, one at a time.
Status momentsRowByRow(WorkerContext* w, double* responses, double* means, double* covariance)
{
    return scrPredictMoments(w, responses, means, covariance);
}

// A likelihood pass that leaves out the per-pass preparation: every row the general
// way, one at a time.
void noPreparation(WorkerContext*) {}

// A pass of the kind with every row taken the ordinary way: the Pearson pass on the
// moments behind another address, a likelihood pass without its preparation.
void rowByRow(benchmark::State& state, MixtureModel* model, uint32_t kind)
{
    TaskKernels kernels = engTaskKernels();
    if (kind == TASK_PEARSON) kernels.predictMoments = momentsRowByRow;
    else kernels.preparePass = noPreparation;
    engSetTaskKernels(&kernels);
    passBenchmark(state, model, kind, false);
    engSetTaskKernels(nullptr);
}

// The team's reference scalar pass over the normal mixture's rows.
void BM_ReferencePass(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    for (MixtureModel* m : g_models)
        for (auto& [count, other] : m->instances)
            if (other) engStopWorkers(other->state);
    uint64_t allocations = 0;
    double objective = 0.0;
    const double cpuBefore = benchtime::processCpuSeconds();
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        objective = refpass::pass(g_referenceRows, static_cast<size_t>(ROWS), threads, kReferenceTheta);
        allocations += g_allocations.load() - before;
    }
    benchmark::DoNotOptimize(objective);
    setRowCounters(state, threads, benchtime::processCpuSeconds() - cpuBefore, allocations);
    g_objectives["reference"] = objective;
}

void workerCounts(benchmark::internal::Benchmark* b)
{
    for (int w : {1, 2, 4}) b->Arg(w);
    b->UseRealTime()->Unit(benchmark::kMillisecond)->ArgName("workers");
}

const char* passName(uint32_t kind)
{
    switch (kind) {
    case TASK_OBJECTIVE: return "Objective";
    case TASK_GRADIENT: return "Gradient";
    case TASK_PEARSON: return "Pearson";
    default: return "Hessian";
    }
}

// The model's pass of the kind in runs, in runs on the generic builds, and row by row.
void registerThreeWays(MixtureModel* model, uint32_t kind)
{
    const std::string pass = std::string("BM_") + passName(kind) + "Pass", name = model->name;
    benchmark::RegisterBenchmark((pass + "/" + name).c_str(), passBenchmark, model, kind, false)->Apply(workerCounts);
    benchmark::RegisterBenchmark((pass + "Generic/" + name).c_str(), passBenchmark, model, kind, true)
        ->Apply(workerCounts);
    benchmark::RegisterBenchmark((pass + "RowByRow/" + name).c_str(), rowByRow, model, kind)->Apply(workerCounts);
}

// The passes of both models; the Hessian pass only where one pass of it succeeds.
void registerPasses()
{
    for (MixtureModel* model : {&g_normal, &g_normalMeans, &g_poisson}) {
        std::vector<uint32_t> kinds = {TASK_OBJECTIVE, TASK_GRADIENT};
        EngineInstance* probe = instanceWith(*model, 1);
        if (probe && engRunTask(probe, TASK_HESSIAN) == 0) kinds.push_back(TASK_HESSIAN);
        for (uint32_t kind : kinds) {
            const std::string name = std::string("BM_") + passName(kind) + "Pass/" + model->name;
            benchmark::RegisterBenchmark(name.c_str(), passBenchmark, model, kind, false)->Apply(workerCounts);
        }
    }
    // The normal mixture's gradient pass once more on the generic builds.
    benchmark::RegisterBenchmark("BM_GradientPassGeneric/normal2", passBenchmark, &g_normal, TASK_GRADIENT, true)
        ->Apply(workerCounts);
    // The gamma mixture's gradient pass on both builds.
    benchmark::RegisterBenchmark("BM_GradientPass/gamma2", passBenchmark, &g_gamma, TASK_GRADIENT, false)->Apply(workerCounts);
    benchmark::RegisterBenchmark("BM_GradientPassGeneric/gamma2", passBenchmark, &g_gamma, TASK_GRADIENT, true)
        ->Apply(workerCounts);
    // The t mixture's gradient pass on both builds, and row by row (the pass left
    // unprepared, so that every row goes the general way).
    benchmark::RegisterBenchmark("BM_GradientPass/t2", passBenchmark, &g_t, TASK_GRADIENT, false)->Apply(workerCounts);
    benchmark::RegisterBenchmark("BM_GradientPassGeneric/t2", passBenchmark, &g_t, TASK_GRADIENT, true)
        ->Apply(workerCounts);
    benchmark::RegisterBenchmark("BM_GradientPassRowByRow/t2", rowByRow, &g_t, TASK_GRADIENT)->Apply(workerCounts);
    // The multinomial mixtures' gradient passes on both builds, and row by row.
    registerThreeWays(&g_multinomial, TASK_GRADIENT);
    registerThreeWays(&g_multinomialCumulative, TASK_GRADIENT);
    // The beta mixture on the probit link on both builds, and row by row.
    registerThreeWays(&g_betaProbit, TASK_GRADIENT);
    // The normal mixture with a model of its mixing probabilities, its gradient and
    // Hessian passes in both builds and row by row.
    registerThreeWays(&g_normalMixing, TASK_GRADIENT);
    registerThreeWays(&g_normalMixing, TASK_HESSIAN);
    // The normal, gamma, probit, t, beta, truncated normal, lognormal, Weibull, folded
    // normal, three-category multinomial (on both logits) and Dirichlet-multinomial
    // mixtures' and both cluster models' Pearson passes in runs, in runs on the generic
    // builds, and row by row.
    for (MixtureModel* model : {&g_normal, &g_gamma, &g_probit, &g_t, &g_beta, &g_truncatedNormal, &g_lognormal,
                                &g_weibull, &g_foldedNormal, &g_multinomial, &g_multinomialCumulative,
                                &g_dirichletMultinomial, &g_binomialCluster, &g_multinomialCluster})
        registerThreeWays(model, TASK_PEARSON);
    // The Poisson regressions on the identity link and the binary ones on the probit
    // link, in both builds.
    for (MixtureModel* model : {&g_poissonIdentity, &g_probit}) {
        for (const bool generic : {false, true}) {
            const std::string name = std::string(generic ? "BM_GradientPassGeneric/" : "BM_GradientPass/") + model->name;
            benchmark::RegisterBenchmark(name.c_str(), passBenchmark, model, TASK_GRADIENT, generic)->Apply(workerCounts);
        }
    }
    // The gamma regressions on the reciprocal link in both builds, and row by row.
    for (const bool generic : {false, true}) {
        const std::string name = std::string(generic ? "BM_GradientPassGeneric/" : "BM_GradientPass/") +
                                 g_gammaReciprocal.name;
        benchmark::RegisterBenchmark(name.c_str(), passBenchmark, &g_gammaReciprocal, TASK_GRADIENT, generic)
            ->Apply(workerCounts);
    }
    benchmark::RegisterBenchmark("BM_GradientPassRowByRow/gamma2_reciprocal", rowByRow, &g_gammaReciprocal,
                                 TASK_GRADIENT)
        ->Apply(workerCounts);
    // The truncated normal and truncated gamma mixtures', the normal regressions' on the
    // log link and the single regressions' gradient passes, and the single normal
    // regression's Hessian pass, in both builds and row by row.
    for (MixtureModel* model : {&g_truncatedNormal, &g_truncatedGamma, &g_normalLog, &g_normal1, &g_poisson1, &g_gamma1})
        registerThreeWays(model, TASK_GRADIENT);
    registerThreeWays(&g_normal1, TASK_HESSIAN);
    // The Poisson mixture with an exposure's offset in both builds and row by row.
    registerThreeWays(&g_poissonOffset, TASK_GRADIENT);
    // The Poisson mixture on the square-root link in both builds and row by row.
    registerThreeWays(&g_poissonSqrt, TASK_GRADIENT);
    // The normal mixture with half its rows' components known, the same three ways.
    registerThreeWays(&g_normalKnown, TASK_GRADIENT);
    // The zero-inflated Poisson regression in both builds and row by row.
    registerThreeWays(&g_zeroInflated, TASK_GRADIENT);
    // The binomial regressions with trials in both builds and row by row.
    registerThreeWays(&g_binomialTrials, TASK_GRADIENT);
    benchmark::RegisterBenchmark("BM_ReferencePass/normal2", BM_ReferencePass)->Apply(workerCounts);
    // A pass of a kind without row work: what starting the workers and waiting for them
    // costs a pass.
    benchmark::RegisterBenchmark("BM_EmptyPass/normal2", passBenchmark, &g_normal, kNoRowWork, false)
        ->Apply(workerCounts)
        ->Unit(benchmark::kMicrosecond);
}

void keepBest(std::map<std::pair<std::string, int>, double>& best, const std::pair<std::string, int>& key, double ns)
{
    auto [it, fresh] = best.try_emplace(key, ns);
    if (!fresh && ns < it->second) it->second = ns;
}

// Keeps the best wall and CPU time per row of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name;
            const int workers = std::stoi(run.run_name.args.substr(run.run_name.args.find(':') + 1));
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double ns = seconds * 1e9 / static_cast<double>(ROWS);
            keepBest(g_bestNsPerRow, {name, workers}, ns);
            const auto cpu = run.counters.find("cpu_ns_per_row");
            if (cpu != run.counters.end()) keepBest(g_bestCpuNsPerRow, {name, workers}, cpu->second.value);
        }
    }
};

double best(const std::map<std::pair<std::string, int>, double>& times, const std::string& name, int workers)
{
    const auto it = times.find({name, workers});
    return it == times.end() ? 0.0 : it->second;
}

// The best times per row of each benchmark on 1, 2 and 4 workers and their ratio at 1
// and 4 workers, which `ratio` names.
void printTimes(const char* title, const char* ratio, const std::map<std::pair<std::string, int>, double>& times)
{
    std::printf("\nbest %s nanoseconds per row over %lld rows (1 / 2 / 4 workers), %s:\n", title,
                static_cast<long long>(ROWS), ratio);
    std::string previous;
    for (const auto& [key, ns] : times) {
        if (key.first == previous) continue;
        previous = key.first;
        const double one = best(times, key.first, 1), two = best(times, key.first, 2), four = best(times, key.first, 4);
        std::printf("  %-28s %7.2f %7.2f %7.2f   %.2fx\n", key.first.c_str(), one, two, four, four > 0 ? one / four : 0.0);
    }
    const double reference = best(times, "BM_ReferencePass/normal2", 1);
    for (const char* pass : {"BM_GradientPass/normal2", "BM_GradientPassGeneric/normal2", "BM_GradientPass/normal3_means",
                             "BM_GradientPass/poisson2_offset", "BM_GradientPass/binomial2_trials"}) {
        const double engine = best(times, pass, 1);
        if (engine > 0 && reference > 0)
            std::printf("%s against the reference on 1 worker: %.2fx the %s time per row\n", pass, engine / reference,
                        title);
    }
}

// The pass without row work is timed per pass: what its start and its end cost.
void printEmptyPass()
{
    const char* name = "BM_EmptyPass/normal2";
    const double perPass = static_cast<double>(ROWS) * 1e-3;  // nanoseconds per row to microseconds per pass
    std::printf("\nbest wall microseconds of a pass without row work (1 / 2 / 4 workers): %.1f %.1f %.1f\n",
                best(g_bestNsPerRow, name, 1) * perPass, best(g_bestNsPerRow, name, 2) * perPass,
                best(g_bestNsPerRow, name, 4) * perPass);
}

void printSummary()
{
    printEmptyPass();
    printTimes("wall", "speed of 4 against 1", g_bestNsPerRow);
    // CPU time of all threads per row: 1.00 when 4 workers spend what 1 spends on a row,
    // and then, given 4 free cores, run 4 times as fast.
    printTimes("CPU", "CPU time of 1 against 4", g_bestCpuNsPerRow);
    for (const auto& [name, objective] : g_objectives) std::printf("objective of %s: %.6f\n", name.c_str(), objective);
}

// Writes the model's rows to a CSV file and opens a data source over it.
// The data with every response held inside [lower, upper].
mixrows::MixtureData clamped(mixrows::MixtureData data, double lower, double upper)
{
    for (double& y : data.y) y = std::clamp(y, lower, upper);
    return data;
}

// The data with the log of an exposure as each row's offset, log(0.5) to log(2.1) in turn.
mixrows::MixtureData withExposures(mixrows::MixtureData data)
{
    for (int64_t i = 0; i < data.count(); ++i) data.o.push_back(std::log(0.5 + 0.4 * static_cast<double>(i % 5)));
    return data;
}

// The gamma mixture's data weighted by the shape of the regression that made each row
// (2 and 3.5 in turn).
mixrows::MixtureData shapeWeighted(mixrows::MixtureData data)
{
    data.w.clear();
    for (int64_t i = 0; i < data.count(); ++i) data.w.push_back(i % 2 ? 3.5 : 2.0);
    return data;
}

bool openModelData(MixtureModel& model, const mixrows::MixtureData& data)
{
    model.csvPath = "/tmp/varnix_task_bench_" + std::to_string(getpid()) + "_" + model.name + ".csv";
    mixrows::writeCsv(data, model.csvPath);
    model.source = mixrows::openSource(model.csvPath, !data.w.empty());
    return model.source != nullptr;
}

// The data as a CSV file of y, x and the component column c, every other row's empty,
// and a data source over it.
bool openHalfKnownData(MixtureModel& model, const mixrows::MixtureData& data)
{
    model.csvPath = "/tmp/varnix_task_bench_" + std::to_string(getpid()) + "_" + model.name + ".csv";
    FILE* out = std::fopen(model.csvPath.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "y,x,c\n");
    for (int64_t i = 0; i < data.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        if (i % 2) std::fprintf(out, "%.17g,%.17g,\n", data.y[at], data.x[at]);
        else std::fprintf(out, "%.17g,%.17g,%d\n", data.y[at], data.x[at], i % 3 ? 1 : 2);
    }
    std::fclose(out);
    model.source = mixrows::openSource(model.csvPath);
    return model.source != nullptr;
}

// The category rows as a CSV file of a binomial response y (the first category's count),
// its trials n (the row's total) and x, and a data source over it.
bool openTrialsData(MixtureModel& model, const mixrows::CategoryData& data)
{
    model.csvPath = "/tmp/varnix_task_bench_" + std::to_string(getpid()) + "_" + model.name + ".csv";
    FILE* out = std::fopen(model.csvPath.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "y,n,x\n");
    for (int64_t i = 0; i < data.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        std::fprintf(out, "%.17g,%.17g,%.17g\n", data.y1[at], data.y1[at] + data.y2[at] + data.y3[at], data.x[at]);
    }
    std::fclose(out);
    mh::DataSourceSpec spec;
    spec.path = model.csvPath;
    spec.responses = {"y"};
    spec.trials = "n";
    model.source = mh::openDataSource(spec);
    return model.source != nullptr;
}

void closeModelData(MixtureModel& model)
{
    for (auto& [workers, instance] : model.instances)
        if (instance) engDestroyInstance(&instance);
    if (model.source) mh::closeDataSource(model.source);
    std::remove(model.csvPath.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    engSetKernel(mh::kernel());
    g_parent = mh::createJournal("bench", mh::Echo::None);
    const mixrows::MixtureData normal = mixrows::makeNormalMixture(ROWS);
    g_referenceRows.reserve(4 * static_cast<size_t>(ROWS));
    for (int64_t i = 0; i < ROWS; ++i)
        g_referenceRows.insert(g_referenceRows.end(), {normal.y[static_cast<size_t>(i)], 1.0, normal.x[static_cast<size_t>(i)], 1.0});
    const mixrows::MixtureData counts = mixrows::makePoissonMixture(ROWS);
    const mixrows::MixtureData gammas = mixrows::makeGammaMixture(ROWS);
    mixrows::MixtureData betas = normal;
    for (double& y : betas.y) y = 1.0 / (1.0 + std::exp(-0.5 * y));
    mixrows::MixtureData magnitudes = normal;
    for (double& y : magnitudes.y) y = std::fabs(y);
    if (!openModelData(g_normal, normal) || !openModelData(g_normalMeans, normal) || !openModelData(g_poisson, counts) || !openModelData(g_poissonIdentity, counts) ||
        !openModelData(g_gamma, gammas) || !openModelData(g_gammaReciprocal, gammas) ||
        !openModelData(g_probit, mixrows::makeProbitMixture(ROWS)) || !openModelData(g_t, normal) ||
        !openModelData(g_truncatedNormal, clamped(normal, -2.0, 3.0)) ||
        !openModelData(g_truncatedGamma, shapeWeighted(clamped(gammas, 0.2, 12.0))) ||
        !openModelData(g_beta, betas) || !openModelData(g_betaProbit, betas) || !openModelData(g_normalLog, gammas) || !openModelData(g_normal1, normal) ||
        !openModelData(g_poisson1, counts) || !openModelData(g_gamma1, gammas) ||
        !openModelData(g_normalMixing, normal) || !openModelData(g_poissonOffset, withExposures(counts)) ||
        !openModelData(g_poissonSqrt, counts) || !openHalfKnownData(g_normalKnown, normal) ||
        !openModelData(g_zeroInflated, counts) || !openModelData(g_lognormal, gammas) ||
        !openModelData(g_weibull, gammas) || !openModelData(g_foldedNormal, magnitudes)) {
        std::fprintf(stderr, "the data sources could not be opened\n");
        return 1;
    }
    const mixrows::CategoryData categories = mixrows::makeCategoryMixture(ROWS);
    if (!openTrialsData(g_binomialTrials, categories) || !openTrialsData(g_binomialCluster, categories)) {
        std::fprintf(stderr, "the data sources could not be opened\n");
        return 1;
    }
    for (MixtureModel* model : {&g_multinomial, &g_multinomialCumulative, &g_dirichletMultinomial, &g_multinomialCluster}) {
        model->csvPath = "/tmp/varnix_task_bench_" + std::to_string(getpid()) + "_" + model->name + ".csv";
        model->source = mixrows::openCategorySource(categories, model->csvPath);
        if (!model->source) {
            std::fprintf(stderr, "the data sources could not be opened\n");
            return 1;
        }
    }

    benchmark::Initialize(&argc, argv);
    installAllocationCounter();
    registerPasses();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary();

    for (MixtureModel* model : g_models) closeModelData(*model);
    g_parent->release(g_parent);
    benchmark::Shutdown();
    return 0;
}
