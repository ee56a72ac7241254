// The optimizer's packed matrix (covariance, Hessian) as the last fit left it, for the
// fit, its passes and its tables.
#pragma once
#include "engine/state.h"
#include "host/optimizer.h"

// The packed matrix, or null without an optimizer or a matrix.
inline double* engOptimizerMatrix(EngineState* state)
{
    const Optimizer* optimizer = state->optimizer;
    return optimizer && optimizer->matrix ? optimizer->matrix->packed : nullptr;
}
