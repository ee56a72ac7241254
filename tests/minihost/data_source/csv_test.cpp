// The CSV reader against records written out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/data_source/csv.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows texts(const std::vector<mh::CsvRecord>& records)
{
    Rows rows;
    for (const auto& r : records) {
        rows.emplace_back();
        for (const auto& f : r.fields) rows.back().push_back(f.text);
    }
    return rows;
}

std::vector<mh::CsvRecord> parse(const std::string& text)
{
    std::vector<mh::CsvRecord> records;
    mh::CsvError error;
    EXPECT_TRUE(mh::csvParse(text, records, error)) << error.message;
    return records;
}

TEST(Csv, LineEndsAndEmptyLines)
{
    const Rows expected{{"a", "b"}, {"1", "2"}, {"3", "4"}};
    for (const char* text : {"a,b\n1,2\n3,4\n", "a,b\r\n1,2\r\n3,4\r\n", "a,b\r1,2\r3,4", "a,b\n1,2\n3,4",
                             "\xEF\xBB\xBF" "a,b\n\n1,2\r\n\r\n3,4\n\n"}) {
        EXPECT_EQ(texts(parse(text)), expected) << text;
    }
    const auto records = parse("a,b\n\n1,2\n\n\n3,4\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].line, 3);  // empty lines are skipped but counted
    EXPECT_EQ(records[2].line, 6);
}

TEST(Csv, QuotingAndBlanks)
{
    const auto records = parse("name,note\n"
                               "\"Smith, J\",\"said \"\"hi\"\"\"\n"
                               "  plain  , \"  kept  \" \n"
                               "\"two\nlines\",x\n"
                               "last,\"\"\n"
                               ",\n");
    EXPECT_EQ(texts(records), (Rows{{"name", "note"},
                                    {"Smith, J", "said \"hi\""},
                                    {"plain", "  kept  "},
                                    {"two\nlines", "x"},
                                    {"last", ""},
                                    {"", ""}}));
    EXPECT_TRUE(records[2].fields[1].quoted);
    EXPECT_FALSE(records[2].fields[0].quoted);
    EXPECT_EQ(records[3].line, 4);
    EXPECT_EQ(records[4].line, 6);  // the quoted line end counts as a line
    // A quote inside an unquoted value is an ordinary character; a trailing comma is an empty field.
    EXPECT_EQ(texts(parse("5'11\",x,\n")), (Rows{{"5'11\"", "x", ""}}));
}

TEST(Csv, MalformedQuotes)
{
    struct Case {
        const char* text;
        int64_t line;
        const char* message;
    };
    const Case cases[] = {
        {"a,b\n1,\"open\n2,3\n", 2, "a quoted value is not closed before the end of the file"},
        {"a,b\n1,2\n\"x\"y,3\n", 3, "unexpected text after a closing quote"},
    };
    for (const Case& c : cases) {
        std::vector<mh::CsvRecord> records;
        mh::CsvError error;
        EXPECT_FALSE(mh::csvParse(c.text, records, error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_EQ(error.message, c.message);
    }
}

// Keeps the fields and the first lines of the records it is handed; stops after `most`.
struct Collector {
    Rows rows;
    std::vector<int64_t> lines;
    size_t most = SIZE_MAX;
    void recordStart(int64_t line)
    {
        rows.emplace_back();
        lines.push_back(line);
    }
    bool field(std::string_view text, bool)
    {
        rows.back().emplace_back(text);
        return true;
    }
    bool recordEnd() { return rows.size() < most; }
};

// The scanner hands over the same fields whether it unquotes in place or into a buffer
// of its own; only in place does it write to the text.
TEST(Csv, ScanInPlaceOrAside)
{
    const std::string text = "a,\" b \"\"c\"\" \"\r\n\n\"x\ny\",2\r3, 4 ";
    const Rows expected{{"a", " b \"c\" "}, {"x\ny", "2"}, {"3", "4"}};
    const std::vector<int64_t> expectedLines{1, 3, 5};

    std::string aside = text;
    Collector outside;
    mh::CsvError error;
    EXPECT_EQ(mh::csvScan<false>(aside.data(), aside.size(), outside, error), mh::CsvOutcome::DONE);
    EXPECT_EQ(outside.rows, expected);
    EXPECT_EQ(outside.lines, expectedLines);
    EXPECT_EQ(aside, text);

    std::string inPlace = text;
    Collector inside;
    EXPECT_EQ(mh::csvScan<true>(inPlace.data(), inPlace.size(), inside, error), mh::CsvOutcome::DONE);
    EXPECT_EQ(inside.rows, expected);
    EXPECT_EQ(inside.lines, expectedLines);

    // A reader that stops is obeyed.
    struct Stopper {
        int fields = 0;
        void recordStart(int64_t) {}
        bool field(std::string_view, bool) { return ++fields < 3; }
        bool recordEnd() { return true; }
    } stopper;
    EXPECT_EQ(mh::csvScan<false>(aside.data(), aside.size(), stopper, error), mh::CsvOutcome::STOPPED);
    EXPECT_EQ(stopper.fields, 3);
}

// A scan of part of a file: it counts lines from the one it is told, takes a leading
// byte-order mark as data unless it starts the file, and says where it stopped.
TEST(Csv, ScanOfAPartSaysWhereItStopped)
{
    std::string text = "\xEF\xBB\xBF" "a,b\r\n\r\n\"c\nd\",e\nf\n";
    mh::CsvError error;
    for (const bool fileStart : {true, false}) {
        SCOPED_TRACE(fileStart);
        Collector reader;
        reader.most = 2;
        mh::CsvPlace place{10, fileStart, 0};
        EXPECT_EQ(mh::csvScan<false>(text.data(), text.size(), reader, error, &place), mh::CsvOutcome::STOPPED);
        const std::string first = fileStart ? "a" : "\xEF\xBB\xBF" "a";
        EXPECT_EQ(reader.rows, (Rows{{first, "b"}, {"c\nd", "e"}}));
        EXPECT_EQ(reader.lines, (std::vector<int64_t>{10, 12}));
        // Stopped after the second record's last field, on its last line.
        EXPECT_EQ(place.end, text.find("e") + 1);
        EXPECT_EQ(place.line, 13);
    }
    // A scan that reaches the end stops there, on the line after the last line end.
    Collector all;
    mh::CsvPlace place{1, true, 0};
    EXPECT_EQ(mh::csvScan<false>(text.data(), text.size(), all, error, &place), mh::CsvOutcome::DONE);
    EXPECT_EQ(all.rows.size(), 3u);
    EXPECT_EQ(place.end, text.size());
    EXPECT_EQ(place.line, 6);
}

TEST(Csv, MissingValues)
{
    EXPECT_TRUE(mh::csvIsMissing({"", false}));
    EXPECT_TRUE(mh::csvIsMissing({"NA", false}));
    EXPECT_TRUE(mh::csvIsMissing({"NA", true}));
    EXPECT_FALSE(mh::csvIsMissing({"na", false}));
    EXPECT_FALSE(mh::csvIsMissing({".", false}));
    EXPECT_FALSE(mh::csvIsMissing({" ", true}));
}

TEST(Csv, Numbers)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"1", true, 1},         {"-2.5", true, -2.5},   {"+3", true, 3},      {"1e3", true, 1000},
        {".5", true, 0.5},      {"5.", true, 5},        {"-1E-2", true, -0.01}, {"0", true, 0},
        {"abc", false, 0},      {"1x", false, 0},       {"inf", false, 0},    {"-nan", false, 0},
        {"+-1", false, 0},      {"-", false, 0},        {"", false, 0},       {"0x10", false, 0},
        {"1,5", false, 0},      {"1e999", false, 0},    {" 1", false, 0},     {"+", false, 0},
    };
    for (const Case& c : cases) {
        double value = -99;
        EXPECT_EQ(mh::csvParseNumber(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A number out of range is told by its end, whatever the size of its written exponent
// (exponents at the limits of a long, with a mantissa that shifts them further).
TEST(CsvNumbers, OutOfRangeNumbersTellTheirEnd)
{
    const struct {
        const char* text;
        mh::CsvNumberFault fault;
    } cases[] = {
        {"1e999", mh::CsvNumberFault::OVERFLOWS},
        {"1e-400", mh::CsvNumberFault::UNDERFLOWS},
        {"10e9223372036854775807", mh::CsvNumberFault::OVERFLOWS},
        {"0.001e-9223372036854775808", mh::CsvNumberFault::UNDERFLOWS},
        {"1e99999999999999999999999", mh::CsvNumberFault::OVERFLOWS},
        {"abc", mh::CsvNumberFault::NOT_A_NUMBER},
    };
    for (const auto& c : cases) EXPECT_EQ(mh::csvNumberFault(c.text), c.fault) << c.text;
}

}  // namespace
