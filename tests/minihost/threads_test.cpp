// Threads started by their start event, their exit events, stopping them, the
// handlers of their tasks and the jump back to a jump point, and the whole worker
// protocol of the engine's task engine.
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/minihost/host_services.h"

namespace {

using hosttest::K;
using hosttest::newEvent;
using hosttest::waitFor;
using Threads = hosttest::HostServices;

// Shared by a test and its thread, so it must outlive the thread's entry. The counter is atomic
// because the test may read it while the thread runs; the plain fields are set before the thread
// is created.
struct Gate {
    Event* started = nullptr;  // posted by the entry when set
    Event* release = nullptr;  // the entry waits for it when set
    std::atomic<int> runs{0};
    uint32_t result = 0;
};

// The run is counted before the event is posted, so a test woken by that event finds the count
// already raised. With both events null the entry returns at once.
uint32_t gatedEntry(void* argument)
{
    auto* gate = static_cast<Gate*>(argument);
    ++gate->runs;
    if (gate->started) gate->started->post(gate->started, 0);
    if (gate->release) waitFor({gate->release}, true, WAIT_FOREVER);
    return gate->result;
}

// A null start event lets the entry begin immediately. A null exit event means that the end of the
// thread is not reported.
Thread* startThread(ThreadEntry entry, void* argument, Event* start, Event* exit)
{
    ThreadSpec spec{};
    spec.entry = entry;
    spec.argument = argument;
    spec.startEvent = start;
    spec.exitEvent = exit;
    spec.flags = THREAD_SPEC_FLAGS;
    return K()->createThread(K(), &spec, 0, "varnixThread");
}

// Reads the value posted with the exit event. The start value is one that no test here expects, so
// a take that wrote nothing shows up as a wrong value too.
uint32_t exitValue(Event* exit)
{
    uint32_t value = 0xFFFFFFFF;
    EXPECT_NE(exit->take(exit, &value, nullptr), 0);
    return value;
}

TEST_F(Threads, EntryBeginsWithItsStartEventAndItsReturnSignalsTheExitEvent)
{
    Event* start = newEvent();
    Event* exit = newEvent();
    Gate gate;
    gate.result = 42;
    Thread* thread = startThread(gatedEntry, &gate, start, exit);
    ASSERT_NE(thread, nullptr);
    // In these tests waitFor gives 0 when its time is up and 1 when the one event is signalled. A
    // short limit is enough here, since the event must not come.
    EXPECT_EQ(waitFor({exit}, false, 20), 0u);
    EXPECT_EQ(gate.runs, 0);  // waits for its start event
    start->post(start, 0);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    EXPECT_EQ(gate.runs, 1);
    EXPECT_EQ(exitValue(exit), 42u);

    // Stopping a thread that has ended signals its exit event again.
    exit->reset(exit);
    EXPECT_EQ(thread->stop(thread, 0, 0), 0u);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    EXPECT_EQ(exitValue(exit), 42u);
    thread->release(thread);
    start->release(start);
    exit->release(exit);
}

TEST_F(Threads, StopBeforeStartEndsTheThreadWithoutItsEntry)
{
    Event* start = newEvent();
    Event* exit = newEvent();
    Gate gate;
    // The exit value must be 0 and not this 9, which tells a thread that skipped its entry from
    // one that ran it.
    gate.result = 9;
    Thread* thread = startThread(gatedEntry, &gate, start, exit);
    ASSERT_NE(thread, nullptr);
    thread->stop(thread, 0, 0);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    EXPECT_EQ(exitValue(exit), 0u);
    start->post(start, 0);  // too late: the thread has ended
    // The count of runs is read after the late post, so an entry started by it could still be
    // noticed.
    thread->release(thread);
    EXPECT_EQ(gate.runs, 0);
    start->release(start);
    exit->release(exit);
}

TEST_F(Threads, StopDuringTheEntryTakesEffectWhenItReturns)
{
    Event* exit = newEvent();
    Gate gate;
    gate.started = newEvent();
    gate.release = newEvent();
    gate.result = 5;
    Thread* thread = startThread(gatedEntry, &gate, nullptr, exit);  // no start event: begins at once
    ASSERT_NE(thread, nullptr);
    // Makes sure that the entry is running before stop() is called; otherwise this could turn into
    // the case of a stop before the start.
    waitFor({gate.started}, true, WAIT_FOREVER);
    thread->stop(thread, 0, 0);
    // The stop does not interrupt the entry: there is no exit signal until the gate is opened, and
    // then the value is the entry's own 5.
    EXPECT_EQ(waitFor({exit}, false, 20), 0u);
    gate.release->post(gate.release, 0);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    EXPECT_EQ(exitValue(exit), 5u);
    EXPECT_EQ(gate.runs, 1);
    thread->release(thread);
    gate.started->release(gate.started);
    gate.release->release(gate.release);
    exit->release(exit);
}

TEST_F(Threads, ReleasedWhileRunningTheThreadFreesItselfAtItsEnd)
{
    Event* exit = newEvent();
    Gate gate;
    gate.release = newEvent();
    Thread* thread = startThread(gatedEntry, &gate, nullptr, exit);
    // Counted after the creation, so this number includes the new thread.
    const int64_t threads = mh::liveObjects(mh::ObjectKind::Thread);
    // Gives up the test's hold while the entry is still blocked. The pointer must not be used from
    // here on.
    thread->release(thread);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), threads);  // still running
    gate.release->post(gate.release, 0);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    // The exit event may be seen before the thread object is gone, so the count is polled, up to
    // 1000 times with a pause of one millisecond.
    for (int i = 0; i < 1000 && mh::liveObjects(mh::ObjectKind::Thread) == threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), threads - 1);
    gate.release->release(gate.release);
    exit->release(exit);
}

