// Both builds of the likelihood functions that exist in two processor variants (see
// common/processor_variants.h): the mixing transforms, the component predictor, the
// variance functions, the walk of the component log densities with the density cases of
// every family, the observation log likelihood with its gradient and Hessian steps, and
// the posterior probabilities. The stubs declared in mixing.h, predictors.h,
// variance.h, densities.h and likelihood.h choose between them; inside one build these
// functions call each other's same build directly (VARNIX_VARIANT::name), so a row
// evaluated by one build never leaves it. Tests call the builds directly to compare them.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"
#include "host/status.h"
#include "likelihood/densities.h"

// Forward declarations are enough because the list below uses these three types only through
// pointers. They stand at global scope, before either namespace opens, so that both builds take
// the same types; a struct first named inside a namespace would be a separate type there, and its
// pointers would not convert to the global ones.
struct ComponentBlock;
struct ModelRecord;
struct WorkerContext;

// One list serves both namespaces, so a signature changed here changes for both builds at once,
// and the definitions in each must follow. A definition whose parameters differ, written inside
// the namespace block, would compile as a new overload and leave the listed function undefined
// until the link. Every line but the last must end in its backslash: a line without one ends the
// macro early, and a // comment inside would swallow the lines after it. In the variance functions
// a scale passed by pointer can be null for a missing value, while one passed by value is missing
// as MISSING_DOT.
#define LIK_VARIANT_FUNCTIONS                                                                                    \
    Status likPriorMixingProbabilities(WorkerContext* worker);                                                  \
    Status likCategoryProbabilities(ComponentBlock* blocks, int32_t count, uint32_t link);                      \
    Status likLinearPredictorsToMixing(ComponentBlock* blocks, int32_t count);                                  \
    int likMixingToLinearPredictors(const ModelRecord* model, const double* p, double* out, int32_t n,          \
                                    double epsilon);                                                            \
    Status likComponentPredictor(WorkerContext* worker, ComponentBlock* block);                                 \
    void likVariance(const ModelRecord* model, double* out, const double* mean, const double* location,         \
                     const double* scale, const double* trials, const double* total, double epsilon);           \
    double likTruncatedMean(const ModelRecord* model, double mu, const double* scale, double epsilon);          \
    double likExpectedResponse(const ModelRecord* model, double mu, double scale, int32_t component, double pi0, \
                               double epsilon);                                                            \
    void likExpectedResponses(const ModelRecord* model, const double* mu, double scale, int32_t component,      \
                              double pi0, double epsilon, double* E, int32_t count);                            \
    void likVarianceColumn(const ModelRecord* model, const double* E, const double* mu, const double* scale,    \
                           const double* trials, double* S, int32_t count, double epsilon);                     \
    void likTruncatedMoments(const ModelRecord* model, double mu, const double* scale, double epsilon, double* E, \
                             double* S);                                                                        \
    Status likComponentLogDensities(WorkerContext* worker);                                                     \
    Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v);                                \
    LikDensityCase likContinuousCase(uint32_t code);                                                            \
    LikDensityCase likCountCase(uint32_t code);                                                                 \
    LikDensityCase likTruncatedCase(uint32_t code);                                                             \
    Status likContinuousDensity(uint32_t code, const DensityArgs& a, DensityValue* v);                          \
    Status likTruncatedDensity(uint32_t code, const DensityArgs& a, DensityValue* v);                           \
    Status likCountDensity(uint32_t code, const DensityArgs& a, DensityValue* v);                              \
    Status likCategoryDensity(WorkerContext* worker, ComponentBlock* first, const DensityArgs& a,               \
                              DensityValue* v);                                                                 \
    Status likCategoryGradient(WorkerContext* worker, ModelRecord* model, ComponentBlock* first);               \
    Status likBinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a,        \
                                     double x, double wx, DensityValue* v);                                     \
    Status likMultinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a,     \
                                        DensityValue* v);                                                       \
    Status likObservationLogLikelihood(WorkerContext* worker);                                                  \
    Status likPosteriorProbabilities(WorkerContext* worker, double* out);                                       \
    Status likAccumulateGradient(WorkerContext* worker);                                                        \
    void likAccumulatePlainGradient(WorkerContext* worker);                                                     \
    bool likHessianDefined(const WorkerContext* worker);                                                        \
    Status likAccumulateHessian(WorkerContext* worker);

namespace generic {
// Expands to declarations only, so likVariance becomes generic::likVariance, a different function
// from ::likVariance and from full::likVariance despite the equal parameters. Calls between listed
// functions need the qualified name: with an argument such as a ModelRecord pointer,
// argument-dependent lookup also searches the global namespace, so an unqualified likVariance call
// inside this namespace would be ambiguous wherever the global stub is declared too.
LIK_VARIANT_FUNCTIONS
}
namespace full {
// The same expansion again, which gives this build the same names, parameters and return types as
// the generic one; a caller can therefore switch between them by the namespace alone, and a test
// can pass identical arguments to both. The macro is undefined straight afterwards, so the list
// cannot be expanded in a file that includes this header, and a further build would need its
// namespace here, before that point.
LIK_VARIANT_FUNCTIONS
}
#undef LIK_VARIANT_FUNCTIONS
