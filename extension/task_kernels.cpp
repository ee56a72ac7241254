// The task engine's default table of kernels: the subsystems' per-row and per-block work
// wired into the engine's table (engine/tasks.h), which reaches them through it alone;
// and the analysis steps that lower floors run of higher ones (engine/analysis_steps.h).
#include "bayes/bayes.h"
#include "engine/analysis_steps.h"
#include "engine/tasks.h"
#include "estimation/starting_values.h"
#include "extension/extension.h"
#include "likelihood/likelihood.h"
#include "mcmc/mcmc.h"
#include "scoring/scoring.h"

namespace {

// The subsystems' kernels; the entries left null are the engine's stand-ins, as is its
// row transform.
TaskKernels defaultKernels()
{
    TaskKernels k{};
    k.predictMoments = scrPredictMoments;
    k.score = scrRowStatistics;
    k.crossProducts = mleAccumulateStartCrossProducts;
    k.histogram = scrBinRows;
    k.density = scrDensityRows;
    k.augment = bayAugmentRows;
    k.augmentServes = bayAugmentServes;
    k.augmentRuns = bayAugmentRuns;
    k.clearMcmc = bayClearMcmcSums;
    k.reduceMcmc = bayReduceMcmcSums;
    k.finishAugmentation = bayFinishAugmentation;
    likFillTaskKernels(&k);
    return k;
}

}  // namespace

void extRegisterTaskKernels()
{
    // Once per process: the first call registers them, whichever thread makes it, and
    // every other call, on any thread, waits until it has.
    static const bool registered = [] {
        const TaskKernels kernels = defaultKernels();
        engRegisterTaskKernels(&kernels);
        AnalysisSteps steps{};
        steps.runBayesAnalysis = bayRunAnalysis;
        steps.posteriorSampleTable = bayPosteriorSampleTable;
        steps.applyPointEstimate = bayApplyPointEstimate;
        engRegisterAnalysisSteps(&steps);
        return true;
    }();
    static_cast<void>(registered);
}
