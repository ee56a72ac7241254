// Record stores ("corvel"): rows of fixed length written once through a handle and
// read back in blocks, in the order written. Rows are kept in memory in chunks, so
// a growing store never moves the rows already written, and each handle has one
// block buffer whose address never changes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "minihost/internal.h"

namespace mh {
namespace {

constexpr int64_t MIN_CHUNK_ROWS = 1024;
constexpr int64_t MAX_BLOCK_BYTES = int64_t{1} << 32;

struct HostStore;

struct HostHandle {
    RecordHandle head;  // first: the engine sees a RecordHandle
    HostStore* store = nullptr;
    int64_t rowBytes = 0;
    int64_t blockRows = 0;
    int64_t chunkRows = 0;
    int64_t rows = 0;
    bool closed = false;
    std::unique_ptr<uint8_t[]> buffer;  // blockRows rows
    std::vector<std::unique_ptr<uint8_t[]>> chunks;
};

struct HostStore {
    RecordStore head;  // first: the engine sees a RecordStore
    std::mutex lock;
    std::vector<HostHandle*> handles;
};

HostStore* self(RecordStore* store) { return reinterpret_cast<HostStore*>(store); }
HostHandle* self(RecordHandle* handle) { return reinterpret_cast<HostHandle*>(handle); }

// The handle, when it belongs to the store.
HostHandle* ownHandle(HostStore* store, RecordHandle* handle)
{
    HostHandle* h = handle ? self(handle) : nullptr;
    return h && h->store == store ? h : nullptr;
}

uint8_t* rowAddress(HostHandle* h, int64_t row)
{
    return h->chunks[static_cast<size_t>(row / h->chunkRows)].get() + (row % h->chunkRows) * h->rowBytes;
}

void dropHandle(HostHandle* h)
{
    delete h;
    noteReleased(ObjectKind::RecordHandle);
}

// Runs `work` under the store's lock on a handle of that store; HOST_NULL_OBJECT
// without a store or with a handle that is not the store's.
template <typename Work>
Status onHandle(RecordStore* store, RecordHandle* handle, Work work)
{
    if (!store) return HOST_NULL_OBJECT;
    HostStore* s = self(store);
    std::lock_guard<std::mutex> guard(s->lock);
    HostHandle* h = ownHandle(s, handle);
    return h ? work(s, h) : HOST_NULL_OBJECT;
}

Status queryLocked(HostHandle* h, int32_t code, int64_t* out)
{
    if (!out) return HOST_BAD_ARGUMENT;
    switch (code) {
        case STORE_QUERY_ROW_WIDTH: *out = h->rowBytes; return 0;
        case STORE_QUERY_ROWS: *out = h->rows; return 0;
        case STORE_QUERY_BLOCK_ROWS: *out = h->blockRows; return 0;
        case STORE_QUERY_BUFFER: *out = reinterpret_cast<int64_t>(h->buffer.get()); return 0;
        default: return HOST_BAD_ARGUMENT;
    }
}

int64_t readLocked(HostHandle* h, int64_t rowsRead)
{
    if (!h || rowsRead < 0 || rowsRead >= h->rows) return 0;
    const int64_t count = std::min(h->blockRows, h->rows - rowsRead);
    int64_t done = 0;
    while (done < count) {
        const int64_t row = rowsRead + done;
        const int64_t run = std::min(count - done, h->chunkRows - row % h->chunkRows);
        std::memcpy(h->buffer.get() + done * h->rowBytes, rowAddress(h, row), static_cast<size_t>(run * h->rowBytes));
        done += run;
    }
    return count;
}

Status storeQuery(RecordStore* store, RecordHandle* handle, int32_t code, int64_t* out, uint64_t)
{
    return onHandle(store, handle, [&](HostStore*, HostHandle* h) { return queryLocked(h, code, out); });
}

Status storeDestroy(RecordStore** store)
{
    if (!store || !*store) return HOST_NULL_OBJECT;
    HostStore* s = self(*store);
    for (HostHandle* h : s->handles) dropHandle(h);
    delete s;
    noteReleased(ObjectKind::RecordStore);
    *store = nullptr;
    return 0;
}

Status handleQuery(RecordHandle* handle, int32_t code, int64_t* out, uint64_t zero);
int64_t handleRead(RecordHandle* handle, int64_t rowsRead);

RecordHandleOps g_handleOps = [] {
    RecordHandleOps ops{};
    ops.queryHandle = handleQuery;
    ops.readBlock = handleRead;
    return ops;
}();

RecordHandle* storeOpen(RecordStore* store, const RecordOpenSpec* spec)
{
    if (!store || !spec || spec->rowBytes <= 0 || spec->blockRows <= 0) return nullptr;
    if (spec->blockRows > MAX_BLOCK_BYTES / spec->rowBytes) return nullptr;
    if (injectedCreationFailure(ObjectKind::RecordHandle)) return nullptr;
    auto* h = new (std::nothrow) HostHandle;
    if (!h) return nullptr;
    h->buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(spec->rowBytes * spec->blockRows)]());
    if (!h->buffer) {
        delete h;
        return nullptr;
    }
    h->head = RecordHandle{};
    h->head.ops = &g_handleOps;
    h->rowBytes = spec->rowBytes;
    h->blockRows = spec->blockRows;
    h->chunkRows = std::max(spec->blockRows, MIN_CHUNK_ROWS);
    HostStore* s = self(store);
    h->store = s;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->handles.push_back(h);
    }
    noteCreated(ObjectKind::RecordHandle);
    return &h->head;
}

