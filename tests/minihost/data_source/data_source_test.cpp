// The CSV data source through its table of operations, as the engine calls it.
// Expected rows, levels and messages are worked out by hand from the fixtures.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"
#include "tests/minihost/data_source/fixture.h"

namespace {

using namespace dsfixture;

int64_t observationCount(DataSource* s)
{
    int64_t n = -1;
    EXPECT_EQ(s->ops->query(s, DS_QUERY_OBSERVATION_COUNT, &n, 0), 0u);
    return n;
}

// A classification variable with its level table, which the source hands over when
// asked for the variable's levels.
VariableInfo* withLevels(DataSource* ds, const char* name)
{
    VariableInfo* v = ds->ops->findVariable(ds, 0, 0, name);
    return v ? ds->ops->getVariableLevels(ds, nullptr, 0, 0, v->variableIndex, nullptr) : nullptr;
}

std::string levelText(const VariableInfo* v, int32_t level)
{
    const auto width = static_cast<size_t>(v->formattedWidth);
    return std::string(v->levelTable->formattedValues + static_cast<size_t>(level) * width, width);
}

const EffectNode* effectAt(const DesignInfo* d, int index)
{
    const EffectNode* e = d->effects->firstEffect;
    while (e && index-- > 0) e = e->next;
    return e;
}

std::string effectName(const EffectNode* e) { return mh::narrow(e->name, e->nameLength); }

const double M = MISSING_DOT;

// ---------------------------------------------------------------------------

TEST(HostLocale, FormatNumber)
{
    LocaleService* service = mh::kernel()->localeService;
    Locale* locale = service->openLocale(service, u"en_US", 5);
    ASSERT_NE(locale, nullptr);
    struct Case {
        double value;
        int32_t width;
        const char16_t* text;
    };
    const Case cases[] = {
        {0.05, 6, u"  0.05"},      {3, 6, u"     3"},           {-0.125, 6, u"-0.125"},
        {1234567, 6, u"1.23E6"},   {1e-9, 6, u"  1E-9"},        {123456789, 4, u" 1E8"},
        {1.0 / 3, 12, u"0.3333333333"}, {2.5e-300, 8, u"2.5E-300"}, {MISSING_DOT, 6, u"     ."},
        {-1e300, 3, u"***"},       {1e15, 6, u"  1E15"},         {0.0, 1, u"0"},           {-0.0, 3, u"  0"},
    };
    for (const Case& c : cases) {
        char16_t out[40];
        int64_t length = -1;
        EXPECT_EQ(locale->formatNumber(locale, c.value, c.width, 0, 0x800, out, 40, &length), 0u) << c.value;
        EXPECT_EQ(std::u16string(out, static_cast<size_t>(length)), std::u16string(c.text)) << c.value;
    }
    char16_t small[4];
    int64_t length = 0;
    EXPECT_EQ(locale->formatNumber(locale, 1.5, 6, 0, 0x800, small, 4, &length), HOST_BUFFER_TOO_SMALL);
    EXPECT_EQ(locale->formatNumber(locale, 1.5, 0, 0, 0x800, small, 4, &length), HOST_BAD_ARGUMENT);
    locale->release(locale);
}

// The summary of a numeric variable near the ends of the double range: the sums that
// a double can hold match long double sums to rounding, those that it cannot are
// infinite, and reading the file leaves no overflow flag raised.
TEST(DataSource, SummaryOfValuesNearTheEndsOfTheRange)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<std::string> values;
        double total, sumSquares;  // NaN: the long double sum, which a double holds
    } cases[] = {
        {{"1e300", "-3e300", "2.5e300"}, NAN, inf},
        {{"1.5e308", "1.5e308", "-1.5e308"}, NAN, inf},  // the plain sum would pass through infinity
        {{"1.5e308", "1.5e308", "-1e308"}, inf, inf},     // 2e308 lies beyond the largest double
        {{"-1.5e308", "-1.5e308"}, -inf, inf},
        {{"1e-300", "2e-300", "NA"}, NAN, NAN},
        {{"1e150", "-2e150", "3e150"}, NAN, NAN},
        {{"1", "2", "4"}, 7, 21},
    };
    for (const auto& c : cases) {
        std::string text = "x\n";
        long double total = 0, squares = 0;
        for (const std::string& v : c.values) {
            text += v + "\n";
            if (v == "NA") continue;
            total += std::stold(v);
            squares += std::stold(v) * std::stold(v);
        }
        SCOPED_TRACE(text);
        DataFile file(text);
        std::feclearexcept(FE_ALL_EXCEPT);
        Source s = open(file.path());
        EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO), 0);
        const VariableInfo* x = s->ops->findVariable(s.get(), 0, 0, "x");
        ASSERT_NE(x, nullptr);
        ASSERT_NE(x->summary, nullptr);
        const auto check = [](double actual, double given, long double reference) {
            const double expected = std::isnan(given) ? static_cast<double>(reference) : given;
            if (std::isinf(expected)) EXPECT_EQ(actual, expected);
            else EXPECT_NEAR(actual, expected, 1e-14 * std::fabs(expected));
        };
        check(x->summary->total, c.total, total);
        check(x->summary->sumSquares, c.sumSquares, squares);
        EXPECT_EQ(x->summary->count, static_cast<double>(c.values.size() - (c.values.back() == "NA" ? 1 : 0)));
    }
}

