// The road of every built table: the no-tables switch, the timing of the build, the
// owner word, the hand-over to the client and the release or keeping of the table by
// the client's disposition and the request's keep flag.
#include "tables/tables.h"

#include "catalog/messages.h"
#include "engine/state.h"
#include "engine/timing.h"

namespace {

// The model a table belongs to, for the tables that carry one.
void setOwner(EngineState* state, const TableRequest* request, Table* table)
{
    if (request->tableId == msgStatus(VARNIX_Parm_Label))
        table->ownerModel = request->argument;
    else if (request->tableId == msgStatus(VARNIX_Prob_Label))
        table->ownerModel = state->probabilityModel;
}

// The client's answer for the table; TABLE_DISP_DEFAULT asks the table itself. A
// failing deliverTable cannot be told from its answer: whatever it gives is taken.
uint32_t deliver(EngineInstance* instance, Table* table)
{
    EngineState* state = instance->state;
    uint32_t disposition = instance->client->deliverTable(state->options.hostContext, table, instance->journal);
    if (disposition == TABLE_DISP_DEFAULT && table->ops && table->ops->query)
        table->ops->query(table, TABLE_QUERY_DISPOSITION, &disposition, 0);
    return disposition;
}

bool releases(uint32_t disposition, const TableRequest* request)
{
    if (request->buildOnly) return false;
    return disposition == TABLE_DISP_RELEASE || disposition == TABLE_DISP_STOP ||
           (disposition == TABLE_DISP_DEFAULT && !request->keep);
}

}  // namespace

Table* tabBuildWith(EngineInstance* instance, const TableRequest* request, TableBuilder builder)
{
    if (!instance || !request) return nullptr;
    EngineState* state = instance->state;
    if (state->options.flags & OPT_NO_TABLES) return nullptr;

    // A table may be built inside another timed step: that step's start is put back
    // once the build has been added to its own row.
    const bool timed = engTimingEnabled(state);
    const double enclosingStart = state->taskStart;
    if (timed) state->taskStart = engSecondsNow(state->timer);
    Table* table = builder ? builder(instance, request) : nullptr;
    if (table) setOwner(state, request, table);
    if (timed) {
        engAddTaskTime(instance, msgStatus(VARNIX_Time_Results));
        state->taskStart = enclosingStart;
    }
    if (!table) return nullptr;

    uint32_t disposition = request->buildOnly ? TABLE_DISP_KEEP : TABLE_DISP_DEFAULT;
    const ClientOps* client = instance->client;
    if (!state->fitOnDemand && !request->buildOnly && client && client->deliverTable)
        disposition = deliver(instance, table);
    if (releases(disposition, request)) tabGiveUp(instance, &table);
    if (disposition == TABLE_DISP_STOP) state->options.flags |= OPT_NO_TABLES;
    return table;
}
