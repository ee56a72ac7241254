// Events: manual-reset, carrying a 32-bit value, and the waits on several of them.
#include <pthread.h>

#include <chrono>
#include <new>
#include <thread>

#include "minihost/internal.h"

namespace mh {
namespace {

struct HostEvent {
    Event ops;  // first: the engine sees an Event
    bool signalled = false;  // guarded by waitLock()
    uint32_t value = 0;
};

HostEvent* self(Event* event) { return reinterpret_cast<HostEvent*>(event); }

Status eventRelease(Event* event)
{
    delete self(event);
    noteReleased(ObjectKind::Event);
    return 0;
}

Status eventReset(Event* event)
{
    std::lock_guard<std::mutex> guard(waitLock());
    self(event)->signalled = false;
    return 0;
}

uint8_t eventTake(Event* event, uint32_t* value, void*)
{
    std::lock_guard<std::mutex> guard(waitLock());
    const HostEvent* e = self(event);
    if (!e->signalled) return 0;
    if (value) *value = e->value;
    return 1;
}

// The index (from 1) that ends a wait now, or 0 while it must go on.
uint64_t readyIndex(int64_t count, void** objects, bool waitAll)
{
    for (int64_t i = 0; i < count; ++i) {
        const bool signalled = self(static_cast<Event*>(objects[i]))->signalled;
        if (waitAll && !signalled) return 0;
        if (!waitAll && signalled) return static_cast<uint64_t>(i) + 1;
    }
    return waitAll ? 1 : 0;
}

bool waiterNames(const EventWaiter* waiter, const Event* event)
{
    for (int64_t i = 0; i < waiter->count; ++i)
        if (waiter->objects[i] == event) return true;
    return false;
}

// The blocked waiters, most recent first; guarded by waitLock(). Never destroyed, like
// the lock.
EventWaiter*& waiters()
{
    static EventWaiter** head = new EventWaiter*(nullptr);
    return *head;
}

// Waiters a post wakes after it has let the lock go; any further ones it wakes at once.
constexpr int kWakesAfterUnlock = 16;

// Signals the event under the lock and wakes its waiters: at once, or, up to `room` of
// them, handed back in `later` for the caller to wake once it has let the lock go (with
// wakeLater). Returns how many it handed back.
int signalLocked(Event* event, uint32_t value, EventWaiter** later, int room)
{
    HostEvent* e = self(event);
    e->signalled = true;
    e->value = value;
    int count = 0;
    for (EventWaiter* w = waiters(); w; w = w->next) {
        if (!waiterNames(w, event)) continue;
        if (count == room) {
            w->wake.notify_one();
            continue;
        }
        w->wakesUnderWay.fetch_add(1, std::memory_order_relaxed);
        later[count++] = w;
    }
    return count;
}

// The waiters are the threads' own, which wait in their destructor for the wakes under
// way, so they outlive these.
void wakeLater(EventWaiter* const* later, int count)
{
    for (int i = 0; i < count; ++i) {
        later[i]->wake.notify_one();
        later[i]->wakesUnderWay.fetch_sub(1, std::memory_order_release);
    }
}

// A post wakes its waiters once it has let the lock go: a waiter woken under the lock
// would find it held and block a second time.
Status eventPost(Event* event, uint32_t value)
{
    EventWaiter* later[kWakesAfterUnlock];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(waitLock());
        count = signalLocked(event, value, later, kWakesAfterUnlock);
    }
    wakeLater(later, count);
    return 0;
}

}  // namespace

// The lock lives as long as the process: threads an instance did not stop may still
// wait on it while static objects are destroyed at exit.
//
// Adaptive: held for a few instructions at a time, the lock is worth a brief spin
// (bounded by the C library) before a thread that finds it taken blocks on it. The
// waiters block on std::condition_variable, which takes a std::mutex, so the lock stays
// one and its pthread mutex is made again as adaptive before first use. That relies on
// the GNU C library, where std::mutex is a plain pthread_mutex_t used only through its
// native handle, a mutex of any type works with condition variables, and this one is
// never destroyed; elsewhere the lock stays an ordinary std::mutex.
std::mutex& waitLock()
{
    static std::mutex* lock = [] {
        auto* m = new std::mutex;
#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(m->native_handle(), &attributes);
        pthread_mutexattr_destroy(&attributes);
#endif
        return m;
    }();
    return *lock;
}

WaiterRegistration::WaiterRegistration(EventWaiter& waiter, void* const* objects, int64_t count, EventWaiter** published)
    : waiter_(waiter), published_(published)
{
    waiter.objects = objects;
    waiter.count = count;
    waiter.next = waiters();
    waiters() = &waiter;
    if (published_) *published_ = &waiter;
}

WaiterRegistration::~WaiterRegistration()
{
    if (published_) *published_ = nullptr;
    for (EventWaiter** link = &waiters(); *link; link = &(*link)->next) {
        if (*link == &waiter_) {
            *link = waiter_.next;
            break;
        }
    }
    waiter_.next = nullptr;
}

int64_t blockedWaiters()
{
    std::lock_guard<std::mutex> guard(waitLock());
    int64_t count = 0;
    for (const EventWaiter* w = waiters(); w; w = w->next) ++count;
    return count;
}

EventWaiter::~EventWaiter()
{
    while (wakesUnderWay.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

EventWaiter& threadWaiter()
{
    thread_local EventWaiter waiter;
    return waiter;
}

bool eventSignalledLocked(Event* event) { return self(event)->signalled; }

// The waiters are woken while the caller holds the lock (the posts of the thread
// service, which are rare).
void postEventLocked(Event* event, uint32_t value) { signalLocked(event, value, nullptr, 0); }

Status waitForEvents(int64_t count, void** objects, uint64_t* index, uint8_t waitAll, int32_t milliseconds)
{
    if (index) *index = WAIT_TIMED_OUT;
    if (!index || !objects || count < 1 || (milliseconds < 0 && milliseconds != WAIT_FOREVER))
        return HOST_BAD_ARGUMENT;
    for (int64_t i = 0; i < count; ++i)
        if (!objects[i]) return HOST_BAD_ARGUMENT;

    uint64_t found = 0;
    auto ready = [&] {
        found = readyIndex(count, objects, waitAll != 0);
        return found != 0;
    };
    std::unique_lock<std::mutex> lock(waitLock());
    if (ready() || milliseconds == 0) {
        *index = found;
        return 0;
    }
    EventWaiter& waiter = threadWaiter();
    const WaiterRegistration registration(waiter, objects, count);
    if (milliseconds == WAIT_FOREVER) {
        waiter.wake.wait(lock, ready);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        waiter.wake.wait_until(lock, deadline, ready);
    }
    *index = found;
    return 0;
}

Event* kernelCreateEvent(KernelOps*, const void*, Journal*, uint64_t)
{
    if (injectedCreationFailure(ObjectKind::Event)) return nullptr;
    auto* e = new (std::nothrow) HostEvent;
    if (!e) return nullptr;
    e->ops = Event{};
    e->ops.release = eventRelease;
    e->ops.reset = eventReset;
    e->ops.post = eventPost;
    e->ops.take = eventTake;
    noteCreated(ObjectKind::Event);
    return &e->ops;
}

}  // namespace mh
