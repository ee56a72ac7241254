// The posterior statistics of a chain and the tables they feed: a statistics object of
// the posterior-statistics extension (host/posterior_statistics.h) computes over the
// "PosteriorSample" table, is configured from the diagnostics options, and the
// posterior summary, interval, matrix and diagnostic tables the options select are
// requested through the table dispatch.
//
// The object lives in the Bayesian state's `statistics` from one bayPosteriorStatistics
// to the next (or to the state's release). After every call of it that can report, its
// journal is folded into the instance's: merged, and the engine's largest severity
// raised to the object's. The two result arrays the host reads through getInfo
// (posteriorValues, posteriorExtras with their counts) are copies in the instance
// pool; an array is replaced only once its successor is allocated, so that the state
// never points at freed memory.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bayes/bayes.h"
#include "bayes/sample_store.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/posterior_statistics.h"
#include "tables/tables.h"

namespace {

// The status of an absent operation of the object.
constexpr Status kAbsent = 0xFFFFFFFFu;
// The status of bayPosteriorStatistics without a sample table.
constexpr Status kNoSampleTable = 0xFFFFFFFFu;

PosteriorStatistics* statisticsOf(const EngineState* state)
{
    return state->bayesState ? static_cast<PosteriorStatistics*>(state->bayesState->statistics) : nullptr;
}

void startTiming(EngineState* state)
{
    if (engTimingEnabled(state)) state->taskStart = engSecondsNow(state->timer);
}

void addTiming(EngineInstance* instance)
{
    if (engTimingEnabled(instance->state)) engAddTaskTime(instance, msgStatus(VARNIX_Time_MCMCStats));
}

// Merges the object's journal into the instance's and raises the engine's largest
// severity to the object's.
void foldJournal(EngineInstance* instance, PosteriorStatistics* object)
{
    Journal* journal = instance->journal;
    if (journal && object->journal && journal->mergeJournal) journal->mergeJournal(journal, object->journal, 1);
    int32_t severity = 1;
    if (object->ops && object->ops->query && object->ops->query(object, STATS_QUERY_SEVERITY, &severity, 0) == 0)
        instance->state->maxSeverity = std::max(instance->state->maxSeverity, severity);
}

// The object's seconds of computing since they were last asked, added to the wait.
void addStatisticsSeconds(EngineState* state, PosteriorStatistics* object)
{
    double seconds = MISSING_DOT;
    if (!object || !object->ops || !object->ops->query ||
        object->ops->query(object, STATS_QUERY_SECONDS, &seconds, 0) != 0)
        return;
    if (!engIsMissing(seconds)) state->taskWaitSeconds += seconds;
}

// Sets or clears COLUMN_NOT_PARAMETER on the sample table's columns: set on the leading
// columns (Iteration, LogPrior, LogLike, LogPost) and, with the parameter index map, on
// the columns of fixed positions; `mark` false clears it on every column.
void markNonParameters(const EngineState* state, Table* table, bool mark)
{
    const BayesState* bayes = state->bayesState;
    const int32_t leading = bayPosteriorSampleLayout(0, bayes ? bayes->keepLogPrior : 0).firstParameter;
    const ParameterIndexMap* map =
        state->options.bayes && state->options.bayes->useParameterMap ? state->parameterIndexMap : nullptr;
    int32_t index = 0;
    for (TableColumn* c = table->firstColumn; c; c = c->next, ++index) {
        const int32_t j = index - leading;
        const bool fixed = j >= 0 && map && map->estimatedIndex && j < map->count && map->estimatedIndex[j] < 0;
        if (mark && (j < 0 || fixed)) c->flags |= COLUMN_NOT_PARAMETER;
        else c->flags &= ~COLUMN_NOT_PARAMETER;
    }
}

void destroyStatistics(BayesState* bayes)
{
    auto* object = static_cast<PosteriorStatistics*>(bayes->statistics);
    if (object && object->ops && object->ops->destroy) object->ops->destroy(&object);
    bayes->statistics = nullptr;
}

// A result array of the state and its count.
struct ResultArray {
    double** values;
    int32_t* count;
};

void freeArray(Pool* pool, ResultArray array)
{
    if (*array.values) pool->free(pool, *array.values);
    *array.values = nullptr;
    *array.count = 0;
}

// Replaces the state's array by a copy of the object's array of query code
// `arrayCode` (its count at `countCode`); none when the object has none. The old array
// goes only after the new one is allocated: false, the old array and count kept, when
// the allocation fails.
bool copyResultArray(EngineState* state, PosteriorStatistics* object, int32_t arrayCode, int32_t countCode,
                     ResultArray array)
{
    Pool* pool = state->pool;
    const double* source = nullptr;
    int32_t count = 0;
    if (object->ops->query(object, arrayCode, &source, 0) != 0) source = nullptr;
    if (source && object->ops->query(object, countCode, &count, 0) != 0) count = 0;
    if (!source || count <= 0) {
        freeArray(pool, array);
        return true;
    }
    auto* copy = static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(count), ALLOC_ENGINE));
    if (!copy) return false;
    std::memcpy(copy, source, sizeof(double) * static_cast<uint64_t>(count));
    freeArray(pool, array);
    *array.values = copy;
    *array.count = count;
    return true;
}

