/*
 * Entry points with C linkage: one builds the extension object in a pool of its own and fills in
 * its callbacks, two pass the kernel to the engine, and one copies out the version record. The
 * factory uses its kernel argument just to create the pool and does not call engSetKernel.
 */
#include <cstring>

#include "common/journal.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "extension/extension.h"
#include "host/version_record.h"

namespace {

Status extGetVersion(ExtensionHeader*, uint64_t* a, uint64_t* b, uint64_t* c)
{
    *a = 7;
    *b = 1;
    *c = 1;
    return 0;
}

Status extGetSecondVersion(ExtensionHeader*, uint64_t* a, uint64_t* b, uint64_t* c)
{
    *a = 1;
    *b = 0;
    *c = 0;
    return 0;
}

// Releasing the pool frees the object itself.
Status extDestroy(ExtensionHeader* object)
{
    Pool* pool = object->pool;
    pool->release(pool);
    return 0;
}
}  // namespace

extern "C" ExtensionObject* varnix(KernelOps* kernel, Journal* parent)
{
    PoolSpec spec{};
    Pool* pool = kernel->createPool(kernel, &spec, parent, nullptr);
    if (!pool) {
        if (parent) engIssueMessage(parent, SEV_ERROR, HOST_NO_MEMORY);
        return nullptr;
    }
    auto* object = static_cast<ExtensionObject*>(pool->allocate(pool, EXTENSION_OBJECT_BYTES, ALLOC_ENGINE));
    if (!object) {
        if (parent) engIssueMessage(parent, SEV_ERROR, HOST_NO_MEMORY);
        // No object exists yet to carry the pool to extDestroy, so it must be released here or it
        // leaks.
        pool->release(pool);
        return nullptr;
    }
    object->pool = pool;
    object->getVersion = extGetVersion;
    object->getSecondVersion = extGetSecondVersion;
    object->destroy = extDestroy;
    // The static_cast makes a signature mismatch with CreateInstanceFn a compile error before
    // reinterpret_cast erases the type.
    object->creator = reinterpret_cast<void*>(static_cast<CreateInstanceFn>(engCreateInstance));
    return object;
}

extern "C" uint32_t zemextent(KernelOps* kernel)
{
    engSetKernel(kernel);
    return 0;
}

extern "C" uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor)
{
    *major = ENGINE_INTERFACE_MAJOR;
    *minor = ENGINE_INTERFACE_MINOR;
    engSetKernel(kernel);
    return 0;
}

extern "C" uint32_t zemvercn1(void* buffer)
{
    // Source comes first, unlike memcpy; the buffer must hold VERSION_RECORD_BYTES.
    engCopyBytes(&kVarnixVersionRecord, buffer, VERSION_RECORD_BYTES);
    return 0;
}