TEST(DataSource, VariablesRolesAndWalk)
{
    DataFile file("y,X1,w,f,n,label,z\n"
                  "1.5,2,1,1,10,\"a, b\",7\n"
                  "NA,-1,2,3,20,c,8\n"
                  "3.5,,0.5,1,30,NA,9\n");
    Source s = open(file.path(), {"", {"y"}, "n", "w", "f", {}, {}});
    DataSource* ds = s.get();
    EXPECT_TRUE(messages(ds).empty());
    EXPECT_EQ(ds->ops->readData(ds), 0u);
    EXPECT_EQ(observationCount(ds), 3);
    EXPECT_EQ(maxSeverity(ds), 0);

    VariableInfo* y = ds->ops->getVariableByRole(ds, 0, ROLE_RESPONSE, 0, 0);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(std::string(y->name, static_cast<size_t>(y->nameLength)), "y");
    EXPECT_EQ(ds->ops->getVariableByRole(ds, 0, ROLE_RESPONSE, 1, 0), nullptr);
    EXPECT_EQ(ds->ops->getVariableByRole(ds, 0, ROLE_TRIALS, 0, 0)->variableIndex, 4);
    EXPECT_EQ(ds->ops->getVariableByRole(ds, 0, ROLE_WEIGHT, 0, 0)->variableIndex, 2);
    EXPECT_EQ(ds->ops->getVariableByRole(ds, 0, ROLE_FREQUENCY, 0, 0)->variableIndex, 3);
    EXPECT_EQ(ds->ops->getVariableByRole(ds, 0, 4, 0, 0), nullptr);

    VariableInfo* x1 = ds->ops->findVariable(ds, 0, 0, "x1");  // names match without regard to case
    ASSERT_NE(x1, nullptr);
    EXPECT_EQ(x1->variableIndex, 1);
    EXPECT_EQ(x1->valueType, VALUE_NUMERIC);
    EXPECT_EQ(x1->levelized, 0);
    EXPECT_EQ(x1->levelTable, nullptr);
    EXPECT_EQ(ds->ops->findVariable(ds, 0, 0, "nope"), nullptr);
    EXPECT_EQ(ds->ops->getVariableLevels(ds, nullptr, 0, 0, 1, nullptr), x1);
    EXPECT_EQ(ds->ops->getVariableLevels(ds, nullptr, 0, 0, 7, nullptr), nullptr);
    ASSERT_NE(x1->summary, nullptr);
    EXPECT_EQ(x1->summary->minimum, -1);
    EXPECT_EQ(x1->summary->maximum, 2);
    EXPECT_EQ(x1->summary->total, 1);
    EXPECT_EQ(x1->summary->count, 2);
    VariableInfo* label = ds->ops->findVariable(ds, 0, 0, "LABEL");
    EXPECT_EQ(label->valueType, VALUE_CHARACTER);
    EXPECT_EQ(label->summary, nullptr);

    // The walk sets the current values; after the last observation it reports none.
    const double expectedY[] = {1.5, M, 3.5};
    const double expectedX[] = {2, -1, M};
    int count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        count = 0;
        EXPECT_EQ(ds->ops->firstObservation(ds), 0u);
        while (ds->ops->nextObservation(ds)) {
            EXPECT_TRUE(sameBits(y->value, expectedY[count]));
            EXPECT_TRUE(sameBits(x1->value, expectedX[count]));
            ++count;
        }
        EXPECT_EQ(count, 3);
        EXPECT_EQ(ds->ops->nextObservation(ds), 0);
    }

    // A variable first asked for during a walk holds the current observation at once.
    EXPECT_EQ(ds->ops->firstObservation(ds), 0u);
    EXPECT_EQ(ds->ops->nextObservation(ds), 1);
    EXPECT_EQ(ds->ops->nextObservation(ds), 1);
    VariableInfo* z = ds->ops->findVariable(ds, 0, 0, "z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->value, 8);
    EXPECT_EQ(z->summary->total, 24);
    EXPECT_EQ(ds->ops->getVariableLevels(ds, nullptr, 0, 0, 6, nullptr), z);
    EXPECT_EQ(ds->ops->nextObservation(ds), 1);
    EXPECT_EQ(z->value, 9);
}

TEST(DataSource, LevelTablesAreHandedOverWhenAsked)
{
    DataFile file("g,y\nb,1\na,2\nb,3\n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {{"g", "", "", false}, {"y", "", "", false}}, {}});
    DataSource* ds = s.get();
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    // A classified response carries its levels from the start; another classification
    // variable is levelized, but gets its table only when its levels are asked for.
    VariableInfo* y = ds->ops->findVariable(ds, 0, 0, "y");
    VariableInfo* g = ds->ops->findVariable(ds, 0, 0, "g");
    ASSERT_NE(y->levelTable, nullptr);
    EXPECT_EQ(g->levelized, 1);
    EXPECT_EQ(g->levelTable, nullptr);
    EXPECT_EQ(withLevels(ds, "g"), g);
    ASSERT_NE(g->levelTable, nullptr);
    EXPECT_EQ(g->levelTable->levelCount, 2);
    // A table the engine forgot (its pool went with a reset) comes back on request.
    g->levelTable = nullptr;
    EXPECT_EQ(withLevels(ds, "g"), g);
    ASSERT_NE(g->levelTable, nullptr);
    EXPECT_EQ(levelText(g, 1), "b");
}

TEST(DataSource, LevelsOrderCountsAndWidths)
{
    DataFile file("g,c,f,y\n"
                  "10,b,2,0\n"
                  "2,a,3.7,1\n"
                  "2,\"a, b\",0,1\n"
                  "1,a,NA,0\n"
                  "NA,NA,1,1\n");
    Source s = open(file.path(), {"", {}, "", "", "f", {{"g", "", "", false}, {"c", "", "", false}}, {}});
    DataSource* ds = s.get();
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    VariableInfo* g = withLevels(ds, "g");
    VariableInfo* c = withLevels(ds, "c");
    ASSERT_TRUE(g && c);

    // Numeric levels by value (1 < 2 < 10), text levels bytewise; counts carry the
    // frequency truncated, nothing for a frequency below 1 or missing.
    EXPECT_EQ(g->levelized, 1);
    EXPECT_EQ(*g->levelCount, 3);
    EXPECT_EQ(g->formattedWidth, 2);
    EXPECT_EQ(g->storedWidth, 8);
    EXPECT_EQ(levelText(g, 0), "1 ");
    EXPECT_EQ(levelText(g, 1), "2 ");
    EXPECT_EQ(levelText(g, 2), "10");
    const auto* stored = static_cast<const double*>(g->levelTable->storedValues);
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[2], 10);
    EXPECT_EQ(std::vector<int32_t>(g->levelTable->frequencies, g->levelTable->frequencies + 3),
              (std::vector<int32_t>{0, 3, 2}));
    EXPECT_EQ(g->levelTable->levelPosition[2], 2);
    EXPECT_EQ(g->levelTable->profileOrder[1], 1);

    EXPECT_EQ(c->valueType, VALUE_CHARACTER);
    EXPECT_EQ(*c->levelCount, 3);
    EXPECT_EQ(c->formattedWidth, 4);
    EXPECT_EQ(c->storedWidth, 4);
    EXPECT_EQ(levelText(c, 0), "a   ");
    EXPECT_EQ(levelText(c, 1), "a, b");
    EXPECT_EQ(levelText(c, 2), "b   ");
    EXPECT_EQ(std::vector<int32_t>(c->levelTable->frequencies, c->levelTable->frequencies + 3),
              (std::vector<int32_t>{3, 0, 2}));
    EXPECT_EQ(c->referenceLevelIndex, -1);
    EXPECT_EQ(c->eventLevelIndex, -1);
    EXPECT_EQ(c->orderCode, LEVEL_ORDER_ASCENDING);

    const int32_t levelsOfG[] = {2, 1, 1, 0, -1};
    const int32_t levelsOfC[] = {2, 0, 1, 0, -1};
    int r = 0;
    ds->ops->firstObservation(ds);
    while (ds->ops->nextObservation(ds)) {
        EXPECT_EQ(g->levelIndex, levelsOfG[r]);
        EXPECT_EQ(c->levelIndex, levelsOfC[r]);
        EXPECT_TRUE(sameBits(c->value, levelsOfC[r] < 0 ? M : levelsOfC[r]));
        ++r;
    }
    // The level table is the data source's own: asking with a pool returns the same record.
    Pool* pool = mh::createPool(0, "WORKPOOL");
    EXPECT_EQ(ds->ops->getVariableLevels(ds, nullptr, 0, 0, g->variableIndex, pool), g);
    pool->release(pool);
}

