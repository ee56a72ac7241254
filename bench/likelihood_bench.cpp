// Cost of the mixture log likelihood of one row on one worker, in the objective and the
// gradient pass: a two-component normal regression (intercept and slope, own
// variances) with mixing by a logit intercept, over rows that vary the response and the
// slope's design value. Reports nanoseconds per row.
//
// Then the team's reference scalar loop over 100,000 rows of that model on this thread
// (no thread started), and beside it the row kernel's gradient pass (BM_Kernel*) and
// Pearson pass (BM_Pearson*) over the same number of rows of several families, in store
// blocks as a worker takes them: the ratios of their CPU times per row are what the
// kernel costs against the reference, free of the task engine's share. And on 1, 2 and
// 4 threads over 1,000,000 rows beside the reference on as many (BM_Threaded*, wall
// time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/process_time.h"
#include "bench/reference_pass.h"
#include "common/processor_variants.h"
#include "engine/distributions.h"
#include "engine/task_steps.h"
#include "engine/tasks.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"
#include "tests/support/mixture_rows.h"

namespace {

void rowCase(benchmark::State& bench, int32_t task)
{
    constexpr int32_t K = 2, P = 2 * 2 + 2 + 1;  // means, variances, mixing intercept
    liktest::WorkerFixture f(K, P, K);
    ModelRecord model = liktest::makeModel(DIST_NORMAL, LINK_IDENTITY);
    DesignInfo design{};
    design.responseCount = 1;
    model.spec.design = &design;
    model.hasScale = 1;
    model.meanParams = 2;
    model.currentComponents = K;
    f.tolerances.logZero = TOL_LOG_ZERO;
    f.tolerances.optimizerTolerance = TOL_DEFAULT;
    f.state.modelsHead = &model;
    f.state.responseCount = 1;
    std::vector<double> logDensity(K), logJoint(K), relWeight(K), componentLogLik(K), gradient(P), scales(3 * K);
    double row[2] = {0.0, 1.0};  // response, slope's design value
    double x[2] = {1.0, 0.0};
    uint8_t valid = 1;
    f.worker.response = &row[0];
    f.worker.valid = &valid;
    f.worker.task = task;
    f.workspace.logDensity = logDensity.data();
    f.workspace.logJoint = logJoint.data();
    f.workspace.relWeight = relWeight.data();
    f.workspace.componentLogLik = componentLogLik.data();
    f.workspace.gradient = gradient.data();
    const double parameters[P] = {-1.0, 0.5, 2.0, -0.3, 1.0, 2.0, 0.4};
    for (int32_t i = 0; i < P; ++i) f.parameters[i] = parameters[i];
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = f.blocks[k];
        b.model = &model;
        b.worker = &f.worker;
        b.x = x;
        b.meanParams = 2;
        b.component = k;
        b.blockNumber = k;
        b.meanOffset = 2 * k;
        b.scaleOffset = 2 * K + k;
        b.scaleScratch = &scales[3 * k];
    }
    double y = -2.0;
    for (auto _ : bench) {
        row[0] = y;
        x[1] = 0.1 * y;
        benchmark::DoNotOptimize(likObservationLogLikelihood(&f.worker));
        y = y < 3.0 ? y + 0.125 : -2.0;
    }
    benchmark::DoNotOptimize(f.workspace.objective);
    bench.SetItemsProcessed(bench.iterations());
}

void BM_RowObjective(benchmark::State& bench)
{
    rowCase(bench, TASK_OBJECTIVE);
}

void BM_RowGradient(benchmark::State& bench)
{
    rowCase(bench, TASK_GRADIENT);
}

BENCHMARK(BM_RowObjective);
BENCHMARK(BM_RowGradient);

// A stored row of the kernel's cases: response, weight, frequency, trials, intercept, x,
// validity mark.
struct FamilyRow {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};

// FULL_BUILD: the row kernel over the stored rows; PACKED_ROWS: over the rows packed into
// the slots it reads; GENERAL_PATH: each row on its own.
enum RunBuild : int64_t { FULL_BUILD = 1, GENERAL_PATH = 2, PACKED_ROWS = 3 };

constexpr int64_t RUN_ROWS = 100000;
// The rows' (y, x) of the shared two-regression mixture.
const mixrows::MixtureData& runData()
{
    static const mixrows::MixtureData data = mixrows::makeNormalMixture(RUN_ROWS);
    return data;
}

