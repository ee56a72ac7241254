// The command's output files: the keys of repeated column names, and a table whose
// names repeat written to JSON with every cell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
