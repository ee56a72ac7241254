// The comparison of the fitted combinations of component counts, read from the
// state's FitResult list in list order:
// - "CompEvaluation": one row per fit with its counts and criteria, and a note that
//   names the best model and the criterion that chose it;
// - "CritExtreme": the same criteria per fit, then one row with each criterion's
//   smallest value over the converged fits and the K where it first occurs, then one
//   row with the K of the best model.
// A fit that did not converge shows its likelihood-based criteria as MISSING_DOT; its
// largest gradient element is shown all the same. In a Bayesian run both tables rank the
// fits by DIC, and each carries, after the note on the best model, a note for every fit
// whose chain failed (with the reason) and for every fit whose DIC cannot be trusted
// (its pD is not positive).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/fit_result.h"
#include "engine/report.h"
#include "engine/state.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

// Units of the buffer the criterion's name is formatted into.
constexpr int64_t kCriterionNameUnits = 50;
// What joins two reasons of a degenerate end.
constexpr char16_t kReasonSeparator[] = u"; ";

// A criterion column of the evaluation table.
struct CriterionColumn {
    const char16_t* name;
    uint32_t label;  // 0: no label
    double FitResult::*field;
    bool likelihoodBased;  // missing for a fit that did not converge
};

constexpr CriterionColumn kLikelihoodColumns[] = {
    {u"Npeff", VARNIX_Col_ParmsEff, &FitResult::effectiveParameters, false},
    {u"M2LogL", VARNIX_Fit_M2LL, &FitResult::m2LogL, true},
    {u"AIC", 0, &FitResult::aic, true},
    {u"AICC", 0, &FitResult::aicc, true},
    {u"BIC", 0, &FitResult::bic, true},
    {u"Pearson", 0, &FitResult::pearson, true},
    {u"MaxGrad", VARNIX_Col_Maxgrad, &FitResult::maxGradient, false},
};

// A Bayesian fit's -2 log likelihood is the average over the posterior sample.
constexpr CriterionColumn kBayesianColumns[] = {
    {u"Npeff", VARNIX_Col_ParmsEff, &FitResult::effectiveParameters, false},
    {u"M2LogL", VARNIX_Fit_AveM2LL, &FitResult::m2LogL, true},
    {u"DIC", VARNIX_Col_DIC, &FitResult::dic, true},
};
static_assert(std::size(kBayesianColumns) <= std::size(kLikelihoodColumns));

struct CountColumn {
    const char16_t* name;
    uint32_t label;
    int32_t FitResult::*field;
};

constexpr CountColumn kCountColumns[] = {
    {u"ModelID", VARNIX_Col_ModelID, &FitResult::modelId},
    {u"K", VARNIX_Col_CompTotal, &FitResult::componentCount},
    {u"EffK", VARNIX_Col_CompEff, &FitResult::effectiveComponents},
    {u"NParm", VARNIX_Col_ParmsTotal, &FitResult::parameterCount},
};

// The criterion's name in the note, by SelectionCriterion; 0 for the codes that
// choose without a criterion (the last or the first fit).
uint32_t criterionName(int32_t criterion)
{
    switch (criterion) {
        case CRIT_M2LOGL: return VARNIX_Fit_M2LL2;
        case CRIT_AIC: return VARNIX_Fit_AIC2;
        case CRIT_AICC: return VARNIX_Fit_AICC2;
        case CRIT_BIC: return VARNIX_Fit_BIC2;
        case CRIT_PEARSON: return VARNIX_Fit_Pearson2;
        case CRIT_GRADIENT: return VARNIX_Fit_Gradient;
        case CRIT_DIC: return VARNIX_Fit_DIC2;
        default: return 0;
    }
}

double shownValue(const FitResult* fit, double FitResult::*field, bool likelihoodBased)
{
    return likelihoodBased && fit->notConverged ? MISSING_DOT : fit->*field;
}

// Formats the name of the chosen criterion into `text` (kCriterionNameUnits units):
// its length, or 0 when the criterion has no name or it cannot be formatted.
int64_t criterionText(EngineState* state, char16_t* text)
{
    const uint32_t name = criterionName(state->options.criterion);
    int64_t units = 0;
    if (name == 0 || engFormatMessage(state->journal, msgStatus(name), text, kCriterionNameUnits, &units) != 0 ||
        units <= 0 || units > kCriterionNameUnits)
        return 0;
    return units;
}