// The reference's rows, (y, 1, x, 1) each, and its parameters.
std::vector<double> referenceRows(const mixrows::MixtureData& data)
{
    std::vector<double> rows;
    for (size_t i = 0; i < data.y.size(); ++i) rows.insert(rows.end(), {data.y[i], 1.0, data.x[i], 1.0});
    return rows;
}
constexpr double REFERENCE_THETA[7] = {1.0, 2.0, 0.0, -1.0, -1.0, 0.0, 0.3};

// The reference loop over the same rows on this thread.
void BM_RunGradientReference(benchmark::State& bench)
{
    const std::vector<double> rows = referenceRows(runData());
    refpass::Acc sums;
    for (auto _ : bench) {
        refpass::work(rows.data(), static_cast<size_t>(RUN_ROWS), REFERENCE_THETA, sums);
        benchmark::DoNotOptimize(sums);
    }
    bench.SetItemsProcessed(bench.iterations() * RUN_ROWS);
}

// The row kernel over blocks of stored rows (likelihood/block_kernel.h) in the gradient
// pass, over the same 100,000 rows in store blocks of 4096, beside the reference loop
// above: a K-component model of one family, its predictor the design (1, x) or the
// intercept alone, with constant mixing or a mixing covariate (the mixing probabilities'
// logits on the design (1, x) as well). With GENERAL_PATH every row is evaluated on its
// own, the way a pass whose rows the kernel does not take goes. A Pearson pass
// (TASK_PEARSON) takes the rows in the block walk (likBlockPearsonRuns) or each on its
// own (engPearsonTerm).
struct KernelCase {
    uint32_t dist;
    int32_t K;
    bool interceptAlone;
    uint32_t task = TASK_GRADIENT;  // or TASK_HESSIAN: the gradient and the packed Hessian; or TASK_PEARSON
    bool mixingCovariate = false;
    bool constants = false;  // the log densities' parameter-free terms, as a mixture's passes take them
};

// The rows of a case: the shared mixture's (y, x), or counts for the other families.
std::vector<FamilyRow> kernelRows(const KernelCase& c, const mixrows::MixtureData& data)
{
    const bool normal = c.dist == DIST_NORMAL;
    const auto count = static_cast<int64_t>(data.y.size());
    std::vector<FamilyRow> rows(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const double x = data.x[static_cast<size_t>(i)];
        const double y = normal ? data.y[static_cast<size_t>(i)]
                                : static_cast<double>((i * 7) % (c.dist == DIST_POISSON ? 9 : 5));
        rows[static_cast<size_t>(i)] = {y, 1.0, 1.0, 4.0, 1.0, x, {1, 0, 0, 0, 0, 0, 0, 0}};
    }
    return rows;
}

