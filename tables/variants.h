// Both builds of the table builders that exist in two processor variants (see
// common/processor_variants.h): the matrix table builder. The stub declared in tables.h
// chooses between them; tests call the builds directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "tables/tables.h"

namespace generic {
Table* tabBuildMatrixTable(EngineInstance* instance, uint32_t tableId, const double* matrix);
}
namespace full {
Table* tabBuildMatrixTable(EngineInstance* instance, uint32_t tableId, const double* matrix);
}
