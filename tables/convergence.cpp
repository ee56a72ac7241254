// The convergence status of one optimization: whether the fit counts as converged,
// the reason worded from the catalog, the report of the outcome and its warning signs
// through the instance journal, and the fit's one-row ConvergenceStatus table.
//
// The verdict comes from the optimizer's return code alone (and from a user's accept),
// so the quiet road that only marks the fit and the reporting road always agree:
// - 1 ... 9 (a convergence criterion met), 10 (every parameter actively
//   constrained), 101 ... 108 (criterion k = code - 100 met before the iteration
//   floor) and -12 (no optimization asked for) are converged;
// - an accept posted by the user makes every code outside 0 ... 10 converged, with
//   the accepted-state wording;
// - 0, which no optimizer run returns, and OPTIM_STOP without an accept (the user
//   terminated or interrupted the run) are undetermined: not converged;
// - the failures (-1 ... -11) and every other code are not converged.
// Beside the code, the fit's record can change the verdict: an end the optimizer could
// not improve on (-5) where the fit is degenerate (FitResult::degenerate: two components
// one, an empty component, a scale at its bound, where the likelihood rises no further
// but has no maximum of distinct components) is the fit of the count, converged with the
// wording that says so; and a converged fit whose coefficients run away
// (FitResult::noMaximum), that ended with observations outside the range of the power
// link's means (FitResult::rowsWithoutMean), where the likelihood still rises along a
// power-link predictor's scale (FitResult::risesAlongPredictor), or that separates two outcomes has no
// maximum: not converged, with a warning.
#include "engine/constraint_set.h"
#include "engine/fit_result.h"
#include "host/optimizer.h"
#include "tables/tables.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/constants.h"

