// The likelihood's entries of the task engine's table of kernels (engine/tasks.h): the
// per-row likelihood and what a pass fixes, the distribution table's density slots, the
// row kernel over blocks with its planner and the packing of its plans, and the older
// runs that serve the passes the row kernel does not take.
#include "engine/tasks.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"

namespace {

// The row kernel's planner as the table holds it: the kernel takes every pass its plan
// serves, except those the older runs take, which stay with them while their lanes are
// the faster. Measured over whole fits of 2-component regressions on 100,000 and
// 1,000,000 rows, one worker (the kernel first against the older runs, CPU time):
// normal 1.10x, Poisson 1.35x, binomial with trials 1.7x, binary 1.9x, gamma 1.9x; the
// kernel evaluates the rows' constants per component (the binomial and Poisson
// lgamma terms) and the codes without an array case of their own through a loop over
// the scalar case, where the older runs' lanes take them once per row, vectorized.
bool planRowKernel(WorkerContext* worker, int64_t width, void* plan)
{
    // The category codes and cluster models (likCategoryPredictors) go to the kernel first.
    return (likCategoryPredictors(worker) > 0 || !likRunsTakePass(worker, width)) && likPlanBlockRuns(worker, width, plan);
}

}  // namespace

void likFillTaskKernels(TaskKernels* kernels)
{
    kernels->logLikelihood = likObservationLogLikelihood;
    kernels->priorMixing = likPriorMixingProbabilities;
    kernels->preparePass = likPreparePass;
    kernels->densitySlots = likDensitySlots;
    kernels->planRuns = planRowKernel;
    kernels->runRows = likBlockRuns;
    kernels->packPlan = likBlockPacking;
    kernels->movePlan = likMoveBlockPlan;
    kernels->packRow = likPackRow;
    kernels->samePacking = likSamePacking;
    kernels->runPacking = likRunPacking;
    kernels->storedRun = likPlainRowRun;
    kernels->packedRun = likPackedRowRun;
    kernels->pearsonPacking = likPearsonRunPacking;
    kernels->storedPearsonRun = likPearsonRowRun;
    kernels->packedPearsonRun = likPackedPearsonRun;
}