// Formats the note on the best model into the state's text buffer: its length, or 0
// when the note or the criterion's name in it cannot be formatted.
int64_t formatChoiceNote(EngineState* state, bool someNotConverged)
{
    Journal* journal = state->journal;
    char16_t* out = state->textBuffer;
    if (!journal || !out) return 0;
    const int64_t room = TEXT_BUFFER_UNITS - 1;  // one unit for the terminator
    const FitResult* best = state->bestFit;
    const int32_t K = state->componentCount;
    int64_t length = 0;
    Status status = 0;
    const uint32_t name = best ? criterionName(state->options.criterion) : 0;
    if (!best) {
        status = engFormatMessage(journal, msgStatus(VARNIX_NOBESTFIT), out, room, &length);
    } else if (name == 0) {
        status = engFormatMessage(journal, msgStatus(VARNIX_BESTMODEL), out, room, &length, K, best->modelId);
    } else {
        char16_t text[kCriterionNameUnits];
        const int shown = static_cast<int>(criterionText(state, text));
        if (shown == 0) return 0;
        if (K == 1) {
            const uint32_t note = someNotConverged ? VARNIX_BESTMODEL_CRIT1MISS : VARNIX_BESTMODEL_CRIT1;
            status = engFormatMessage(journal, msgStatus(note), out, room, &length, best->modelId, shown, text);
        } else {
            const uint32_t note = someNotConverged ? VARNIX_BESTMODEL_CRITMISS : VARNIX_BESTMODEL_CRIT;
            status = engFormatMessage(journal, msgStatus(note), out, room, &length, K, best->modelId, shown, text);
        }
    }
    if (status != 0 || length <= 0) return 0;
    return length > room ? room : length;
}

// Attaches the note formatted into the state's text buffer (`length` units, at most the
// buffer's room), terminated.
void addBufferNote(EngineState* state, Table* table, int64_t length)
{
    length = std::min(length, TEXT_BUFFER_UNITS - 1);
    state->textLength = length;
    state->textBuffer[length] = 0;
    table->ops->addNote(table, state->textBuffer, length);
}

// The reasons of each fit's degenerate end (empty for a fit without one), and the width
// of the longest; 0 when no fit has one.
int64_t degenerateReasons(EngineState* state, std::vector<std::u16string>* reasons)
{
    char16_t text[TAB_DEGENERATE_REASON_UNITS];
    int64_t widest = 0;
    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next) {
        const int64_t length = fit->degenerate ? tabFormatDegenerateReasons(state, fit->degenerate, text, TAB_DEGENERATE_REASON_UNITS) : 0;
        reasons->emplace_back(text, static_cast<size_t>(length));
        widest = std::max(widest, length);
    }
    return widest;
}

// Formats the note on one fit into `out` (`room` units): the status of the formatting.
using FitNote = Status (*)(EngineState* state, const FitResult* fit, char16_t* out, int64_t room, int64_t* length);

// The note on a fit the choice passed over for its degenerate end although its
// criterion was smaller (FitResult::passedOver), with the criterion and the reasons.
Status passedOverNote(EngineState* state, const FitResult* fit, char16_t* out, int64_t room, int64_t* length)
{
    char16_t criterion[kCriterionNameUnits];
    const int64_t units = criterionText(state, criterion);
    if (units == 0) return msgStatus(VARNIX_BESTMODEL_PASSEDOVER);
    char16_t reasons[TAB_DEGENERATE_REASON_UNITS];
    const int64_t reasonLength = tabFormatDegenerateReasons(state, fit->degenerate, reasons, TAB_DEGENERATE_REASON_UNITS);
    return engFormatMessage(state->journal, msgStatus(VARNIX_BESTMODEL_PASSEDOVER), out, room, length,
                            fit->componentCount, fit->modelId, static_cast<int>(units), criterion,
                            static_cast<int>(reasonLength), reasons);
}

bool passedOver(const FitResult* fit) { return fit->passedOver; }

// The note on a sampled fit that failed, with the reason.
Status failedFitNote(EngineState* state, const FitResult* fit, char16_t* out, int64_t room, int64_t* length)
{
    char16_t reason[FAILURE_REASON_UNITS];
    const int64_t units = engFormatFailureReason(state, static_cast<Status>(fit->status), reason);
    return engFormatMessage(state->journal, msgStatus(VARNIX_BAYES_FIT_FAILED), out, room, length,
                            fit->componentCount, fit->modelId, static_cast<int>(units), reason);
}

