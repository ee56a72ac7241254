// Worker threads' records: one WorkerContext per worker, its accumulation record
// ThreadWorkspace, and the ComponentBlocks of the current fit.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "host/record_store.h"

struct EngineState;
struct EngineInstance;
struct ModelRecord;
struct WorkerContext;
struct HistogramData;
struct McmcWorkerState;
struct McmcComponentBlocks;
struct RandomStream;
struct ParameterDescriptor;
struct DensityArgs;
struct DensityValue;
struct WorkerRunRows;

struct ComponentBlock {
    double location;       // distribution-specific value
    double mean;           // mean of the component for the current observation
    double eta;            // linear predictor
    double d1;             // dL/deta
    double d2;             // d2L/deta2
    double* scaleScratch;  // 3 doubles when the distribution has a scale
    void* clusterScratch;  // 32 bytes (binomial cluster) or K doubles (multinomial cluster)
    double* x;             // this block's design values in the worker's row
    ModelRecord* model;
    WorkerContext* worker;
    int32_t blockNumber;   // running number; the category blocks of a component share it
    int32_t component;     // component index within the model
    int32_t modelIndex;    // the model's modelIndex - 1
    int32_t meanParams;
    int32_t meanOffset;
    int32_t scaleOffset;
    uint8_t identityKind6;  // identity link on a model that is not standardized
    uint8_t dataScaleMean;  // the mean is sampled on the data scale
    double* clusterK;       // K doubles, multinomial cluster only
    int32_t category;       // response category (multinomial families), else 0
    double lgScale;         // lg of the block's scale parameter, fixed for a likelihood pass
    // The block's density case when the pass takes its rows the plain way, else null.
    Status (*plainCase)(const DensityArgs& a, DensityValue* v);
    uint8_t plainCanonical;  // the case gives its eta-derivatives directly
    uint8_t plainIdentity;   // identity link: the mean is eta, dmu/deta is 1
};

struct ThreadWorkspace {
    double objective;
    double bayesWords[4];
    int32_t parameterCount;
    double* parameters;  // worker 0's array, shared by all workers and the FitVector
    double* gradient;
    double* estimationScratch;
    double* scratch;     // worker 0 only
    uint64_t reservedWord;
    double pearsonPart;
    double sigma;
    double logLik;
    double weightedLogLik;
    double mixingSecond;
    int32_t maxComponent;
    int64_t hessianCapacity;
    uint64_t reservedWords[2];
    double* logDensity;
    double* logJoint;
    double* relWeight;
    double* componentLogLik;
    double* hessian;  // packed, hessianCapacity parameters; allocated by the task engine
    double* mixingJacobian;
    double* priorMixing;
    double* lowerBounds;
    double* upperBounds;
    double* posterior;
    uint64_t reservedWord2;
    ComponentBlock* blocks;
    ParameterDescriptor* parameterInfo;  // worker 0 only
    int32_t blockCount;       // entries of blocks
    int32_t componentSlots;   // entries of each per-component array (logDensity ... logPrior)
    // What a likelihood pass fixes for all its rows (likPreparePass): valid only while
    // passPrepared is set, that is while the pass that prepared them runs.
    double* logPrior;         // lg(pi_k) under constant mixing
    double* inversePrior;     // 1 / pi_k under constant mixing (0 for pi_k = 0)
    int32_t rowBlocks;        // blocks the row walk visits
    uint8_t passPrepared;
    uint8_t constantLogPrior;  // logPrior holds the pass's values
    uint8_t plainRows;         // the pass takes its rows the plain way (likPreparePass):
                               // 1, or 2 when every block has the same case; or in runs
                               // alone, with point masses (LIK_POINT_MASS_ROWS)
    // The row kernel's block columns: blockColumnBytes bytes from a cache line's start,
    // the worker's alone, made with the workspace for the fit's models (the table of
    // kernels' blockColumnBytes) and kept until the next; null for none. The pool block
    // that holds them is blockColumnMemory.
    void* blockColumns;
    int64_t blockColumnBytes;
    void* blockColumnMemory;
};

