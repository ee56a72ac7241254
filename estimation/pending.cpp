// Steps of the maximum-likelihood fit that this engine does not offer yet. Each says
// so with HOST_NOT_AVAILABLE, which the fit entry passes on without a message:
// - the derivative checks and the Hessian at the solution (asked for with
//   OPT_CHECK_DERIVATIVES and OPT2_HESSIAN_TABLE);
// - the random starts (asked for by an enabled RandomStartOptions block);
// and, until their own files arrive, the steps the driver stands on.
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "tables/tables.h"

Status mleCheckDerivatives(EngineInstance*, int32_t)
{
    return HOST_NOT_AVAILABLE;
}

Status mleComputeHessian(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

Status mleRunRandomStarts(EngineInstance*, int32_t* returnCode)
{
    if (returnCode) *returnCode = OPTIM_RC_NOT_RUN;
    return HOST_NOT_AVAILABLE;
}

Status mleComputeStartingValues(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

void mleAverageSharedParameters(EngineState*) {}

Status mleAddFitResult(EngineInstance*, int32_t, uint8_t)
{
    return HOST_NOT_AVAILABLE;
}

Status mleComputeFitStatistics(EngineInstance*, FitResult*, uint8_t)
{
    return HOST_NOT_AVAILABLE;
}

Status mleSelectBestModel(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

Status mleComputeCovariance(EngineInstance*, uint8_t, uint8_t)
{
    return HOST_NOT_AVAILABLE;
}

Table* tabReportConvergence(EngineInstance*, FitResult*, uint8_t)
{
    return nullptr;
}
