/*
 * Runs the data source's read and turns the level count of a levelized response into the models'
 * distributions. engReadAndLevelize finalizes the models if that is still due, reads, then goes
 * through levelize, which binds the class variables, counts response levels, settles the models
 * and last picks the event level. The steps share EngineState, above all the work pool with the
 * level tables and componentCount, which cluster models set and probability models read. Level
 * stops are reported where they arise, other failures by engReadAndLevelize.
 */
#include "engine/levelize.h"

#include <algorithm>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/wiring.h"

namespace {

// What the responses hold: levelized responses and the others, and the level table of
// the first levelized one.
struct ResponseLevels {
    // Counts every levelized response, though levels are read for the first alone; a count above 1
    // makes settleModels refuse the response models.
    int32_t levelized = 0;
    int32_t other = 0;
    int32_t levels = 0;
    VariableInfo* source = nullptr;  // the levelized response's record, else the first response
};

// reportStop has already reported these statuses, so engReadAndLevelize must not report them
// again. A new status given to reportStop has to be added here, or its message appears twice.
bool isLevelStop(Status status)
{
    return status == msgStatus(VARNIX_BINTOMULTISTOP) || status == msgStatus(VARNIX_NOMULTINOMIAL) ||
           status == msgStatus(VARNIX_NOLEVMULTI) || status == msgStatus(VARNIX_NOMULTICHAR);
}

// The classification variables of the first model's design, and the per-run pool that
// holds the level tables.
// The classification variables are bound for every read, also when the response is not
// levelized: the class-level tables of the effects need them whatever the response.
void bindClassVariables(EngineState* state)
{
    const ModelRecord* first = state->modelsHead;
    const EffectTable* effects = first && first->spec.design ? first->spec.design->effects : nullptr;
    const ClassVariableList* classes = effects ? effects->classTable : nullptr;
    state->classVariableCount = classes ? classes->count : 0;
    if (classes && classes->count != 0) state->classVariables = classes->entries;
}


Status readResponseLevels(EngineInstance* instance, ResponseLevels* out)
{
    EngineState* state = instance->state;
    out->source = state->responseVariable;
    for (int32_t k = 0; k < state->responseCount; ++k) {
        VariableInfo* response = state->responses ? state->responses[k] : nullptr;
        if (!response) continue;
        if (!response->levelized) {
            out->other += 1;
            continue;
        }
        if (++out->levelized > 1) continue;
        if (!state->workPool)
            if (Status s = engCreateWorkPool(state)) return s;
        VariableInfo* levelled = engGetVariableLevels(instance, nullptr, 0, 0, response->variableIndex, state->workPool);
        if (!levelled) return MSG_NOMEMORY;
        out->source = levelled;
        out->levels = levelled->levelCount ? *levelled->levelCount : 0;
    }
    return 0;
}

// The model's label becomes the display name of its new distribution; the old label
// stays when the new one cannot be made.
bool relabel(EngineState* state, ModelRecord* model)
{
    const uint32_t name = model->spec.dist == DIST_BINARY ? VARNIX_Dist_Binary : VARNIX_Dist_Multinomial;
    const int64_t room = TEXT_BUFFER_UNITS - 1;
    int64_t length = 0;
    if (!state->journal || engFormatMessage(state->journal, msgStatus(name), state->textBuffer, room, &length) != 0)
        return false;
    state->textLength = std::clamp<int64_t>(length, 0, room);
    return engEncodeModelLabel(state, model, state->textBuffer, state->textLength);
}

// A count of 3 gives DIST_MULTINOMIAL, while 2, 1 and 0 give DIST_BINARY.
uint32_t binaryOrMultinomial(int32_t count)
{
    return count > 2 ? DIST_MULTINOMIAL : DIST_BINARY;
}

Status reportStop(EngineState* state, Status status, const ResponseLevels& r)
{
    // These two messages are given no arguments; the other stops name the response and its level
    // count.
    if (status == msgStatus(VARNIX_NOLEVMULTI) || status == msgStatus(VARNIX_NOMULTICHAR))
        engReportMessage(state, SEV_ERROR, status);
    else
        engReportMessage(state, SEV_ERROR, status, r.source->nameLength, r.source->name, r.levels);
    return status;
}

// A response model with the only response levelized: its distribution from the level
// count. `position` counts every model from 1, `responseIndex` the response models from 0.
Status settleModel(EngineInstance* instance, ModelRecord* model, const ResponseLevels& r, int32_t position,
                   int32_t responseIndex, bool* clusterSeen)
{
    EngineState* state = instance->state;
    uint32_t& dist = model->spec.dist;
    bool renamed = false;
    // A declared binary model is never widened: with 3 levels the run stops, and the flag only
    // chooses which message says so.
    if (dist == DIST_BINARY && r.levels > 2) {
        const bool available = (state->options.flags & OPT_MULTINOMIAL_AVAILABLE) != 0;
        return reportStop(state, msgStatus(available ? VARNIX_BINTOMULTISTOP : VARNIX_NOMULTINOMIAL), r);
    }
    // Narrowing is allowed, with a note: a multinomial model whose response has 2 levels goes on
    // as binary.
    if (dist == DIST_MULTINOMIAL && r.levels <= 2) {
        dist = DIST_BINARY;
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_MULTITOBIN), r.source->nameLength, r.source->name,
                         r.levels, position);
        renamed = true;
    } else if (dist == DIST_MULTINOMIAL_CLUSTER) {
        // A cluster model takes its number of components from the data: 4 levels give 4
        // components. componentCount is set for the probability models, which settleModels goes
        // over again once a cluster model was seen.
        model->spec.components = r.levels;
        model->currentComponents = r.levels;
        if (state->componentBounds) state->componentBounds[responseIndex] = r.levels;
        state->componentCount = r.levels;
        *clusterSeen = true;
    } else if (dist == DIST_UNDETERMINED) {
        dist = binaryOrMultinomial(r.levels);
        renamed = true;
    }
    if (renamed) {
        // MSG_NOMEMORY stands for every relabelling failure, a missing journal or failed
        // formatting included.
        if (!relabel(state, model)) return MSG_NOMEMORY;
        engFinalizeModels(instance);  // the model set follows the new distribution; its result is not needed
    }
    if (engDistribution(dist)->response == RESPONSE_CATEGORY)
        return reportStop(state, msgStatus(VARNIX_NOLEVMULTI), r);
    return 0;
}