// Whether this call builds tables: the component count is fixed, or the details of each
// fit are asked for and no best fit is chosen yet, or they are not and one is.
bool buildsTables(const EngineState* state)
{
    if (!state->componentCountVaries) return true;
    const bool eachFit = (state->options.flags & OPT_DETAILS_EACH_FIT) != 0;
    return eachFit ? state->bestFit == nullptr : state->bestFit != nullptr;
}

void requestTable(EngineInstance* instance, uint32_t message, void* argument = nullptr)
{
    TableRequest request{};
    request.tableId = msgStatus(message);
    request.argument = argument;
    tabBuild(instance, &request);
}

// With the details of each of several fits, the summary table of the fit just made is
// found again by its occurrence among the tables of that name: one past the latest
// earlier fit of status 0.
void numberSummaryOccurrence(EngineState* state)
{
    FitResult* last = state->fitResultsTail;
    if (!state->componentCountVaries || !(state->options.flags & OPT_DETAILS_EACH_FIT) || state->bestFit || !last)
        return;
    for (const FitResult* r = state->fitResultsHead; r && r != last; r = r->next)
        if (r->status == 0) last->occurrence = r->occurrence + 1;
}

SummarySettings summarySettings(const DiagnosticsOptions* d)
{
    SummarySettings s{};
    s.summaryOption = d->summaryOption;
    s.summaryValueCount = d->summaryValueCount;
    s.intervalValueCount = d->intervalValueCount;
    s.summaryValues = d->summaryValues;
    s.intervalValues = d->intervalValues;
    s.equalTail = d->equalTailIntervals;
    s.hpd = d->hpdIntervals;
    s.percentilesWanted = d->summaryValuesWanted;
    return s;
}

AutocorrelationSettings autocorrelationSettings(const DiagnosticsOptions* d)
{
    AutocorrelationSettings s{};
    s.lagCount = d->lagCount;
    s.lagBound = d->lagBound;
    s.largestLag = d->largestLag;
    s.lags = d->lags;
    s.effectiveSampleSize = d->ess;
    s.monteCarloError = d->mcse;
    return s;
}

// Configures the summaries and copies the result arrays. Gives configure's
// status (kAbsent without the object or the operation); false in `allocated` when an
// array could not be allocated.
Status configureSummaries(EngineInstance* instance, PosteriorStatistics* object, bool* allocated)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    const ResultArray values{&bayes->posteriorValues, &bayes->posteriorValueCount};
    const ResultArray extras{&bayes->posteriorExtras, &bayes->posteriorExtraCount};
    *allocated = true;
    if (!object) {
        freeArray(state->pool, extras);
        freeArray(state->pool, values);
        return kAbsent;
    }
    const SummarySettings settings = summarySettings(state->options.diagnostics);
    const Status status = object->ops->configure ? object->ops->configure(object, &settings) : kAbsent;
    foldJournal(instance, object);
    if (!object->ops->query) return status;
    *allocated = copyResultArray(state, object, STATS_QUERY_EXTRAS, STATS_QUERY_EXTRA_COUNT, extras) &&
                 copyResultArray(state, object, STATS_QUERY_VALUES, STATS_QUERY_VALUE_COUNT, values);
    return status;
}

