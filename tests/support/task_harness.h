// Workers with stored rows and a stand-in likelihood, for the tests and the benchmark
// of the task engine: each worker gets its own pool, a workspace for the parameters of
// one normal regression, a row buffer and its share of the rows written straight into
// its record store.
#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "extension/extension.h"
#include "engine/kernel_access.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/options.h"
#include "numeric/sweep.h"

namespace tasktest {

// Rows of y ~ N(x'beta, sigma^2): y, then q design values (the first one 1).
struct NormalData {
    int q = 0;
    int64_t count = 0;
    std::vector<double> rows;  // (1 + q) values per row

    int64_t width() const { return 1 + q; }
    const double* row(int64_t i) const { return rows.data() + i * width(); }
};

inline NormalData makeNormalData(int64_t count, int q, uint64_t seed = 7)
{
    NormalData data;
    data.q = q;
    data.count = count;
    data.rows.resize(static_cast<size_t>(count * data.width()));
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.7);
    for (int64_t i = 0; i < count; ++i) {
        double* r = data.rows.data() + i * data.width();
        double mean = 0.0;
        for (int j = 0; j < q; ++j) {
            r[1 + j] = j == 0 ? 1.0 : uniform(generator);
            mean += (0.5 + j) * r[1 + j];
        }
        r[0] = mean + noise(generator);
    }
    return data;
}

// Minus the normal log density of the worker's row, with its derivatives, added into
// the worker's accumulators; parameters (beta_0 .. beta_q-1, sigma).
inline Status normalKernel(WorkerContext* w)
{
    ThreadWorkspace* ws = w->workspace;
    const int q = ws->parameterCount - 1;
    const double* theta = ws->parameters;
    const double* x = w->x;
    double mean = 0.0;
    for (int j = 0; j < q; ++j) mean += x[j] * theta[j];
    const double sigma = theta[q];
    const double r = w->response[0] - mean;
    const double precision = 1.0 / (sigma * sigma);
    const double z = r * precision;  // r / sigma^2
    ws->objective -= -0.5 * std::log(2.0 * std::numbers::pi) - std::log(sigma) - 0.5 * r * z;
    if (w->task == TASK_OBJECTIVE) return 0;
    double* g = ws->gradient;
    for (int j = 0; j < q; ++j) g[j] -= z * x[j];
    g[q] -= (r * z - 1.0) / sigma;
    if (w->task != TASK_HESSIAN) return 0;
    double* h = ws->hessian;
    for (int j = 0; j < q; ++j)
        for (int k = 0; k <= j; ++k) h[numPackedIndex(j, k)] += x[j] * x[k] * precision;
    for (int k = 0; k < q; ++k) h[numPackedIndex(q, k)] += 2.0 * z * x[k] / sigma;
    h[numPackedIndex(q, q)] += (3.0 * r * z - 1.0) * precision;
    return 0;
}

// A zero-filled block of the pool followed by a cache line, so that no two workers'
// blocks share one.
template <typename T>
T* allocate(Pool* pool, int64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * static_cast<uint64_t>(count) + 64, ALLOC_ENGINE));
}

// Gives worker w its pool, workspace and row buffer for p = q + 1 parameters (worker
// 0's parameter vector shared by all) and K = 1 component.
inline void prepareWorker(EngineState* state, WorkerContext* w, int q)
{
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_THREAD_SAFE;
    if (!w->pool) w->pool = kernel->createPool(kernel, &spec, nullptr, nullptr);
    Pool* pool = w->pool;
    const int p = q + 1;
    auto* ws = allocate<ThreadWorkspace>(pool, 1);
    ws->parameterCount = p;
    ws->parameters = w->index == 0 ? allocate<double>(pool, p) : state->workers[0]->workspace->parameters;
    ws->gradient = allocate<double>(pool, p);
    ws->logDensity = allocate<double>(pool, 1);
    ws->componentLogLik = allocate<double>(pool, 1);
    ws->priorMixing = allocate<double>(pool, 1);
    ws->componentSlots = 1;
    w->workspace = ws;
    w->components = 1;
    w->rowBytes = static_cast<int64_t>(sizeof(double)) * (1 + q);
    w->row = allocate<uint8_t>(pool, w->rowBytes);
    w->response = reinterpret_cast<double*>(w->row);
    w->x = w->response + 1;
}

// Writes rows [first, last) of the data into worker w's record store, in blocks of
// blockRows rows.
inline void storeRows(EngineState* state, WorkerContext* w, const NormalData& data, int64_t first, int64_t last,
                      int64_t blockRows)
{
    ExtensionHeader* corvel = state->recordStoreExtension;
    if (!w->rowStore) w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    RecordStore* store = w->rowStore;
    RecordOpenSpec spec{};
    spec.rowBytes = w->rowBytes;
    spec.blockRows = blockRows;
    spec.mode = RECORD_OPEN_MODE;
    w->rowHandle = store->ops->open(store, &spec);
    for (int64_t i = first; i < last; ++i) store->ops->writeRow(store, w->rowHandle, data.row(i));
    w->blockRows = blockRows;
    w->rowsStored = last - first;
    w->singleBlock = w->rowsStored <= blockRows;
    if (!w->singleBlock) store->ops->close(store, w->rowHandle);
}

// The FitVector of the state for p parameters, on worker 0's parameter vector.
inline FitVector* makeFitVector(EngineState* state, int p)
{
    auto* fit = allocate<FitVector>(state->pool, 1);
    fit->parameterCount = p;
    fit->values = state->workers[0]->workspace->parameters;
    fit->gradient = allocate<double>(state->pool, p);
    state->fitVector = fit;
    return fit;
}

// Prepares every worker of the instance and spreads the rows over them, worker i
// taking rows [i n / W, (i + 1) n / W); sets the parameters to `theta`.
inline FitVector* loadNormalRows(EngineInstance* instance, const NormalData& data, int64_t blockRows,
                                 const std::vector<double>& theta)
{
    EngineState* state = instance->state;
    const int32_t workers = state->workerCount;
    state->componentCount = 1;
    state->responseCount = 1;
    for (int32_t i = 0; i < workers; ++i) {
        WorkerContext* w = state->workers[i];
        prepareWorker(state, w, data.q);
        storeRows(state, w, data, data.count * i / workers, data.count * (i + 1) / workers, blockRows);
    }
    FitVector* fit = makeFitVector(state, data.q + 1);
    for (size_t j = 0; j < theta.size(); ++j) fit->values[j] = theta[j];
    return fit;
}

// An instance with `workers` worker threads over the given data source.
inline EngineInstance* createInstance(DataSource* source, Journal* parent, int32_t workers)
{
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = workers;
    EngineOptions options{};
    options.dataSource = source;
    options.threads = &threads;
    return engCreateInstance(nullptr, &options, parent, nullptr);
}

}  // namespace tasktest
