// The instance's wiring: its table of operations and the few calls the engine makes up
// into the subsystems above it (the tables' builders, the Bayesian state, the
// estimation's archive, the random streams). The engine names none of their headers:
// the top floor hands it one wiring when it creates an instance, and the engine calls
// through it.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "host/kernel.h"
#include "host/status.h"

struct ExecutorOps;
struct InstanceOps;
struct Table;
struct TableColumn;

struct InstanceWiring {
    // Fills the instance's table of operations in slot order.
    void (*fillOperations)(InstanceOps* ops);
    // The state's fillLocalSteps (engFillLocalSteps).
    void (*fillLocalSteps)(void* unused, ExecutorOps* table);
    // The seed of a throw-away random stream that draws an automatic seed, made in and
    // returned to `pool`; the status of message 1 when the stream cannot be made.
    Status (*automaticSeed)(Pool* pool, uint32_t* seed);
    // The tables the data reading keeps (after the levels are read).
    void (*buildReadTables)(EngineInstance* instance);
    // The Timing table's builders: the table by name and title, the widest formatted
    // message of a list, and a text cell from a message (tabCreateTable,
    // tabMaxMessageWidth, tabSetCellFromMessage).
    Table* (*createTable)(EngineInstance* instance, const char16_t* name, uint32_t titleId);
    int64_t (*maxMessageWidth)(EngineInstance* instance, const int32_t* statuses, int32_t count);
    int32_t (*setCellFromMessage)(EngineInstance* instance, TableColumn* column, int32_t status);
    // Releases the Bayesian state's store, statistics and pool (reset and destruction).
    void (*releaseBayesState)(EngineInstance* instance);
    // Releases the random starts the estimation keeps of its runs (with the fit results).
    void (*releaseStartArchive)(EngineState* state);
};

// The wiring of a state; one whose every call is null for a state made without one.
inline const InstanceWiring& engWiring(const EngineState* state)
{
    static constexpr InstanceWiring kNone{};
    return state && state->wiring ? *state->wiring : kNone;
}
