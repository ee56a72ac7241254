// The row kernel's passes (likelihood/block_kernel.h) family by family: per case a
// two-component regression on (1, x) of one code and link, mixing by a logit intercept,
// over 100,000 rows in store blocks of 4096. Arg PACKED_ROWS: the kernel over the rows
// packed into the slots it reads (likBlockPacking), as a worker keeps them from pass to
// pass. The count codes' rows are fixed patterns, the others' drawn near each
// component's mean. Reports rows per second; compare cases only within one run of the
// program (repetitions 5, medians): the machine is shared, so runs apart are not
// comparable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"

namespace {

enum Variant : int64_t { PACKED_ROWS };

// A sanitized build, which runs the benchmarks only to go through their paths, takes 5,000
// rows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAMILIES_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAMILIES_BENCH_SANITIZED 1
#endif
#endif
#ifdef FAMILIES_BENCH_SANITIZED
constexpr int64_t ROWS = 5000;
#else
constexpr int64_t ROWS = 100000;
#endif
constexpr int64_t STORE_BLOCK = 4096;
constexpr int32_t K = 2;

// A stored row: response, weight, frequency, trials, the design (intercept and x), the
// model's validity mark.
struct Row {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};
constexpr int64_t WIDTH = sizeof(Row);

// A case: its name, the code, its link, each component's coefficients (intercept, slope)
// and scale, the statement's bounds (a truncation window, or a uniform's) and the t's
// degrees of freedom; weights from 0.5 to 1.25 or none; the pass; whether the log
// densities take their parameter-free terms (as a mixture's passes do); the mixing logit;
// whether the rows are counts (countRows) or drawn (drawnRows).
struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    double beta[2 * K];
    double phi[K];
    double lower = MISSING_DOT, upper = MISSING_DOT;
    double tDf = 0.0;
    bool weighted = false;
    uint32_t task = TASK_GRADIENT;
    bool constants = true;
    double mixing = 0.3;
    bool counts = false;
};

bool probability(uint32_t dist)
{
    return dist == DIST_BINOMIAL || dist == DIST_BINARY || dist == DIST_BETA_BINOMIAL;
}

// A count code's case: means inside every family's space over x in [-2, 2] (counts about
// 1 to 3, probabilities about 0.3 to 0.7), without the parameter-free terms unless asked.
Case countCase(const char* name, uint32_t dist, uint32_t link, uint32_t task = TASK_GRADIENT, bool constants = false)
{
    Case c{name, dist, link, {}, {}};
    for (int32_t k = 0; k < K; ++k) {
        c.beta[2 * k] = probability(dist) ? -0.4 + 0.6 * k : link == LINK_IDENTITY ? 1.5 + 0.5 * k : 0.3 + 0.4 * k;
        c.beta[2 * k + 1] = probability(dist) ? 0.2 - 0.15 * k : 0.2 - 0.1 * k;
        c.phi[k] = dist == DIST_BETA_BINOMIAL ? 4.0 + k : 0.6 + 0.3 * k;
    }
    c.task = task;
    c.constants = constants;
    c.mixing = 0.4;
    c.counts = true;
    return c;
}

bool canonical(const Case& c)
{
    return (c.dist == DIST_POISSON && c.link == LINK_LOG) ||
           ((c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY) && c.link == LINK_LOGIT);
}

double meanAt(uint32_t link, double eta)
{
    if (link == LINK_LOG) return std::exp(eta);
    if (link == LINK_LOGIT) return 1.0 / (1.0 + std::exp(-eta));
    return eta;
}

// Row i's response near component i mod 2's mean, inside the code's support (and the
// window of a truncated code).
double responseOf(const Case& c, double mu, double phi, std::mt19937_64& gen)
{
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.05, 0.95);
    const auto window = [&c](double y) {
        if (!engIsMissing(c.lower)) y = std::max(y, c.lower + 1e-3);
        if (!engIsMissing(c.upper)) y = std::min(y, c.upper - 1e-3);
        return y;
    };
    switch (c.dist) {
    case DIST_NORMAL:
    case DIST_T: return mu + std::sqrt(phi) * z(gen);
    case DIST_FOLDED_NORMAL: return std::fabs(mu + std::sqrt(phi) * z(gen));
    case DIST_TRUNCATED_NORMAL: return window(mu + std::sqrt(phi) * z(gen));
    case DIST_LOGNORMAL: return std::exp(mu + std::sqrt(phi) * z(gen));
    case DIST_TRUNCATED_LOGNORMAL: return window(std::exp(mu + std::sqrt(phi) * z(gen)));
    case DIST_BETA: {
        std::gamma_distribution<double> a(mu * phi), b((1.0 - mu) * phi);
        const double ga = a(gen), gb = b(gen);
        return std::clamp(ga / (ga + gb), 1e-6, 1.0 - 1e-6);
    }
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL: {
        std::gamma_distribution<double> rate(1.0 / phi, mu * phi);
        return std::max(1.0, static_cast<double>(std::poisson_distribution<int>(rate(gen))(gen)));
    }
    case DIST_UNIFORM: return c.lower + (c.upper - c.lower) * u(gen);
    case DIST_TRUNCATED_EXPONENTIAL: return window(std::exponential_distribution<double>(1.0 / mu)(gen));
    default: return std::gamma_distribution<double>(2.0, mu / 2.0)(gen);  // positive responses
    }
}