namespace {

// Status words written into the optimizer's termination record and shown in the table.
constexpr int32_t kWordConverged = 0;
constexpr int32_t kWordNoImprovement = 1;
constexpr int32_t kWordUndetermined = 2;
constexpr int32_t kWordFailed = 3;

// A gradient element above this at a positive return code earns a note.
constexpr double kLargeGradient = 1e-3;

// Buffers of the technique name and of a criterion value, and the number format.
constexpr int64_t kTechniqueUnits = 40;
constexpr int64_t kCriterionUnits = 15;
constexpr int32_t kCriterionWidth = 12;
constexpr uint32_t kCriterionFormat = 0x800;

// The optimizer's failure to find a feasible point at all.
constexpr int32_t kRcInfeasible = -10000000;

struct Criterion {
    const char16_t* name;
    int32_t length;
    double OptimizerTermination::*value;
};

// By return code 1 ... 9; codes 101 ... 108 name criterion code - 100.
constexpr Criterion kCriteria[] = {
    {u"ABSCONV", 7, &OptimizerTermination::absConv},   {u"ABSFCONV", 8, &OptimizerTermination::absFConv},
    {u"ABSGCONV", 8, &OptimizerTermination::absGConv}, {u"ABSXCONV", 8, &OptimizerTermination::absXConv},
    {u"FCONV", 5, &OptimizerTermination::fConv},       {u"GCONV", 5, &OptimizerTermination::gConv},
    {u"XCONV", 5, &OptimizerTermination::xConv},       {u"FCONV2", 6, &OptimizerTermination::fConv2},
    {u"GCONV2", 6, &OptimizerTermination::gConv2},
};
constexpr int32_t kOtherFirst = OPTIM_RC_CONVERGED_OTHER + 1;
constexpr int32_t kOtherLast = OPTIM_RC_CONVERGED_OTHER + 8;

struct TechniqueName {
    int32_t technique;
    uint32_t message;
};

constexpr TechniqueName kTechniques[] = {
    {TECH_NONE, VARNIX_Tech_None},     {TECH_TRUREG, VARNIX_Tech_Trureg},   {TECH_NEWRAP, VARNIX_Tech_Newrap},
    {TECH_NRRIDG, VARNIX_Tech_Nrridg}, {TECH_DBLDOG, VARNIX_Tech_Dbldog},   {TECH_DQUANEW, VARNIX_Tech_Dquanew},
    {TECH_CONGRA, VARNIX_Tech_Congra}, {TECH_NMSIMP, VARNIX_Tech_Nmsimp},
};

// The wording and weight of a return code.
struct Verdict {
    uint32_t message;  // the status text
    int32_t word;      // the status word
    bool converged;
};

struct Failure {
    int32_t code;
    uint32_t message;
    int32_t word;
};

constexpr Failure kFailures[] = {
    {OPTIM_RC_BAD_START, VARNIX_Conv_BadStart, kWordFailed},
    {OPTIM_RC_BAD_GRAD_START, VARNIX_Conv_BadGradStart, kWordFailed},
    {OPTIM_RC_BAD_FUNC, VARNIX_Conv_BadFunc, kWordFailed},
    {OPTIM_RC_BAD_GRAD, VARNIX_Conv_BadGrad, kWordFailed},
    {OPTIM_RC_NO_IMPROVE, VARNIX_Conv_NoImprov, kWordNoImprovement},
    {OPTIM_RC_MAX_ITER, VARNIX_Conv_MaxItFu, kWordUndetermined},
    {OPTIM_RC_MAX_TIME, VARNIX_Conv_MaxTime, kWordUndetermined},
    {OPTIM_RC_INFEASIBLE_START, VARNIX_Conv_InfStart, kWordFailed},
    {OPTIM_RC_INFEASIBLE_ITER, VARNIX_Conv_InfIter, kWordFailed},
};

bool criterionMet(int32_t code) { return code >= OPTIM_RC_ABSCONV && code <= OPTIM_RC_GCONV2; }
bool metBeforeFloor(int32_t code) { return code >= kOtherFirst && code <= kOtherLast; }

Verdict judge(int32_t code, bool accepted)
{
    constexpr Verdict kUndetermined{VARNIX_Conv_NoDet, kWordUndetermined, false};
    if (criterionMet(code)) return {VARNIX_Conv_Msg, kWordConverged, true};
    if (code == OPTIM_RC_ALL_ACTIVE) return {VARNIX_Conv_AllCons, kWordConverged, true};
    if (code == 0) return kUndetermined;
    if (accepted) return {VARNIX_Conv_Stopped, kWordUndetermined, true};
    if (code == OPTIM_STOP) return kUndetermined;
    if (metBeforeFloor(code)) return {VARNIX_Conv_ConvBut, kWordConverged, true};
    if (code == OPTIM_RC_NOT_RUN) return {VARNIX_Conv_NoOpt, kWordConverged, true};
    for (const Failure& f : kFailures)
        if (f.code == code) return {f.message, f.word, false};
    return kUndetermined;
}

// The optimizer's records, with zero-filled stand-ins for those it does not have, so
// that a missing record reads as "nothing known" (no limits, no gradient, no
// constraints) rather than being followed.
struct OptimizerView {
    OptimizerTermination* termination;  // null: the status word has nowhere to go
    const OptimizerTermination* limits;
    const OptimizerProgress* progress;
    const OptimizerStatus* status;
    int32_t technique;  // 0 when unknown
    bool infeasible;
};

OptimizerView viewOf(const Optimizer* optimizer)
{
    static const OptimizerTermination kNoTermination{};
    static const OptimizerProgress kNoProgress{};
    static const OptimizerStatus kNoStatus{};
    OptimizerView v{nullptr, &kNoTermination, &kNoProgress, &kNoStatus, 0, false};
    if (!optimizer) return v;
    if (optimizer->termination) v.termination = optimizer->termination;
    if (v.termination) v.limits = v.termination;
    if (optimizer->progress) v.progress = optimizer->progress;
    if (optimizer->status) v.status = optimizer->status;
    if (optimizer->techniqueInUse) v.technique = *optimizer->techniqueInUse;
    v.infeasible = optimizer->infeasible == 1;
    return v;
}

// A text and its length in units.
struct Text {
    const char16_t* units;
    int32_t length;
};

int64_t clampLength(int64_t length, int64_t room) { return length < 0 ? 0 : (length > room ? room : length); }

// The display name of a technique into `out`; empty for an unknown code or a name
// that cannot be formatted.
Text techniqueName(EngineState* state, int32_t technique, char16_t* out)
{
    for (const TechniqueName& t : kTechniques) {
        if (t.technique != technique) continue;
        int64_t length = 0;
        if (!state->journal ||
            engFormatMessage(state->journal, msgStatus(t.message), out, kTechniqueUnits, &length) != 0)
            break;
        return {out, static_cast<int32_t>(clampLength(length, kTechniqueUnits))};
    }
    return {out, 0};
}

// A criterion value as the locale writes it in a field of 12, moved to the start of
// the field; empty when it cannot be formatted.
Text criterionValue(EngineState* state, double value, char16_t* out)
{
    Locale* locale = state->locale;
    int64_t length = 0;
    if (!locale || !locale->formatNumber ||
        locale->formatNumber(locale, value, kCriterionWidth, 0, kCriterionFormat, out, kCriterionUnits, &length) != 0)
        return {out, 0};
    int64_t textLength = 0;
    engJustifyField(out, static_cast<uint64_t>(clampLength(length, kCriterionUnits)), 'l', &textLength, nullptr);
    return {out, static_cast<int32_t>(clampLength(textLength, kCriterionUnits))};
}

// Formats the status text of the verdict into the state's text buffer, terminated:
// its length, 0 when it comes out empty. `result` gives the runaway component of
// VARNIX_NO_MAXIMUM_LINK and the observations of VARNIX_NO_MEAN_LINK.
int64_t wordStatus(EngineState* state, const Verdict& verdict, int32_t code, Text technique,
                   const OptimizerView& view, const FitResult* result)
{
    const Status status = msgStatus(verdict.message);
    char16_t* out = state->textBuffer;
    const int64_t room = TEXT_BUFFER_UNITS - 1;
    int64_t length = 0;
    Status rc = 0;
    if (!state->journal || !out) return 0;
    switch (verdict.message) {
        case VARNIX_Conv_Msg: {
            const Criterion& c = kCriteria[code - OPTIM_RC_ABSCONV];
            char16_t value[kCriterionUnits];
            const Text v = criterionValue(state, view.limits->*c.value, value);
            rc = engFormatMessage(state->journal, status, out, room, &length, c.length, c.name, v.length, v.units);
            break;
        }
        case VARNIX_Conv_ConvBut: {
            const int32_t k = code - OPTIM_RC_CONVERGED_OTHER;
            const Criterion& c = kCriteria[k - 1];
            const int32_t* required = view.limits->requiredIterations;
            rc = engFormatMessage(state->journal, status, out, room, &length, c.length, c.name,
                                  required ? required[k - 1] : 0);
            break;
        }
        case VARNIX_Conv_Stopped:
            rc = engFormatMessage(state->journal, status, out, room, &length, technique.length, technique.units);
            break;
        case VARNIX_Conv_MaxItFu:
            rc = engFormatMessage(state->journal, status, out, room, &length, technique.length, technique.units,
                                  view.limits->maxIterations, view.limits->maxFunctionCalls);
            break;
        case VARNIX_Conv_MaxTime:
            rc = engFormatMessage(state->journal, status, out, room, &length, view.limits->maxSeconds);
            break;
        case VARNIX_NO_MAXIMUM_LINK:
        case VARNIX_NO_MAXIMUM_MIXING:
            rc = engFormatMessage(state->journal, status, out, room, &length, result->noMaximum);
            break;
        case VARNIX_RISES_ALONG_PREDICTOR:
            rc = engFormatMessage(state->journal, status, out, room, &length, result->risesAlongPredictor);
            break;
        case VARNIX_NO_MEAN_LINK:
            rc = engFormatMessage(state->journal, status, out, room, &length, result->rowsWithoutMean);
            break;
        default:
            rc = engFormatMessage(state->journal, status, out, room, &length);
            break;
    }
    length = rc == 0 ? clampLength(length, room) : 0;
    out[length] = 0;
    return length;
}

// Whether the fit stopped on separated data, where the likelihood approaches its
// supremum only as estimates grow without end: the optimizer stops on a flat
// likelihood, not at a maximum.
//
// Let every response model be of two outcomes (binary, or binomial with or without
// trials) on one of the links below. A component whose linear predictor does not
// separate the outcomes leaves some observation on the wrong side of (or on) the line
// where its predictor is 0; there each of those links gives that outcome a probability
// q of at most 1 - e^-1 (1/2 for the logit and the probit), and for n trials all n events at most q as well. Such
// an observation has a mixture probability of at most 1 - pi_k (1 - q), pi_k the
// component's mixing probability. When every observation has a mixture probability
// above 1 - e^-1 / K, each component k would need pi_k < 1/K: impossible, as they sum
// to 1. So some component separates the pooled data, and taking it along its own
// direction with its mixing probability towards 1 takes the likelihood towards 1,
// which no finite estimates reach. An observation of weight h (weight times
// frequency) with probability at most 1 - e^-1 / K adds at least
// -2 h log(1 - e^-1 / K) to -2 log L, and an observation strictly between 0 and n
// events at least 2 h log 2, which is more; so -2 log L below that bound for the
// smallest positive h tells the fit of separated data. Both steps hold for whole
// counts of events only: finite estimates can fit a fractional response (0.001 of one
// trial) far below the bound, so one such value ends the test. The argument needs the
// mixing probabilities free of covariates, and no linear restrictions or finite bounds,
// which could hold the separating direction back and leave finite estimates.
constexpr double kSeparationMargin = 0.98;  // of the bound, against rounding in the objective
constexpr double kInverseE = 0.36787944117144233;

// The bound on -2 log L of K components and smallest positive weight h.
double separatedDeviance(int32_t K, double h)
{
    return kSeparationMargin * -2.0 * std::log1p(-kInverseE / K) * h;
}

// A model of two outcomes whose separation the bound above tells: binary, or binomial,
// on a link whose inverse at 0 lies between e^-1 and 1 - e^-1 (the cumulative links act
// as their ordinary counterparts for two outcomes).
bool separableModel(const ModelRecord* m)
{
    if (!engTwoOutcomeModel(m) && m->spec.dist != DIST_BINOMIAL) return false;
    switch (m->spec.link) {
        case LINK_LOGIT:
        case LINK_PROBIT:
        case LINK_CLOGLOG:
        case LINK_LOGLOG:
        case LINK_CUMULATIVE_LOGIT:
        case LINK_CUMULATIVE_PROBIT:
        case LINK_CUMULATIVE_CLOGLOG:
        case LINK_CUMULATIVE_LOGLOG: return true;
        default: return false;
    }
}

// Some parameter has a finite lower or upper bound in worker 0's bounds.
bool anyFiniteBound(const EngineState* state)
{
    const WorkerContext* first = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!ws) return false;
    for (int64_t i = 0; i < ws->parameterCount; ++i) {
        if (ws->lowerBounds && ws->lowerBounds[i] > -NUM_LARGEST_DOUBLE) return true;
        if (ws->upperBounds && ws->upperBounds[i] < NUM_LARGEST_DOUBLE) return true;
    }
    return false;
}


