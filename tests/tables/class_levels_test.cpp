// The tables of the read: "ClassLevels" (the classification variables of the first
// model's design with their levels, or "not printed" past the limit or the size) and
// "ResponseProfile" (the levels of a classified response with their frequencies, and
// the note on the modeled event). Every expected cell is worked out from the CSV data
// of the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "tables/tables.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using enginetest::IntakeTest;
using Cells = std::vector<std::vector<std::string>>;
using fittest::roles;

// The flag stays false here. CharacterResponseShowsTrimmedTexts sets it to true, and its note then
// names the first profile level as the event instead of the second.
mh::ClassVariableSpec classified(const char* name)
{
    return {name, "", "", false};
}

// A test calls readWith first, since kept and request both work on the instance it creates. A test
// that reads a second data set calls destroy in between; the journal named parent outlives the
// instance and is cleared separately.
class ReadTablesTest : public IntakeTest {
protected:
    // Creates the instance over `csv` with one model of `dist` on `effects`, and reads.
    Status readWith(const std::string& csv, const mh::DataSourceSpec& spec, uint32_t dist, const std::string& effects,
                    int32_t classLevelLimit, const char* analysis = nullptr)
    {
        useData(csv, spec);
        options.classLevelLimit = classLevelLimit;
        // The option takes a non-const pointer, hence the cast. The callers pass string literals
        // or null, so the text outlives the instance.
        options.optionTextA = const_cast<char*>(analysis);
        // These checks are EXPECT and not ASSERT because a fatal assertion needs a function
        // returning void, and this one returns the read's status. Callers assert that the status
        // is 0.
        EXPECT_NE(create(), nullptr);
        EXPECT_NE(add(u"m", dist, design(effects)), nullptr);
        EXPECT_NE(finalize(), nullptr);
        return read();
    }

    // The `occurrence`-th table of that name the instance's set holds.
    Table* kept(const char16_t* name, int32_t occurrence = 0) const
    {
        TableSet* set = state()->tableSet;
        // An instance without a table set gives null, the same answer as a set without the table,
        // so a test for absence need not tell the two apart.
        return set ? set->ops->findTable(set, name, 0, occurrence) : nullptr;
    }

    // Asks for a table directly, after the read has made its own requests. Tests that pass
    // buildOnly = 1 look at the returned pointer; SecondRequestFindsEveryVariableLevelized leaves
    // it 0 and also searches the set.
    Table* request(uint32_t message, uint8_t buildOnly = 0)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.keep = 1;
        r.buildOnly = buildOnly;
        return tabBuild(instance, &r);
    }

    // Follows the linked column list from index 0. The result is null when the list ends before
    // the index is reached.
    static const TableColumn* column(Table* table, int index)
    {
        const TableColumn* c = table->firstColumn;
        for (int i = 0; c && i < index; ++i) c = c->next;
        return c;
    }
};

// --- Class levels ---------------------------------------------------------------------

// g takes a, b, cc; h takes 1, 2, 100 (ordered as numbers).
const char* const kTwoClasses = "y,g,h,x\n1,b,100,0.5\n2,a,2,1\n3,b,1,2\n4,cc,2,3\n";

