// The "MetropolisAcceptance" table of a Metropolis chain: one row per component whose
// coefficients the chain proposes as a block, with the share of its proposals accepted
// over the sampling iterations and the proposal scale the burn-in tuned. Worker 0's
// sampler buffers hold both while the fit that ran the chain is the current one.
#include <cstdint>
#include <iterator>

#include "catalog/messages.h"
#include "engine/mcmc_buffers.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "tables/tables.h"

Table* tabMetropolisAcceptance(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const WorkerContext* first = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const McmcComponentBlocks* blocks = first ? first->mcmcAlloc : nullptr;
    if (!blocks || !blocks->blockSizes || !blocks->acceptances || !blocks->proposalScales ||
        blocks->samplingIterations <= 0)
        return nullptr;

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

    const double iterations = static_cast<double>(blocks->samplingIterations);
    for (int32_t k = 0; k < first->components; ++k) {
        if (blocks->blockSizes[k] <= 0) continue;
        const double values[std::size(kColumns)] = {static_cast<double>(k + 1), blocks->acceptances[k] / iterations,
                                                     blocks->proposalScales[k]};
        for (size_t c = 0; c < std::size(kColumns); ++c)
            if (columns[c]->ops && columns[c]->ops->setValues) columns[c]->ops->setValues(columns[c], &values[c], 1);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
    return table;
}