// The posterior covariance, its inverse and the correlations, over one matrix
// of the object released after the last of them.
void matrixTables(EngineInstance* instance, PosteriorStatistics* object, bool build)
{
    const EngineState* state = instance->state;
    const uint32_t wanted = state->options.flags2 & (OPT2_COV_TABLE | OPT2_COVI_TABLE | OPT2_CORR_TABLE);
    if ((state->options.flags & OPT_COVARIANCE_ON_REQUEST) || !wanted || !object || !object->ops->posteriorMatrix)
        return;
    const double* matrix = object->ops->posteriorMatrix(object, POSTERIOR_MATRIX_COVARIANCE);
    foldJournal(instance, object);
    if (!matrix) return;
    if (build) {
        auto* argument = const_cast<double*>(matrix);
        if (wanted & OPT2_COV_TABLE) requestTable(instance, VARNIX_PostCov_Label, argument);
        if (wanted & OPT2_COVI_TABLE) requestTable(instance, VARNIX_PostCovI_Label, argument);
        if (wanted & OPT2_CORR_TABLE) requestTable(instance, VARNIX_PostCorr_Label, argument);
    }
    object->ops->posteriorMatrix(object, POSTERIOR_MATRIX_RELEASE);
}

// Runs one diagnostic of the object (kAbsent without it) and folds its journal.
template <typename Settings>
Status runDiagnostic(EngineInstance* instance, PosteriorStatistics* object,
                     Status (*PosteriorStatisticsOps::*operation)(PosteriorStatistics*, const Settings*),
                     const Settings& settings)
{
    if (!object || !(object->ops->*operation)) return kAbsent;
    const Status status = (object->ops->*operation)(object, &settings);
    foldJournal(instance, object);
    return status;
}

}  // namespace

Status bayPosteriorStatistics(EngineInstance* instance)
{
    EngineState* state = instance->state;
    startTiming(state);
    Table* table = bayPosteriorSampleTable(instance);
    BayesState* bayes = state->bayesState;
    if (!table || !bayes) return kNoSampleTable;
    markNonParameters(state, table, true);
    destroyStatistics(bayes);

    ExtensionHeader* extension = state->statisticsExtension;
    auto create = extension ? reinterpret_cast<PosteriorStatisticsCreateFn>(extension->creator) : nullptr;
    const PosteriorStatisticsCreate spec{1, state->workerCount, table, 0};
    auto* object = create ? create(extension, &spec, instance->journal) : nullptr;
    if (!object) {
        markNonParameters(state, table, false);
        addTiming(instance);
        return MSG_NOMEMORY;
    }
    bayes->statistics = object;

    const Status computed = object->ops && object->ops->compute ? object->ops->compute(object) : kAbsent;
    foldJournal(instance, object);
    if (computed == 0) markNonParameters(state, table, false);
    addStatisticsSeconds(state, object);
    addTiming(instance);
    return 0;
}

