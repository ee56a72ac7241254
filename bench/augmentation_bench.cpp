// The passes of the samplers on one worker: bayAugmentRows over the stored rows of a
// two-component normal regression, the likelihood pass (every row drawn to a component,
// its working row added to the component's coefficient block) and the allocation pass
// (every replicate's component drawn into the list), each row by row (kernel:0) and
// through the likelihood's row kernel under the pass's plan (kernel:1). The augmentation
// kernel is built once: built for the full vector set as well, it ran no faster here.
// Counter rows_per_s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "bayes/row_streams.h"
#include "bench/normal_mixture_data.h"
#include "engine/bayes_state.h"
#include "engine/instance.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/record_store.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "minihost/minihost.h"
#include "tests/support/mcmc_buffers.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr int64_t ROWS = 100000;

benchdata::NormalMixtureData g_data;

// Worker 0's stored rows, one after the other, read back block by block.
std::vector<uint8_t> storedRows(WorkerContext* w, int64_t* width)
{
    RecordStore* store = w->rowStore;
    int64_t address = 0;
    store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0);
    store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, width, 0);
    std::vector<uint8_t> rows;
    for (int64_t read = 0; read < w->rowsStored;) {
        const int64_t n = w->singleBlock ? w->rowsStored : store->ops->readBlock(store, w->rowHandle, read);
        if (n < 1) break;
        const auto* first = reinterpret_cast<const uint8_t*>(address);
        rows.insert(rows.end(), first, first + n * *width);
        read += n;
    }
    return rows;
}

void augmentRows(benchmark::State& bench, uint32_t kind)
{
    EngineInstance* instance = nullptr;
    FitVector* fit = mixrows::loadMixture(&instance, g_data.source, g_data.parent, 1, 0, DIST_NORMAL, LINK_IDENTITY, 2);
    if (!fit) {
        bench.SkipWithError("no instance");
        return;
    }
    const double theta[] = {1.0, 2.0, -1.0, -1.0, 1.0, 1.0, 0.7};
    std::copy(std::begin(theta), std::end(theta), fit->values);
    EngineState* state = instance->state;
    BayesState bayes{};
    bayes.coefficientBlocks = bayes.drawInAugmentation = 1;
    state->bayesState = &bayes;
    WorkerContext* w = state->workers[0];
    mcmcbuf::WorkerBuffers buffers(2, 2, ROWS, 1.0);
    w->mcmcSums = &buffers.sums;
    w->mcmcAlloc = &buffers.blocks;
    // The streams of the worker's rows, a block of rows each, as a fit's set-up makes them.
    if (bayPrepareRowStreams(w) != 0) bench.SkipWithError("no row streams");
    w->task = static_cast<int32_t>(kind);
    w->rowOrdinal = 0;  // the rows handed to the kernel start at the worker's first
    int64_t width = 0;
    const std::vector<uint8_t> rows = storedRows(w, &width);
    const int64_t count = width > 0 ? static_cast<int64_t>(rows.size()) / width : 0;
    likPriorMixingProbabilities(w);
    // The pass's plan of row runs, made once as the worker makes it for each pass.
    alignas(64) uint8_t plan[TASK_RUN_PLAN_BYTES];
    likPreparePass(w);
    if (bench.range(0) == 1) {
        if (!likPlanBlockRuns(w, width, plan)) bench.SkipWithError("no plan");
        w->runPlan = plan;
    }
    for (auto _ : bench) {
        bayClearMcmcSums(w);
        benchmark::DoNotOptimize(bayAugmentRows(w, rows.data(), count, width));
    }
    bench.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
    w->runPlan = nullptr;
    state->bayesState = nullptr;
    w->mcmcSums = nullptr;
    w->mcmcAlloc = nullptr;
    engDestroyInstance(&instance);
}

void BM_LikelihoodPass(benchmark::State& bench) { augmentRows(bench, TASK_MCMC_LIKELIHOOD); }
void BM_AllocationPass(benchmark::State& bench) { augmentRows(bench, TASK_MCMC_ALLOCATE); }
BENCHMARK(BM_LikelihoodPass)->Arg(0)->Arg(1)->ArgName("kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocationPass)->Arg(0)->Arg(1)->ArgName("kernel")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return benchdata::runOverNormalMixture(argc, argv, "augmentation_bench", ROWS, &g_data);
}
