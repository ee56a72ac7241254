// Creating, resetting and destroying an analysis instance.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineInstance;
struct EngineOptions;
struct InstanceWiring;
struct Journal;

// Creates an instance wired by `wiring` (engine/wiring.h), which outlives it: its table
// of operations filled, its options taken in, its locale, converters and journal
// opened and its sibling extensions loaded. Null when any of that fails, after
// releasing what it made; the top floor's engCreateInstance is the host's road to it.
EngineInstance* engMakeInstance(EngineOptions* options, Journal* parent, const InstanceWiring* wiring);

Status engResetInstance(EngineInstance* instance, void* unused1, void* unused2, uint64_t tableResetArgument);
Status engDestroyInstance(EngineInstance** instance);
