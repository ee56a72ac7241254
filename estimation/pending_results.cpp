// The converged flag of a fit from its optimizer return code, without the table and
// the report: converged for codes 1 to 10 and 101 to 108, for a fit that was not
// optimized (-12), and for any code of a run the user accepted.
#include "engine/state.h"
#include "engine/status_codes.h"
#include "estimation/fit.h"
#include "tables/tables.h"

Table* tabReportConvergence(EngineInstance* instance, FitResult* result, uint8_t)
{
    const int32_t rc = result->status;
    const bool converged = (rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_ALL_ACTIVE) ||
                           (rc > OPTIM_RC_CONVERGED_OTHER && rc <= OPTIM_RC_CONVERGED_OTHER + 8) ||
                           rc == OPTIM_RC_NOT_RUN || instance->state->runStatus == MSG_USER_ACCEPT;
    result->notConverged = converged ? 0 : 1;
    return result->convergenceTable;
}
