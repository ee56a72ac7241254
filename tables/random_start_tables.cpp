// The tables of the random starts: the settings with the best sets of the latest
// combination ("RandomStartInfo"), and every archived starting set with its stage,
// convergence, objective and values ("RandomStartConvergence"). A set optimized on the
// search's sample has its objective in a column of its own, "SampleObjective", present
// when some set has one; "Objective" does not apply to it.
#include <algorithm>
#include <iterator>

#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "tables/tables.h"

namespace {

// The parameter columns' names and labels: "Parm_1", "Parm_2", ...
constexpr char16_t kParameterName[] = u"Parm_%d";
constexpr int64_t kParameterNameUnits = 30;

const RandomStartOptions* enabledOptions(const EngineState* state)
{
    const RandomStartOptions* options = state->options.randomStart;
    return options && options->enabled ? options : nullptr;
}

void setDouble(TableColumn* column, double value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void commit(Table* table)
{
    if (table->ops->commitRow) table->ops->commitRow(table);
}

double setNumber(int32_t number)
{
    return number >= 1 ? static_cast<double>(number) : MISSING_DOT;
}

// Adds the column of parameter position j (1-based), named and labelled "Parm_j".
TableColumn* addParameterColumn(EngineInstance* instance, Table* table, int32_t j)
{
    EngineState* state = instance->state;
    char16_t name[kParameterNameUnits + 1] = {};
    int64_t length = 0;
    if (engFormatLocalized(state->locale, kParameterName, 0, name, kParameterNameUnits, &length, j) != 0) return nullptr;
    name[std::clamp<int64_t>(length, 0, kParameterNameUnits)] = 0;
    ColumnSpec spec{};
    spec.name = name;
    spec.label = name;
    spec.type = COL_DOUBLE;
    spec.width = 8;
    return table->ops->addColumn(table, &spec, 0);
}

}  // namespace

Table* tabRandomStartInfo(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const RandomStartOptions* options = enabledOptions(state);
    if (!options) return nullptr;
    const struct {
        uint32_t message;
        double value;
    } rows[] = {
        {VARNIX_RandomStartInfo_NFirst, static_cast<double>(options->firstStageSets)},
        {VARNIX_RandomStartInfo_NSecond, static_cast<double>(options->secondStageSets)},
        {VARNIX_RandomStartInfo_MaxFirst, static_cast<double>(options->maxFirstStageSets)},
        {VARNIX_RandomStartInfo_Conv, options->firstStageCriterion},
        {VARNIX_RandomStartInfo_Stddev, options->drawStdDev},
        {VARNIX_RandomStartInfo_BestFirst, setNumber(state->randomStartBestFirst)},
        {VARNIX_RandomStartInfo_BestSecond, setNumber(state->randomStartBestSecond)},
        {VARNIX_RandomStartInfo_SampleRows, static_cast<double>(state->searchSampleRows)},
    };
    // The sampled rows are shown only for a search that ran on a sample.
    const size_t count = state->searchSampleRows > 0 ? std::size(rows) : std::size(rows) - 1;
    int32_t messages[std::size(rows)];
    for (size_t i = 0; i < count; ++i) messages[i] = static_cast<int32_t>(msgStatus(rows[i].message));

    Table* table = tabCreateTable(instance, u"RandomStartInfo", msgStatus(VARNIX_RandomStartInfo_Label));
    if (!table) return nullptr;
    DescrValueColumns columns{};
    if (!tabAddDescrValueColumns(instance, table, messages, static_cast<int32_t>(count), COL_DOUBLE, 8, &columns))
        return tabGiveUp(instance, &table);
    for (size_t i = 0; i < count; ++i) {
        tabSetCellFromMessage(instance, columns.descr, messages[i]);
        setDouble(columns.value, rows[i].value);
        commit(table);
    }
    return table;
}

Table* tabRandomStartConvergence(EngineInstance* instance, const TableRequest* request)
{
    EngineState* state = instance->state;
    const auto* first = static_cast<const FitResult*>(request->argument);
    if (!enabledOptions(state) || !first) return nullptr;
    int32_t positions = 0;
    bool sampled = false;
    for (const FitResult* set = first; set; set = set->next) {
        positions = std::max(positions, set->parameterCount);
        sampled = sampled || set->sampledObjective;
    }

    Table* table = tabCreateTable(instance, u"RandomStartConvergence", msgStatus(VARNIX_RandomStartConv_Label));
    if (!table) return nullptr;
    TableColumn* setId = tabAddColumn(instance, table, u"SetID", msgStatus(VARNIX_Col_SetID), COL_DOUBLE, 8);
    TableColumn* topSet = setId ? tabAddColumn(instance, table, u"TopSet", 0, COL_DOUBLE, 8) : nullptr;
    TableColumn* stage =
        topSet ? tabAddColumn(instance, table, u"Stage", msgStatus(VARNIX_Col_Stage), COL_DOUBLE, 8) : nullptr;
    TableColumn* converged =
        stage ? tabAddColumn(instance, table, u"Converged", msgStatus(VARNIX_Col_Converged), COL_DOUBLE, 8) : nullptr;
    TableColumn* objective =
        converged ? tabAddColumn(instance, table, u"Objective", msgStatus(VARNIX_Col_Objective), COL_DOUBLE, 8)
                  : nullptr;
    if (!objective) return tabGiveUp(instance, &table);
    TableColumn* sampleObjective = nullptr;
    if (sampled) {
        sampleObjective =
            tabAddColumn(instance, table, u"SampleObjective", msgStatus(VARNIX_Col_SampleObjective), COL_DOUBLE, 8);
        if (!sampleObjective) return tabGiveUp(instance, &table);
    }
    TableColumn* lastFixed = sampleObjective ? sampleObjective : objective;
    for (int32_t j = 1; j <= positions; ++j)
        if (!addParameterColumn(instance, table, j)) return tabGiveUp(instance, &table);

    for (const FitResult* set = first; set; set = set->next) {
        setDouble(setId, static_cast<double>(set->randomStartSet));
        setDouble(topSet, set->randomStartSelected ? 1.0 : 0.0);
        setDouble(stage, static_cast<double>(set->randomStartStage));
        setDouble(converged, optimConvergedCode(set->status) ? 1.0 : 0.0);
        // A set whose last evaluation failed carries the failure's objective, no value.
        const double value = set->objective >= OPTIM_FAILED_OBJECTIVE ? MISSING_DOT : set->objective;
        setDouble(objective, set->sampledObjective ? MISSING_UNDERSCORE : value);
        if (sampleObjective) setDouble(sampleObjective, set->sampledObjective ? value : MISSING_UNDERSCORE);
        // A set with fewer parameters than the widest has nothing in the columns past
        // its own: the cells that do not apply.
        TableColumn* column = lastFixed->next;
        for (int32_t j = 0; column && j < positions; ++j, column = column->next)
            setDouble(column, j < set->parameterCount && set->estimates ? set->estimates[j] : MISSING_UNDERSCORE);
        commit(table);
    }
    return table;
}
