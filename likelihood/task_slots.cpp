// The likelihood's entries of the task engine's table of kernels (engine/tasks.h): the
// per-row likelihood and what a pass fixes, the distribution table's density slots, the
// row kernel over blocks with its planner, the packing of its plans and the size of its
// block columns, and the Pearson pass's walk over the blocks of the same plans.
#include "engine/tasks.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"

void likFillTaskKernels(TaskKernels* kernels)
{
    kernels->logLikelihood = likObservationLogLikelihood;
    kernels->priorMixing = likPriorMixingProbabilities;
    kernels->preparePass = likPreparePass;
    kernels->densitySlots = likDensitySlots;
    kernels->planRuns = likPlanBlockRuns;
    kernels->runRows = likBlockRuns;
    kernels->packPlan = likBlockPacking;
    kernels->movePlan = likMoveBlockPlan;
    kernels->packRow = likPackRow;
    kernels->samePacking = likSamePacking;
    kernels->pearsonRows = likBlockPearsonRuns;
    kernels->blockColumnBytes = likBlockColumnBytes;
}
