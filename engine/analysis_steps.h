// The analysis steps that lower floors run of higher ones: the Bayesian driver, which
// stands above the estimation it calls but is run by the fit entry and by the posterior
// sample table, that table, which the table dispatch builds, and the posterior point
// estimate, which the scoring set-up puts into the parameter vector. The top floor
// registers them once per process (extension/); until then each is null and its callers
// answer HOST_NOT_AVAILABLE or no table.
#pragma once

#include "host/kernel.h"

struct EngineInstance;
struct EngineState;
struct Table;

struct AnalysisSteps {
    // The Bayesian analysis over every combination of component counts: 0 or a status.
    Status (*runBayesAnalysis)(EngineInstance* instance);
    // The "PosteriorSample" table over the posterior sample store, or null.
    Table* (*posteriorSampleTable)(EngineInstance* instance);
    // The posterior point estimate of mode POINT_MEAN or POINT_MAP into the parameter
    // vector (quiet: no note saying which): 0 or a status (bayes/bayes.h).
    Status (*applyPointEstimate)(EngineState* state, int32_t mode, uint8_t quiet);
};

// Registers the steps, each entry replacing the one registered before (a null entry
// leaves its step unregistered). Safe to call again with the same steps.
void engRegisterAnalysisSteps(const AnalysisSteps* steps);
// The registered steps (null entries where none is registered).
AnalysisSteps engAnalysisSteps();
