// The instance operations that belong to no other subsystem: information queries,
// user requests, table fetches and posterior items.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineInstance;
struct Table;

Status engGetInfo(EngineInstance* instance, uint32_t item, void* buffer, uint64_t* size);
Status engPostRequest(EngineInstance* instance, int32_t code);
Table* engGetTable(EngineInstance* instance, const char16_t* name, uint64_t length, int32_t occurrence,
                   uint8_t release);
void* engPosteriorItem(EngineInstance* instance, uint64_t parameterIndex);
