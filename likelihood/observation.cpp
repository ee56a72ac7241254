#include "likelihood/likelihood.h"

// The log densities come with the likelihood; until then no row can be evaluated.
Status likObservationLogLikelihood(WorkerContext*)
{
    return HOST_NO_OPERATION;
}