// Severity of the "cannot be completed" report of a failed run.
Severity failureSeverity(int32_t code, int32_t word, bool accepted, const OptimizerView& view)
{
    if (accepted) return SEV_NOTE;
    if (code == OPTIM_RC_NO_IMPROVE)
        return view.progress->iterations < static_cast<double>(view.limits->iterationFloor) ? SEV_NOTE : SEV_ERROR;
    if (code == OPTIM_RC_MAX_ITER || code == OPTIM_RC_MAX_TIME) {
        if (word == kWordConverged) return SEV_NOTE;
        return word < kWordFailed ? SEV_WARNING : SEV_ERROR;
    }
    return SEV_ERROR;
}

// The report of the outcome through the instance journal: the status text, a failure
// with its weight, and the warning signs of the gradient and the multipliers.
void reportOutcome(EngineState* state, int32_t code, const Verdict& verdict, int32_t word, bool accepted,
                   Text technique, const OptimizerView& view, const char16_t* text, int64_t length)
{
    // A run that was not asked to optimize (technique None, or the code that says
    // so) reports just that; a failure weighs by its code, other outcomes (an end that
    // is the fit for all its code says, a degenerate one) are notes.
    const bool notRun = view.technique == TECH_NONE || (code == OPTIM_RC_NOT_RUN && !accepted);
    const bool degenerateEnd = verdict.message == VARNIX_Conv_Degenerate;
    if (notRun) {
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_Conv_NoOpt));
    } else if (code < 0 && !degenerateEnd) {
        const Severity s = failureSeverity(code, word, accepted, view);
        if (s > state->maxSeverity) state->maxSeverity = s;
        engReportMessage(state, s, msgStatus(VARNIX_Conv_NoCompl), technique.length, technique.units);
        if (word != kWordConverged) engReportText(state, SEV_NOTE, text, length);
    } else if (word == kWordFailed) {  // stopped on separated data
        state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
        engReportText(state, SEV_WARNING, text, length);
    } else {
        engReportText(state, SEV_NOTE, text, length);
    }

    // The gradient of the fit the tables show (after random starts, the chosen set's,
    // not the last run's), so that the note agrees with their Max Gradient.
    const FitVector* fit = state->fitVector;
    const double gradient = fit && !engIsMissing(fit->maxGradient) ? fit->maxGradient : view.progress->maxGradient;
    if (code > 0 && gradient > kLargeGradient) {
        const bool projected = view.status->activeConstraints > 0;
        uint32_t note = projected ? VARNIX_Conv_BigGradP : VARNIX_Conv_BigGrad;
        if (code == OPTIM_RC_GCONV) note = projected ? VARNIX_Conv_BigGrad2P : VARNIX_Conv_BigGrad2;
        engReportMessage(state, SEV_NOTE, msgStatus(note));
    }
    if (view.status->significantMultipliers != 0) engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_Conv_Lagr));
}

