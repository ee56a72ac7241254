// Both builds of the estimation functions that exist in two processor variants (see
// common/processor_variants.h). The stubs declared in fit.h and starting_values.h choose
// between them; tests call the builds directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"

#define MLE_VARIANT_FUNCTIONS                                                                                     \
    int32_t mleCountEffectiveComponents(EngineState* state);                                                     \
    void mleMomentStartValues(EngineState* state, ModelRecord* model, double* meanOut, double* scaleOut);        \
    Status mleAccumulateStartCrossProducts(WorkerContext* w, const uint8_t* rows, int64_t rowCount, int64_t rowBytes); \
    Status mleJitterStartValues(EngineInstance* instance, int32_t attempts);                                    \
    void mleFillComponentStarts(ModelRecord* model, FitVector* fit, const double* meanStart, double scaleStart); \
    Status mleComputeStartingValues(EngineInstance* instance);

namespace generic {
MLE_VARIANT_FUNCTIONS
}
namespace full {
MLE_VARIANT_FUNCTIONS
}
#undef MLE_VARIANT_FUNCTIONS
