// The mixture likelihood: the per-observation log likelihood of a worker's current
// row, and the helpers through which the likelihood avoids infinities.
#pragma once
#include <cmath>
#include <cstdint>

#include "host/status.h"
#include "numeric/matherr.h"

struct WorkerContext;

// The clamped logarithm: log x above epsilon, below it the tangent of the logarithm
// at epsilon, log epsilon + (x - epsilon) / epsilon, so that it never fails.
inline double likClampedLog(double x, double epsilon)
{
    if (x > epsilon) return numLog(x);
    return numLog(epsilon) + (x - epsilon) / epsilon;
}

// Evaluates the mixture log likelihood of the worker's current row at the current
// parameters into its workspace: 0, or the failure status of the worker's task.
Status likObservationLogLikelihood(WorkerContext* worker);