// The note on a sampled fit whose DIC is unreliable, with its pD.
Status unreliableDicNote(EngineState* state, const FitResult* fit, char16_t* out, int64_t room, int64_t* length)
{
    return engFormatMessage(state->journal, msgStatus(VARNIX_DIC_PD_NOTPOSITIVE), out, room, length,
                            fit->componentCount, fit->modelId, fit->pD);
}

// The note on a fit whose coefficients run away, with the component, or that ended
// with observations outside the range of the link's means, with their number.
Status noMaximumNote(EngineState* state, const FitResult* fit, char16_t* out, int64_t room, int64_t* length)
{
    if (fit->rowsWithoutMean > 0.0)
        return engFormatMessage(state->journal, msgStatus(VARNIX_FIT_NO_MEAN), out, room, length, fit->componentCount,
                                fit->modelId, fit->rowsWithoutMean);
    if (fit->risesAlongPredictor > 0)
        return engFormatMessage(state->journal, msgStatus(VARNIX_FIT_RISES_ALONG_PREDICTOR), out, room, length,
                                fit->componentCount, fit->modelId, fit->risesAlongPredictor);
    const uint32_t message = fit->noMaximumMixing ? VARNIX_FIT_NO_MAXIMUM_MIXING : VARNIX_FIT_NO_MAXIMUM;
    return engFormatMessage(state->journal, msgStatus(message), out, room, length, fit->componentCount,
                            fit->modelId, fit->noMaximum);
}

// Attaches the note `format` writes for each fit that `applies` to, in list order,
// formatted through the state's text buffer; a note that cannot be formatted is left
// out.
void addFitNotes(EngineState* state, Table* table, bool (*applies)(const FitResult*), FitNote format)
{
    char16_t* out = state->textBuffer;
    if (!state->journal || !out || !table->ops->addNote) return;
    const int64_t room = TEXT_BUFFER_UNITS - 1;  // one unit for the terminator
    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next) {
        if (!applies(fit)) continue;
        int64_t length = 0;
        if (format(state, fit, out, room, &length) == 0 && length > 0) addBufferNote(state, table, length);
    }
}

// The notes on single fits after the note on the best model: each fit whose
// coefficients run away, each sampled fit that failed, with the reason, then each whose
// DIC is unreliable (engDicUnreliable).
void addSingleFitNotes(EngineState* state, Table* table)
{
    addFitNotes(state, table, engNoMaximum, noMaximumNote);
    addFitNotes(state, table, engBayesFitFailed, failedFitNote);
    addFitNotes(state, table, engDicUnreliable, unreliableDicNote);
}

}  // namespace

Table* tabBuildComponentEvaluation(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->fitResultsHead) return nullptr;
    const bool bayesian = state->options.bayes != nullptr;
    const CriterionColumn* criteria = bayesian ? kBayesianColumns : kLikelihoodColumns;
    const size_t criterionCount = bayesian ? std::size(kBayesianColumns) : std::size(kLikelihoodColumns);

    Table* table = tabCreateTable(instance, u"CompEvaluation", msgStatus(VARNIX_CEval_Label));
    if (!table) return nullptr;
    TableColumn* counts[std::size(kCountColumns)] = {};
    TableColumn* values[std::size(kLikelihoodColumns)] = {};
    for (size_t c = 0; c < std::size(kCountColumns); ++c)
        if (!(counts[c] = tabAddColumn(instance, table, kCountColumns[c].name, msgStatus(kCountColumns[c].label),
                                       COL_INT, 4)))
            return tabGiveUp(instance, &table);
    for (size_t c = 0; c < criterionCount; ++c) {
        const uint32_t label = criteria[c].label ? msgStatus(criteria[c].label) : 0;
        if (!(values[c] = tabAddColumn(instance, table, criteria[c].name, label, COL_DOUBLE, 8)))
            return tabGiveUp(instance, &table);
    }

    // A fit whose end is degenerate is marked with its reasons, in a column of its own
    // that only a run with such a fit has.
    std::vector<std::u16string> reasons;
    const int64_t reasonWidth = degenerateReasons(state, &reasons);
    TableColumn* degenerate = nullptr;
    if (reasonWidth > 0 &&
        !(degenerate = tabAddColumn(instance, table, u"Degenerate", msgStatus(VARNIX_Col_Degenerate), COL_TEXT,
                                    reasonWidth)))
        return tabGiveUp(instance, &table);

    bool someNotConverged = false;
    size_t row = 0;
    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next, ++row) {
        for (size_t c = 0; c < std::size(kCountColumns); ++c) tabSetInteger(counts[c], fit->*kCountColumns[c].field);
        for (size_t c = 0; c < criterionCount; ++c)
            tabSetDouble(values[c], shownValue(fit, criteria[c].field, criteria[c].likelihoodBased));
        if (degenerate && !reasons[row].empty())
            tabSetWide(degenerate, reasons[row].data(), static_cast<int64_t>(reasons[row].size()));
        tabCommitRow(table);
        someNotConverged = someNotConverged || fit->notConverged;
    }

    // A note that cannot be formatted is left out: the rows stand without it.
    const int64_t length = formatChoiceNote(state, someNotConverged);
    state->textLength = length;
    if (length > 0 && table->ops->addNote) addBufferNote(state, table, length);
    // Each fit passed over for its degenerate end, after the choice.
    addFitNotes(state, table, passedOver, passedOverNote);
    addSingleFitNotes(state, table);
    // The constant the rows outside every support add to each fit's criteria, once.
    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next)
        if (fit->outsideConstant > 0.0) {
            tabAddOutsideSupportNote(state, table, fit->outsideConstant);
            break;
        }
    return table;
}

