// The kernel table handed to the engine and the catalog.
#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {

KernelOps* kernel()
{
    static KernelOps table = [] {
        KernelOps k{};
        k.openJournal = kernelOpenJournal;
        k.createPool = kernelCreatePool;
        k.nameValueExists = kernelNameValueExists;
        k.zemNameValueGet = kernelNameValueGet;
        k.zemNameValueSet = kernelNameValueSet;
        k.localeService = localeService();
        k.querySystem = kernelQuerySystem;
        k.sessionCodec = sessionCodec();
        k.formatLocalized = kernelFormatLocalized;
        return k;
    }();
    static bool journalSet = [] {
        table.defaultJournal = defaultJournal();
        return true;
    }();
    (void)journalSet;
    return &table;
}

}  // namespace mh
