// Both builds of the engine functions that exist in two processor variants (see
// common/processor_variants.h): the option intake, the design sweep, the start step of
// a pass, the worker loop and the workspace preparation. The stubs declared in options.h,
// design_sweep.h, tasks.h and worker_rows.h choose between them; tests call the builds
// directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "engine/design_sweep.h"
#include "engine/options.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"

#define ENG_VARIANT_FUNCTIONS                                                         \
    Status engApplyOptions(EngineInstance* instance, const EngineOptions* options);   \
    Status engSweepDesign(EngineInstance* instance);                                  \
    Status engStartTaskLocal(EngineInstance* instance, uint32_t kind);                \
    uint32_t engWorkerMain(void* worker);                                             \
    Status engPrepareWorkerWorkspace(EngineState* state, WorkerContext* worker, int32_t p);

namespace generic {
ENG_VARIANT_FUNCTIONS
}
namespace full {
ENG_VARIANT_FUNCTIONS
}
#undef ENG_VARIANT_FUNCTIONS