TEST(DataSource, LevelCountsStopAtTheLargestCountInsteadOfWrapping)
{
    struct Case {
        const char* rows;
        std::vector<int32_t> expected;
    };
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {"a,2000000000\na,2000000000\nb,1\n", {kMost, 1}},
        {"a,1e300\nb,3\nb,4\n", {kMost, 7}},
        {"a,2147483646\na,1\nb,2147483647\nb,1\n", {kMost, kMost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        DataFile file(std::string("g,f\n") + c.rows);
        Source s = open(file.path(), {"", {}, "", "", "f", {{"g", "", "", false}}, {}});
        DataSource* ds = s.get();
        VariableInfo* g = withLevels(ds, "g");
        ASSERT_TRUE(g && g->levelCount);
        ASSERT_EQ(*g->levelCount, 2);
        EXPECT_EQ(std::vector<int32_t>(g->levelTable->frequencies, g->levelTable->frequencies + 2), c.expected);
    }
}

TEST(DataSource, ReferenceEventAndResponseValues)
{
    // y01 by default models the second level; ynum with event "0" the first; yref with
    // reference "b" the other level; yfirst the first level by its order code.
    DataFile file("y01,ynum,yref,yfirst\n"
                  "0,0,a,p\n"
                  "1,1,b,q\n"
                  "NA,1,b,q\n");
    mh::DataSourceSpec spec{"", {"y01", "ynum", "yref", "yfirst"}, "", "", "",
                            {{"y01", "", "", false}, {"ynum", "", "0.0", false}, {"yref", "b", "", false},
                             {"yfirst", "", "", true}}, {}};
    Source s = open(file.path(), spec);
    DataSource* ds = s.get();
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    VariableInfo* ynum = ds->ops->getVariableByRole(ds, 0, ROLE_RESPONSE, 1, 0);
    VariableInfo* yref = ds->ops->getVariableByRole(ds, 0, ROLE_RESPONSE, 2, 0);
    VariableInfo* yfirst = ds->ops->getVariableByRole(ds, 0, ROLE_RESPONSE, 3, 0);
    EXPECT_EQ(ynum->eventLevelIndex, 0);  // "0.0" names level "0"
    EXPECT_EQ(yref->referenceLevelIndex, 1);
    EXPECT_EQ(yref->orderCode, LEVEL_ORDER_REFERENCE);
    EXPECT_EQ(yfirst->orderCode, LEVEL_ORDER_FIRST_EVENT);

    DesignInfo* d = mh::createModelDesign(ds, {"", true, "", "m"});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->responseCount, 4);
    Walk w = walk(ds, d);
    expectRows(w, {{1, 0, 1, 1, 1}, {1, 1, 0, 0, 0}, {1, M, 0, 0, 0}});
    EXPECT_EQ(w.status, (std::vector<uint32_t>{0, 0, OBS_MISSING_RESPONSE}));
}

// x1, x2 continuous; g (3 levels), h (2 levels) classification.
const char* const DESIGN_DATA = "y,x1,x2,g,h\n"
                                "1.5,2,3,a,u\n"
                                "2.5,-1,0.5,b,v\n"
                                "3.5,4,NA,c,u\n";

mh::DataSourceSpec designSpec() { return {"", {"y"}, "", "", "", {{"g", "", "", false}, {"h", "", "", false}}, {}}; }

TEST(DataSource, DesignRows)
{
    DataFile file(DESIGN_DATA);
    Source s = open(file.path(), designSpec());
    DataSource* ds = s.get();
    struct Case {
        const char* effects;
        bool intercept;
        std::vector<std::vector<double>> rows;
        std::vector<uint32_t> status;
    };
    const uint32_t X = OBS_MISSING_EFFECT;
    const Case cases[] = {
        {"", true, {{1, 1.5}, {1, 2.5}, {1, 3.5}}, {0, 0, 0}},
        {"x1", true, {{1, 2, 1.5}, {1, -1, 2.5}, {1, 4, 3.5}}, {0, 0, 0}},
        {"x1", false, {{2, 1.5}, {-1, 2.5}, {4, 3.5}}, {0, 0, 0}},
        {"g", false, {{1, 0, 0, 1.5}, {0, 1, 0, 2.5}, {0, 0, 1, 3.5}}, {0, 0, 0}},
        {"x1 g x1*g",
         true,
         {{1, 2, 1, 0, 0, 2, 0, 0, 1.5}, {1, -1, 0, 1, 0, 0, -1, 0, 2.5}, {1, 4, 0, 0, 1, 0, 0, 4, 3.5}},
         {0, 0, 0}},
        {"g*h", true, {{1, 1, 0, 0, 0, 0, 0, 1.5}, {1, 0, 0, 0, 1, 0, 0, 2.5}, {1, 0, 0, 0, 0, 1, 0, 3.5}}, {0, 0, 0}},
        {"x1 * x2", true, {{1, 6, 1.5}, {1, -0.5, 2.5}, {1, M, 3.5}}, {0, 0, X}},
        {"x2*g", false, {{3, 0, 0, 1.5}, {0, 0.5, 0, 2.5}, {M, M, M, 3.5}}, {0, 0, X}},
        {"x2 g", true, {{1, 3, 1, 0, 0, 1.5}, {1, 0.5, 0, 1, 0, 2.5}, {1, M, 0, 0, 1, 3.5}}, {0, 0, X}},
    };
    std::vector<DesignInfo*> designs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effects);
        DesignInfo* d = mh::createModelDesign(ds, {c.effects, c.intercept, "", ""});
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->designFlags & DESIGN_NO_INTERCEPT, c.intercept ? 0u : DESIGN_NO_INTERCEPT);
        EXPECT_EQ(d->rowCount, 3);
        Walk w = walk(ds, d);
        expectRows(w, c.rows);
        EXPECT_EQ(w.status, c.status);
        designs.push_back(d);
    }
    // Every design of the source still serves its own rows, the oldest as the newest.
    for (size_t i = 0; i < designs.size(); ++i) {
        SCOPED_TRACE(cases[i].effects);
        Walk w = walk(ds, designs[i]);
        expectRows(w, cases[i].rows);
        EXPECT_EQ(w.status, cases[i].status);
    }
    EXPECT_TRUE(messages(ds).empty());
}