// A count case's rows: x over [-2, 2], counts 0 to 8, successes 0 to 4 of 4 trials, events.
std::vector<Row> countRows(const Case& c)
{
    std::vector<Row> rows(static_cast<size_t>(ROWS));
    for (int64_t i = 0; i < ROWS; ++i) {
        const double x = -2.0 + 4.0 * static_cast<double>(i % 97) / 97.0;
        const double y = c.dist == DIST_BINARY    ? static_cast<double>(i % 3 == 0)
                         : probability(c.dist) ? static_cast<double>((i * 7) % 5)
                                                  : static_cast<double>((i * 7) % 9);
        rows[static_cast<size_t>(i)] = {y, 1.0, 1.0, 4.0, 1.0, x, {1, 0, 0, 0, 0, 0, 0, 0}};
    }
    return rows;
}

// Another case's rows: x uniform on [-1, 1], each row's response drawn near its
// component's mean.
std::vector<Row> drawnRows(const Case& c)
{
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Row> rows(static_cast<size_t>(ROWS));
    for (int64_t i = 0; i < ROWS; ++i) {
        const int32_t k = static_cast<int32_t>(i % K);
        const double x = uniform(gen);
        const double mu = meanAt(c.link, c.beta[2 * k] + c.beta[2 * k + 1] * x);
        const double w = c.weighted ? 0.5 + 0.25 * static_cast<double>(i % 4) : 1.0;
        rows[static_cast<size_t>(i)] = {responseOf(c, mu, c.phi[k], gen), w, 1.0, 1.0, 1.0, x, {1, 0, 0, 0, 0, 0, 0, 0}};
    }
    return rows;
}

