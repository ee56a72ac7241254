// Computed columns of the CSV data source: values against the functions evaluated in
// the test, the domain rules (missing rows and one warning), the errors, and their use
// in roles and designs.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "tests/minihost/data_source/fixture.h"

namespace {

using namespace dsfixture;

// Opens small CSV files with computed columns requested in the spec and checks values, summaries,
// messages and design rows through the data source's table of operations. The first test computes
// its expectations with the standard math functions or writes them out, then walks the
// observations and compares row by row. Expected messages carry "@" where the path goes and are
// completed once the file exists. A column with undefined rows gives a warning and keeps its data,
// while a wrong definition gives an error after which nothing can be read.
const double M = MISSING_DOT;

// x: inside every domain (4, 0.25), on a border (0), outside some (-1, 1e300), missing.
const char* const DATA = "y,x,g,t\n"
                         "1,4,a,u\n"
                         "2,0,b,v\n"
                         "3,-1,a,u\n"
                         "4,NA,b,v\n"
                         "5,1e300,a,u\n"
                         "6,0.25,b,v\n";

// Leaves t as plain text outside every role, while g is classified. The error cases need this
// difference: log(t) fails on a value that is not a number, log(g) on g being a classification
// variable.
mh::DataSourceSpec specWith(std::vector<mh::ComputedColumn> computed)
{
    mh::DataSourceSpec spec;
    spec.responses = {"y"};
    spec.classVariables = {{"g", "", "", false}};
    spec.computed = std::move(computed);
    return spec;
}

// The values of a variable over the walk of the observations.
std::vector<double> valuesOf(DataSource* ds, const char* name)
{
    std::vector<double> values;
    VariableInfo* v = ds->ops->findVariable(ds, 0, 0, name);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only stand in a function returning
    // void; the next line therefore leaves by hand on null.
    EXPECT_NE(v, nullptr) << name;
    if (!v) return values;
    // Restarts the walk, so the result covers all rows wherever an earlier walk stopped. Each step
    // then refreshes the value in the record v points to, which is why v is looked up once.
    ds->ops->firstObservation(ds);
    while (ds->ops->nextObservation(ds)) values.push_back(v->value);
    return values;
}

void expectValues(const std::vector<double>& actual, const std::vector<double>& expected)
{
    // The sizes must match before the loop indexes both vectors. A failure here returns from this
    // helper only; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
        if (engIsMissing(expected[r])) {
            // A missing value is a NaN and equals nothing, itself included, so it is compared bit
            // by bit. This also tells it from an ordinary NaN that a math function might return.
            EXPECT_TRUE(sameBits(actual[r], M)) << "row " << r << ": " << actual[r];
        } else {
            EXPECT_DOUBLE_EQ(actual[r], expected[r]) << "row " << r;
        }
    }
}

std::string withPath(std::string message, const std::string& path)
{
    // Replaces the first "@" only. The message must contain one: without it find gives npos and
    // replace throws.
    message.replace(message.find('@'), 1, path);
    return message;
}

TEST(ComputedColumns, FunctionsAndTheirDomains)
{
    struct Case {
        mh::ComputedColumn column;
        std::vector<double> expected;
        const char* warning;  // "@" stands for the file's path; null: none
    };
    // The warnings count rows where the function itself fails, not rows whose source is missing.
    // For log(x), the rows with 0 and -1 are counted and the NA row is not: three missing values,
    // but "2 rows". "Sqrt" and "POWER" show that function names match without regard to case.
    const Case cases[] = {
        {{"log(x)", "log", "x"},
         {std::log(4.0), M, M, M, 300 * std::log(10.0), -2 * std::log(2.0)},
         "WARNING: @: the computed variable log(x) is missing in 2 rows, where the logarithm of x has no finite value."},
        {{"exp(x)", "exp", "x"},
         {std::exp(4.0), 1, 1 / std::exp(1.0), M, M, std::exp(0.25)},
         "WARNING: @: the computed variable exp(x) is missing in 1 row, where the exponential of x has no finite value."},
        {{"sqrt(x)", "Sqrt", "x"},
         {2, 0, M, M, 1e150, 0.5},
         "WARNING: @: the computed variable sqrt(x) is missing in 1 row, where the square root of x has no finite value."},
        {{"I(x^2)", "power", "x", 2.0},
         {16, 0, 1, M, M, 0.0625},
         "WARNING: @: the computed variable I(x^2) is missing in 1 row, where x to the power 2 has no finite value."},
        {{"I(x^-1)", "power", "x", -1.0},
         {0.25, M, -1, M, 1e-300, 4},
         "WARNING: @: the computed variable I(x^-1) is missing in 1 row, where x to the power -1 has no finite value."},
        {{"I(x^0.5)", "POWER", "x", 0.5},
         {2, 0, M, M, 1e150, 0.5},
         "WARNING: @: the computed variable I(x^0.5) is missing in 1 row, where x to the power 0.5 has no finite value."},
        {{"I(y^3)", "power", "y", 3.0}, {1, 8, 27, 64, 125, 216}, nullptr},
    };
    DataFile file(DATA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column.name);
        Source s = open(file.path(), specWith({c.column}));
        DataSource* ds = s.get();
        // The whole list is compared, so a second warning or an unexpected one fails as well.
        const std::vector<std::string> expected =
            c.warning ? std::vector<std::string>{withPath(c.warning, file.path())} : std::vector<std::string>{};
        EXPECT_EQ(messages(ds), expected);
        EXPECT_EQ(maxSeverity(ds), c.warning ? SEV_WARNING : 0);
        EXPECT_EQ(ds->ops->readData(ds), 0u);  // a warning keeps the data
        expectValues(valuesOf(ds, c.column.name.c_str()), c.expected);

        // A numeric variable after the file's columns, with its summary.
        const VariableInfo* v = ds->ops->findVariable(ds, 0, 0, c.column.name.c_str());
        EXPECT_EQ(v->valueType, VALUE_NUMERIC);
        // The file's columns y, x, g and t take indexes 0 to 3, so the one computed column gets 4.
        EXPECT_EQ(v->variableIndex, 4);
        EXPECT_EQ(v->levelized, 0);
        ASSERT_NE(v->summary, nullptr);
        double total = 0;
        int64_t count = 0;
        // The summary leaves missing rows out of both sums. For I(x^2) the values 16, 0, 1 and
        // 0.0625 give count 4 and total 17.0625.
        for (double x : c.expected) {
            if (engIsMissing(x)) continue;
            total += x;
            ++count;
        }
        EXPECT_EQ(v->summary->count, count);
        EXPECT_DOUBLE_EQ(v->summary->total, total);
    }
}

