// The analysis instance as the host holds it: the instance's 19 operations, the
// client callbacks the host installs in it, and the parameter record its iteration
// callback receives. The engine state behind `state` is the engine's own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

struct EngineState;
struct EngineInstance;
struct ModelRecord;
struct Table;

// The current parameter vector of a fit and the results of its latest evaluation, one
// per instance. The client's reportIteration receives it, so its layout is fixed.
struct FitVector {
    double objective;                // 0x00: of the latest evaluation
    double previousObjective;        // 0x08: at the previous iteration report
    double change;                   // 0x10
    double maxGradient;              // 0x18
    int32_t iteration;               // 0x20
    int32_t evaluationsSinceReport;  // 0x24
    int32_t evaluations;             // 0x28: in total
    int32_t parameterCount;          // 0x2C: n
    double* values;                  // 0x30: n parameters (worker 0's array)
    double* gradient;                // 0x38: n values
    double* hessian;                 // 0x40: packed n x n target of a Hessian pass
    uint64_t reserved48;
    int32_t randomStartSet;          // 0x50
    int32_t randomStartStage;        // 0x54
};
static_assert(sizeof(FitVector) == 88);
static_assert(offsetof(FitVector, evaluationsSinceReport) == 0x24);
static_assert(offsetof(FitVector, parameterCount) == 0x2C);
static_assert(offsetof(FitVector, values) == 0x30);
static_assert(offsetof(FitVector, hessian) == 0x40);
static_assert(offsetof(FitVector, randomStartStage) == 0x54);

// Items of the getInfo operation.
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
    // The observations the data summary dropped because their response lay outside a
    // model's support (not for a missing value, a weight or a frequency): a double per
    // model in list order (0 for the probability model), 8 bytes each.
    INFO_SUPPORT_DROPPED = 23,
    // Which observations the fit used: a pointer to one byte for each observation the
    // summary counted, in the data source's order, nonzero for one the fit used, and the
    // number of those bytes (i64); null and 0 when the fit used every observation. Valid
    // until the next summary, reset or the instance's end.
    INFO_OBSERVATION_USE_COUNT = 24,
    INFO_OBSERVATION_USE = 25,
    INFO_LAST = INFO_OBSERVATION_USE,
};

// The six callbacks the host installs in an instance; a null slot is skipped. Every
// call passes the options' hostContext first.
struct ClientOps {
    uint32_t (*deliverTable)(void* hostContext, Table* table, Journal* journal);
    void (*poll)(void* hostContext);
    void (*reportIteration)(void* hostContext, FitVector* fit);
    uint32_t (*supplyStartValues)(void* hostContext, ModelRecord* model, uint32_t components, double* values,
                                  uint32_t valuesPerComponent);
    int32_t (*optimizationPhase)(void* hostContext);
    void (*mcmcProgress)(void* hostContext, int32_t phase, uint32_t done, uint32_t total, double elapsed,
                         double remaining);
};

// The 19 operations of an instance, in slot order. Slots of subsystems not built yet
// are untyped until they arrive.
struct ModelSpec;
struct LinearConstraint;
struct ScoreRequest;
struct HistogramRequest;
struct HistogramData;
struct DensityRequest;
struct DensityData;
struct FitPlotRequest;
struct InstanceOps {
    Status (*getInfo)(EngineInstance* instance, uint32_t item, void* buffer, uint64_t* size);
    Status (*destroyInstance)(EngineInstance** instance);
    Status (*resetRun)(EngineInstance* instance, void* unused1, void* unused2, uint64_t tableResetArgument);
    ModelRecord* (*addModel)(EngineInstance* instance, const ModelSpec* spec);
    ModelRecord* (*findModel)(EngineInstance* instance, const char16_t* name, uint64_t length);
    ModelRecord* (*nextModel)(EngineInstance* instance, ModelRecord* model);
    Status (*readAndLevelize)(EngineInstance* instance);
    Status (*addTimingRow)(EngineInstance* instance, const char16_t* name, int32_t length, double seconds,
                           uint64_t identifier);
    Status (*summarizeData)(EngineInstance* instance);
    Status (*fit)(EngineInstance* instance);
    Status (*setupScoring)(EngineInstance* instance, const ScoreRequest* request);
    double* (*nextScoredRows)(EngineInstance* instance, int64_t* rowCount, uint64_t* rowBytes);
    Status (*postRequest)(EngineInstance* instance, int32_t code);
    HistogramData* (*histogram)(EngineInstance* instance, const HistogramRequest* request);
    DensityData* (*densityPlot)(EngineInstance* instance, const DensityRequest* request);
    Table* (*fitPlot)(EngineInstance* instance, const FitPlotRequest* request);
    Table* (*getTable)(EngineInstance* instance, const char16_t* name, uint64_t length, int32_t occurrence,
                       uint8_t release);
    void* (*posteriorItem)(EngineInstance* instance, uint64_t parameterIndex);
    Status (*restrict)(EngineInstance* instance, LinearConstraint* constraint, int32_t remove);
};
static_assert(sizeof(InstanceOps) == 19 * 8);

struct EngineInstance {
    Journal* journal;  // the instance journal "varnixJnl", the same as the state's
    EngineState* state;
    InstanceOps* ops;
    ClientOps* client;
};
