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

// The use bytes of the last summary pass go: observationUse null, its count 0, until
// the next pass makes them again.
void engReleaseObservationUse(EngineState* state);

// The smallest and largest value of response `response` (an index of the engine's
// responses) over the observations the last summary pass kept for the fit, from the
// response models' summaries: false when no summary holds one.
bool engUsedResponseRange(const EngineState* state, int32_t response, double* smallest, double* largest);

// The frequencies of the `levels` levels of response `response` (a response of levels)
// over the observations the last summary pass kept for the fit: those of the response
// model that holds the most (a model of a response of levels takes every level, so each
// holds them all). Null when no summary holds counts of that many levels.
const int32_t* engUsedLevelFrequencies(const EngineState* state, int32_t response, int32_t levels);

struct ModelRecord;
// Entries of a model's summary: one per response of its design, and never fewer than
// the engine's responses or one, so that entry 0 and every response the reset walks exist.
int32_t engSummaryEntries(const EngineState* state, const ModelRecord* model);