TEST(ComputedColumns, LeaveTheFloatingPointFlagsAsTheyWere)
{
    // Every function meets a value outside its domain or an overflow here.
    DataFile file("y,x,g\n1,0,a\n2,-1,b\n3,800,a\n");
    // The flags are sticky, so any raised earlier in this thread would otherwise be blamed on the
    // open below.
    std::feclearexcept(FE_ALL_EXCEPT);
    Source s = open(file.path(), specWith({{"log(x)", "log", "x"},
                                           {"exp(x)", "exp", "x"},
                                           {"sqrt(x)", "sqrt", "x"},
                                           {"I(x^-1)", "power", "x", -1},
                                           {"I(x^0.5)", "power", "x", 0.5}}));
    // log(0) and 0^-1 would raise the division flag, log(-1), sqrt(-1) and (-1)^0.5 the invalid
    // flag, and exp(800) overflow.
    EXPECT_EQ(std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID), 0);
    // One warning for each column proves that every function did meet a bad value; without this
    // the flag check could pass with nothing tested.
    EXPECT_EQ(messages(s.get()).size(), 5u);
}

TEST(ComputedColumns, InRolesAndDesigns)
{
    // A computed response, a computed column of a computed column, and the effect
    // syntax naming computed columns alone and crossed with a classification variable.
    DataFile file("y,x,g\n"
                  "1,2,a\n"
                  "4,-3,b\n"
                  "9,NA,a\n");
    mh::DataSourceSpec spec;
    spec.responses = {"sqrt(y)"};
    spec.classVariables = {{"g", "", "", false}};
    // The third column reads the second: x = -3 gives 9 and then 3.
    spec.computed = {{"sqrt(y)", "sqrt", "y"}, {"I(x^2)", "power", "x", 2}, {"sqrt(I(x^2))", "sqrt", "I(x^2)"}};
    Source s = open(file.path(), spec);
    DataSource* ds = s.get();
    // No warning is due although the last row is missing, since there the source x is itself NA.
    ASSERT_TRUE(messages(ds).empty()) << messages(ds).front();
    DesignInfo* d = mh::createModelDesign(ds, {"I(x^2) sqrt(I(x^2))*g", true, "", "m"});
    ASSERT_NE(d, nullptr);
    const Walk w = walk(ds, d);
    // Columns are the intercept, I(x^2), the product for g = a and for g = b, then the response
    // sqrt(y). A missing factor makes both product columns missing, not just the one of the row's
    // own level.
    expectRows(w, {{1, 4, 2, 0, 1}, {1, 9, 0, 3, 2}, {1, M, M, M, 3}});
    EXPECT_EQ(w.status, (std::vector<uint32_t>{0, 0, OBS_MISSING_EFFECT}));
}

TEST(ComputedColumns, ErrorsNameTheColumn)
{
    struct Case {
        mh::ComputedColumn column;
        std::string message;  // "@" stands for the file's path
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{"log(z)", "log", "z"}, "ERROR: @, line 1: the header names no variable z (given as the source of the computed variable log(z)); the nearest variables of the file: y, x, g."},
        {{"log(t)", "log", "t"}, "ERROR: @, line 2: the value \"u\" of variable t is not a number, but t is used as the source of the computed variable log(t)."},
        {{"log(g)", "log", "g"}, "ERROR: @: the variable g is a classification variable, so it cannot be the source of the computed variable log(g)."},
        {{"abs(x)", "abs", "x"}, "ERROR: @: the computed variable abs(x) has the unknown function \"abs\" (one of log, exp, sqrt and power is needed)."},
        {{"X", "exp", "y"}, "ERROR: @: the computed variable X has the name of another variable."},
        {{"", "exp", "y"}, "ERROR: @: a computed variable of exp(y) has no name."},
        {{std::string(256, 'n'), "exp", "y"}, "ERROR: @: the name of the computed variable " + std::string(256, 'n') + " is longer than 255 bytes."},
        {{"I(x^nan)", "power", "x", nan}, "ERROR: @: the exponent of the computed variable I(x^nan) is not a number."},
    };
    DataFile file(DATA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Source s = open(file.path(), specWith({c.column}));
        DataSource* ds = s.get();
        EXPECT_EQ(messages(ds), std::vector<std::string>{withPath(c.message, file.path())});
        EXPECT_EQ(maxSeverity(ds), SEV_ERROR);
        // Unlike after a warning, the data are refused and the walk yields no observation.
        EXPECT_NE(ds->ops->readData(ds), 0u);
        EXPECT_EQ(ds->ops->nextObservation(ds), 0);
    }
}

}  // namespace
