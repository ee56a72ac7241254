// The task engine: every evaluation over the stored observations is one numbered pass
// that runs on all worker threads at once. The driving thread starts the pass, waits
// for the workers while it keeps the client responsive, adds up their accumulators and
// does the bookkeeping; each worker walks the rows of its own record store.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "numeric/constants.h"

struct DensitySlots;
struct EngineInstance;
struct LikRunPacking;
struct EngineState;
struct WorkerContext;

// The numbered passes. Kinds 2, 3 and 9 run no per-row work and succeed.
enum TaskKind : uint32_t {
    TASK_PEARSON = 1,
    TASK_OBJECTIVE = 4,
    TASK_GRADIENT = 5,
    TASK_HESSIAN = 6,
    TASK_SCORE = 7,
    TASK_START_CROSSPRODUCTS = 8,
    TASK_HISTOGRAM = 10,
    TASK_MCMC_LIKELIHOOD = 11,
    TASK_DESIGN_CROSSPRODUCTS = 12,
    TASK_MCMC_ALLOCATE = 13,
    TASK_DENSITY = 14,
};

// The objective of a likelihood pass that failed or whose objective is not a number:
// the double nearest to 1.3407807929943e154, slightly above 2^512. It is also the
// default of the hugeValue tolerance, which the engine never reads.
inline constexpr double OPTIM_FAILED_OBJECTIVE = NUM_HUGE;

// Status of a pass that failed: a worker failed, a sum is not finite, or a pass run on
// the calling thread failed.
inline constexpr Status ENG_PASS_FAILED = 0xFFFFFFFFu;

// The driving thread waits for its workers in steps of this many milliseconds and
// calls the client's poll after each step in which no worker reported.
inline constexpr int32_t TASK_WAIT_STEP_MS = 100;

// ---------------------------------------------------------------------------
// The per-row and per-block work of the passes. The likelihood, the predicted moments
// and the destandardization of a row start as the engine's own functions; the entries
// whose subsystem does not exist yet start as stand-ins that fail with
// HOST_NOT_AVAILABLE (the MCMC hooks as ones that do nothing), so that a pass whose
// work is missing fails visibly. Tests install kernels of their own.

// Evaluates the row in the worker's row buffer: 0 or a failure status.
using TaskRowKernel = Status (*)(WorkerContext* worker);
// Works on `rows` stored rows of `rowBytes` bytes each, in place: 0 on success.
using TaskBlockKernel = Status (*)(WorkerContext* worker, const uint8_t* firstRow, int64_t rows, int64_t rowBytes);
// The observed responses, predicted means and predicted variance (one value for one
// response, else the packed covariance) of the worker's current row: 0 or a status.
using TaskMomentsKernel = Status (*)(WorkerContext* worker, double* observed, double* means, double* variance);
// Turns a row's standardized design values back to the data's scale: 0 or a status.
using TaskRowTransform = Status (*)(EngineState* state, double* designValues);
// Clears the worker's MCMC accumulators before its rows (worker thread).
using TaskMcmcClear = void (*)(WorkerContext* worker);
// Works out once, at the start of a likelihood or Pearson pass, what stays fixed for all its rows
// (worker thread); the worker forgets it when the pass ends.
using TaskPassHook = void (*)(WorkerContext* worker);
// Adds every worker's MCMC accumulators into worker 0's after a pass (driving thread).
using TaskMcmcReduce = void (*)(EngineState* state, uint32_t kind);
// Called after every successful TASK_MCMC_LIKELIHOOD pass; its status is not read.
using TaskInstanceHook = Status (*)(EngineInstance* instance);

