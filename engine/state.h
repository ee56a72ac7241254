// The analysis instance the host holds, and the engine state every subsystem reaches
// through it. Both records are the engine's own: the host never reads inside them.
#pragma once
#include <cstdint>

#include "host/instance.h"
#include "host/kernel.h"
#include "host/options.h"

struct EngineState;
struct EngineInstance;
struct ModelRecord;
struct WorkerContext;
struct FitResult;
struct FitVector;
struct BayesState;
struct ConstraintSet;
struct TimingLog;
struct Table;
struct TableSet;
struct VariableInfo;
struct ClassVariableEntry;
struct ScoringState;
struct HistogramData;
struct DensityData;
struct FitPlotCopy;
struct ExecutorOps;
struct InstanceWiring;
struct ExtensionHeader;
struct Optimizer;
struct ParameterIndexMap;

// Bits of EngineState::runFlags.
inline constexpr uint32_t RUN_FITTED = 0x08;
inline constexpr uint32_t RUN_SUMMARIZED = 0x10;
inline constexpr uint32_t RUN_READ = 0x20;
inline constexpr uint32_t RUN_MODELS_FINAL = 0x40;  // the only bit a reset keeps

struct EngineState {
    // Pools and options.
    Pool* pool;      // instance pool
    Pool* workPool;  // per-run pool of reading and levelization
    EngineOptions options;  // the host's record with the block pointers replaced by the engine's copies

    // Flags.
    uint8_t constantMixing;
    uint8_t sameDistribution;
    uint8_t identicalModels;
    uint8_t allFullRank;
    uint8_t componentCountVaries;
    uint8_t fitOnDemand;
    uint8_t messagePrefixMode;
    uint8_t pointEstimateNoted;
    uint8_t dataScaleMeans;
    uint8_t effectLevelRows;

    uint8_t* observationUse;
    int64_t observationUseCount;  // bytes of observationUse: the observations counted by the summary pass
    // Rewinds of the data source (engFirstObservation): a walk over the observations
    // that sees a later rewind than its own no longer finds the source where it left it.
    uint64_t sourceRewinds;
    int32_t continuousModelCount;
    int32_t discreteModelCount;
    int32_t constantModelCount;
    double* constantValues;
    uint64_t stopWorkers;  // atomic: changed only by compare-and-swap while workers run
    uint64_t userRequest;  // atomic: the request status posted by postRequest
    int32_t failedEvaluations;
    int32_t initialValues;
    int32_t modelType;
    int32_t commonLink;
    int32_t standardizationMode;
    int32_t currentScale;
    uint32_t estimationMethod;
    uint32_t runFlags;
    double taskStart;
    double taskWaitSeconds;
    double pearsonSum;
    double componentBound;
    double startCrossProductsParameter;
    double frequencyRead;
    double frequencyUsed;
    // The used observations outside the support of every response model (an observation
    // rule that keeps them): their frequency, and their weight times frequency. Their log
    // likelihood is the constant logZero each, which the fit statistics add and the
    // optimizer's passes leave out.
    double outsideSupportFrequency;
    double outsideSupportWeight;
    uint64_t nRead;
    int64_t nUsed;
    int32_t eventLevel;
    int32_t classVariableCount;
    int32_t maxComponentsSum;
    int32_t minComponentsSum;
    int32_t componentCount;
    int32_t responseModelCount;
    int32_t probabilityModelCount;
    int32_t workerCount;
    uint32_t seed;
    uint32_t baseSeed;
    int32_t* componentBounds;
    double* covariance;
    int32_t maxSeverity;
    uint32_t runStatus;

