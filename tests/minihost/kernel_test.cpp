// The host's kernel services as the engine calls them, through the kernel table.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "minihost/minihost.h"

namespace {

// Drives the host through its tables of function pointers: pools, journals, settings, system
// queries and text conversion. The tests create an object from the kernel or one of its services,
// call it through its own table with itself as the first argument, and release it at the end.
// Settings, the prefix mode and the environment variable outlive a single test, so the tests that
// change them put them back. Buffer sizes are counted in bytes, also for UTF-16 text.
KernelOps* K() { return mh::kernel(); }

TEST(HostPool, ZeroFilledBlocksFreeAndRelease)
{
    // Only the difference from this count is checked, so pools that were already alive do not
    // matter.
    const int64_t live = mh::liveObjects(mh::ObjectKind::Pool);
    PoolSpec spec{POOL_ENGINE, 0, 0, 0};
    Pool* pool = K()->createPool(K(), &spec, nullptr, "WORKPOOL");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), live + 1);
    auto* block = static_cast<uint8_t*>(pool->allocate(pool, 4096, ALLOC_ENGINE));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
    EXPECT_EQ(pool->free(pool, block), 0u);
    int foreign = 0;
    EXPECT_NE(pool->free(pool, &foreign), 0u);  // never frees memory it did not hand out
    for (int i = 0; i < 100; ++i) ASSERT_NE(pool->allocate(pool, 64, ALLOC_ENGINE), nullptr);
    EXPECT_EQ(pool->release(pool), 0u);  // frees the rest with it
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), live);
}

// Four threads allocate and free at once. Every block arrives zero-filled (a block still
// in use elsewhere would carry that thread's marks), the blocks kept stay distinct (each
// keeps the marks of its owner), and every block is freed exactly once: the pool takes
// each back, and refuses a second free of the same block.
TEST(HostPool, ThreadSafePoolUnderConcurrentUse)
{
    constexpr int kThreads = 4, kRounds = 2000;
    constexpr size_t kWords = 4;  // 32-byte blocks
    const int64_t live = mh::liveObjects(mh::ObjectKind::Pool);
    PoolSpec spec{POOL_THREAD_SAFE, 0, 0, 0};
    Pool* pool = K()->createPool(K(), &spec, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);

    struct Outcome {
        std::vector<uint64_t*> kept;
        // dirty counts words, not blocks, so one bad block can add up to four. The threads only
        // count here, and the checks run after the join.
        int missing = 0, dirty = 0, refusedFrees = 0;
    };
    // Sized before the threads start, so the reference each thread takes to its own element stays
    // valid and needs no lock.
    std::vector<Outcome> outcomes(kThreads);
    // The thread number is raised by one so that no mark is zero, which would look like a fresh
    // block: thread 0, round 0 gives 0x100000000, and thread 2, round 5 gives 0x300000005.
    auto mark = [](int t, int i) { return (uint64_t(t + 1) << 32) | uint64_t(i); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Outcome& out = outcomes[size_t(t)];
            for (int i = 0; i < kRounds; ++i) {
                auto* block = static_cast<uint64_t*>(pool->allocate(pool, kWords * 8, ALLOC_ENGINE));
                if (!block) {
                    ++out.missing;
                    continue;
                }
                for (size_t w = 0; w < kWords; ++w) {
                    if (block[w] != 0) ++out.dirty;
                    block[w] = mark(t, i);
                }
                // Odd rounds give back a block full of marks, so a pool that reuses it without
                // clearing it shows up as dirty words in a later round. Even rounds keep theirs,
                // 1000 per thread.
                if (i % 2) {
                    if (pool->free(pool, block) != 0) ++out.refusedFrees;
                } else {
                    out.kept.push_back(block);
                }
            }
        });
    for (auto& th : threads) th.join();

    std::unordered_set<uint64_t*> distinct;
    for (int t = 0; t < kThreads; ++t) {
        const Outcome& out = outcomes[size_t(t)];
        EXPECT_EQ(out.missing, 0) << "thread " << t;
        EXPECT_EQ(out.dirty, 0) << "thread " << t;
        EXPECT_EQ(out.refusedFrees, 0) << "thread " << t;
        // Must hold before the loop below: with no allocation missing, kept[k] comes from round
        // 2k, which is how the expected mark is worked out.
        ASSERT_EQ(out.kept.size(), size_t(kRounds / 2)) << "thread " << t;
        for (size_t k = 0; k < out.kept.size(); ++k) {
            distinct.insert(out.kept[k]);
            for (size_t w = 0; w < kWords; ++w) EXPECT_EQ(out.kept[k][w], mark(t, int(2 * k))) << "thread " << t;
        }
    }
    // A block handed out twice would collapse into one element, leaving fewer than 4 * 2000 / 2 =
    // 4000.
    EXPECT_EQ(distinct.size(), size_t(kThreads * kRounds / 2));

    for (uint64_t* block : distinct) EXPECT_EQ(pool->free(pool, block), 0u);
    // Nothing is allocated between the two loops, so none of these addresses can belong to a new
    // block by now.
    for (uint64_t* block : distinct) EXPECT_NE(pool->free(pool, block), 0u);  // already freed
    EXPECT_EQ(pool->release(pool), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), live);
}

