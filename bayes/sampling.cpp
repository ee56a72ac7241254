// The Bayesian driver and the workers' sampling buffers. The samplers are not part of
// this engine yet: the driver samples nothing and says so with HOST_NOT_AVAILABLE,
// which the fit entry returns unchanged, and a worker needs no buffers.
#include "bayes/bayes.h"

Status bayRunAnalysis(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

Status bayPrepareWorkerBuffers(WorkerContext*)
{
    return 0;
}
