// The prior and posterior tables of a Bayesian fit, one row per parameter position:
// prior distributions, posterior summaries, autocorrelations, intervals, and the
// Geweke, Raftery-Lewis, Heidelberger-Welch, effective-sample-size and Monte Carlo
// error diagnostics. Each table is its leading columns (parameter_rows.cpp) and the
// value columns added here; posterior_cells.cpp writes their cells in the same order.
//
// The percentiles and interval levels are the diagnostics options' lists, which the
// option intake sorted and freed of duplicates, so the posterior statistics object
// computed its values in the order of these columns and rows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "engine/report.h"
#include "engine/state.h"
#include "host/posterior_statistics.h"
#include "tables/tables.h"

namespace {

struct ColumnDef {
    const char16_t* name;
    uint32_t label;  // catalog message, 0: none
    uint32_t type = COL_DOUBLE;
    int64_t width = 8;
};

bool addColumns(EngineInstance* instance, Table* table, std::span<const ColumnDef> columns)
{
    for (const ColumnDef& c : columns) {
        const uint32_t label = c.label ? msgStatus(c.label) : 0;
        if (!tabAddColumn(instance, table, c.name, label, c.type, c.width)) return false;
    }
    return true;
}

PosteriorStatistics* statisticsOf(const EngineState* state)
{
    return state->bayesState ? static_cast<PosteriorStatistics*>(state->bayesState->statistics) : nullptr;
}

// The lags of the autocorrelations: their number, and the list through `lags`; 0
// without a statistics object or either answer.
int32_t autocorrelationLags(const EngineState* state, const int32_t** lags)
{
    *lags = nullptr;
    PosteriorStatistics* statistics = statisticsOf(state);
    if (!statistics || !statistics->ops || !statistics->ops->query) return 0;
    int32_t count = 0;
    if (statistics->ops->query(statistics, STATS_QUERY_LAG_COUNT, &count, 0) != 0 ||
        statistics->ops->query(statistics, STATS_QUERY_LAGS, lags, 0) != 0 || !*lags || count <= 0) {
        *lags = nullptr;
        return 0;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The value columns that depend on the run: after the table's fixed columns.

// The name of the quantile column of probability p: "Median" for 0.5, else "Q(p)" with
// p in the fewest digits that read back the same (at most 17), so that every column of
// the table has a name of its own and says which quantile it holds. Written with the
// decimal point whatever the locale: a name, not a number shown.
void quantileName(double p, char16_t* name, size_t capacity)
{
    constexpr double kMedian = 0.5;
    constexpr int kMostDigits = 17;
    char text[48] = "Median";
    if (p != kMedian) {
        char digits[32] = "";
        for (int precision = 1; precision <= kMostDigits; ++precision) {
            std::snprintf(digits, sizeof digits, "%.*g", precision, p);
            if (std::strtod(digits, nullptr) == p) break;
        }
        std::snprintf(text, sizeof text, "Q(%s)", digits);
    }
    size_t n = 0;
    for (; text[n] && n + 1 < capacity; ++n) name[n] = static_cast<char16_t>(text[n]);
    name[n] = 0;
}

// One quantile column per percentile, named by its probability and carrying it.
bool quantileColumns(EngineInstance* instance, Table* table)
{
    const DiagnosticsOptions* d = instance->state->options.diagnostics;
    if (!d || !d->summaryValues) return true;
    for (int32_t k = 0; k < d->summaryValueCount; ++k) {
        char16_t name[48];
        quantileName(d->summaryValues[k], name, std::size(name));
        if (!tabAddColumn(instance, table, name, 0, COL_DOUBLE, 8, &d->summaryValues[k])) return false;
    }
    return true;
}

// One column per lag, named and labelled with it.
bool lagColumns(EngineInstance* instance, Table* table)
{
    constexpr int64_t kNameUnits = 30;
    EngineState* state = instance->state;
    const int32_t* lags = nullptr;
    const int32_t count = autocorrelationLags(state, &lags);
    for (int32_t k = 0; k < count; ++k) {
        char16_t name[kNameUnits + 1];
        int64_t length = 0;
        if (engFormatLocalized(state->locale, u"Lag_%d", 0, name, kNameUnits, &length, lags[k]) != 0) length = 0;
        name[std::clamp<int64_t>(length, 0, kNameUnits)] = 0;
        ColumnSpec spec{};
        spec.name = name;
        spec.type = COL_DOUBLE;
        spec.width = 8;
        int64_t labelLength = 0;
        if (state->journal &&
            engFormatMessage(state->journal, msgStatus(VARNIX_Col_LagwithNum), state->textBuffer,
                             TEXT_BUFFER_UNITS - 1, &labelLength, lags[k]) == 0 &&
            labelLength > 0) {
            state->textBuffer[std::min<int64_t>(labelLength, TEXT_BUFFER_UNITS - 1)] = 0;
            spec.label = state->textBuffer;
        }
        if (!table->ops->addColumn(table, &spec, 0)) return false;
    }
    return true;
}

constexpr ColumnDef kEqualTailColumns[] = {
    {u"CredibleLower", VARNIX_Col_CredLower},
    {u"CredibleUpper", VARNIX_Col_CredUpper},
};
constexpr ColumnDef kHpdColumns[] = {
    {u"HPDLower", VARNIX_Col_HPDLower},
    {u"HPDUpper", VARNIX_Col_HPDUpper},
};

// The limits of each kind of interval wanted.
bool limitColumns(EngineInstance* instance, Table* table)
{
    const DiagnosticsOptions* d = instance->state->options.diagnostics;
    return (!d->equalTailIntervals || addColumns(instance, table, kEqualTailColumns)) &&
           (!d->hpdIntervals || addColumns(instance, table, kHpdColumns));
}

// Whether some parameter's autocorrelations were still significant at the largest
// lag: the parameters in order up to the first without a summary.
bool significantAutocorrelation(const EngineState* state)
{
    PosteriorStatistics* statistics = statisticsOf(state);
    if (!statistics || !statistics->ops || !statistics->ops->parameterSummary || !state->fitVector) return false;
    for (int32_t i = 0; i < state->fitVector->parameterCount; ++i) {
        const PosteriorSummary* summary = statistics->ops->parameterSummary(statistics, static_cast<uint32_t>(i));
        if (!summary) return false;
        if (summary->ess && summary->ess->significant) return true;
    }
    return false;
}

// The note under the table: it names the fit when each fit of several component
// counts is shown.
bool addSignificanceNote(EngineState* state, Table* table)
{
    const FitResult* last = state->fitResultsTail;
    const bool named = state->componentCountVaries && (state->options.flags & OPT_DETAILS_EACH_FIT) && last;
    int64_t length = 0;
    const Status formatted =
        !state->journal ? HOST_NOT_AVAILABLE
        : named ? engFormatMessage(state->journal, msgStatus(VARNIX_SIG_AUTOCORR_ID), state->textBuffer,
                                   TEXT_BUFFER_UNITS - 1, &length, last->componentCount, last->modelId)
                : engFormatMessage(state->journal, msgStatus(VARNIX_SIG_AUTOCORR), state->textBuffer,
                                   TEXT_BUFFER_UNITS - 1, &length);
    if (formatted != 0 || length <= 0) return false;
    state->textLength = std::min<int64_t>(length, TEXT_BUFFER_UNITS - 1);
    if (!table->ops->addNote) return true;
    return table->ops->addNote(table, state->textBuffer, state->textLength) == 0;
}

// The column that tells where autocorrelation remains, with its note, when some
// parameter's does.
bool significanceColumn(EngineInstance* instance, Table* table)
{
    EngineState* state = instance->state;
    if (!significantAutocorrelation(state)) return true;
    const int32_t answers[] = {static_cast<int32_t>(msgStatus(VARNIX_Yes)), static_cast<int32_t>(msgStatus(VARNIX_No))};
    const int64_t width = tabMaxMessageWidth(instance, answers, 2);
    return tabAddColumn(instance, table, u"SigAutoCorr", msgStatus(VARNIX_Col_ACSignif), COL_TEXT, width) &&
           addSignificanceNote(state, table);
}

// ---------------------------------------------------------------------------
// The tables.

enum class Needs {
    Nothing,
    BayesianState,
    Autocorrelations,  // a Bayesian state whose statistics object has lags
    IntervalLevels,    // a Bayesian state and a list of interval levels
};

struct PosteriorTable {
    uint32_t title;
    const char16_t* name;
    Needs needs;
    std::span<const ColumnDef> fixed;                        // the first value columns
    bool (*more)(EngineInstance* instance, Table* table);  // the columns after them, or null
};

constexpr ColumnDef kPriorColumns[] = {
    {u"Distribution", VARNIX_Col_Distrib, COL_TEXT, 64},
    {u"Mean", VARNIX_Col_Mean},
    {u"Variance", VARNIX_Col_Variance},
    {u"Initial", VARNIX_Col_InitialVal},
};
constexpr ColumnDef kSummaryColumns[] = {
    {u"N", VARNIX_Col_Samples},
    {u"Mean", VARNIX_Col_Mean},
    {u"StdDev", VARNIX_Col_StdDev},
};
constexpr ColumnDef kIntervalColumns[] = {{u"Alpha", VARNIX_Col_Alpha}};
constexpr ColumnDef kGewekeColumns[] = {{u"zScore", VARNIX_Col_zScore}, {u"pValue", VARNIX_Col_zpValue}};
constexpr ColumnDef kRafteryLewisColumns[] = {{u"NBurn", 0}, {u"NTotal", 0}, {u"NMin", 0}, {u"DepFactor", 0}};
constexpr ColumnDef kHeidelbergerWelchColumns[] = {
    {u"StationarityTest", VARNIX_Col_StationTest, COL_INT, 4},
    {u"Discarded", VARNIX_Col_ItDiscard},
    {u"CVMStat", VARNIX_Col_CramervMis},
    {u"CVMpValue", VARNIX_Col_CramervMisP},
    {u"HalfwidthTest", VARNIX_Col_HalfWdthRes, COL_INT, 4},
    {u"Halfwidth", VARNIX_Col_HalfWdth},
    {u"Mean", 0},
    {u"RelHalfwidth", VARNIX_Col_RelHalfWdth},
};
constexpr ColumnDef kEffectiveSampleSizeColumns[] = {
    {u"ESS", VARNIX_Col_ESS},
    {u"CorrTime", VARNIX_Col_CorrTime},
    {u"Efficiency", VARNIX_Col_Efficiency},
};
constexpr ColumnDef kMonteCarloErrorColumns[] = {
    {u"MCError", VARNIX_Col_MCSE},
    {u"StdDev", VARNIX_Col_StdDev},
    {u"Ratio", VARNIX_Col_MCSERatio},
};

constexpr PosteriorTable kTables[] = {
    {VARNIX_Prior_Label, u"PriorInfo", Needs::Nothing, kPriorColumns, nullptr},
    {VARNIX_PostSum_Label, u"PostSummaries", Needs::BayesianState, kSummaryColumns, quantileColumns},
    {VARNIX_Acorr_Label, u"AutoCorr", Needs::Autocorrelations, {}, lagColumns},
    {VARNIX_PostInt_Label, u"PostIntervals", Needs::IntervalLevels, kIntervalColumns, limitColumns},
    {VARNIX_Geweke_Label, u"Geweke", Needs::Nothing, kGewekeColumns, nullptr},
    {VARNIX_Raftery_Label, u"Raftery", Needs::Nothing, kRafteryLewisColumns, nullptr},
    {VARNIX_Heidel_Label, u"Heidelberger", Needs::Nothing, kHeidelbergerWelchColumns, nullptr},
    {VARNIX_ESS_Label, u"ESS", Needs::BayesianState, kEffectiveSampleSizeColumns, significanceColumn},
    {VARNIX_MCError_Label, u"MCSE", Needs::Nothing, kMonteCarloErrorColumns, nullptr},
};

bool ownColumns(EngineInstance* instance, Table* table, const void* context)
{
    const auto* t = static_cast<const PosteriorTable*>(context);
    return addColumns(instance, table, t->fixed) && (!t->more || t->more(instance, table));
}

bool satisfied(const EngineState* state, Needs needs)
{
    if (needs == Needs::Nothing) return true;
    if (!state->bayesState) return false;
    switch (needs) {
        case Needs::Autocorrelations: {
            const int32_t* lags = nullptr;
            return autocorrelationLags(state, &lags) > 0;
        }
        case Needs::IntervalLevels: {
            const DiagnosticsOptions* d = state->options.diagnostics;
            return d && d->intervalValues && d->intervalValueCount > 0;
        }
        default: return true;
    }
}

}  // namespace

Table* tabPosteriorTable(EngineInstance* instance, const TableRequest* request)
{
    for (const PosteriorTable& t : kTables) {
        if (msgStatus(t.title) != request->tableId) continue;
        if (!satisfied(instance->state, t.needs)) return nullptr;
        return tabBuildParameterTable(instance, t.name, request->tableId, ownColumns, &t);
    }
    return nullptr;
}
