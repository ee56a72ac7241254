// The mixture likelihood: link functions, mixing-probability transforms, component
// predictors, variance functions, the log densities of every distribution, and the
// per-observation log likelihood of a worker's current row.
#pragma once
#include <cstdint>

#include "host/status.h"
#include "likelihood/densities.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "likelihood/predictors.h"
#include "likelihood/variance.h"

struct WorkerContext;

// Evaluates the mixture log likelihood of the worker's current row at the current
// parameters into its workspace: 0, or the failure status of the worker's task.
Status likObservationLogLikelihood(WorkerContext* worker);
