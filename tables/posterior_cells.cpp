// The value cells of the prior and posterior tables, one parameter position a row (the
// row walk and the leading cells are parameter_rows.cpp's): the prior of each
// parameter, and what the posterior statistics object holds for it. The cells follow
// the cursor's first value column through the column chain, in the order the table's
// builder added its columns (posterior_tables.cpp).
//
// Two missing values: a position without a parameter (a design column that is not
// estimable) or without a summary shows the dot-underscore value where the table
// describes a parameter (priors, summaries, intervals, autocorrelations), the ordinary
// missing value where a diagnostic could not be formed; integer outcomes read -1.
#include <algorithm>
#include <initializer_list>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/posterior_statistics.h"
#include "likelihood/links.h"
#include "numeric/vector_kernels.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

// The longest Distribution text: the closing parenthesis always fits behind it.
constexpr int64_t kDistributionUnits = 510;
// Units of one prior value as the locale writes it.
constexpr int64_t kPriorValueUnits = 64;

// The value columns of a row, in chain order; absent ones are null.
class ValueColumns {
public:
    explicit ValueColumns(TableColumn* first) : next_(first) {}
    TableColumn* take()
    {
        TableColumn* column = next_;
        if (next_) next_ = next_->next;
        return column;
    }
    bool more() const { return next_ != nullptr; }

private:
    TableColumn* next_;
};

void setDoubles(ValueColumns& columns, const double* values, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) tabSetDouble(columns.take(), values[i]);
}

void fillDoubles(ValueColumns& columns, double value, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) tabSetDouble(columns.take(), value);
}

// ---------------------------------------------------------------------------
// Prior information.

struct PriorCells {
    double mean = MISSING_DOT;
    double variance = MISSING_DOT;
    double initial = MISSING_UNDERSCORE;
    int64_t textLength = 0;  // of the Distribution text in the state's text buffer
};

const WorkerContext* firstWorker(const EngineState* state)
{
    return state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
}

// The chain's initial values the set-up kept (parameters, then the K mixing
// probabilities), or null: the parameter vector has moved on after the chain.
const double* keptChainStart(const EngineState* state, int32_t* count)
{
    const BayesState* bayes = state->bayesState;
    *count = bayes && bayes->chainStart ? bayes->chainStartCount : 0;
    return *count > 0 ? bayes->chainStart : nullptr;
}

// "Dirichlet(a_1, ..., a_K)": the values that fit in the text's bound, then ")".
int64_t dirichletText(EngineState* state, const double* alpha, int32_t K)
{
    char16_t* text = state->textBuffer;
    int64_t length = 0;
    if (!state->journal ||
        engFormatMessage(state->journal, msgStatus(VARNIX_Prior_Dirich), text, kDistributionUnits, &length) != 0)
        length = 0;
    length = std::clamp<int64_t>(length, 0, kDistributionUnits);
    char16_t value[kPriorValueUnits];
    for (int32_t k = 0; k < K; ++k) {
        const int64_t n = engFormatNumberField(state->locale, alpha[k], value, kPriorValueUnits);
        if (n < 0) break;
        const int64_t separator = k > 0 ? 2 : 0;
        if (length + separator + n > kDistributionUnits) break;
        if (separator) {
            text[length++] = u',';
            text[length++] = u' ';
        }
        std::copy(value, value + n, text + length);
        length += n;
    }
    text[length++] = u')';
    return length;
}

PriorCells mixingPrior(EngineState* state, const ParameterDescriptor& d)
{
    PriorCells cells;
    const WorkerContext* worker = firstWorker(state);
    const BayesState* bayes = state->bayesState;
    const int32_t K = worker ? worker->components : 0;
    const int32_t c = d.component;
    if (!bayes || !bayes->dirichlet || K < 1 || c < 0 || c >= K) return cells;
    const double* a = bayes->dirichlet;
    const double s = numSum(a, K);
    cells.mean = a[c] / s;
    cells.variance = a[c] * (s - a[c]) / (s * s * (1.0 + s));
    cells.textLength = dirichletText(state, a, K);
    const ThreadWorkspace* ws = worker->workspace;
    int32_t n = 0;
    if (const double* start = keptChainStart(state, &n)) cells.initial = start[n + c];
    else if (ws && ws->priorMixing && c < ws->componentSlots) cells.initial = ws->priorMixing[c];
    return cells;
}