TEST(DataSource, EffectRecords)
{
    DataFile file(DESIGN_DATA);
    Source s = open(file.path(), designSpec());
    DataSource* ds = s.get();
    DesignInfo* d = mh::createModelDesign(ds, {"x1 g x1*g h*g", true, "", "main"});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->effectCount, 5);
    EXPECT_EQ(d->columnCount, 1 + 1 + 3 + 3 + 6);
    EXPECT_EQ(d->responseCount, 1);
    EXPECT_EQ(mh::narrow(d->name, d->nameLength), "main");

    struct Expect {
        const char* name;
        int32_t kind, first, columns, levels, continuous, classes;
    };
    const Expect expected[] = {
        {"Intercept", EFFECT_INTERCEPT, 0, 1, 1, 0, 0}, {"x1", EFFECT_CONTINUOUS, 1, 1, 1, 1, 0},
        {"g", EFFECT_CLASS, 2, 3, 3, 0, 1},             {"x1*g", EFFECT_MIXED, 5, 3, 3, 1, 1},
        {"h*g", EFFECT_CLASS, 8, 6, 6, 0, 2},
    };
    for (int i = 0; i < 5; ++i) {
        const EffectNode* e = effectAt(d, i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(effectName(e), expected[i].name);
        EXPECT_EQ(e->kind, expected[i].kind) << i;
        EXPECT_EQ(e->firstColumn, expected[i].first) << i;
        EXPECT_EQ(e->effectColumns, expected[i].columns) << i;
        EXPECT_EQ(e->levelCount, expected[i].levels) << i;
        EXPECT_EQ(e->continuousCount, expected[i].continuous) << i;
        EXPECT_EQ(e->classCount, expected[i].classes) << i;
    }
    EXPECT_EQ(effectAt(d, 5), nullptr);

    // Entries: g before h in the class table, shared with every other design.
    const EffectTable* t = d->effects;
    ASSERT_NE(t->classTable, nullptr);
    EXPECT_EQ(t->classTable->count, 2);
    VariableInfo* g = ds->ops->findVariable(ds, 0, 0, "g");
    VariableInfo* h = ds->ops->findVariable(ds, 0, 0, "h");
    ClassVariableEntry* gEntry = t->classTable->entries[0];
    EXPECT_EQ(gEntry->variable, g);
    EXPECT_EQ(t->classTable->entries[1]->variable, h);
    EXPECT_EQ(gEntry->kind, static_cast<uint32_t>(VALUE_CHARACTER));
    EXPECT_EQ(std::u16string(gEntry->name, static_cast<size_t>(gEntry->nameLength)), u"g");
    EXPECT_EQ(t->classEntries, t->classTable->entries);
    EXPECT_EQ(t->continuousEntries[0]->variable, ds->ops->findVariable(ds, 0, 0, "x1"));
    EXPECT_EQ(t->continuousEntries[0]->kind, static_cast<uint32_t>(VALUE_NUMERIC));

    // h*g: the second list in the order named, indexes into the design's arrays, and
    // the level table with the last variable fastest.
    const EffectNode* hg = effectAt(d, 4);
    EXPECT_EQ(hg->classEntries[0]->variable, h);
    EXPECT_EQ(hg->classEntries[1]->variable, g);
    EXPECT_EQ(hg->classIndexes[0], 1);
    EXPECT_EQ(hg->classIndexes[1], 0);
    EXPECT_EQ(hg->continuousIndexes, nullptr);
    EXPECT_EQ(std::vector<int32_t>(hg->levelIndexes, hg->levelIndexes + 12),
              (std::vector<int32_t>{0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2}));
    const EffectNode* x1g = effectAt(d, 3);
    EXPECT_EQ(x1g->continuousIndexes[0], 0);
    EXPECT_EQ(x1g->continuousEntries[0], t->continuousEntries[0]);

    DesignInfo* other = mh::createModelDesign(ds, {"g", true, "", ""});
    ASSERT_NE(other, nullptr);
    ClassVariableList* otherList = other->effects->classTable;
    EXPECT_EQ(otherList->entries[0], gEntry);  // the same variable is the same entry
    EXPECT_EQ(otherList->lookup(otherList, gEntry, 1), gEntry);
    EXPECT_EQ(otherList->lookup(otherList, t->classTable->entries[1], 1), nullptr);

    // The list of variables: the response (kind 1), then the effects' variables.
    ASSERT_EQ(d->variableCount, 4);
    EXPECT_EQ(d->variables[0].kind, static_cast<uint32_t>(DESIGN_VARIABLE_RESPONSE));
    EXPECT_EQ(std::u16string(d->variables[0].name, static_cast<size_t>(d->variables[0].nameLength)), u"y");
    EXPECT_EQ(d->variables[1].kind, static_cast<uint32_t>(DESIGN_VARIABLE_EFFECT));
    EXPECT_EQ(d->variables[3].variable, h);

    // The current levels after loading the third observation (x1 4, g c, h u).
    ds->ops->firstObservation(ds);
    for (int i = 0; i < 3; ++i) ASSERT_NE(ds->ops->nextObservation(ds), 0);
    ASSERT_EQ(ds->ops->loadEffectValues(ds, d, 0), 0u);
    EXPECT_EQ(effectAt(d, 0)->currentLevel, 0);
    EXPECT_EQ(effectAt(d, 2)->currentLevel, 2);
    EXPECT_EQ(x1g->currentLevel, 2);
    EXPECT_EQ(x1g->currentValue, 4);
    EXPECT_EQ(hg->currentLevel, 2);  // (h u, g c)
    EXPECT_EQ(d->effects->momentEquation, 0);
}

TEST(DataSource, ObservationStatusBits)
{
    // One row per cause; the last row is usable.
    DataFile file("y,x,g,w,f,n,o\n"
                  "NA,1,a,1,1,5,0\n"
                  "1,NA,a,1,1,5,0\n"
                  "1,1,NA,1,1,5,0\n"
                  "1,1,a,-1,1,5,0\n"
                  "1,1,a,NA,1,5,0\n"
                  "1,1,a,1,0,5,0\n"
                  "1,1,a,1,NA,5,0\n"
                  "1,1,a,1,1,NA,0\n"
                  "1,1,a,1,1,5,NA\n"
                  "NA,NA,a,0,2.5,5,0.5\n"
                  "1,1,a,0,1,5,0\n");
    Source s = open(file.path(), {"", {"y"}, "n", "w", "f", {{"g", "", "", false}}, {}});
    DataSource* ds = s.get();
    DesignInfo* model = mh::createModelDesign(ds, {"x g", true, "o", "m"});
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->offsetVariable, ds->ops->findVariable(ds, 0, 0, "o"));
    EXPECT_EQ(model->trialsVariable, ds->ops->getVariableByRole(ds, 0, ROLE_TRIALS, 0, 0));
    const Walk w = walk(ds, model);
    EXPECT_EQ(w.status, (std::vector<uint32_t>{OBS_MISSING_RESPONSE, OBS_MISSING_EFFECT, OBS_MISSING_EFFECT,
                                               OBS_BAD_WEIGHT, OBS_BAD_WEIGHT, OBS_BAD_FREQUENCY, OBS_BAD_FREQUENCY,
                                               OBS_MISSING_TRIALS, OBS_MISSING_OFFSET,
                                               OBS_MISSING_RESPONSE | OBS_MISSING_EFFECT, 0}));
    // A design without regressors marks only its roles.
    DesignInfo* plain = mh::createModelDesign(ds, {"", true, "", "p"});
    EXPECT_EQ(walk(ds, plain).status,
              (std::vector<uint32_t>{OBS_MISSING_RESPONSE, 0, 0, OBS_BAD_WEIGHT, OBS_BAD_WEIGHT, OBS_BAD_FREQUENCY,
                                     OBS_BAD_FREQUENCY, OBS_MISSING_TRIALS, 0, OBS_MISSING_RESPONSE, 0}));
}