// Sets one cell through its column's setter, when the service offers it.
void setInt(TableColumn* column, int32_t value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

// Builds the fit's one-row table from the status text (a copy: making the table and
// its labels reuses the text buffer). Null when any step fails; nothing is left.
Table* buildTable(EngineInstance* instance, const FitResult* result, const char16_t* text, int64_t length,
                  int32_t word)
{
    EngineState* state = instance->state;
    Pool* pool = state->pool;
    auto* reason = static_cast<char16_t*>(
        pool->allocate(pool, static_cast<uint64_t>(length + 1) * sizeof(char16_t), ALLOC_ENGINE));
    if (!reason) return nullptr;
    for (int64_t i = 0; i < length; ++i) reason[i] = text[i];
    reason[length] = 0;

    Table* table = tabCreateTable(instance, u"ConvergenceStatus", msgStatus(VARNIX_Conv_Label));
    TableColumn* modelId = nullptr;
    TableColumn* reasonColumn = nullptr;
    TableColumn* statusColumn = nullptr;
    bool complete = table != nullptr;
    if (complete && state->componentCountVaries) {
        modelId = tabAddColumn(instance, table, u"ModelID", msgStatus(VARNIX_Col_ModelID), COL_INT, 4);
        complete = modelId != nullptr;
    }
    if (complete) {
        reasonColumn = tabAddColumn(instance, table, u"Reason", msgStatus(VARNIX_Col_Reason), COL_TEXT, length);
        statusColumn = reasonColumn
                           ? tabAddColumn(instance, table, u"Status", msgStatus(VARNIX_Col_Status), COL_INT, 4)
                           : nullptr;
        complete = statusColumn != nullptr;
    }
    if (complete) {
        if (modelId) setInt(modelId, result->modelId);
        if (reasonColumn->ops && reasonColumn->ops->setText) reasonColumn->ops->setText(reasonColumn, reason, length);
        setInt(statusColumn, word);
        if (table->ops->commitRow) table->ops->commitRow(table);
    } else if (table) {
        tabGiveUp(instance, &table);
    }
    pool->free(pool, reason);
    return table;
}

// The hand-over of an existing table: the builder of the dispatcher's road gives the
// fit's table, which is then delivered and released or kept as the client answers.
Table* existingTable(EngineInstance*, const TableRequest* request)
{
    return static_cast<FitResult*>(request->argument)->convergenceTable;
}

}  // namespace

