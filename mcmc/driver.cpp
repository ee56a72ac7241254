// The Bayesian driver: a stand-in until it is built, which samples nothing and says so
// with HOST_NOT_AVAILABLE.
#include "mcmc/mcmc.h"

Status bayRunAnalysis(EngineInstance*)
{
    return HOST_NOT_AVAILABLE;
}