// The density slots of every distribution code (engine/distributions.h): the row of
// code c at index c, codes 0 to DIST_LAST_CODE.
using TaskDensityTable = const DensitySlots* (*)();
// Bytes of the plan a worker keeps for the row-run kernel during a pass (on its own
// stack, aligned to a cache line).
inline constexpr int64_t TASK_RUN_PLAN_BYTES = 8192;
// Works out, once per likelihood or Pearson pass and worker (after preparePass), what the row-run
// kernel fixes for the pass's stored rows of `width` bytes, into plan: whether the
// pass's rows go through the row-run kernel.
using TaskRunPlanner = bool (*)(WorkerContext* worker, int64_t width, void* plan);
// The row-run kernel: takes `count` stored rows of the planned width from the first
// on, for as long as they are ordinary, and adds their sums to the worker's workspace;
// gives the number taken. The row after them, when there is one, is for the likelihood
// kernel, and the next run starts after it.
using TaskRunKernel = int64_t (*)(WorkerContext* worker, const void* plan, const uint8_t* rows, int64_t count);
// The packing of the slots that a plan's rows read (engine/row_packing.h): false when
// they do not fit one, and the plan then reads the stored rows.
using TaskPlanPacking = bool (*)(const void* plan, LikRunPacking* packing);
// The plan moved onto rows packed under `packing` (made from the same plan).
using TaskPlanMove = void (*)(const LikRunPacking& packing, void* plan);
// Packs a stored row into a packed row of packing.width bytes.
using TaskRowPacker = void (*)(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed);
// Whether two packings lay out the same slots in the same places and check the same.
using TaskPackingMatch = bool (*)(const LikRunPacking& a, const LikRunPacking& b);
// The augmentation passes' kernel over the worker's packed rows, under the pass's plan
// (runPlan, moved onto them): takes `count` rows from the first on, for as long as they go
// through the row-run kernel, and gives the number taken in *taken; 0, or the status of
// a failed pass. The row after them, when there is one, is for the augmentation kernel
// (`augment`) on its stored row, without the plan.
using TaskAugmentRuns = Status (*)(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t* taken);
// Whether a planned augmentation pass (runPlan, on stored rows) takes its rows through
// TaskAugmentRuns.
using TaskAugmentServes = bool (*)(WorkerContext* worker);
// Bytes of the block columns the row-run kernel works in that a worker keeps for a fit of
// the state's models (in its workspace, made with it: engPrepareWorkerWorkspace); 0 for
// none.
using TaskColumnBytes = int64_t (*)(const EngineState* state);
struct TaskKernels {
    TaskRowKernel logLikelihood;        // objective, gradient and Hessian passes
    TaskRowKernel priorMixing;          // the prior mixing probabilities of the current row
    TaskPassHook preparePass;           // likelihood, Pearson and density passes, after the constant mixing
    TaskMomentsKernel predictMoments;   // Pearson pass
    TaskRowTransform destandardizeRow;  // rows of a pass on the data's scale
    TaskBlockKernel score;              // TASK_SCORE
    TaskBlockKernel crossProducts;      // TASK_START_CROSSPRODUCTS, TASK_DESIGN_CROSSPRODUCTS
    TaskBlockKernel histogram;          // TASK_HISTOGRAM
    TaskBlockKernel density;            // TASK_DENSITY
    TaskBlockKernel augment;            // TASK_MCMC_LIKELIHOOD, TASK_MCMC_ALLOCATE
    TaskMcmcClear clearMcmc;
    TaskMcmcReduce reduceMcmc;
    TaskInstanceHook finishAugmentation;
    TaskDensityTable densitySlots;      // the distribution table's density slots
    // The row-run kernel of the objective, gradient and Hessian passes, its planner and
    // the packing of its plans; they serve only beside the engine's own likelihood kernel
    // (beside another one they are installed null, whatever was given, and the passes
    // take every row through that kernel). They go together: the engine's own runRows,
    // packPlan and movePlan read the plans of its own planner alone, so a table that
    // replaces planRuns gives its own runRows (a null one stands for the engine's) and
    // its own packPlan and movePlan or null ones (a copy of the installed table still
    // holds the engine's).
    TaskRunPlanner planRuns;
    TaskRunKernel runRows;
    TaskPlanPacking packPlan;
    TaskPlanMove movePlan;
    // Packed rows, whatever runs read them.
    TaskRowPacker packRow;
    TaskPackingMatch samePacking;
    // The Pearson pass's row kernel, on plans of the same planner (with the runs' kernel
    // contract, the rows' terms added to the workspace's pearsonPart): beside the
    // engine's own predicted moments and planner alone.
    TaskRunKernel pearsonRows;
    // The block columns of the row-run kernel, which the workspace holds.
    TaskColumnBytes blockColumnBytes;
    // The augmentation kernel's runs over packed rows: beside the engine's own
    // augmentation kernel, planner and packing alone (else installed null, and the
    // augmentation passes read the stored rows).
    TaskAugmentServes augmentServes;
    TaskAugmentRuns augmentRuns;
};

