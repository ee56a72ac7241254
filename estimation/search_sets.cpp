// The sets a combination's search optimizes beyond its random starts, archived beside
// theirs for the random-start tables: the starts of a mixture of intercepts, the split
// refits, and the ends of a search on a sample optimized again on every row.
//
// Each set takes the next set number after the random starts' (state->searchSetCount)
// and a stage: 1 for an optimization to the first-stage criterion, one more than the
// stage of the end it continues from (2 after a first stage, 3 for an end of the sample's
// second stage optimized on every row), 2 for a start optimized to the end at once. Its
// archived record holds, as the random starts' do, the start of that stage (on the data
// scale) and the stage's end: its return code and objective, and whether that objective
// is the sample's. The fit vector carries the label of the end it holds, so that the
// combination's kept end names its set: that set becomes the second stage's best, and
// the TopSet marks are made again from the archive (a set carried on to a later stage,
// and the kept end).
#include <algorithm>
#include <vector>

#include "engine/fit_result.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "estimation/fit.h"

namespace {

bool randomStartsEnabled(const EngineState* state)
{
    const RandomStartOptions* r = state->options.randomStart;
    return r && r->enabled;
}

// The sets archived after `before` (all of them for null): the latest combination's.
FitResult* firstAfter(const EngineState* state, const FitResult* before)
{
    return before ? before->next : state->randomStartArchive;
}

// The latest archived set of number `set` at `stage`; null without one.
FitResult* latestSet(const EngineState* state, int32_t set, int32_t stage)
{
    FitResult* found = nullptr;
    for (FitResult* s = state->randomStartArchive; s; s = s->next)
        if (s->randomStartSet == set && s->randomStartStage == stage) found = s;
    return found;
}

}  // namespace

int32_t mleNextSearchSet(EngineState* state)
{
    state->searchSetCount += 1;
    return state->searchSetCount;
}

FitResult* mleArchiveSearchStart(EngineInstance* instance, SearchSetLabel label)
{
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    if (!randomStartsEnabled(state) || !fit || label.set < 1) return nullptr;
    fit->randomStartSet = label.set;
    fit->randomStartStage = label.stage;
    // The start is optimized from the values it holds now, not from their round trip to
    // the data scale.
    const std::vector<double> start(fit->values, fit->values + fit->parameterCount);
    FitResult* set = engSwitchParameterScale(state, 0) == 0 ? mleArchiveParameterSet(instance, 0) : nullptr;
    const bool back = engSwitchParameterScale(state, state->standardizationMode) == 0;
    std::copy(start.begin(), start.end(), fit->values);
    if (!set) return nullptr;
    set->objective = MISSING_DOT;
    set->m2LogL = MISSING_DOT;
    set->next = nullptr;
    if (state->randomStartArchiveTail) state->randomStartArchiveTail->next = set;
    else state->randomStartArchive = set;
    state->randomStartArchiveTail = set;
    (void)back;
    return set;
}

void mleRecordSearchEnd(EngineState* state, FitResult* set, int32_t rc)
{
    if (!set) return;
    const FitVector* fit = state->fitVector;
    set->status = rc;
    set->objective = fit->objective;
    set->m2LogL = engIsMissing(fit->objective) ? MISSING_DOT : 2.0 * fit->objective;
    set->iterations = fit->iteration;
    set->maxGradient = fit->maxGradient;
}

void mleRankFirstStageEnd(EngineState* state, FitResult* set, const SearchRank& rank)
{
    if (!set || set->randomStartStage != 1) return;
    set->negligibleComponent = rank.negligible;
    const FitResult* best = state->randomStartBestFirst > 0 ? latestSet(state, state->randomStartBestFirst, 1) : nullptr;
    if (!best || rank.betterThan({best->negligibleComponent, best->objective}))
        state->randomStartBestFirst = set->randomStartSet;
}

void mleSettleSearchSets(EngineState* state, const FitResult* before, int32_t rc)
{
    const FitVector* fit = state->fitVector;
    if (!randomStartsEnabled(state) || !fit || rc == RANDOM_START_FAILED || fit->randomStartSet < 1) return;
    const int32_t keptSet = fit->randomStartSet;
    const int32_t keptStage = fit->randomStartStage;
    bool named = false;
    for (FitResult* s = firstAfter(state, before); s; s = s->next) {
        bool carried = false;
        for (const FitResult* t = firstAfter(state, before); t && !carried; t = t->next)
            carried = t->randomStartSet == s->randomStartSet && t->randomStartStage > s->randomStartStage;
        const bool kept = s->randomStartSet == keptSet && s->randomStartStage == keptStage;
        named = named || kept;
        s->randomStartSelected = carried || kept ? 1 : 0;
    }
    if (named) state->randomStartBestSecond = keptSet;
}
