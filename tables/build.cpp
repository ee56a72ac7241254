#include "tables/tables.h"

// Result tables come with the table builders; until then none can be built.
Table* tabBuild(EngineInstance*, const TableRequest*)
{
    return nullptr;
}
