// The plot files of `varnix fit --plots` from plot data made here: the CSV tables to the
// letter, the folder's checks, and the two charts rendered and looked at.
#include "minihost/cli/plot_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "minihost/cli/run_outputs.h"
#include "minihost/cli/session.h"
#include "tests/minihost/cli/rendered_picture.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using picturetest::parseColour;
using picturetest::Picture;

double normalDensity(double x, double mean, double sd)
{
    const double z = (x - mean) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * std::numbers::pi));
}

// A two-component normal mixture, 0.4 N(2.5, 0.5²) + 0.6 N(4, 0.6²), on the scale of a
// percent histogram with bins of width 0.5 (area 100 · 0.5 = 50), over [1, 6].
double componentA(double x) { return 50 * 0.4 * normalDensity(x, 2.5, 0.5); }
double componentB(double x) { return 50 * 0.6 * normalDensity(x, 4, 0.6); }

PlotData mixturePlots()
{
    PlotData p;
    p.response = "eruptions";
    HistogramBins h;
    h.start = 1;
    h.binWidth = 0.5;
    const double bins[] = {1, 5, 13, 14, 12, 14, 19, 14, 6, 2};  // percents, sum 100
    h.percents.assign(std::begin(bins), std::end(bins));
    p.histogram = h;
    DensityCurves d;
    d.components.resize(2);
    d.labels = {"Normal(2,0.09)", ""};
    for (int i = 0; i <= 200; ++i) {
        const double x = 1 + 5.0 * i / 200;
        const double a = componentA(x), b = componentB(x);
        d.grid.push_back(x);
        d.mixture.push_back(a + b);
        d.components[0].push_back(a);
        d.components[1].push_back(b);
    }
    p.density = d;
    return p;
}

TEST(PlotOutput, HistogramAndDensityTablesAsCsv)
{
    HistogramBins h;
    h.start = -1;
    h.binWidth = 2;
    h.percents = {20, 60, NAN};
    EXPECT_EQ(histogramCsv(h), "Lower,Upper,Midpoint,Percent\n-1,1,0,20\n1,3,2,60\n3,5,4,\n");

    DensityCurves d;
    d.grid = {0, 0.5, 1};
    d.mixture = {0.25, 0.5, 0.25};
    d.components = {{0.125, 0.25, 0.125}, {}};  // the second component has no curve
    EXPECT_EQ(densityCsv("y, in mm", d),
              "\"y, in mm\",Mixture,Component 1,Component 2\n0,0.25,0.125,\n0.5,0.5,0.25,\n1,0.25,0.125,\n");
}

// The fit plot of two responses as one CSV: the first response's columns, then the
// second's without the regressor, each prediction named with its response; the grid
// rows, then a row per observation with each response's value and the regressor.
TEST(PlotOutput, SeveralResponsesSideBySideInTheFitPlotCsv)
{
    const auto number = [](double v) { return mh::TableCell{mh::TableCell::Kind::Number, v, ""}; };
    std::vector<FitPlotCurves> plots(2);
    const char* names[] = {"a", "b"};
    for (size_t r = 0; r < 2; ++r) {
        FitPlotCurves& f = plots[r];
        f.table.name = "FitPlot";
        f.table.columns = {names[r], "x", "Pred", "Pred_1", "Pred_2"};
        for (double x : {0.0, 1.0}) {
            const double p1 = r == 0 ? 0.25 + 0.5 * x : 0.75 - 0.5 * x, p2 = 0.5;
            f.table.rows.push_back({{}, number(x), number((p1 + p2) / 2), number(p1), number(p2)});
        }
        f.responseLabel = std::string(names[r]) + "/total";
        f.observedX = {0.5, 2};
        f.observedY = r == 0 ? std::vector<double>{0.25, NAN} : std::vector<double>{0.75, 1};
    }
    EXPECT_EQ(fitPlotCsv(plots),
              "a/total,x,Pred(a),Pred_1(a),Pred_2(a),b/total,Pred(b),Pred_1(b),Pred_2(b)\n"
              ",0,0.375,0.25,0.5,,0.625,0.75,0.5\n"
              ",1,0.625,0.75,0.5,,0.375,0.25,0.5\n"
              "0.25,0.5,,,,0.75,,,\n"
              ",2,,,,1,,,\n");
    // One response keeps the engine's column names.
    EXPECT_EQ(fitPlotCsv({plots[0]}).substr(0, 29), "a/total,x,Pred,Pred_1,Pred_2\n");
}

