// Both builds of the likelihood functions that exist in two processor variants (see
// common/processor_variants.h): the mixing transforms, the component predictor, the
// variance functions and the walk of the component log densities. The stubs declared in
// mixing.h, predictors.h, variance.h and densities.h choose between them; inside one
// build these functions call each other's same build directly. Tests call the builds
// directly to compare them.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"
#include "host/status.h"

struct ComponentBlock;
struct ModelRecord;
struct WorkerContext;

#define LIK_VARIANT_FUNCTIONS                                                                                    \
    Status likPriorMixingProbabilities(WorkerContext* worker);                                                  \
    Status likCategoryProbabilities(ComponentBlock* blocks, int32_t count, uint32_t link);                      \
    Status likLinearPredictorsToMixing(ComponentBlock* blocks, int32_t count);                                  \
    int likMixingToLinearPredictors(const ModelRecord* model, const double* p, double* out, int32_t n,          \
                                    double epsilon);                                                            \
    Status likComponentPredictor(WorkerContext* worker, ComponentBlock* block);                                 \
    void likVariance(const ModelRecord* model, double* out, const double* mean, const double* location,         \
                     const double* scale, const double* trials, const double* total, double epsilon);           \
    Status likComponentLogDensities(WorkerContext* worker);

namespace generic {
LIK_VARIANT_FUNCTIONS
}
namespace full {
LIK_VARIANT_FUNCTIONS
}
#undef LIK_VARIANT_FUNCTIONS