// A normal mean's prior on the variance: the variance is the component's over b.
bool varianceRule(const EngineState* state, const ParameterDescriptor& d)
{
    const BayesOptions* options = state->options.bayes;
    return (state->modelType == MTYPE_DENS || state->modelType == MTYPE_HOMM) && d.kind == PARM_MEAN && options &&
           options->conditionalPrior;
}

PriorCells parameterPrior(EngineState* state, const ModelRecord* model, const ParameterDescriptor& d)
{
    PriorCells cells;
    const WorkerContext* worker = firstWorker(state);
    const McmcWorkerState* sums = worker ? worker->mcmcSums : nullptr;
    const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    if (sums && sums->priors && ws && d.number >= 0 && d.number < ws->parameterCount) {
        const ParameterPrior& prior = sums->priors[d.number];
        const double a = prior.parameter1, b = prior.parameter2;
        uint32_t message = 0;
        switch (prior.distribution) {
            case DIST_NORMAL: {
                const bool rule = varianceRule(state, d);
                cells.mean = a;
                cells.variance = rule ? MISSING_UNDERSCORE : b;
                message = rule ? VARNIX_Prior_Normal2 : VARNIX_Prior_Normal;
                break;
            }
            case DIST_GAMMA:
                cells.mean = a / b;
                cells.variance = a / (b * b);
                message = VARNIX_Prior_Gamma;
                break;
            case DIST_BETA: {
                const double m = a / (a + b);
                cells.mean = m;
                cells.variance = m * (1.0 - m) / (a + b + 1.0);
                message = VARNIX_Prior_Beta;
                break;
            }
            case DIST_UNIFORM:
                cells.mean = (a + b) / 2.0;
                cells.variance = (b - a) * (b - a) / 12.0;
                message = VARNIX_Prior_Uniform;
                break;
            case DIST_INVERSE_GAMMA: {
                if (a > 1.0) cells.mean = b / (a - 1.0);
                const double variance = b * b / ((a - 1.0) * (a - 1.0) * (a - 2.0));
                if (a > 2.0 && variance > 0.0) cells.variance = variance;
                message = VARNIX_Prior_IGamma;
                break;
            }
            default: break;
        }
        if (message != 0 && state->journal) {
            char16_t first[kPriorValueUnits], second[kPriorValueUnits];
            const int64_t n1 = std::max<int64_t>(engFormatNumberField(state->locale, a, first, kPriorValueUnits), 0);
            const int64_t n2 = std::max<int64_t>(engFormatNumberField(state->locale, b, second, kPriorValueUnits), 0);
            int64_t length = 0;
            if (engFormatMessage(state->journal, msgStatus(message), state->textBuffer, TEXT_BUFFER_UNITS - 1, &length,
                                 static_cast<int>(n1), first, static_cast<int>(n2), second) != 0)
                length = 0;
            cells.textLength = std::clamp<int64_t>(length, 0, TEXT_BUFFER_UNITS - 1);
        }
    }
    const FitVector* fit = state->fitVector;
    int32_t n = 0;
    if (const double* start = keptChainStart(state, &n)) {
        // Kept as shown: on the data scale where the means are sampled there.
        if (d.number >= 0 && d.number < n) cells.initial = start[d.number];
    } else if (fit && fit->values && d.number >= 0 && d.number < fit->parameterCount) {
        cells.initial = fit->values[d.number];
        // A mean held on the linear-predictor scale is shown on the data scale.
        if (d.kind == PARM_MEAN && state->dataScaleMeans && !d.dataScale && model && state->options.tolerances)
            cells.initial = likInverseLink(model, cells.initial, state->options.tolerances->epsilon);
    }
    return cells;
}

void fillPriorCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    EngineState* state = instance->state;
    PriorCells cells;
    cells.mean = cells.variance = MISSING_UNDERSCORE;
    if (const ParameterDescriptor* d = cursor->descriptor)
        cells = d->kind == PARM_MIXING ? mixingPrior(state, *d) : parameterPrior(state, cursor->model, *d);
    // The text is formed before the leading cells, whose level labels share the buffer;
    // it is kept aside for as long.
    char16_t distribution[kDistributionUnits + 1];
    const int64_t length = std::min<int64_t>(cells.textLength, kDistributionUnits + 1);
    std::copy(state->textBuffer, state->textBuffer + length, distribution);
    tabWriteLeadingCells(instance, table, cursor);
    ValueColumns columns(cursor->firstValueColumn);
    TableColumn* text = columns.take();
    if (length > 0) tabSetWide(text, distribution, length);
    tabSetDouble(columns.take(), cells.mean);
    tabSetDouble(columns.take(), cells.variance);
    tabSetDouble(columns.take(), cells.initial);
    tabCommitRow(table);
}

// ---------------------------------------------------------------------------
// Posterior summaries, intervals and autocorrelations.

const PosteriorQuantiles* quantilesOf(const PosteriorSummary* summary)
{
    return summary ? summary->quantiles : nullptr;
}

void fillSummaryCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    tabWriteLeadingCells(instance, table, cursor);
    ValueColumns columns(cursor->firstValueColumn);
    const PosteriorSummary* summary = cursor->summary;
    if (!summary) {
        tabSetDouble(columns.take(), 0.0);
        fillDoubles(columns, MISSING_UNDERSCORE, 2 + cursor->valueCount);
        tabCommitRow(table);
        return;
    }
    tabSetDouble(columns.take(), static_cast<double>(summary->count));
    tabSetDouble(columns.take(), summary->mean);
    tabSetDouble(columns.take(), summary->standardDeviation);
    // The percentiles as the service computed them, one per probability of the list;
    // one it did not compute is missing.
    const PosteriorQuantiles* q = quantilesOf(summary);
    const double* values = q ? q->percentiles : nullptr;
    const int32_t computed = values ? q->percentileCount : 0;
    for (int32_t k = 0; k < cursor->valueCount; ++k) tabSetDouble(columns.take(), k < computed ? values[k] : MISSING_DOT);
    tabCommitRow(table);
}

// The r-th pair of limits, or dot-underscore twice.
void setLimits(ValueColumns& columns, const double* pairs, int32_t computed, int32_t r)
{
    const bool present = pairs && r < computed;
    tabSetDouble(columns.take(), present ? pairs[2 * r] : MISSING_UNDERSCORE);
    tabSetDouble(columns.take(), present ? pairs[2 * r + 1] : MISSING_UNDERSCORE);
}

// One row per interval level; the rows after the first repeat the position.
void fillIntervalRows(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    const DiagnosticsOptions* flags = cursor->diagnosticsFlags;
    const bool equalTail = flags && flags->equalTailIntervals;
    const bool hpd = flags && flags->hpdIntervals;
    const PosteriorQuantiles* q = quantilesOf(cursor->summary);
    const int32_t computed = q ? q->alphaCount : 0;
    for (int32_t r = 0; r < cursor->valueCount; ++r) {
        tabWriteLeadingCells(instance, table, cursor);
        ValueColumns columns(cursor->firstValueColumn);
        tabSetDouble(columns.take(), cursor->alphaList ? cursor->alphaList[r] : MISSING_DOT);
        if (equalTail) setLimits(columns, q ? q->equalTail : nullptr, computed, r);
        if (hpd) setLimits(columns, q ? q->hpd : nullptr, computed, r);
        tabCommitRow(table);
    }
}

void fillAutocorrelationCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    tabWriteLeadingCells(instance, table, cursor);
    ValueColumns columns(cursor->firstValueColumn);
    const double* values = cursor->summary ? cursor->summary->autocorrelations : nullptr;
    if (values) setDoubles(columns, values, cursor->valueCount);
    else fillDoubles(columns, MISSING_UNDERSCORE, cursor->valueCount);
    tabCommitRow(table);
}

// ---------------------------------------------------------------------------
// Diagnostics.

