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
struct RecordOpenSpec {
    int64_t rowBytes;
    int64_t blockRows;
    uint32_t mode;  // 1
    uint32_t reserved20;
    uint8_t reserved24[24];
};
static_assert(sizeof(RecordOpenSpec) == 48);
static_assert(offsetof(RecordOpenSpec, blockRows) == 8);
static_assert(offsetof(RecordOpenSpec, mode) == 16);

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
// the handle alone can ask what it holds.
struct RecordHandleOps {
    Status (*queryHandle)(RecordHandle* handle, int32_t code, int64_t* out, uint64_t zero);
};

struct RecordHandle {
    uint64_t reserved0;
    RecordHandleOps* ops;  // at 8
};
static_assert(offsetof(RecordHandle, ops) == 8);

// The record-store extension: its creator sits in the extension header's slot 3.
using RecordStoreCreateFn = RecordStore* (*)(ExtensionHeader* extension, uint64_t zero);
