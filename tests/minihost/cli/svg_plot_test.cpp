// The SVG chart writer: its ticks and escaping, and each kind of chart rendered by
// rsvg-convert and looked at pixel by pixel.
#include "minihost/cli/svg_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "tests/minihost/cli/rendered_picture.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace cli {
namespace {

using picturetest::parseColour;
using picturetest::Picture;

struct TickCase {
    double lo, hi;
    int target;
    double first, last, step;
    std::vector<std::string> labels;
};

TEST(NiceTicks, CoverTheRangeWithRoundSteps)
{
    const TickCase cases[] = {
        {0, 10, 6, 0, 10, 2, {"0", "2", "4", "6", "8", "10"}},
        {0.13, 0.87, 5, 0, 1, 0.2, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {-3.2, 7.9, 6, -5, 10, 5, {"-5", "0", "5", "10"}},
        {-1, 1, 5, -1, 1, 0.5, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},  // zero is "0.0", never "-0.0"
        {5, 5, 5, 4.5, 5.5, 0.5, {"4.5", "5.0", "5.5"}},                // a range of no width is widened
        {0, 0, 3, -1, 1, 1, {"-1", "0", "1"}},
        {9172, 34279, 6, 0, 40000, 10000, {"0", "10000", "20000", "30000", "40000"}},
        {1.6, 5.1, 8, 1.5, 5.5, 0.5, {"1.5", "2.0", "2.5", "3.0", "3.5", "4.0", "4.5", "5.0", "5.5"}},
        {0.0012, 0.0038, 4, 0.001, 0.004, 0.001, {"0.001", "0.002", "0.003", "0.004"}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
        const AxisTicks t = niceTicks(c.lo, c.hi, c.target);
        EXPECT_NEAR(t.first, c.first, 1e-12 * std::max(1.0, std::abs(c.first)));
        EXPECT_NEAR(t.last, c.last, 1e-12 * std::max(1.0, std::abs(c.last)));
        EXPECT_NEAR(t.step, c.step, 1e-15 * std::max(1.0, c.step));
        EXPECT_EQ(t.labels, c.labels);
        ASSERT_EQ(t.values.size(), t.labels.size());
        EXPECT_LE(t.first, std::min(c.lo, c.hi));
        EXPECT_GE(t.last, std::max(c.lo, c.hi));
    }
}

// A range narrow beside its values (predictions that differ from 3 in the eighth digit)
// gets labels that tell its ticks apart, each reading back as its value to within a
// tenth of a step.
TEST(NiceTicks, LabelsOfANarrowRangeTellItsTicksApart)
{
    for (const auto& [lo, hi] : {std::pair{2.9999999855, 3.0000000556}, std::pair{-1234567.8912, -1234567.8901},
                                  std::pair{4.2e12, 4.2000000000003e12}}) {
        SCOPED_TRACE(lo);
        const AxisTicks t = niceTicks(lo, hi, 5);
        ASSERT_GE(t.labels.size(), 3u);
        for (size_t i = 0; i < t.labels.size(); ++i) {
            EXPECT_NEAR(std::stod(t.labels[i]), t.values[i], 0.1 * t.step) << t.labels[i];
            if (i > 0) {
                EXPECT_NE(t.labels[i], t.labels[i - 1]);
            }
        }
    }
}

TEST(EscapeXml, MarkupCharactersAndControlsAreReplaced)
{
    EXPECT_EQ(escapeXml("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
    EXPECT_EQ(escapeXml(std::string("x\x01y\tz")), "x y\tz");
    EXPECT_EQ(escapeXml("\xce\xbc = 1.5"), "\xce\xbc = 1.5");  // UTF-8 passes through
}

// A chart written to a file of the test's folder and rendered.
class RenderedChart : public TemporaryFolderTest {
protected:
    void render(const Chart& chart, Picture& picture)
    {
        const std::string path = (dir_ / "chart.svg").string();
        std::ofstream(path) << chartSvg(chart);
        RENDER_SVG_OR_SKIP(path, picture);
    }
};

double normalDensity(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * std::numbers::pi); }

Chart densityChart()
{
    Chart chart;
    chart.title = "Standard normal <density> & \"friends\"";
    chart.xTitle = "x";
    chart.yTitle = "density";
    chart.yFromZero = true;
    ChartCurve curve;
    curve.label = "N(0, 1)";
    curve.colour = "#d62728";
    for (int i = 0; i <= 200; ++i) {
        const double x = -4 + 8.0 * i / 200;
        curve.x.push_back(x);
        curve.y.push_back(normalDensity(x));
    }
    chart.curves.push_back(curve);
    return chart;
}

// The rows at which a column holds the curve's colour lie around `expected`.
void expectCurveAt(const Picture& picture, double px, double expected, const std::string& colour)
{
    const std::vector<int> rows = picture.rowsOf(static_cast<int>(std::lround(px)), parseColour(colour));
    ASSERT_FALSE(rows.empty()) << "no pixel of the curve in column " << px;
    const double middle = (rows.front() + rows.back()) / 2.0;
    EXPECT_NEAR(middle, expected, 3.0) << "column " << px;
}

TEST_F(RenderedChart, CurvePixelsLieWhereTheDataPutThem)
{
    const Chart chart = densityChart();
    Picture picture;
    render(chart, picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480);
    EXPECT_GT(picture.inked(), 5000u);

    const ChartFrame f = chartFrame(chart);
    EXPECT_LE(f.y.first, 0.0);
    EXPECT_GE(f.y.last, normalDensity(0));
    // The mode at x = 0, and points on both flanks, the heights from the closed form.
    for (double x : {0.0, -1.0, 1.0, 2.0}) expectCurveAt(picture, f.pixelX(x), f.pixelY(normalDensity(x)), "#d62728");
    // The curve's highest pixels are around the column of the mode (the top of a thick
    // line is flat over a few columns).
    const picturetest::Rgb red = parseColour("#d62728");
    int bestRow = picture.height, firstColumn = -1, lastColumn = -1;
    for (int x = static_cast<int>(f.left) + 2; x < static_cast<int>(f.right) - 1; ++x) {
        const std::vector<int> rows = picture.rowsOf(x, red);
        if (rows.empty() || rows.front() > bestRow) continue;
        if (rows.front() < bestRow) bestRow = rows.front(), firstColumn = x;
        lastColumn = x;
    }
    EXPECT_NEAR((firstColumn + lastColumn) / 2.0, f.pixelX(0), 2.0);
}

// Charts stacked in one document: each panel drawn where its own chart puts it, moved
// down by the heights of the panels above, and clipped to its own plot area (a shared
// clip path would hide the lower panel's curve); a single panel is chartSvg's document.
TEST_F(RenderedChart, StackedPanelsDrawWhereTheirOwnChartsPutThem)
{
    const Chart top = densityChart();
    Chart below = densityChart();
    below.height = 300;
    below.title = "Twice the density";
    below.curves[0].colour = "#1f77b4";
    for (double& y : below.curves[0].y) y *= 2;
    EXPECT_EQ(stackedChartsSvg({top}), chartSvg(top));

    const std::string svg = stackedChartsSvg({top, below});
    EXPECT_NE(svg.find("<clipPath id=\"plot-area-1\">"), std::string::npos);
    EXPECT_NE(svg.find("<clipPath id=\"plot-area-2\">"), std::string::npos);
    const std::string path = (dir_ / "stacked.svg").string();
    std::ofstream(path) << svg;
    Picture picture;
    RENDER_SVG_OR_SKIP(path, picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480 + 300);
    const ChartFrame f = chartFrame(top), g = chartFrame(below);
    for (double x : {0.0, -1.0, 1.5}) {
        SCOPED_TRACE(x);
        expectCurveAt(picture, f.pixelX(x), f.pixelY(normalDensity(x)), "#d62728");
        expectCurveAt(picture, g.pixelX(x), 480 + g.pixelY(2 * normalDensity(x)), "#1f77b4");
    }
}

TEST_F(RenderedChart, BarsFillTheirSpanFromZero)
{
    Chart chart;
    chart.title = "Counts";
    chart.bars.push_back({"count", {0, 1, 2, 3, 4}, {2, 6, NAN, 4}});
    Picture picture;
    render(chart, picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480);
    const ChartFrame f = chartFrame(chart);
    EXPECT_EQ(f.y.first, 0.0);
    const picturetest::Rgb fill = parseColour(chart.bars[0].fill);
    const double heights[] = {2, 6, 0, 4};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("bar " + std::to_string(i));
        const int column = static_cast<int>(std::lround(f.pixelX(i + 0.5)));
        const std::vector<int> rows = picture.rowsOf(column, fill, 4);
        if (heights[i] == 0) {  // the missing bar is not drawn
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_FALSE(rows.empty());
        EXPECT_NEAR(rows.front(), f.pixelY(heights[i]), 2.5);
        EXPECT_NEAR(rows.back(), f.pixelY(0), 2.5);
    }
}

TEST_F(RenderedChart, PointsAndABrokenCurve)
{
    Chart chart;
    chart.xTitle = "age";
    chart.yTitle = "length";
    chart.points.push_back({"observed", {1, 2, 3, 4}, {10, 20, 15, 30}, "#555555", 4});
    // A line from (1, 10) to (4, 30) with a missing value at x = 2.5: no line over (2, 3).
    chart.curves.push_back({"fit", {1, 2, 2.5, 3, 4}, {10, 16.6667, NAN, 23.3333, 30}, "#1f77b4", 2.5, false});
    Picture picture;
    render(chart, picture);
    EXPECT_GT(picture.inked(), 3000u);
    const ChartFrame f = chartFrame(chart);
    // Each point's centre has its colour, blended at 70% over white: (85, 85, 85)
    // becomes about (136, 136, 136).
    const picturetest::Rgb grey{136, 136, 136};
    for (auto [x, y] : {std::pair{2.0, 20.0}, std::pair{3.0, 15.0}})
        EXPECT_TRUE(picture.near(static_cast<int>(std::lround(f.pixelX(x))), static_cast<int>(std::lround(f.pixelY(y))),
                                 grey, 30))
            << x;
    const std::string blue = "#1f77b4";
    expectCurveAt(picture, f.pixelX(1.5), f.pixelY(10 + (1.5 - 1) * 20 / 3), blue);
    expectCurveAt(picture, f.pixelX(3.5), f.pixelY(10 + (3.5 - 1) * 20 / 3), blue);
    EXPECT_TRUE(picture.rowsOf(static_cast<int>(std::lround(f.pixelX(2.5))), parseColour(blue)).empty());
}

// The text lines of an SVG document's legend labels (its left-anchored texts), in order.
std::vector<std::string> legendLines(const std::string& svg)
{
    std::vector<std::string> lines;
    const std::string anchor = "text-anchor=\"start\">";
    for (size_t at = svg.find(anchor); at != std::string::npos; at = svg.find(anchor, at + 1)) {
        const size_t begin = at + anchor.size(), end = svg.find("</text>", begin);
        lines.push_back(svg.substr(begin, end - begin));
    }
    return lines;
}

TEST_F(RenderedChart, LegendEntriesOfEveryKindAndLongLabels)
{
    Chart chart = densityChart();
    chart.bars.push_back({"histogram", {-4, -2, 0, 2, 4}, {0.02, 0.2, 0.2, 0.02}});
    chart.points.push_back({"points <&>", {0}, {0.1}, "#555555", 2.5});
    const ChartFrame before = chartFrame(chart);
    const std::string parameters = "Component 2 mean: Normal(12.3456789,0.000123456789) of the label given";
    chart.curves.push_back({std::string(200, 'w'), {-4, 4}, {0.1, 0.1}, "", 2.5, true});
    chart.curves.push_back({parameters, {-4, 4}, {0.2, 0.2}, "", 2.5, false});
    const ChartFrame f = chartFrame(chart);
    // A label too long for its column is wrapped, never cut: every character of it is in
    // the legend's lines, a long word in pieces, the words of the other whole; the plot
    // area keeps its width and gives up the height of the further lines.
    EXPECT_GT(f.right - f.left, 720 * 0.8);
    EXPECT_LT(f.bottom, before.bottom - 15 * 3);
    const std::string svg = chartSvg(chart);
    EXPECT_EQ(svg.find("\u2026"), std::string::npos);
    const std::vector<std::string> lines = legendLines(svg);
    std::string ws, words;
    for (const std::string& line : lines) {
        if (line.find_first_not_of('w') == std::string::npos) ws += line;
        else words += (words.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(ws, std::string(200, 'w'));
    EXPECT_NE(words.find(parameters), std::string::npos) << words;
    EXPECT_GT(lines.size(), 6u);
    Picture picture;
    render(chart, picture);
    // The legend's swatches below the plot area: the mixture's colour, and the second
    // curve's, which takes the second colour of the palette.
    bool red = false, blue = false;
    for (int y = static_cast<int>(f.bottom) + 30; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            red = red || picture.near(x, y, parseColour("#d62728"), 10);
            blue = blue || picture.near(x, y, parseColour(kChartColours[1]), 10);
        }
    EXPECT_TRUE(red);
    EXPECT_TRUE(blue);
}

}  // namespace
}  // namespace cli