// The default probability model as the engine makes it: a zero-filled specification
// with the design's name, byte 0x15, and the words the engine copies from the first
// model's design; then the effect "Intercept".
TEST(DataSource, DefaultProbabilityModelDesign)
{
    DataFile file("y,x,n\n1,2,4\n3,NA,4\n");
    Source s = open(file.path(), {"", {"y"}, "n", "", "", {}, {}});
    DataSource* ds = s.get();
    DesignInfo* first = mh::createModelDesign(ds, {"x", true, "", "m"});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->responseList, nullptr);
    EXPECT_EQ(std::u16string(first->responseList->name, static_cast<size_t>(first->responseList->nameLength)),
              u"y/n");

    uint8_t spec[sizeof(DesignSpec)] = {};
    const char16_t name[] = u"ProbModel";
    const char16_t* namePointer = name;
    const int32_t nameLength = 9;
    std::memcpy(spec + 0x00, &namePointer, 8);
    std::memcpy(spec + 0x08, &nameLength, 4);
    spec[0x15] = 1;
    const auto* head = reinterpret_cast<const uint8_t*>(first);
    for (size_t offset : {0x18, 0x20, 0x28, 0x38}) std::memcpy(spec + offset, head + offset, 8);
    std::memcpy(spec + 0x40, head + 0x40, 4);
    DesignInfo* prob = ds->ops->createDesign(ds, spec, first, first->responseCount);
    ASSERT_NE(prob, nullptr);
    EXPECT_EQ(prob->engineDesign, 1);
    EXPECT_EQ(prob->trialsVariable, first->trialsVariable);
    EXPECT_EQ(prob->offsetVariable, nullptr);

    uint8_t effect[sizeof(EffectSpec)] = {};
    const char16_t intercept[] = u"Intercept";
    const char16_t* interceptPointer = intercept;
    const int64_t interceptLength = 9;
    std::memcpy(effect + 0x00, &interceptPointer, 8);
    std::memcpy(effect + 0x08, &interceptLength, 8);
    EXPECT_EQ(ds->ops->addEffect(ds, prob, effect), 0u);
    EXPECT_EQ(ds->ops->prepareDesign(ds, prob), 0u);
    EXPECT_EQ(prob->effectCount, 1);
    EXPECT_EQ(prob->columnCount, 1);
    EXPECT_EQ(prob->responseCount, 1);
    EXPECT_EQ(prob->effects->firstEffect->kind, EFFECT_INTERCEPT);
    EXPECT_EQ(prob->effects->classTable, nullptr);
    const Walk w = walk(ds, prob);
    expectRows(w, {{1, 1}, {1, 3}});
    EXPECT_EQ(w.status, (std::vector<uint32_t>{0, 0}));  // x is not the probability model's
    EXPECT_EQ(walk(ds, first).status, (std::vector<uint32_t>{0, OBS_MISSING_EFFECT}));
}

TEST(DataSource, SetVariableValueAndRowBinding)
{
    DataFile file("y,x,k\n1,2,1\n3,5,2\n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {{"k", "", "", false}}, {}});
    DataSource* ds = s.get();
    DesignInfo* d = mh::createModelDesign(ds, {"x k", true, "", ""});
    ASSERT_NE(d, nullptr);
    double* bound = nullptr;
    ASSERT_EQ(ds->ops->setDesignOption(ds, d, DESIGN_OPTION_ROW, &bound, 0), 0u);
    EXPECT_EQ(ds->ops->setDesignOption(ds, d, 15, &bound, 0), HOST_BAD_ARGUMENT);
    EXPECT_EQ(ds->ops->loadEffectValues(ds, d, 0), HOST_NOT_AVAILABLE);  // no current observation yet

    ds->ops->firstObservation(ds);
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    VariableInfo* x = ds->ops->findVariable(ds, 0, 0, "x");
    VariableInfo* k = ds->ops->findVariable(ds, 0, 0, "k");
    const double grid = 7.5;
    const double two = 2.0;
    EXPECT_EQ(ds->ops->setVariableValue(ds, x, &grid), 0u);
    EXPECT_EQ(ds->ops->setVariableValue(ds, k, &two), 0u);
    EXPECT_EQ(k->levelIndex, 1);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, d, 0, 0), 0u);
    EXPECT_EQ(std::vector<double>(bound, bound + 5), (std::vector<double>{1, 7.5, 0, 1, 1}));
    const double absent = 9.0;
    EXPECT_EQ(ds->ops->setVariableValue(ds, k, &absent), 0u);
    EXPECT_EQ(k->levelIndex, -1);
    EXPECT_EQ(ds->ops->setVariableValue(ds, nullptr, &grid), HOST_BAD_ARGUMENT);
    // The next observation brings the data's values back.
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, d, 0, 0), 0u);
    EXPECT_EQ(std::vector<double>(bound, bound + 5), (std::vector<double>{1, 5, 0, 1, 3}));

    // A null value withdraws the binding: the design is laid out again without writing
    // to the pointer its owner gave up.
    ASSERT_EQ(ds->ops->setDesignOption(ds, d, DESIGN_OPTION_ROW, nullptr, 0), 0u);
    EXPECT_EQ(d->boundRow, nullptr);
    double* const before = bound;
    ASSERT_EQ(ds->ops->prepareDesign(ds, d), 0u);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, d, 0, 0), 0u);
    EXPECT_EQ(bound, before);
}

// The bits of n values from `row`, so that a missing value is told from any other NaN.
std::vector<uint64_t> bitsOf(const double* row, size_t n)
{
    std::vector<uint64_t> bits(n);
    std::memcpy(bits.data(), row, sizeof(double) * n);
    return bits;
}

