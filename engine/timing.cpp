/*
 * Keeps one row of seconds per key in a host table, and a log that finds the row again by its key.
 * Both public adders first go through addSeconds, which creates the table and log on demand and
 * adds to the cell of a known key; only an unknown key leads to addRow. The two adders differ just
 * in how they fill the Task cell, which they pass to addRow as a callback. The log entries hold
 * direct row addresses, so a repeated key is summed without searching the table.
 */
#include "engine/timing.h"

#include <iterator>

#include "catalog/messages.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "host/table_service.h"
#include "host/timer.h"
#include "engine/wiring.h"

namespace {

constexpr char16_t kKeyedStoreService[] = u"pemmox";
constexpr int32_t kEntriesPerBlock = 20;
constexpr int32_t kEntryBytes = 32;
constexpr uint32_t kEntryRowOffset = 16;
constexpr uint32_t kEntryKeyOffset = 24;
constexpr uint32_t kStoreSizeHint = 9;

// A log entry: the store's link words, the row's address, the key.
struct TimingEntry {
    uint8_t link[16];
    uint8_t* row;
    uint32_t key;
    uint32_t reserved;
};
// The store is told only a byte offset for the key, so the layout must hold exactly: 16 link
// bytes, an 8-byte pointer at 16, the key at 24 and 4 reserved bytes make 32.
static_assert(sizeof(TimingEntry) == kEntryBytes);
static_assert(offsetof(TimingEntry, row) == kEntryRowOffset);
static_assert(offsetof(TimingEntry, key) == kEntryKeyOffset);

// The table's three columns, in creation order.
struct TimingColumns {
    TableColumn* status = nullptr;
    TableColumn* time = nullptr;
    TableColumn* task = nullptr;
};

// Finds the columns by position, not by name, so it depends on createTable adding Status, Time and
// Task in that order. A table with fewer columns yields null for the rest, which addRow checks
// before it writes.
TimingColumns columnsOf(Table* table)
{
    TimingColumns c;
    c.status = table->firstColumn;
    c.time = c.status ? c.status->next : nullptr;
    c.task = c.time ? c.time->next : nullptr;
    return c;
}

TableColumn* addColumn(Table* table, const char16_t* name, uint32_t type, int64_t width)
{
    ColumnSpec spec{};
    spec.name = name;
    spec.type = type;
    spec.width = width;
    return table->ops && table->ops->addColumn ? table->ops->addColumn(table, &spec, 0) : nullptr;
}

Status createTable(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const InstanceWiring& wiring = engWiring(state);
    if (!wiring.createTable || !wiring.maxMessageWidth) return MSG_NOMEMORY;
    Table* table = wiring.createTable(instance, u"Timing", msgStatus(VARNIX_Time_Label));
    if (!table) return MSG_NOMEMORY;
    state->timingTable = table;
    // The labels run from the first to the last id inclusive, hence the + 1. The ids must stay
    // consecutive, since the loop reaches each one by adding i to the first.
    int32_t labels[VARNIX_Time_MCMCStats - VARNIX_Time_OptSetup + 1];
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(labels)); ++i)
        labels[i] = static_cast<int32_t>(msgStatus(VARNIX_Time_OptSetup + i));
    // The widest label fixes the size of the Task cell. That cell is measured in bytes and its
    // text is UTF-16, so a widest label of 30 units gives a column 60 bytes wide.
    const int64_t widest = wiring.maxMessageWidth(instance, labels, static_cast<int32_t>(std::size(labels)));
    if (!addColumn(table, u"Status", COL_INT, 4) || !addColumn(table, u"Time", COL_DOUBLE, 8) ||
        !addColumn(table, u"Task", COL_TEXT, 2 * widest))
        return MSG_NOMEMORY;
    return 0;
}

