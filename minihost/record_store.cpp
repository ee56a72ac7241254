// Record stores ("corvel"): rows of fixed length written once through a handle and
// read back in blocks, in the order written. Rows are kept in memory in chunks, so
// a growing store never moves the rows already written, and each handle has one
// block buffer whose address never changes. The first chunk comes from the heap; the
// chunks after it, of 4 MiB each, are mapped on their own, aligned for huge pages, so
// that writing a million rows costs a page fault every 2 MiB instead of every 4 KiB.
// A 4 MiB mapping given back is kept, up to RETAINED_MAPPINGS of them, for the next
// store to take: a host that fits one model after another then writes its rows into
// pages already there, without faulting in (and zeroing, or compacting memory for)
// new huge pages on the thread that stores the rows.
// A handle is used by one thread at a time, and different handles, of one store or of
// several, by as many threads at once: writing and reading rows take no lock, and the
// store's lock guards its list of handles and the other operations.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

#include "minihost/internal.h"

namespace mh {
namespace {

constexpr int64_t MIN_CHUNK_ROWS = 1024;
constexpr int64_t MAX_BLOCK_BYTES = int64_t{1} << 32;
constexpr int64_t HUGE_PAGE_BYTES = int64_t{1} << 21;
constexpr int64_t MAPPED_CHUNK_BYTES = 2 * HUGE_PAGE_BYTES;

constexpr size_t RETAINED_MAPPINGS = 32;  // 128 MiB at most, kept for the stores to come
constexpr auto RETAINED_BYTES = static_cast<size_t>(MAPPED_CHUNK_BYTES);

struct HostStore;

// The 4 MiB mappings given back and not yet taken again, shared by every store of the
// process. A kept mapping's pages are marked free: while memory is plentiful they stay
// as they are, and under pressure the kernel may take them back, after which they read
// as zero. Their bytes are thus what the last rows left, or zero: a chunk's rows are
// written before they are read, and no read reaches past the rows written.
class RetainedMappings {
public:
    // A kept mapping of MAPPED_CHUNK_BYTES, or null.
    uint8_t* take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ == 0) return nullptr;
        return kept_[--count_];
    }
    // Keeps the mapping when there is room; false when the caller must unmap it.
    bool keep(uint8_t* data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ == RETAINED_MAPPINGS) return false;
#ifdef MADV_FREE
        ::madvise(data, RETAINED_BYTES, MADV_FREE);  // a hint: a kernel without it keeps the pages
#endif
        kept_[count_++] = data;
        return true;
    }

private:
    std::mutex lock_;
    uint8_t* kept_[RETAINED_MAPPINGS] = {};
    size_t count_ = 0;
};

// Never destroyed: a store released while the process exits may still give back its
// mappings.
RetainedMappings& retainedMappings()
{
    static auto* mappings = new RetainedMappings;
    return *mappings;
}

// The rows [firstRow, firstRow + rows) of a handle: from the heap below HUGE_PAGE_BYTES,
// else a mapping of whole huge pages of its own.
class Chunk {
public:
    Chunk(int64_t firstRow, int64_t rows, int64_t rowBytes) : firstRow_(firstRow), rows_(rows)
    {
        const int64_t bytes = rows * rowBytes;
        if (bytes < HUGE_PAGE_BYTES) {
            data_ = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)];
            return;
        }
        // Mapped with a huge page of slack, then trimmed to an aligned run of them.
        const auto length = static_cast<size_t>((bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES);
        if (length == RETAINED_BYTES) {
            if (uint8_t* kept = retainedMappings().take()) {
                data_ = kept;
                mapped_ = length;
                return;
            }
        }
        const auto slack = static_cast<size_t>(HUGE_PAGE_BYTES);
        void* p = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        auto* start = static_cast<uint8_t*>(p);
        const auto address = reinterpret_cast<uintptr_t>(start);
        const size_t head = (slack - address % slack) % slack;
        if (head > 0) ::munmap(start, head);
        if (slack - head > 0) ::munmap(start + head + length, slack - head);
        data_ = start + head;
        mapped_ = length;
        ::madvise(data_, length, MADV_HUGEPAGE);  // a hint: without it the chunk is as good
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk()
    {
        if (mapped_ == RETAINED_BYTES && retainedMappings().keep(data_)) return;
        if (mapped_ > 0) ::munmap(data_, mapped_);
        else delete[] data_;
    }
    uint8_t* data() const { return data_; }
    int64_t firstRow() const { return firstRow_; }
    int64_t endRow() const { return firstRow_ + rows_; }

private:
    int64_t firstRow_;
    int64_t rows_;
    uint8_t* data_ = nullptr;
    size_t mapped_ = 0;  // bytes of its own mapping; 0: from the heap
};

