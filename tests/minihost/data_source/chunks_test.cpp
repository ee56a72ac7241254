// The data source read on threads, each a chunk of the file: whatever the number of
// threads, the same observations with the same values, the same summaries, and the
// same message for the same first bad line as a reading on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sys/stat.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "minihost/data_source/internal.h"
#include "tests/minihost/data_source/fixture.h"

namespace {

using namespace dsfixture;

// Thread counts to read with: one, a few, more than the rows of the smaller files.
const std::vector<uint32_t> kThreadCounts = {1, 2, 3, 4, 5, 7, 8, 16, 33};

mh::DataSourceSpec responseSpec(uint32_t threads, std::vector<std::string> responses = {"y"})
{
    mh::DataSourceSpec spec;
    spec.responses = std::move(responses);
    spec.readThreads = threads;
    spec.readChunkBytes = 1;  // small files in as many chunks as asked for
    return spec;
}

// A file of rows (y, x) written from known doubles with 17 significant digits, so that
// each reads back as the same double; lines of varied length, so that chunk bounds fall
// at every kind of place. Some values are missing, some lines empty. `start` comes
// before the header; the last line end is left out unless `finalLineEnd`.
struct Generated {
    std::string text;
    std::vector<double> y, x;  // per observation; missing as MISSING_DOT
};

Generated generate(int rows, const std::string& lineEnd, uint64_t seed, const std::string& start, bool finalLineEnd)
{
    Generated g;
    std::mt19937_64 random(seed);
    std::normal_distribution<double> z;
    std::uniform_int_distribution<int> pick(0, 19);
    g.text = start + "y,x" + lineEnd;
    char buffer[64];
    for (int r = 0; r < rows; ++r) {
        const int kind = pick(random);
        if (kind == 0) g.text += lineEnd;  // an empty line: no observation
        const double y = kind == 1 ? MISSING_DOT : z(random) * std::pow(10.0, pick(random) - 10);
        const double x = kind == 2 ? MISSING_DOT : std::round(z(random) * 1000.0);
        g.y.push_back(y);
        g.x.push_back(x);
        std::string line;
        if (kind == 1) line += "NA";
        else {
            std::snprintf(buffer, sizeof buffer, "%.17g", y);
            line += buffer;
        }
        line += ",";
        if (kind != 2) {
            std::snprintf(buffer, sizeof buffer, kind == 3 ? "  %.0f " : "%.0f", x);
            line += buffer;
        }
        g.text += line + lineEnd;
    }
    if (!finalLineEnd) g.text.resize(g.text.size() - lineEnd.size());
    return g;
}

// The summary of a column as a plain walk in file order forms it: the sums of the
// values and of their squares, the range and the count of the values present (no
// range without values).
struct Sums {
    double count = 0, minimum = MISSING_DOT, maximum = MISSING_DOT, total = 0, squares = 0;
};

Sums sumsInOrder(const std::vector<double>& values)
{
    Sums s;
    for (const double v : values) {
        if (engIsMissing(v)) continue;
        if (s.count == 0 || v < s.minimum) s.minimum = v;
        if (s.count == 0 || v > s.maximum) s.maximum = v;
        s.count += 1;
        s.total += v;
        s.squares += v * v;
    }
    return s;
}

void expectSummary(DataSource* ds, const char* name, const std::vector<double>& values)
{
    SCOPED_TRACE(name);
    const VariableInfo* v = ds->ops->findVariable(ds, 0, 0, name);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->summary, nullptr);
    const Sums expected = sumsInOrder(values);
    EXPECT_EQ(v->summary->count, expected.count);
    EXPECT_TRUE(sameBits(v->summary->minimum, expected.minimum));
    EXPECT_TRUE(sameBits(v->summary->maximum, expected.maximum));
    EXPECT_TRUE(sameBits(v->summary->total, expected.total));
    EXPECT_TRUE(sameBits(v->summary->sumSquares, expected.squares));
}

