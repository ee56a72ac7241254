// Threads: each waits for its start event, runs its entry with a task of its own,
// runs the task's exit handlers and posts its exit event with the entry's result.
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "minihost/internal.h"

namespace mh {
namespace {

enum class Phase { Waiting, Running, Finished };

struct HostThread {
    Thread ops;  // first: the engine sees a Thread
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    Event* startEvent = nullptr;
    Event* exitEvent = nullptr;
    std::string name;
    std::thread worker;
    void* startObjects[1] = {nullptr};
    EventWaiter* startWaiter = nullptr;  // the thread's waiter while it waits for its start
    // Guarded by waitLock().
    Phase phase = Phase::Waiting;
    bool stopRequested = false;
    bool released = false;
    uint32_t result = 0;
    std::shared_ptr<bool> ended;  // set once the entry returned, when released while running
};

// Threads released while they still ran. Each is joined once it has ended (at the next
// release, or when the program ends): a process whose threads are still ending as it
// exits can fault in whatever inspects its threads at exit (a leak checker, say). A
// thread that has not ended some seconds after the program's end is left detached.
class ReleasedThreads {
public:
    ReleasedThreads() { (void)waitLock(); }  // the lock outlives the list
    ~ReleasedThreads() { joinAll(); }

    // Keeps `worker`, whose thread sets `*ended` under waitLock() as it ends; returns the
    // kept threads that have ended, for the caller to join once it lets the lock go. The
    // caller holds waitLock().
    std::vector<std::thread> keep(std::thread worker, std::shared_ptr<bool> ended)
    {
        std::vector<std::thread> done;
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (!*it->ended) {
                ++it;
                continue;
            }
            done.push_back(std::move(it->worker));
            it = kept_.erase(it);
        }
        kept_.push_back({std::move(worker), std::move(ended)});
        return done;
    }

private:
    static constexpr auto kExitWait = std::chrono::seconds(10);
    static constexpr auto kExitPollStep = std::chrono::milliseconds(5);

    struct Kept {
        std::thread worker;
        std::shared_ptr<bool> ended;
    };

    void joinAll()
    {
        const auto until = std::chrono::steady_clock::now() + kExitWait;
        std::vector<Kept> kept;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(waitLock());
                const bool allEnded = std::all_of(kept_.begin(), kept_.end(), [](const Kept& k) { return *k.ended; });
                if (allEnded || std::chrono::steady_clock::now() >= until) {
                    kept.swap(kept_);
                    for (Kept& k : kept)
                        if (!*k.ended) k.worker.detach();
                    break;
                }
            }
            std::this_thread::sleep_for(kExitPollStep);
        }
        for (Kept& k : kept)
            if (k.worker.joinable()) k.worker.join();
    }

    std::vector<Kept> kept_;  // guarded by waitLock()
};

ReleasedThreads& releasedThreads()
{
    static ReleasedThreads threads;
    return threads;
}

HostThread* self(Thread* thread) { return reinterpret_cast<HostThread*>(thread); }

void destroyThread(HostThread* t)
{
    delete t;
    noteReleased(ObjectKind::Thread);
}

// The entry's result; a fault that escapes it goes to the task's exception handlers.
uint32_t runEntry(HostThread* t)
{
    try {
        return t->entry(t->argument);
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: let the unwinding go on
    } catch (const TaskFault& fault) {
        dispatchTaskFault(fault.code);
        return fault.code;
    } catch (...) {
        dispatchTaskFault(TASK_FAULT_UNHANDLED);
        return TASK_FAULT_UNHANDLED;
    }
}

void runThread(HostThread* t)
{
    if (!t->name.empty()) pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    beginThreadTask();
    bool start = false;
    {
        std::unique_lock<std::mutex> lock(waitLock());
        auto ready = [t] { return t->stopRequested || !t->startEvent || eventSignalledLocked(t->startEvent); };
        if (!ready()) {
            // Woken by a post of the start event, or by a stop.
            EventWaiter& waiter = threadWaiter();
            const WaiterRegistration registration(waiter, t->startObjects, t->startEvent ? 1 : 0, &t->startWaiter);
            waiter.wake.wait(lock, ready);
        }
        start = !t->stopRequested;
        if (start) t->phase = Phase::Running;
    }
    const uint32_t result = start ? runEntry(t) : 0;
    endThreadTask();

    bool selfDelete = false;
    {
        std::lock_guard<std::mutex> guard(waitLock());
        t->result = result;
        t->phase = Phase::Finished;
        if (t->exitEvent) postEventLocked(t->exitEvent, result);
        selfDelete = t->released;
        if (t->ended) *t->ended = true;
    }
    if (selfDelete) destroyThread(t);  // released while running: detached, nobody joins it
}

Status threadStop(Thread* thread, uint64_t, uint64_t)
{
    HostThread* t = self(thread);
    {
        std::lock_guard<std::mutex> guard(waitLock());
        if (t->phase == Phase::Finished) {
            if (t->exitEvent) postEventLocked(t->exitEvent, t->result);
        } else {
            t->stopRequested = true;
            if (t->startWaiter) t->startWaiter->wake.notify_one();  // a thread still waiting for its start ends
        }
    }
    return 0;
}

Status threadRelease(Thread* thread)
{
    HostThread* t = self(thread);
    bool finished = false;
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(waitLock());
        t->released = true;
        finished = t->phase == Phase::Finished;
        if (!finished) {
            // The thread frees itself when it ends; it is joined afterwards.
            t->ended = std::make_shared<bool>(false);
            ended = releasedThreads().keep(std::move(t->worker), t->ended);
        }
    }
    for (std::thread& worker : ended) worker.join();
    if (finished) {
        t->worker.join();
        destroyThread(t);
    }
    return 0;
}

}  // namespace

Thread* kernelCreateThread(KernelOps*, const ThreadSpec* spec, uint64_t, const char* name)
{
    if (!spec || !spec->entry) return nullptr;
    if (injectedCreationFailure(ObjectKind::Thread)) return nullptr;
    auto* t = new (std::nothrow) HostThread;
    if (!t) return nullptr;
    t->ops = Thread{};
    t->ops.release = threadRelease;
    t->ops.stop = threadStop;
    t->entry = spec->entry;
    t->argument = spec->argument;
    t->startEvent = spec->startEvent;
    t->startObjects[0] = spec->startEvent;
    t->exitEvent = spec->exitEvent;
    if (name) t->name = name;
    noteCreated(ObjectKind::Thread);
    try {
        t->worker = std::thread(runThread, t);
    } catch (const std::system_error&) {
        destroyThread(t);
        return nullptr;
    }
    return &t->ops;
}

}  // namespace mh
