// The instance operations that belong to no other subsystem: information queries,
// user requests, table fetches and posterior items.
#pragma once
#include <cstdint>

#include "engine/state.h"

// The values run without gaps from 0 to 22, and INFO_LAST repeats the highest, so an item appended
// after INFO_MULTICATEGORY has to move that alias too.
enum InfoItem : uint32_t {
    INFO_HOST_CONTEXT = 0,
    INFO_MODEL_TYPE = 1,
    INFO_IDENTICAL_MODELS = 2,
    INFO_SAME_DISTRIBUTION = 3,
    INFO_MAX_COMPONENTS = 4,
    INFO_MIN_COMPONENTS = 5,
    INFO_COMPONENTS = 6,
    INFO_MAX_SEVERITY = 7,
    INFO_FITTED = 8,
    INFO_WAIT_SECONDS = 9,
    INFO_FIT_VECTOR = 10,
    INFO_BAYES_LIST1_COUNT = 11,
    INFO_BAYES_LIST1 = 12,
    INFO_BAYES_LIST2_COUNT = 13,
    INFO_BAYES_LIST2 = 14,
    INFO_BASE_SEED = 15,
    INFO_SEED = 16,
    INFO_SINGLE_CLASS_EFFECT = 17,
    INFO_ALL_UNSTANDARDIZED = 18,
    INFO_BEST_OCCURRENCE = 19,
    INFO_COMPONENT_COUNT_VARIES = 20,
    INFO_LAST_MODEL_ID = 21,
    INFO_MULTICATEGORY = 22,
    INFO_LAST = INFO_MULTICATEGORY,
};

// The item travels as a plain uint32_t, not as an InfoItem, so the compiler does not stop a number
// outside the enumeration.
Status engGetInfo(EngineInstance* instance, uint32_t item, void* buffer, uint64_t* size);
Status engPostRequest(EngineInstance* instance, int32_t code);
Table* engGetTable(EngineInstance* instance, const char16_t* name, uint64_t length, int32_t occurrence,
                   uint8_t release);
// The result is untyped and the index unsigned: a negative index converts to a huge one.
void* engPosteriorItem(EngineInstance* instance, uint64_t parameterIndex);
