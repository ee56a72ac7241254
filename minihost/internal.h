// Pieces of the kernel services shared between their source files (the products
// below read minihost.h only).
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "host/keyed_store.h"
#include "host/kernel.h"
#include "host/optimizer.h"
#include "host/posterior_statistics.h"
#include "host/record_store.h"
#include "host/table_service.h"
#include "host/timer.h"
#include "minihost/minihost.h"

namespace mh {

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

// Events and threads share one lock. A thread that blocks registers its waiter with
// the events it waits for; a post wakes only the waiters that name its event, which then
// look again at what they wait for. Waking one thread per post, not every blocked
// thread, keeps the start and end of a pass from growing with the blocked threads.
struct EventWaiter {
    std::condition_variable wake;
    void* const* objects = nullptr;  // the events whose posts wake this waiter
    int64_t count = 0;
    EventWaiter* next = nullptr;  // guarded by waitLock()
    // Posts that found this waiter and wake it after they have let the lock go: such a
    // wake may reach the thread's next wait, which then looks again and waits on.
    std::atomic<int32_t> wakesUnderWay{0};
    ~EventWaiter();  // waits for the wakes under way
};
std::mutex& waitLock();
// The calling thread's waiter, made at its first wait and kept until the thread ends.
EventWaiter& threadWaiter();
// Registers a waiter with the events it names for as long as it lives; made and
// destroyed with waitLock() held (declared after the lock's unique_lock). A wait that
// unwinds, as when its thread is cancelled inside it, so takes its waiter off the list
// before the thread's waiter is destroyed. `published`, when given, points at the
// waiter meanwhile, for others to wake it.
class WaiterRegistration {
public:
    WaiterRegistration(EventWaiter& waiter, void* const* objects, int64_t count, EventWaiter** published = nullptr);
    ~WaiterRegistration();
    WaiterRegistration(const WaiterRegistration&) = delete;
    WaiterRegistration& operator=(const WaiterRegistration&) = delete;

private:
    EventWaiter& waiter_;
    EventWaiter** published_;
};
// The caller holds waitLock() for these.
bool eventSignalledLocked(Event* event);
void postEventLocked(Event* event, uint32_t value);  // wakes the event's waiters at once
Status waitForEvents(int64_t count, void** objects, uint64_t* index, uint8_t waitAll, int32_t milliseconds);

// The task of a thread made by createThread: made before the thread waits for its
// start, handed the faults that escape its entry, ended (exit handlers run) after it.
void beginThreadTask();
void dispatchTaskFault(uint32_t code);
void endThreadTask();

// The kernel services' own sibling extensions: the operations their objects carry.
RecordStore* recordStoreCreate(ExtensionHeader* extension, uint64_t zero);
Status timerReadClock(TimerOps* timer, ClockReading* reading);
KeyedStore* keyedStoreCreate(KeyedStoreServiceOps* service, const KeyedStoreSpec* spec, Journal* parent,
                             uint64_t zero);
TableSet* tableSetCreate(ExtensionHeader* service, const TableSetSpec* spec, Journal* journal);

}  // namespace mh
