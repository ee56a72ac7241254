#include "estimation/fit.h"

#include "engine/state.h"

// Fitting arrives with the estimation drivers; until then there is nothing to run.
Status mleRunFit(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

double* mleOptimizerMatrix(EngineState* state)
{
    const Optimizer* optimizer = state->optimizer;
    return optimizer && optimizer->matrix ? optimizer->matrix->packed : nullptr;
}
