// The optimizer's own work per iteration, next to what one evaluation of a
// likelihood over 10,000 rows costs. The optimizer runs a 20-parameter smooth problem
// whose callbacks are nearly free (a chained Rosenbrock valley), so the time per
// iteration is the optimizer's; the second benchmark is one objective-and-gradient
// evaluation of a 20-parameter logistic regression over 10,000 rows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "host/optimizer.h"
#include "minihost/minihost.h"

namespace {

constexpr int PARAMETERS = 20;
constexpr int ROWS = 10000;

struct Chain {
    std::vector<double> x;
};

// Each neighbouring pair adds 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2, so the sum is never negative
// and is 0 where every coordinate is 1. For the pair (-1.2, 1) the residual is 1 - 1.44 = -0.44,
// which adds 19.36 + 4.84 = 24.2.
double chainValue(const double* x)
{
    double f = 0;
    for (int i = 0; i + 1 < PARAMETERS; ++i) f += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
    return f;
}

int32_t chainObjective(Optimizer* o)
{
    o->evaluation->objective = chainValue(o->options->parameters);
    return OPTIM_CB_OK;
}

int32_t chainGradient(Optimizer* o)
{
    const double* x = o->options->parameters;
    double* g = o->evaluation->gradient;
    // The entries must start at zero because the loop below adds to them: an interior coordinate
    // gets a share from the pair on each side of it.
    for (int i = 0; i < PARAMETERS; ++i) g[i] = 0;
    for (int i = 0; i + 1 < PARAMETERS; ++i) {
        const double r = x[i + 1] - x[i] * x[i];
        // For the pair (-1.2, 1), r = -0.44: the left entry gets -211.2 - 4.4 = -215.6 and the
        // right one 200 r = -88.
        g[i] += -400 * x[i] * r - 2 * (1 - x[i]);
        g[i + 1] += 200 * r;
    }
    // The options set gradientGivesObjective, so the gradient callback must leave the objective of
    // the same point here as well.
    o->evaluation->objective = chainValue(x);
    return OPTIM_CB_OK;
}

void optimizerIteration(benchmark::State& state)
{
    KernelOps* k = mh::kernel();
    const char16_t name[] = u"ostrand";
    // The 7 is the number of characters in the name and has to change with it.
    auto* library = reinterpret_cast<OptimizerLibraryOps*>(k->loadExtension(k, name, 7, nullptr));
    Optimizer* o = library->createOptimizer(library, 0);
    std::vector<double> x(PARAMETERS);
    double iterations = 0;
    for (auto _ : state) {
        // Each run starts again from -1.2, 1, -1.2, 1, ..., so that it does not begin at the point
        // where the run before ended and iteration counts stay comparable.
        for (int i = 0; i < PARAMETERS; ++i) x[static_cast<size_t>(i)] = i % 2 ? 1.0 : -1.2;
        o->ops->initOptions(o, o->options);
        o->options->technique = static_cast<int32_t>(state.range(0));
        o->options->parameterCount = PARAMETERS;
        o->options->parameters = x.data();
        o->options->gradientGivesObjective = 1;
        o->options->maxIterations = 5000;
        o->options->maxFunctionCalls = 50000;
        o->callbacks->computeObjective = chainObjective;
        o->callbacks->computeGradient = chainGradient;
        o->ops->prepare(o);
        benchmark::DoNotOptimize(o->ops->optimize(o, nullptr));
        iterations += o->progress->iterations;
    }
    state.counters["iterations_per_run"] = benchmark::Counter(iterations / static_cast<double>(state.iterations()));
    // A rate divides the summed iterations by the elapsed time, and the inversion turns that into
    // seconds per iteration: 400 iterations in 0.002 s show as 5 microseconds. Setting the options
    // and preparing fall inside the timed loop and are spread over the iterations too.
    state.counters["time_per_iteration"] =
        benchmark::Counter(iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The optimizer came from the library, so it is destroyed before the library is released.
    o->ops->destroy(&o);
    library->header.release(&library->header);
}
BENCHMARK(optimizerIteration)->Arg(TECH_DQUANEW)->Arg(TECH_NEWRAP)->Arg(TECH_TRUREG)->Arg(TECH_CONGRA)
    ->Unit(benchmark::kMicrosecond);

// One objective and gradient of a logistic regression over 10,000 rows.
void likelihoodEvaluation(benchmark::State& state)
{
    std::vector<double> design(static_cast<size_t>(ROWS) * PARAMETERS), response(ROWS), beta(PARAMETERS, 0.05);
    uint64_t seed = 12345;
    auto uniform = [&seed] {
        // A linear congruential step with a fixed seed, so the data are the same in every run. The
        // top 53 bits divided by 2^53 give a double in [0, 1).
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    for (double& v : design) v = uniform() - 0.5;
    for (double& v : response) v = uniform() < 0.5 ? 0 : 1;
    std::vector<double> gradient(PARAMETERS);
    for (auto _ : state) {
        double f = 0;
        std::fill(gradient.begin(), gradient.end(), 0.0);
        for (int r = 0; r < ROWS; ++r) {
            const double* row = &design[static_cast<size_t>(r) * PARAMETERS];
            double eta = 0;
            for (int j = 0; j < PARAMETERS; ++j) eta += row[j] * beta[static_cast<size_t>(j)];
            // With every coefficient 0.05 and entries within 0.5 of zero, eta stays within 20 *
            // 0.5 * 0.05 = 0.5 of zero and p between about 0.38 and 0.62, so neither logarithm
            // below meets a zero.
            const double p = 1 / (1 + std::exp(-eta));
            f -= response[static_cast<size_t>(r)] * std::log(p) + (1 - response[static_cast<size_t>(r)]) * std::log1p(-p);
            // The derivative of a row's negative log likelihood in eta is p - y, which the chain
            // rule multiplies by the row's design values.
            for (int j = 0; j < PARAMETERS; ++j) gradient[static_cast<size_t>(j)] += (p - response[static_cast<size_t>(r)]) * row[j];
        }
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(gradient.data());
    }
}
BENCHMARK(likelihoodEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
