// The tables with one row per parameter position, built in common steps: the table,
// its leading columns, the index map (the state's own, else one made in a temporary
// pool for this table), the table's own columns, the rows. Here also the two parameter
// maps: the random starts', which names each estimated parameter as the columns of
// the Random Start Convergence table do, and the posterior sample's.
#include "catalog/messages.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/state.h"
#include "tables/tables.h"

namespace {

// A temporary pool for one table's index map, released however the build ends.
class MapPool {
public:
    MapPool() = default;
    ~MapPool() { engReleaseObject(pool_); }
    MapPool(const MapPool&) = delete;
    MapPool& operator=(const MapPool&) = delete;

    Pool* open()
    {
        KernelOps* kernel = engKernel();
        if (!kernel || !kernel->createPool) return nullptr;
        PoolSpec spec{};
        spec.flags = POOL_ENGINE;
        pool_ = kernel->createPool(kernel, &spec, nullptr, "WORKPOOL");
        return pool_;
    }

private:
    Pool* pool_ = nullptr;
};

bool addNameColumn(EngineInstance* instance, Table* table, const void*)
{
    return tabAddColumn(instance, table, u"Name", 0, COL_TEXT, 16) != nullptr;
}

}  // namespace

Table* tabBuildParameterTable(EngineInstance* instance, const char16_t* name, uint32_t tableId,
                              ParameterTableColumns addOwnColumns, const void* context)
{
    EngineState* state = instance->state;
    Table* table = tabCreateTable(instance, name, tableId);
    if (!table) return nullptr;
    TableColumn* parameter = nullptr;
    uint8_t classColumns = 0;
    if (tabAddLeadingColumns(table, &parameter, &classColumns) != 0) return tabGiveUp(instance, &table);

    MapPool temporary;
    const ParameterIndexMap* map = state->parameterIndexMap;
    if (!map) {
        Pool* pool = temporary.open();
        map = pool ? tabBuildParameterMap(instance, pool, 0) : nullptr;
        if (!map) return tabGiveUp(instance, &table);
    }

    TableColumn* last = table->firstColumn;
    while (last && last->next) last = last->next;
    if (!addOwnColumns(instance, table, context)) return tabGiveUp(instance, &table);
    TableColumn* firstValue = last ? last->next : table->firstColumn;
    tabWriteParameterRows(instance, table, parameter, firstValue, map->estimatedIndex, classColumns);
    return table;
}

Table* tabRandomStartParameterMap(EngineInstance* instance, const TableRequest*)
{
    return tabBuildParameterTable(instance, u"ParameterMap", msgStatus(VARNIX_ParmMapRS_Label), addNameColumn);
}

Table* tabPosteriorParameterMap(EngineInstance* instance, const TableRequest*)
{
    return tabBuildParameterTable(instance, u"ParameterMap", msgStatus(VARNIX_ParmMap_Label), addNameColumn);
}