TEST(PlotOutput, ChartsNameTheirCurvesAndLeaveOutWhatIsMissing)
{
    PlotData p = mixturePlots();
    Chart c = densityChart(p);
    EXPECT_EQ(c.yTitle, "Percent");
    ASSERT_EQ(c.bars.size(), 1u);
    EXPECT_EQ(c.bars[0].edges.size(), 11u);
    EXPECT_DOUBLE_EQ(c.bars[0].edges.back(), 6);
    ASSERT_EQ(c.curves.size(), 3u);
    EXPECT_EQ(c.curves[0].label, "Mixture");  // drawn first, under the components' dashes
    EXPECT_EQ(c.curves[1].label, "Component 1: Normal(2,0.09)");
    EXPECT_EQ(c.curves[2].label, "Component 2");

    p.histogram.reset();
    p.density->components[1].clear();
    c = densityChart(p);
    EXPECT_EQ(c.yTitle, "Density");
    EXPECT_TRUE(c.bars.empty());
    EXPECT_EQ(c.curves.size(), 2u);
}

// A count's mass function: points at its integers over the bars, the mixture's the
// larger, each component's where it is not 0 (a point mass at one integer), every
// component in the legend.
TEST(PlotOutput, AMassFunctionIsDrawnAsPoints)
{
    PlotData p;
    p.response = "count";
    p.histogram = HistogramBins{-0.5, 1, false, {40, 30, 20, 10}};
    DensityCurves d;
    d.massFunction = true;
    d.grid = {0, 1, 2, 3};
    d.mixture = {41, 28, 21, 10};
    d.components = {{11, 28, 21, 10}, {30, 0, 0, 0}};
    d.labels = {"Poisson(1.2)", "Constant(0)"};
    p.density = d;
    const Chart c = densityChart(p);
    EXPECT_TRUE(c.curves.empty());
    ASSERT_EQ(c.bars.size(), 1u);
    ASSERT_EQ(c.points.size(), 3u);
    EXPECT_EQ(c.points[0].label, "Mixture");
    EXPECT_EQ(c.points[0].y, d.mixture);
    EXPECT_GT(c.points[0].radius, c.points[1].radius);
    EXPECT_EQ(c.points[1].label, "Component 1: Poisson(1.2)");
    EXPECT_EQ(c.points[2].label, "Component 2: Constant(0)");
    EXPECT_EQ(c.points[2].y[0], 30);
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::isnan(c.points[2].y[i])) << i;
    const std::string svg = chartSvg(c);
    EXPECT_NE(svg.find(">Component 2: Constant(0)</text>"), std::string::npos);
    // The CSV keeps every value.
    EXPECT_EQ(densityCsv("count", d), "count,Mixture,Component 1,Component 2\n0,41,11,30\n1,28,28,0\n2,21,21,0\n3,10,10,0\n");
}

using PlotFiles = TemporaryFolderTest;

// Writes the plot files into `folder` and puts them in place, as a run that succeeded does.
bool writePlotFiles(const PlotData& p, const fs::path& folder, const InputFiles& inputs, std::string& error)
{
    RunOutputs outputs(inputs);
    outputs.addFolder("--plots", folder.string(), plotFolderWrites, {});
    return writePlots(p, *outputs.folder("--plots"), error) && outputs.place(nullptr, error) == EXIT_FIT_OK;
}

