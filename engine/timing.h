// The "Timing" table: seconds spent per task, summed over repeated runs, and rows
// the host adds itself.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "host/keyed_store.h"

struct EngineInstance;
struct EngineState;

struct TimingLog {
    KeyedStore* store;       // maps a 32-bit key to an entry
    int32_t blockCapacity;   // entries per block: 20
    int32_t blockUsed;       // entries used in the current block
    int32_t entryBytes;      // 32
    Pool* pool;              // the log's own pool
    uint8_t* block;          // the current block of entries
    KeyedStoreSpec storeSpec;
};

// Seconds of the timer's clock.
double engSecondsNow(ExtensionHeader* timer);
// Creates the table and the row log that do not exist yet: 0 or the status of message 1.
Status engCreateTimingTable(EngineInstance* instance);
// Adds the seconds since taskStart to the row of the task with this label status.
Status engAddTaskTime(EngineInstance* instance, uint32_t label);
// The host's own row: name of `length` bytes, seconds, and its key.
Status engAddTimingRow(EngineInstance* instance, const char16_t* name, int32_t length, double seconds,
                       uint64_t identifier);
// Whether the thread options ask for timing.
bool engTimingEnabled(const EngineState* state);
// Empties and releases the row log (instance destruction).
void engReleaseTimingLog(EngineState* state);
