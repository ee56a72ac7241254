// Record stores of the "corvel" extension, used as the engine uses them: rows
// written once and read back byte for byte in blocks, several handles per store,
// a buffer that keeps its address, single-block handles read without closing.
#include <cstring>
#include <thread>
#include <vector>

#include "host/record_store.h"
#include "tests/minihost/host_services.h"

namespace {

using hosttest::loadSibling;
using RecordStores = hosttest::HostServices;

// A row whose bytes depend on the row number and the handle's seed alone.
std::vector<uint8_t> rowBytes(int64_t row, int64_t width, uint8_t seed)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(width));
    for (int64_t k = 0; k < width; ++k) bytes[k] = static_cast<uint8_t>(seed + 31 * row + 7 * k + (row >> 8));
    return bytes;
}

struct Corvel {
    ExtensionHeader* extension = loadSibling(u"corvel");
    RecordStore* store = nullptr;
    RecordStoreOps* ops = nullptr;

    Corvel()
    {
        auto create = reinterpret_cast<RecordStoreCreateFn>(extension->creator);
        store = create(extension, 0);
        ops = store->ops;
    }
    ~Corvel()
    {
        if (store) ops->destroy(&store);
        extension->release(extension);
    }
    RecordHandle* open(int64_t width, int64_t blockRows)
    {
        RecordOpenSpec spec{};
        spec.rowBytes = width;
        spec.blockRows = blockRows;
        spec.mode = RECORD_OPEN_MODE;
        return ops->open(store, &spec);
    }
    int64_t query(RecordHandle* h, int32_t code)
    {
        int64_t out = -1;
        EXPECT_EQ(ops->queryHandle(store, h, code, &out, 0), 0u);
        return out;
    }
    void write(RecordHandle* h, int64_t rows, int64_t width, uint8_t seed)
    {
        for (int64_t r = 0; r < rows; ++r) ASSERT_EQ(ops->writeRow(store, h, rowBytes(r, width, seed).data()), 0u);
    }
};

// Reads the handle back block by block and compares every byte.
void expectReadBack(Corvel& c, RecordHandle* h, int64_t rows, int64_t width, int64_t blockRows, uint8_t seed)
{
    const auto* buffer = reinterpret_cast<const uint8_t*>(c.query(h, STORE_QUERY_BUFFER));
    int64_t read = 0;
    for (int64_t n; (n = c.ops->readBlock(c.store, h, read)) > 0; read += n) {
        ASSERT_EQ(n, std::min(blockRows, rows - read));
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(c.query(h, STORE_QUERY_BUFFER)), buffer);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_EQ(std::memcmp(buffer + i * width, rowBytes(read + i, width, seed).data(), width), 0)
                << "row " << read + i;
    }
    EXPECT_EQ(read, rows);
}

TEST_F(RecordStores, RowsComeBackByteExactInBlocksInWriteOrder)
{
    struct Case {
        int64_t rows, width, blockRows;
    } cases[] = {{10, 24, 4},     {8, 24, 4},         {1, 8, 100},   {5000, 16, 100}, {3000, 40, 700},
                 {2500, 8, 1},    {0, 8, 4},
                 // Many chunks, the later ones mapped and, past 4 MiB, no longer growing;
                 // blocks that straddle them.
                 {40000, 40, 777}, {30000, 200, 100}, {9000, 8, 4096},
                 // Every width of whole words up to eight, and widths past or between them.
                 {3000, 32, 100}, {3000, 48, 99}, {3000, 56, 3}, {80000, 64, 1000}, {3000, 72, 100},
                 {3000, 1, 100}, {3000, 13, 50}, {3000, 63, 100}};
    for (const Case& k : cases) {
        Corvel c;
        RecordHandle* h = c.open(k.width, k.blockRows);
        ASSERT_NE(h, nullptr);
        c.write(h, k.rows, k.width, 3);
        EXPECT_EQ(c.query(h, STORE_QUERY_ROWS), k.rows);
        EXPECT_EQ(c.query(h, STORE_QUERY_ROW_WIDTH), k.width);
        EXPECT_EQ(c.query(h, STORE_QUERY_BLOCK_ROWS), k.blockRows);
        EXPECT_EQ(c.ops->close(c.store, h), 0u);
        expectReadBack(c, h, k.rows, k.width, k.blockRows, 3);
        EXPECT_EQ(c.ops->readBlock(c.store, h, k.rows + 5), 0);
    }
}