// One worker prepared for a case's pass over FamilyRow rows, as the engine's worker is
// for its share of them: the model (and the probability model of a mixing covariate),
// the parameters, the arrays of its workspace.
class KernelWorker {
public:
    explicit KernelWorker(const KernelCase& c)
        : normal_(c.dist == DIST_NORMAL),
          perComponent_((c.interceptAlone ? 1 : 2) + (normal_ ? 1 : 0)),
          perLogit_(c.mixingCovariate ? 2 : 1),
          P_(c.K * perComponent_ + (c.K - 1) * perLogit_),
          f_(c.K, P_, c.K),
          model_(liktest::makeModel(c.dist, normal_ ? LINK_IDENTITY : c.dist == DIST_POISSON ? LINK_LOG : LINK_LOGIT)),
          probability_(liktest::makeModel(DIST_BINARY, LINK_LOGIT, 2)),
          arrays_(7 * static_cast<size_t>(c.K)),
          gradient_(static_cast<size_t>(P_)),
          scales_(3 * static_cast<size_t>(c.K)),
          hessian_(static_cast<size_t>(numPackedSize(P_))),
          momentScratch_(8),
          categoryScratch_(16)
    {
        const int32_t K = c.K;
        model_.hasScale = normal_ ? 1 : 0;
        model_.canonicalLink = normal_ ? 0 : 1;
        model_.meanParams = c.interceptAlone ? 1 : 2;
        model_.currentComponents = K;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_.data();
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += K;
        }
        ws.gradient = gradient_.data();
        // A Hessian pass's matrix, and the descriptors that name its parameters: each
        // component's coefficients and scale, then the mixing logits.
        for (int32_t p = 0; p < K * perComponent_; ++p) {
            const int32_t k = p / perComponent_, j = p % perComponent_;
            descriptors_.push_back(normal_ && j == perComponent_ - 1 ? parameterDescriptor(k, -1, PARM_SCALE)
                                                                     : parameterDescriptor(k, j, PARM_MEAN));
        }
        for (int32_t j = 0; j < K - 1; ++j)
            for (int32_t m = 0; m < perLogit_; ++m) descriptors_.push_back(parameterDescriptor(j, m, PARM_MIXING));
        ws.hessian = hessian_.data();
        ws.hessianCapacity = P_;
        ws.parameterInfo = descriptors_.data();
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = sizeof buffer_;
        w.response = &buffer_.y;
        w.trials = c.dist == DIST_BINOMIAL ? &buffer_.n : nullptr;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.task = static_cast<int32_t>(c.task);
        w.withConstants = c.constants ? 1 : 0;
        // A Pearson pass's work areas: the predicted moments' and the observed, mean and variance.
        w.momentScratch = momentScratch_.data();
        w.categoryScratch = categoryScratch_.data();
        for (int32_t k = 0; k < K; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, model_.meanParams, k, 0, k, k * perComponent_);
            b.modelIndex = 0;
            b.identityKind6 = c.interceptAlone ? 1 : 0;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(k)];
            double* theta = f_.parameters.get() + k * perComponent_;
            theta[0] = normal_ ? -1.0 + 1.5 * k : 0.3 + 0.2 * k;
            if (!c.interceptAlone) theta[1] = normal_ ? 2.0 - 1.5 * k : 0.2 - 0.1 * k;
            if (normal_) {
                b.scaleOffset = k * perComponent_ + perComponent_ - 1;
                theta[perComponent_ - 1] = 1.0 + 0.2 * k;
            }
        }
        for (int32_t k = 0; k < K; ++k) f_.priorMixing[static_cast<size_t>(k)] = 1.0 / K;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
        ws.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
        if (!c.mixingCovariate) return;
        // The probability model of a mixing covariate: logit j = 0.2 - 0.5 j + (0.6 - 0.3 j) x.
        probability_.spec.isProbabilityModel = 1;
        probability_.meanParams = perLogit_;
        probability_.meanOffset = K * perComponent_;
        f_.state.probabilityModel = &probability_;
        f_.state.constantMixing = 0;
        w.probX = &buffer_.one;
        for (int32_t j = 0; j < K - 1; ++j) {
            f_.parameters[static_cast<size_t>(probability_.meanOffset + j * perLogit_)] = 0.2 - 0.5 * j;
            f_.parameters[static_cast<size_t>(probability_.meanOffset + j * perLogit_ + 1)] = 0.6 - 0.3 * j;
        }
    }

    // The packing of the slots that this worker's pass reads in the kernel's runs; false
    // when they do not pack.
    bool packing(LikRunPacking* packing)
    {
        constexpr int64_t width = sizeof(FamilyRow);
        likPreparePass(&f_.worker);
        const bool packs = likPlanBlockRuns(&f_.worker, width, plan_) && likBlockPacking(plan_, packing);
        f_.workspace.passPrepared = 0;
        return packs;
    }

    // Each row copied into the row buffer and evaluated the general way.
    void generalPass(const uint8_t* rows, int64_t count, int64_t width)
    {
        likPreparePass(&f_.worker);
        f_.workspace.plainRows = 0;
        for (int64_t i = 0; i < count; ++i) {
            std::memcpy(&buffer_, rows + i * width, static_cast<size_t>(width));
            likObservationLogLikelihood(&f_.worker);
        }
        f_.workspace.passPrepared = 0;
    }

    // The pass over the rows in store blocks in the kernel's runs, packed under `packing`
    // when it is given: false when a row left the runs.
    bool kernelPass(const uint8_t* rows, int64_t count, int64_t width, const LikRunPacking* packing)
    {
        likPreparePass(&f_.worker);
        bool all = likPlanBlockRuns(&f_.worker, sizeof(FamilyRow), plan_);
        if (packing) likMoveBlockPlan(*packing, plan_);
        for (int64_t r = 0; r < count && all; r += STORE_BLOCK) {
            const int64_t n = std::min(STORE_BLOCK, count - r);
            all = likBlockRuns(&f_.worker, plan_, rows + r * width, n) == n;
        }
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(f_.workspace.objective);
        return all;
    }

    // A Pearson pass over the rows in store blocks, its terms summed in the workspace's
    // part as the worker loop sums them: each row on its own (general) or in the block
    // walk, packed under `packing` when it is given. False when a row left the runs.
    bool pearsonPass(const uint8_t* rows, int64_t count, int64_t width, const LikRunPacking* packing, bool general)
    {
        const TaskKernels kernels = engTaskKernels();
        likPreparePass(&f_.worker);
        double& sum = f_.workspace.pearsonPart;
        sum = 0.0;
        bool all = general || likPlanBlockRuns(&f_.worker, sizeof(FamilyRow), plan_);
        if (packing) likMoveBlockPlan(*packing, plan_);
        for (int64_t r = 0; r < count && all; r += STORE_BLOCK) {
            const int64_t n = std::min(STORE_BLOCK, count - r);
            const uint8_t* at = rows + r * width;
            int64_t taken = 0;
            if (general) {
                for (double term = 0.0; taken < n; ++taken, sum += term) {
                    Status failure = 0;
                    std::memcpy(&buffer_, at + taken * width, static_cast<size_t>(width));
                    if (!engPearsonTerm(&f_.worker, kernels, &term, &failure)) break;
                }
            } else {
                taken = likBlockPearsonRuns(&f_.worker, plan_, at, n);
            }
            all = taken == n;
        }
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(sum);
        return all;
    }