TEST_F(ReadTablesTest, ReadListsTheClassificationVariables)
{
    // The rows bring g in as b, a, b, cc and h as 100, 2, 1, 2, so sorted, distinct levels cannot
    // come from file order. Sorting h as text would give 1 100 2. The limit of 10 is well above
    // the three levels of each.
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g"), classified("h")}), DIST_NORMAL, "g h x", 10), 0u);
    Table* table = kept(u"ClassLevels");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableTitle(table), u"Class Level Information");
    EXPECT_EQ(table->tableTemplate, static_cast<uint32_t>(TPL_CLAS));
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Class", "Levels", "Values"}));
    // Each level text is followed by one blank (the display drops the last).
    EXPECT_EQ(mh::tableCells(table), (Cells{{"g", "3", "a b cc"}, {"h", "3", "1 2 100"}}));
    EXPECT_EQ(column(table, 0)->type, static_cast<uint32_t>(COL_TEXT));
    // The class column is as wide as the longest variable name, and g and h have one letter each.
    EXPECT_EQ(column(table, 0)->width, 1u);
    EXPECT_EQ(column(table, 1)->type, static_cast<uint32_t>(COL_DOUBLE));
    // g: 1+1 + 1+1 + 2+1 = 7; h: 1+1 + 1+1 + 3+1 = 8.
    EXPECT_EQ(column(table, 2)->width, 8u);
    EXPECT_EQ(column(table, 2)->usedWidth, 8);
    EXPECT_EQ(state()->classVariableCount, 2);
    EXPECT_NE(state()->classVariables, nullptr);
    EXPECT_TRUE(messages().empty());
}

// Reads the raw cell because tableCells drops the last blank, which is the very character under
// test. Two levels of one letter take (1 + 1) + (1 + 1) = 4 characters.
TEST_F(ReadTablesTest, ValuesOfTwoOneLetterLevelsEndInABlank)
{
    ASSERT_EQ(readWith("y,g\n1,b\n2,a\n", roles({"y"}, {classified("g")}), DIST_NORMAL, "g", 5), 0u);
    Table* table = kept(u"ClassLevels");
    ASSERT_NE(table, nullptr);
    const TableColumn* values = column(table, 2);
    EXPECT_EQ(values->width, 4u);
    EXPECT_EQ(values->usedWidth, 4);
    // Rows are numbered from 1, so this is the table's only row, the one for g.
    const char* row = static_cast<const char*>(table->ops->rowAt(table, 1, 0));
    ASSERT_NE(row, nullptr);
    // The explicit length of 4 keeps the closing blank in the comparison and needs no terminator
    // after the cell.
    EXPECT_EQ(std::string(row + values->cellOffset, 4), "a b ");
}

// The limit is exclusive: three levels are listed under a limit of 4 but not under a limit of 3.
// The row and its level count stay in either case; only the value list gives way to the text, and
// the column width follows it from 8 to 11.
TEST_F(ReadTablesTest, LevelCountAtTheLimitIsNotPrinted)
{
    struct Case {
        int32_t limit;
        Cells cells;
        uint64_t valuesWidth;
    };
    // g and h have three levels each; "not printed" is 11 characters.
    const std::vector<Case> cases = {
        {4, {{"g", "3", "a b cc"}, {"h", "3", "1 2 100"}}, 8},
        {3, {{"g", "3", "not printed"}, {"h", "3", "not printed"}}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g"), classified("h")}), DIST_NORMAL, "g h x", c.limit), 0u);
        Table* table = kept(u"ClassLevels");
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableCells(table), c.cells);
        EXPECT_EQ(column(table, 2)->width, c.valuesWidth);
        const bool warned = c.limit == 3;
        const auto lines = parentLines();
        int warnings = 0;
        // Counts by status, so other lines in the parent journal do not matter. Two are expected
        // at limit 3, one for g and one for h.
        for (const auto& line : lines)
            if (line.status == msgStatus(VARNIX_Clas_ExcSize)) {
                ++warnings;
                EXPECT_EQ(line.severity, SEV_PLAIN);
                EXPECT_NE(line.text.find("Class levels for "), std::string::npos) << line.text;
                EXPECT_NE(line.text.find(" are not printed because of excessive size."), std::string::npos);
            }
        EXPECT_EQ(warnings, warned ? 2 : 0);
        // The journal line itself has plain severity, so the warning has to be checked separately
        // through the state's maximum.
        EXPECT_EQ(state()->maxSeverity >= SEV_WARNING, warned);
        destroy();
        // The parent journal is kept across instances. Without clearing it, the warnings of one
        // case would be counted again in a case that follows.
        mh::clearJournal(parent);
    }
}

