#include <cstring>

#include "catalog/catalog.h"
#include "host/version_record.h"

namespace {
KernelOps* g_kernel = nullptr;
const VersionRecord kVersionRecord = VARNIX_VERSION_RECORD("quessel");
}  // namespace

// The catalog object comes with the message table; until then there is none.
extern "C" ExtensionHeader* quessel(void*, Journal*)
{
    return nullptr;
}

extern "C" uint32_t zemextent(KernelOps* kernel)
{
    g_kernel = kernel;
    return 0;
}

extern "C" uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor)
{
    *major = 7;
    *minor = 1;
    g_kernel = kernel;
    return 0;
}

extern "C" uint32_t zemvercn1(void* buffer)
{
    std::memcpy(buffer, &kVersionRecord, VERSION_RECORD_BYTES);
    return 0;
}
