// Memory pools: zero-filled blocks, released one by one or all together.
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {
namespace {

// Hands out calloc memory and keeps each live block in a set, so that poolFree can reject a
// pointer it does not hold and poolRelease can free whatever remains. createPool fills the
// function table and returns the address of ops, which self() casts back. Allocation, freeing and
// counting take the lock; release deletes the pool without it, so it must be the last call, with
// no other thread still inside.
struct HostPool {
    Pool ops;  // first: the engine sees a Pool
    uint32_t flags = 0;
    std::string name;
    std::mutex lock;
    std::unordered_set<void*> blocks;
};

HostPool* self(Pool* pool) { return reinterpret_cast<HostPool*>(pool); }

void* poolAllocate(Pool* pool, uint64_t bytes, uint32_t)
{
    if (injectedAllocationFailure()) return nullptr;
    // calloc may return null for 0 bytes, which would look like a failure, so an empty request
    // gets one byte.
    void* block = std::calloc(1, bytes ? bytes : 1);
    if (!block) return nullptr;
    HostPool* p = self(pool);
    std::lock_guard<std::mutex> guard(p->lock);
    p->blocks.insert(block);
    return block;
}

Status poolFree(Pool* pool, void* block)
{
    if (!block) return 0;
    HostPool* p = self(pool);
    std::lock_guard<std::mutex> guard(p->lock);
    // Erasing before freeing means a second free of the same block ends here.
    if (p->blocks.erase(block) == 0) return HOST_BAD_ARGUMENT;  // not ours: never free foreign memory
    std::free(block);
    return 0;
}

Status poolRelease(Pool* pool)
{
    HostPool* p = self(pool);
    for (void* block : p->blocks) std::free(block);
    delete p;
    noteReleased(ObjectKind::Pool);
    return 0;
}

}  // namespace

Pool* createPool(uint32_t flags, const char* name)
{
    if (injectedCreationFailure(ObjectKind::Pool)) return nullptr;
    auto* p = new (std::nothrow) HostPool;
    if (!p) return nullptr;
    p->ops.release = poolRelease;
    p->ops.allocate = poolAllocate;
    p->ops.free = poolFree;
    p->flags = flags;
    if (name) p->name = name;
    noteCreated(ObjectKind::Pool);
    return &p->ops;
}

int64_t poolBlockCount(Pool* pool)
{
    if (!pool) return 0;
    HostPool* p = self(pool);
    std::lock_guard<std::mutex> guard(p->lock);
    return static_cast<int64_t>(p->blocks.size());
}

Pool* kernelCreatePool(KernelOps*, const PoolSpec* spec, Journal*, const char* name)
{
    return createPool(spec ? spec->flags : 0, name);
}

}  // namespace mh
