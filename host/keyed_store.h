// The keyed-store extension "pemmox": stores that find the caller's own entries by
// a 32-bit key. The entries stay the caller's memory; the store links them through
// their first 16 bytes and reads the key at the offset its spec gives.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"

struct KeyedStore;

// Creation spec: four 32-bit words.
inline constexpr uint32_t KEYED_STORE_KEY_U32 = 1;      // keys are unsigned 32-bit words
inline constexpr uint32_t KEYED_STORE_LINK_BYTES = 16;  // bytes 0-15 of each entry belong to the store

struct KeyedStoreSpec {
    uint32_t keyKind;     // KEYED_STORE_KEY_U32
    uint32_t keyOffset;   // byte offset of the key within an entry, at least KEYED_STORE_LINK_BYTES
    uint32_t sizeHint;    // log2 of the number of slots the index starts with (0 to 24)
    uint32_t threadSafe;  // 1: insert and find may be called from several threads at once
};
static_assert(sizeof(KeyedStoreSpec) == 16);

// The lock of a store (the word at 0x28 of the store): `lock`(lock, 1, 1) waits
// until the caller holds the store alone; with `wait` 0 it returns HOST_NOT_AVAILABLE
// instead of waiting. `unlock` gives it back. A holder may clear the store's `index`
// word, which forgets every entry; the store stays usable.
struct KeyedStoreLock {
    void* reserved0;
    void* reserved1;
    void* reserved2;
    Status (*lock)(KeyedStoreLock* lock, uint32_t exclusive, uint32_t wait);
    Status (*unlock)(KeyedStoreLock* lock);
};
VARNIX_SLOT(KeyedStoreLock, lock, 3);
VARNIX_SLOT(KeyedStoreLock, unlock, 4);

// A keyed store. `insert` and `find` take the address of the store's `index` word.
// `insert` refuses an entry whose key is already present (HOST_BAD_ARGUMENT) and a
// null entry; `find` gives the entry with the key or null. `release` (slot 2)
// forgets the entries and frees the store.
struct KeyedStore {
    void* reserved0;
    void* reserved1;
    Status (*release)(KeyedStore* store);
    void* index;  // at 0x18: the store's index, null when empty
    void* reserved4;
    KeyedStoreLock* lock;  // at 0x28
    Status (*insert)(void** index, void* entry);
    void* (*find)(void** index, const uint32_t* key);
};
VARNIX_SLOT(KeyedStore, release, 2);
static_assert(offsetof(KeyedStore, index) == 0x18);
static_assert(offsetof(KeyedStore, lock) == 0x28);
VARNIX_SLOT(KeyedStore, insert, 6);
VARNIX_SLOT(KeyedStore, find, 7);

// The extension object: laid out as an ExtensionHeader (release, versions, destroy)
// except that slot 9, where other extensions keep their pool, holds the creator.
struct KeyedStoreServiceOps {
    void* reserved0;
    void* reserved1;
    Status (*release)(KeyedStoreServiceOps* service);
    Status (*getVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);
    Status (*getSecondVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);
    void* reserved5;
    Status (*destroy)(ExtensionHeader* object);
    void* reserved7[2];
    KeyedStore* (*createKeyedStore)(KeyedStoreServiceOps* service, const KeyedStoreSpec* spec, Journal* parent,
                                    uint64_t zero);  // null for a spec it cannot serve
};
VARNIX_SLOT(KeyedStoreServiceOps, release, 2);
static_assert(offsetof(KeyedStoreServiceOps, getVersion) == offsetof(ExtensionHeader, getVersion));
static_assert(offsetof(KeyedStoreServiceOps, getSecondVersion) == offsetof(ExtensionHeader, getSecondVersion));
static_assert(offsetof(KeyedStoreServiceOps, destroy) == offsetof(ExtensionHeader, destroy));
VARNIX_SLOT(KeyedStoreServiceOps, createKeyedStore, 9);
