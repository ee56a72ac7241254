// The kernel table handed to the engine and the catalog.
#include "minihost/internal.h"

namespace mh {

// Builds one table at the first call and returns its address each time, so everyone shares the
// same services. Slots that are not assigned stay zero. The default journal is filled in by a
// second one-time initializer, which also finishes before any caller gets the table.
KernelOps* kernel()
{
    static KernelOps table = [] {
        KernelOps k{};
        k.createEvent = kernelCreateEvent;
        k.openJournal = kernelOpenJournal;
        k.createPool = kernelCreatePool;
        k.loadExtension = kernelLoadExtension;
        k.createThread = kernelCreateThread;
        k.currentTask = kernelCurrentTask;
        k.nameValueExists = kernelNameValueExists;
        k.zemNameValueGet = kernelNameValueGet;
        k.zemNameValueSet = kernelNameValueSet;
        k.localeService = localeService();
        k.querySystem = kernelQuerySystem;
        k.sessionCodec = sessionCodec();
        k.mainTask = mainTask();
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