// A thread released while it runs ends before the program does: the program's end waits
// for it (so that nothing inspecting the threads at exit finds one half gone).
TEST_F(Threads, TheProgramEndsAfterTheThreadsReleasedWhileRunning)
{
    // Static, so that the thread's lambda can use it without a capture and still convert to a
    // plain function pointer.
    static const std::string marker = ::testing::TempDir() + "released_thread_ended";
    std::remove(marker.c_str());
    // In this style the child process runs the test again from the start instead of continuing
    // from a fork, which suits a test that makes threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Thread* thread = startThread(
                [](void*) -> uint32_t {
                    // Long enough for the main thread to reach exit() first. The file then exists
                    // only if the end of the program waited.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    std::ofstream(marker) << "ended";
                    return 0;
                },
                nullptr, nullptr, nullptr);
            if (!thread) std::_Exit(3);
            thread->release(thread);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The file was written in the child process and is read here in the parent. Exit code 0 alone
    // would not show that the thread had finished.
    std::ifstream ended(marker);
    std::string text;
    ended >> text;
    EXPECT_EQ(text, "ended");
    std::remove(marker.c_str());
}

TEST_F(Threads, CreationRefusals)
{
    ThreadSpec spec{};
    EXPECT_EQ(K()->createThread(K(), &spec, 0, "x"), nullptr);  // no entry
    EXPECT_EQ(K()->createThread(K(), nullptr, 0, "x"), nullptr);
    Gate gate;
    // The arguments below would be accepted otherwise, so the null comes from the forced failure,
    // and the entry must not have run.
    mh::failNthCreation(mh::ObjectKind::Thread, 1);
    EXPECT_EQ(startThread(gatedEntry, &gate, nullptr, nullptr), nullptr);
    EXPECT_EQ(gate.runs, 0);
}

// ---------------------------------------------------------------------------
// Faults and handlers.

struct FaultCase {
    int kind;  // 0 TaskFault, 1 a standard exception, 2 an int
    // The exit value expected in each case. It is thrown as such only for kind 0.
    uint32_t code;
};

// The thread writes it and the test reads it after waiting for the exit event, so its fields need
// no atomics. Each case uses a new one, because the handler calls are counted.
struct FaultLog {
    FaultCase thrown{};
    uint32_t seenCode = 0;
    int exceptionCalls = 0;
    int exitCalls = 0;
    int order = 0;  // 1 when the exception handler ran before the exit handler
    Status jumpFromHandler = 0;
    std::jmp_buf buffer;
};

// Records the fault and tries a jump. The buffer was not filled by setjmp, so the test depends on
// the jump being refused, and the status is kept to check the reason.
int32_t onFault(TaskObject* task, void* context, uint32_t code)
{
    auto* log = static_cast<FaultLog*>(context);
    log->seenCode = code;
    ++log->exceptionCalls;
    log->jumpFromHandler = task->longJump(task, &log->buffer);  // refused: the entry's frames are gone
    return 2;
}

int32_t onExit(TaskObject*, void* context)
{
    auto* log = static_cast<FaultLog*>(context);
    ++log->exitCalls;
    // Looks back at the other handler's counter: 1 means that it had already run exactly once when
    // this handler was called.
    log->order = log->exceptionCalls == 1 ? 1 : 0;
    return 0;
}

