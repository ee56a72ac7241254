// Data sets that users do send, through the varnix command: values that are not
// numbers, files without observations, a row of a million values, magnitudes near the
// ends of the double range, a constant or a collinear column, a degenerate response,
// more components than observations. Each ends either with the bad-input status and a
// message that names the problem, or with a fit whose estimates are checked against
// least squares worked out here and whose convergence claim holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/minihost/cli/command_runner.h"

namespace {

using commandtest::column;
using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

// Writes `text` as a CSV file of the temporary directory, removed with the guard.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& text) : path_(enginetest::writeCsv(name, text)) {}
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Twenty points around the line 1 + 2x, x = 1..20, with fixed deviations of mean zero.
struct Point {
    double x, y;
};
std::vector<Point> linePoints()
{
    const double deviation[] = {0.3, -0.5, 0.1, 0.7, -0.2, -0.6, 0.4, 0.0, -0.3, 0.5,
                                -0.1, 0.2, -0.7, 0.6, -0.4, 0.1, 0.3, -0.5, 0.2, -0.1};
    std::vector<Point> points;
    for (int i = 0; i < 20; ++i) points.push_back({i + 1.0, 1.0 + 2.0 * (i + 1) + deviation[i]});
    return points;
}

// Least squares of y on (1, x) by the centred normal equations in long double: the
// coefficients, the maximum-likelihood variance RSS / n and the standard errors of the
// coefficients, sqrt(variance (X'X)^-1).
struct LeastSquares {
    double intercept, slope, variance, interceptError, slopeError;
};
LeastSquares leastSquares(const std::vector<Point>& points)
{
    const long double n = points.size();
    long double mx = 0, my = 0;
    for (const Point& p : points) {
        mx += p.x / n;
        my += p.y / n;
    }
    long double sxx = 0, sxy = 0;
    for (const Point& p : points) {
        sxx += (p.x - mx) * (p.x - mx);
        sxy += (p.x - mx) * (p.y - my);
    }
    const long double slope = sxy / sxx;
    const long double intercept = my - slope * mx;
    long double rss = 0;
    for (const Point& p : points) rss += std::pow(p.y - intercept - slope * p.x, 2.0L);
    const long double variance = rss / n;
    return {static_cast<double>(intercept), static_cast<double>(slope), static_cast<double>(variance),
            static_cast<double>(std::sqrt(variance * (1 / n + mx * mx / sxx))), static_cast<double>(std::sqrt(variance / sxx))};
}

std::string csvOf(const std::vector<Point>& points, double xScale = 1, double yScale = 1)
{
    std::string text = "y,x\n";
    for (const Point& p : points) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", p.y * yScale, p.x * xScale);
        text += line;
    }
    return text;
}

// The fit of the command with its JSON tables; the run is kept for its messages. The
// cases test the data's handling, not the search: one starting set (the computed start)
// stands for the default search's ten.
struct Fit {
    CommandRun run;
    json tables;
};
Fit fitThroughCommand(const std::string& csv, const std::vector<std::string>& options)
{
    const TempFile data("bad_data.csv", csv);
    const TempFile output("bad_data.json", "");
    std::vector<std::string> args{"fit", data.path(), "--json", output.path(), "--quiet", "--random-starts", "1"};
    args.insert(args.end(), options.begin(), options.end());
    Fit fit;
    fit.run = runVarnix(args);
    fit.tables = json::parse(readFile(output.path()), nullptr, false);
    return fit;
}

// The status word of the convergence table: 0 when the fit says it converged.
double convergenceStatus(const json& tables)
{
    const json* t = findTable(tables, "ConvergenceStatus");
    return t ? column(*t, "Status").at(0) : NAN;
}