// The log is kept in the state only when it is whole: store, pool and first block.
// A failure releases what was made, so that the next timed task tries again.
Status createLog(EngineInstance* instance)
{
    EngineState* state = instance->state;
    Pool* pool = state->pool;
    KernelOps* kernel = engKernel();
    if (!kernel) return MSG_NOMEMORY;
    if (!state->keyedStoreExtension) {
        if (!kernel->loadExtension) return MSG_NOMEMORY;
        // The loaded service is remembered in the state, so a later attempt after a failure
        // further down does not load it again.
        state->keyedStoreExtension = kernel->loadExtension(kernel, kKeyedStoreService, 6, instance->journal);
        if (!state->keyedStoreExtension) return MSG_NOMEMORY;
    }
    auto* service = reinterpret_cast<KeyedStoreServiceOps*>(state->keyedStoreExtension);
    if (!service->createKeyedStore || !kernel->createPool) return MSG_NOMEMORY;

    auto* log = static_cast<TimingLog*>(pool->allocate(pool, sizeof(TimingLog), ALLOC_ENGINE));
    if (!log) return MSG_NOMEMORY;
    const bool threadSafe = (state->options.flags & OPT_THREAD_SAFE_POOLS) != 0;
    log->blockCapacity = kEntriesPerBlock;
    log->entryBytes = kEntryBytes;
    // The store is handed the address of this spec, so the spec sits inside the log, where it
    // lives as long as the store does, and not on the stack.
    log->storeSpec = KeyedStoreSpec{KEYED_STORE_KEY_U32, kEntryKeyOffset, kStoreSizeHint, threadSafe ? 1u : 0u};
    log->store = service->createKeyedStore(service, &log->storeSpec, instance->journal, 0);
    PoolSpec spec{};
    spec.flags = POOL_TIMING_LOG | (threadSafe ? POOL_THREAD_SAFE : 0);
    // Each step runs only if the one before it succeeded, so the block alone tells at the end
    // whether the log is whole. The first block takes 20 * 32 = 640 bytes.
    if (log->store) log->pool = kernel->createPool(kernel, &spec, nullptr, nullptr);
    if (log->pool)
        log->block = static_cast<uint8_t*>(log->pool->allocate(log->pool, uint64_t(kEntriesPerBlock) * kEntryBytes, 0));
    // The log goes into the state before the check because engReleaseTimingLog finds it there;
    // that function copes with a missing store or pool and clears the pointer again.
    state->timingLog = log;
    if (log->block) return 0;
    engReleaseTimingLog(state);
    return MSG_NOMEMORY;
}

// Table and log are created independently: if the log fails, the table stays, and the next call
// makes only the log.
Status ensureTableAndLog(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->timingTable)
        if (Status s = createTable(instance)) return s;
    if (!state->timingLog)
        if (Status s = createLog(instance)) return s;
    return 0;
}

TimingEntry* findEntry(TimingLog* log, uint32_t key)
{
    KeyedStore* store = log->store;
    return store->find ? static_cast<TimingEntry*>(store->find(&store->index, &key)) : nullptr;
}

double* timeCell(uint8_t* row, const TableColumn* column)
{
    return reinterpret_cast<double*>(row + column->cellOffset);
}

// Appends a row for a new key: `fillTask` writes the Task cell of the row buffer.
template <typename FillTask>
Status addRow(EngineInstance* instance, uint32_t key, double seconds, FillTask fillTask)
{
    EngineState* state = instance->state;
    Table* table = state->timingTable;
    TimingLog* log = state->timingLog;
    const TimingColumns c = columnsOf(table);
    // All columns and operations are checked before the row buffer is touched, so a refusal here
    // leaves no half-written row behind.
    if (!c.status || !c.time || !c.task || !table->ops->rowBuffer || !table->ops->commitRow || !table->ops->rowAt)
        return MSG_NOMEMORY;
    auto* row = static_cast<uint8_t*>(table->ops->rowBuffer(table));
    if (!row) return MSG_NOMEMORY;
    fillTask(row, c.task);
    const int32_t status = static_cast<int32_t>(key);
    // The key is stored bit for bit as a signed 32-bit status, so key 0xFFFFFFFF shows as -1.
    engCopyBytes(&status, row + c.status->cellOffset, sizeof status);
    *timeCell(row, c.time) = seconds;
    table->ops->commitRow(table);

    // A full block is replaced, not freed: the store still points at its 20 entries, and the log's
    // pool keeps the memory until the whole log is released. The 21st key therefore starts a new
    // block at slot 0.
    if (log->blockUsed >= log->blockCapacity) {
        log->block = static_cast<uint8_t*>(log->pool->allocate(log->pool, uint64_t(log->blockCapacity) * kEntryBytes, 0));
        if (!log->block) return MSG_NOMEMORY;
        log->blockUsed = 0;
    }
    // Slots lie 32 bytes apart, so with three entries used the new one starts at byte 96.
    auto* entry = reinterpret_cast<TimingEntry*>(log->block + int64_t(log->blockUsed) * kEntryBytes);
    entry->key = key;
    // The address is taken after the commit, for the row that rowCount then names, and not from
    // the row buffer. Later additions write through it, so committed rows must stay where they
    // are.
    entry->row = static_cast<uint8_t*>(table->ops->rowAt(table, table->rowCount, 0));
    if (!entry->row || !log->store->insert || log->store->insert(&log->store->index, entry) != 0) return MSG_NOMEMORY;
    // The slot counts as used only once the store has accepted the entry; after a failed insert
    // the next key overwrites it.
    log->blockUsed += 1;
    return 0;
}

