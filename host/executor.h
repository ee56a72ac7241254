// The execution override: a table of 46 slots through which an executor outside the
// system can take over the steps of a fit. Slot n sits at offset 8n.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

// Lays out a binary table shared by the engine and an executor, in which position alone identifies
// an entry. The typed function pointers in the first part are the executor's replacements for
// steps of a fit, and nearly all take the instance they act on. The untyped pointers in the second
// part hold the engine's own versions of such steps, so an executor can run the local work from
// inside its replacement. The checks after the struct hold the layout at compile time.
struct EngineInstance;
struct EngineState;
struct WorkerContext;

inline constexpr uint32_t EXEC_MODE_NODE = 2;  // the instance runs passes only

// The two 32-bit fields share slot 0, so the pointers start at slot 1, each 8 bytes wide. Widening
// either field would shift every later entry by one slot.
struct ExecutorOps {
    uint32_t mode;          // slot 0
    uint32_t pendingCount;
    void* reserved1;
    Status (*readAndLevelize)(EngineInstance* instance);                     // 2
    Status (*summarizeData)(EngineInstance* instance);                       // 3
    Status (*sweepDesign)(EngineInstance* instance);                         // 4
    Status (*standardize)(EngineInstance* instance);                         // 5
    Status (*firstObservation)(EngineInstance* instance);                    // 6
    int32_t (*nextObservation)(EngineInstance* instance);                    // 7
    Status (*loadEffectValues)(EngineInstance* instance, void* model);       // 8
    Status (*distributeObservations)(EngineInstance* instance);              // 9
    Status (*expandDesignRow)(EngineInstance* instance, void* model);        // 10
    void* (*getVariableLevels)(EngineInstance* instance, void* design, uint64_t zero1, uint64_t zero2,
                               int32_t variableIndex, Pool* pool);           // 11
    void* (*getVariableByRole)(EngineInstance* instance, uint64_t zero1, int32_t role, int32_t index,
                               uint64_t zero2);                              // 12
    Status (*countObservations)(EngineInstance* instance, uint64_t* count);  // 13
    // Keeps its 8 bytes so that bindDesignRow stays at slot 15, byte 120.
    void* reserved14;
    Status (*bindDesignRow)(EngineInstance* instance, void* model);          // 15
    // Receives the table besides the instance and returns a plain int32_t, not a Status.
    int32_t (*runOptimization)(EngineInstance* instance, ExecutorOps* table);  // 16
    Status (*startTask)(EngineInstance* instance, uint32_t kind);            // 17
    Status (*reduceTask)(EngineInstance* instance, Status status);           // 18
    Status (*setupFit)(EngineInstance* instance, int32_t mode);              // 19
    Status (*setupBayes)(EngineInstance* instance);                          // 20
    void* reserved21;
    Status (*fitDone)(EngineInstance* instance);                             // 22
    Status (*broadcastWorkerData)(EngineInstance* instance, int32_t kind, EngineState* state);  // 23
    // Takes the same kind argument as startTask, and a Status passed in besides the one it
    // returns.
    Status (*finishTask)(EngineInstance* instance, uint32_t kind, Status status);  // 24
    double (*sumWorkerValues)(EngineInstance* instance, int32_t index);      // 25
    // The one typed entry without an instance: it gets the table and a worker's context.
    int32_t (*seedOffset)(ExecutorOps* table, WorkerContext* worker);        // 26
    void* reserved27;
    // Block of local implementations, filled by the engine on request.
    void* localSetupFit;              // 28
    // The compiler cannot check calls through these void pointers; a caller must cast each to the
    // exact type of the function stored there.
    void* localSetupBayes;            // 29
    void* reserved30;
    void* localPrepareObservation;    // 31
    void* localStoreObservation;      // 32
    void* localBuildTable;            // 33
    void* localLevelizeResponse;      // 34
    void* localSummarizeData;         // 35
    void* localSweepDesign;           // 36
    void* localStandardize;           // 37
    void* localCopyScoringRequest;    // 38
    void* localStartTask;             // 39
    void* localWaitTask;              // 40
    void* localReduceTask;            // 41
    void* localBroadcastWorkerData;   // 42
    void* localFinishTask;            // 43
    void* localIsHomogeneousModel;    // 44
    void* localObservationStatistics; // 45
};
// 46 slots of 8 bytes make 368. This catches an added or dropped entry, but not two pointers that
// trade places.
static_assert(sizeof(ExecutorOps) == 368);
VARNIX_SLOT(ExecutorOps, readAndLevelize, 2);
VARNIX_SLOT(ExecutorOps, distributeObservations, 9);
VARNIX_SLOT(ExecutorOps, bindDesignRow, 15);
// The number is the slot, not the byte offset: 16 here means byte 128.
VARNIX_SLOT(ExecutorOps, runOptimization, 16);
VARNIX_SLOT(ExecutorOps, setupBayes, 20);
VARNIX_SLOT(ExecutorOps, fitDone, 22);
VARNIX_SLOT(ExecutorOps, seedOffset, 26);
VARNIX_SLOT(ExecutorOps, localSetupFit, 28);
VARNIX_SLOT(ExecutorOps, localSetupBayes, 29);
VARNIX_SLOT(ExecutorOps, localBuildTable, 33);
VARNIX_SLOT(ExecutorOps, localCopyScoringRequest, 38);
VARNIX_SLOT(ExecutorOps, localObservationStatistics, 45);
