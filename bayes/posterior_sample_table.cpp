// The "PosteriorSample" table: the sample store of the current fit attached to a table
// of the host's table service, so that its rows are never copied. Its columns are the
// row's values (bayes/sample_store.h): Iteration, LogPrior when kept, LogLike, LogPost,
// then "Parm_1", "Parm_2", ... one per parameter column, labelled with the parameter's
// label (with the parameter index map, a fixed position's level label), or with their
// names when the labels are generic.
#include <algorithm>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/sample_store.h"
#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/analysis_steps.h"
#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "engine/level_labels.h"
#include "engine/primitives.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/options.h"
#include "host/record_store.h"
#include "tables/tables.h"

namespace {

constexpr char16_t kTableName[] = u"PosteriorSample";
constexpr char16_t kParameterName[] = u"Parm_%d";
// Units of a parameter column's name buffer.
constexpr int64_t kNameUnits = 30;
// The text buffer keeps one unit for the terminator behind the longest text.
constexpr int64_t kTextRoom = TEXT_BUFFER_UNITS - 1;

Table* findSampleTable(const EngineState* state)
{
    TableSet* set = state->tableSet;
    if (!set || !set->ops || !set->ops->findTable) return nullptr;
    return set->ops->findTable(set, kTableName, 0, 0);
}

// The catalog text of a status in the text buffer, terminated; its length, 0 on failure.
int64_t formatText(EngineState* state, uint32_t status)
{
    int64_t length = 0;
    if (!state->journal || !state->textBuffer ||
        engFormatMessage(state->journal, status, state->textBuffer, kTextRoom, &length) != 0)
        length = 0;
    length = std::clamp<int64_t>(length, 0, kTextRoom);
    if (state->textBuffer) state->textBuffer[length] = 0;
    state->textLength = length;
    return length;
}

Table* createSampleTable(EngineInstance* instance)
{
    EngineState* state = instance->state;
    TableSpec spec{};
    spec.kind = 1;
    spec.name = kTableName;
    spec.nameLength = engWideTextLength(kTableName);
    if (formatText(state, msgStatus(VARNIX_Post_Sample)) > 0) {
        spec.title = state->textBuffer;
        spec.titleLength = static_cast<uint64_t>(state->textLength);
    }
    spec.tableTemplate = TPL_POST_SAMPLE;
    spec.variant = 3;
    spec.instance = instance;
    TableSetOps* ops = state->tableSet->ops;
    return ops && ops->createTable ? ops->createTable(state->tableSet, &spec, 0) : nullptr;
}

// A double column named `name` with the label `label` (null: none).
TableColumn* addColumn(Table* table, const char16_t* name, const char16_t* label)
{
    if (!table->ops || !table->ops->addColumn) return nullptr;
    ColumnSpec spec{};
    spec.name = name;
    spec.label = label;
    spec.type = COL_DOUBLE;
    spec.width = sizeof(double);
    return table->ops->addColumn(table, &spec, 0);
}

TableColumn* addLabelledColumn(EngineState* state, Table* table, const char16_t* name, uint32_t label)
{
    return addColumn(table, name, formatText(state, msgStatus(label)) > 0 ? state->textBuffer : nullptr);
}

// The doubles of a row of the state's sample store, or 0 when it cannot be asked.
int64_t storeRowWidth(const BayesState* bayes)
{
    RecordStore* store = bayes->sampleStore;
    int64_t bytes = 0;
    if (!store || !store->ops || !store->ops->queryHandle ||
        store->ops->queryHandle(store, bayes->sampleHandle, STORE_QUERY_ROW_WIDTH, &bytes, 0) != 0)
        return 0;
    return bytes / static_cast<int64_t>(sizeof(double));
}

// The label of parameter column j (from 0) in the text buffer, terminated; null when
// it has none.
const char16_t* parameterLabel(EngineState* state, int32_t j)
{
    const WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    const ParameterDescriptor* info = ws ? ws->parameterInfo : nullptr;
    const int32_t p = ws ? ws->parameterCount : 0;
    int32_t e = j;
    const ParameterIndexMap* map = state->options.bayes->useParameterMap ? state->parameterIndexMap : nullptr;
    if (map) {
        e = map->estimatedIndex ? map->estimatedIndex[j] : j;
        if (e < 0) {
            // A fixed position: the level label of its model, effect and level.
            ModelRecord* model = map->model ? map->model[j] : nullptr;
            const DesignEffect* effect = map->effect ? map->effect[j] : nullptr;
            if (!model || !effect) return nullptr;
            mleFormatLevelLabel(state, model, effect, map->levelIndex ? map->levelIndex[j] : 0);
            if (state->textLength <= 0) return nullptr;
            state->textBuffer[std::min<int64_t>(state->textLength, kTextRoom)] = 0;
            return state->textBuffer;
        }
    }
    if (!info || e < 0 || e >= p || !info[e].label || info[e].labelLength <= 0) return nullptr;
    return info[e].label;
}

// The most parameters of any fit of the run.
int32_t largestFitParameterCount(const EngineState* state)
{
    int32_t largest = 0;
    for (const FitResult* r = state->fitResultsHead; r; r = r->next) largest = std::max(largest, r->parameterCount);
    return largest;
}

}  // namespace

