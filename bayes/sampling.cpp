// The Bayesian driver. The samplers are not part of this engine yet: the driver
// samples nothing and says so with HOST_NOT_AVAILABLE, which the fit entry returns
// unchanged.
#include "bayes/bayes.h"

Status bayRunAnalysis(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}
