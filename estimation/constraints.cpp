// Linear constraints as the fit set-up reads them. The host's restrictions are not
// stored yet, so a fit has no constraint rows and touches no parameter.
#include "estimation/fit.h"

Status mleBuildConstraintMatrices(EngineState*)
{
    return 0;
}

int32_t mleConstraintRowCount(const EngineState*, int32_t* equalityRows)
{
    if (equalityRows) *equalityRows = 0;
    return 0;
}

Status mleFillConstraintRows(EngineInstance*)
{
    return 0;
}

int32_t mleGetConstraintRow(Optimizer*, int32_t, double*, double*)
{
    return OPTIM_CB_FAILED;
}

bool mleConstraintTouches(const EngineState*, int32_t)
{
    return false;
}
