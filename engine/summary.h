// The summary pass: one walk over the observations that decides which of them the fit
// uses and gathers, per model, the response summaries, the cross-products of the
// design and response, the parameter-free part of the log likelihood, the column
// sums of the standardization and the counts of valid observations.
#pragma once
#include "host/status.h"

struct EngineInstance;
struct EngineState;

// The summary pass: 0, or the status of message 1 (reported).
Status engSummarizeData(EngineInstance* instance);

struct ModelRecord;
// Entries of a model's summary: one per response of its design, and never fewer than
// the engine's responses or one, so that entry 0 and every response the reset walks exist.
int32_t engSummaryEntries(const EngineState* state, const ModelRecord* model);
