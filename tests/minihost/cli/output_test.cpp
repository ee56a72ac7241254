// The command's output files: the keys of repeated column names, a table whose names
// repeat written to JSON with every cell, a table's notes in JSON, and a table as CSV.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/cli/output.h"

namespace {

using nlohmann::json;

TEST(CliOutput, RepeatedColumnNamesGetKeysOfTheirOwn)
{
    const struct {
        std::vector<std::string> names, keys;
    } cases[] = {
        {{}, {}},
        {{"a", "b"}, {"a", "b"}},
        {{"Normal", "Normal"}, {"Normal", "Normal_2"}},
        {{"q", "q", "q"}, {"q", "q_2", "q_3"}},
        // A suffixed key that a column already has is passed over.
        {{"a", "a", "a_2"}, {"a", "a_3", "a_2"}},
        {{"a_2", "a", "a"}, {"a_2", "a", "a_3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::uniqueColumnKeys(c.names), c.keys);
}

TEST(CliOutput, JsonHoldsEveryCellOfATableWithRepeatedNames)
{
    cli::CollectedTable t;
    t.name = "Quantiles";
    t.title = "Posterior Quantiles";
    t.columns = {"Parameter", "Quantile", "Quantile"};
    const auto text = [](const char* s) {
        mh::TableCell c;
        c.kind = mh::TableCell::Kind::Text;
        c.text = s;
        return c;
    };
    const auto number = [](double x) {
        mh::TableCell c;
        c.kind = mh::TableCell::Kind::Number;
        c.number = x;
        return c;
    };
    t.rows = {{text("mu"), number(0.25), number(1.5)}, {text("sigma"), mh::TableCell{}, number(-2)}};
    const json all = json::parse(cli::tablesJson({t}));
    ASSERT_EQ(all.size(), 1u);
    const json& table = all[0];
    EXPECT_EQ(table["columns"], json({"Parameter", "Quantile", "Quantile_2"}));
    EXPECT_EQ(table["labels"], json({"Parameter", "Quantile", "Quantile"}));
    ASSERT_EQ(table["rows"].size(), 2u);
    EXPECT_EQ(table["rows"][0], json({{"Parameter", "mu"}, {"Quantile", 0.25}, {"Quantile_2", 1.5}}));
    EXPECT_EQ(table["rows"][1], json({{"Parameter", "sigma"}, {"Quantile", nullptr}, {"Quantile_2", -2.0}}));
    // Names that do not repeat need no labels.
    t.columns = {"Parameter", "Lower", "Upper"};
    EXPECT_FALSE(json::parse(cli::tablesJson({t}))[0].contains("labels"));
}

// A table's notes (the choice of a model, a warning about a fit's DIC) follow its rows,
// in order; a table without notes has no such key.
TEST(CliOutput, JsonListsTheNotesOfATable)
{
    cli::CollectedTable t;
    t.name = "CompEvaluation";
    t.columns = {"ModelID"};
    EXPECT_FALSE(json::parse(cli::tablesJson({t}))[0].contains("notes"));
    t.notes = {"The model with 3 components (ID=3) was selected.", "The 3-component model (ID=3) has pD = -21.4."};
    const json table = json::parse(cli::tablesJson({t}))[0];
    EXPECT_EQ(table["notes"], json({"The model with 3 components (ID=3) was selected.",
                                    "The 3-component model (ID=3) has pD = -21.4."}));
}

}  // namespace

namespace {

// A table as CSV: the names, then every row, each number with the digits that read
// back the same double, a missing value empty and a text with a separator quoted.
TEST(CliOutput, CsvHoldsEveryRowAndReadsBackTheSameNumbers)
{
    cli::CollectedTable t;
    t.name = "PosteriorSample";
    t.columns = {"Iteration", "LogPost", "Parm_1"};
    const auto number = [](double x) {
        mh::TableCell c;
        c.kind = mh::TableCell::Kind::Number;
        c.number = x;
        return c;
    };
    constexpr int kRows = 2503;  // more than any block of rows a store keeps at once
    for (int i = 0; i < kRows; ++i) t.rows.push_back({number(i + 1), number(-1.0 / (i + 3)), number(0.1 * i)});
    t.rows[7][2] = mh::TableCell{};
    const std::string text = cli::tableCsv(t);
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Iteration,LogPost,Parm_1");
    int row = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(row);
        std::istringstream fields(line);
        std::string a, b, c;
        std::getline(fields, a, ',');
        std::getline(fields, b, ',');
        std::getline(fields, c, ',');
        EXPECT_EQ(std::stod(a), row + 1.0);
        EXPECT_EQ(std::stod(b), -1.0 / (row + 3));
        if (row == 7) {
            EXPECT_EQ(c, "");
        } else {
            EXPECT_EQ(std::stod(c), 0.1 * row);
        }
        ++row;
    }
    EXPECT_EQ(row, kRows);

    cli::CollectedTable quoted;
    quoted.columns = {"Label, long", "Say \"x\""};
    mh::TableCell cell;
    cell.kind = mh::TableCell::Kind::Text;
    cell.text = "a,b";
    quoted.rows = {{cell, mh::TableCell{}}};
    EXPECT_EQ(cli::tableCsv(quoted), "\"Label, long\",\"Say \"\"x\"\"\"\n\"a,b\",\n");
}

}  // namespace

namespace {

// An infinite value stays apart from a missing one: the strings "Infinity" and
// "-Infinity" in JSON beside null, the cells Inf and -Inf in CSV beside an empty one.
TEST(CliOutput, InfinitiesAreNotMissingValues)
{
    cli::CollectedTable t;
    t.name = "RandomStartInfo";
    t.columns = {"Descr", "Value"};
    const auto row = [](const char* label, mh::TableCell value) {
        mh::TableCell text;
        text.kind = mh::TableCell::Kind::Text;
        text.text = label;
        return std::vector<mh::TableCell>{text, value};
    };
    const auto number = [](double x) { return mh::TableCell{mh::TableCell::Kind::Number, x, ""}; };
    t.rows = {row("up", number(HUGE_VAL)), row("down", number(-HUGE_VAL)), row("none", mh::TableCell{}),
              row("one", number(1.5))};

    const json tables = json::parse(cli::tablesJson({t}));
    const json& rows = tables[0]["rows"];
    EXPECT_EQ(rows[0]["Value"], "Infinity");
    EXPECT_EQ(rows[1]["Value"], "-Infinity");
    EXPECT_TRUE(rows[2]["Value"].is_null());
    EXPECT_EQ(rows[3]["Value"], 1.5);

    EXPECT_EQ(cli::tableCsv(t), "Descr,Value\nup,Inf\ndown,-Inf\nnone,\none,1.5\n");
}

}  // namespace