Status settleModels(EngineInstance* instance, const ResponseLevels& r)
{
    EngineState* state = instance->state;
    // One levelized response and no other is the only mix whose levels can settle a model. Two
    // levelized ones, or one beside an unlevelized one, end in VARNIX_NOMULTICHAR at the first
    // response model. Without a levelized response the response models keep their distributions.
    const bool onlyLevelized = r.levelized == 1 && r.other == 0;
    bool clusterSeen = false;
    int32_t position = 0;
    int32_t responseIndex = 0;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        ++position;
        if (model->spec.isProbabilityModel) {
            model->spec.dist = binaryOrMultinomial(state->componentCount);
            continue;
        }
        if (onlyLevelized) {
            if (Status s = settleModel(instance, model, r, position, responseIndex, &clusterSeen)) return s;
        } else if (r.levelized >= 1) {
            return reportStop(state, msgStatus(VARNIX_NOMULTICHAR), r);
        }
        // Probability models skip this line, so responseIndex falls behind position: in the order
        // response, probability, response, the last has position 3 and index 1.
        ++responseIndex;
    }
    // A probability model met first, with componentCount 0, became binary; if a later cluster
    // model raises the count to 4, this second pass makes it multinomial.
    if (clusterSeen)
        for (ModelRecord* model = state->modelsHead; model; model = model->next)
            if (model->spec.isProbabilityModel) model->spec.dist = binaryOrMultinomial(state->componentCount);
    return 0;
}

Status levelize(EngineInstance* instance)
{
    EngineState* state = instance->state;
    ResponseLevels levels;
    bindClassVariables(state);
    if (Status s = readResponseLevels(instance, &levels)) return s;
    if (Status s = settleModels(instance, levels)) return s;
    state->eventLevel = engEventLevel(levels.source);
    return 0;
}

