// Task objects: one per thread, made on the thread's first request (or by the thread
// service before a thread's entry), with waits, handler registration and the jump.
#include <atomic>
#include <csetjmp>
#include <mutex>
#include <new>
#include <vector>

#include "minihost/internal.h"

namespace mh {
namespace {

// Gives each thread a task object whose function pointers lead back to the functions here. A
// thread started by the host is bracketed by beginThreadTask and endThreadTask; other threads get
// a task on their first kernelCurrentTask call, and t_adopted ends it at thread exit. Both paths
// finish in finishTask, which runs the exit handlers and deletes the task. Handlers sit in two
// lists per task, guarded by its lock, and are named by ids from one shared counter, while faults
// reach the exception handlers through dispatchTaskFault.
struct Registration {
    uint64_t id;
    void* handler;
    void* context;
};

struct HostTask {
    TaskObject ops;  // first: the engine sees a TaskObject
    std::mutex lock;
    std::vector<Registration> exceptionHandlers;
    std::vector<Registration> exitHandlers;
};

HostTask* self(TaskObject* task) { return reinterpret_cast<HostTask*>(task); }

// Tasks and registrations draw from the same counter. It starts at 1, so a handle made from an id
// is not null, which registerIn returns for a missing handler.
std::atomic<uint64_t> g_nextId{1};

thread_local HostTask* t_task = nullptr;
thread_local bool t_dispatching = false;  // exception handlers are being called on this thread

void* handleOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

void* registerIn(HostTask* task, std::vector<Registration> HostTask::*list, void* handler, void* context)
{
    if (!handler) return nullptr;
    const uint64_t id = g_nextId.fetch_add(1);
    std::lock_guard<std::mutex> guard(task->lock);
    (task->*list).push_back(Registration{id, handler, context});
    return handleOf(id);
}

Status unregisterIn(HostTask* task, std::vector<Registration> HostTask::*list, void* handle)
{
    std::lock_guard<std::mutex> guard(task->lock);
    auto& regs = task->*list;
    for (auto it = regs.begin(); it != regs.end(); ++it) {
        if (handleOf(it->id) == handle) {
            regs.erase(it);
            return 0;
        }
    }
    return HOST_BAD_ARGUMENT;
}

// Releasing frees nothing: a thread's task is deleted by finishTask, and the main task stays for
// the life of the process.
Status taskRelease(TaskObject*) { return 0; }

Status taskUnregisterHandler(TaskObject* task, void* handle)
{
    return unregisterIn(self(task), &HostTask::exceptionHandlers, handle);
}

void* taskRegisterExceptionHandler(TaskObject* task, TaskExceptionHandler handler, void* context, uint64_t)
{
    return registerIn(self(task), &HostTask::exceptionHandlers, reinterpret_cast<void*>(handler), context);
}

Status taskUnregisterExitHandler(TaskObject* task, void* handle)
{
    return unregisterIn(self(task), &HostTask::exitHandlers, handle);
}

void* taskRegisterExitHandler(TaskObject* task, TaskExitHandler handler, void* context, uint64_t)
{
    return registerIn(self(task), &HostTask::exitHandlers, reinterpret_cast<void*>(handler), context);
}

Status taskLongJump(TaskObject* task, void* jumpBuffer)
{
    if (!jumpBuffer || !task || (self(task) != t_task && task != mainTask())) return HOST_BAD_ARGUMENT;
    // A jump out of an exception handler would skip the reset at the end of dispatchTaskFault and
    // leave t_dispatching set on this thread.
    if (t_dispatching) return HOST_NOT_AVAILABLE;
    // Does not return here: the matching setjmp returns again, with 1.
    std::longjmp(*static_cast<TaskJumpBuffer*>(jumpBuffer), 1);
}

Status taskWaitForObjects(TaskObject*, int64_t count, void** objects, uint64_t* index, uint8_t waitAll,
                          int32_t milliseconds)
{
    return waitForEvents(count, objects, index, waitAll, milliseconds);
}

uint32_t currentMode() { return prefixMode() ? 0u : 1u; }

void fillTask(HostTask* task)
{
    task->ops = TaskObject{};
    task->ops.release = taskRelease;
    task->ops.mode = currentMode();
    task->ops.id = g_nextId.fetch_add(1);
    task->ops.unregisterHandler = taskUnregisterHandler;
    task->ops.registerExceptionHandler = taskRegisterExceptionHandler;
    task->ops.longJump = taskLongJump;
    task->ops.waitForObjects = taskWaitForObjects;
    task->ops.unregisterExitHandler = taskUnregisterExitHandler;
    task->ops.registerExitHandler = taskRegisterExitHandler;
}

HostTask* makeThreadTask()
{
    auto* task = new (std::nothrow) HostTask;
    if (!task) return nullptr;
    fillTask(task);
    noteCreated(ObjectKind::Task);
    return task;
}

// Runs the exit handlers, last registered first; a handler may take back others.
void runExitHandlers(HostTask* task)
{
    for (;;) {
        Registration reg{};
        {
            std::lock_guard<std::mutex> guard(task->lock);
            if (task->exitHandlers.empty()) return;
            // Copied and removed under the lock, then called without it, so a handler can register
            // or unregister on this task without deadlock. One registered meanwhile runs next.
            reg = task->exitHandlers.back();
            task->exitHandlers.pop_back();
        }
        reinterpret_cast<TaskExitHandler>(reg.handler)(&task->ops, reg.context);
    }
}

void finishTask()
{
    HostTask* task = t_task;
    if (!task) return;
    runExitHandlers(task);
    // Cleared only after the handlers have run, so a handler that asks for the current task still
    // gets this one.
    t_task = nullptr;
    delete task;
    noteReleased(ObjectKind::Task);
}

// A thread that the host did not start ends its task when the thread ends.
struct AdoptedTask {
    bool armed = false;
    ~AdoptedTask()
    {
        if (armed) finishTask();
    }
};
thread_local AdoptedTask t_adopted;

}  // namespace

TaskObject* mainTask()
{
    static HostTask* task = [] {
        auto* t = new HostTask;  // lives as long as the process
        fillTask(t);
        return t;
    }();
    return &task->ops;
}

TaskObject* kernelCurrentTask(KernelOps*)
{
    if (!t_task) {
        t_task = makeThreadTask();
        if (!t_task) return nullptr;
        // Using t_adopted here also makes its destructor run at thread exit, where the armed flag
        // leads to finishTask.
        t_adopted.armed = true;
    }
    t_task->ops.mode = currentMode();
    return &t_task->ops;
}

// Must come before anything on the thread asks for its task, since it overwrites t_task. If
// allocation fails, a later kernelCurrentTask tries again.
void beginThreadTask() { t_task = makeThreadTask(); }

void dispatchTaskFault(uint32_t code)
{
    HostTask* task = t_task;
    if (!task) return;
    // Holds ids rather than registrations, so that each handler is looked up again just before its
    // call. With ids 5, 7, 8 the order is 8, 7, 5; if 8 unregisters 7, the lookup leaves
    // reg.handler null and 7 is skipped. Handlers added during the dispatch are not called.
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        for (const Registration& reg : task->exceptionHandlers) ids.push_back(reg.id);
    }
    t_dispatching = true;
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        Registration reg{};
        {
            std::lock_guard<std::mutex> guard(task->lock);
            for (const Registration& r : task->exceptionHandlers)
                if (r.id == *id) reg = r;
        }
        if (reg.handler) reinterpret_cast<TaskExceptionHandler>(reg.handler)(&task->ops, reg.context, code);
    }
    t_dispatching = false;
}

void endThreadTask() { finishTask(); }

}  // namespace mh