void bayWarnSmallSampleSize(EngineInstance* instance)
{
    EngineState* state = instance->state;
    PosteriorStatistics* object = statisticsOf(state);
    const FitResult* fit = state->fitResultsTail;
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!object || !object->ops || !object->ops->parameterSummary || !fit || !ws || !ws->parameterInfo) return;
    AutocorrelationSettings settings{};
    if (const DiagnosticsOptions* d = state->options.diagnostics) {
        settings.lagBound = d->lagBound;
        settings.largestLag = d->largestLag;
    }
    settings.effectiveSampleSize = 1;
    if (runDiagnostic(instance, object, &PosteriorStatisticsOps::computeAutocorrelations, settings) != 0) return;

    // The statistics' parameters are the estimated positions of the sample, in order.
    const ParameterIndexMap* map =
        state->options.bayes && state->options.bayes->useParameterMap ? state->parameterIndexMap : nullptr;
    const int32_t positions = map ? map->count : ws->parameterCount;
    double smallest = BAY_LEAST_EFFECTIVE_SAMPLE;
    const ParameterDescriptor* named = nullptr;
    uint32_t index = 0;
    for (int32_t j = 0; j < positions; ++j) {
        const int32_t e = map && map->estimatedIndex ? map->estimatedIndex[j] : j;
        if (e < 0) continue;
        const PosteriorSummary* summary = object->ops->parameterSummary(object, index++);
        if (!summary || !summary->ess || e >= ws->parameterCount) continue;
        if (summary->condition & (SUMMARY_NOT_FINITE | SUMMARY_CONSTANT | SUMMARY_TOO_SHORT)) continue;
        const double ess = summary->ess->ess;
        if (engIsMissing(ess) || !(ess < smallest)) continue;
        smallest = ess;
        named = &ws->parameterInfo[e];
    }
    if (!named) return;
    engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_BAYES_LOW_ESS), fit->componentCount, fit->modelId, smallest,
                     static_cast<int>(named->label ? named->labelLength : 0), named->label, named->component + 1,
                     BAY_LEAST_EFFECTIVE_SAMPLE);
}

Status bayPosteriorTables(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const DiagnosticsOptions* d = state->options.diagnostics;
    if (!d || !state->bayesState) return 0;
    const bool build = buildsTables(state);
    startTiming(state);
    PosteriorStatistics* object = statisticsOf(state);
    if (object && !object->ops) object = nullptr;

    // The summaries: a configuration that fails leaves the summary table out.
    Status configured = 0;
    if (d->hpdIntervals || d->equalTailIntervals || d->summaryValuesWanted) {
        bool allocated = true;
        configured = configureSummaries(instance, object, &allocated);
        if (!allocated) {
            addTiming(instance);
            return MSG_NOMEMORY;
        }
    }
    if (build && (d->summaryTable || d->summaryValuesWanted) && configured == 0) {
        requestTable(instance, VARNIX_PostSum_Label);
        numberSummaryOccurrence(state);
    }
    if (build && (d->hpdIntervals || d->equalTailIntervals)) requestTable(instance, VARNIX_PostInt_Label);

    matrixTables(instance, object, build);

    if (d->autocorrelations || d->mcse || d->ess) {
        const Status s = runDiagnostic(instance, object, &PosteriorStatisticsOps::computeAutocorrelations,
                                       autocorrelationSettings(d));
        if (s == 0 && build) {
            if (d->autocorrelations) requestTable(instance, VARNIX_Acorr_Label);
            if (d->ess) requestTable(instance, VARNIX_ESS_Label);
            if (d->mcse) requestTable(instance, VARNIX_MCError_Label);
        }
    }
    if (d->geweke) {
        const GewekeSettings settings{d->gewekeFirst, d->gewekeLast};
        const Status s = runDiagnostic(instance, object, &PosteriorStatisticsOps::computeGeweke, settings);
        if (s == 0 && build) requestTable(instance, VARNIX_Geweke_Label);
    }
    if (d->rafteryLewis) {
        const RafteryLewisSettings settings{d->rlQuantile, d->rlAccuracy, d->rlProbability, d->rlTolerance};
        const Status s = runDiagnostic(instance, object, &PosteriorStatisticsOps::computeRafteryLewis, settings);
        if ((s == 0 || s == STATS_STATUS_MORE_SAMPLES) && build) requestTable(instance, VARNIX_Raftery_Label);
    }
    if (d->heidelbergerWelch) {
        const HeidelbergerWelchSettings settings{d->hwStationarity, d->hwRelativeHalfWidth, d->hwHalfWidth};
        const Status s = runDiagnostic(instance, object, &PosteriorStatisticsOps::computeHeidelbergerWelch, settings);
        if (s == 0 && build) requestTable(instance, VARNIX_Heidel_Label);
    }
    addStatisticsSeconds(state, object);
    addTiming(instance);
    return 0;
}
