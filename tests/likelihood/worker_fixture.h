// A worker as the likelihood sees it during a pass, built by hand: the engine state
// with its tolerances, one WorkerContext with its workspace, a shared parameter vector,
// per-component arrays and blocks of exactly the sizes asked for (heap arrays, so that
// the sanitizer build catches a write past any of them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "likelihood/block_kernel.h"

namespace liktest {

struct WorkerFixture {
    ToleranceOptions tolerances{};
    EngineState state{};
    WorkerContext worker{};
    ThreadWorkspace workspace{};
    WorkerContext* workerList[1] = {&worker};
    std::unique_ptr<double[]> parameters;
    std::unique_ptr<double[]> priorMixing;
    std::unique_ptr<double[]> jacobian;
    std::unique_ptr<ComponentBlock[]> blocks;
    std::unique_ptr<uint8_t[]> columns;

    // K components, p parameters, B blocks (the Jacobian sized for order B).
    WorkerFixture(int32_t K, int32_t p, int32_t B)
    {
        tolerances.epsilon = TOL_EPSILON;
        state.options.tolerances = &tolerances;
        state.workers = workerList;
        state.workerCount = 1;
        state.componentCount = K;
        worker.state = &state;
        worker.workspace = &workspace;
        worker.components = K;
        parameters.reset(new double[static_cast<size_t>(p)]());
        priorMixing.reset(new double[static_cast<size_t>(K)]());
        jacobian.reset(new double[static_cast<size_t>(B) * (B + 1) / 2]());
        blocks.reset(new ComponentBlock[static_cast<size_t>(B)]());
        workspace.parameterCount = p;
        workspace.parameters = parameters.get();
        workspace.priorMixing = priorMixing.get();
        workspace.componentSlots = K;
        workspace.mixingJacobian = jacobian.get();
        workspace.blocks = blocks.get();
        workspace.blockCount = B;
        layBlockColumns(K, p, B);
    }
    double epsilon() const { return tolerances.epsilon; }

    // The row kernel's block columns, as the workspace preparation gives them
    // (likFitColumnBytes), for the plans a fit of K components, p parameters and B blocks
    // makes at most: each design column one coefficient's at least, a category code's
    // m - 1 blocks per component (a multinomial cluster's K categories).
    void layBlockColumns(int32_t K, int32_t p, int32_t B)
    {
        LikColumnShape fit;
        fit.components = K;
        fit.designColumns = p;
        fit.categories = std::max(B / std::max(K, 1) + 1, K);
        const int64_t bytes = likFitColumnBytes(fit);
        columns.reset(new uint8_t[static_cast<size_t>(bytes) + CACHE_LINE_BYTES]);
        const auto address = reinterpret_cast<uintptr_t>(columns.get());
        workspace.blockColumns = columns.get() + (CACHE_LINE_BYTES - address % CACHE_LINE_BYTES) % CACHE_LINE_BYTES;
        workspace.blockColumnBytes = bytes;
    }

    // The fit of one response model over one response, with the engine's tolerances of
    // the log density's zero and the smallest variance.
    void fitOneModel(ModelRecord* model)
    {
        tolerances.logZero = TOL_LOG_ZERO;
        tolerances.optimizerTolerance = TOL_DEFAULT;
        state.modelsHead = model;
        state.responseCount = 1;
    }
};

// A model record with what the likelihood reads of it.
inline ModelRecord makeModel(uint32_t dist, uint32_t link, int32_t modelIndex = 1)
{
    ModelRecord m{};
    m.spec.dist = dist;
    m.spec.link = link;
    m.hasEffects = 1;
    m.modelIndex = modelIndex;
    return m;
}

// Gives block b its model, worker, design values and place among the blocks.
inline void placeBlock(ComponentBlock& b, ModelRecord* model, WorkerContext* worker, double* x, int32_t meanParams,
                       int32_t component, int32_t category, int32_t number, int32_t meanOffset)
{
    b.model = model;
    b.worker = worker;
    b.x = x;
    b.meanParams = meanParams;
    b.component = component;
    b.category = category;
    b.blockNumber = number;
    b.meanOffset = meanOffset;
}

}  // namespace liktest