struct WorkerContext {
    double* response;
    double* weight;
    double* frequency;
    double* trials;
    double* x;
    double* offsets;
    double* componentVar;
    int32_t* modelStatus;
    int32_t components;
    int32_t knownComponent;
    int32_t maxKnownComponent;
    int32_t failed;
    int32_t index;
    int64_t outWidth;
    double** crossProducts;
    double* probX;
    double* outputRow;
    double* taskScratch;
    double* categoryScratch;
    uint8_t* valid;
    int64_t categoryScratchLength;
    ThreadWorkspace* workspace;
    RecordHandle* rowHandle;
    RecordHandle* outHandle;
    int64_t blockRows;
    int64_t rowsStored;
    int64_t rowQuota;
    double freqStored;
    int32_t rowOrdinal;
    int32_t task;
    int32_t destandardize;
    uint8_t* row;
    int64_t rowBytes;
    uint8_t running;  // written by the driving thread and the worker: atomic access only
    uint8_t exited;   // likewise
    uint8_t passEnded;  // the worker's pass has ended (cleared by the driving thread): likewise
    uint8_t singleBlock;
    uint8_t withConstants;  // 1: densities carry their constants (set by each pass's start)
    HistogramData* histogram;
    McmcWorkerState* mcmcSums;
    McmcComponentBlocks* mcmcAlloc;
    EngineState* state;
    EngineInstance* inst;
    void* jumpBuffer;
    void* exceptionHandle;  // registration of the worker's exception handler
    void* exitHandle;       // registration of the worker's exit handler
    uint32_t exceptionCode; // the code of a fault caught in the current pass
    uint32_t lastStatus;
    Event* doneEvent;
    Event* startMailbox;
    Event* threadEventA;
    Event* threadEventB;
    Thread* thread;
    Pool* pool;
    RecordStore* rowStore;
    Journal* journal;
    double* responseTotal;
    double* momentScratch;     // 2(n + N) doubles for the predicted moments (n responses, N = n(n + 1)/2)
    double* componentMoments;  // null, or the caller's K(n + N) doubles for each component's moments
    // The worker's stored rows in the packed form its likelihood passes take in runs
    // (worker_loop.cpp), made by the worker at the first such pass, in a pool of their own
    // that the fit set-ups leave (the worker's pool goes at every one): they serve every
    // pass while the stored rows and the packing stay, from one count or stage of a search
    // to the next. Made on the driving thread with the worker's pool.
    WorkerRunRows* runRows;
    Pool* runPool;
    // The plan of the row runs of the pass under way, on the worker's stack, while a block
    // kernel that reads one (the augmentation and density passes') walks the rows; else
    // null.
    const void* runPlan;
    // The starts the driving thread has posted to the start mailbox (it counts each
    // after its post; atomic access only) and those the worker has taken (the worker
    // alone): a worker that has ended its pass spins while they are equal, briefly,
    // before it blocks in the wait for its mailbox.
    uint32_t startsPosted;
    uint32_t startsTaken;
    // How long the worker spins so, in nanoseconds: set by the driving thread at every
    // start (atomic access only), 0 when the threads of a pass outnumber the cores.
    int64_t spinNanoseconds;
    // The worker's main random stream of the Bayesian fits (mcmcSums->stream), made at
    // the first Bayesian set-up in the instance pool: the worker's pool goes at every
    // fit set-up, the stream and its position stay until the workers are shut down.
    RandomStream* mainStream;
};

// Memory a worker writes during a pass keeps a cache line to itself: every block of a
// worker's pool is allocated with a line of padding behind it, so that no two workers'
// blocks (made one after the other on the driving thread) share a line.
inline constexpr uint64_t CACHE_LINE_BYTES = 64;
inline void* engWorkerAllocate(Pool* pool, uint64_t bytes)
{
    return pool->allocate(pool, bytes + CACHE_LINE_BYTES, ALLOC_ENGINE);
}

// Returns packed rows of the worker (its own, or those of rows it walks at times, such as
// a search's sample) to its pool of packed rows and clears the slot.
void engReleaseRunRows(WorkerContext* worker, WorkerRunRows** rows);
// Returns the worker's packed rows to their pool: its stored rows are about to change.
void engDropRunRows(WorkerContext* worker);
// Makes the worker contexts of the instance with their four events (done, start
// mailbox, thread exit and thread start); the threads come with the first pass.
// 0 or the status of message 1.
Status engCreateWorkers(EngineInstance* instance, EngineState* state);
// Creates the worker's thread, which waits for its start event: 0 or message 1's status.
Status engCreateWorkerThread(WorkerContext* worker);
// Stops every worker thread and releases it; the next pass creates them again. 0.
Status engStopWorkers(EngineState* state);
// Releases per-fit memory of every worker; with dropRows also the stored rows.
Status engResetWorkers(EngineState* state, uint8_t dropRows);
// Stops every worker thread and releases the per-thread host objects.
void engShutdownWorkers(EngineState* state);
// Copies worker 0's data to every other worker: kind 1 the data-scale marks of the
// first blocks, kind 2 the prior mixing probabilities; other kinds nothing. 0.
Status engBroadcastWorkerDataLocal(EngineState* state, int32_t kind);
// Lays out the worker's component blocks of the current fit, one per model, component
// and response category: 0 or the status of message 1.
Status engBuildComponentBlocks(WorkerContext* worker);