// Every observation's stored values (the design row of x and the response y) and the
// summaries of y and x are those of the numbers written, for LF, CRLF and CR files of
// a handful to thousands of rows, with and without a last line end and a byte-order
// mark, on every thread count.
TEST(DataSourceChunks, SameRowsAndSummariesOnEveryThreadCount)
{
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        int rows;
        std::string lineEnd;
        std::string start = "";
        bool finalLineEnd = true;
    };
    const Case cases[] = {{1, "\n"},           {2, "\r\n"},         {9, "\n"},
                          {40, "\r\n"},        {3000, "\n"},         {3000, "\r\n"},
                          {3000, "\r"},         {40, "\r", "", false}, {3000, "\n", "", false},
                          {3000, "\r\n", "", false}, {1, "\n", mark, false}, {3000, "\n", mark},
                          {3000, "\r\n", mark, false}};
    uint64_t seed = 1;
    for (const Case& c : cases) {
        const Generated g = generate(c.rows, c.lineEnd, seed++, c.start, c.finalLineEnd);
        DataFile file(g.text);
        std::vector<std::vector<double>> expected;
        for (size_t r = 0; r < g.y.size(); ++r) expected.push_back({1.0, g.x[r], g.y[r]});
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(threads) + " threads, line end " +
                         (c.lineEnd == "\n" ? "LF" : c.lineEnd == "\r" ? "CR" : "CRLF") +
                         (c.finalLineEnd ? "" : ", none last") + (c.start.empty() ? "" : ", byte-order mark"));
            Source s = open(file.path(), responseSpec(threads));
            DataSource* ds = s.get();
            ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
            DesignInfo* d = mh::createModelDesign(ds, {"x", true, "", ""});
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(ds->ops->readData(ds), 0u);
            const Walk w = walk(ds, d);
            // A missing value leaves the row's stored value missing as read.
            expectRows(w, expected);
            expectSummary(ds, "y", g.y);
            expectSummary(ds, "x", g.x);
        }
    }
}

// The first bad line in the file's order is the one reported, whatever chunk it and a
// later bad line fall in: rows with too few or too many values, a value that is no
// number where a number is needed, a line past the line bound.
TEST(DataSourceChunks, FirstBadLineIsReportedOnEveryThreadCount)
{
    const auto rowsUpTo = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += std::to_string(i) + "," + std::to_string(i % 5) + "\n";
        return text;
    };
    struct Case {
        const char* name;
        std::string content;
        mh::DataSourceSpec spec;
        const char* message;  // "@" stands for the file's path
    };
    mh::DataSourceSpec boundedLines = responseSpec(0);
    boundedLines.mostLineBytes = 12;
    std::vector<Case> cases = {
        {"ragged rows", "y,x\n" + rowsUpTo(0, 300) + "1\n" + rowsUpTo(0, 300) + "1,2,3\n" + rowsUpTo(0, 100),
         responseSpec(0), "ERROR: @, line 302: the row has 1 value, but the header names 2 variables."},
        {"ragged rows after empty and CRLF lines", "y,x\r\n\r\n" + rowsUpTo(0, 250) + "\n\n7,8,9\r\n" + rowsUpTo(0, 250) + "3\n",
         responseSpec(0), "ERROR: @, line 255: the row has 3 values, but the header names 2 variables."},
        {"text responses", "y,x\n" + rowsUpTo(0, 200) + "low,1\n" + rowsUpTo(0, 200) + "high,2\n",
         responseSpec(0), "ERROR: @, line 202: the value \"low\" of variable y is not a number, but y is used as a response."},
        {"text in the second column", "y,x\n" + rowsUpTo(0, 200) + "1,heavy\n" + rowsUpTo(0, 200) + "2,light\n",
         responseSpec(0, {"x"}), "ERROR: @, line 202: the value \"heavy\" of variable x is not a number, but x is used as a response."},
        {"long lines", "y,x\n" + rowsUpTo(0, 300) + "1234567,123456\n" + rowsUpTo(0, 300) + "1234567890123\n", boundedLines,
         "ERROR: @, line 302: the line is longer than 12 bytes, the most the data source reads."},
        {"bytes of a byte-order mark in a later row", "y,x\n" + rowsUpTo(0, 300) + "\xEF\xBB\xBF" "5,1\n", responseSpec(0),
         "ERROR: @, line 302: the value \"\xEF\xBB\xBF" "5\" of variable y is not a number, but y is used as a response."},
    };
    for (Case& c : cases) {
        DataFile file(c.content);
        std::string expected = c.message;
        expected.replace(expected.find('@'), 1, file.path());
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            c.spec.readThreads = threads;
            Source s = open(file.path(), c.spec);
            DataSource* ds = s.get();
            EXPECT_EQ(messages(ds), std::vector<std::string>{expected});
            EXPECT_NE(ds->ops->readData(ds), 0u);
        }
    }
}