bool tabSeparatedFit(const EngineState* state)
{
    const FitVector* fit = state->fitVector;
    const int32_t K = state->componentCount;
    if (K < 1 || !state->modelsHead || !fit || state->constraintSet) return false;
    if (K > 1 && !state->constantMixing) return false;
    if (anyFiniteBound(state)) return false;
    if (engIsMissing(fit->objective) || !std::isfinite(fit->objective)) return false;
    double smallest = std::numeric_limits<double>::max();
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        if (!separableModel(m) || !m->summary || m->summary[0].fractionalValue) return false;
        smallest = std::min(smallest, m->summary[0].smallestWeight);
    }
    if (!(smallest < std::numeric_limits<double>::max())) return false;  // no observation of positive weight
    return 2.0 * fit->objective < separatedDeviance(K, smallest);
}

Table* tabReportConvergence(EngineInstance* instance, FitResult* result, uint8_t report)
{
    if (!instance || !result) return nullptr;
    EngineState* state = instance->state;
    const int32_t code = result->status;
    const bool accepted = state->runStatus == MSG_USER_ACCEPT;
    Verdict verdict = judge(code, accepted);
    if (!verdict.converged && code == OPTIM_RC_NO_IMPROVE && result->degenerate)
        verdict = {VARNIX_Conv_Degenerate, kWordNoImprovement, true};
    if (verdict.converged && tabSeparatedFit(state)) verdict = {VARNIX_COMPLETE_SEPARATION, kWordFailed, false};
    if (verdict.converged && result->noMaximum > 0)
        verdict = {result->noMaximumMixing ? VARNIX_NO_MAXIMUM_MIXING : VARNIX_NO_MAXIMUM_LINK, kWordFailed, false};
    if (verdict.converged && result->rowsWithoutMean > 0.0) verdict = {VARNIX_NO_MEAN_LINK, kWordFailed, false};
    if (verdict.converged && result->risesAlongPredictor > 0) verdict = {VARNIX_RISES_ALONG_PREDICTOR, kWordFailed, false};

    const bool tablesOn = (state->options.flags & OPT_NO_TABLES) == 0;
    const bool reporting = report && instance->journal;
    const bool building = tablesOn && !result->convergenceTable;
    const bool handingOver = tablesOn && report && instance->client && instance->client->deliverTable;

    if (reporting || building) {
        result->notConverged = 1;
        const OptimizerView view = viewOf(state->optimizer);
        char16_t techniqueUnits[kTechniqueUnits];
        const Text technique = techniqueName(state, view.technique, techniqueUnits);

        if (reporting && view.infeasible && (code == kRcInfeasible || code == OPTIM_RC_INFEASIBLE_START))
            engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_Conv_Infeas));

        if (verdict.converged) result->notConverged = 0;
        int32_t word = verdict.word;
        int64_t length = wordStatus(state, verdict, code, technique, view, result);
        if (length == 0) {
            word = kWordUndetermined;
            length = wordStatus(state, Verdict{VARNIX_Conv_NoDet, kWordUndetermined, false}, code, technique, view, result);
            if (length == 0) return nullptr;
        }
        if (view.termination) view.termination->statusWord = word;

        if (reporting) reportOutcome(state, code, verdict, word, accepted, technique, view, state->textBuffer, length);
        if (building) result->convergenceTable = buildTable(instance, result, state->textBuffer, length, word);
    } else {
        result->notConverged = verdict.converged ? 0 : 1;
    }

    if (handingOver && result->convergenceTable) {
        TableRequest request{};
        request.tableId = msgStatus(VARNIX_Conv_Label);
        request.argument = result;
        tabBuildWith(instance, &request, existingTable);
        // Delivered: the table is the client's now, or released; the fit lets go of it.
        result->convergenceTable = nullptr;
    }
    return result->convergenceTable;
}