struct HostHandle {
    RecordHandle head;  // first: the engine sees a RecordHandle
    HostStore* store = nullptr;
    int64_t rowBytes = 0;
    int64_t blockRows = 0;
    int64_t chunkRows = 0;  // rows of the first chunk
    int64_t rows = 0;
    bool closed = false;
    std::unique_ptr<uint8_t[]> buffer;  // blockRows rows
    std::vector<std::unique_ptr<Chunk>> chunks;  // in row order
    size_t writing = 0;                           // the chunk that takes the next row written
    uint8_t* next = nullptr;                      // where the next row goes in that chunk
    const uint8_t* chunkEnd = nullptr;            // the end of that chunk's rows: full when next reaches it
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

// The chunk that holds `row`, a row the handle has room for.
const Chunk& chunkOf(const HostHandle* h, int64_t row)
{
    const auto after = std::upper_bound(h->chunks.begin(), h->chunks.end(), row,
                                        [](int64_t r, const std::unique_ptr<Chunk>& c) { return r < c->firstRow(); });
    return **(after - 1);
}

// The chunk that takes the next row written, made when the last one is full: the first
// of chunkRows rows, the others of MAPPED_CHUNK_BYTES. Null without memory.
const Chunk* writingChunk(HostHandle* h)
{
    while (h->writing < h->chunks.size() && h->chunks[h->writing]->endRow() <= h->rows) ++h->writing;
    if (h->writing < h->chunks.size()) return h->chunks[h->writing].get();
    const int64_t end = h->chunks.empty() ? 0 : h->chunks.back()->endRow();
    const int64_t rows = h->chunks.empty() ? h->chunkRows : std::max<int64_t>(MAPPED_CHUNK_BYTES / h->rowBytes, 1);
    auto chunk = std::unique_ptr<Chunk>(new (std::nothrow) Chunk(end, rows, h->rowBytes));
    if (!chunk || !chunk->data()) return nullptr;
    try {
        h->chunks.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return h->chunks.back().get();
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

int64_t readRows(HostHandle* h, int64_t rowsRead)
{
    if (!h || rowsRead < 0 || rowsRead >= h->rows) return 0;
    const int64_t count = std::min(h->blockRows, h->rows - rowsRead);
    int64_t done = 0;
    while (done < count) {
        const int64_t row = rowsRead + done;
        const Chunk& chunk = chunkOf(h, row);
        const int64_t run = std::min(count - done, chunk.endRow() - row);
        std::memcpy(h->buffer.get() + done * h->rowBytes, chunk.data() + (row - chunk.firstRow()) * h->rowBytes,
                    static_cast<size_t>(run * h->rowBytes));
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
        h->writing = 0;
        h->next = nullptr;
        h->chunkEnd = nullptr;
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

// Like a write, a read touches its handle alone, which one thread uses at a time: a
// worker reads its block after block in every pass without taking the store's lock.
int64_t storeRead(RecordStore* store, RecordHandle* handle, int64_t rowsRead)
{
    if (!store) return 0;
    return readRows(ownHandle(self(store), handle), rowsRead);
}

Status storeClose(RecordStore* store, RecordHandle* handle)
{
    return onHandle(store, handle, [](HostStore*, HostHandle* h) {
        h->closed = true;
        return Status{0};
    });
}

// Copies one row: a row of up to eight 8-byte words, as the engine's rows are, in
// moves of its fixed width, without a call of the library's copy.
void copyRow(uint8_t* to, const void* from, int64_t bytes)
{
    switch (bytes) {
        case 8: std::memcpy(to, from, 8); return;
        case 16: std::memcpy(to, from, 16); return;
        case 24: std::memcpy(to, from, 24); return;
        case 32: std::memcpy(to, from, 32); return;
        case 40: std::memcpy(to, from, 40); return;
        case 48: std::memcpy(to, from, 48); return;
        case 56: std::memcpy(to, from, 56); return;
        case 64: std::memcpy(to, from, 64); return;
        default: std::memcpy(to, from, static_cast<size_t>(bytes)); return;
    }
}

Status writeRow(HostHandle* h, const void* row)
{
    if (!row) return HOST_BAD_ARGUMENT;
    if (h->closed) return HOST_NOT_AVAILABLE;
    if (h->next == h->chunkEnd) {  // no chunk taken yet, or the one taken is full
        const Chunk* chunk = writingChunk(h);
        if (!chunk) return HOST_NO_MEMORY;
        h->next = chunk->data() + (h->rows - chunk->firstRow()) * h->rowBytes;
        h->chunkEnd = chunk->data() + (chunk->endRow() - chunk->firstRow()) * h->rowBytes;
    }
    copyRow(h->next, row, h->rowBytes);
    h->next += h->rowBytes;
    if (h->rows < h->blockRows)  // the first block is readable in the buffer at once
        copyRow(h->buffer.get() + h->rows * h->rowBytes, row, h->rowBytes);
    ++h->rows;
    return 0;
}

// A write touches its handle alone, and a handle is used by one thread at a time (a
// worker's rows are written by the thread that stores them, then read by the worker),
// so it takes no lock: the store's lock guards its list of handles, which a write
// neither reads nor changes. Writing a million rows thus costs no million lock pairs.
Status storeWrite(RecordStore* store, RecordHandle* handle, const void* row)
{
    if (!store) return HOST_NULL_OBJECT;
    HostHandle* h = ownHandle(self(store), handle);
    return h ? writeRow(h, row) : HOST_NULL_OBJECT;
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
