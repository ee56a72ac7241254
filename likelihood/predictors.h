// Component predictors: the linear predictor eta and the mean mu of one component block
// for the worker's current row, which every log density starts from.
//
// Conventions:
// - eta = x . beta over the block's meanParams design values (x the model's values in
//   the row, beta from the block's meanOffset in the shared parameter vector), plus the
//   model's offset when the row has offsets. In the effect-level row mode the row holds,
//   per effect, the index of its active design column, and eta sums the parameters that
//   the model's columnMap gives those columns (-1: not estimable, skipped).
// - mu = h(eta) by the model's link (likInverseLink).
// - A constant model holds its constant as location and mean and its link as eta; a
//   model without effects has eta = mu = 0.
// - The multinomial and Dirichlet-multinomial codes compute all categories in the call
//   for the component's first category block: the category blocks but the last
//   category's (the reference, eta 0, whose probability the density derives itself)
//   get their predictors and probabilities (likCategoryProbabilities).
// - A missing predictor or mean, or an observation that the model's status word marks,
//   gives MISSING_DOT in the block and the status of message 37; nothing is reported.
#pragma once
#include <cstdint>

#include "engine/models.h"
#include "engine/workers.h"
#include "host/status.h"

struct ComponentBlock;
struct ModelRecord;
struct WorkerContext;

// Bits of a model's status word (WorkerContext::modelStatus, present while scored rows
// are computed for observations outside the fit) that make the observation unusable.
inline constexpr int32_t LIK_OBSERVATION_MARKS = 0x20 | 0x200;

// The model's status word marks the worker's current observation.
bool likObservationMarked(const WorkerContext* worker, const ModelRecord* model);

// In the effect-level row mode, the parameter that one effect's value in the row stands
// for: the row holds the effect's design column, and the model's column map gives its
// parameter. 0 ... meanParams - 1, LIK_NOT_ESTIMABLE for a column without a parameter,
// or LIK_BAD_LEVEL when the value is not one of the design's columns (missing, negative,
// past the last) or the map gives a position outside the model's parameters.
inline constexpr int32_t LIK_NOT_ESTIMABLE = -1;
inline constexpr int32_t LIK_BAD_LEVEL = -2;
int32_t likEffectLevelParameter(const ModelRecord* model, double column);

// What the model's offset adds to its predictors in the worker's current row: 0 when the
// rows carry no offsets (a model without an offset variable holds 0 in its slot); a
// missing offset stays missing, and so makes the predictor missing.
inline double likPredictorOffset(const WorkerContext* worker, const ModelRecord* model)
{
    return worker->offsets ? worker->offsets[model->modelIndex - 1] : 0.0;
}

// Fills the block's eta and mean (and location for a constant model): 0, the status of
// message 37, or of message 13 for a category model whose link is neither the logit nor
// the cumulative logit, or whose category blocks do not all lie in the workspace.
Status likComponentPredictor(WorkerContext* worker, ComponentBlock* block);
