// The layout of the rows the workers store, each worker's row buffer, and the
// per-fit workspace of a worker with its parameter, bound and per-component arrays.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineState;
struct ModelRecord;
struct WorkerContext;

// 0.98 (2^31 - 1) bytes: the largest packed symmetric matrix the engine allocates.
inline constexpr double ENG_PACKED_BYTES_LIMIT = 2104533974.06;

// Whether a packed symmetric matrix of this order stays within the limit; the size is
// computed in 64 bits, so no order can wrap it.
bool engPackedSizeAllowed(int64_t order);

// Byte offsets of the slots of a stored row, -1 for a slot the row does not have.
// Slots follow one another in this order; the row's size is rounded up to a multiple
// of 8 bytes.
struct RowLayout {
    int64_t response;           // responseCount doubles
    int64_t weight;
    int64_t frequency;
    int64_t trials;
    int64_t componentBound;
    int64_t responseTotal;      // with more than one response
    int64_t design;             // the design values, model after model in list order
    int64_t probabilityDesign;  // the probability model's design values
    int64_t offsets;            // one double per model, when some model has an offset variable
    int64_t validity;           // one byte per model
    int64_t bytes;
};

// The lower bound of a model's scale parameters: for a scale in the response's units,
// 1e-10 of its unit (engScaleUnit: a variance's floor is 1e-10 times the response's
// variance); 1e-8 for the other scales, 1e-5 for the gamma's shape, 0 for the scales
// that may vanish (the generalized Poisson's and the truncated negative binomial's
// dispersion, the folded normal's variance).
double engScaleFloor(const ModelRecord* model);

// Doubles of a model's design values in a row: the effects of its design in the
// effect-level row mode, else its mean parameters.
int32_t engDesignWidth(const EngineState* state, const ModelRecord* model);

// The layout of the rows of the current model set and data.
void engComputeRowLayout(const EngineState* state, RowLayout* layout);

// Gives every worker its pool and a row buffer of the layout's size, and points the
// worker's slot pointers into it: 0 or the status of message 1.
Status engLayoutWorkerRows(EngineState* state);

// The component blocks of the current fit: per response model, its current component
// count times its response categories.
int64_t engBlockCapacity(const EngineState* state);

// Doubles the starting values use of worker 0's posterior array for a fit of p
// parameters: p, and for every model its components times its parameter count.
int64_t engStartScratchValues(const EngineState* state, int64_t p);

// Replaces the worker's workspace for a fit of p parameters (worker 0 first: the
// others share its parameter and bound arrays): 0 or the status of message 1.
Status engPrepareWorkerWorkspace(EngineState* state, WorkerContext* worker, int32_t p);