// A character variable with `levels` distinct texts of 127 characters, the first
// `shorter` of them one character shorter.
std::string longLevels(int levels, int shorter)
{
    std::string csv = "y,g\n";
    for (int i = 0; i < levels; ++i) {
        char prefix[16];
        // Three padded digits keep the texts distinct and make their text order equal their
        // numeric order, for up to 1000 levels.
        std::snprintf(prefix, sizeof prefix, "%03d", i);
        // 3 digits and 124 letters make 127 characters; a shortened level has 3 + 123 = 126. The
        // response is 1 in every row, as only g matters.
        csv += "1," + std::string(prefix) + std::string(i < shorter ? 123 : 124, 'x') + "\n";
    }
    return csv;
}

// Tests both sides of the size bound. 256 levels of 127 characters, each with its blank, take 256
// * 128 = 32768 and are refused; one character less gives 32767, which is still printed.
TEST_F(ReadTablesTest, LevelListLongerThan32767IsNotPrinted)
{
    struct Case {
        const char* what;
        int shorter;
        int64_t total;  // sum of (text + 1) over the 256 levels
    };
    const std::vector<Case> cases = {
        {"32768 characters", 0, 256 * 128},
        {"32767 characters", 1, 256 * 128 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A limit of 1000 is far above the 256 levels, so only the length of the list can suppress
        // it.
        ASSERT_EQ(readWith(longLevels(256, c.shorter), roles({"y"}, {classified("g")}), DIST_NORMAL, "g", 1000), 0u);
        Table* table = kept(u"ClassLevels");
        ASSERT_NE(table, nullptr);
        const Cells cells = mh::tableCells(table);
        ASSERT_EQ(cells.size(), 1u);
        EXPECT_EQ(cells[0][1], "256");
        if (c.total > 32767) {
            EXPECT_EQ(cells[0][2], "not printed");
            EXPECT_GE(state()->maxSeverity, SEV_WARNING);
        } else {
            EXPECT_EQ(static_cast<int64_t>(column(table, 2)->width), c.total);
            EXPECT_EQ(column(table, 2)->usedWidth, c.total);
            // The displayed text lacks the final blank, so a full column of 32767 shows 32766
            // characters.
            ASSERT_EQ(static_cast<int64_t>(cells[0][2].size()), c.total - 1);
            // The shortened level comes first: 126 characters, a blank and 001 make up the 130
            // compared.
            EXPECT_EQ(cells[0][2].substr(0, 130), "000" + std::string(123, 'x') + " 001");
        }
        destroy();
        mh::clearJournal(parent);
    }
}

TEST_F(ReadTablesTest, NoClassLevelsWithoutALimitOrClassificationVariables)
{
    // A limit of 0 leaves out the whole table, unlike a limit that is merely reached, which keeps
    // the rows and prints a substitute text.
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g"), classified("h")}), DIST_NORMAL, "g h x", 0), 0u);
    EXPECT_EQ(kept(u"ClassLevels"), nullptr);
    destroy();
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {}), DIST_NORMAL, "x", 10), 0u);
    EXPECT_EQ(kept(u"ClassLevels"), nullptr);
    // With no classification variable to levelize, the read is expected to leave the work pool
    // uncreated.
    EXPECT_EQ(state()->workPool, nullptr);
}

TEST_F(ReadTablesTest, SecondRequestFindsEveryVariableLevelized)
{
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g"), classified("h")}), DIST_NORMAL, "g h x", 10), 0u);
    Table* first = kept(u"ClassLevels");
    ASSERT_NE(first, nullptr);
    // The read has already listed g and h, so a repeated request has nothing to add: it returns
    // null, the first table stays in place and no second occurrence (index 1) appears.
    EXPECT_EQ(request(VARNIX_Clas_Label), nullptr);
    EXPECT_EQ(kept(u"ClassLevels"), first);
    EXPECT_EQ(kept(u"ClassLevels", 1), nullptr);
}

