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
