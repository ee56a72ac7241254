// The keyed stores of "pemmox" and the "lumetra" timer, used as the engine's timing
// log uses them: entries of 32 bytes found again by a 32-bit key, the store emptied
// under its lock before release, and a clock the test sets.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/keyed_store.h"
#include "host/timer.h"
#include "tests/minihost/host_services.h"

namespace {

using hosttest::loadSibling;
using KeyedStores = hosttest::HostServices;
using Timer = hosttest::HostServices;

// The timing log's entry: 16 bytes for the store, the row's address, the key.
struct LogEntry {
    // Written by the store itself. Entries stay in the caller's memory and the store holds their
    // addresses, so they must not move or go away while it is in use; the tests size their vectors
    // before the first insert.
    uint8_t link[16];
    void* row;
    uint32_t key;
    uint32_t pad;
};
// 24 is the key offset the tests pass in their specs, so a change of layout must fail here instead
// of making the store read the wrong bytes.
static_assert(sizeof(LogEntry) == 32 && offsetof(LogEntry, key) == 24);

struct Pemmox {
    KeyedStoreServiceOps* service = reinterpret_cast<KeyedStoreServiceOps*>(loadSibling(u"pemmox"));
    // Runs at the end of the test body, after the store's own release and before the fixture
    // counts live objects.
    ~Pemmox() { service->release(service); }
    KeyedStore* create(KeyedStoreSpec spec) { return service->createKeyedStore(service, &spec, nullptr, 0); }
};

void* find(KeyedStore* store, uint32_t key) { return store->find(&store->index, &key); }

TEST_F(KeyedStores, EntriesAreFoundByKeyWhileTheIndexGrows)
{
    Pemmox pemmox;
    KeyedStore* store = pemmox.create({KEYED_STORE_KEY_U32, 24, 1, 0});  // two slots to start with
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(find(store, 5), nullptr);
    // Far more than the slots it starts with, so the index has to grow many times while earlier
    // entries stay findable.
    constexpr uint32_t N = 3000;
    std::vector<LogEntry> entries(N);
    std::vector<int> rows(N);
    for (uint32_t i = 0; i < N; ++i) {
        entries[i].row = &rows[i];
        // The keys must be distinct, since duplicates are refused. Multiples of 3 add i itself,
        // the others 977 * i, which is never a multiple of 3: i = 3 adds 3, i = 4 adds 3908.
        entries[i].key = 0x82BFC889u + i * (i % 3 == 0 ? 1u : 977u);  // sequential and scattered keys
        entries[i].pad = 0xABCD;
        ASSERT_EQ(store->insert(&store->index, &entries[i]), 0u) << i;
    }
    EXPECT_NE(store->index, nullptr);
    for (uint32_t i = 0; i < N; ++i) {
        ASSERT_EQ(find(store, entries[i].key), &entries[i]) << i;
        EXPECT_EQ(entries[i].row, &rows[i]);  // the store touches only its 16 bytes
        EXPECT_EQ(entries[i].pad, 0xABCDu);
    }
    EXPECT_EQ(find(store, 1), nullptr);

    LogEntry twin{};
    twin.key = entries[7].key;
    // A second entry with a key already present is refused, and the first one stays in place.
    EXPECT_EQ(store->insert(&store->index, &twin), HOST_BAD_ARGUMENT);
    EXPECT_EQ(find(store, twin.key), &entries[7]);
    EXPECT_EQ(store->insert(&store->index, nullptr), HOST_BAD_ARGUMENT);
    store->release(store);
}

TEST_F(KeyedStores, EmptiedUnderItsLockTheWayTheEngineReleasesIt)
{
    Pemmox pemmox;
    KeyedStore* store = pemmox.create({KEYED_STORE_KEY_U32, 24, 9, 1});
    LogEntry a{}, b{};
    a.key = 11;
    b.key = 12;
    store->insert(&store->index, &a);
    store->insert(&store->index, &b);

    KeyedStoreLock* lock = store->lock;
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->lock(lock, 1, 1), 0u);
    Status tried = 0;
    std::thread other([&] { tried = lock->lock(lock, 1, 0); });  // held elsewhere: refused without waiting
    other.join();
    EXPECT_EQ(tried, HOST_NOT_AVAILABLE);
    // Clearing this one pointer empties the store. The entries are the caller's, so there is
    // nothing to free, and the lock is held so that no other thread is working on the index.
    store->index = nullptr;
    EXPECT_EQ(lock->unlock(lock), 0u);
    EXPECT_EQ(find(store, 11), nullptr);  // the store forgot its entries
    // The link bytes of a still hold what the first insert left, so an insert cannot count on
    // finding them zeroed.
    EXPECT_EQ(store->insert(&store->index, &a), 0u);  // and is usable again
    EXPECT_EQ(find(store, 11), &a);
    EXPECT_EQ(find(store, 12), nullptr);
    store->release(store);
}

