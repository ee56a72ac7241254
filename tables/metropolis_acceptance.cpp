// The "MetropolisAcceptance" table of a Metropolis chain: one row per component whose
// coefficients the chain proposes as a block, with the share of its proposals accepted
// over the sampling iterations and the scale of its walk that the burn-in tuned. The
// Bayesian state holds both for the chain of the current fit (the chosen one's, when
// several component counts were sampled).
#include <cstdint>
#include <iterator>

#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/state.h"
#include "host/missing.h"
#include "tables/tables.h"

Table* tabMetropolisAcceptance(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const BayesState* bayes = state->bayesState;
    if (!bayes || !bayes->acceptance || bayes->acceptanceCount <= 0) return nullptr;

    Table* table = tabCreateTable(instance, u"MetropolisAcceptance", msgStatus(VARNIX_Macc_Label));
    if (!table) return nullptr;
    constexpr NumberColumn kColumns[] = {
        {u"Component", VARNIX_Col_Component},
        {u"AcceptanceRate", VARNIX_Col_AcceptRate},
        {u"ProposalScale", VARNIX_Col_ProposalScale},
    };
    TableColumn* columns[std::size(kColumns)] = {};
    if (!tabAddNumberColumns(instance, table, kColumns, static_cast<int32_t>(std::size(kColumns)), columns))
        return tabGiveUp(instance, &table);

    const int32_t K = bayes->acceptanceCount;
    for (int32_t k = 0; k < K; ++k) {
        if (engIsMissing(bayes->acceptance[k])) continue;
        const double values[std::size(kColumns)] = {static_cast<double>(k + 1), bayes->acceptance[k],
                                                     bayes->acceptance[K + k]};
        for (size_t c = 0; c < std::size(kColumns); ++c)
            if (columns[c]->ops && columns[c]->ops->setValues) columns[c]->ops->setValues(columns[c], &values[c], 1);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
    return table;
}
