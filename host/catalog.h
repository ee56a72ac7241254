// The message catalog object: created by libquessel's export, read by the host to
// turn the statuses of message group 81 into text.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"

inline constexpr uint32_t CATALOG_MAGIC = 0x6F76656Eu;
inline constexpr uint64_t MESSAGE_CATALOG_BYTES = 136;

struct MessageCatalog;

// The lookups of the catalog (its operations 3 to 6). Message numbers are signed
// 64-bit; every returned pointer addresses the library's static data.
extern "C" {
// Text and argument signature (the signature only when its place is given).
using CatalogGetTextFn = Status (*)(MessageCatalog* catalog, int64_t number, const char16_t** text,
                                    const char** signature);
// The next valid number, or 0 after the last; returned in place of a status.
using CatalogNextNumberFn = int64_t (*)(MessageCatalog* catalog, int64_t number);
using CatalogGetSecondaryTextFn = Status (*)(MessageCatalog* catalog, int64_t number, const char16_t** text,
                                             const char** signature);
using CatalogGetNameFn = Status (*)(MessageCatalog* catalog, int64_t number, const char16_t** name);
}

// 136 bytes from the catalog's own pool. The first 0x50 bytes are an ExtensionHeader;
// operations 0 to 2 are the header's, 3 to 6 the lookups (together MessageCatalogOps).
struct MessageCatalog {
    uint32_t magic;  // CATALOG_MAGIC
    uint8_t reserved4[20];
    Status (*getVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);        // 0
    Status (*getSecondVersion)(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c);  // 1
    void* argument;                                                                           // the export's first argument
    Status (*destroy)(ExtensionHeader* object);                                               // 2
    uint8_t reserved38[16];
    Pool* pool;
    CatalogGetTextFn getText;                    // 3
    CatalogNextNumberFn nextNumber;              // 4
    CatalogGetSecondaryTextFn getSecondaryText;  // 5
    CatalogGetNameFn getName;                    // 6
    uint32_t group;                              // 81
    uint32_t reserved74;
    const char16_t* groupName;  // "varnixmsg"
    const char16_t* language;   // "en"
};
static_assert(offsetof(MessageCatalog, magic) == 0x00);
static_assert(offsetof(MessageCatalog, getVersion) == 0x18);
static_assert(offsetof(MessageCatalog, getSecondVersion) == 0x20);
static_assert(offsetof(MessageCatalog, argument) == 0x28);
static_assert(offsetof(MessageCatalog, destroy) == 0x30);
static_assert(offsetof(MessageCatalog, pool) == 0x48);
static_assert(offsetof(MessageCatalog, getText) == 0x50);
static_assert(offsetof(MessageCatalog, nextNumber) == 0x58);
static_assert(offsetof(MessageCatalog, getSecondaryText) == 0x60);
static_assert(offsetof(MessageCatalog, getName) == 0x68);
static_assert(offsetof(MessageCatalog, group) == 0x70);
static_assert(offsetof(MessageCatalog, groupName) == 0x78);
static_assert(offsetof(MessageCatalog, language) == 0x80);
static_assert(sizeof(MessageCatalog) == MESSAGE_CATALOG_BYTES);

// The header fields sit where every ExtensionHeader has them.
static_assert(offsetof(MessageCatalog, getVersion) == offsetof(ExtensionHeader, getVersion));
static_assert(offsetof(MessageCatalog, getSecondVersion) == offsetof(ExtensionHeader, getSecondVersion));
static_assert(offsetof(MessageCatalog, argument) == offsetof(ExtensionHeader, argument));
static_assert(offsetof(MessageCatalog, destroy) == offsetof(ExtensionHeader, destroy));
static_assert(offsetof(MessageCatalog, pool) == offsetof(ExtensionHeader, pool));

// The catalog object behind an extension header (the export returns the header).
inline MessageCatalog* asMessageCatalog(ExtensionHeader* object) { return reinterpret_cast<MessageCatalog*>(object); }
inline ExtensionHeader* asExtensionHeader(MessageCatalog* catalog) { return reinterpret_cast<ExtensionHeader*>(catalog); }