// One worker prepared for a case's pass over its rows, as the engine's worker is.
class FamilyWorker {
public:
    explicit FamilyWorker(const Case& c)
        : scaled_(engDistribution(c.dist)->hasScale != 0),
          effects_(c.dist != DIST_UNIFORM),
          perComponent_((effects_ ? 2 : 0) + (scaled_ ? 1 : 0)),
          P_(K * perComponent_ + K - 1),
          f_(K, P_, K),
          model_(liktest::makeModel(c.dist, c.link))
    {
        model_.hasScale = scaled_ ? 1 : 0;
        model_.hasEffects = effects_ ? 1 : 0;
        model_.canonicalLink = canonical(c) ? 1 : 0;
        model_.meanParams = effects_ ? 2 : 0;
        model_.currentComponents = K;
        model_.spec.truncLower = c.lower;
        model_.spec.truncUpper = c.upper;
        model_.spec.uniformLower = c.lower;
        model_.spec.uniformUpper = c.upper;
        model_.spec.tDf = c.tDf;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_;
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += K;
        }
        gradient_.assign(static_cast<size_t>(P_), 0.0);
        ws.gradient = gradient_.data();
        for (int32_t p = 0; p < K * perComponent_; ++p) {
            const int32_t k = p / perComponent_, j = p % perComponent_;
            descriptors_.push_back(scaled_ && j == perComponent_ - 1 ? parameterDescriptor(k, -1, PARM_SCALE)
                                                                     : parameterDescriptor(k, j, PARM_MEAN));
        }
        descriptors_.push_back(parameterDescriptor(0, 0, PARM_MIXING));
        hessian_.assign(static_cast<size_t>(numPackedSize(P_)), 0.0);
        ws.hessian = hessian_.data();
        ws.hessianCapacity = P_;
        ws.parameterInfo = descriptors_.data();
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = WIDTH;
        w.response = &buffer_.y;
        w.weight = c.weighted ? &buffer_.w : nullptr;
        w.trials = engDistribution(c.dist)->usesTrials ? &buffer_.n : nullptr;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.task = static_cast<int32_t>(c.task);
        w.withConstants = c.constants ? 1 : 0;
        for (int32_t k = 0; k < K; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, model_.meanParams, k, 0, k, k * perComponent_);
            b.modelIndex = 0;
            b.scaleScratch = &scales_[3 * k];
            double* theta = f_.parameters.get() + k * perComponent_;
            if (effects_) {
                theta[0] = c.beta[2 * k];
                theta[1] = c.beta[2 * k + 1];
            }
            if (scaled_) {
                b.scaleOffset = k * perComponent_ + perComponent_ - 1;
                theta[perComponent_ - 1] = c.phi[k];
            }
        }
        const double pi = 1.0 / (1.0 + std::exp(-c.mixing));
        f_.parameters[static_cast<size_t>(P_ - 1)] = c.mixing;
        f_.priorMixing[0] = pi;
        f_.priorMixing[1] = 1.0 - pi;
        f_.jacobian[0] = pi * (1.0 - pi);
        ws.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * pi);
    }

    // The packing of the slots that a variant's pass reads; false when they do not pack.
    bool packing(Variant variant, LikRunPacking* packing)
    {
        likPreparePass(&f_.worker);
        const bool packs = variant == PACKED_ROWS && likPlanBlockRuns(&f_.worker, WIDTH, plan_) &&
                           likBlockPacking(plan_, packing);
        f_.workspace.passPrepared = 0;
        return packs;
    }

    // The pass over packed rows in store blocks: false when a row left the runs.
    bool pass(Variant variant, const uint8_t* rows, const LikRunPacking& packing)
    {
        likPreparePass(&f_.worker);
        bool all = variant == PACKED_ROWS && likPlanBlockRuns(&f_.worker, WIDTH, plan_);
        likMoveBlockPlan(packing, plan_);
        for (int64_t r = 0; r < ROWS && all; r += STORE_BLOCK) {
            const int64_t n = std::min(STORE_BLOCK, ROWS - r);
            const uint8_t* at = rows + r * packing.width;
            all = likBlockRuns(&f_.worker, plan_, at, n) == n;
        }
        f_.workspace.passPrepared = 0;
        benchmark::DoNotOptimize(f_.workspace.objective);
        return all;
    }

private:
    bool scaled_, effects_;
    int32_t perComponent_, P_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    double arrays_[7 * K] = {};
    double scales_[3 * K] = {};
    std::vector<double> gradient_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
    Row buffer_{};
    alignas(64) uint8_t plan_[TASK_RUN_PLAN_BYTES];
};

void familyCase(benchmark::State& bench, const Case& c)
{
    const std::vector<Row> rows = c.counts ? countRows(c) : drawnRows(c);
    auto worker = std::make_unique<FamilyWorker>(c);
    const auto variant = static_cast<Variant>(bench.range(0));
    LikRunPacking packing;
    if (!worker->packing(variant, &packing)) {
        bench.SkipWithError("the kernel does not take the pass");
        return;
    }
    std::vector<uint8_t> packed(rows.size() * static_cast<size_t>(packing.width));
    const auto* stored = reinterpret_cast<const uint8_t*>(rows.data());
    for (size_t i = 0; i < rows.size(); ++i)
        likPackRow(packing, stored + i * WIDTH, packed.data() + i * static_cast<size_t>(packing.width));
    for (auto _ : bench)
        if (!worker->pass(variant, packed.data(), packing)) {
            bench.SkipWithError("a row left the runs");
            break;
        }
    bench.SetItemsProcessed(bench.iterations() * ROWS);
}

constexpr double NO = MISSING_DOT;  // no bound