// The data source's highest severity, and its journal's lines into the instance journal.
void mergeSourceJournal(EngineState* state, DataSource* source)
{
    if (!source || !source->journal) return;
    int32_t severity = 0;
    DataSourceOps* ops = source->ops;
    // A failed query counts as severity 0, and the maximum keeps a higher severity already
    // recorded.
    if (ops && ops->query && ops->query(source, DS_QUERY_MAX_SEVERITY, &severity, 0) != 0) severity = 0;
    state->maxSeverity = std::max(state->maxSeverity, severity);
    Journal* journal = state->journal;
    if (journal && journal->mergeJournal) journal->mergeJournal(journal, source->journal, 1);
}

// Reads the data through the data source and levelizes it, timed when asked.
Status readData(EngineInstance* instance, DataSource* source)
{
    EngineState* state = instance->state;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);
    DataSourceOps* ops = source->ops;
    // This status stands when the source has no read operation or its read fails; otherwise the
    // result of levelize replaces it.
    Status status = msgStatus(VARNIX_ABORT_DATA);
    if (ops && ops->readData && ops->readData(source) == 0) {
        if (engCountObservations(instance, &state->nRead) != 0) state->nRead = 0;
        status = levelize(instance);
    }
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_Levelize));
    if (status == 0) {
        state->runFlags |= RUN_READ;
        if (auto build = engWiring(state).buildReadTables) build(instance);
    }
    return status;
}

}  // namespace

// Call it only while workPool is null, since the reference to an earlier pool would be
// overwritten. The level tables die with this pool, so its release must be followed by
// engForgetLevelTables, as releaseWorkPool does.
Status engCreateWorkPool(EngineState* state)
{
    bindClassVariables(state);
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_ENGINE;
    state->workPool = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, "WORKPOOL") : nullptr;
    return state->workPool ? 0 : MSG_NOMEMORY;
}

// Goes over the class variables of every model, not just the first, and fetches levels for those
// without a table whose kindWord is 0. The status tells only whether the pool could be had.
Status engLoadClassLevels(EngineState* state)
{
    if (!state->workPool)
        if (engCreateWorkPool(state) != 0) return MSG_NOMEMORY;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        const EffectTable* effects = m->spec.design ? m->spec.design->effects : nullptr;
        const ClassVariableList* list = effects ? effects->classTable : nullptr;
        for (int32_t i = 0; list && list->entries && i < list->count; ++i) {
            const VariableInfo* v = list->entries[i] ? list->entries[i]->variable : nullptr;
            if (v && !v->levelTable && v->kindWord == 0)
                engGetVariableLevels(state->instance, nullptr, 0, 0, v->variableIndex, state->workPool);
        }
    }
    return 0;
}

// Levelizes without reading: no timing, no journal merge, and RUN_READ stays as it was. A level
// stop is reported, but MSG_NOMEMORY only comes back as the status.
Status engLevelizeResponse(EngineInstance* instance)
{
    return levelize(instance);
}

Status engReadAndLevelize(EngineInstance* instance)
{
    EngineState* state = instance->state;
    DataSource* source = engDataSource(state);
    state->maxSeverity = 0;
    Status status = 0;
    // engResetInstance keeps RUN_MODELS_FINAL, so a run after a reset does not finalize again when
    // the flag was set.
    const bool finalize = !(state->runFlags & RUN_MODELS_FINAL) && state->modelsHead;  // an empty set has nothing to finalize
    // After a failed finalization no data is read, but the source's journal lines are still
    // merged, ahead of the failure report.
    if (finalize && (status = engFinalizeModels(instance)) != 0) {
        mergeSourceJournal(state, source);
        engReportFinalizationFailure(state, status);
        return status;
    }
    if (!source) {
        status = msgStatus(VARNIX_DATAREADFAILED);
    } else {
        status = readData(instance, source);
        mergeSourceJournal(state, source);
    }
    if (status != 0 && !isLevelStop(status)) engReportMessage(state, SEV_ERROR, status);
    return status;
}
