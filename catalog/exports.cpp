// The catalog library's exports and the operations of its catalog object.
#include <cstring>

#include "catalog/catalog.h"
#include "catalog/table.h"
#include "common/journal.h"
#include "host/catalog.h"
#include "host/version_record.h"

namespace {

// Stored by zemextent or zemextver and read by quessel, which returns null while this is null; a
// later call of either export replaces it.
KernelOps* g_kernel = nullptr;

constexpr char kPoolName[] = "ZEMMsg Pool";
constexpr char16_t kGroupName[] = u"varnixmsg";
constexpr char16_t kLanguage[] = u"en";

// The three outputs are written without a null test, so the caller must pass valid pointers for
// all of them.
Status catGetVersion(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c)
{
    if (!object) return HOST_NULL_OBJECT;
    *a = 7;
    *b = 1;
    *c = 1;
    return 0;
}

Status catGetSecondVersion(ExtensionHeader* object, uint64_t* a, uint64_t* b, uint64_t* c)
{
    if (!object) return HOST_NULL_OBJECT;
    *a = 1;
    *b = 1;
    *c = 1;
    return 0;
}

// Releasing the pool frees the catalog object with it.
Status catDestroy(ExtensionHeader* object)
{
    if (!object) return HOST_NULL_OBJECT;
    // The object lies in the pool it points to, so the pointer is copied out first and the object
    // must not be touched after the release.
    Pool* pool = object->pool;
    pool->release(pool);
    return 0;
}

// Either output may be null. Number 20 maps to index 15, while 16 falls in the gap between the
// ranges ending at 14 and starting at 20: it gives HOST_NOT_FOUND with a null text, and the
// signature is left unwritten.
Status catGetText(MessageCatalog* catalog, int64_t number, const char16_t** text, const char** signature)
{
    if (!catalog) return HOST_NULL_OBJECT;
    const int64_t index = catEntryIndex(number);
    if (index < 0) {
        if (text) *text = nullptr;
        return HOST_NOT_FOUND;
    }
    if (text) *text = catEntryText(index);
    if (signature) *signature = catEntrySignature(index);
    return 0;
}

// From 14 the next number is 20, across the gap; 548 is the last and gives 0. A number inside a
// gap, such as 15, gives 0 too, so a walk has to start from a valid number.
int64_t catNextValidNumber(MessageCatalog* catalog, int64_t number)
{
    // The failure is returned in place of a number, sign-extended.
    if (!catalog) return static_cast<int32_t>(HOST_NULL_OBJECT);
    return catNextNumber(number);
}

// The catalog has no secondary table.
Status catGetSecondaryText(MessageCatalog* catalog, int64_t, const char16_t** text, const char**)
{
    if (!catalog) return HOST_NULL_OBJECT;
    if (text) *text = nullptr;
    return HOST_NOT_AVAILABLE;
}

Status catGetName(MessageCatalog* catalog, int64_t number, const char16_t** name)
{
    if (!catalog) return HOST_NULL_OBJECT;
    const int64_t index = catEntryIndex(number);
    // The name is set to null for an unknown number, so a caller's old pointer does not survive
    // the failure.
    if (name) *name = index < 0 ? nullptr : catEntryName(index);
    return index < 0 ? HOST_NOT_FOUND : 0;
}

}  // namespace

// Creates the catalog object in a pool of its own; `handle` is kept as it came.
extern "C" ExtensionHeader* quessel(void* handle, Journal* parent)
{
    KernelOps* kernel = g_kernel;
    if (!kernel || !kernel->createPool) return nullptr;
    PoolSpec spec{};
    Pool* pool = kernel->createPool(kernel, &spec, parent, kPoolName);
    if (!pool) return nullptr;
    auto* catalog = static_cast<MessageCatalog*>(pool->allocate(pool, MESSAGE_CATALOG_BYTES, 0));
    if (!catalog) {
        // Without a parent journal the null return is the only sign of failure. The pool belongs
        // to this call until the object exists, so it is released here.
        if (parent) engIssueMessage(parent, SEV_ERROR, HOST_NO_MEMORY);
        pool->release(pool);
        return nullptr;
    }
    // catDestroy finds the pool through this field; it is the only way back to the memory.
    catalog->pool = pool;
    catalog->magic = CATALOG_MAGIC;
    catalog->argument = handle;
    catalog->getVersion = catGetVersion;
    catalog->getSecondVersion = catGetSecondVersion;
    catalog->destroy = catDestroy;
    catalog->getText = catGetText;
    catalog->nextNumber = catNextValidNumber;
    catalog->getSecondaryText = catGetSecondaryText;
    catalog->getName = catGetName;
    catalog->group = MSG_GROUP_ENGINE;
    catalog->groupName = kGroupName;
    catalog->language = kLanguage;
    return asExtensionHeader(catalog);
}

extern "C" uint32_t zemextent(KernelOps* kernel)
{
    g_kernel = kernel;
    return 0;
}

// Stores the kernel just as zemextent does, so either call is enough before quessel. Both version
// outputs must be valid pointers.
extern "C" uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor)
{
    *major = 7;
    *minor = 1;
    g_kernel = kernel;
    return 0;
}

extern "C" uint32_t zemvercn1(void* buffer)
{
    // No size is passed in, so the caller's buffer must hold at least VERSION_RECORD_BYTES.
    std::memcpy(buffer, &kQuesselVersionRecord, VERSION_RECORD_BYTES);
    return 0;
}