// Registers both handlers on its own task and then leaves by an exception, without unregistering
// them.
uint32_t faultingEntry(void* argument)
{
    auto* log = static_cast<FaultLog*>(argument);
    TaskObject* task = K()->currentTask(K());
    task->registerExceptionHandler(task, onFault, log, 0);
    task->registerExitHandler(task, onExit, log, 0);
    if (log->thrown.kind == 0) throw TaskFault{log->thrown.code};
    if (log->thrown.kind == 1) throw std::runtime_error("fault");
    throw 17;
}

TEST_F(Threads, FaultEscapingTheEntryGoesToTheHandlersAndEndsTheThread)
{
    // A TaskFault ends the thread with its own code. Other exceptions, standard or not, carry no
    // code and become TASK_FAULT_UNHANDLED.
    const FaultCase cases[] = {{0, 0xC0000091u}, {0, 0xE0000001u}, {1, TASK_FAULT_UNHANDLED}, {2, TASK_FAULT_UNHANDLED}};
    for (const FaultCase& c : cases) {
        Event* exit = newEvent();
        FaultLog log;
        log.thrown = c;
        Thread* thread = startThread(faultingEntry, &log, nullptr, exit);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
        EXPECT_EQ(exitValue(exit), c.code);
        EXPECT_EQ(log.seenCode, c.code);
        EXPECT_EQ(log.exceptionCalls, 1);
        EXPECT_EQ(log.exitCalls, 1);
        EXPECT_EQ(log.order, 1);
        EXPECT_EQ(log.jumpFromHandler, HOST_NOT_AVAILABLE);
        thread->release(thread);
        exit->release(exit);
    }
}

struct JumpLog {
    int resumed = 0;
    Status nullBuffer = 0;
};

// setjmp returns 0 the first time, so the code goes on to the jumps; the second jump brings it
// back here with a nonzero value and the entry returns 1. The variable log is not changed after
// setjmp, so it may still be used after the jump.
uint32_t jumpingEntry(void* argument)
{
    auto* log = static_cast<JumpLog*>(argument);
    TaskObject* task = K()->currentTask(K());
    static thread_local std::jmp_buf buffer;
    if (setjmp(buffer) != 0) {
        ++log->resumed;
        return 1;
    }
    // A null buffer is refused with a status and the call returns, so the valid jump after it can
    // still be made.
    log->nullBuffer = task->longJump(task, nullptr);
    task->longJump(task, &buffer);
    return 0;  // not reached
}

TEST_F(Threads, LongJumpResumesAtTheJumpPointOfTheSameThread)
{
    Event* exit = newEvent();
    JumpLog log;
    Thread* thread = startThread(jumpingEntry, &log, nullptr, exit);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(waitFor({exit}, false, WAIT_FOREVER), 1u);
    // 1 is the value of the branch after the jump; 0 would mean that the jump had returned.
    EXPECT_EQ(exitValue(exit), 1u);
    EXPECT_EQ(log.resumed, 1);
    EXPECT_EQ(log.nullBuffer, HOST_BAD_ARGUMENT);
    thread->release(thread);
    exit->release(exit);
}

// The task passed as the argument decides, not the one the method is taken from. The other thread
// is held at an event, so its task is still alive during the call.
TEST_F(Threads, LongJumpRefusesAnotherThreadsTask)
{
    Event* hold = newEvent();
    Event* ready = newEvent();
    TaskObject* other = nullptr;
    std::thread t([&] {
        other = K()->currentTask(K());
        ready->post(ready, 0);
        waitFor({hold}, true, WAIT_FOREVER);
    });
    // The pointer is written before this event is posted, so it is set once the wait is over.
    waitFor({ready}, true, WAIT_FOREVER);
    std::jmp_buf buffer;
    TaskObject* mine = K()->currentTask(K());
    EXPECT_EQ(mine->longJump(other, &buffer), HOST_BAD_ARGUMENT);
    hold->post(hold, 0);
    t.join();
    hold->release(hold);
    ready->release(ready);
}

// ---------------------------------------------------------------------------
// The engine's worker protocol: four events per worker, a start mailbox posted with
// 0 for each pass and with the stop value to end the thread.

constexpr uint32_t STOP_VALUE = 0x82BFC822u;

// State shared by the main thread and one worker. The events are made once and serve both rounds,
// while the thread is made anew in each.
struct Worker {
    int index = 0;
    Event* done = nullptr;
    Event* mailbox = nullptr;
    Event* threadExited = nullptr;  // posted by the host when the entry has returned
    Event* threadStart = nullptr;   // posted to let a new thread begin
    Thread* thread = nullptr;
    std::atomic<int> passes{0};
    std::atomic<bool> exited{false};
    void* exitHandle = nullptr;
};