TEST_F(KeyedStores, ThreadSafeStoreTakesInsertsAndFindsFromSeveralThreads)
{
    Pemmox pemmox;
    KeyedStore* store = pemmox.create({KEYED_STORE_KEY_U32, 24, 0, 1});
    constexpr int THREADS = 4;
    constexpr uint32_t PER_THREAD = 2000;
    std::vector<LogEntry> entries(THREADS * PER_THREAD);
    std::vector<std::thread> threads;
    std::vector<int> misses(THREADS, 0);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < PER_THREAD; ++i) {
                LogEntry& e = entries[t * PER_THREAD + i];
                // The thread number sits above bit 20 and i stays below 2000, so no two threads
                // share a key: thread 3, i = 5 gives 0x300005.
                e.key = static_cast<uint32_t>(t) << 20 | i;
                store->insert(&store->index, &e);
                // Looked up at once, while other threads may be growing the index. The insert's
                // status is not checked, but a failed one shows here as a miss.
                if (find(store, e.key) != &e) ++misses[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int m : misses) EXPECT_EQ(m, 0);
    for (const LogEntry& e : entries) ASSERT_EQ(find(store, e.key), &e);
    store->release(store);
}

TEST_F(KeyedStores, SpecsItCannotServe)
{
    Pemmox pemmox;
    // Each spec has one value out of range: the key kind, a key offset inside the store's own 16
    // bytes, and a third value of 25.
    const KeyedStoreSpec refused[] = {{2, 24, 9, 0}, {KEYED_STORE_KEY_U32, 8, 9, 0}, {KEYED_STORE_KEY_U32, 24, 25, 0}};
    for (const KeyedStoreSpec& spec : refused) EXPECT_EQ(pemmox.create(spec), nullptr);
    EXPECT_EQ(pemmox.service->createKeyedStore(pemmox.service, nullptr, nullptr, 0), nullptr);
    mh::failNthCreation(mh::ObjectKind::KeyedStore, 1);
    // Other tests get a store with each of these values, so the null comes from the armed failure.
    EXPECT_EQ(pemmox.create({KEYED_STORE_KEY_U32, 24, 9, 0}), nullptr);
}

TEST_F(Timer, ReadingsTheTestSetsPassThroughRaw)
{
    auto* timer = reinterpret_cast<TimerOps*>(loadSibling(u"lumetra"));
    ASSERT_NE(timer, nullptr);
    ClockReading reading;
    // Filled with nonzero bytes so that the zeros checked below must come from the timer.
    std::memset(&reading, 0xEE, sizeof reading);
    // Above the largest signed 64-bit value and far beyond a second, so a signed conversion or a
    // carry into the seconds would change it.
    const uint64_t big = (uint64_t{1} << 63) + 12345;
    mh::setTimerReading(1000, big);
    EXPECT_EQ(timer->readClock(timer, &reading), 0u);
    EXPECT_EQ(reading.seconds, 1000u);
    EXPECT_EQ(reading.microseconds, big);
    for (uint8_t b : reading.reserved16) ASSERT_EQ(b, 0);
    mh::setTimerReading(1001, 250000);
    timer->readClock(timer, &reading);
    EXPECT_EQ(reading.seconds, 1001u);
    EXPECT_EQ(reading.microseconds, 250000u);
    mh::useRealTimerClock();
    EXPECT_EQ(timer->readClock(timer, nullptr), HOST_BAD_ARGUMENT);
    timer->header.release(&timer->header);
}

TEST_F(Timer, RealClockMovesForwardInMicroseconds)
{
    auto* timer = reinterpret_cast<TimerOps*>(loadSibling(u"lumetra"));
    // Does not rely on an earlier test having dropped its set reading.
    mh::useRealTimerClock();
    auto seconds = [timer] {
        ClockReading r{};
        timer->readClock(timer, &r);
        EXPECT_LT(r.microseconds, 1000000u);
        return static_cast<double>(r.seconds) + static_cast<double>(r.microseconds) * 1e-6;
    };
    const double t0 = seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(seconds() - t0, 0.004);
    // Ends with destroy where the other test uses release; the fixture's count must balance either
    // way.
    timer->header.destroy(&timer->header);
}

}  // namespace