// Memory given back by one store's handles is taken by the next ones with the bytes
// the earlier rows left: every row must still come back as written, in stores that
// follow one another and in two handles of one store filled side by side.
TEST_F(RecordStores, StoresThatFollowOneAnotherGetBackTheirOwnRows)
{
    constexpr int64_t kWidth = 200;
    constexpr int64_t kRows = 60000;  // 12 MB: several 4 MiB chunks
    for (uint8_t seed : {11, 12, 13}) {
        Corvel c;
        RecordHandle* a = c.open(kWidth, 100);
        RecordHandle* b = c.open(kWidth, 300);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (int64_t r = 0; r < kRows; ++r) {
            ASSERT_EQ(c.ops->writeRow(c.store, a, rowBytes(r, kWidth, seed).data()), 0u);
            ASSERT_EQ(c.ops->writeRow(c.store, b, rowBytes(r, kWidth, seed + 100).data()), 0u);
        }
        c.ops->close(c.store, a);
        c.ops->close(c.store, b);
        expectReadBack(c, a, kRows, kWidth, 100, seed);
        expectReadBack(c, b, kRows, kWidth, 300, seed + 100);
        EXPECT_EQ(c.ops->releaseHandle(c.store, a), 0u);  // its memory goes back while b is read
        expectReadBack(c, b, kRows, kWidth, 300, seed + 100);
    }
}

// A store that takes memory another store gave back and fills only part of it reads back
// its own rows alone: nothing of the earlier rows past its last one.
TEST_F(RecordStores, AStoreThatFillsGivenBackMemoryInPartReadsOnlyItsOwnRows)
{
    constexpr int64_t kWidth = 200;
    {
        Corvel c;
        RecordHandle* h = c.open(kWidth, 500);
        ASSERT_NE(h, nullptr);
        c.write(h, 50000, kWidth, 41);  // about 10 MB: mapped chunks given back below
    }
    for (int64_t rows : {int64_t{25000}, int64_t{12345}, int64_t{40001}}) {
        Corvel c;
        RecordHandle* h = c.open(kWidth, 500);
        ASSERT_NE(h, nullptr);
        c.write(h, rows, kWidth, static_cast<uint8_t>(rows % 251));
        c.ops->close(c.store, h);
        expectReadBack(c, h, rows, kWidth, 500, static_cast<uint8_t>(rows % 251));
        EXPECT_EQ(c.ops->readBlock(c.store, h, rows), 0);
    }
}

TEST_F(RecordStores, ReadingFromAnyRowBringsTheBlockThatStartsThere)
{
    Corvel c;
    RecordHandle* h = c.open(12, 4);
    c.write(h, 10, 12, 9);
    c.ops->close(c.store, h);
    const auto* buffer = reinterpret_cast<const uint8_t*>(c.query(h, STORE_QUERY_BUFFER));
    EXPECT_EQ(c.ops->readBlock(c.store, h, 7), 3);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(buffer + i * 12, rowBytes(7 + i, 12, 9).data(), 12), 0);
    EXPECT_EQ(c.ops->readBlock(c.store, h, -1), 0);
}

TEST_F(RecordStores, SingleBlockRowsAreInTheBufferWithoutCloseOrRead)
{
    Corvel c;
    RecordHandle* h = c.open(32, 5);
    const auto* buffer = reinterpret_cast<const uint8_t*>(c.query(h, STORE_QUERY_BUFFER));  // asked before writing
    ASSERT_NE(buffer, nullptr);
    c.write(h, 3, 32, 1);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(buffer + i * 32, rowBytes(i, 32, 1).data(), 32), 0);
}

TEST_F(RecordStores, SeveralHandlesOfOneStoreKeepTheirOwnRows)
{
    Corvel c;
    RecordHandle* rows = c.open(40, 100);   // observation rows
    RecordHandle* scored = c.open(24, 100);  // scored rows
    ASSERT_TRUE(rows && scored && rows != scored);
    for (int64_t r = 0; r < 250; ++r) {
        c.ops->writeRow(c.store, rows, rowBytes(r, 40, 5).data());
        if (r % 2 == 0) c.ops->writeRow(c.store, scored, rowBytes(r / 2, 24, 8).data());
    }
    c.ops->close(c.store, rows);
    c.ops->close(c.store, scored);
    expectReadBack(c, rows, 250, 40, 100, 5);
    expectReadBack(c, scored, 125, 24, 100, 8);

    // The handle's own table answers alone, with the same rows.
    int64_t count = 0, buffer = 0;
    EXPECT_EQ(scored->ops->queryHandle(scored, STORE_QUERY_ROWS, &count, 0), 0u);
    EXPECT_EQ(count, 125);
    EXPECT_EQ(scored->ops->readBlock(scored, 100), 25);
    EXPECT_EQ(scored->ops->queryHandle(scored, STORE_QUERY_BUFFER, &buffer, 0), 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(buffer), rowBytes(100, 24, 8).data(), 24), 0);
    EXPECT_EQ(scored->ops->readBlock(scored, 125), 0);
}