// Covers an end that skips the normal return path. On the normal path workerMain removes this
// handler and sets the flag itself.
int32_t workerExit(TaskObject*, void* context)
{
    static_cast<Worker*>(context)->exited = true;
    return 0;
}

uint32_t workerMain(void* argument)
{
    auto* w = static_cast<Worker*>(argument);
    TaskObject* task = K()->currentTask(K());
    w->exitHandle = task->registerExitHandler(task, workerExit, w, 0);
    for (;;) {
        waitFor({w->mailbox}, true, WAIT_FOREVER);
        uint32_t value = 0;
        // A wake without a value is no pass, so the worker goes back to waiting.
        if (!w->mailbox->take(w->mailbox, &value, nullptr)) continue;
        // The reset comes before the answer is posted. Once the main thread has all answers it may
        // post the next pass, and a reset after that would wipe it out and leave the worker
        // waiting.
        w->mailbox->reset(w->mailbox);
        if (value == STOP_VALUE) break;
        const int pass = ++w->passes;
        // The value names worker and pass: worker 2 in pass 3 answers 203.
        w->done->post(w->done, static_cast<uint32_t>(100 * w->index + pass));
    }
    task->unregisterExitHandler(task, w->exitHandle);
    w->exited = true;
    return STOP_VALUE;
}

TEST_F(Threads, WorkerProtocolOfTheTaskEngine)
{
    constexpr int WORKERS = 3;
    Worker workers[WORKERS];
    void* doneEvents[WORKERS];
    for (int j = 0; j < WORKERS; ++j) {
        Worker& w = workers[j];
        w.index = j;
        w.done = newEvent();
        w.mailbox = newEvent();
        w.threadExited = newEvent();
        w.threadStart = newEvent();
        doneEvents[j] = w.done;
    }
    TaskObject* task = K()->currentTask(K());
    for (int round = 0; round < 2; ++round) {  // the threads are made again after a stop
        for (Worker& w : workers) {
            w.thread = startThread(workerMain, &w, w.threadStart, w.threadExited);
            ASSERT_NE(w.thread, nullptr);
            // The new thread is still waiting for its start event, so these can be cleared here
            // without racing its entry.
            w.exited = false;
            w.passes = 0;
            w.threadStart->post(w.threadStart, 0);
        }
        for (int pass = 1; pass <= 3; ++pass) {
            for (Worker& w : workers) w.mailbox->post(w.mailbox, 0);
            int pending = WORKERS;
            uint32_t collected[WORKERS] = {};
            while (pending > 0) {
                uint64_t index = 0;
                ASSERT_EQ(task->waitForObjects(task, WORKERS, doneEvents, &index, 0, 100), 0u);
                // Index 0 means that the time ran out without an answer, so the wait is repeated.
                if (index == 0) continue;
                // Several workers may have answered by the time of one wake, so each done event is
                // looked at and not just the one reported.
                for (int j = 0; j < WORKERS; ++j) {
                    uint32_t value = 0;
                    if (!workers[j].done->take(workers[j].done, &value, nullptr)) continue;
                    // Without the reset the next wait would return at once for an answer already
                    // collected.
                    workers[j].done->reset(workers[j].done);
                    collected[j] = value;
                    --pending;
                }
            }
            for (int j = 0; j < WORKERS; ++j) EXPECT_EQ(collected[j], static_cast<uint32_t>(100 * j + pass));
        }
        // Stopping, in the engine's order.
        for (Worker& w : workers) {
            w.mailbox->post(w.mailbox, STOP_VALUE);
            // The entry must have returned before the worker's events are reset, as it still uses
            // its mailbox until then.
            EXPECT_EQ(waitFor({w.threadExited}, true, WAIT_FOREVER), 1u);
            EXPECT_EQ(exitValue(w.threadExited), STOP_VALUE);
            w.done->reset(w.done);
            w.mailbox->reset(w.mailbox);
            w.threadStart->reset(w.threadStart);
            // Stopping a thread that has ended signals the exit event once more. That signal is
            // awaited and cleared, so the next round does not begin with an old one.
            w.thread->stop(w.thread, 0, 0);
            EXPECT_EQ(waitFor({w.threadExited}, true, WAIT_FOREVER), 1u);
            w.threadExited->reset(w.threadExited);
            w.thread->release(w.thread);
            w.thread = nullptr;
            EXPECT_TRUE(w.exited);
            // The stop value ends the loop before the counter is raised, so three passes and a
            // stop give 3.
            EXPECT_EQ(w.passes, 3);
        }
    }
    // Released after the last round, when no thread is left that could wait for them.
    for (Worker& w : workers)
        for (Event* e : {w.done, w.mailbox, w.threadExited, w.threadStart}) e->release(e);
}

}  // namespace
