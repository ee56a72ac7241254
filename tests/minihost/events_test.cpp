// Events, waits on several events and task objects, used the way the engine's task
// engine uses them: across threads, with timeouts and with wait-all.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/minihost/host_services.h"

namespace {

using hosttest::K;
using hosttest::newEvent;
using hosttest::waitFor;
using Events = hosttest::HostServices;
using Tasks = hosttest::HostServices;

TEST_F(Events, PostCarriesValueTakeDoesNotConsumeResetClears)
{
    Event* e = newEvent();
    ASSERT_NE(e, nullptr);
    uint32_t value = 77;
    EXPECT_EQ(e->take(e, &value, nullptr), 0);
    EXPECT_EQ(value, 77u);  // untouched while not signalled
    EXPECT_EQ(e->post(e, 7), 0u);
    EXPECT_NE(e->take(e, &value, nullptr), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_NE(e->take(e, &value, nullptr), 0);  // still signalled: manual reset
    EXPECT_EQ(e->post(e, 0x82BFC822u), 0u);
    EXPECT_NE(e->take(e, &value, nullptr), 0);
    EXPECT_EQ(value, 0x82BFC822u);  // the later post's value
    EXPECT_EQ(e->reset(e), 0u);
    EXPECT_EQ(e->take(e, &value, nullptr), 0);
    e->release(e);
}

TEST_F(Events, WaitThatTimesOutGivesIndexZero)
{
    Event* a = newEvent();
    Event* b = newEvent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitFor({a, b}, false, 20), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(waitFor({a, b}, false, 0), 0u);  // a poll
    a->post(a, 0);
    EXPECT_EQ(waitFor({a, b}, true, 10), 0u);  // wait-all: b is still missing
    a->release(a);
    b->release(b);
}

TEST_F(Events, IndexCountsFromOneAndWaitAllGivesOne)
{
    Event* e[4] = {newEvent(), newEvent(), newEvent(), newEvent()};
    e[2]->post(e[2], 5);
    e[3]->post(e[3], 6);
    EXPECT_EQ(waitFor({e[0], e[1], e[2], e[3]}, false, 0), 3u);  // the first signalled one
    EXPECT_EQ(waitFor({e[3], e[2]}, false, WAIT_FOREVER), 1u);
    e[0]->post(e[0], 0);
    e[1]->post(e[1], 0);
    EXPECT_EQ(waitFor({e[0], e[1], e[2], e[3]}, true, WAIT_FOREVER), 1u);
    EXPECT_EQ(waitFor({e[3], e[3]}, false, 0), 1u);  // an event may appear twice
    for (Event* x : e) x->release(x);
}

TEST_F(Events, PostOnOneThreadWakesWaitersOnOthers)
{
    Event* go = newEvent();
    Event* done[3] = {newEvent(), newEvent(), newEvent()};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([go, d = done[i], i] {
            EXPECT_EQ(waitFor({go}, true, WAIT_FOREVER), 1u);
            uint32_t value = 0;
            EXPECT_NE(go->take(go, &value, nullptr), 0);
            d->post(d, value + static_cast<uint32_t>(i));
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waitFor({done[0], done[1], done[2]}, false, 0), 0u);  // nobody has been let go yet
    go->post(go, 100);
    EXPECT_EQ(waitFor({done[0], done[1], done[2]}, true, WAIT_FOREVER), 1u);
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        EXPECT_NE(done[i]->take(done[i], &value, nullptr), 0);
        EXPECT_EQ(value, 100u + static_cast<uint32_t>(i));
    }
    for (auto& t : waiters) t.join();
    go->release(go);
    for (Event* d : done) d->release(d);
}

TEST_F(Events, EachWaiterLeavesOnItsOwnEventInWhateverOrder)
{
    constexpr int kWaiters = 4;
    Event* own[kWaiters];
    Event* left[kWaiters];
    for (int i = 0; i < kWaiters; ++i) {
        own[i] = newEvent();
        left[i] = newEvent();
    }
    Event* allLeft = newEvent();
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([o = own[i], l = left[i]] {
            EXPECT_EQ(waitFor({o}, true, WAIT_FOREVER), 1u);
            l->post(l, 0);
        });
    // One more waits for every event at once.
    waiters.emplace_back([&own, allLeft] {
        EXPECT_EQ(waitFor({own[0], own[1], own[2], own[3]}, true, WAIT_FOREVER), 1u);
        allLeft->post(allLeft, 0);
    });
    // Released from the middle of the waiters first: each post lets exactly its own
    // waiter go, and the waiter of all of them only after the last.
    for (int i : {2, 0, 3, 1}) {
        EXPECT_EQ(waitFor({allLeft}, false, 0), 0u);
        own[i]->post(own[i], 0);
        EXPECT_EQ(waitFor({left[i]}, true, WAIT_FOREVER), 1u);
    }
    EXPECT_EQ(waitFor({allLeft}, true, WAIT_FOREVER), 1u);
    for (auto& t : waiters) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        own[i]->release(own[i]);
        left[i]->release(left[i]);
    }
    allLeft->release(allLeft);
}

TEST_F(Events, AWaitThatEndedIsNoLongerWokenByItsEvents)
{
    Event* e = newEvent();
    // A wait that timed out on another thread, whose stack is gone: the later posts must
    // not reach it; a new waiter of the same event is woken as usual.
    std::thread([e] { EXPECT_EQ(waitFor({e}, false, 1), 0u); }).join();
    e->post(e, 1);
    e->reset(e);
    std::thread waiter([e] { EXPECT_EQ(waitFor({e}, false, WAIT_FOREVER), 1u); });
    e->post(e, 2);
    waiter.join();
    e->release(e);
}

// A thread cancelled while it waits unwinds out of the wait: its waiter leaves the list
// before the thread ends, so later posts of the event reach no waiter that is gone.
TEST_F(Events, AThreadCancelledInItsWaitLeavesNoWaiterBehind)
{
    Event* e = newEvent();
    ASSERT_EQ(mh::blockedWaiters(), 0);
    std::thread waiter([e] { waitFor({e}, false, WAIT_FOREVER); });
    while (mh::blockedWaiters() == 0) std::this_thread::yield();
    ASSERT_EQ(pthread_cancel(waiter.native_handle()), 0);
    waiter.join();
    EXPECT_EQ(mh::blockedWaiters(), 0);
    e->post(e, 1);
    // The event still wakes a new waiter.
    e->reset(e);
    std::thread next([e] { EXPECT_EQ(waitFor({e}, false, WAIT_FOREVER), 1u); });
    while (mh::blockedWaiters() == 0) std::this_thread::yield();
    e->post(e, 2);
    next.join();
    EXPECT_EQ(mh::blockedWaiters(), 0);
    e->release(e);
}

TEST_F(Events, BadWaitArguments)
{
    Event* e = newEvent();
    TaskObject* task = K()->currentTask(K());
    void* one[1] = {e};
    void* withNull[2] = {e, nullptr};
    struct Case {
        int64_t count;
        void** objects;
        int32_t ms;
    } cases[] = {{0, one, 0}, {-1, one, 0}, {1, nullptr, 0}, {2, withNull, 0}, {1, one, -2}};
    for (const Case& c : cases) {
        uint64_t index = 5;
        EXPECT_EQ(task->waitForObjects(task, c.count, c.objects, &index, 0, c.ms), HOST_BAD_ARGUMENT);
        EXPECT_EQ(index, 0u);
    }
    EXPECT_EQ(task->waitForObjects(task, 1, one, nullptr, 0, 0), HOST_BAD_ARGUMENT);
    e->release(e);
}

TEST_F(Events, InjectedCreationFailure)
{
    mh::failNthCreation(mh::ObjectKind::Event, 2);
    Event* first = newEvent();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(newEvent(), nullptr);
    Event* third = newEvent();
    EXPECT_NE(third, nullptr);
    first->release(first);
    third->release(third);
}

TEST_F(Tasks, OnePerThreadWithIdsAndTheMainTaskApart)
{
    TaskObject* mine = K()->currentTask(K());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(K()->currentTask(K()), mine);
    ASSERT_NE(K()->mainTask, nullptr);
    EXPECT_NE(K()->mainTask, mine);
    EXPECT_NE(mine->id, 0u);
    EXPECT_EQ(mine->mode, 1u);  // outside prefix mode

    std::set<uint64_t> ids{mine->id, K()->mainTask->id};
    std::vector<TaskObject*> others(3);
    std::vector<uint64_t> otherIds(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            others[i] = K()->currentTask(K());
            otherIds[i] = others[i]->id;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(others[i], mine);
        ids.insert(otherIds[i]);
    }
    EXPECT_EQ(ids.size(), 5u);

    mh::setPrefixMode(true);
    EXPECT_EQ(K()->currentTask(K())->mode, 0u);
    mh::setPrefixMode(false);
    EXPECT_EQ(K()->currentTask(K())->mode, 1u);
}

TEST_F(Tasks, MainTaskWaitsOnAnyThread)
{
    Event* e = newEvent();
    std::thread poster([e] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        e->post(e, 3);
    });
    TaskObject* task = K()->mainTask;
    void* objects[1] = {e};
    uint64_t index = 0;
    EXPECT_EQ(task->waitForObjects(task, 1, objects, &index, 1, WAIT_FOREVER), 0u);
    EXPECT_EQ(index, 1u);
    poster.join();
    e->release(e);
}

std::atomic<int> g_exitOrder{0};

int32_t recordExit(TaskObject*, void* context)
{
    *static_cast<int*>(context) = ++g_exitOrder;
    return 0;
}

TEST_F(Tasks, ExitHandlersOfAnyThreadRunWhenItEnds)
{
    int first = 0, second = 0, removed = 0;
    std::thread t([&] {
        TaskObject* task = K()->currentTask(K());
        EXPECT_NE(task->registerExitHandler(task, recordExit, &first, 0), nullptr);
        void* gone = task->registerExitHandler(task, recordExit, &removed, 0);
        EXPECT_NE(task->registerExitHandler(task, recordExit, &second, 0), nullptr);
        EXPECT_EQ(task->unregisterExitHandler(task, gone), 0u);
        EXPECT_EQ(task->unregisterExitHandler(task, gone), HOST_BAD_ARGUMENT);
        EXPECT_EQ(task->registerExitHandler(task, nullptr, nullptr, 0), nullptr);
    });
    t.join();
    EXPECT_EQ(removed, 0);
    EXPECT_GT(first, second);  // last registered runs first
    EXPECT_GT(second, 0);
}

}  // namespace