    // References.
    ModelRecord* modelsHead;
    ModelRecord* modelsTail;
    ModelRecord* probabilityModel;
    ParameterIndexMap* parameterIndexMap;
    TimingLog* timingLog;
    Table* timingTable;
    FitVector* fitVector;
    WorkerContext** workers;
    ScoringState* scoringState;
    HistogramData* histogramData;
    DensityData* densityData;
    // While the density plot runs: each model's support at each grid value of
    // densityData, densitySupportWidth bytes a value (scoring/density_rows.cpp).
    const uint8_t* densitySupport;
    int32_t densitySupportWidth;
    FitPlotCopy* fitPlotRequest;
    BayesState* bayesState;
    ConstraintSet* constraintSet;
    FitResult* fitResultsHead;
    FitResult* fitResultsTail;
    FitResult* bestFit;
    ClassVariableEntry** classVariables;
    VariableInfo* responseVariable;
    VariableInfo* frequencyVariable;
    VariableInfo* trialsVariable;
    VariableInfo* weightVariable;
    VariableInfo* componentVariable;
    TableSet* tableSet;
    ExtensionHeader* recordStoreExtension;  // corvel
    ExtensionHeader* keyedStoreExtension;   // pemmox, loaded on first use
    ExtensionHeader* timer;                 // lumetra
    ExtensionHeader* statisticsExtension;   // drissel (Bayesian runs)
    ExtensionHeader* tableService;          // quellant, loaded on first use
    ExtensionHeader* optimizerLibrary;      // ostrand, loaded on first use
    Optimizer* optimizer;
    Locale* locale;
    Transcoder* decoder;
    Transcoder* encoder;
    Event** doneEvents;
    char16_t* messageBuffer;  // prefixed messages
    char16_t* textBuffer;     // TEXT_BUFFER_UNITS units of scratch text
    int64_t textLength;
    int64_t messageCapacity;  // units of messageBuffer
    Journal* journal;
    int32_t startCrossProductsCopy;
    EngineInstance* instance;
    ExecutorOps* executor;
    void (*fillLocalSteps)(void* unused, ExecutorOps* table);  // engFillLocalSteps
    const InstanceWiring* wiring;  // the top floor's, from the instance's creation on
    uint32_t encodingNumber;
    uint8_t transcodersFromOptions;
    int32_t responseCount;
    VariableInfo** responses;
    int32_t randomStartBestFirst;       // set numbers of the latest combination's best random starts, 0: none
    int32_t randomStartBestSecond;
    FitResult* randomStartArchive;      // the random-start sets of the driver's run, in order
    FitResult* randomStartArchiveTail;
    // Rows of the seeded sample the latest combination's search ran on, 0 when it ran on
    // every row (the random-start tables report them).
    int64_t searchSampleRows;
    // The workers walk the search's sample now (estimation/search_sample.cpp).
    uint8_t searchOnSample;
    // The largest set number of the latest combination's search so far: its random
    // starts' sets, then the sets it optimizes beyond them (estimation/search_sets.cpp).
    int32_t searchSetCount;
    // The engine's own settings of the sampled search, 0 for their defaults
    // (estimation/search_sample.cpp): the used rows above which it samples, and the rows
    // it aims to sample.
    int64_t searchSampleThreshold;
    int64_t searchSampleTarget;
    // A single count's fit of one component fewer, which the maximum-likelihood driver
    // makes first for the refits after the count's search to start from and compare with
    // (a host's search policy, OPT2_SPLIT_REFIT); in no list of results, null otherwise.
    const FitResult* precedingFit;
    // The maximum a Bayesian chain that starts from the estimates takes (the search's end
    // of the combination, standardized scale, searchedChainStartCount values), lent by
    // the Bayesian driver for the combination's set-up; null when there is none.
    const double* searchedChainStart;
    int32_t searchedChainStartCount;

    // Fields the estimation, table and scoring steps keep in the state.
    int64_t parameterLabelWidth;
    int32_t givenMixingCount;
    double startShift;

    // One failure, one error. The latest error message reported: an operation that
    // maps a failing step's status to a final message of its own clears it when it
    // starts and leaves its message out when the step issued that error already.
    Status reportedError;
    // A pass of the fit could not get its buffers or threads: the optimizer is
    // stopped, no further pass runs, and the fit ends with the status of message 1.
    uint8_t passResourceFailure;
};

inline constexpr int64_t TEXT_BUFFER_UNITS = 512;
