#include "engine/executor.h"

#include "tables/tables.h"

void engFillLocalSteps(void*, ExecutorOps* table)
{
    if (!table) return;
    table->localBuildTable = reinterpret_cast<void*>(tabBuild);
}