TEST_F(ReadTablesTest, ReadAfterResetListsTheLevelsAgain)
{
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g"), classified("h")}), DIST_NORMAL, "g h x", 10), 0u);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    // The reset releases the level tables with their pool; the next read asks again.
    ASSERT_EQ(read(), 0u);
    Table* latest = nullptr;
    // Steps through the occurrences until none is found and keeps the last, so the check holds
    // whether or not the set still contains the table from before the reset.
    for (int32_t n = 0; Table* t = kept(u"ClassLevels", n); ++n) latest = t;
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(mh::tableCells(latest), (Cells{{"g", "3", "a b cc"}, {"h", "3", "1 2 100"}}));
}

// --- Response profile -----------------------------------------------------------------

TEST_F(ReadTablesTest, NumericResponseProfileCountsFrequencies)
{
    // y = 0 with frequency 2; y = 1 with frequencies 1 and 3.
    const std::string csv = "y,f,x\n1,1,0.5\n0,2,1\n1,3,2\n";
    // The count column sums f instead of counting rows: y = 1 occurs in two rows with 1 + 3 = 4.
    // The class level limit of 0 in the read below does not hold back this table.
    mh::DataSourceSpec spec = roles({"y"}, {classified("y")});
    spec.frequency = "f";
    ASSERT_EQ(readWith(csv, spec, DIST_BINARY, "x", 0, "Mixture"), 0u);
    Table* table = kept(u"ResponseProfile");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableTitle(table), u"Response Profile");
    EXPECT_EQ(table->tableTemplate, static_cast<uint32_t>(TPL_RESP));
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"OrderedValue", "y", "Count"}));
    EXPECT_EQ(mh::tableCells(table), (Cells{{"1", "0", "2"}, {"2", "1", "4"}}));
    EXPECT_EQ(column(table, 0)->type, static_cast<uint32_t>(COL_INT));
    EXPECT_EQ(column(table, 1)->type, static_cast<uint32_t>(COL_DOUBLE));
    EXPECT_EQ(column(table, 2)->type, static_cast<uint32_t>(COL_DOUBLE));
    // Of two ascending levels the second is the event.
    EXPECT_EQ(mh::tableNotes(table),
              (std::vector<std::u16string>{u"The Mixture analysis is modeling the probability that y='1'."}));
}

TEST_F(ReadTablesTest, CharacterResponseShowsTrimmedTexts)
{
    const std::string csv = "y,x\nyes,1\nno,2\nyes,3\n";
    mh::ClassVariableSpec response{"y", "", "", true};
    ASSERT_EQ(readWith(csv, roles({"y"}, {response}), DIST_BINARY, "x", 0, "Mixture"), 0u);
    Table* table = kept(u"ResponseProfile");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableCells(table), (Cells{{"1", "no", "1"}, {"2", "yes", "2"}}));
    EXPECT_EQ(column(table, 1)->type, static_cast<uint32_t>(COL_TEXT));
    EXPECT_EQ(column(table, 1)->width, 3u);
    const char* row = static_cast<const char*>(table->ops->rowAt(table, 1, 0));
    ASSERT_NE(row, nullptr);
    // The raw cell is padded with blanks to the width of the longest level, yes; tableCells shows
    // it trimmed.
    EXPECT_EQ(std::string(row + column(table, 1)->cellOffset, 3), "no ");
    EXPECT_EQ(mh::tableNotes(table),
              (std::vector<std::u16string>{u"The Mixture analysis is modeling the probability that y='no'."}));
}

TEST_F(ReadTablesTest, NoProfileForAResponseThatIsNotClassified)
{
    // g is classified and an analysis name is given, so the unclassified y is the only reason for
    // the profile to be absent, both after the read and on a direct request.
    ASSERT_EQ(readWith(kTwoClasses, roles({"y"}, {classified("g")}), DIST_NORMAL, "g x", 10, "Mixture"), 0u);
    EXPECT_EQ(kept(u"ResponseProfile"), nullptr);
    EXPECT_EQ(request(VARNIX_Resp_Label, 1), nullptr);
}