TEST_F(PlotFiles, DensityPictureShowsTheMixtureWhereItIsHighest)
{
    const PlotData p = mixturePlots();
    std::string error;
    const fs::path folder = dir_ / "new" / "folder";  // made, with its parent
    ASSERT_TRUE(writePlotFiles(p, folder, InputFiles{}, error)) << error;
    for (const char* file : {"histogram.csv", "density.csv", "density.svg"}) EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_FALSE(fs::exists(folder / "fitplot.svg"));

    Picture picture;
    RENDER_SVG_OR_SKIP((folder / "density.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480);
    EXPECT_GT(picture.inked(), 10000u);
    const ChartFrame f = chartFrame(densityChart(p));
    // The mixture's highest point, found on a fine grid of the closed form.
    double mode = 1, top = 0;
    for (int i = 0; i <= 5000; ++i) {
        const double x = 1 + 5.0 * i / 5000, y = componentA(x) + componentB(x);
        if (y > top) top = y, mode = x;
    }
    // The curves' highest pixel (a component's dashes may lie on the mixture's line,
    // never above it) is at the mode, the top edge of the line half its width above the
    // curve's height there.
    const std::vector<picturetest::Rgb> curves{parseColour(kChartColours[0]), parseColour(kChartColours[1]),
                                               parseColour(kChartColours[2])};
    const int topRow = picture.topmostOf(static_cast<int>(std::lround(f.pixelX(mode))), curves);
    ASSERT_GE(topRow, 0);
    EXPECT_NEAR(topRow + 1.25, f.pixelY(top), 2.5);
    for (int x = static_cast<int>(f.left) + 2; x < static_cast<int>(f.right) - 1; ++x) {
        const int row = picture.topmostOf(x, curves);
        if (row >= 0) {
            EXPECT_GE(row, topRow - 1) << "column " << x;
        }
    }
    // Between the modes each component's dashed curve lies at its own weighted density
    // (a dash or a gap falls on a column: a few columns around are searched).
    const int x3 = static_cast<int>(std::lround(f.pixelX(3.25)));
    const struct {
        const char* colour;
        double height;
    } components[] = {{kChartColours[1], componentA(3.25)}, {kChartColours[2], componentB(3.25)}};
    for (const auto& c : components) {
        bool found = false;
        for (int dx = -8; dx <= 8; ++dx)
            for (int y : picture.rowsOf(x3 + dx, parseColour(c.colour), 10)) found = found || std::abs(y - f.pixelY(c.height)) <= 8;
        EXPECT_TRUE(found) << c.colour;
    }
}

TEST_F(PlotFiles, FitPictureShowsTheDataAndTheMeanLines)
{
    FitPlotCurves fp;
    fp.table.name = "FitPlot";
    fp.table.columns = {"Length", "Age", "Pred", "Pred_1", "Pred_2"};
    // Component means 10 + 2x and 30 - x, mixed 1/2 each; three grid points.
    for (double x : {0.0, 5.0, 10.0}) {
        const double a = 10 + 2 * x, b = 30 - x;
        fp.table.rows.push_back({{}, {mh::TableCell::Kind::Number, x, ""}, {mh::TableCell::Kind::Number, (a + b) / 2, ""},
                                 {mh::TableCell::Kind::Number, a, ""}, {mh::TableCell::Kind::Number, b, ""}});
    }
    fp.observedX = {1, 4, 9};
    fp.observedY = {12, 26, 28};
    PlotData p;
    p.response = "Length";
    p.fitPlots = {fp};
    std::string error;
    ASSERT_TRUE(writePlotFiles(p, dir_, InputFiles{}, error)) << error;
    EXPECT_FALSE(fs::exists(dir_ / "density.svg"));
    std::ifstream csv(dir_ / "fitplot.csv");
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header, "Length,Age,Pred,Pred_1,Pred_2");

    Picture picture;
    RENDER_SVG_OR_SKIP((dir_ / "fitplot.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
    const Chart chart = fitPlotChart(fp);
    EXPECT_EQ(chart.xTitle, "Age");
    EXPECT_EQ(chart.yTitle, "Length");
    const ChartFrame f = chartFrame(chart);
    // Each line at x = 2.5, where the three means are 15, 27.5 and 21.25.
    const int column = static_cast<int>(std::lround(f.pixelX(2.5)));
    const struct {
        const char* colour;
        double mean;
    } lines[] = {{kChartColours[0], 21.25}, {kChartColours[1], 15}, {kChartColours[2], 27.5}};
    for (const auto& l : lines) {
        SCOPED_TRACE(l.colour);
        bool found = false;
        for (int dx = -8; dx <= 8 && !found; ++dx)
            for (int y : picture.rowsOf(column + dx, parseColour(l.colour), 10))
                found = found || std::abs(y - f.pixelY(l.mean)) <= 6;
        EXPECT_TRUE(found);
    }
}

// The SVG document of `chart` drawn on a canvas `margin` units wider on every side, so
// that a rendering shows whatever the chart puts beyond its own edges.
std::string onWiderCanvas(const Chart& chart, int margin)
{
    std::string svg = chartSvg(chart);
    const std::string w = std::to_string(chart.width), h = std::to_string(chart.height);
    const std::string root = "width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\"";
    const size_t at = svg.find(root);
    if (at == std::string::npos) return "";
    const std::string wider = "width=\"" + std::to_string(chart.width + 2 * margin) + "\" height=\"" +
                              std::to_string(chart.height + 2 * margin) + "\" viewBox=\"" + std::to_string(-margin) +
                              " " + std::to_string(-margin) + " " + std::to_string(chart.width + 2 * margin) + " " +
                              std::to_string(chart.height + 2 * margin) + "\"";
    return svg.replace(at, root.size(), wider);
}

// Long variable names and labels, and values near 1e151 on both axes: every text and
// mark of both charts stays on the canvas (rendered on a wider one, nothing is inked
// outside the chart's own rectangle).
TEST_F(PlotFiles, LongTitlesAndHugeValuesStayOnTheCanvas)
{
    const std::string longName(90, 'v');
    FitPlotCurves fp;
    fp.table.columns = {longName + "_response", longName + "_regressor", "Pred", "Pred_1"};
    for (double x : {1.0e151, 1.5e151, 2.0e151}) {
        const mh::TableCell cell{mh::TableCell::Kind::Number, x, ""};
        fp.table.rows.push_back({{}, cell, {mh::TableCell::Kind::Number, 3 * x, ""}, cell});
    }
    fp.componentLabels = {"Normal(1.235E151,4.5E302,1E150) " + longName};
    fp.observedX = {1.1e151, 1.9e151};
    fp.observedY = {2.0e151, 6.1e151};
    PlotData dp = mixturePlots();
    dp.response = longName;
    dp.density->labels = {"Normal(1.235E151,4.5E302) " + longName, longName};
    for (const Chart& chart : {fitPlotChart(fp), densityChart(dp)}) {
        SCOPED_TRACE(chart.title);
        constexpr int kMargin = 200;
        const std::string path = (dir_ / "wide.svg").string();
        std::ofstream(path) << onWiderCanvas(chart, kMargin);
        Picture picture;
        RENDER_SVG_OR_SKIP(path, picture);
        ASSERT_EQ(picture.width, chart.width + 2 * kMargin);
        size_t outside = 0, inside = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                if (picture.near(x, y, {255, 255, 255}, 5)) continue;
                const bool in = x >= kMargin && x < kMargin + chart.width && y >= kMargin && y < kMargin + chart.height;
                ++(in ? inside : outside);
            }
        EXPECT_EQ(outside, 0u);
        EXPECT_GT(inside, 5000u);
    }
}

// 200,000 data points offered one at a time: the sample keeps 20,000 of them, spread
// over the data as the data are, in their order, the same every time; the fit plot draws
// them, says so in its legend, and rsvg-convert renders it; the CSV holds the points
// drawn.
TEST_F(PlotFiles, ManyPointsAreDrawnAsASample)
{
    constexpr size_t kPoints = 200000;
    const auto sampleOf = [](size_t points) {
        PointSample sample(2);
        for (size_t i = 0; i < points; ++i) {
            const double row[2] = {static_cast<double>(i), 2e-6 * static_cast<double>(i) + std::sin(static_cast<double>(i))};
            sample.offer(row);
        }
        return sample;
    };
    const PointSample sample = sampleOf(kPoints);
    EXPECT_EQ(sample.offered(), kPoints);
    FitPlotCurves fp;
    fp.table.columns = {"y", "x", "Pred"};
    for (double x : {0.0, 1.0})
        fp.table.rows.push_back({{}, {mh::TableCell::Kind::Number, x, ""}, {mh::TableCell::Kind::Number, 2 * x, ""}});
    fp.observedX = sample.column(0);
    fp.observedY = sample.column(1);
    fp.observed = sample.offered();
    const Chart chart = fitPlotChart(fp);
    ASSERT_EQ(chart.points.size(), 1u);
    const ChartPoints& drawn = chart.points[0];
    ASSERT_EQ(drawn.x.size(), kMostDrawnPoints);
    EXPECT_EQ(drawn.label, "Observed (random 20,000 of 200,000)");
    // The legend shows it whole.
    EXPECT_NE(chartSvg(chart).find(">Observed (random 20,000 of 200,000)</text>"), std::string::npos);
    // Points of the data, in their order, each once; about as many from each half.
    size_t firstHalf = 0;
    for (size_t i = 0; i < drawn.x.size(); ++i) {
        const double place = drawn.x[i];
        ASSERT_EQ(place, std::round(place));
        ASSERT_EQ(drawn.y[i], 2e-6 * place + std::sin(place));
        if (i) {
            ASSERT_GT(drawn.x[i], drawn.x[i - 1]);
        }
        if (drawn.x[i] < kPoints / 2) ++firstHalf;
    }
    // A binomial count of 20,000 halves: within five standard deviations (about 354).
    EXPECT_NEAR(static_cast<double>(firstHalf), 10000.0, 354.0);
    // The same sample every time; of fewer points than it keeps, every one.
    EXPECT_EQ(sampleOf(kPoints).column(0), drawn.x);
    const PointSample few = sampleOf(300);
    EXPECT_EQ(few.column(0).size(), 300u);
    EXPECT_EQ(few.column(0).back(), 299.0);

    const std::string svg = chartSvg(chart);
    EXPECT_LT(svg.size(), 2000000u);
    const std::string path = (dir_ / "sample.svg").string();
    std::ofstream(path) << svg;
    Picture picture;
    RENDER_SVG_OR_SKIP(path, picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_GT(picture.inked(), 20000u);

    const std::string csv = fitPlotCsv({fp});
    EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), 1 + 2 + kMostDrawnPoints);
}

// A curve none of whose values is a number is left out of the picture and its legend,
// and named as left out.
TEST(PlotOutput, CurvesThatCannotBeFormedAreLeftOut)
{
    FitPlotCurves fp;
    fp.table.columns = {"y", "x", "Pred", "Pred_1", "Pred_2"};
    for (double x : {0.0, 1.0})
        fp.table.rows.push_back({{}, {mh::TableCell::Kind::Number, x, ""}, {}, {mh::TableCell::Kind::Number, x, ""}, {}});
    const Chart chart = fitPlotChart(fp);
    ASSERT_EQ(chart.curves.size(), 1u);
    EXPECT_EQ(chart.curves[0].label, "Component 1 mean");
    EXPECT_EQ(chart.leftOut, (std::vector<std::string>{"Mixture mean", "Component 2 mean"}));
    EXPECT_EQ(chartSvg(chart).find("Mixture mean"), std::string::npos);

    PlotData p = mixturePlots();
    std::fill(p.density->components[1].begin(), p.density->components[1].end(), NAN);
    const Chart density = densityChart(p);
    EXPECT_EQ(density.curves.size(), 2u);
    EXPECT_EQ(density.leftOut, (std::vector<std::string>{"Component 2"}));
}

TEST_F(PlotFiles, NoInputFileIsReplaced)
{
    const std::string data = (dir_ / "density.csv").string();
    std::ofstream(data) << "y\n1\n";
    InputFiles inputs;
    inputs.add(data);
    std::string error;
    EXPECT_FALSE(writePlotFiles(mixturePlots(), dir_, inputs, error));
    EXPECT_NE(error.find("density.csv"), std::string::npos) << error;
    std::ifstream in(data);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "y");
    // The folder itself may not be an input file, nor any other file.
    EXPECT_FALSE(checkOutputFolder("--plots", data, inputs, error));
    EXPECT_NE(error.find("input file"), std::string::npos) << error;
    EXPECT_FALSE(checkOutputFolder("--plots", data, InputFiles{}, error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // A missing folder is made only once a run has succeeded.
    EXPECT_TRUE(checkOutputFolder("--plots", (dir_ / "made").string(), inputs, error)) << error;
    EXPECT_FALSE(fs::exists(dir_ / "made"));
}

}  // namespace
}  // namespace cli
