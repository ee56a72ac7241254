// Ends outside the range of the link's means: the power link continues eta^(1/p) below
// the tolerance epsilon through the clamped logarithm's straight continuation, so that a
// search never fails there, but a predictor at or below epsilon has no mean of the
// model (or, just above 0, not the one the continuation gives). A search may pass
// through such predictors and end at them with a likelihood the model cannot reach; the
// end is then no fit of the model. The test walks each worker's stored rows on the
// driving thread, between passes, through the worker's own row buffer and blocks, and
// forms each power-link component's predictor as the likelihood pass forms it.
//
// The power link's predictor is the mean to the power p: with p = 20 and means near 5,
// of order 1e14, and its coefficients as large, while the likelihood's gradient in them
// is as small. An optimizer that measures its gradient on the parameters' own units can
// then meet a criterion far from the maximum. Scaling a component's predictor by c
// scales all its means by c^(1/p), a direction the model always has: at a maximum the
// objective cannot fall along it, so an end where it falls by more than rounding, the
// predictor a thousandth larger or smaller, is no maximum.
#include <algorithm>
#include <cmath>

#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/predictors.h"

namespace {

// The relative step along a predictor's own scale, and the fall of the objective,
// relative to its size, that tells an end which is no maximum.
constexpr double kScaleStep = 1e-3;
constexpr double kScaleFall = 1e-7;

bool powerLinkBlocks(const ThreadWorkspace* ws, double epsilon)
{
    for (int32_t b = 0; ws->blocks && b < ws->blockCount; ++b) {
        const ModelRecord* m = ws->blocks[b].model;
        if (m && m->hasEffects && likOutsideLinkRange(m, 0.0, epsilon)) return true;
    }
    return false;
}

// The frequency of the worker's current row (in its row buffer) when some component
// that the row's likelihood takes has its predictor outside the link's range, else 0.
// Rows left out of the fit (no positive weight, outside a model's support) count as 0.
double rowWithoutMean(WorkerContext* w, double epsilon)
{
    if (likObservationExcluded(w)) return 0.0;
    const double f = w->frequency ? *w->frequency : 1.0;
    if (engIsMissing(f) || !(f > 0.0)) return 0.0;
    const ThreadWorkspace* ws = w->workspace;
    const int32_t known = likKnownComponent(w);
    for (int32_t b = 0; b < ws->blockCount; ++b) {
        ComponentBlock* block = &ws->blocks[b];
        const ModelRecord* m = block->model;
        if (!m || !m->hasEffects || (known >= 0 && block->blockNumber != known)) continue;
        if (w->valid && m->modelIndex >= 1 && !w->valid[m->modelIndex - 1]) continue;
        if (!likOutsideLinkRange(m, 0.0, epsilon)) continue;
        likComponentPredictor(w, block);  // a mean the continuation cannot give fails; eta stays
        if (likOutsideLinkRange(m, block->eta, epsilon)) return f;
    }
    return 0.0;
}

// The frequency of worker w's stored rows without a mean; missing when its rows cannot
// be read.
double workerRowsWithoutMean(WorkerContext* w, double epsilon)
{
    RecordStore* store = w->rowStore;
    if (!w->rowHandle || w->rowsStored < 1) return 0.0;
    if (!store || !store->ops || !store->ops->queryHandle || !w->row || !w->workspace) return MISSING_DOT;
    int64_t width = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 || width < 1 ||
        width > w->rowBytes)
        return MISSING_DOT;
    double count = 0.0;
    const Status walked = mleWalkStoredRows(w, [&](const uint8_t* row) -> Status {
        engCopyBytes(row, w->row, static_cast<size_t>(width));
        count += rowWithoutMean(w, epsilon);
        return 0;
    });
    return walked == 0 ? count : MISSING_DOT;
}

}  // namespace

double mleRowsWithoutMean(EngineState* state)
{
    const double epsilon = state->options.tolerances->epsilon;
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    if (!first || !first->workspace || !powerLinkBlocks(first->workspace, epsilon) || state->runStatus != 0) return 0.0;
    double count = 0.0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        const double rows = workerRowsWithoutMean(state->workers[i], epsilon);
        if (engIsMissing(rows)) return 0.0;
        count += rows;
    }
    return count;
}

int32_t mlePowerScaleRises(EngineState* state, double objective)
{
    const double epsilon = state->options.tolerances->epsilon;
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    FitVector* fit = state->fitVector;
    if (!ws || !ws->blocks || !fit || !fit->values || state->runStatus != 0) return 0;
    if (engIsMissing(objective) || !std::isfinite(objective)) return 0;
    const double fall = kScaleFall * std::max(1.0, std::fabs(objective));
    for (int32_t b = 0; b < ws->blockCount; ++b) {
        const ComponentBlock& block = ws->blocks[b];
        const ModelRecord* m = block.model;
        if (!m || !m->hasEffects || !likOutsideLinkRange(m, 0.0, epsilon) || (m->spec.flags & MODEL_SHARED_MEANS))
            continue;
        if (block.meanOffset < 0 || block.meanOffset + block.meanParams > fit->parameterCount) continue;
        for (const double factor : {1.0 + kScaleStep, 1.0 - kScaleStep}) {
            const KeptEnd end = mleKeepEnd(state);
            for (int32_t j = 0; j < block.meanParams; ++j) fit->values[block.meanOffset + j] *= factor;
            const double moved = mleTrialObjective(state, end);
            if (state->runStatus != 0 || state->passResourceFailure) return 0;
            if (!engIsMissing(moved) && moved < objective - fall) return block.blockNumber + 1;
        }
    }
    return 0;
}
