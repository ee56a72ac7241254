// Pieces of the host shared between its source files.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/keyed_store.h"
#include "host/kernel.h"
#include "host/optimizer.h"
#include "host/record_store.h"
#include "host/table_service.h"
#include "host/timer.h"
#include "minihost/minihost.h"

namespace mh {

bool injectedAllocationFailure();
bool injectedCreationFailure(ObjectKind kind);

// Kernel slots implemented in their own files.
Pool* kernelCreatePool(KernelOps* kernel, const PoolSpec* spec, Journal* parent, const char* name);
Journal* kernelOpenJournal(KernelOps* kernel, const JournalSpec* spec, Journal* parent, const char* name);
Status kernelNameValueGet(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t type, void* value,
                          uint64_t* size);
Status kernelNameValueSet(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t one, int32_t type,
                          const void* value, int64_t size, uint64_t, uint64_t);
uint8_t kernelNameValueExists(KernelOps* kernel, const char16_t* key, int64_t keyLength);
Status kernelQuerySystem(int32_t kind, void* out, uint32_t flags);
Status kernelFormatLocalized(KernelOps* kernel, const LocaleContext* context, const char16_t* format,
                             int64_t formatLength, char16_t* out, int64_t capacity, int64_t* outLength, uint64_t,
                             va_list args);
Event* kernelCreateEvent(KernelOps* kernel, const void* zeroSpec32, Journal* parent, uint64_t zero);
Thread* kernelCreateThread(KernelOps* kernel, const ThreadSpec* spec, uint64_t zero, const char* name);
TaskObject* kernelCurrentTask(KernelOps* kernel);
ExtensionHeader* kernelLoadExtension(KernelOps* kernel, const char16_t* name, int64_t length, Journal* parent);
LocaleService* localeService();
SessionCodec* sessionCodec();
Journal* defaultJournal();
TaskObject* mainTask();

// The host's text of a random-number message (group 0x8C7FE800), or null.
const char16_t* rngMessageText(Status status);

// Events and threads share one lock and one condition: a post wakes every waiter,
// which then looks again at what it waits for.
std::mutex& waitLock();
std::condition_variable& waitSignal();
bool eventSignalledLocked(Event* event);            // the caller holds waitLock()
void postEventLocked(Event* event, uint32_t value);  // the caller holds waitLock() and notifies after unlocking
Status waitForEvents(int64_t count, void** objects, uint64_t* index, uint8_t waitAll, int32_t milliseconds);

// The task of a thread made by createThread: made before the thread waits for its
// start, handed the faults that escape its entry, ended (exit handlers run) after it.
void beginThreadTask();
void dispatchTaskFault(uint32_t code);
void endThreadTask();

// The sibling extensions' operations that their objects carry.
RecordStore* recordStoreCreate(ExtensionHeader* extension, uint64_t zero);
Status timerReadClock(TimerOps* timer, ClockReading* reading);
KeyedStore* keyedStoreCreate(KeyedStoreServiceOps* service, const KeyedStoreSpec* spec, Journal* parent,
                             uint64_t zero);
TableSet* tableSetCreate(ExtensionHeader* service, const TableSetSpec* spec, Journal* journal);
Optimizer* optimizerCreate(OptimizerLibraryOps* library, uint64_t zero);

}  // namespace mh