private:
    static constexpr int64_t STORE_BLOCK = 4096;
    bool normal_;
    int32_t perComponent_;
    int32_t perLogit_;
    int32_t P_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    ModelRecord probability_;
    std::vector<double> arrays_, gradient_, scales_, hessian_, momentScratch_, categoryScratch_;
    std::vector<ParameterDescriptor> descriptors_;
    FamilyRow buffer_{};
    alignas(64) uint8_t plan_[TASK_RUN_PLAN_BYTES];
};

// The rows packed once into the slots that the kernel's runs read, as a worker keeps them
// from pass to pass: false when they do not pack.
bool packRows(KernelWorker& worker, const std::vector<FamilyRow>& rows, LikRunPacking* packing,
              std::vector<uint8_t>* packed)
{
    if (!worker.packing(packing)) return false;
    packed->resize(rows.size() * static_cast<size_t>(packing->width));
    const auto* stored = reinterpret_cast<const uint8_t*>(rows.data());
    for (size_t i = 0; i < rows.size(); ++i)
        likPackRow(*packing, stored + i * sizeof(FamilyRow), packed->data() + i * static_cast<size_t>(packing->width));
    return true;
}

void kernelCase(benchmark::State& bench, KernelCase c)
{
    const std::vector<FamilyRow> rows = kernelRows(c, runData());
    auto worker = std::make_unique<KernelWorker>(c);
    const bool general = bench.range(0) == GENERAL_PATH;
    const bool packed = bench.range(0) == PACKED_ROWS;
    const uint8_t* block = reinterpret_cast<const uint8_t*>(rows.data());
    int64_t width = sizeof(FamilyRow);
    std::vector<uint8_t> packedRows;
    LikRunPacking packing;
    if (packed) {
        if (!packRows(*worker, rows, &packing, &packedRows)) {
            bench.SkipWithError("the kernel's rows do not pack");
            return;
        }
        block = packedRows.data();
        width = packing.width;
    }
    const LikRunPacking* packs = packed ? &packing : nullptr;
    for (auto _ : bench) {
        if (c.task == TASK_PEARSON) {
            if (!worker->pearsonPass(block, RUN_ROWS, width, packs, general)) {
                bench.SkipWithError("a row left the Pearson runs");
                break;
            }
        } else if (general) {
            worker->generalPass(block, RUN_ROWS, width);
        } else if (!worker->kernelPass(block, RUN_ROWS, width, packs)) {
            bench.SkipWithError("a row left the kernel's runs");
            break;
        }
    }
    bench.SetItemsProcessed(bench.iterations() * RUN_ROWS);
}