int32_t copyValues(double* values, std::initializer_list<double> given)
{
    std::copy(given.begin(), given.end(), values);
    return static_cast<int32_t>(given.size());
}

int32_t missingValues(double* values, int32_t count)
{
    std::fill(values, values + count, MISSING_DOT);
    return count;
}

// The values of a template's diagnostic result, in column order; the ordinary missing
// value for each without the result. Gives their number.
int32_t diagnosticValues(uint32_t tableTemplate, const PosteriorSummary* s, double* values)
{
    switch (tableTemplate) {
        case TPL_ESS:
            if (const EffectiveSampleSize* r = s ? s->ess : nullptr)
                return copyValues(values, {r->ess, r->correlationTime, r->efficiency});
            return missingValues(values, 3);
        case TPL_MCERROR:
            if (const MonteCarloError* r = s ? s->mcse : nullptr)
                return copyValues(values, {r->error, r->standardDeviation, r->ratio});
            return missingValues(values, 3);
        case TPL_GEWEKE:
            if (const GewekeResult* r = s ? s->geweke : nullptr) return copyValues(values, {r->z, r->pValue});
            return missingValues(values, 2);
        case TPL_RAFTERY:
            if (const RafteryLewisResult* r = s ? s->raftery : nullptr)
                return copyValues(values, {r->burnIn, r->total, r->minimum, r->dependenceFactor});
            return missingValues(values, 4);
        default: return 0;
    }
}

// Effective sample sizes, Monte Carlo errors, Geweke and Raftery-Lewis: the result's
// values; the effective sample sizes also whether autocorrelation remains, when the
// table has that column.
void fillDiagnosticCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    tabWriteLeadingCells(instance, table, cursor);
    ValueColumns columns(cursor->firstValueColumn);
    double values[4];
    setDoubles(columns, values, diagnosticValues(table->tableTemplate, cursor->summary, values));
    if (table->tableTemplate == TPL_ESS && columns.more()) {
        const EffectiveSampleSize* ess = cursor->summary ? cursor->summary->ess : nullptr;
        const uint32_t answer = ess && ess->significant ? VARNIX_Yes : VARNIX_No;
        tabSetCellFromMessage(instance, columns.take(), static_cast<int32_t>(msgStatus(answer)));
    }
    tabCommitRow(table);
}

void fillHeidelbergerWelchCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    tabWriteLeadingCells(instance, table, cursor);
    ValueColumns columns(cursor->firstValueColumn);
    const HeidelbergerWelchResult* h = cursor->summary ? cursor->summary->heidelberger : nullptr;
    tabSetInteger(columns.take(), h ? h->stationarity : -1);
    const double stationarity[] = {h ? h->discarded : MISSING_DOT, h ? h->cramerVonMises : MISSING_DOT,
                                   h ? h->cramerVonMisesP : MISSING_DOT};
    setDoubles(columns, stationarity, 3);
    tabSetInteger(columns.take(), h ? h->halfWidthTest : -1);
    const double halfWidth[] = {h ? h->halfWidth : MISSING_DOT, h ? h->mean : MISSING_DOT,
                                h ? h->relativeHalfWidth : MISSING_DOT};
    setDoubles(columns, halfWidth, 3);
    tabCommitRow(table);
}

}  // namespace

void tabFillValueCells(EngineInstance* instance, Table* table, ParameterRowCursor* cursor)
{
    switch (table->tableTemplate) {
        case TPL_PRIOR: fillPriorCells(instance, table, cursor); break;
        case TPL_POSTSUM: fillSummaryCells(instance, table, cursor); break;
        case TPL_POSTINT: fillIntervalRows(instance, table, cursor); break;
        case TPL_ACORR: fillAutocorrelationCells(instance, table, cursor); break;
        case TPL_ESS:
        case TPL_MCERROR:
        case TPL_GEWEKE:
        case TPL_RAFTERY: fillDiagnosticCells(instance, table, cursor); break;
        case TPL_HEIDEL: fillHeidelbergerWelchCells(instance, table, cursor); break;
        default: break;
    }
}
