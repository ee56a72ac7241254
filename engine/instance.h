// Creating, resetting and destroying an analysis instance.
#pragma once
#include <cstdint>

#include "engine/extension.h"
#include "host/status.h"

struct EngineInstance;

Status engResetInstance(EngineInstance* instance, void* unused1, void* unused2, uint64_t tableResetArgument);
Status engDestroyInstance(EngineInstance** instance);