TEST(HostPool, InjectedFailures)
{
    PoolSpec spec{};
    // The count starts here and the failure happens once: the second creation gives null, the
    // third works again.
    mh::failNthPoolCreation(2);
    Pool* first = K()->createPool(K(), &spec, nullptr, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(K()->createPool(K(), &spec, nullptr, nullptr), nullptr);
    Pool* third = K()->createPool(K(), &spec, nullptr, nullptr);
    EXPECT_NE(third, nullptr);
    // Same pattern for allocations: the third returns null and the fourth succeeds, so a failed
    // allocation leaves the pool usable.
    mh::failNthAllocation(3);
    EXPECT_NE(first->allocate(first, 8, 0), nullptr);
    EXPECT_NE(first->allocate(first, 8, 0), nullptr);
    EXPECT_EQ(first->allocate(first, 8, 0), nullptr);
    EXPECT_NE(first->allocate(first, 8, 0), nullptr);
    first->release(first);
    third->release(third);
}

TEST(HostJournal, SeveritiesFormattingAndMerge)
{
    Journal* root = mh::createJournal("root", mh::Echo::None);
    JournalSpec spec{};
    spec.bufferBytes = 1024000;
    spec.kind = 1;
    Journal* instance = K()->openJournal(K(), &spec, root, "varnixJnl");
    spec.kind = 0;
    // The worker's parent is the instance, whose parent is the root, so a worker's line has two
    // steps to go before it shows in the root.
    Journal* worker = K()->openJournal(K(), &spec, instance, "ContextJnl");
    ASSERT_TRUE(instance && worker);

    auto print = [](Journal* j, int32_t sev, const char16_t* text, ...) {
        va_list args;
        va_start(args, text);
        j->printText(j, sev, text, 0, args);
        va_end(args);
    };
    auto issue = [](Journal* j, int32_t sev, Status status, ...) {
        va_list args;
        va_start(args, status);
        j->issueMessage(j, sev, status, args);
        va_end(args);
    };
    print(instance, SEV_PLAIN, u"rows %d", 12);
    issue(instance, SEV_ERROR, HOST_NO_MEMORY);
    print(worker, SEV_NOTE, u"from worker");
    EXPECT_EQ(mh::journalLines(instance).size(), 2u);  // the worker's line waits for the merge
    instance->mergeJournal(instance, worker, 1);

    // Nothing was printed to the root itself. It holds the instance's two lines in the order they
    // were written, then the worker's, which came in with the merge.
    auto lines = mh::journalLines(root);
    ASSERT_EQ(lines.size(), 3u);
    // The severity decides the prefix: none for a plain line, "ERROR: " and "NOTE: " for the
    // others.
    EXPECT_EQ(lines[0].text, "rows 12");
    EXPECT_EQ(lines[1].severity, SEV_ERROR);
    EXPECT_EQ(lines[1].status, HOST_NO_MEMORY);
    EXPECT_EQ(lines[1].text, "ERROR: Out of memory.");
    EXPECT_EQ(lines[2].text, "NOTE: from worker");

    worker->release(worker);
    instance->release(instance);
    root->release(root);
}

TEST(HostSettings, NameValueProtocol)
{
    const std::u16string key = u"test.integer";
    mh::setSetting(key, 12);
    int64_t value = 0;
    // The size goes in as the room available and comes back as the bytes written, so it is set
    // again before each later read.
    uint64_t size = sizeof value;
    EXPECT_EQ(K()->zemNameValueGet(K(), key.data(), key.size(), NV_INTEGER, &value, &size), 0u);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(K()->nameValueExists(K(), key.data(), key.size()), 1);

    double d = 0;
    size = sizeof d;
    // A setting stored as an integer is refused as a double rather than converted, and with a
    // different status from a name that has no value.
    EXPECT_EQ(K()->zemNameValueGet(K(), key.data(), key.size(), NV_DOUBLE, &d, &size), HOST_BAD_ARGUMENT);

    const std::u16string absent = u"no.such.setting";
    size = sizeof value;
    EXPECT_EQ(K()->zemNameValueGet(K(), absent.data(), absent.size(), NV_INTEGER, &value, &size), HOST_NO_VALUE);
    EXPECT_EQ(K()->nameValueExists(K(), absent.data(), absent.size()), 0);

    const int64_t seven = 7;
    EXPECT_EQ(K()->zemNameValueSet(K(), absent.data(), absent.size(), 1, NV_INTEGER, &seven, 8, 0, 0), 0u);
    size = sizeof value;
    EXPECT_EQ(K()->zemNameValueGet(K(), absent.data(), absent.size(), NV_INTEGER, &value, &size), 0u);
    EXPECT_EQ(value, 7);
    mh::removeSetting(absent);
    mh::removeSetting(key);

    // The processor count is there from the start.
    const std::u16string cpus = u"host.cpucount";
    size = sizeof value;
    EXPECT_EQ(K()->zemNameValueGet(K(), cpus.data(), cpus.size(), NV_INTEGER, &value, &size), 0u);
    EXPECT_GE(value, 1);
}

TEST(HostSettings, EnvironmentFallback)
{
    setenv("VARNIX_TEST_SETTING", "1234", 1);
    const std::u16string key = u"OSENV.VARNIX_TEST_SETTING";
    char16_t text[16] = {};
    uint64_t size = sizeof text;
    EXPECT_EQ(K()->zemNameValueGet(K(), key.data(), key.size(), NV_TEXT, text, &size), 0u);
    // Four units of two bytes; the terminator is not counted.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(text), u"1234");
    int64_t value = 0;
    size = sizeof value;
    EXPECT_EQ(K()->zemNameValueGet(K(), key.data(), key.size(), NV_INTEGER, &value, &size), 0u);
    // Text from the environment is parsed when an integer is asked for.
    EXPECT_EQ(value, 1234);
    // Room for one of the four units, so the call has to fail rather than cut the text short.
    uint64_t small = 2;
    EXPECT_EQ(K()->zemNameValueGet(K(), key.data(), key.size(), NV_TEXT, text, &small), HOST_BUFFER_TOO_SMALL);
    unsetenv("VARNIX_TEST_SETTING");
}

TEST(HostSystem, ProcessRecordPrefixWordsAndFeatures)
{
    alignas(8) uint8_t record[PROCESS_RECORD_BYTES];
    // Copies the eight bytes out, which avoids reading a byte array through a pointer of another
    // type.
    auto word = [&](size_t offset) {
        uint64_t w;
        std::memcpy(&w, record + offset, 8);
        return w;
    };
    mh::setPrefixMode(false);
    ASSERT_EQ(K()->querySystem(QUERY_PROCESS, record, QUERY_PROCESS_FLAGS), 0u);
    EXPECT_EQ(word(PROCESS_PREFIX_WORD1), 0u);
    EXPECT_EQ(word(PROCESS_PREFIX_WORD2), 0u);
    mh::setPrefixMode(true);
    // The same query is repeated after the switch, since the mode has to take effect on the next
    // query and not only at start-up.
    ASSERT_EQ(K()->querySystem(QUERY_PROCESS, record, QUERY_PROCESS_FLAGS), 0u);
    EXPECT_NE(word(PROCESS_PREFIX_WORD1), 0u);
    EXPECT_NE(word(PROCESS_PREFIX_WORD2), 0u);
    mh::setPrefixMode(false);

    // The record still holds the second query's answer. This word is an address, so the feature
    // bytes are read from where it points.
    const auto* features = reinterpret_cast<const uint8_t*>(word(PROCESS_FEATURES));
    ASSERT_NE(features, nullptr);
    uint32_t first;
    std::memcpy(&first, features, 4);
    EXPECT_EQ(first, 0u);
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    // Compared with the processor's own answer, so the test holds on machines with and without
    // RDRAND. If cpuid leaf 1 is not supported, c stays 0 and the bit is expected to be clear.
    EXPECT_EQ((features[FEATURE_RDRAND_BYTE] & FEATURE_RDRAND_BIT) != 0, (c & bit_RDRND) != 0);
}

TEST(HostSystem, ClockCountersAndWord)
{
    double clock[2];
    // The query code is the one used for the process record; the flags choose the clock, which
    // fills two doubles instead.
    ASSERT_EQ(K()->querySystem(QUERY_PROCESS, clock, QUERY_CLOCK_FLAGS), 0u);
    const double t0 = clock[0] - clock[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    K()->querySystem(QUERY_PROCESS, clock, QUERY_CLOCK_FLAGS);
    // The sleep is 5 ms and a millisecond is left for the clock's granularity. There is no upper
    // bound, because a sleep may overrun on a busy machine.
    EXPECT_GE(clock[0] - clock[1] - t0, 0.004);

    // Starts at zero, so a nonzero counter must have been written by the query.
    uint64_t counters[25] = {};
    ASSERT_EQ(K()->querySystem(QUERY_COUNTERS, counters, QUERY_PLAIN_FLAGS), 0u);
    EXPECT_NE(counters[5], 0u);
    uint64_t w = 99;
    ASSERT_EQ(K()->querySystem(QUERY_WORD, &w, QUERY_PLAIN_FLAGS), 0u);
    EXPECT_EQ(K()->querySystem(99, &w, 0), HOST_BAD_ARGUMENT);
}

TEST(HostLocale, LocaleAndTranscoders)
{
    LocaleService* service = K()->localeService;
    ASSERT_NE(service, nullptr);
    Locale* locale = service->openLocale(service, u"en_US", 5);
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(locale->record->kernel, K());
    locale->release(locale);

    EXPECT_EQ(service->openDecoder(service, 1234, 0, nullptr), nullptr);  // unknown encoding
    Transcoder* decoder = service->openDecoder(service, mh::ENCODING_UTF8, 0, nullptr);
    Transcoder* encoder = service->openEncoder(service, mh::ENCODING_UTF8, 0, nullptr);
    ASSERT_TRUE(decoder && encoder);

    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and "\x9Fe" would be read as one escape.
    const char utf8[] = "Gr\xC3\xB6\xC3\x9F" "e \xF0\x9F\x98\x80";  // "Größe" and an emoji (a surrogate pair)
    char16_t wide[32];
    int64_t bytes = 0;
    ASSERT_EQ(decoder->transcode(decoder, utf8, std::strlen(utf8), wide, sizeof wide, &bytes, 0), 0u);
    // Six units for "Größe " and two for the surrogate pair. The same text is 12 bytes in UTF-8: 1
    // + 1 + 2 + 2 + 1 + 1 + 4.
    EXPECT_EQ(bytes, 2 * 8);
    EXPECT_EQ(std::u16string(wide, 6), u"Gr\u00f6\u00dfe ");
    char back[32] = {};
    // bytes is passed by value as the 16 bytes to read and overwritten with the 12 written.
    ASSERT_EQ(encoder->transcode(encoder, wide, bytes, back, sizeof back, &bytes, 0), 0u);
    EXPECT_EQ(std::string(back, bytes), utf8);
    int64_t measured = 0;
    EXPECT_EQ(encoder->charset->measureEncoded(encoder->charset, encoder->encoding, encoder->flags, wide, 16, &measured),
              0u);
    EXPECT_EQ(measured, static_cast<int64_t>(std::strlen(utf8)));
    // Three bytes hold "Gr" and only half of the two-byte "ö".
    EXPECT_EQ(encoder->transcode(encoder, wide, 16, back, 3, &bytes, 0), HOST_BUFFER_TOO_SMALL);

    // Malformed input is replaced, never dropped.
    const char bad[] = "a\xC3(\xFF";
    ASSERT_EQ(decoder->transcode(decoder, bad, 4, wide, sizeof wide, &bytes, 0), 0u);
    // The lone lead byte C3 and the invalid FF each become one U+FFFD. The "(" after C3 survives,
    // so a broken sequence must not swallow the byte that ends it.
    EXPECT_EQ(std::u16string(wide, bytes / 2), u"a\uFFFD(\uFFFD");

    decoder->release(decoder);
    encoder->release(encoder);
    EXPECT_EQ(service->upperCaseUnit(service, 0xE9, 1), 0xC9);
    EXPECT_EQ(service->lowerCaseUnit(service, 0xC9, 1), 0xE9);
}

}  // namespace