// Quoted values may hold separators and line ends: in the header, which then spans
// lines, and in the rows, which are then read in one piece. Line numbers count the
// lines inside quotes.
TEST(DataSourceChunks, QuotedValuesWithLineEndsAndSeparators)
{
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
    struct Case {
        const char* name;
        std::string content;
        int64_t observations;
        const char* message;  // null: none
    };
    const std::vector<Case> cases = {
        {"a header over three lines", "\"y\",\"a, b\nand\r\nc\"\n" + rows, 200, nullptr},
        {"a bad row after a header over two lines", "y,\"x\ny\"\n" + rows + "oops,1\n", 0,
         "ERROR: @, line 203: the value \"oops\" of variable y is not a number, but y is used as a response."},
        {"quoted rows with line ends and separators", "y,x\n" + rows + "\"7\",\"8\"\n\"1,\n2\",3\n" + rows + "x,1\n", 0,
         "ERROR: @, line 203: the value \"1,\\x0A2\" of variable y is not a number, but y is used as a response."},
        {"quoted numbers", "y,x\n" + rows + "\"7\",\" 8\"\r\n\"9\"," + "10\r\n" + rows, 402, nullptr},
    };
    for (const Case& c : cases) {
        DataFile file(c.content);
        std::vector<std::vector<double>> expectedRows;
        for (uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            Source s = open(file.path(), responseSpec(threads));
            DataSource* ds = s.get();
            if (c.message) {
                std::string expected = c.message;
                expected.replace(expected.find('@'), 1, file.path());
                EXPECT_EQ(messages(ds), std::vector<std::string>{expected});
                continue;
            }
            ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
            int64_t count = 0;
            ASSERT_EQ(ds->ops->query(ds, DS_QUERY_OBSERVATION_COUNT, &count, 0), 0u);
            EXPECT_EQ(count, c.observations);
            const VariableInfo* y = ds->ops->findVariable(ds, 0, 0, "y");
            ASSERT_NE(y, nullptr);
            // Rows 0..199 twice, and 7 and 9 between: the sum of y is known.
            const double total = count == 200 ? 19900.0 : 2 * 19900.0 + 16.0;
            EXPECT_EQ(y->summary->total, total);
        }
    }
}

// Lines of blanks alone are rows of missing values, empty lines are no rows, whatever
// line ends stand around them; the rows are counted so on every thread count.
TEST(DataSourceChunks, BlankLinesAreRowsAndEmptyLinesAreNot)
{
    struct Case {
        std::string text;
        int64_t observations;
        double count, total;  // of y's values present
    };
    const std::vector<Case> cases = {
        {"y\n \n1\r\r\n2\n\r3\r\n\t\n", 5, 3, 6},
        {"y\r\r\r\n\n 4 \r\r\n\r5", 2, 2, 9},
        {"y\n\n\n", 0, 0, 0},
        {"y\n \n \r \r\n \n", 4, 0, 0},
        {"y\r\n1\r\n\r\n\r\n2\r\n\n\n3", 3, 3, 6},
    };
    for (const Case& c : cases) {
        DataFile file(c.text);
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(&c - cases.data()) + ", " + std::to_string(threads) + " threads");
            Source s = open(file.path(), responseSpec(threads));
            DataSource* ds = s.get();
            ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
            int64_t count = -1;
            ASSERT_EQ(ds->ops->query(ds, DS_QUERY_OBSERVATION_COUNT, &count, 0), 0u);
            EXPECT_EQ(count, c.observations);
            const VariableInfo* y = ds->ops->findVariable(ds, 0, 0, "y");
            ASSERT_NE(y, nullptr);
            EXPECT_EQ(y->summary->count, c.count);
            EXPECT_EQ(y->summary->total, c.total);
        }
    }
}

// An empty file and a file of a header alone read the same on any number of threads.
TEST(DataSourceChunks, EmptyAndHeaderOnlyFiles)
{
    for (const uint32_t threads : kThreadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        {
            DataFile file("");
            Source s = open(file.path(), responseSpec(threads));
            std::string expected = "ERROR: @, line 1: the file is empty; its first line must name the variables.";
            expected.replace(expected.find('@'), 1, file.path());
            EXPECT_EQ(messages(s.get()), std::vector<std::string>{expected});
        }
        for (const char* text : {"y,x", "y,x\n", "y,x\r\n\r\n\n", "\n\ny,x\n\n"}) {
            DataFile file(text);
            Source s = open(file.path(), responseSpec(threads));
            DataSource* ds = s.get();
            EXPECT_TRUE(messages(ds).empty()) << text;
            int64_t count = -1;
            ASSERT_EQ(ds->ops->query(ds, DS_QUERY_OBSERVATION_COUNT, &count, 0), 0u);
            EXPECT_EQ(count, 0) << text;
            EXPECT_EQ(ds->ops->readData(ds), 0u);
        }
    }
}

