// Temporary: the prior functions' definitions until the priors arrive, so that the
// set-up links. Removed at the merge.
#include "bayes/priors.h"
#include "engine/mcmc_buffers.h"

int32_t bayCheckPrior(EngineState*, ParameterPrior*, int32_t)
{
    return -1;
}

void baySetConjugatePriors(EngineState*) {}

Status baySetPriors(EngineState*)
{
    return 0;
}