Status storeRewind(RecordStore* store, RecordHandle* handle)
{
    return onHandle(store, handle, [](HostStore*, HostHandle* h) {
        h->rows = 0;  // the chunks stay for the rows to come
        h->closed = false;
        return Status{0};
    });
}

Status storeReleaseHandle(RecordStore* store, RecordHandle* handle)
{
    return onHandle(store, handle, [](HostStore* s, HostHandle* h) {
        s->handles.erase(std::find(s->handles.begin(), s->handles.end(), h));
        dropHandle(h);
        return Status{0};
    });
}

int64_t storeRead(RecordStore* store, RecordHandle* handle, int64_t rowsRead)
{
    if (!store) return 0;
    HostStore* s = self(store);
    std::lock_guard<std::mutex> guard(s->lock);
    return readLocked(ownHandle(s, handle), rowsRead);
}

Status storeClose(RecordStore* store, RecordHandle* handle)
{
    return onHandle(store, handle, [](HostStore*, HostHandle* h) {
        h->closed = true;
        return Status{0};
    });
}

Status writeLocked(HostHandle* h, const void* row)
{
    if (!row) return HOST_BAD_ARGUMENT;
    if (h->closed) return HOST_NOT_AVAILABLE;
    const size_t chunk = static_cast<size_t>(h->rows / h->chunkRows);
    if (chunk == h->chunks.size()) {
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[static_cast<size_t>(h->chunkRows * h->rowBytes)]);
        if (!fresh) return HOST_NO_MEMORY;
        h->chunks.push_back(std::move(fresh));
    }
    std::memcpy(rowAddress(h, h->rows), row, static_cast<size_t>(h->rowBytes));
    if (h->rows < h->blockRows)  // the first block is readable in the buffer at once
        std::memcpy(h->buffer.get() + h->rows * h->rowBytes, row, static_cast<size_t>(h->rowBytes));
    ++h->rows;
    return 0;
}

Status storeWrite(RecordStore* store, RecordHandle* handle, const void* row)
{
    return onHandle(store, handle, [row](HostStore*, HostHandle* h) { return writeLocked(h, row); });
}

Status handleQuery(RecordHandle* handle, int32_t code, int64_t* out, uint64_t zero)
{
    if (!handle) return HOST_NULL_OBJECT;
    return storeQuery(&self(handle)->store->head, handle, code, out, zero);
}

int64_t handleRead(RecordHandle* handle, int64_t rowsRead)
{
    if (!handle) return 0;
    return storeRead(&self(handle)->store->head, handle, rowsRead);
}

RecordStoreOps g_storeOps = [] {
    RecordStoreOps ops{};
    ops.queryHandle = storeQuery;
    ops.destroy = storeDestroy;
    ops.open = storeOpen;
    ops.rewind = storeRewind;
    ops.releaseHandle = storeReleaseHandle;
    ops.readBlock = storeRead;
    ops.close = storeClose;
    ops.writeRow = storeWrite;
    return ops;
}();

}  // namespace

RecordStore* recordStoreCreate(ExtensionHeader*, uint64_t)
{
    if (injectedCreationFailure(ObjectKind::RecordStore)) return nullptr;
    auto* s = new (std::nothrow) HostStore;
    if (!s) return nullptr;
    s->head = RecordStore{};
    s->head.ops = &g_storeOps;
    noteCreated(ObjectKind::RecordStore);
    return &s->head;
}

}  // namespace mh
