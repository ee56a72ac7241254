#include "estimation/fit.h"

// Fitting arrives with the estimation drivers; until then there is nothing to run.
Status mleRunFit(EngineInstance*)
{
    return STATUS_NOT_AVAILABLE;
}
