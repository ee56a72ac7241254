// The execution override: every step of a fit that touches the data or the workers
// is called through a shim that runs the installed ExecutorOps table's slot when
// there is one, and the engine's own implementation otherwise.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineState;
struct EngineInstance;
struct ExecutorOps;
struct WorkerContext;

// The data-intake steps of a fit: the override's, else engReadAndLevelize,
// engSummarizeData, engSweepDesign and engComputeStandardization.
Status engReadData(EngineInstance* instance);
Status engSummarize(EngineInstance* instance);
Status engSweep(EngineInstance* instance);
Status engStandardize(EngineInstance* instance);

// The steps of a pass (engRunTask, engine/tasks.h).
Status engStartTask(EngineInstance* instance, uint32_t kind);
Status engReduceTask(EngineInstance* instance, Status status);
Status engFinishTask(EngineInstance* instance, uint32_t kind, Status status);

// The broadcast of worker 0's data to the other workers (kind 2: the prior mixing
// probabilities): the override's step, else engBroadcastWorkerDataLocal.
Status engBroadcastWorkerData(EngineInstance* instance, int32_t kind);

// The override's fit-done step; 0 without one.
Status engNotifyFitDone(EngineInstance* instance);

// The override's optimization (handed the table), else `optimize` of the current
// optimizer from its own start; OPTIM_RC_NO_OPERATION without either.
int32_t engRunOptimization(EngineInstance* instance);

// The sum over all workers of element `index` of their componentLogLik.
double engSumWorkerValues(EngineInstance* instance, int32_t index);

// The seed of a worker's random stream: 0 while the base seed is 0, else the base
// seed plus the worker's number, plus the override's offset when a table is installed,
// modulo 2^32. Every value up to 2^32 - 1 is a seed of its own: a stream takes it as
// a double converted from this unsigned value.
uint32_t engWorkerSeed(const EngineState* state, WorkerContext* worker);

// 1 for a model whose observations all come from one distribution family without
// classification response: a density or homogeneous mixture, or a regression of a
// continuous family on the intercept alone; else 0.
int32_t engIsHomogeneousModel(EngineState* state);