std::vector<uint64_t> bitsOf(const std::vector<double>& values) { return bitsOf(values.data(), values.size()); }

// The walks load every design of an observation before they expand any: each design's
// expansion gives its own row of that observation, and the values of the next
// observation once it is current, whether or not the design was loaded again.
TEST(DataSource, DesignsLoadedTogetherExpandToTheirOwnRows)
{
    DataFile file("y,x,z\n1,2,5\n3,4,NA\n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {}, {}});
    DataSource* ds = s.get();
    DesignInfo* first = mh::createModelDesign(ds, {"x", true, "", ""});
    DesignInfo* second = mh::createModelDesign(ds, {"z", false, "", ""});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    double* firstRow = nullptr;
    double* secondRow = nullptr;
    ASSERT_EQ(ds->ops->setDesignOption(ds, first, DESIGN_OPTION_ROW, &firstRow, 0), 0u);
    ASSERT_EQ(ds->ops->setDesignOption(ds, second, DESIGN_OPTION_ROW, &secondRow, 0), 0u);

    ds->ops->firstObservation(ds);
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    ASSERT_EQ(ds->ops->loadEffectValues(ds, first, 0), 0u);
    ASSERT_EQ(ds->ops->loadEffectValues(ds, second, 0), 0u);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, first, 0, 0), 0u);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, second, 0, 0), 0u);
    EXPECT_EQ(bitsOf(firstRow, 3), bitsOf({1, 2, 1}));
    EXPECT_EQ(bitsOf(secondRow, 2), bitsOf({5, 1}));

    // The next observation: the first design loaded again, the second only expanded.
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    ASSERT_EQ(ds->ops->loadEffectValues(ds, first, 0), 0u);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, second, 0, 0), 0u);
    ASSERT_EQ(ds->ops->expandDesignRow(ds, first, 0, 0), 0u);
    EXPECT_EQ(bitsOf(firstRow, 3), bitsOf({1, 4, 3}));
    EXPECT_EQ(bitsOf(secondRow, 2), bitsOf({MISSING_DOT, 3}));
    EXPECT_EQ(second->observationStatus, OBS_MISSING_EFFECT);
    EXPECT_EQ(first->observationStatus, 0u);
}

// A design row always holds the values current when it is expanded, whatever came
// between the load of its effects and the expansion: a value set, another observation,
// the design laid out again, a walk started over.
TEST(DataSource, ExpansionFollowsEveryChangeSinceTheLoad)
{
    DataFile file("y,x\n1,2\n3,NA\n4,6\n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {}, {}});
    DataSource* ds = s.get();
    DesignInfo* d = mh::createModelDesign(ds, {"x", true, "", ""});
    ASSERT_NE(d, nullptr);
    double* row = nullptr;
    ASSERT_EQ(ds->ops->setDesignOption(ds, d, DESIGN_OPTION_ROW, &row, 0), 0u);
    VariableInfo* x = ds->ops->findVariable(ds, 0, 0, "x");
    ASSERT_NE(x, nullptr);
    const double M = MISSING_DOT;
    // Bit for bit, so that the missing value is told from any other NaN.
    auto expanded = [&] {
        EXPECT_EQ(ds->ops->expandDesignRow(ds, d, 0, 0), 0u);
        return bitsOf(row, 3);
    };
    auto statusAfterLoad = [&] {
        EXPECT_EQ(ds->ops->loadEffectValues(ds, d, 0), 0u);
        return d->observationStatus;
    };

    ds->ops->firstObservation(ds);
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    EXPECT_EQ(statusAfterLoad(), 0u);
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 2, 1}));
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 2, 1}));  // twice without a load between
    EXPECT_EQ(statusAfterLoad(), 0u);
    const double set = 8.0;
    ASSERT_EQ(ds->ops->setVariableValue(ds, x, &set), 0u);
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 8, 1}));
    EXPECT_EQ(statusAfterLoad(), 0u);
    ASSERT_EQ(ds->ops->setVariableValue(ds, x, &M), 0u);
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, M, 1}));
    EXPECT_EQ(d->observationStatus, OBS_MISSING_EFFECT);

    ASSERT_NE(ds->ops->nextObservation(ds), 0);  // x missing in the data
    EXPECT_EQ(statusAfterLoad(), OBS_MISSING_EFFECT);
    EXPECT_EQ(bitsOf(row, 3), bitsOf(std::vector<double>{1, M, 1}));  // the load leaves the bound row alone
    EXPECT_EQ(statusAfterLoad(), OBS_MISSING_EFFECT);
    EXPECT_EQ(bitsOf(row, 3), bitsOf(std::vector<double>{1, M, 1}));
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, M, 3}));
    EXPECT_EQ(d->observationStatus, OBS_MISSING_EFFECT);
    ASSERT_EQ(ds->ops->setVariableValue(ds, x, &set), 0u);
    EXPECT_EQ(statusAfterLoad(), 0u);
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 8, 3}));

    ASSERT_NE(ds->ops->nextObservation(ds), 0);  // expanded with no load of its own
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 6, 4}));
    EXPECT_EQ(d->observationStatus, 0u);
    EXPECT_EQ(statusAfterLoad(), 0u);
    ASSERT_EQ(ds->ops->prepareDesign(ds, d), 0u);  // laid out again: the row is new
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 6, 4}));

    // Started over: no observation is current until the next one.
    ds->ops->firstObservation(ds);
    EXPECT_EQ(ds->ops->expandDesignRow(ds, d, 0, 0), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ds->ops->loadEffectValues(ds, d, 0), HOST_NOT_AVAILABLE);
    ASSERT_NE(ds->ops->nextObservation(ds), 0);
    EXPECT_EQ(statusAfterLoad(), 0u);
    EXPECT_EQ(expanded(), bitsOf(std::vector<double>{1, 2, 1}));
}

