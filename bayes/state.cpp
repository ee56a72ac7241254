#include "bayes/bayes.h"

#include "engine/state.h"

// Releases what a Bayesian run made: the state's own pool. The sample store and the
// statistics object come with the samplers.
Status bayPrepareState(EngineInstance* instance, int32_t)
{
    BayesState* bayes = instance->state->bayesState;
    if (bayes && bayes->pool) {
        bayes->pool->release(bayes->pool);
        bayes->pool = nullptr;
    }
    return 0;
}

// The posterior statistics object arrives with the samplers; until then no run has
// posterior summaries.
void* bayPosteriorItem(EngineState*, uint64_t)
{
    return nullptr;
}

void* bayPosteriorMatrixArgument(EngineState*)
{
    return nullptr;
}
