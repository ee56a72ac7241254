// The data source read on threads, each a chunk of the file: whatever the number of
// threads, the same observations with the same values, the same summaries, and the
// same message for the same first bad line as a reading on one thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/missing.h"
#include "minihost/data_source.h"
#include "tests/minihost/data_source_fixture.h"

namespace {

using namespace dsfixture;

// Thread counts to read with: one, a few, more than the rows of the smaller files.
const std::vector<uint32_t> kThreadCounts = {1, 2, 3, 4, 5, 7, 8, 16, 33};

mh::DataSourceSpec responseSpec(uint32_t threads, std::vector<std::string> responses = {"y"})
{
    mh::DataSourceSpec spec;
    spec.responses = std::move(responses);
    spec.readThreads = threads;
    return spec;
}

// A file of rows (y, x) written from known doubles with 17 significant digits, so that
// each reads back as the same double; lines of varied length, so that chunk bounds fall
// at every kind of place. Some values are missing, some lines empty.
struct Generated {
    std::string text;
    std::vector<double> y, x;  // per observation; missing as MISSING_DOT
};

Generated generate(int rows, const std::string& lineEnd, uint64_t seed)
{
    Generated g;
    std::mt19937_64 random(seed);
    std::normal_distribution<double> z;
    std::uniform_int_distribution<int> pick(0, 19);
    g.text = "y,x" + lineEnd;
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
// summaries of y and x are those of the numbers written, for LF and CRLF files of a
// handful to thousands of rows, on every thread count.
TEST(DataSourceChunks, SameRowsAndSummariesOnEveryThreadCount)
{
    struct Case {
        int rows;
        const char* lineEnd;
    };
    const Case cases[] = {{1, "\n"}, {2, "\r\n"}, {9, "\n"}, {40, "\r\n"}, {3000, "\n"}, {3000, "\r\n"}};
    uint64_t seed = 1;
    for (const Case& c : cases) {
        const Generated g = generate(c.rows, c.lineEnd, seed++);
        DataFile file(g.text);
        std::vector<std::vector<double>> expected;
        for (size_t r = 0; r < g.y.size(); ++r) expected.push_back({1.0, g.x[r], g.y[r]});
        for (const uint32_t threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(threads) + " threads, line end " +
                         (c.lineEnd[0] == '\r' ? "CRLF" : "LF"));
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

}  // namespace
