// The registry of the analysis steps that lower floors run of higher ones.
#include "engine/analysis_steps.h"

#include <atomic>

namespace {

// Starting from a constant null rather than through an initializer run at start-up, so that a
// registration made by another file's static initializer is not overwritten.
std::atomic<Status (*)(EngineInstance*)> gRunBayesAnalysis{nullptr};
std::atomic<Table* (*)(EngineInstance*)> gPosteriorSampleTable{nullptr};
std::atomic<Status (*)(EngineState*, int32_t, uint8_t)> gApplyPointEstimate{nullptr};

}  // namespace

void engRegisterAnalysisSteps(const AnalysisSteps* steps)
{
    // A null `steps` keeps what is registered, whereas a null entry in it clears that step.
    if (!steps) return;
    gRunBayesAnalysis.store(steps->runBayesAnalysis, std::memory_order_release);
    gPosteriorSampleTable.store(steps->posteriorSampleTable, std::memory_order_release);
    gApplyPointEstimate.store(steps->applyPointEstimate, std::memory_order_release);
}

AnalysisSteps engAnalysisSteps()
{
    // The caller gets a copy: later registrations do not change it.
    AnalysisSteps steps{};
    steps.runBayesAnalysis = gRunBayesAnalysis.load(std::memory_order_acquire);
    steps.posteriorSampleTable = gPosteriorSampleTable.load(std::memory_order_acquire);
    steps.applyPointEstimate = gApplyPointEstimate.load(std::memory_order_acquire);
    return steps;
}
