// The "NObs" table: the observations read and used, with the sums of frequencies when
// a frequency variable weighs them and the events and trials of a response with a
// trials variable. Every row also carries the four totals in columns of their own.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "catalog/messages.h"
#include "engine/models.h"
#include "engine/state.h"
#include "host/missing.h"
#include "tables/tables.h"

namespace {

struct CountRow {
    uint32_t label;  // message number
    double value;
};

// The largest event and trial totals over the response models. A model with several
// responses counts the events of all of them, summed as whole numbers.
void eventsAndTrials(const EngineState* state, double* events, double* trials)
{
    *events = 0.0;
    *trials = 0.0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->summary) continue;
        const int32_t responses = m->spec.design ? m->spec.design->responseCount : 0;
        const ResponseSummary& first = m->summary[0];
        if (responses < 2) {
            if (engIsMissing(first.eventTotal)) continue;
            *events = std::max(*events, first.eventTotal);
        } else {
            double total = 0.0;
            for (int32_t r = 0; r < responses; ++r)
                if (!engIsMissing(m->summary[r].eventTotal)) total = std::trunc(total + m->summary[r].eventTotal);
            *events = std::max(*events, total);
            if (engIsMissing(first.eventTotal)) continue;
        }
        if (!engIsMissing(first.trialTotal)) *trials = std::max(*trials, first.trialTotal);
    }
}

}  // namespace

Table* tabBuildObservationCounts(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const double nRead = static_cast<double>(state->nRead);
    const double nUsed = static_cast<double>(state->nUsed);
    CountRow rows[6] = {{VARNIX_Nobs_NRead, nRead}, {VARNIX_Nobs_NUsed, nUsed}};
    int32_t count = 2;
    if (state->frequencyVariable) {
        rows[count++] = {VARNIX_Nobs_FRead, state->frequencyRead};
        rows[count++] = {VARNIX_Nobs_FUsed, state->frequencyUsed};
    }
    if (state->trialsVariable) {
        double events = 0.0;
        double trials = 0.0;
        eventsAndTrials(state, &events, &trials);
        rows[count++] = {VARNIX_Nobs_NEvents, events};
        rows[count++] = {VARNIX_Nobs_NTrials, trials};
    }

    Table* table = tabCreateTable(instance, u"NObs", msgStatus(VARNIX_Nobs_Label));
    if (!table) return nullptr;
    int32_t labels[std::size(rows)] = {};
    for (int32_t i = 0; i < count; ++i) labels[i] = static_cast<int32_t>(msgStatus(rows[i].label));
    const int64_t labelWidth = tabMaxMessageWidth(instance, labels, count);

    constexpr NumberColumn kNumbers[] = {
        {u"N", VARNIX_Col_N},
        {u"NobsRead", VARNIX_Col_NobsRead},
        {u"NobsUsed", VARNIX_Col_NobsUsed},
        {u"SumFreqsRead", VARNIX_Col_FreqRead},
        {u"SumFreqsUsed", VARNIX_Col_FreqUsed},
    };
    TableColumn* label = tabAddColumn(instance, table, u"Label", msgStatus(VARNIX_Col_LabelOnly), COL_TEXT, labelWidth);
    TableColumn* numbers[std::size(kNumbers)] = {};
    if (!label || !tabAddNumberColumns(instance, table, kNumbers, static_cast<int32_t>(std::size(kNumbers)), numbers))
        return tabGiveUp(instance, &table);

    const double totals[] = {nRead, nUsed, state->frequencyRead, state->frequencyUsed};
    for (int32_t i = 0; i < count; ++i) {
        tabSetCellFromMessage(instance, label, labels[i]);
        const double values[std::size(kNumbers)] = {rows[i].value, totals[0], totals[1], totals[2], totals[3]};
        for (size_t c = 0; c < std::size(kNumbers); ++c)
            if (numbers[c]->ops && numbers[c]->ops->setValues) numbers[c]->ops->setValues(numbers[c], &values[c], 1);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
    return table;
}
