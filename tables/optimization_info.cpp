// The Optimization Information table: the technique the optimizer runs, the parameters
// it works on by kind, the bounds and linear constraints it respects, and the threads
// that evaluate the objective.
#include <algorithm>
#include <iterator>

#include "catalog/messages.h"
#include "engine/constraint_set.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/executor.h"
#include "host/optimizer.h"
#include "numeric/constants.h"
#include "tables/tables.h"

namespace {

struct TechniqueName {
    uint32_t technique;
    uint32_t message;
};

constexpr TechniqueName kTechniqueNames[] = {
    {TECH_NONE, VARNIX_Tech_None},       {TECH_TRUREG, VARNIX_Tech_Trureg},   {TECH_NEWRAP, VARNIX_Tech_Newrap},
    {TECH_NRRIDG, VARNIX_Tech_Nrridg},   {TECH_DBLDOG, VARNIX_Tech_Dbldog},   {TECH_DQUANEW, VARNIX_Tech_Dquanew},
    {TECH_CONGRA, VARNIX_Tech_Congra},   {TECH_NMSIMP, VARNIX_Tech_Nmsimp},
};

// The technique the optimizer runs: the one of its latest preparation, else the one the
// run asks for. The optimizer runs the dual quasi-Newton method for a code it does not
// know, and so the table names it for such a code.
uint32_t techniqueMessage(const EngineState* state)
{
    int64_t technique = TECH_DQUANEW;
    if (state->optimizer && state->optimizer->techniqueInUse) technique = *state->optimizer->techniqueInUse;
    else if (state->options.optimization) technique = state->options.optimization->technique;
    for (const TechniqueName& t : kTechniqueNames)
        if (t.technique == technique) return msgStatus(t.message);
    return msgStatus(VARNIX_Tech_Dquanew);
}

struct Counts {
    const ThreadWorkspace* workspace;  // worker 0's, or null
    int64_t parameters;
    int64_t lower;   // parameters with a finite lower bound
    int64_t upper;
    int64_t equalities;   // -1: no equality matrix
    int64_t inequalities; // -1: no inequality matrix
};

Counts countParameters(const EngineState* state)
{
    Counts c{nullptr, 0, 0, 0, -1, -1};
    if (state->workers && state->workerCount > 0 && state->workers[0]) c.workspace = state->workers[0]->workspace;
    if (c.workspace) {
        c.parameters = c.workspace->parameterCount;
        for (int32_t i = 0; i < c.workspace->parameterCount; ++i) {
            if (c.workspace->lowerBounds && c.workspace->lowerBounds[i] > -NUM_LARGEST_DOUBLE) ++c.lower;
            if (c.workspace->upperBounds && c.workspace->upperBounds[i] < NUM_LARGEST_DOUBLE) ++c.upper;
        }
    }
    if (const ConstraintSet* set = state->constraintSet) {
        if (set->equality) c.equalities = std::max(set->equality->rows, 0);
        if (set->inequality) c.inequalities = std::max(set->inequality->rows, 0);
    }
    return c;
}

}  // namespace

int64_t tabMeanParameterCount(const EngineState* state, bool perCategory)
{
    int64_t total = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->hasEffects) continue;
        if (m->spec.flags & MODEL_SHARED_MEANS) {
            total += m->meanParams;
            continue;
        }
        const uint32_t code = m->spec.dist;
        const bool categories = perCategory && (code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL);
        const int64_t c = categories ? engCategoriesBeyondLast(state, m) : 1;
        total += int64_t{m->meanParams} * m->currentComponents * c;
    }
    return total;
}

int64_t tabScaleParameterCount(const EngineState* state)
{
    int64_t total = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->hasScale) continue;
        total += (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : m->currentComponents;
    }
    return total;
}

bool tabShowsThreadCount(const EngineState* state)
{
    const ThreadOptions* threads = state->options.threads;
    return !state->executor && threads && threads->threadsGiven;
}

Table* tabOptimizationInfo(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const Counts counts = countParameters(state);
    const int32_t K = state->componentCount;
    DescrValueRow rows[9];
    int32_t n = 0;
    rows[n++] = {VARNIX_Opt_Tech, CELL_TEXT, techniqueMessage(state)};
    rows[n++] = {VARNIX_Opt_NParms, CELL_INT64, counts.parameters};
    rows[n++] = {VARNIX_Opt_NMean, CELL_INT64, tabMeanParameterCount(state, true)};
    rows[n++] = {VARNIX_Opt_NScale, CELL_INT64, tabScaleParameterCount(state)};
    if (K >= 2) {
        const int64_t perComponent = state->probabilityModel ? state->probabilityModel->meanParams : 1;
        rows[n++] = {VARNIX_Opt_NProb, CELL_INT32, (K - 1) * perComponent};
    }
    if (counts.lower > 0 || counts.upper > 0) {
        rows[n++] = {VARNIX_Opt_Lower, CELL_INT32, counts.lower};
        rows[n++] = {VARNIX_Opt_Upper, CELL_INT32, counts.upper};
    }
    if (counts.equalities >= 0) rows[n++] = {VARNIX_Opt_LinEqCon, CELL_INT32, counts.equalities};
    if (counts.inequalities >= 0) rows[n++] = {VARNIX_Opt_LinIECon, CELL_INT32, counts.inequalities};
    if (tabShowsThreadCount(state)) rows[n++] = {VARNIX_Opt_NThreads, CELL_INT32, state->workerCount};

    // The descriptions: the rows shown, and the node count of an executor that
    // distributes the passes, which sizes the column although no row shows it.
    int32_t messages[std::size(rows) + 1];
    int32_t described = 0;
    for (int32_t i = 0; i < n; ++i) messages[described++] = static_cast<int32_t>(msgStatus(rows[i].message));
    if (state->executor && state->executor->mode != 0 && state->executor->mode != 1)
        messages[described++] = static_cast<int32_t>(msgStatus(VARNIX_Opt_NNodes));

    Table* table = tabCreateTable(instance, u"OptInfo", msgStatus(VARNIX_Opt_Label));
    if (!table) return nullptr;
    DescrValueColumns columns{};
    if (!tabAddDescrValueColumns(instance, table, messages, described, COL_TEXT, tabDescrValueWidth(instance, rows, n),
                                 &columns))
        return tabGiveUp(instance, &table);
    tabWriteDescrValueRows(instance, table, columns, rows, n);
    return table;
}