const Case kCases[] = {
    // The count codes.
    countCase("BM_PoissonLog", DIST_POISSON, LINK_LOG),
    countCase("BM_PoissonLogWithConstants", DIST_POISSON, LINK_LOG, TASK_GRADIENT, true),
    countCase("BM_PoissonIdentity", DIST_POISSON, LINK_IDENTITY),
    countCase("BM_BinomialLogit", DIST_BINOMIAL, LINK_LOGIT),
    countCase("BM_BinomialLogitWithConstants", DIST_BINOMIAL, LINK_LOGIT, TASK_GRADIENT, true),
    countCase("BM_BinaryLogit", DIST_BINARY, LINK_LOGIT),
    countCase("BM_BinaryProbit", DIST_BINARY, LINK_PROBIT),
    countCase("BM_BinaryCloglog", DIST_BINARY, LINK_CLOGLOG),
    countCase("BM_GeometricLog", DIST_GEOMETRIC, LINK_LOG),
    countCase("BM_NegativeBinomialLog", DIST_NEGATIVE_BINOMIAL, LINK_LOG),
    countCase("BM_GeneralizedPoissonLog", DIST_GENERALIZED_POISSON, LINK_LOG),
    countCase("BM_BetaBinomialLogit", DIST_BETA_BINOMIAL, LINK_LOGIT),
    countCase("BM_PoissonLogHessian", DIST_POISSON, LINK_LOG, TASK_HESSIAN),
    countCase("BM_BinomialLogitHessian", DIST_BINOMIAL, LINK_LOGIT, TASK_HESSIAN),
    // The continuous, scaled and truncated codes.
    {"BM_GammaLog", DIST_GAMMA, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {2.0, 3.5}},
    {"BM_GammaIdentity", DIST_GAMMA, LINK_IDENTITY, {2.0, 0.5, 4.0, -0.5}, {2.0, 3.5}},
    {"BM_InverseGaussianLog", DIST_INVERSE_GAUSSIAN, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {0.5, 0.8}},
    {"BM_WeibullLog", DIST_WEIBULL, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {1.5, 2.0}},
    {"BM_ExponentialLog", DIST_EXPONENTIAL, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {1.0, 1.0}},
    {"BM_TIdentity", DIST_T, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5}, NO, NO, 5.0},
    {"BM_BetaLogit", DIST_BETA, LINK_LOGIT, {-0.5, 0.4, 0.5, -0.3}, {5.0, 8.0}},
    {"BM_FoldedNormalIdentity", DIST_FOLDED_NORMAL, LINK_IDENTITY, {1.0, 0.5, 3.0, -0.5}, {1.0, 1.5}},
    {"BM_TruncatedNormalIdentity", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5}, -2.0, 3.0},
    {"BM_TruncatedLognormalIdentity", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, {0.3, 0.4, 1.0, -0.3}, {0.3, 0.5}, 0.5,
     8.0},
    {"BM_TruncatedExponentialLog", DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {1.0, 1.0}, 0.2, 6.0},
    {"BM_ZeroTruncatedNegativeBinomialLog", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG, {0.3, 0.4, 1.0, -0.3},
     {0.5, 0.8}},
    {"BM_LognormalIdentity", DIST_LOGNORMAL, LINK_IDENTITY, {0.3, 0.4, 1.0, -0.3}, {0.3, 0.5}},
    {"BM_Uniform", DIST_UNIFORM, LINK_IDENTITY, {}, {1.0, 1.0}, -3.0, 5.0},
    {"BM_WeightedNormal", DIST_NORMAL, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5}, NO, NO, 0.0, true},
    // Weighted rows (weights 0.5 to 1.25).
    {"BM_GammaLogWeighted", DIST_GAMMA, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {2.0, 3.5}, NO, NO, 0.0, true},
    {"BM_InverseGaussianLogWeighted", DIST_INVERSE_GAUSSIAN, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {0.5, 0.8}, NO, NO, 0.0,
     true},
    {"BM_WeibullLogWeighted", DIST_WEIBULL, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {1.5, 2.0}, NO, NO, 0.0, true},
    {"BM_ExponentialLogWeighted", DIST_EXPONENTIAL, LINK_LOG, {0.3, 0.4, 1.0, -0.3}, {1.0, 1.0}, NO, NO, 0.0, true},
    {"BM_TIdentityWeighted", DIST_T, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5}, NO, NO, 5.0, true},
    {"BM_BetaLogitWeighted", DIST_BETA, LINK_LOGIT, {-0.5, 0.4, 0.5, -0.3}, {5.0, 8.0}, NO, NO, 0.0, true},
    {"BM_FoldedNormalIdentityWeighted", DIST_FOLDED_NORMAL, LINK_IDENTITY, {1.0, 0.5, 3.0, -0.5}, {1.0, 1.5}, NO, NO,
     0.0, true},
    {"BM_TruncatedNormalIdentityWeighted", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5},
     -2.0, 3.0, 0.0, true},
    {"BM_LognormalIdentityWeighted", DIST_LOGNORMAL, LINK_IDENTITY, {0.3, 0.4, 1.0, -0.3}, {0.3, 0.5}, NO, NO, 0.0,
     true},
    {"BM_NormalHessian", DIST_NORMAL, LINK_IDENTITY, {-1.0, 2.0, 1.0, -1.0}, {1.0, 1.5}, NO, NO, 0.0, false,
     TASK_HESSIAN},
};

}  // namespace

int main(int argc, char** argv)
{
    for (const Case& c : kCases) benchmark::RegisterBenchmark(c.name, familyCase, c)->Arg(PACKED_ROWS);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
