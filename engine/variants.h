// Both builds of the engine functions that exist in two processor variants (see
// common/processor_variants.h): the option intake and the design sweep. The stubs
// declared in options.h and design_sweep.h choose between them; tests call the builds
// directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "engine/design_sweep.h"
#include "engine/options.h"

#define ENG_VARIANT_FUNCTIONS                                                         \
    Status engApplyOptions(EngineInstance* instance, const EngineOptions* options);   \
    Status engSweepDesign(EngineInstance* instance);

namespace generic {
ENG_VARIANT_FUNCTIONS
}
namespace full {
ENG_VARIANT_FUNCTIONS
}
#undef ENG_VARIANT_FUNCTIONS
