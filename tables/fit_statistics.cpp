// The Fit Statistics table of one fitted combination of component counts: the
// likelihood criteria of a maximum-likelihood fit, or the deviance summaries of a
// Bayesian one. The request's argument is the FitResult; a fit that did not converge
// has no table.
#include <algorithm>
#include <iterator>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/fit_result.h"
#include "engine/state.h"
#include "host/missing.h"
#include "tables/tables.h"

namespace {

struct StatisticRow {
    uint32_t message;
    double value;
};

// The rows the result shows, in order; gives their number.
int32_t statisticRows(const EngineState* state, const FitResult* fit, StatisticRow* rows)
{
    int32_t n = 0;
    if (fit->bayesian) {
        rows[n++] = {VARNIX_Fit_AveM2LL, fit->m2LogL};
        rows[n++] = {VARNIX_Fit_DIC, fit->dic};
        rows[n++] = {VARNIX_Fit_pD, fit->pD};
        return n;
    }
    rows[n++] = {VARNIX_Fit_M2LL, fit->m2LogL};
    rows[n++] = {VARNIX_Fit_AIC, fit->aic};
    rows[n++] = {VARNIX_Fit_AICC, fit->aicc};
    rows[n++] = {VARNIX_Fit_BIC, fit->bic};
    rows[n++] = {VARNIX_Fit_Pear, fit->pearson};
    if (!engIsMissing(fit->unscaledPearson)) rows[n++] = {VARNIX_Fit_PearNoSc, fit->unscaledPearson};
    // The effective sizes belong to every fit of a run over several component counts,
    // one-component fits included.
    if (state->componentCount >= 2 || state->componentCountVaries) {
        rows[n++] = {VARNIX_Fit_EffP, fit->effectiveParameters};
        rows[n++] = {VARNIX_Fit_EffK, static_cast<double>(fit->effectiveComponents)};
    }
    return n;
}

}  // namespace

void tabAddOutsideSupportNote(EngineState* state, Table* table, double constant)
{
    if (!(constant > 0.0) || !state->journal || !state->textBuffer || !table->ops->addNote) return;
    const int64_t room = TEXT_BUFFER_UNITS - 1;  // one unit for the terminator
    int64_t length = 0;
    if (engFormatMessage(state->journal, msgStatus(VARNIX_OUTSIDE_SUPPORT_CONSTANT), state->textBuffer, room,
                         &length, constant, state->outsideSupportFrequency) != 0 ||
        length <= 0)
        return;
    length = std::min(length, room);
    state->textLength = length;
    state->textBuffer[length] = 0;
    table->ops->addNote(table, state->textBuffer, length);
}

Table* tabFitStatistics(EngineInstance* instance, const TableRequest* request)
{
    const auto* fit = static_cast<const FitResult*>(request->argument);
    if (!fit || fit->notConverged) return nullptr;
    EngineState* state = instance->state;
    StatisticRow rows[9];
    const int32_t count = statisticRows(state, fit, rows);

    const uint32_t title = msgStatus(fit->bayesian ? VARNIX_Fit_BLabel : VARNIX_Fit_Label);
    Table* table = tabCreateTable(instance, u"FitStatistics", title);
    if (!table) return nullptr;
    int32_t messages[std::size(rows)];
    for (int32_t i = 0; i < count; ++i) messages[i] = static_cast<int32_t>(msgStatus(rows[i].message));
    DescrValueColumns columns{};
    if (!tabAddDescrValueColumns(instance, table, messages, count, COL_DOUBLE, 8, &columns))
        return tabGiveUp(instance, &table);

    TableColumn* value = columns.value;
    for (int32_t i = 0; i < count; ++i) {
        tabSetCellFromMessage(instance, columns.descr, messages[i]);
        if (value->ops && value->ops->setValues) value->ops->setValues(value, &rows[i].value, 1);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
    tabAddOutsideSupportNote(state, table, fit->outsideConstant);
    return table;
}