// The intercept and an effect of one continuous variable are loaded by steps of their
// own; the rows and status bits they give match those of the general effects over the
// same values, here each continuous effect's product with a column of ones. The two
// designs are walked in turn over missing values, bad weights and frequencies, missing
// trials and offsets, a value set between the load and the expansion, and a walk
// started over.
TEST(DataSource, UsualEffectsLoadAsTheGeneralOnes)
{
    DataFile file("y,x1,x2,one,w,f,n,o\n"
                  "1,2,3,1,1,1,5,0\n"
                  "NA,1,0.5,1,2,2,5,0\n"
                  "3,NA,4,1,-1,1,5,0.5\n"
                  "4,5,NA,1,1,0,NA,0\n"
                  "5,6,7,1,NA,NA,5,NA\n"
                  "6,-2,1e300,1,0,3,5,1\n");
    Source s = open(file.path(), {"", {"y"}, "n", "w", "f", {}, {}});
    DataSource* ds = s.get();
    DesignInfo* usual = mh::createModelDesign(ds, {"x1 x2", true, "o", "u"});
    DesignInfo* general = mh::createModelDesign(ds, {"x1*one x2*one", true, "o", "g"});
    ASSERT_NE(usual, nullptr);
    ASSERT_NE(general, nullptr);
    ASSERT_EQ(usual->columnCount, 3);
    ASSERT_EQ(general->columnCount, 3);
    double* usualRow = nullptr;
    double* generalRow = nullptr;
    ASSERT_EQ(ds->ops->setDesignOption(ds, usual, DESIGN_OPTION_ROW, &usualRow, 0), 0u);
    ASSERT_EQ(ds->ops->setDesignOption(ds, general, DESIGN_OPTION_ROW, &generalRow, 0), 0u);
    VariableInfo* x1 = ds->ops->findVariable(ds, 0, 0, "x1");
    ASSERT_NE(x1, nullptr);
    auto sameRows = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(ds->ops->expandDesignRow(ds, usual, 0, 0), 0u);
        ASSERT_EQ(ds->ops->expandDesignRow(ds, general, 0, 0), 0u);
        EXPECT_EQ(usual->observationStatus, general->observationStatus);
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(sameBits(usualRow[c], generalRow[c])) << "column " << c << ": " << usualRow[c] << " != "
                                                             << generalRow[c];
    };
    int64_t walked = 0;
    std::vector<uint32_t> statuses;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(ds->ops->firstObservation(ds), 0u);
        while (ds->ops->nextObservation(ds)) {
            ++walked;
            ASSERT_EQ(ds->ops->loadEffectValues(ds, general, 0), 0u);
            ASSERT_EQ(ds->ops->loadEffectValues(ds, usual, 0), 0u);
            EXPECT_EQ(usual->observationStatus, general->observationStatus);
            if (pass == 0) statuses.push_back(usual->observationStatus);
            sameRows("loaded");
            const double set = pass == 0 ? MISSING_DOT : 7.5;
            ASSERT_EQ(ds->ops->setVariableValue(ds, x1, &set), 0u);
            sameRows("a value set");
        }
    }
    EXPECT_EQ(walked, 12);
    const uint32_t E = OBS_MISSING_EFFECT;
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0, OBS_MISSING_RESPONSE, E | OBS_BAD_WEIGHT,
                                               E | OBS_BAD_FREQUENCY | OBS_MISSING_TRIALS,
                                               OBS_BAD_WEIGHT | OBS_BAD_FREQUENCY | OBS_MISSING_OFFSET, 0}));
}

// Quoted numbers are numbers; a byte-order mark, CRLF, bare CR and empty lines are
// taken as the text reader takes them.
TEST(DataSource, QuotedNumbersAndLineEnds)
{
    DataFile file("\xEF\xBB\xBF\"y\",x\r\n\"1.5\",2\r\n\r\n3,\"-4e1\"\r5, 6 \n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {}, {}});
    DataSource* ds = s.get();
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    EXPECT_EQ(observationCount(ds), 3);
    DesignInfo* d = mh::createModelDesign(ds, {"x", true, "", ""});
    ASSERT_NE(d, nullptr);
    expectRows(walk(ds, d), {{1, 2, 1.5}, {1, -40, 3}, {1, 6, 5}});
}

// A file without a size (a pipe) is read to its end, however long.
TEST(DataSource, ReadsAPipeToItsEnd)
{
    const std::string path = testing::TempDir() + "ds_pipe_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    constexpr int kRows = 30000;  // some 300 KB, past the first read's room
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary);
        out << "y,x\n";
        for (int i = 0; i < kRows; ++i) out << i << "," << i % 7 << "\n";
    });
    Source s = open(path, {"", {"y"}, "", "", "", {}, {}});
    writer.join();
    std::remove(path.c_str());
    DataSource* ds = s.get();
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    ASSERT_EQ(observationCount(ds), kRows);
    VariableInfo* y = ds->ops->findVariable(ds, 0, 0, "y");
    VariableInfo* x = ds->ops->findVariable(ds, 0, 0, "x");
    double sumY = 0, sumX = 0;
    ds->ops->firstObservation(ds);
    while (ds->ops->nextObservation(ds)) {
        sumY += y->value;
        sumX += x->value;
    }
    int64_t expectedX = 0;
    for (int i = 0; i < kRows; ++i) expectedX += i % 7;
    EXPECT_EQ(sumY, static_cast<double>(kRows) * (kRows - 1) / 2);
    EXPECT_EQ(sumX, static_cast<double>(expectedX));
}

TEST(DataSource, HeaderOnlyFileHasNoObservations)
{
    DataFile file("y,x\n");
    Source s = open(file.path(), {"", {"y"}, "", "", "", {}, {}});
    DataSource* ds = s.get();
    EXPECT_TRUE(messages(ds).empty());
    EXPECT_EQ(ds->ops->readData(ds), 0u);
    EXPECT_EQ(observationCount(ds), 0);
    EXPECT_EQ(ds->ops->firstObservation(ds), 0u);
    EXPECT_EQ(ds->ops->nextObservation(ds), 0);
    DesignInfo* d = mh::createModelDesign(ds, {"x", true, "", ""});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->rowCount, 0);
}

