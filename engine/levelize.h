// Reading the data through the data source and levelizing the responses: whether a
// classification response makes a model binary or multinomial, the distributions left
// undetermined, the component count of a multinomial cluster model and the event
// level of a two-level response.
#pragma once
#include "host/status.h"

struct EngineState;
struct EngineInstance;

// The read step: finalizes the model set when needed, reads and counts the data,
// levelizes the responses and builds the information tables. 0, or the status of the
// message that stopped it (reported).
Status engReadAndLevelize(EngineInstance* instance);

// The levelization alone, on data already read: 0, the status of message 23, 25, 26
// or 28 (reported), or the status of message 1 (not reported).
Status engLevelizeResponse(EngineInstance* instance);

// Creates the per-run pool "WORKPOOL" of level tables and labels, binding the first
// model's classification variables to the state first: 0 or the status of message 1.
Status engCreateWorkPool(EngineState* state);
// Gives every classification variable of every model's design that has no level
// table yet its levels in the work pool, creating the pool first when missing: 0 or
// the status of message 1.
Status engLoadClassLevels(EngineState* state);
