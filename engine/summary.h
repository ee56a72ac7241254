// The summary pass: one walk over the observations that decides which of them the fit
// uses and gathers, per model, the response summaries, the cross-products of the
// design and response, the parameter-free part of the log likelihood, the column
// sums of the standardization and the counts of valid observations.
#pragma once
#include "engine/state.h"

// Observation rules (`EngineOptions::observationRule`): when a response outside a
// model's support drops the observation.
enum ObservationRule : uint32_t {
    OBSRULE_ANY_OUTSIDE = 0,   // outside any response model's support, or marked by any design
    OBSRULE_DESIGN_ONLY = 1,   // marked by any design; outside a support only invalidates that model
    OBSRULE_ALL_OUTSIDE = 2,   // outside every response model's support, or marked where inside
};

// The summary pass: 0, or the status of message 1 (reported).
Status engSummarizeData(EngineInstance* instance);

struct ModelRecord;
// Entries of a model's summary: one per response of its design, and never fewer than
// the engine's responses or one, so that entry 0 and every response the reset walks exist.
int32_t engSummaryEntries(const EngineState* state, const ModelRecord* model);
