// Steps of the maximum-likelihood fit that this engine does not offer yet. Each says
// so with HOST_NOT_AVAILABLE, which the fit entry passes on without a message: the
// derivative checks and the Hessian at the solution (asked for with
// OPT_CHECK_DERIVATIVES and OPT2_HESSIAN_TABLE).
#include "estimation/fit.h"

Status mleCheckDerivatives(EngineInstance*, int32_t)
{
    return HOST_NOT_AVAILABLE;
}

Status mleComputeHessian(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}
