// Both builds of the Bayesian functions that exist in two processor variants (see
// common/processor_variants.h): the kernels of the augmentation passes. The stubs
// declared in bayes.h choose between them; tests call the builds directly to compare
// them.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"
#include "host/status.h"

struct WorkerContext;

#define BAY_VARIANT_FUNCTIONS                                                                                \
    Status bayAugmentRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);      \
    Status bayAugmentRegressionRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);

namespace generic {
BAY_VARIANT_FUNCTIONS
}
namespace full {
BAY_VARIANT_FUNCTIONS
}
#undef BAY_VARIANT_FUNCTIONS
