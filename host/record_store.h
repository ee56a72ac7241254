// Record stores of fixed-length rows, made by the sibling extension "corvel".
// Rows are written once through a handle and read back in blocks, in write order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"

struct RecordStore;
struct RecordHandle;

enum StoreQuery : int32_t {
    STORE_QUERY_ROW_WIDTH = 0,   // bytes per row
    STORE_QUERY_ROWS = 1,        // rows written
    STORE_QUERY_BLOCK_ROWS = 2,  // rows the buffer holds
    STORE_QUERY_BUFFER = 3,      // address of the row buffer
};

// Open specification: 48 bytes, zero except these.
inline constexpr uint32_t RECORD_OPEN_MODE = 1;

struct RecordOpenSpec {
    int64_t rowBytes;   // above 0
    int64_t blockRows;  // above 0: rows the handle's buffer holds
    uint32_t mode;      // RECORD_OPEN_MODE
    uint32_t reserved20;
    uint8_t reserved24[24];
};
static_assert(sizeof(RecordOpenSpec) == 48);
static_assert(offsetof(RecordOpenSpec, blockRows) == 8);
static_assert(offsetof(RecordOpenSpec, mode) == 16);

// A store holds any number of handles; each handle holds its own rows.
//
// - Rows come back in the order written. `readBlock` with n rows already read puts
//   the rows from row n on, at most `blockRows` of them, into the handle's buffer and
//   returns how many (0 when n is at or past the last row).
// - The buffer (STORE_QUERY_BUFFER) is allocated at `open` and keeps its address for
//   the handle's life, so it may be asked for once, even before reading. While the
//   rows written fit into one block, the buffer holds them as they are written: a
//   single-block handle is readable without `close` and without `readBlock`.
// - `close` ends writing: a later `writeRow` is refused with HOST_NOT_AVAILABLE.
//   `rewind` drops the rows and opens the handle for writing again from row 0.
// - A null store or handle, or an unknown query code, gives HOST_NULL_OBJECT or
//   HOST_BAD_ARGUMENT (0 rows from `readBlock`); `destroy` also drops every handle
//   still open. A handle is used by one thread at a time; different handles, of one
//   store or of several, may be used by different threads at once (`writeRow` and
//   `readBlock` touch their handle alone); `open`, `releaseHandle`, `rewind`, `close`,
//   `queryHandle` and `destroy` on one store are serialized.
struct RecordStoreOps {
    Status (*queryHandle)(RecordStore* store, RecordHandle* handle, int32_t code, int64_t* out, uint64_t zero);
    Status (*destroy)(RecordStore** store);  // store gone, pointer cleared
    RecordHandle* (*open)(RecordStore* store, const RecordOpenSpec* spec);
    Status (*rewind)(RecordStore* store, RecordHandle* handle);  // written again from its first row
    Status (*releaseHandle)(RecordStore* store, RecordHandle* handle);
    int64_t (*readBlock)(RecordStore* store, RecordHandle* handle, int64_t rowsRead);  // rows now in the buffer, 0 at the end
    Status (*close)(RecordStore* store, RecordHandle* handle);  // writing is finished
    Status (*writeRow)(RecordStore* store, RecordHandle* handle, const void* row);
};
VARNIX_SLOT(RecordStoreOps, queryHandle, 0);
VARNIX_SLOT(RecordStoreOps, destroy, 1);
VARNIX_SLOT(RecordStoreOps, open, 2);
VARNIX_SLOT(RecordStoreOps, rewind, 3);
VARNIX_SLOT(RecordStoreOps, releaseHandle, 4);
VARNIX_SLOT(RecordStoreOps, readBlock, 5);
VARNIX_SLOT(RecordStoreOps, close, 6);
VARNIX_SLOT(RecordStoreOps, writeRow, 7);

struct RecordStore {
    uint64_t reserved0;
    uint64_t reserved8;
    RecordStoreOps* ops;  // at 0x10
};
static_assert(offsetof(RecordStore, ops) == 0x10);

// A handle also carries a table of its own at offset 8, through which a holder of
// the handle alone (the table service, for a table's attached rows) can ask what it
// holds and read its rows: the same codes and the same blocks as through the store.
struct RecordHandleOps {
    Status (*queryHandle)(RecordHandle* handle, int32_t code, int64_t* out, uint64_t zero);
    int64_t (*readBlock)(RecordHandle* handle, int64_t rowsRead);  // rows now in the buffer, 0 at the end
};
VARNIX_SLOT(RecordHandleOps, queryHandle, 0);
VARNIX_SLOT(RecordHandleOps, readBlock, 1);

struct RecordHandle {
    uint64_t reserved0;
    RecordHandleOps* ops;  // at 8
};
static_assert(offsetof(RecordHandle, ops) == 8);

// The record-store extension "corvel": an ExtensionHeader whose creator (slot 10,
// offset 0x50) makes a store: (extension, 0) -> RecordStore or null.
using RecordStoreCreateFn = RecordStore* (*)(ExtensionHeader* extension, uint64_t zero);