void expectRelative(double actual, double expected, double tolerance, const char* what)
{
    EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

// ---------------------------------------------------------------------------

struct Refusal {
    const char* name;
    std::string csv;
    std::vector<std::string> options;
    std::string message;  // a part of the one error the run reports
};

TEST(BadData, RefusedWithTheBadInputStatusAndAMessageNamingTheProblem)
{
    const std::vector<Point> points = linePoints();
    std::string wideRow = "y,x\n1,2\n3";
    for (int i = 1; i < 1000000; ++i) wideRow += ",3";
    wideRow += "\n4,5\n";
    // A header of a million names, read in a moment and little memory, whose last name
    // repeats an earlier one.
    std::string wideHeader = "y,x";
    for (int i = 3; i <= 1000000; ++i) wideHeader += ",v" + std::to_string(i);
    wideHeader += ",V500000\n1,2";
    for (int i = 3; i <= 1000001; ++i) wideHeader += ",0";
    wideHeader += "\n";

    const Refusal cases[] = {
        {"NaN text in a covariate", "y,x\n1,2\n2,NaN\n3,4\n5,6\n", {"--formula", "y ~ x"},
         "line 3: the value \"NaN\" of variable x is not a number"},
        {"an infinity in the response", "y,x\n1,2\n-inf,3\n3,4\n5,6\n", {"--formula", "y ~ x"},
         "line 3: the value \"-inf\" of variable y is not a number"},
        {"a number beyond the double range", "y,x\n1,2\n2,1e999\n3,4\n", {"--formula", "y ~ x"},
         "line 3: the value \"1e999\" of variable x is not a number"},
        {"an empty file", "", {"--formula", "y ~ x"}, "the file is empty"},
        {"a header only", "y,x\n", {"--formula", "y ~ x"}, "has no rows of data, only its header line"},
        {"no row with a response", "y,x\nNA,1\n,2\nNA,3\n", {"--formula", "y ~ x"},
         "There are no usable observations"},
        {"a row of a million values", wideRow, {"--formula", "y ~ x"},
         "line 3: the row has 1000000 values, but the header names 2 variables"},
        {"a header of a million names", wideHeader, {"--formula", "y ~ x"},
         "line 1: the variable V500000 is used twice (columns 500000 and 1000001)"},
        {"a response near 1e300", csvOf(points, 1, 1e300), {"--formula", "y ~ x"},
         "for the variable y are too large to be represented"},
        {"a covariate near 1e300", csvOf(points, 1e300, 1), {"--formula", "y ~ x"},
         "for the variable x are too large to be represented"},
        {"a response near 1e300 without an intercept", csvOf(points, 1, 1e300), {"--formula", "y ~ x - 1"},
         "for the variable y are too large to be represented"},
        {"a response near 1e-300", csvOf(points, 1, 1e-300), {"--formula", "y ~ x"},
         "for the variable y are too small to be represented"},
        {"a response near 1e-40", csvOf(points, 1, 1e-40), {"--formula", "y ~ x"},
         "for the variable y are too small to be represented"},
        {"a covariate near 1e-300", csvOf(points, 1e-300, 1), {"--formula", "y ~ x"},
         "for the variable x are too small to be represented"},
        {"a binary response of one value", "y,x\n1,1\n1,2\n1,3\n1,4\n", {"--formula", "y ~ x", "--dist", "binary"},
         "The response variable y takes a single value in the usable observations"},
        {"a classified binary response of one level", "y,x\nyes,1\nyes,2\nno,NA\nyes,4\n",
         {"--formula", "y ~ x", "--class", "y", "--dist", "binary", "--components", "2"},
         "The response variable y takes a single value in the usable observations"},
        {"a binomial response of one value", "y,x\n0,1\n0,2\n0,3\n", {"--formula", "y ~ x", "--dist", "binomial"},
         "The response variable y takes a single value in the usable observations"},
        {"more components than observations", "y,x\n1,2\n2,3\n3,5\n", {"--formula", "y ~ x", "--components", "5"},
         "The model asks for at least 5 components, more than the 3 usable observations"},
        {"a range of counts up to more components than observations", "y,x\n1,2\n2,3\n3,5\n",
         {"--formula", "y ~ x", "--components", "1:100"},
         "The model asks for up to 100 components, more than the 3 usable observations"},
        {"more components than observations left by the missing values", "y,x\n1,2\n2,NA\n3,5\nNA,4\n",
         {"--formula", "y ~ x", "--components", "3:4"},
         "The model asks for at least 3 components, more than the 2 usable observations"},
        {"a constant normal response", "y,x\n5,1\n5,2\n5,3\n5,4\n", {"--formula", "y ~ 1", "--components", "1:3"},
         "The response variable y does not vary in the usable observations"},
        {"one observation", "y,x\n3.5,1\n", {"--formula", "y ~ 1"},
         "The response variable y does not vary in the usable observations"},
        {"two observations of a line", "y,x\n3.5,1\n4,2\n", {"--formula", "y ~ x"},
         "Each component of the model has 3 parameters, more than the 2 usable observations of positive weight"},
        {"weights of 1e-300", "y,x,w\n3.5,1,1e-300\n4,2,1e-300\n6,3,1e-300\n5,4,1e-300\n",
         {"--formula", "y ~ x", "--weight", "w"}, "The values of the weight variable w sum to a number too small"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Fit fit = fitThroughCommand(c.csv, c.options);
        EXPECT_EQ(fit.run.status, 2) << fit.run.err;
        EXPECT_NE(fit.run.err.find(c.message), std::string::npos) << fit.run.err;
        EXPECT_EQ(fit.run.err.find("floating point exception"), std::string::npos) << fit.run.err;
    }
}

// A binary response that the covariate separates: the likelihood approaches its
// supremum only as the slope grows without end, which a statistics user expects to be
// told instead of reading "converged" beside large finite estimates. Every link of
// two outcomes gives the same verdict; the data one step away from separation fit.
TEST(BadData, ASeparatedBinaryResponseIsNeverCalledConverged)
{
    std::string separated = "y,x\n", overlapping = "y,x\n";
    for (int i = 1; i <= 20; ++i) {
        separated += (i > 10 ? "1," : "0,") + std::to_string(i) + "\n";
        overlapping += (i > 10 || i == 4 ? "1," : "0,") + std::to_string(i) + "\n";
    }
    for (const char* link : {"logit", "probit", "cloglog"}) {
        SCOPED_TRACE(link);
        const Fit fit = fitThroughCommand(separated, {"--formula", "y ~ x", "--dist", "binary", "--link", link});
        EXPECT_EQ(fit.run.status, 1) << fit.run.err;
        EXPECT_NE(fit.run.err.find("WARNING: The effects separate the two outcomes of the response completely"),
                  std::string::npos)
            << fit.run.err;
        EXPECT_EQ(fit.run.err.find("Convergence criterion"), std::string::npos) << fit.run.err;
        // A run that fails writes no file; the printed tables say why, with no estimates.
        EXPECT_TRUE(fit.tables.is_discarded());
        EXPECT_NE(fit.run.out.find("Convergence Status"), std::string::npos) << fit.run.out;
        EXPECT_EQ(fit.run.out.find("Parameter Estimates"), std::string::npos) << fit.run.out;

        const Fit overlap = fitThroughCommand(overlapping, {"--formula", "y ~ x", "--dist", "binary", "--link", link});
        EXPECT_EQ(overlap.run.status, 0) << overlap.run.err;
        EXPECT_EQ(convergenceStatus(overlap.tables), 0);
        EXPECT_EQ(overlap.run.err.find("separate"), std::string::npos) << overlap.run.err;
    }
}

// Estimates and standard errors of a one-component normal regression from the JSON
// tables, in the order of the parameter table.
struct Estimates {
    std::vector<double> value, error;
};
Estimates estimatesOf(const json& tables)
{
    const json* t = findTable(tables, "ParameterEstimates");
    if (!t) return {};
    return {column(*t, "Estimate"), column(*t, "StdErr")};
}

// A covariate that is constant, or a multiple of another, adds nothing to the least-
// squares fit: the sweep takes the column out (estimate 0, no standard error) and the
// other estimates are those of the line on x alone.
TEST(BadData, ConstantAndCollinearColumnsAreTakenOutOfTheFit)
{
    const std::vector<Point> points = linePoints();
    const LeastSquares line = leastSquares(points);
    std::string csv = "y,x,c,twice\n";
    for (const Point& p : points) {
        char text[96];
        std::snprintf(text, sizeof text, "%.17g,%.17g,5,%.17g\n", p.y, p.x, 2 * p.x);
        csv += text;
    }
    const struct {
        const char* formula;
        size_t aliased;     // the position of the column taken out
        double slopeScale;  // the estimate of the column kept, over the slope of the line
    } cases[] = {
        {"y ~ x + c", 2, 1.0},
        {"y ~ x + twice", 2, 1.0},
        {"y ~ twice + x", 2, 0.5},
        {"y ~ c + x", 1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        const Fit fit = fitThroughCommand(csv, {"--formula", c.formula, "--technique", "newrap"});
        ASSERT_EQ(fit.run.status, 0) << fit.run.err;
        EXPECT_EQ(convergenceStatus(fit.tables), 0);
        const Estimates e = estimatesOf(fit.tables);
        ASSERT_EQ(e.value.size(), 4u);
        EXPECT_EQ(e.value[c.aliased], 0.0);
        EXPECT_TRUE(std::isnan(e.error[c.aliased]));
        const size_t kept = c.aliased == 1 ? 2 : 1;
        expectRelative(e.value[0], line.intercept, 1e-8, "intercept");
        expectRelative(e.value[kept], line.slope * c.slopeScale, 1e-8, "slope");
        expectRelative(e.value[3], line.variance, 1e-8, "variance");
        expectRelative(e.error[0], line.interceptError, 1e-5, "intercept error");
        expectRelative(e.error[kept], line.slopeError * c.slopeScale, 1e-5, "slope error");
    }
}

// The same line in other units: every estimate and standard error is the one of the
// line in the first units, rescaled. The units reach far (x times 1e-150, y times 1e50,
// a response in millionths, of variance near 1e-13, or in units 1e20 times too large)
// but keep every sum the fit forms within the double range; the variance's floor is in
// the response's own units. The variance's standard error is its closed form at the
// maximum, variance sqrt(2/n).
TEST(BadData, ExtremeUnitsGiveTheRescaledEstimates)
{
    const std::vector<Point> points = linePoints();
    const LeastSquares line = leastSquares(points);
    const struct {
        double x, y;
    } units[] = {{1, 1}, {1e-50, 1e50}, {1e50, 1e50}, {1e-150, 1}, {1e150, 1}, {1, 1e-3}, {1e-30, 1e30}, {1, 1e-6}, {1e3, 1e-6},
                   {1, 1e-20}};
    for (const auto& u : units) {
        SCOPED_TRACE(testing::Message() << "x times " << u.x << ", y times " << u.y);
        const Fit fit = fitThroughCommand(csvOf(points, u.x, u.y), {"--formula", "y ~ x", "--technique", "newrap"});
        ASSERT_EQ(fit.run.status, 0) << fit.run.err;
        EXPECT_EQ(convergenceStatus(fit.tables), 0);
        const Estimates e = estimatesOf(fit.tables);
        ASSERT_EQ(e.value.size(), 3u);
        expectRelative(e.value[0], line.intercept * u.y, 1e-8, "intercept");
        expectRelative(e.value[1], line.slope * u.y / u.x, 1e-8, "slope");
        expectRelative(e.value[2], line.variance * u.y * u.y, 1e-8, "variance");
        expectRelative(e.error[0], line.interceptError * u.y, 1e-5, "intercept error");
        expectRelative(e.error[1], line.slopeError * u.y / u.x, 1e-5, "slope error");
        expectRelative(e.error[2], line.variance * u.y * u.y * std::sqrt(2.0 / points.size()), 1e-5, "variance error");
    }
}

}  // namespace
