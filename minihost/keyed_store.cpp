// Keyed stores ("pemmox"): a hash index over the caller's own entries. Each entry's
// first word links it into its slot's chain; the key is read at the offset the store was created with.
// The index grows (entries are relinked, never moved) as entries are added.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "minihost/internal.h"

namespace mh {
namespace {

// Finds caller-owned entries by a 32-bit key through chains that run through the entries
// themselves, so storing one allocates nothing unless the index grows. The engine passes the
// address of the store's index word, from which the whole store is recovered. That word is also
// shared state: inserts point it at the slots, and a null there tells the next operation to forget
// the old entries. This limit applies to the starting size only; growth may go beyond it.
constexpr uint32_t MAX_SIZE_HINT = 24;
// With 16 slots, the 33rd entry finds 32 already stored and doubles the index to 32 slots first.
constexpr size_t LOAD_FACTOR = 2;                // entries per slot before the index doubles
constexpr uint32_t FIBONACCI_MULTIPLIER = 0x9E3779B1u;  // 2^32 / golden ratio

struct HostKeyedStore;

struct HostStoreLock {
    KeyedStoreLock ops;  // first: the engine sees a KeyedStoreLock
    HostKeyedStore* store;
};

struct HostKeyedStore {
    KeyedStore ops;  // first: the engine sees a KeyedStore
    HostStoreLock lockObject;
    std::mutex mutex;
    bool threadSafe = false;
    uint32_t keyOffset = 0;
    uint32_t bits = 0;  // the index has 2^bits slots
    std::vector<void*> slots;
    size_t count = 0;
};

// The argument must be the address of a store's own index field, not the slot array it points to.
HostKeyedStore* fromIndex(void** index)
{
    return reinterpret_cast<HostKeyedStore*>(reinterpret_cast<uint8_t*>(index) - offsetof(KeyedStore, index));
}

void*& linkOf(void* entry) { return *static_cast<void**>(entry); }

uint32_t keyOf(const HostKeyedStore* s, const void* entry)
{
    uint32_t key;
    // Copied bytewise, since the key offset need not be aligned for a 32-bit read.
    std::memcpy(&key, static_cast<const uint8_t*>(entry) + s->keyOffset, sizeof key);
    return key;
}

size_t slotOf(const HostKeyedStore* s, uint32_t key)
{
    // The top bits of the product pick the slot: with 4 bits, key 1 goes to slot 9 and key 2 to
    // slot 3. Zero bits are handled apart because a shift by 32 is undefined.
    return s->bits == 0 ? 0 : static_cast<size_t>((key * FIBONACCI_MULTIPLIER) >> (32 - s->bits));
}

// A cleared index word means the holder of the lock emptied the store.
void forgetIfCleared(HostKeyedStore* s)
{
    // A store that has had no insert also has a null index word; its zero count tells it from a
    // cleared one.
    if (s->ops.index || s->count == 0) return;
    std::fill(s->slots.begin(), s->slots.end(), nullptr);
    s->count = 0;
}

void* findLocked(HostKeyedStore* s, uint32_t key)
{
    forgetIfCleared(s);
    for (void* e = s->slots[slotOf(s, key)]; e; e = linkOf(e))
        if (keyOf(s, e) == key) return e;
    return nullptr;
}

void growLocked(HostKeyedStore* s)
{
    std::vector<void*> old;
    old.swap(s->slots);
    ++s->bits;
    s->slots.assign(size_t{1} << s->bits, nullptr);
    for (void* head : old) {
        for (void* e = head; e;) {
            // The next entry must be read first, because relinking overwrites the word that holds
            // it.
            void* next = linkOf(e);
            void*& slot = s->slots[slotOf(s, keyOf(s, e))];
            linkOf(e) = slot;
            slot = e;
            e = next;
        }
    }
}

Status insertLocked(HostKeyedStore* s, void* entry)
{
    const uint32_t key = keyOf(s, entry);
    // The lookup also drops the entries of a cleared store, so the count tested below is current.
    // A duplicate key is refused before the entry's link is touched.
    if (findLocked(s, key)) return HOST_BAD_ARGUMENT;
    if (s->count >= LOAD_FACTOR * s->slots.size() && s->bits < 31) growLocked(s);
    // The slot is worked out after any growth, which changes both the array and the slot of a key.
    void*& slot = s->slots[slotOf(s, key)];
    linkOf(entry) = slot;
    slot = entry;
    ++s->count;
    // Set on each insert, because growth replaces the array and a cleared store left this word
    // null.
    s->ops.index = s->slots.data();
    return 0;
}

Status storeInsert(void** index, void* entry)
{
    if (!index || !entry) return HOST_BAD_ARGUMENT;
    HostKeyedStore* s = fromIndex(index);
    // Without threadSafe the callers must keep their calls apart themselves. With it, a thread
    // that holds the store's lock object must not call in here, as both use the same mutex.
    if (!s->threadSafe) return insertLocked(s, entry);
    std::lock_guard<std::mutex> guard(s->mutex);
    return insertLocked(s, entry);
}

void* storeFind(void** index, const uint32_t* key)
{
    if (!index || !key) return nullptr;
    HostKeyedStore* s = fromIndex(index);
    if (!s->threadSafe) return findLocked(s, *key);
    std::lock_guard<std::mutex> guard(s->mutex);
    return findLocked(s, *key);
}

Status storeRelease(KeyedStore* store)
{
    // Frees the index only; the entries remain the caller's.
    delete reinterpret_cast<HostKeyedStore*>(store);
    noteReleased(ObjectKind::KeyedStore);
    return 0;
}

Status lockAcquire(KeyedStoreLock* lock, uint32_t, uint32_t wait)
{
    HostKeyedStore* s = reinterpret_cast<HostStoreLock*>(lock)->store;
    if (wait) {
        s->mutex.lock();
        return 0;
    }
    // With wait zero, a lock that is already held is reported at once instead of blocking.
    return s->mutex.try_lock() ? 0 : HOST_NOT_AVAILABLE;
}

Status lockRelease(KeyedStoreLock* lock)
{
    reinterpret_cast<HostStoreLock*>(lock)->store->mutex.unlock();
    return 0;
}

}  // namespace

KeyedStore* keyedStoreCreate(KeyedStoreServiceOps*, const KeyedStoreSpec* spec, Journal*, uint64_t)
{
    // The key must lie past the link bytes, or linking an entry would overwrite its key.
    if (!spec || spec->keyKind != KEYED_STORE_KEY_U32 || spec->keyOffset < KEYED_STORE_LINK_BYTES ||
        spec->sizeHint > MAX_SIZE_HINT)
        return nullptr;
    if (injectedCreationFailure(ObjectKind::KeyedStore)) return nullptr;
    auto* s = new (std::nothrow) HostKeyedStore;
    if (!s) return nullptr;
    s->ops = KeyedStore{};
    s->ops.release = storeRelease;
    s->ops.insert = storeInsert;
    s->ops.find = storeFind;
    s->lockObject.ops = KeyedStoreLock{};
    s->lockObject.ops.lock = lockAcquire;
    s->lockObject.ops.unlock = lockRelease;
    s->lockObject.store = s;
    s->ops.lock = &s->lockObject.ops;
    s->threadSafe = spec->threadSafe != 0;
    s->keyOffset = spec->keyOffset;
    // The hint is a power of two: 0 starts with one slot, 4 with 16.
    s->bits = spec->sizeHint;
    s->slots.assign(size_t{1} << s->bits, nullptr);
    noteCreated(ObjectKind::KeyedStore);
    return &s->ops;
}

}  // namespace mh
