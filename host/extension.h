// The common head of every extension object and the embedded version record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

// The head the host reads in every extension object: the engine's extension object,
// the message catalog and the sibling extensions that loadExtension returns.
//
// The sibling extensions of the host also keep their `release` in slot 2 (offset
// 0x10), as every kernel object does; `release` and `destroy` both end such an
// object. The engine's own object leaves the first 24 bytes zero.
struct ExtensionHeader {
    void* reserved0;
    void* reserved1;
    Status (*release)(ExtensionHeader* object);                                               // a sibling's slot 2
    Status (*getVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);        // slot 0
    Status (*getSecondVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);  // slot 1
    void* argument;                                                                           // the catalog keeps its export's first argument here
    Status (*destroy)(ExtensionHeader* object);                                               // slot 2
    uint8_t reserved38[16];
    Pool* pool;        // the object's own pool
    void* creator;     // slot 3: createInstance, or a sibling's own creator (its slot 10)
};
static_assert(offsetof(ExtensionHeader, release) == 0x10);
static_assert(offsetof(ExtensionHeader, getVersion) == 0x18);
static_assert(offsetof(ExtensionHeader, getSecondVersion) == 0x20);
static_assert(offsetof(ExtensionHeader, argument) == 0x28);
static_assert(offsetof(ExtensionHeader, destroy) == 0x30);
static_assert(offsetof(ExtensionHeader, pool) == 0x48);
static_assert(offsetof(ExtensionHeader, creator) == 0x50);
static_assert(sizeof(ExtensionHeader) == 88);

// The version record: 26 slots of 8 bytes. Every slot but slot 3 holds the address
// of a NUL-terminated 8-bit text or is null; slot 3 is the build time in seconds.
inline constexpr size_t VERSION_RECORD_SLOTS = 26;
inline constexpr size_t VERSION_RECORD_BYTES = 8 * VERSION_RECORD_SLOTS;

struct VersionRecord {
    const char* release;         // 0
    const char* buildPath;       // 1
    const char* empty2;          // 2
    uint64_t buildTime;          // 3: seconds since 1970
    const char* group;           // 4: "ferrant"
    const char* buildId;         // 5
    const char* group2;          // 6: "ferrant"
    const char* buildId2;        // 7
    const char* empty8;          // 8
    const char* versionWord;     // 9: "version"
    const char* separator;       // 10: "::"
    const char* empty11;         // 11
    const char* hotfix;          // 12
    const char* empty13;         // 13
    const char* imageDescription;// 14
    const char* platform;        // 15
    const char* buildDate;       // 16
    const char* unused[9];       // 17-25: null
};
static_assert(sizeof(VersionRecord) == VERSION_RECORD_BYTES);
static_assert(offsetof(VersionRecord, buildTime) == 24);
static_assert(offsetof(VersionRecord, buildDate) == 128);
static_assert(offsetof(VersionRecord, unused) == 136);

// Exports every extension library offers.
extern "C" {
using ExtensionEntryFn = uint32_t (*)(KernelOps* kernel);
using ExtensionVersionFn = uint32_t (*)(KernelOps* kernel, uint64_t* major, uint64_t* minor);
using VersionCopyFn = uint32_t (*)(void* buffer);
}