Table* bayPosteriorSampleTable(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->options.bayes) return nullptr;
    if (Table* table = findSampleTable(state)) return table;

    BayesState* bayes = state->bayesState;
    if (!bayes || !bayes->sampleHandle) {
        // No sample yet: the analysis runs first, and may have built the table itself.
        const AnalysisSteps steps = engAnalysisSteps();
        const Status status = steps.runBayesAnalysis ? steps.runBayesAnalysis(instance) : HOST_NOT_AVAILABLE;
        if (status != 0) return nullptr;
        bayes = state->bayesState;
        if (!bayes || !bayes->sampleHandle) {
            engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_NOPOSTERIORSAMPLE));
            return nullptr;
        }
        if (Table* table = findSampleTable(state)) return table;
    }
    if (!tabTableSet(instance, 0)) return nullptr;

    // The parameter columns the rows hold.
    const PosteriorSampleLayout layout = bayPosteriorSampleLayout(0, bayes->keepLogPrior);
    const int64_t rowColumns = std::max<int64_t>(storeRowWidth(bayes) - layout.firstParameter, 0);
    const ParameterIndexMap* map = state->options.bayes->useParameterMap ? state->parameterIndexMap : nullptr;
    const int32_t parameterColumns = map ? map->count : (state->fitVector ? state->fitVector->parameterCount : 0);
    int32_t columns = parameterColumns;
    const bool generic = state->componentCountVaries && (state->options.flags & OPT_BY_GROUPS);
    if (generic) {
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_BAYES_BYGROUPNOLBL));
        columns = std::max(columns, largestFitParameterCount(state));
    }
    // No column names a value beyond the stored row.
    columns = static_cast<int32_t>(std::min<int64_t>(columns, rowColumns));

    Table* table = createSampleTable(instance);
    if (!table) return nullptr;
    if (!addLabelledColumn(state, table, u"Iteration", VARNIX_Post_IterCnt)) return nullptr;
    if (bayes->keepLogPrior && !addLabelledColumn(state, table, u"LogPrior", VARNIX_Fit_LogPrior)) return nullptr;
    if (!addLabelledColumn(state, table, u"LogLike", VARNIX_Fit_LogL)) return nullptr;
    if (!addLabelledColumn(state, table, u"LogPost", VARNIX_Fit_LogPost)) return nullptr;

    for (int32_t j = 0; j < columns; ++j) {
        char16_t name[kNameUnits] = {};
        int64_t length = 0;
        engFormatLocalized(state->locale, kParameterName, 0, name, kNameUnits - 1, &length, j + 1);
        name[std::clamp<int64_t>(length, 0, kNameUnits - 1)] = 0;
        const char16_t* label = generic || j >= parameterColumns ? name : parameterLabel(state, j);
        if (!addColumn(table, name, label)) return nullptr;
    }
    if (table->ops->attachRowStore) table->ops->attachRowStore(table, bayes->sampleHandle);
    return table;
}

void bayReleasePosteriorSampleTable(EngineState* state)
{
    Table* table = findSampleTable(state);
    TableSet* set = state->tableSet;
    if (table && set->ops->releaseTable) set->ops->releaseTable(set, 0, 0, &table);
}
