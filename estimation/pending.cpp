// Steps of the maximum-likelihood fit that this engine does not offer yet. Each says
// so with HOST_NOT_AVAILABLE, which the fit entry passes on without a message:
// - the random starts (asked for by an enabled RandomStartOptions block).
#include "estimation/fit.h"

Status mleRunRandomStarts(EngineInstance*, int32_t* returnCode)
{
    if (returnCode) *returnCode = OPTIM_RC_NOT_RUN;
    return HOST_NOT_AVAILABLE;
}
