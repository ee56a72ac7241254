// Releasing host objects the engine holds: each through its own operation, and the
// engine's reference cleared, so that nothing is released twice.
#pragma once
#include "engine/kernel_access.h"
#include "host/kernel.h"
#include "host/record_store.h"

// Any kernel object or sibling with `release` in slot 2 (pools, events, threads,
// journals, locales, transcoders, extension objects).
template <typename Object>
void engReleaseObject(Object*& object)
{
    if (object && object->release) object->release(object);
    object = nullptr;
}

// A record that lives in the pool it names (its `pool`): the pool is read out of the
// record before the release, which takes the record with it; the reference is cleared.
template <typename Record>
void engReleaseRecordPool(Record*& record)
{
    if (record) {
        Pool* pool = record->pool;
        engReleaseObject(pool);
    }
    record = nullptr;
}

// A handle of a record store.
inline void engReleaseStoreHandle(RecordStore* store, RecordHandle*& handle)
{
    if (handle && store && store->ops && store->ops->releaseHandle) store->ops->releaseHandle(store, handle);
    handle = nullptr;
}

// A block of the pool in place of an earlier one (freed first); null without memory.
inline void* engReplacePoolBlock(Pool* pool, void* earlier, uint64_t bytes)
{
    if (earlier) pool->free(pool, earlier);
    return pool->allocate(pool, bytes, ALLOC_ENGINE);
}

// The pool "WORKPOOL" of one operation's scratch, released with its holder, so that
// every way out of the operation frees what it took. Blocks come zero-filled and are
// never freed one by one; a block that cannot be had is null.
class ScratchPool {
public:
    ScratchPool()
    {
        KernelOps* kernel = engKernel();
        PoolSpec spec{};
        spec.flags = POOL_ENGINE;
        pool_ = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, "WORKPOOL") : nullptr;
    }
    ~ScratchPool() { engReleaseObject(pool_); }
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    bool ready() const { return pool_ != nullptr; }
    Pool* pool() const { return pool_; }
    void* bytes(uint64_t count) { return pool_ ? pool_->allocate(pool_, count, ALLOC_ENGINE) : nullptr; }
    double* doubles(uint64_t count) { return array<double>(count); }
    template <typename T>
    T* array(uint64_t count)
    {
        return static_cast<T*>(bytes(count * sizeof(T)));
    }

private:
    Pool* pool_;
};
