// The posterior sample's results: stand-ins until they are built.
#include "bayes/bayes.h"

Status bayPosteriorStatistics(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

Status bayPosteriorTables(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}

Status bayApplyPointEstimate(EngineState*, int32_t, uint8_t)
{
    return HOST_NOT_AVAILABLE;
}

Table* bayPosteriorSampleTable(EngineInstance*)
{
    return nullptr;
}