int64_t tabFormatDegenerateReasons(EngineState* state, uint8_t bits, char16_t* out, int64_t room)
{
    constexpr struct {
        uint8_t bit;
        uint32_t message;
    } kReasons[] = {
        {DEGENERATE_SPIKE, VARNIX_DEGENERATE_SPIKE},
        {DEGENERATE_SCALE_AT_BOUND, VARNIX_DEGENERATE_SCALE_AT_BOUND},
        {DEGENERATE_NEGLIGIBLE_COMPONENT, VARNIX_DEGENERATE_NEGLIGIBLE},
        {DEGENERATE_EQUAL_COMPONENTS, VARNIX_DEGENERATE_EQUAL},
    };
    constexpr int64_t kSeparatorUnits = std::size(kReasonSeparator) - 1;
    Journal* journal = state->journal;
    if (!journal || !out || room <= 0) return 0;
    int64_t length = 0;
    for (const auto& r : kReasons) {
        if (!(bits & r.bit)) continue;
        const int64_t separator = length > 0 ? kSeparatorUnits : 0;
        if (length + separator >= room) break;
        int64_t units = 0;
        char16_t* at = out + length + separator;
        if (engFormatMessage(journal, msgStatus(r.message), at, room - length - separator, &units) != 0 || units <= 0)
            continue;
        std::copy_n(kReasonSeparator, separator, out + length);
        length = std::min(room, length + separator + units);
    }
    return length;
}

namespace {

// Which fits have a criterion: DIC exists only for sampled fits and the largest
// gradient only for maximum-likelihood fits (the records of the other method leave
// those fields at zero, which must not show as a value, let alone as the smallest).
enum FitKinds : uint8_t {
    ALL_FITS,
    LIKELIHOOD_FITS,
    SAMPLED_FITS,
};

// A criterion of the extremes table: its pair of columns (the K where the smallest
// value occurs, and that value) and its column in the rows of the fits.
struct ExtremeCriterion {
    const char16_t* kName;
    const char16_t* valueName;
    uint32_t valueLabel;
    const char16_t* rowName;
    uint32_t rowLabel;
    double FitResult::*field;
    bool likelihoodBased;
    FitKinds fits;
};

constexpr ExtremeCriterion kExtremes[] = {
    {u"M2LOGL_K", u"M2LOGL_V", VARNIX_Fit_M2LL, u"M2LOGL", VARNIX_Fit_M2LL, &FitResult::m2LogL, true, ALL_FITS},
    {u"AIC_K", u"AIC_V", VARNIX_Fit_AIC2, u"AIC", VARNIX_Fit_AIC2, &FitResult::aic, true, ALL_FITS},
    {u"AICC_K", u"AICC_V", VARNIX_Fit_AICC2, u"AICC", VARNIX_Fit_AICC2, &FitResult::aicc, true, ALL_FITS},
    {u"BIC_K", u"BIC_V", VARNIX_Fit_BIC2, u"BIC", VARNIX_Fit_BIC2, &FitResult::bic, true, ALL_FITS},
    {u"PEARSON_K", u"PEARSON_V", VARNIX_Fit_Pearson2, u"PEARSON", VARNIX_Fit_Pearson2, &FitResult::pearson, true,
     ALL_FITS},
    {u"DIC_K", u"DIC_V", VARNIX_Fit_DIC2, u"DIC", VARNIX_Fit_DIC, &FitResult::dic, true, SAMPLED_FITS},
    {u"MAXGRAD_K", u"MAXGRAD_V", VARNIX_Fit_Gradient, u"MAXGRAD", VARNIX_Fit_Gradient, &FitResult::maxGradient,
     false, LIKELIHOOD_FITS},
};
constexpr size_t kCriteria = std::size(kExtremes);

// The cells of one row, in column order: SEL_K, the (K, value) pair of each
// criterion, K, and each criterion's value.
constexpr size_t kSelectedCell = 0;
constexpr size_t pairKCell(size_t c) { return 1 + 2 * c; }
constexpr size_t pairValueCell(size_t c) { return 2 + 2 * c; }
constexpr size_t kKCell = 1 + 2 * kCriteria;
constexpr size_t valueCell(size_t c) { return kKCell + 1 + c; }
constexpr size_t kExtremeCells = valueCell(kCriteria);

struct ExtremeRow {
    double cells[kExtremeCells];