TEST_F(RecordStores, ClosedHandlesRefuseWritesAndRewindStartsOver)
{
    Corvel c;
    RecordHandle* h = c.open(16, 100);
    const int64_t buffer = c.query(h, STORE_QUERY_BUFFER);
    c.write(h, 150, 16, 2);
    c.ops->close(c.store, h);
    EXPECT_EQ(c.ops->writeRow(c.store, h, rowBytes(0, 16, 0).data()), HOST_NOT_AVAILABLE);
    EXPECT_EQ(c.query(h, STORE_QUERY_ROWS), 150);
    EXPECT_EQ(c.ops->rewind(c.store, h), 0u);
    EXPECT_EQ(c.query(h, STORE_QUERY_ROWS), 0);
    c.write(h, 130, 16, 4);
    c.ops->close(c.store, h);
    expectReadBack(c, h, 130, 16, 100, 4);
    EXPECT_EQ(c.query(h, STORE_QUERY_BUFFER), buffer);

    // Over chunks already made, and on past them.
    EXPECT_EQ(c.ops->rewind(c.store, h), 0u);
    c.write(h, 60000, 16, 6);
    EXPECT_EQ(c.ops->rewind(c.store, h), 0u);
    c.write(h, 20000, 16, 7);
    c.ops->close(c.store, h);
    expectReadBack(c, h, 20000, 16, 100, 7);
    EXPECT_EQ(c.ops->rewind(c.store, h), 0u);
    c.write(h, 90000, 16, 8);
    c.ops->close(c.store, h);
    expectReadBack(c, h, 90000, 16, 100, 8);
}

TEST_F(RecordStores, HandlesAndStoresAreReleased)
{
    Corvel c;
    const int64_t handles = mh::liveObjects(mh::ObjectKind::RecordHandle);
    RecordHandle* a = c.open(8, 10);
    ASSERT_NE(c.open(8, 10), nullptr);  // left open: the store's destroy drops it
    c.write(a, 20, 8, 0);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordHandle), handles + 2);
    EXPECT_EQ(c.ops->releaseHandle(c.store, a), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordHandle), handles + 1);
    EXPECT_EQ(c.ops->destroy(&c.store), 0u);
    EXPECT_EQ(c.store, nullptr);
    EXPECT_EQ(c.ops->destroy(&c.store), HOST_NULL_OBJECT);
}

TEST_F(RecordStores, RefusedArguments)
{
    Corvel c;
    Corvel other;
    EXPECT_EQ(c.open(0, 10), nullptr);
    EXPECT_EQ(c.open(8, 0), nullptr);
    EXPECT_EQ(c.open(int64_t{1} << 40, int64_t{1} << 40), nullptr);
    RecordHandle* h = c.open(8, 10);
    RecordHandle* foreign = other.open(8, 10);
    int64_t out = 0;
    EXPECT_EQ(c.ops->queryHandle(c.store, h, 9, &out, 0), HOST_BAD_ARGUMENT);
    EXPECT_EQ(c.ops->queryHandle(c.store, h, STORE_QUERY_ROWS, nullptr, 0), HOST_BAD_ARGUMENT);
    EXPECT_EQ(c.ops->queryHandle(c.store, foreign, STORE_QUERY_ROWS, &out, 0), HOST_NULL_OBJECT);
    EXPECT_EQ(c.ops->writeRow(c.store, foreign, &out), HOST_NULL_OBJECT);
    EXPECT_EQ(c.ops->writeRow(c.store, h, nullptr), HOST_BAD_ARGUMENT);
    EXPECT_EQ(c.ops->readBlock(c.store, nullptr, 0), 0);
    EXPECT_EQ(c.ops->releaseHandle(c.store, foreign), HOST_NULL_OBJECT);
    mh::failNthCreation(mh::ObjectKind::RecordHandle, 1);
    EXPECT_EQ(c.open(8, 10), nullptr);
    mh::failNthCreation(mh::ObjectKind::RecordStore, 1);
    EXPECT_EQ(reinterpret_cast<RecordStoreCreateFn>(c.extension->creator)(c.extension, 0), nullptr);
}

TEST_F(RecordStores, WorkersFillTheirStoresAtOnce)
{
    constexpr int WORKERS = 4;
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; ++w)
        threads.emplace_back([w] {
            Corvel c;
            RecordHandle* h = c.open(24, 100);
            c.write(h, 2000, 24, static_cast<uint8_t>(w));
            c.ops->close(c.store, h);
            expectReadBack(c, h, 2000, 24, 100, static_cast<uint8_t>(w));
        });
    for (auto& t : threads) t.join();
}

// Rows are written and read without a lock: handles of one store, each written and
// read back by a thread of its own while another thread opens and releases handles of
// the same store, keep their own rows.
TEST_F(RecordStores, HandlesOfOneStoreUsedAtOnceKeepTheirRows)
{
    constexpr int USERS = 4;
    constexpr int64_t ROWS = 3000;  // past the first chunk
    Corvel c;
    std::vector<RecordHandle*> handles;
    for (int w = 0; w < USERS; ++w) handles.push_back(c.open(40, 100));
    std::vector<std::thread> threads;
    for (int w = 0; w < USERS; ++w)
        threads.emplace_back([&c, &handles, w] {
            const auto seed = static_cast<uint8_t>(w);
            c.write(handles[w], ROWS, 40, seed);
            EXPECT_EQ(c.ops->close(c.store, handles[w]), 0u);
            expectReadBack(c, handles[w], ROWS, 40, 100, seed);
        });
    threads.emplace_back([&c] {
        for (int k = 0; k < 50; ++k) EXPECT_EQ(c.ops->releaseHandle(c.store, c.open(16, 10)), 0u);
    });
    for (auto& t : threads) t.join();
}

}  // namespace