// Registers the default kernels, the table the top floor wires the subsystems into
// (extension/task_kernels.cpp); null, or a null entry, stands for the engine's own
// stand-ins, which fail visibly. The engine reaches the subsystems' kernels through the
// table alone and names none of their headers. Registering other defaults makes them
// the kernels in use; registering the same ones again changes nothing.
void engRegisterTaskKernels(const TaskKernels* kernels);

// The kernels in use. They are read by the workers at the start of each pass, so they
// may be replaced only while no pass runs.
TaskKernels engTaskKernels();
// Installs the kernels; a null entry, or a null table, stands for the default (the
// registered table's). The runs'
// entries (the row-run kernel's with its planner and packing) stay null beside another
// likelihood kernel, and the Pearson pass's row kernel beside other predicted moments or
// another planner, whatever was given.
void engSetTaskKernels(const TaskKernels* kernels);
// Installs only the likelihood kernel (null: the default); gives the earlier one.
TaskRowKernel engSetRowKernel(TaskRowKernel kernel);

// The sums of the density pass, in each worker's taskScratch, for the P grid points of
// the state's density record and K components: the mixture's P frequency-weighted
// densities, component j's P densities times its mixing probability (j after j), the
// total frequency, and the K frequency-weighted mixing probabilities. They start a
// cache line into the buffer and end a cache line before its end, so that no two
// workers' sums share a line.
inline constexpr int64_t TASK_DENSITY_PAD = 8;  // doubles of a cache line
inline int64_t engDensitySumCount(int64_t points, int64_t components)
{
    return (components + 1) * points + 1 + components;
}
// Doubles of the taskScratch that holds them.
inline int64_t engDensityScratchCount(int64_t points, int64_t components)
{
    return engDensitySumCount(points, components) + 3 * TASK_DENSITY_PAD;
}
// The sums' first value within a buffer of engDensityScratchCount doubles.
inline double* engDensitySums(double* scratch)
{
    const auto at = reinterpret_cast<uintptr_t>(scratch + TASK_DENSITY_PAD);
    constexpr uintptr_t line = TASK_DENSITY_PAD * sizeof(double);
    return reinterpret_cast<double*>((at + line - 1) / line * line);
}

// ---------------------------------------------------------------------------
// Passes.

// Runs one pass to the end: start, wait, reduce and finish, each step but the wait
// offered to an execution override first (engine/executor.h).
Status engRunTask(EngineInstance* instance, uint32_t kind);

// The engine's own steps of a pass.
Status engStartTaskLocal(EngineInstance* instance, uint32_t kind);
// Waits for every worker's done event; gives the last nonzero status in worker order.
Status engWaitTaskLocal(EngineInstance* instance);
Status engReduceTaskLocal(EngineInstance* instance, Status collected);
Status engFinishTaskLocal(EngineInstance* instance, uint32_t kind, Status status);

// The worker thread's entry; its argument is the WorkerContext. It runs one pass per
// 0 posted to its start mailbox and ends, with that status, on the status of message
// 34 (VARNIX_KILLTHREAD).
uint32_t engWorkerMain(void* worker);

// Handlers the worker registers with its task object. The exception handler marks the
// worker failed and keeps the code (result 2); the exit handler, called when the
// thread ends, takes back the exception handler and marks the worker exited (0).
int32_t engWorkerExceptionHandler(TaskObject* task, void* worker, uint32_t code);
int32_t engWorkerExitHandler(TaskObject* task, void* worker);