// A regular file that holds less than its size says, as one that shrank after its size
// was taken: a kernel attribute file says 4096 bytes and holds a line. Every range read
// past its end comes back short, and what was read is the file, on every thread count.
TEST(DataSourceChunks, FileHoldingLessThanItsSize)
{
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat status {};
    std::ifstream in(path);
    std::string line;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !std::getline(in, line) ||
        line.empty() || static_cast<size_t>(status.st_size) <= line.size() + 1)
        GTEST_SKIP() << path << " is no regular file holding less than its size here";
    for (const uint32_t threads : kThreadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Source s = open(path, responseSpec(threads, {line}));
        DataSource* ds = s.get();
        EXPECT_TRUE(messages(ds).empty()) << messages(ds).front();
        int64_t count = -1;
        ASSERT_EQ(ds->ops->query(ds, DS_QUERY_OBSERVATION_COUNT, &count, 0), 0u);
        EXPECT_EQ(count, 0);
        EXPECT_NE(ds->ops->findVariable(ds, 0, 0, line.c_str()), nullptr);
    }
}

// The chunk count: at most one per chunk's bytes, whatever is asked for (a 10-byte file
// starts no 31 threads, and no count allocates more than the bytes allow), and with
// none asked for at most 8.
TEST(DataSourceChunks, ChunkCountIsBoundedByTheBytes)
{
    constexpr size_t kMiB = size_t{1} << 20;
    struct Case {
        uint32_t asked;
        size_t bytes;
        uint64_t perChunk;
        size_t chunks;
    };
    const Case cases[] = {
        {31, 10, kMiB, 1},          {UINT32_MAX, 10, 1, 10},    {4, 100 * kMiB, kMiB, 4}, {0, 0, kMiB, 1},
        {0, 10, kMiB, 1},           {1, 100 * kMiB, kMiB, 1},   {3, 2 * kMiB, kMiB, 2},   {UINT32_MAX, 0, 1, 1},
        {5, 10 * kMiB + 1, 0, 5},  // no bytes per chunk reads as one byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(mh::ds::readChunkCount(c.asked, c.bytes, c.perChunk), c.chunks)
            << c.asked << " asked, " << c.bytes << " bytes, " << c.perChunk << " per chunk";
    const size_t automatic = mh::ds::readChunkCount(0, 1000 * kMiB, kMiB);
    EXPECT_GE(automatic, 1u);
    EXPECT_LE(automatic, 8u);
}

// A thread that cannot be started, for want of threads or of memory, leaves its chunk
// and the later ones to the calling thread: every chunk runs once, and the first
// failure in chunk order is rethrown after all have run.
TEST(DataSourceChunks, ChunksWhoseThreadFailsToStartRunOnTheCallingThread)
{
    struct Case {
        const char* name;
        std::function<void()> failure;
    };
    const std::vector<Case> cases = {
        {"no memory", [] { throw std::bad_alloc(); }},
        {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
        {"anything", [] { throw 7; }},
    };
    constexpr size_t kChunks = 6;
    constexpr size_t kFailing = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> runs(kChunks);
        std::vector<std::thread::id> ranOn(kChunks);
        mh::ds::runChunks(
            kChunks,
            [&](size_t k) {
                ++runs[k];
                ranOn[k] = std::this_thread::get_id();
            },
            [&](size_t k) {
                if (k == kFailing) c.failure();
            });
        for (size_t k = 0; k < kChunks; ++k) {
            EXPECT_EQ(runs[k].load(), 1) << k;
            EXPECT_EQ(ranOn[k] == std::this_thread::get_id(), k == 0 || k >= kFailing) << k;
        }
    }
    // Chunks 2 and 4 throw, on threads and on the calling thread: chunk 2's is rethrown.
    std::vector<std::atomic<int>> runs(kChunks);
    const auto task = [&](size_t k) {
        ++runs[k];
        if (k == 2 || k == 4) throw std::runtime_error("chunk " + std::to_string(k));
    };
    try {
        mh::ds::runChunks(kChunks, task, [](size_t k) {
            if (k == kFailing) throw std::bad_alloc();
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 2");
    }
    for (size_t k = 0; k < kChunks; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
}

}  // namespace
