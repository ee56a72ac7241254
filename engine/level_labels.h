// The label of one level of an effect, for the parameters' descriptors and the tables.
#pragma once
#include <cstdint>

#include "host/data_source.h"

struct EngineState;
struct ModelRecord;

// The label of one level of an effect, "name v1 v2 ...", left in the state's text
// buffer with its length in textLength; gives its display width, 0 (and an empty
// text) for a level out of range or a value that cannot be converted.
int64_t mleFormatLevelLabel(EngineState* state, ModelRecord* model, const DesignEffect* effect, int32_t level);