// Every bad input gives one error naming the file, the line and the variable, and the
// data source then refuses to hand on its data.
TEST(DataSource, BadInputs)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file at all
        mh::DataSourceSpec spec;
        const char* message;  // "@" stands for the file's path
    };
    // A quoted first name with a line break in it hides the header's width from the
    // first line, so the check of the names grows its table on the way.
    std::string manyNames = "\"first\nname\",x";
    for (int k = 3; k <= 300; ++k) manyNames += ",v" + std::to_string(k);
    manyNames += ",V150\n";
    const std::vector<Case> cases = {
        {"missing file", nullptr, {"", {"y"}, "", "", "", {}, {}},
         "ERROR: cannot read the data file @: No such file or directory."},
        {"empty file", "", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 1: the file is empty; its first line must name the variables."},
        {"ragged row", "y,x\n1,2\n3\n4,5\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 3: the row has 1 value, but the header names 2 variables."},
        {"long row", "y,x\n1,2,3\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 2: the row has 3 values, but the header names 2 variables."},
        {"text weight", "y,w\n1,2\n2,abc\n3,x\n", {"", {"y"}, "", "w", "", {}, {}},
         "ERROR: @, line 3: the value \"abc\" of variable w is not a number, but w is used as the weight variable."},
        {"text response", "y,x\nlow,1\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 2: the value \"low\" of variable y is not a number, but y is used as a response."},
        {"unknown variable", "y,x\n1,2\n", {"", {"y"}, "", "", "freq", {}, {}},
         "ERROR: @, line 1: the header names no variable freq (given as the frequency variable); the nearest variables "
         "of the file: y, x."},
        // A file of values separated by semicolons or tabs reads as one variable.
        {"semicolons", "y;x\n1;2\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 1: the header names no variable y (given as a response); the nearest variables of the file: "
         "y;x (the header reads as one variable: the file seems to separate its values by semicolons, and varnix "
         "reads them separated by commas)."},
        {"tabs", "y\tx\n1\t2\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 1: the header names no variable y (given as a response); the nearest variables of the file: "
         "y\\x09x (the header reads as one variable: the file seems to separate its values by tabs, and varnix reads "
         "them separated by commas)."},
        // With decimal commas its rows split where its header does not.
        {"semicolons and decimal commas", "y;x\n1,5;2\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 2: the row has 2 values, but the header names 1 variable (the header reads as one variable: "
         "the file seems to separate its values by semicolons, and varnix reads them separated by commas)."},
        {"unknown class variable", "y,x\n1,2\n", {"", {"y"}, "", "", "", {{"g", "", "", false}}, {}},
         "ERROR: @, line 1: the header names no variable g (given as a classification variable); the nearest "
         "variables of the file: y, x."},
        {"duplicate column", "y,x,Y\n1,2,3\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 1: the variable Y is used twice (columns 1 and 3)."},
        {"two roles", "y,x\n1,2\n", {"", {"y"}, "", "Y", "", {}, {}},
         "ERROR: @: the variable y is used twice: as a response and as the weight variable."},
        {"class weight", "y,w\n1,2\n", {"", {"y"}, "", "w", "", {{"w", "", "", false}}, {}},
         "ERROR: @: the variable w is used twice: as the weight variable and as a classification variable."},
        {"duplicate column among many", manyNames.c_str(), {"", {"x"}, "", "", "", {}, {}},
         "ERROR: @, line 1: the variable V150 is used twice (columns 150 and 301)."},
        {"nameless column", "y,,x\n1,2,3\n", {"", {"y"}, "", "", "", {}, {}}, "ERROR: @, line 1: column 2 has no name."},
        {"open quote", "y,x\n1,\"2\n", {"", {"y"}, "", "", "", {}, {}},
         "ERROR: @, line 2: a quoted value is not closed before the end of the file."},
        {"unknown reference", "y,g\n1,a\n", {"", {"y"}, "", "", "", {{"g", "z", "", false}}, {}},
         "ERROR: @: the reference level \"z\" of variable g is not one of its values."},
        {"file past the bound", "y,x\n1,2\n3,4\n", {"", {"y"}, "", "", "", {}, {}, 11},
         "ERROR: @: the file is larger than 11 bytes, the most the data source reads."},
        {"line past the bound", "y,x\n1,2\n123456,7\n1,2\n", {"", {"y"}, "", "", "", {}, {}, 100, 6},
         "ERROR: @, line 3: the line is longer than 6 bytes, the most the data source reads."},
        {"a NUL byte in a value", "y,x\n1,\"2\x01\"\n", {"", {"x"}, "", "", "", {}, {}},
         "ERROR: @, line 2: the value \"2\\x01\" of variable x is not a number, but x is used as a response."},
        {"a value that underflows", "y,x\n1,1e-400\n", {"", {"x"}, "", "", "", {}, {}},
         "ERROR: @, line 2: the value \"1e-400\" of variable x is too small in magnitude for a double (it "
         "underflows to 0), but x is used as a response. Rescale the variable, or write 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DataFile> file;
        std::string path = testing::TempDir() + "ds_no_such_file.csv";
        if (c.content) {
            file = std::make_unique<DataFile>(c.content);
            path = file->path();
        }
        Source s = open(path, c.spec);
        DataSource* ds = s.get();
        std::string expected = c.message;
        expected.replace(expected.find('@'), 1, path);
        EXPECT_EQ(messages(ds), std::vector<std::string>{expected});
        EXPECT_NE(ds->ops->readData(ds), 0u);
        EXPECT_EQ(observationCount(ds), 0);
        EXPECT_EQ(maxSeverity(ds), SEV_ERROR);
        EXPECT_EQ(ds->ops->nextObservation(ds), 0);
        EXPECT_EQ(mh::createModelDesign(ds, {"", true, "", ""}), nullptr);
    }
}

TEST(DataSource, BadEffects)
{
    DataFile file("y,x,g,t\n1,2,a,u\n2,3,b,v\n");
    struct Case {
        mh::ModelDesignSpec design;
        const char* message;  // "@" stands for the file's path
        const char* formula = "";  // the formula the design is written as, when given
    };
    const Case cases[] = {
        {{"x z9*g", true, "", "m"}, "ERROR: @, line 1: the effect \"z9*g\" of the model m names z9, which is not a variable of the file; the "
                                      "nearest variables of the file: y, x, g."},
        // Given the formula it was written as, the design names it: not the effect again.
        {{"x z9*g", true, "", "m"}, "ERROR: @, line 1: the formula of the model 'y ~ x + z9:g' names z9, which is not a "
                                    "variable of the file; the nearest variables of the file: y, x, g.",
         "y ~ x + z9:g"},
        {{"g*G", true, "", "m"}, "ERROR: @: the effect \"g*G\" of the model m uses the classification variable g twice."},
        {{"x X", true, "", "m"}, "ERROR: @: the effect \"X\" of the model m is named twice."},
        {{"x*", true, "", ""}, "ERROR: @: the effect \"x*\" of the model has an empty term."},
        {{"t", true, "", "m"}, "ERROR: @, line 2: the value \"u\" of variable t is not a number, but t is used as a continuous effect."},
        {{"Intercept", true, "", "m"}, "ERROR: @: the effect \"Intercept\" of the model m is named twice."},
        {{"intercept x", false, "", "m"}, "ERROR: @: the model m has no intercept, but names the effect Intercept."},
        {{"x", true, "y", "m"}, "ERROR: @: the variable y is used twice: as a response and as the offset variable."},
        {{"x", true, "zz", "m"}, "ERROR: @, line 1: the header names no variable zz (given as the offset variable); the nearest "
                                    "variables of the file: y, x, g."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Source s = open(file.path(), {"", {"y"}, "", "", "", {{"g", "", "", false}}, {}});
        DataSource* ds = s.get();
        EXPECT_EQ(mh::createModelDesign(ds, c.design, c.formula), nullptr);
        std::string expected = c.message;
        expected.replace(expected.find('@'), 1, file.path());
        EXPECT_EQ(messages(ds), std::vector<std::string>{expected});
        EXPECT_EQ(maxSeverity(ds), SEV_ERROR);
        EXPECT_NE(ds->ops->readData(ds), 0u);  // no data set is handed on after an error
    }
}

}  // namespace
