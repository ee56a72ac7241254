// The steps around a sampler's iterations (bayes/chain_steps.h).
#include "bayes/chain_steps.h"

#include <algorithm>

#include "bayes/progress_meter.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/state.h"
#include "engine/timing.h"
#include "host/instance.h"
#include "host/options.h"
#include "host/record_store.h"

// Times a chain's stretches and drives its progress meter from the shared engine state. taskStart
// carries the clock between calls, so it must be set before a stretch is added or the chain ended.
// The meter and end steps need bayesState to exist; its meter and sample store are optional.
void bayStartChainClock(EngineState* state)
{
    if (engTimingEnabled(state)) state->taskStart = engSecondsNow(state->timer);
}

// Restarting the clock after the row is added keeps the next stretch from counting these seconds
// again.
void bayAddChainTime(EngineInstance* instance, uint32_t label)
{
    EngineState* state = instance->state;
    if (!engTimingEnabled(state)) return;
    engAddTaskTime(instance, msgStatus(label));
    bayStartChainClock(state);
}

void bayResetChainMeter(EngineState* state)
{
    if (state->bayesState->progress) bayResetProgressMeter(state->bayesState->progress, state->timer);
}

// Clamping precedes the 32-bit cast: 4294967296 would wrap to 0 but becomes 4294967295, and a
// negative total becomes 0.
void bayChainMeterStep(EngineInstance* instance, int32_t phase, int64_t total)
{
    const EngineState* state = instance->state;
    ProgressMeter* meter = state->bayesState->progress;
    const BayesOptions* options = state->options.bayes;
    if (!meter || !options || options->progressInterval == 0) return;
    const int64_t reported = std::clamp<int64_t>(total, 0, UINT32_MAX);
    bayProgressStep(meter, phase, static_cast<uint32_t>(reported), options->progressInterval, state->timer,
                    instance->client, state->options.hostContext);
}

// The store closes before the time is added, so the row includes the closing.
void bayEndChain(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const BayesState* bayes = state->bayesState;
    RecordStore* store = bayes->sampleStore;
    if (store && bayes->sampleHandle && store->ops && store->ops->close) store->ops->close(store, bayes->sampleHandle);
    if (engTimingEnabled(state)) engAddTaskTime(instance, msgStatus(VARNIX_Time_MCMC));
}