// Leaves `found` false both on failure and for a new key, so callers must look at the status
// first. An entry exists only if addRow saw all three columns, which is why the Time column is
// used here without a check.
Status addSeconds(EngineInstance* instance, uint32_t key, double seconds, bool* found)
{
    EngineState* state = instance->state;
    *found = false;
    if (Status s = ensureTableAndLog(instance)) return s;
    if (TimingEntry* entry = findEntry(state->timingLog, key)) {
        *timeCell(entry->row, columnsOf(state->timingTable).time) += seconds;
        *found = true;
    }
    return 0;
}

}  // namespace

bool engTimingEnabled(const EngineState* state)
{
    return state->options.threads && state->options.threads->timing;
}

double engSecondsNow(ExtensionHeader* timer)
{
    auto* ops = reinterpret_cast<TimerOps*>(timer);
    ClockReading reading{};
    if (!ops || !ops->readClock) return 0.0;
    ops->readClock(ops, &reading);
    // A reading of 12 seconds and 500000 microseconds gives 12.5.
    return static_cast<double>(reading.seconds) + static_cast<double>(reading.microseconds) * 1e-6;
}

Status engCreateTimingTable(EngineInstance* instance)
{
    return ensureTableAndLog(instance);
}

Status engAddTaskTime(EngineInstance* instance, uint32_t label)
{
    EngineState* state = instance->state;
    // The clock is read before the table and log are ensured, so the time spent creating them is
    // not charged to the task.
    const double elapsed = engSecondsNow(state->timer) - state->taskStart;
    bool found = false;
    if (Status s = addSeconds(instance, label, elapsed, &found)) return s;
    if (found) return 0;
    return addRow(instance, label, elapsed, [&](uint8_t*, TableColumn* task) {
        if (auto setCell = engWiring(state).setCellFromMessage) setCell(instance, task, static_cast<int32_t>(label));
    });
}

Status engAddTimingRow(EngineInstance* instance, const char16_t* name, int32_t length, double seconds,
                       uint64_t identifier)
{
    // Only the low 32 bits identify the row: identifiers 5 and 0x100000005 add to the same one.
    // Task labels share this key space, so an identifier equal to a label adds to that task's row.
    const uint32_t key = static_cast<uint32_t>(identifier);
    bool found = false;
    if (Status s = addSeconds(instance, key, seconds, &found)) return s;
    if (found) return 0;
    return addRow(instance, key, seconds, [&](uint8_t* row, TableColumn* task) {
        // The name is copied into the fixed-width cell, never beyond it.
        uint64_t bytes = name && length > 0 ? static_cast<uint64_t>(length) : 0;
        // With a 60-byte cell, a name of 75 bytes is cut to 60, and an odd length such as 7 is
        // then rounded down to 6 so that no character unit is split.
        if (bytes > task->width) bytes = task->width;
        bytes &= ~uint64_t(1);  // whole UTF-16 units
        engCopyBytes(name, row + task->cellOffset, bytes);
        // Tracks the longest name stored so far, in bytes; a shorter name never lowers it.
        if (task->usedWidth < static_cast<int64_t>(bytes)) task->usedWidth = static_cast<int64_t>(bytes);
    });
}

void engReleaseTimingLog(EngineState* state)
{
    TimingLog* log = state->timingLog;
    if (!log) return;
    if (KeyedStore* store = log->store) {
        KeyedStoreLock* lock = store->lock;
        if (lock && lock->lock) lock->lock(lock, 1, 1);
        // The index is detached under the store's own lock, and the lock is given back before the
        // store is released.
        store->index = nullptr;
        if (lock && lock->unlock) lock->unlock(lock);
        if (store->release) store->release(store);
        log->store = nullptr;
    }
    // Releasing the pool gives up all entry blocks at once. It follows the store, whose entries
    // live in those blocks.
    if (log->pool) log->pool->release(log->pool);
    log->pool = nullptr;
    // The log itself came from the state's pool, not from its own, so it is returned there last.
    state->pool->free(state->pool, log);
    state->timingLog = nullptr;
}
