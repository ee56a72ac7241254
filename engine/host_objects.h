// Releasing host objects the engine holds: each through its own operation, and the
// engine's reference cleared, so that nothing is released twice.
#pragma once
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
