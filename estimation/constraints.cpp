// Linear constraints as the fit set-up reads them. The host's restrictions are not
// stored yet: the set stays empty, so a fit has no constraint rows.
#include "estimation/fit.h"

Status mleBuildConstraintMatrices(EngineState*)
{
    return 0;
}

Status mleFillConstraintRows(EngineState*)
{
    return 0;
}

int32_t mleGetConstraintRow(Optimizer*, int32_t, double*, double*)
{
    return OPTIM_CB_FAILED;
}