// The kernel's gradient pass on 1, 2 and 4 threads over 1,000,000 rows packed as the
// workers keep them, each thread a worker of its own over its share of the rows (threads
// that live through the benchmark and are started for each pass, as the engine's workers
// are; and, for comparison, threads made for each pass, as the reference makes its
// own), beside the reference on as many threads: wall time; the factor of 4 threads over 1 is the kernel's scaling. A
// sanitized build, which runs the benchmarks only to go through their paths, takes 20,000.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LIKELIHOOD_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LIKELIHOOD_BENCH_SANITIZED 1
#endif
#endif
#ifdef LIKELIHOOD_BENCH_SANITIZED
constexpr int64_t THREAD_ROWS = 20000;
#else
constexpr int64_t THREAD_ROWS = 1000000;
#endif

const mixrows::MixtureData& threadData()
{
    static const mixrows::MixtureData data = mixrows::makeNormalMixture(THREAD_ROWS);
    return data;
}

// Threads that live as long as a benchmark and run one pass each when started, as the
// engine's workers do: a thread made for every pass would pay, in every pass, the faults
// of the fresh stack that the kernel's block columns occupy and the flushes of the
// address space that making and ending a thread cost all the threads of the process.
class PassThreads {
public:
    PassThreads(int32_t threads, std::function<void(int32_t)> pass)
        : pass_(std::move(pass)), start_(threads + 1), end_(threads + 1)
    {
        for (int32_t t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stopping_) return;
                    pass_(t);
                    end_.arrive_and_wait();
                }
            });
    }
    PassThreads(const PassThreads&) = delete;
    PassThreads& operator=(const PassThreads&) = delete;
    ~PassThreads()
    {
        stopping_ = true;
        start_.arrive_and_wait();
        for (std::thread& thread : threads_) thread.join();
    }
    // One pass on every thread; returns when all have ended it.
    void run()
    {
        start_.arrive_and_wait();
        end_.arrive_and_wait();
    }

private:
    std::function<void(int32_t)> pass_;
    std::barrier<> start_, end_;
    bool stopping_ = false;  // written before the start the threads wait for
    std::vector<std::thread> threads_;
};

// The rows of a threaded case and the CPU time all threads spent per row: on a machine
// whose cores are busy with other work a thread waits for a core, so that the wall time
// cannot show the scaling, but the CPU time per row still does (the same on 1 and on 4
// threads when nothing the threads share slows them).
void setThreadedCounters(benchmark::State& bench, double cpuSeconds)
{
    const double rows = static_cast<double>(bench.iterations()) * static_cast<double>(THREAD_ROWS);
    bench.SetItemsProcessed(bench.iterations() * THREAD_ROWS);
    bench.counters["cpu_ns_per_row"] = rows > 0 ? cpuSeconds * 1e9 / rows : 0.0;
}

void threadedKernelCase(benchmark::State& bench, KernelCase c)
{
    const auto threads = static_cast<int32_t>(bench.range(0));
    const std::vector<FamilyRow> rows = kernelRows(c, threadData());
    std::vector<std::unique_ptr<KernelWorker>> workers;
    for (int32_t t = 0; t < threads; ++t) workers.push_back(std::make_unique<KernelWorker>(c));
    LikRunPacking packing;
    std::vector<uint8_t> packed;
    if (!packRows(*workers[0], rows, &packing, &packed)) {
        bench.SkipWithError("the kernel's rows do not pack");
        return;
    }
    // Each thread's flag in a cache line of its own.
    struct alignas(64) Taken {
        bool all = true;
    };
    std::vector<Taken> taken(static_cast<size_t>(threads));
    const auto share = [&](int32_t t) {
        const int64_t from = THREAD_ROWS * t / threads, to = THREAD_ROWS * (t + 1) / threads;
        taken[static_cast<size_t>(t)].all = workers[static_cast<size_t>(t)]->kernelPass(
            packed.data() + from * packing.width, to - from, packing.width, &packing);
    };
    // made_per_pass 1: threads made for each pass and ended with it, for comparison.
    const bool madePerPass = bench.range(1) != 0;
    PassThreads started(madePerPass ? 0 : threads, share);
    const double cpuBefore = benchtime::processCpuSeconds();
    for (auto _ : bench) {
        if (madePerPass) {
            std::vector<std::thread> made;
            for (int32_t t = 0; t < threads; ++t) made.emplace_back(share, t);
            for (std::thread& thread : made) thread.join();
        } else {
            started.run();
        }
        if (std::any_of(taken.begin(), taken.end(), [](const Taken& t) { return !t.all; })) {
            bench.SkipWithError("a row left the kernel's runs");
            break;
        }
    }
    setThreadedCounters(bench, benchtime::processCpuSeconds() - cpuBefore);
}