// A character response of one-letter levels, laid out as the data source lays one out,
// to stand in for the read response with any number of levels.
struct LetterResponse {
    // The tables point into this object's own members, so it must not be copied or moved while in
    // use and must outlive each request made with it.
    explicit LetterResponse(const std::string& letters) : texts(letters)
    {
        const int32_t n = static_cast<int32_t>(letters.size());
        for (int32_t i = 0; i < n; ++i) {
            order.push_back(i);
            // Level i gets frequency i + 1, so for abc the expected counts are 1, 2, 3, equal to
            // the ordered values.
            frequencies.push_back(i + 1);
        }
        info.levelized = 1;
        info.valueType = VALUE_CHARACTER;
        // With a width of 1 the level texts lie end to end, so the string itself serves as the
        // value array and level i is its character i.
        info.formattedWidth = info.storedWidth = 1;
        info.nameLength = 1;
        info.name[0] = 'y';
        table.levelCount = n;
        table.formattedValues = texts.data();
        table.storedValues = texts.data();
        // The vectors are complete by now; a later push_back could reallocate them and leave these
        // pointers dangling. One identity array serves as both the order and its inverse.
        table.profileOrder = order.data();
        table.levelPosition = order.data();
        table.frequencies = frequencies.data();
        info.levelTable = &table;
    }
    std::string texts;
    std::vector<int32_t> order, frequencies;
    LevelTable table{};
    VariableInfo info{};
};

// A note needs a nonempty analysis name and an event index that the response has, among 0, 1 and
// 2. Index 3 yields none even for abcd, which has a fourth level.
TEST_F(ReadTablesTest, EventNoteNamesOnlyALevelTheResponseHas)
{
    struct Case {
        const char* levels;
        const char* analysis;
        int32_t eventLevel;
        const char16_t* note;  // null: none
    };
    const std::vector<Case> cases = {
        {"ab", "Mixture", 0, u"The Mixture analysis is modeling the probability that y='a'."},
        {"ab", "Mixture", 1, u"The Mixture analysis is modeling the probability that y='b'."},
        {"ab", "Mixture", 2, nullptr},  // a third level the response lacks
        {"ab", "Mixture", -1, nullptr},
        {"ab", nullptr, 0, nullptr},
        {"ab", "", 0, nullptr},
        {"abc", "Mixture", 2, u"The Mixture analysis is modeling the probability that y='c'."},
        {"abcd", "Mixture", 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.levels) + " event " + std::to_string(c.eventLevel));
        ASSERT_EQ(readWith("y,x\na,1\nb,2\n", roles({"y"}, {classified("y")}), DIST_BINARY, "x", 0, c.analysis), 0u);
        LetterResponse response(c.levels);
        // A real read of two levels sets up the state first; then the response is swapped for the
        // letters just for the request.
        VariableInfo* read = state()->responseVariable;
        state()->responseVariable = &response.info;
        state()->eventLevel = c.eventLevel;
        Table* table = request(VARNIX_Resp_Label, 1);
        // Put back before the assertion, which may leave the test: the state must not keep a
        // pointer to the local response once that is destroyed.
        state()->responseVariable = read;
        ASSERT_NE(table, nullptr);
        Cells rows;
        for (size_t i = 0; i < response.texts.size(); ++i)
            rows.push_back({std::to_string(i + 1), response.texts.substr(i, 1), std::to_string(i + 1)});
        EXPECT_EQ(mh::tableCells(table), rows);
        const std::vector<std::u16string> notes = c.note ? std::vector<std::u16string>{c.note}
                                                         : std::vector<std::u16string>{};
        EXPECT_EQ(mh::tableNotes(table), notes);
        destroy();
    }
}

}  // namespace
