// The observations as the workers keep them: the response value and the support of a
// model, the preparation of the current observation, the pass that stores every used
// observation in a worker's record store, the writer of one row, and the stores'
// opening and closing.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/missing.h"

// Component bound of an observation that names no component.
inline constexpr int32_t ENG_NO_COMPONENT_BOUND = 2147483647;

// Kinds of engObservationPass.
enum ObservationPassKind : int32_t {
    OBSPASS_PEARSON = 1,
    OBSPASS_STORE = 3,
    OBSPASS_OBJECTIVE = 4,
    OBSPASS_GRADIENT = 5,
    OBSPASS_HESSIAN = 6,
};

// The level of a classification variable that counts as the event, the level a
// two-level response models as 1. Of two levels (or one): the level the variable names
// as its event; else the first level when its order says so; else the level that is
// not the reference; else the second. Of more levels: the named event level, else the
// reference level, else -1. -1 for a variable that is not levelized.
int32_t engEventLevel(const VariableInfo* variable);

// The response value of the current observation: the first response's value, or for
// a levelized response of at most two levels 1 at the event level and 0 at the other;
// MISSING_DOT for a missing level or more than two levels. Every walk asks at every
// row: a response that is not levelized is answered inline.
double engLevelizedResponse(const EngineState* state);
inline double engObservationResponse(const EngineState* state)
{
    const VariableInfo* r = state->responseVariable;
    if (r && !r->levelized) return r->value;
    return engLevelizedResponse(state);
}

struct EngRow;

// 1 when y lies in the support of the model's distribution, else 0, for the current
// observation.
int32_t engResponseInSupport(const EngineState* state, const ModelRecord* model, double y);

// The support test of one model as a walk over the observations takes it once, when it
// starts: everything engResponseInSupport reads that stays the same from row to row.
struct EngSupportTest {
    const ModelRecord* model = nullptr;
    uint8_t support = 0;     // the distribution's ResponseSupport
    bool truncated = false;  // the statement's truncation bounds apply
    bool anywhere = false;   // every response value that is not missing lies inside
    double epsilon = 0.0;
};

EngSupportTest engSupportTest(const EngineState* state, const ModelRecord* model);
// What engResponseInSupport gives for the test's model, from the test, for the
// observation `row` (its trials, weight and responses).
int32_t engSupportHolds(const EngSupportTest& test, const EngineState* state, const EngRow& row, double y);

inline int32_t engInSupport(const EngSupportTest& test, const EngineState* state, const EngRow& row, double y)
{
    if (test.anywhere) return engIsMissing(y) ? 0 : 1;
    return engSupportHolds(test, state, row, y);
}

// The current observation's component bound for a worker of K components: the
// component variable's value less 1, or its level, when it names one of the K
// components; ENG_NO_COMPONENT_BOUND otherwise.
double engComponentBound(const EngineState* state, int32_t components);
// The same for a component variable that holds `value` at level `level`.
double engComponentBoundOf(const VariableInfo* variable, double value, int32_t level, int32_t components);

// Sets the engine's component bound of the current observation for the worker and
// raises the worker's largest known bound; nothing without a component variable.
void engNoteComponentBound(EngineState* state, WorkerContext* worker);

// The worker, from the current one on, that still has room under its quota (the
// current index moves to it); null when the last worker is full.
WorkerContext* engWorkerWithRoom(EngineState* state, int32_t* current);

// Prepares the current observation for one worker: loads every model's values, tests
// each model's support into its validity byte and sets the component bound. Gives y.
double engPrepareObservation(WorkerContext* worker);

// Fills the worker's row buffer with the current observation (y its response value).
void engFillObservationRow(EngineState* state, WorkerContext* worker, double y);

// Fills the row and writes it to the worker's row handle: the store's status, or
// ENG_PASS_FAILED without a store or writer.
Status engStoreObservation(EngineState* state, WorkerContext* worker, double y);

// Walks the observations on the calling thread: kind 3 stores every used one in the
// workers' stores, kinds 1, 4, 5 and 6 evaluate the Pearson statistic or the
// likelihood with the first worker. 0, a row write's status, the status of message 1,
// or ENG_PASS_FAILED for a failed evaluation.
Status engObservationPass(EngineInstance* instance, int32_t kind);

// Rows per record-store block for a worker that receives `quota` rows.
int64_t engRowsPerBlock(const EngineState* state, int64_t quota);

// Opens the worker's row handle for rows of its `rowBytes` in blocks of `blockRows`,
// making its record store when it has none: 0 or the status of message 1 (the handle
// cleared). An earlier handle is released first.
Status engOpenWorkerRows(EngineState* state, WorkerContext* worker, int64_t quota, int64_t blockRows);

// Ends writing on every worker whose rows do not fit in one block; the others keep
// theirs in memory (singleBlock).
void engCloseWorkerStores(EngineState* state);

// The first model's map of design columns to estimable numbers (effect-level rows),
// in place of the map it has: 0, or the status of message 1 with the old map kept.
Status engBuildColumnMap(EngineState* state);