void BM_ThreadedReference(benchmark::State& bench)
{
    const std::vector<double> rows = referenceRows(threadData());
    const auto threads = static_cast<int>(bench.range(0));
    const double cpuBefore = benchtime::processCpuSeconds();
    for (auto _ : bench)
        benchmark::DoNotOptimize(refpass::pass(rows, static_cast<size_t>(THREAD_ROWS), threads, REFERENCE_THETA));
    setThreadedCounters(bench, benchtime::processCpuSeconds() - cpuBefore);
}

void BM_ThreadedKernelNormalRegressions(benchmark::State& bench)
{
    threadedKernelCase(bench, {DIST_NORMAL, 2, false});
}

void BM_ThreadedKernelNormalMixtureOfMeans(benchmark::State& bench)
{
    threadedKernelCase(bench, {DIST_NORMAL, 3, true});
}

void BM_KernelNormalRegressions(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 2, false});
}

void BM_KernelNormalMixtureOfMeans(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 3, true});
}

// The Hessian pass of the two cases that a fit's Hessian of a normal mixture takes.
void BM_KernelNormalRegressionsHessian(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 2, false, TASK_HESSIAN});
}

void BM_KernelNormalMixtureOfMeansHessian(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 3, true, TASK_HESSIAN});
}

void BM_KernelPoissonRegressions(benchmark::State& bench)
{
    kernelCase(bench, {DIST_POISSON, 2, false});
}

void BM_KernelBinomialRegressions(benchmark::State& bench)
{
    kernelCase(bench, {DIST_BINOMIAL, 2, false});
}

// The Pearson pass per row: the block walk (FULL_BUILD, PACKED_ROWS) against each row on
// its own (GENERAL_PATH).
void BM_PearsonNormalRegressions(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 2, false, TASK_PEARSON});
}

void BM_PearsonNormalMixtureOfMeans(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 3, true, TASK_PEARSON});
}

void BM_PearsonPoissonRegressions(benchmark::State& bench)
{
    kernelCase(bench, {DIST_POISSON, 2, false, TASK_PEARSON});
}

void BM_KernelNormalRegressionsMixingCovariate(benchmark::State& bench)
{
    kernelCase(bench, {DIST_NORMAL, 2, false, TASK_GRADIENT, true});
}

// The binomial's gradient pass with the log of its binomial coefficient, which the passes
// of a fit of several components take.
void BM_KernelBinomialRegressionsWithConstants(benchmark::State& bench)
{
    kernelCase(bench, {DIST_BINOMIAL, 2, false, TASK_GRADIENT, false, true});
}

BENCHMARK(BM_RunGradientReference);
BENCHMARK(BM_KernelNormalRegressions)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelNormalMixtureOfMeans)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelNormalRegressionsHessian)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelNormalMixtureOfMeansHessian)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelPoissonRegressions)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelBinomialRegressions)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_PearsonNormalRegressions)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_PearsonNormalMixtureOfMeans)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_PearsonPoissonRegressions)->Arg(FULL_BUILD)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelNormalRegressionsMixingCovariate)
    ->Arg(FULL_BUILD)
    ->Arg(PACKED_ROWS)
    ->Arg(GENERAL_PATH);
BENCHMARK(BM_KernelBinomialRegressionsWithConstants)->Arg(PACKED_ROWS)->Arg(GENERAL_PATH);
BENCHMARK(BM_ThreadedReference)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->UseRealTime();
// 1, 2 and 4 threads that live through the benchmark, then made for each pass.
void threadCounts(benchmark::internal::Benchmark* b)
{
    for (const int64_t made : {0, 1})
        for (const int64_t threads : {1, 2, 4}) b->Args({threads, made});
    b->ArgNames({"threads", "made_per_pass"})->UseRealTime();
}
BENCHMARK(BM_ThreadedKernelNormalRegressions)->Apply(threadCounts);
BENCHMARK(BM_ThreadedKernelNormalMixtureOfMeans)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
