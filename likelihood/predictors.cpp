/*
 * Turns the current row's design values and the shared parameter vector into eta and mean for one
 * component block. The main entry picks the path from the model's distribution code: constants and
 * models without effects finish at once, category models go to a routine that fills a run of
 * blocks, and the rest sum a dot product or looked-up effect levels, add the offset and apply the
 * inverse link. Results go into the block, and the returned status says whether they are usable.
 */
#include "likelihood/predictors.h"

#include <cmath>

#include "catalog/messages.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr Status kMissing = msgStatus(VARNIX_NAN);
constexpr Status kUnusable = msgStatus(VARNIX_GENERIC);

// eta in the effect-level row mode: per effect the parameter of its active column.
// Missing when a column index is not one of the design's columns.
double effectLevelPredictor(const ModelRecord* model, const double* x, const double* beta)
{
    const DesignInfo* design = model->spec.design;
    const int32_t effects = design ? design->effectCount : 0;
    if (!model->columnMap) return MISSING_DOT;
    double eta = 0.0;
    for (int32_t e = 0; e < effects; ++e) {
        const int32_t parameter = likEffectLevelParameter(model, x[e]);
        if (parameter == LIK_BAD_LEVEL) return MISSING_DOT;
        // A column without a parameter adds nothing, while a bad level makes the whole eta
        // missing: with a map of 0 for column 0 and -1 for column 3, a row holding 0 and 3 gives
        // beta[0].
        if (parameter != LIK_NOT_ESTIMABLE) eta += beta[parameter];
    }
    return eta;
}

// All category blocks of a component of a multinomial-family model, from its first.
Status categoryPredictors(WorkerContext* worker, ComponentBlock* block)
{
    // Later categories return at once because the call for category 0 fills their blocks too, so
    // that call has to come first.
    if (block->category != 0) return 0;
    const ModelRecord* model = block->model;
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t n = engResponseCategories(state, model);  // the categories but the reference
    // The run has to fit before anything is written: starting at index 4 with n = 3 in a workspace
    // of 6 blocks, 7 > 6 is refused.
    if (block < ws->blocks || (block - ws->blocks) + n > ws->blockCount) return kUnusable;
    if (!engLinkAllowed(engDistribution(model->spec.dist), model->spec.link)) return kUnusable;
    if (likObservationMarked(worker, model)) {
        for (int32_t i = 0; i < n; ++i) block[i].eta = block[i].mean = MISSING_DOT;
        return kMissing;
    }
    for (int32_t i = 0; i < n; ++i)
        block[i].eta = numDot(block[i].x, ws->parameters + block[i].meanOffset, block[i].meanParams);
    // The count passed includes the reference category, which has no block here: n = 2 passes 3.
    if (Status s = likCategoryProbabilities(block, n + 1, model->spec.link)) return s;
    for (int32_t i = 0; i < n; ++i)
        if (engIsMissing(block[i].mean)) return kMissing;
    return 0;
}

}  // namespace

Status likComponentPredictor(WorkerContext* worker, ComponentBlock* block)
{
    const ModelRecord* model = block->model;
    const EngineState* state = worker->state;
    const double epsilon = state->options.tolerances->epsilon;
    const uint32_t code = model->spec.dist;
    if (code == DIST_CONSTANT) {
        const double c = model->spec.constantValue;
        block->location = block->mean = c;
        block->eta = likLink(model, c, epsilon);
        return 0;
    }
    if (engDistribution(code)->categoryBlocks) return categoryPredictors(worker, block);

    if (!model->hasEffects) {
        block->mean = block->eta = 0.0;
        return 0;
    }
    if (likObservationMarked(worker, model)) {
        block->eta = block->mean = MISSING_DOT;
        return kMissing;
    }
    const double* beta = worker->workspace->parameters + block->meanOffset;
    double eta = state->effectLevelRows ? effectLevelPredictor(model, block->x, beta)
                                        : numDot(block->x, beta, block->meanParams);
    eta += likPredictorOffset(worker, model);
    block->eta = eta;
    // A NaN eta never reaches the inverse link; it becomes the missing value directly.
    block->mean = std::isnan(eta) ? MISSING_DOT : likInverseLink(model, eta, epsilon);
    return engIsMissing(block->mean) ? kMissing : 0;
}

bool likObservationMarked(const WorkerContext* worker, const ModelRecord* model)
{
    // Model indexes start at 1, hence the shift below; without status words nothing is marked.
    if (!worker->modelStatus || model->modelIndex < 1) return false;
    return (worker->modelStatus[model->modelIndex - 1] & LIK_OBSERVATION_MARKS) != 0;
}

int32_t likEffectLevelParameter(const ModelRecord* model, double column)
{
    const DesignInfo* design = model->spec.design;
    const int32_t columns = design ? design->columnCount : 0;
    // The range is tested on the double, since converting an out-of-range value to an integer is
    // undefined. Without a design, columns is 0 and every value is refused.
    if (!model->columnMap || std::isnan(column) || !(column >= 0.0 && column < columns)) return LIK_BAD_LEVEL;
    const int32_t parameter = model->columnMap[static_cast<int32_t>(column)];
    if (parameter < 0) return LIK_NOT_ESTIMABLE;
    return parameter < model->meanParams ? parameter : LIK_BAD_LEVEL;
}

