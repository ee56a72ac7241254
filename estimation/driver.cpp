// The maximum-likelihood driver over the combinations of component counts. The fit
// over the combinations is not part of this engine yet: the driver fits nothing and
// says so with HOST_NOT_AVAILABLE, which the fit entry returns unchanged.
#include "estimation/fit.h"

Status mleRunMaximumLikelihood(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}