    ExtremeRow()
    {
        for (double& cell : cells) cell = MISSING_DOT;
    }
};

// Adds the columns in row order; false when one cannot be added.
bool addExtremeColumns(EngineInstance* instance, Table* table, TableColumn** columns)
{
    const uint32_t components = msgStatus(VARNIX_MInf_K);
    size_t n = 0;
    const auto add = [&](const char16_t* name, uint32_t label) {
        columns[n] = tabAddColumn(instance, table, name, label, COL_DOUBLE, 8);
        return columns[n++] != nullptr;
    };
    if (!add(u"SEL_K", components)) return false;
    for (const ExtremeCriterion& c : kExtremes)
        if (!add(c.kName, components) || !add(c.valueName, msgStatus(c.valueLabel))) return false;
    if (!add(u"K", components)) return false;
    for (const ExtremeCriterion& c : kExtremes)
        if (!add(c.rowName, msgStatus(c.rowLabel))) return false;
    return true;
}

void writeRow(Table* table, TableColumn* const* columns, const ExtremeRow& row)
{
    for (size_t c = 0; c < kExtremeCells; ++c) tabSetDouble(columns[c], row.cells[c]);
    tabCommitRow(table);
}

// A value that can be compared: neither a missing value nor another NaN.
bool comparable(double v) { return !engIsMissing(v) && !std::isnan(v); }

}  // namespace

Table* tabBuildCriterionExtremes(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->fitResultsHead) return nullptr;
    Table* table = tabCreateTable(instance, u"CritExtreme", msgStatus(VARNIX_CrExt_Label));
    if (!table) return nullptr;
    TableColumn* columns[kExtremeCells] = {};
    if (!addExtremeColumns(instance, table, columns)) return tabGiveUp(instance, &table);

    // The running smallest value of each criterion and its K; a tie keeps the earlier fit.
    ExtremeRow extremes;
    for (const FitResult* fit = state->fitResultsHead; fit; fit = fit->next) {
        ExtremeRow row;
        row.cells[kKCell] = fit->componentCount;
        for (size_t c = 0; c < kCriteria; ++c) {
            const ExtremeCriterion& criterion = kExtremes[c];
            const bool applies = criterion.fits == ALL_FITS || (criterion.fits == SAMPLED_FITS) == (fit->bayesian != 0);
            const double v = applies ? shownValue(fit, criterion.field, criterion.likelihoodBased) : MISSING_DOT;
            row.cells[valueCell(c)] = v;
            if (fit->notConverged || !comparable(v)) continue;
            const double held = extremes.cells[pairValueCell(c)];
            if (engIsMissing(held) || v < held) {
                extremes.cells[pairKCell(c)] = fit->componentCount;
                extremes.cells[pairValueCell(c)] = v;
            }
        }
        writeRow(table, columns, row);
    }
    writeRow(table, columns, extremes);

    ExtremeRow selection;
    if (state->bestFit) selection.cells[kSelectedCell] = state->bestFit->componentCount;
    writeRow(table, columns, selection);
    addSingleFitNotes(state, table);
    return table;
}
