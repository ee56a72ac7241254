// `varnix fit --plots` on the example data sets: the histogram counted again from the
// data, the density against the closed form of the fitted mixture, the fit plot against
// the fitted lines, and each SVG file rendered by rsvg-convert and looked at.
#include <gtest/gtest.h>

#include <boost/math/distributions/poisson.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>

#include "minihost/cli/plot_output.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/rendered_picture.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using commandtest::column;
using commandtest::findTable;
using nlohmann::json;
using picturetest::parseColour;
using picturetest::Picture;

// A CSV file of numbers as its header and columns (empty fields and texts NaN); no field
// is quoted.
struct NumberCsv {
    std::vector<std::string> header;
    std::vector<std::vector<double>> columns;

    const std::vector<double>& operator[](const std::string& name) const
    {
        const auto at = std::find(header.begin(), header.end(), name);
        static const std::vector<double> none;
        return at == header.end() ? none : columns[static_cast<size_t>(at - header.begin())];
    }
};

NumberCsv readNumberCsv(const std::string& path)
{
    NumberCsv csv;
    std::ifstream in(path);
    std::string line;
    auto split = [](const std::string& text) {
        std::vector<std::string> fields;
        std::stringstream s(text);
        std::string field;
        while (std::getline(s, field, ',')) fields.push_back(field);
        if (!text.empty() && text.back() == ',') fields.emplace_back();
        return fields;
    };
    if (!std::getline(in, line)) return csv;
    csv.header = split(line);
    csv.columns.resize(csv.header.size());
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = split(line);
        for (size_t j = 0; j < csv.columns.size(); ++j) {
            const char* text = j < fields.size() ? fields[j].c_str() : "";
            char* end = nullptr;
            const double v = std::strtod(text, &end);
            csv.columns[j].push_back(end != text && *end == 0 ? v : NAN);
        }
    }
    return csv;
}

// The component labels of an SVG picture's legend, in the order of the components: each
// entry "Component j<what>: <label>", its lines joined again by the spaces they were
// wrapped at, so that a chart built in the test has the picture's legend, and with it the
// picture's frame. An entry without a label gives an empty one.
std::vector<std::string> legendLabels(const std::string& svgPath, const std::string& what, size_t components)
{
    const std::string svg = commandtest::readFile(svgPath);
    std::vector<std::string> labels(components);
    const std::string open = "<text x=\"";
    std::string entryX;
    std::string* entry = nullptr;
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const std::string x = svg.substr(at + open.size(), svg.find('"', at + open.size()) - at - open.size());
        const size_t textBegin = svg.find('>', at) + 1;
        const std::string text = svg.substr(textBegin, svg.find("</text>", textBegin) - textBegin);
        bool started = false;
        for (size_t j = 0; j < components; ++j) {
            const std::string head = "Component " + std::to_string(j + 1) + what;
            if (text.rfind(head, 0) != 0) continue;
            entry = &labels[j];
            entryX = x;
            *entry = text.size() > head.size() + 2 ? text.substr(head.size() + 2) : "";
            started = true;
        }
        if (started) continue;
        if (entry && x == entryX && text.rfind("Component ", 0) != 0)
            *entry += " " + text;
        else
            entry = nullptr;
    }
    return labels;
}

struct NormalComponent {
    double probability, mean, sd;
};

double normalDensity(double x, const NormalComponent& c)
{
    const double z = (x - c.mean) / c.sd;
    return std::exp(-0.5 * z * z) / (c.sd * std::sqrt(2 * std::numbers::pi));
}

double mixtureDensity(double x, const std::vector<NormalComponent>& mixture)
{
    double f = 0;
    for (const NormalComponent& c : mixture) f += c.probability * normalDensity(x, c);
    return f;
}

// The fitted normal mixture of an intercept-only fit from its estimates: the
// intercepts, then the variances, component by component; the mixing probabilities.
std::vector<NormalComponent> fittedMixture(const json& tables)
{
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    std::vector<NormalComponent> mixture;
    if (!estimates || !mixing) return mixture;
    const std::vector<double> e = column(*estimates, "Estimate");
    const std::vector<double> p = column(*mixing, "Prob");
    const size_t k = p.size();
    if (e.size() != 2 * k) return mixture;
    for (size_t j = 0; j < k; ++j) mixture.push_back({p[j], e[j], std::sqrt(e[k + j])});
    return mixture;
}

class PlotsCommand : public TemporaryFolderTest {
protected:
    // Fits the example (or the data file at an absolute path) with the plots in
    // dir_/plots (made by the command) and the tables as JSON.
    json fit(const std::string& example, std::vector<std::string> arguments)
    {
        const std::string jsonPath = (dir_ / "tables.json").string();
        arguments.insert(arguments.begin(), {"fit", fs::path(example).is_absolute() ? example : data(example)});
        for (const std::string& a : {std::string("--plots"), plots().string(), std::string("--json"), jsonPath,
                                     std::string("--quiet")})
            arguments.push_back(a);
        const commandtest::CommandRun run = commandtest::runVarnix(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        const json tables = json::parse(commandtest::readFile(jsonPath), nullptr, false);
        return tables.is_array() ? tables : json::array();
    }

    static std::string data(const std::string& example) { return std::string(VARNIX_EXAMPLES_DIR) + "/" + example; }
    fs::path plots() const { return dir_ / "plots"; }

    // Checks the histogram against the data's own count, the density against the fitted
    // mixture's closed form, and the picture's curve against both.
    void checkDensityPlots(const std::string& example, const std::string& response,
                           const std::vector<NormalComponent>& mixture);

    // density.csv's mixture curve of `response` against a density f written in the test:
    // at every grid value f times the factor that puts f's Simpson area over the grid on
    // the bars' scale (100 times the histogram's bin width). The curve's largest value.
    double expectDensityOnBars(const std::string& response, const std::function<double(double)>& f) const
    {
        const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
        const double width = h["Upper"][0] - h["Lower"][0];
        const NumberCsv d = readNumberCsv((plots() / "density.csv").string());
        const std::vector<double>&grid = d[response], &curve = d["Mixture"];
        EXPECT_EQ(grid.size(), 201u);
        if (grid.size() != 201u) return 0.0;
        const double step = (grid.back() - grid.front()) / 200;
        double area = 0;
        for (size_t i = 0; i < grid.size(); ++i) area += (i == 0 || i + 1 == grid.size() ? 1 : i % 2 ? 4 : 2) * f(grid[i]);
        const double factor = 100 * width / (area * step / 3);
        double highest = 0;
        for (size_t i = 0; i < grid.size(); ++i) {
            EXPECT_NEAR(curve[i], factor * f(grid[i]), 1e-6 * factor * f(grid[i]) + 1e-12) << grid[i];
            highest = std::max(highest, curve[i]);
        }
        return highest;
    }

};

void PlotsCommand::checkDensityPlots(const std::string& example, const std::string& response,
                                     const std::vector<NormalComponent>& mixture)
{
    ASSERT_FALSE(mixture.empty());
    EXPECT_FALSE(fs::exists(plots() / "fitplot.svg"));  // no regressor

    // The histogram: contiguous bins of one width, each holding the percentage of the
    // observations in it (bins closed on the left, the last one on both sides).
    const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
    ASSERT_EQ(h.header, (std::vector<std::string>{"Lower", "Upper", "Midpoint", "Percent"}));
    const std::vector<double>&lower = h["Lower"], &upper = h["Upper"], &percent = h["Percent"];
    ASSERT_GE(lower.size(), 2u);
    const double width = upper[0] - lower[0];
    const std::vector<double> y = readNumberCsv(data(example))[response];
    ASSERT_FALSE(y.empty());
    std::vector<double> counted(lower.size(), 0);
    for (double v : y) {
        const double b = (v - lower[0]) / width;
        ASSERT_GE(b, -1e-8) << v;
        counted[std::min(counted.size() - 1, static_cast<size_t>(std::floor(b + 1e-8)))] += 1;
    }
    double total = 0;
    for (size_t i = 0; i < lower.size(); ++i) {
        EXPECT_NEAR(upper[i] - lower[i], width, 1e-9 * width);
        if (i) {
            EXPECT_NEAR(lower[i], upper[i - 1], 1e-9 * width);
        }
        EXPECT_NEAR(percent[i], 100 * counted[i] / static_cast<double>(y.size()), 1e-9) << "bin " << i;
        total += percent[i];
    }
    EXPECT_NEAR(total, 100, 1e-9);

    // The density: proportional to the closed form at every grid point, each component to
    // its own weighted density with the same factor, and scaled so that the Simpson area
    // over the grid is that of the bars, 100 times the bin width.
    const NumberCsv d = readNumberCsv((plots() / "density.csv").string());
    ASSERT_EQ(d.header.size(), 2 + mixture.size());
    EXPECT_EQ(d.header[0], response);
    const std::vector<double>&grid = d[response], &curve = d["Mixture"];
    ASSERT_EQ(grid.size(), 201u);
    const double step = (grid.back() - grid.front()) / 200;
    EXPECT_NEAR(grid.front(), *std::min_element(y.begin(), y.end()), 1e-9);
    EXPECT_NEAR(grid.back(), *std::max_element(y.begin(), y.end()), 1e-9);
    double area = 0;
    for (size_t i = 0; i < grid.size(); ++i)
        area += (i == 0 || i + 1 == grid.size() ? 1 : i % 2 ? 4 : 2) * mixtureDensity(grid[i], mixture);
    area *= step / 3;
    const double factor = 100 * width / area;
    size_t mode = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
        const double f = mixtureDensity(grid[i], mixture);
        EXPECT_NEAR(curve[i], factor * f, 1e-6 * factor * f + 1e-12) << grid[i];
        for (size_t j = 0; j < mixture.size(); ++j) {
            const double fj = mixture[j].probability * normalDensity(grid[i], mixture[j]);
            EXPECT_NEAR(d.columns[2 + j][i], factor * fj, 1e-6 * factor * f + 1e-12) << grid[i] << " component " << j;
        }
        if (f > mixtureDensity(grid[mode], mixture)) mode = i;
    }

    // The picture: the mixture's curve is highest at the mode of the fitted density, at
    // the height the closed form gives it there.
    Picture picture;
    RENDER_SVG_OR_SKIP((plots() / "density.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480);
    EXPECT_GT(picture.inked(), 10000u);
    cli::PlotData p;
    p.response = response;
    p.histogram = cli::HistogramBins{lower[0], width, false, percent};
    p.density = cli::DensityCurves{grid, curve, {}, legendLabels((plots() / "density.svg").string(), "", mixture.size())};
    p.density->components.assign(d.columns.begin() + 2, d.columns.end());
    const cli::ChartFrame frame = cli::chartFrame(cli::densityChart(p));
    // The curves' colours: a component's dashes may lie on the mixture's line, never
    // above it.
    std::vector<picturetest::Rgb> curves{parseColour(cli::kChartColours[0])};
    for (size_t j = 0; j < mixture.size(); ++j) curves.push_back(parseColour(cli::kChartColours[1 + j]));
    int topRow = picture.height, firstColumn = -1, lastColumn = -1;
    for (int x = static_cast<int>(frame.left) + 2; x < static_cast<int>(frame.right) - 1; ++x) {
        const int row = picture.topmostOf(x, curves);
        if (row < 0 || row > topRow) continue;
        if (row < topRow) topRow = row, firstColumn = x;
        lastColumn = x;
    }
    EXPECT_NEAR((firstColumn + lastColumn) / 2.0, frame.pixelX(grid[mode]), 4.0);
    // The top edge of the line, half its width above the curve.
    EXPECT_NEAR(topRow + 1.25, frame.pixelY(factor * mixtureDensity(grid[mode], mixture)), 3.0);
}

TEST_F(PlotsCommand, FaithfulEruptionsHistogramAndDensity)
{
    const json tables = fit("faithful.csv", {"--formula", "eruptions ~ 1", "--components", "2", "--seed", "1"});
    checkDensityPlots("faithful.csv", "eruptions", fittedMixture(tables));
}

TEST_F(PlotsCommand, GalaxiesHistogramAndDensity)
{
    const json tables = fit("galaxies.csv", {"--formula", "velocity ~ 1", "--components", "3", "--seed", "1"});
    checkDensityPlots("galaxies.csv", "velocity", fittedMixture(tables));
}

TEST_F(PlotsCommand, FaithfulRegressionFitPlotAndMarginalDensity)
{
    const json tables = fit("faithful.csv", {"--formula", "waiting ~ eruptions", "--components", "2",
                                             "--random-starts", "0", "--seed", "2"});
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_TRUE(estimates && mixing);
    const std::vector<double> e = column(*estimates, "Estimate");  // a1 b1 a2 b2, then the variances
    const std::vector<double> p = column(*mixing, "Prob");
    ASSERT_EQ(e.size(), 6u);
    ASSERT_EQ(p.size(), 2u);

    // The grid over the regressor's range, each component's line and their mixture;
    // then every observation, its response and regressor, the predictions empty.
    const NumberCsv all = readNumberCsv((plots() / "fitplot.csv").string());
    EXPECT_EQ(all.header, (std::vector<std::string>{"waiting", "eruptions", "Pred", "Pred_1", "Pred_2"}));
    const NumberCsv faithful = readNumberCsv(data("faithful.csv"));
    const std::vector<double>&eruptions = faithful["eruptions"], &waiting = faithful["waiting"];
    NumberCsv f;
    f.header = all.header;
    f.columns.resize(all.header.size());
    size_t gridRows = 0;
    while (gridRows < all["Pred"].size() && std::isfinite(all["Pred"][gridRows])) ++gridRows;
    for (size_t c = 0; c < all.columns.size(); ++c)
        f.columns[c].assign(all.columns[c].begin(), all.columns[c].begin() + static_cast<std::ptrdiff_t>(gridRows));
    ASSERT_EQ(all["Pred"].size(), gridRows + eruptions.size());
    for (size_t i = 0; i < eruptions.size(); ++i) {
        EXPECT_EQ(all["waiting"][gridRows + i], waiting[i]) << i;
        EXPECT_EQ(all["eruptions"][gridRows + i], eruptions[i]) << i;
        EXPECT_TRUE(std::isnan(all["Pred"][gridRows + i])) << i;
    }
    const std::vector<double>& x = f["eruptions"];
    ASSERT_GE(x.size(), 3u);
    EXPECT_NEAR(x.front(), *std::min_element(eruptions.begin(), eruptions.end()), 1e-9);
    EXPECT_NEAR(x.back(), *std::max_element(eruptions.begin(), eruptions.end()), 1e-9);
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_TRUE(std::isnan(f["waiting"][i]));
        const double m1 = e[0] + e[1] * x[i], m2 = e[2] + e[3] * x[i];
        EXPECT_NEAR(f["Pred_1"][i], m1, 1e-8 * std::abs(m1));
        EXPECT_NEAR(f["Pred_2"][i], m2, 1e-8 * std::abs(m2));
        EXPECT_NEAR(f["Pred"][i], p[0] * m1 + p[1] * m2, 1e-8 * std::abs(m1 + m2));
    }

    // The density of the regression is the fitted marginal density: at each waiting
    // time the two fitted normal lines' densities at every observation's eruption time,
    // mixed and averaged over the observations; on the bars' scale, and said so.
    const auto marginal = [&](double y) {
        double sum = 0;
        for (double at : eruptions)
            sum += mixtureDensity(y, {{p[0], e[0] + e[1] * at, std::sqrt(e[4])}, {p[1], e[2] + e[3] * at, std::sqrt(e[5])}});
        return sum / static_cast<double>(eruptions.size());
    };
    const double highest = expectDensityOnBars("waiting", marginal);
    // No peak far above the bars where the data are: the highest bar and the curve's
    // highest point are of a size.
    const std::vector<double> percent = readNumberCsv((plots() / "histogram.csv").string())["Percent"];
    EXPECT_LT(highest, 1.5 * *std::max_element(percent.begin(), percent.end()));
    EXPECT_NE(commandtest::readFile((plots() / "density.svg").string()).find("marginal over the observed covariates"),
              std::string::npos);

    // The picture: the data points in grey, the mixture's mean line in its colour where
    // the fitted lines put it.
    Picture picture;
    RENDER_SVG_OR_SKIP((plots() / "fitplot.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
    EXPECT_EQ(picture.height, 480);
    EXPECT_GT(picture.inked(), 10000u);
    cli::FitPlotCurves curves;
    curves.table.columns = f.header;
    for (size_t i = 0; i < x.size(); ++i) {
        std::vector<mh::TableCell> row;
        for (const std::vector<double>& c : f.columns)
            row.push_back(std::isfinite(c[i]) ? mh::TableCell{mh::TableCell::Kind::Number, c[i], ""} : mh::TableCell{});
        curves.table.rows.push_back(row);
    }
    curves.observedX = eruptions;
    curves.observedY = waiting;
    curves.componentLabels = legendLabels((plots() / "fitplot.svg").string(), " mean", 2);
    const cli::ChartFrame frame = cli::chartFrame(cli::fitPlotChart(curves));
    const double at = (x.front() + x.back()) / 2;
    const double mean = p[0] * (e[0] + e[1] * at) + p[1] * (e[2] + e[3] * at);
    const std::vector<int> rows =
        picture.rowsOf(static_cast<int>(std::lround(frame.pixelX(at))), parseColour(cli::kChartColours[0]));
    ASSERT_FALSE(rows.empty());
    EXPECT_NEAR((rows.front() + rows.back()) / 2.0, frame.pixelY(mean), 3.0);
    size_t grey = 0;
    for (size_t i = 0; i < curves.observedX.size(); ++i)
        grey += picture.near(static_cast<int>(std::lround(frame.pixelX(curves.observedX[i]))),
                             static_cast<int>(std::lround(frame.pixelY(curves.observedY[i]))), {136, 136, 136}, 60);
    EXPECT_GT(grey, curves.observedX.size() / 2);  // most points are not under a line

}

// A weight divides a normal observation's variance, as the likelihood takes it: the
// density of a weighted regression is the marginal of N(a + b x_i, sigma^2 / w_i) over the
// rows (weights 1 and 25 in turn), worked out here from the printed estimates and scaled
// to the bars as the closed form's Simpson area says. The marginal of N(a + b x_i,
// sigma^2), the rows' weights ignored, peaks at less than three quarters of its height: the
// two are told apart.
TEST_F(PlotsCommand, AWeightedFitsDensityTakesEachRowsWeight)
{
    std::mt19937_64 random(31);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> x, w;
    std::string csv = "y,x,w\n";
    for (int i = 0; i < 200; ++i) {
        x.push_back(uniform(random));
        w.push_back(i % 2 ? 1.0 : 25.0);
        const double y = 1.0 + 2.0 * x.back() + normal(random) / std::sqrt(w.back());
        csv += std::to_string(y) + "," + std::to_string(x.back()) + "," + std::to_string(w.back()) + "\n";
    }
    const json tables = fit(write("weighted.csv", csv), {"--formula", "y ~ x", "--weight", "w"});
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    const std::vector<double> e = column(*estimates, "Estimate");  // intercept, slope, variance
    ASSERT_EQ(e.size(), 3u);
    const auto marginal = [&](double y, bool weighted) {
        double sum = 0;
        for (size_t i = 0; i < x.size(); ++i)
            sum += normalDensity(y, {1.0, e[0] + e[1] * x[i], std::sqrt(e[2] / (weighted ? w[i] : 1.0))});
        return sum / static_cast<double>(x.size());
    };
    expectDensityOnBars("y", [&](double y) { return marginal(y, true); });
    const std::vector<double> grid = readNumberCsv((plots() / "density.csv").string())["y"];
    double highest[2] = {};
    for (double y : grid)
        for (const bool weighted : {false, true}) highest[weighted] = std::max(highest[weighted], marginal(y, weighted));
    EXPECT_LT(highest[false], 0.75 * highest[true]);
}

// An events/trials response: the fit plot's points and its CSV's response column are the
// events per trial, on the scale of the predicted means, which are the fitted logistic
// lines mixed.
TEST_F(PlotsCommand, TrialsResponseIsPlottedPerTrial)
{
    const std::string path = (dir_ / "doses.csv").string();
    {
        std::ofstream out(path);
        out << "r,n,x\n";
        for (int i = 0; i < 40; ++i) {
            const double x = 0.25 * (i % 20);
            const int n = 20 + (i % 3) * 5;
            // Half the rows rise with x, half fall.
            const double eta = i < 20 ? -2.0 + 0.8 * x : 2.0 - 0.6 * x;
            const int r = static_cast<int>(std::lround(n / (1 + std::exp(-eta))));
            out << r << "," << n << "," << x << "\n";
        }
    }
    const json tables = fit(path, {"--formula", "r ~ x", "--dist", "binomial", "--trials", "n", "--components", "2",
                                   "--seed", "3"});
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_TRUE(estimates && mixing);
    const std::vector<double> e = column(*estimates, "Estimate");  // a1 b1 a2 b2
    const std::vector<double> prob = column(*mixing, "Prob");
    ASSERT_EQ(e.size(), 4u);
    ASSERT_EQ(prob.size(), 2u);

    const NumberCsv f = readNumberCsv((plots() / "fitplot.csv").string());
    EXPECT_EQ(f.header, (std::vector<std::string>{"r/n", "x", "Pred", "Pred_1", "Pred_2"}));
    const NumberCsv doses = readNumberCsv(path);
    size_t gridRows = 0;
    while (gridRows < f["Pred"].size() && std::isfinite(f["Pred"][gridRows])) ++gridRows;
    ASSERT_EQ(gridRows, 201u);
    ASSERT_EQ(f["Pred"].size(), gridRows + doses["r"].size());
    const auto logistic = [](double eta) { return 1 / (1 + std::exp(-eta)); };
    for (size_t i = 0; i < gridRows; ++i) {
        const double x = f["x"][i];
        const double m1 = logistic(e[0] + e[1] * x), m2 = logistic(e[2] + e[3] * x);
        EXPECT_NEAR(f["Pred"][i], prob[0] * m1 + prob[1] * m2, 1e-8) << x;
    }
    for (size_t i = 0; i < doses["r"].size(); ++i) {
        EXPECT_DOUBLE_EQ(f["r/n"][gridRows + i], doses["r"][i] / doses["n"][i]) << i;
        EXPECT_EQ(f["x"][gridRows + i], doses["x"][i]) << i;
    }
    const std::string svg = commandtest::readFile((plots() / "fitplot.svg").string());
    EXPECT_NE(svg.find("r/n (per trial)"), std::string::npos);
    Picture picture;
    RENDER_SVG_OR_SKIP((plots() / "fitplot.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
}

// A model of several responses: fitplot.csv has the first response's columns, then
// each further one's, each prediction named with its response and against the
// generalized logit of the fitted estimates (the last response the reference), and each
// observation's shares computed from the data; fitplot.svg stacks a panel for each
// response, its mixture line where that panel's chart puts it. Three count columns, and
// a classification response whose levels the command counts (each row's share 1 or 0).
TEST_F(PlotsCommand, EachOfSeveralResponsesHasItsPanel)
{
    const std::string countsPath = (dir_ / "votes.csv").string(), levelsPath = (dir_ / "grades.csv").string();
    {
        std::ofstream counts(countsPath), levels(levelsPath);
        counts << "a,b,c,x\n";
        levels << "g,x\n";
        for (int i = 0; i < 60; ++i) {
            const double x = 0.5 * (i % 20);
            // Rows of two kinds: a falls with x in both, b rises faster in the second.
            const bool second = i % 2 == 1;
            const double ea = std::exp((second ? 1.4 : 0.8) - 0.15 * x), eb = std::exp((second ? -1.5 : -0.5) + (second ? 0.35 : 0.15) * x);
            const double pa = ea / (1 + ea + eb), pb = eb / (1 + ea + eb);
            const double wobble = std::sin(2.1 * i);
            const int a = static_cast<int>(std::lround(20 * pa + 2 * wobble)), b = static_cast<int>(std::lround(20 * pb - wobble));
            counts << std::max(a, 0) << "," << std::max(b, 0) << "," << std::max(20 - std::max(a, 0) - std::max(b, 0), 1) << "," << x << "\n";
            // A level by where a pseudo-uniform number falls among the shares.
            const double u = std::fmod(0.6180339887 * (i + 1), 1.0);
            levels << (u < pa ? "lo" : u < pa + pb ? "mid" : "hi") << "," << x << "\n";
        }
    }
    struct Case {
        std::string path;
        std::vector<std::string> arguments, responses, labels;
        size_t components;
    };
    const Case cases[] = {
        {countsPath, {"--formula", "cbind(a, b, c) ~ x", "--components", "2"}, {"a", "b", "c"},
         {"a/total", "b/total", "c/total"}, 2},
        {levelsPath, {"--formula", "g ~ x", "--class", "g", "--components", "1"}, {"g=hi", "g=lo", "g=mid"},
         {"g=hi", "g=lo", "g=mid"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        std::vector<std::string> arguments = c.arguments;
        for (const char* a : {"--dist", "multinomial", "--seed", "1"}) arguments.emplace_back(a);
        const json tables = fit(c.path, arguments);
        const json* estimates = findTable(tables, "ParameterEstimates");
        const json* mixing = findTable(tables, "MixingProbs");
        ASSERT_TRUE(estimates);
        // Rows by component, then response (the first two), then intercept and slope.
        const std::vector<double> e = column(*estimates, "Estimate");
        ASSERT_EQ(e.size(), 4 * c.components);
        const std::vector<double> prob = mixing ? column(*mixing, "Prob") : std::vector<double>{1.0};
        ASSERT_EQ(prob.size(), c.components);
        const auto share = [&](size_t k, size_t r, double x) {
            const double ea = std::exp(e[4 * k] + e[4 * k + 1] * x), eb = std::exp(e[4 * k + 2] + e[4 * k + 3] * x);
            return (r == 0 ? ea : r == 1 ? eb : 1.0) / (1 + ea + eb);
        };

        const NumberCsv f = readNumberCsv((plots() / "fitplot.csv").string());
        std::vector<std::string> header;
        for (size_t r = 0; r < 3; ++r) {
            header.push_back(c.labels[r]);
            if (r == 0) header.push_back("x");
            header.push_back("Pred(" + c.responses[r] + ")");
            for (size_t k = 1; k <= c.components; ++k) header.push_back("Pred_" + std::to_string(k) + "(" + c.responses[r] + ")");
        }
        ASSERT_EQ(f.header, header);
        const NumberCsv data = readNumberCsv(c.path);
        const std::vector<double>& x = f["x"];
        size_t gridRows = 0;
        while (gridRows < x.size() && std::isfinite(f["Pred(" + c.responses[0] + ")"][gridRows])) ++gridRows;
        ASSERT_EQ(gridRows, 201u);
        ASSERT_EQ(x.size(), gridRows + data["x"].size());
        for (size_t i = 0; i < gridRows; ++i) {
            for (size_t r = 0; r < 3; ++r) {
                double mixture = 0;
                for (size_t k = 0; k < c.components; ++k) {
                    const double m = share(k, r, x[i]);
                    EXPECT_NEAR(f["Pred_" + std::to_string(k + 1) + "(" + c.responses[r] + ")"][i], m, 1e-8) << x[i];
                    mixture += prob[k] * m;
                }
                EXPECT_NEAR(f["Pred(" + c.responses[r] + ")"][i], mixture, 1e-8) << x[i];
            }
        }
        // Each row's level, the text before its first comma, as its response is named.
        std::vector<std::string> levelOf;
        {
            std::ifstream in(c.path);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) levelOf.push_back("g=" + line.substr(0, line.find(',')));
        }
        for (size_t i = 0; i < data["x"].size(); ++i) {
            EXPECT_EQ(x[gridRows + i], data["x"][i]) << i;
            for (size_t r = 0; r < 3; ++r) {
                const double expected = c.path == countsPath
                                            ? data[c.responses[r]][i] / (data["a"][i] + data["b"][i] + data["c"][i])
                                            : (levelOf[i] == c.responses[r] ? 1.0 : 0.0);
                EXPECT_DOUBLE_EQ(f[c.labels[r]][gridRows + i], expected) << i << " " << c.responses[r];
            }
        }

        // The picture: three panels one below the other, each with its mixture line at
        // the middle of the range where its own chart puts it.
        Picture picture;
        RENDER_SVG_OR_SKIP((plots() / "fitplot.svg").string(), picture);
        EXPECT_EQ(picture.width, 720);
        ASSERT_EQ(picture.height, 3 * 480);
        const std::string svg = commandtest::readFile((plots() / "fitplot.svg").string());
        for (size_t r = 0; r < 3; ++r) {
            SCOPED_TRACE(c.responses[r]);
            EXPECT_NE(svg.find(">Fit of " + c.labels[r] + " on x</text>"), std::string::npos);
            cli::FitPlotCurves curves;
            // The panel's chart as the command draws it, from the CSV's columns of the response.
            curves.table.columns = {c.labels[r], "x", "Pred"};
            for (size_t k = 1; k <= c.components; ++k) curves.table.columns.push_back("Pred_" + std::to_string(k));
            for (size_t i = 0; i < gridRows; ++i) {
                std::vector<mh::TableCell> row{{}, {mh::TableCell::Kind::Number, x[i], ""}};
                for (size_t j = 2; j < curves.table.columns.size(); ++j)
                    row.push_back({mh::TableCell::Kind::Number, f[curves.table.columns[j] + "(" + c.responses[r] + ")"][i], ""});
                curves.table.rows.push_back(row);
            }
            curves.observedX.assign(x.begin() + static_cast<std::ptrdiff_t>(gridRows), x.end());
            const std::vector<double>& observed = f[c.labels[r]];
            curves.observedY.assign(observed.begin() + static_cast<std::ptrdiff_t>(gridRows), observed.end());
            const cli::ChartFrame frame = cli::chartFrame(cli::fitPlotChart(curves));
            // Near the middle of the range, in a column where no component's dash covers it.
            const auto mixtureAt = [&](double at) {
                double mean = 0;
                for (size_t k = 0; k < c.components; ++k) mean += prob[k] * share(k, r, at);
                return mean;
            };
            const int middle = static_cast<int>(std::lround(frame.pixelX((x.front() + x[gridRows - 1]) / 2)));
            int seen = 0;
            for (int column = middle - 10; column <= middle + 10; ++column) {
                std::vector<int> rows;
                for (int y : picture.rowsOf(column, parseColour(cli::kChartColours[0])))
                    if (y >= static_cast<int>(480 * r) && y < static_cast<int>(480 * (r + 1))) rows.push_back(y);
                if (rows.empty()) continue;
                ++seen;
                const double at = frame.x.first + (column - frame.left) / (frame.right - frame.left) * (frame.x.last - frame.x.first);
                EXPECT_NEAR((rows.front() + rows.back()) / 2.0, 480.0 * static_cast<double>(r) + frame.pixelY(mixtureAt(at)), 3.0)
                    << column;
            }
            EXPECT_GE(seen, 2);  // a dash of an only component covers the rest
        }
    }
}

// A zero-inflated Poisson regression (a point mass at 0 beside a Poisson regression on
// x) is a count: density.csv holds its mass function at every integer from 0 to the
// largest count, against the probabilities of the printed estimates averaged over the
// observations, pi_1 Pois(v; exp(a + b x_i)) + pi_2 [v = 0], on the scale of its
// histogram (a bar per integer, in percent, so the values are percents): the fitted
// probabilities themselves, which over the data's range sum to less than 100 by the tail
// beyond it; both components have their column of values and an entry in the picture's
// legend.
TEST_F(PlotsCommand, CountsWithAPointMassGetTheirMassFunction)
{
    const json tables = fit("zipcounts.csv", {"--formula", "count ~ x", "--dist", "poisson", "--point-mass", "0"});
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_TRUE(estimates && mixing);
    const std::vector<double> e = column(*estimates, "Estimate");  // the Poisson's intercept and slope
    const std::vector<double> prob = column(*mixing, "Prob");      // the Poisson's, the point mass's
    ASSERT_EQ(e.size(), 2u);
    ASSERT_EQ(prob.size(), 2u);
    const NumberCsv counts = readNumberCsv(data("zipcounts.csv"));
    const std::vector<double>&x = counts["x"], &y = counts["count"];
    ASSERT_FALSE(y.empty());
    const int largest = static_cast<int>(*std::max_element(y.begin(), y.end()));
    std::vector<double> poisson(static_cast<size_t>(largest) + 1, 0.0);
    for (size_t v = 0; v < poisson.size(); ++v) {
        for (double at : x) {
            const double mean = std::exp(e[0] + e[1] * at);
            poisson[v] += prob[0] * std::exp(static_cast<double>(v) * std::log(mean) - mean - std::lgamma(v + 1.0));
        }
        poisson[v] /= static_cast<double>(x.size());
    }
    double total = prob[1];
    for (double p : poisson) total += p;
    ASSERT_LT(total, 1.0 - 1e-6);

    const NumberCsv d = readNumberCsv((plots() / "density.csv").string());
    ASSERT_EQ(d.header, (std::vector<std::string>{"count", "Mixture", "Component 1", "Component 2"}));
    ASSERT_EQ(d["count"].size(), poisson.size());
    for (size_t v = 0; v < poisson.size(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(d["count"][v], static_cast<double>(v));
        const double mass = v == 0 ? prob[1] : 0.0;
        EXPECT_NEAR(d["Component 1"][v], 100 * poisson[v], 1e-9 * 100 * poisson[v]);
        EXPECT_NEAR(d["Component 2"][v], 100 * mass, 1e-12 * 100 * mass);
        EXPECT_NEAR(d["Mixture"][v], 100 * (poisson[v] + mass), 1e-9 * 100 * (poisson[v] + mass));
    }
    // A bar per integer, each the percent of the counts at it.
    const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
    ASSERT_EQ(h["Midpoint"].size(), poisson.size());
    for (size_t v = 0; v < poisson.size(); ++v) {
        EXPECT_EQ(h["Lower"][v], static_cast<double>(v) - 0.5);
        EXPECT_EQ(h["Upper"][v], static_cast<double>(v) + 0.5);
        const double at = static_cast<double>(std::count(y.begin(), y.end(), static_cast<double>(v)));
        EXPECT_NEAR(h["Percent"][v], 100 * at / static_cast<double>(y.size()), 1e-9) << v;
    }
    const std::string svg = commandtest::readFile((plots() / "density.svg").string());
    EXPECT_NE(svg.find(">Component 1: Poisson"), std::string::npos);
    EXPECT_NE(svg.find(">Component 2: "), std::string::npos);
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);  // points at the integers, no curve over them
    Picture picture;
    RENDER_SVG_OR_SKIP((plots() / "density.svg").string(), picture);
    EXPECT_EQ(picture.width, 720);
}

// Rows the fit leaves out (a weight of 0, negative or missing) are no data points of the
// fit plot: its observations are those the fit used, in their order, as the histogram
// counts them.
TEST_F(PlotsCommand, TheFitPlotDrawsTheRowsTheFitUsed)
{
    const std::string path = (dir_ / "weighted.csv").string();
    std::vector<std::array<double, 2>> used;
    {
        std::ofstream out(path);
        out << "y,x,w\n";
        for (int i = 0; i < 60; ++i) {
            const double x = 0.1 * i, y = 1 + 2 * x + std::sin(1.7 * i);
            const int kind = i % 10;
            const std::string w = kind == 3 ? "0" : kind == 6 ? "-1" : kind == 8 ? "" : "1.5";
            out << y << "," << x << "," << w << "\n";
            if (kind != 3 && kind != 6 && kind != 8) used.push_back({y, x});
        }
    }
    fit(path, {"--formula", "y ~ x", "--weight", "w", "--components", "1"});
    const NumberCsv written = readNumberCsv(path);
    const NumberCsv f = readNumberCsv((plots() / "fitplot.csv").string());
    size_t gridRows = 0;
    while (gridRows < f["Pred"].size() && std::isfinite(f["Pred"][gridRows])) ++gridRows;
    ASSERT_EQ(f["Pred"].size(), gridRows + used.size());
    for (size_t i = 0; i < used.size(); ++i) {
        // As the data file writes them.
        const auto row = static_cast<size_t>(i / 7 * 10 + std::array<int, 7>{0, 1, 2, 4, 5, 7, 9}[i % 7]);
        EXPECT_EQ(f["y"][gridRows + i], written["y"][row]) << i;
        EXPECT_EQ(f["x"][gridRows + i], written["x"][row]) << i;
    }
    const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
    double percent = 0;
    for (double p : h["Percent"]) percent += p;
    EXPECT_NEAR(percent, 100, 1e-9);
    EXPECT_NE(commandtest::readFile((plots() / "fitplot.svg").string()).find(">Observed</text>"), std::string::npos);
}

// Rows the fit leaves out stretch no picture: an outlying response of weight 0, a row
// whose covariate is missing, a regressor value far out with weight 0, a count outside
// the Poisson's support. The histogram's bars cover the responses of the rows used and
// reach at most a bin beyond them, each bar holding its share of those rows alone; the
// density's grid runs from the smallest to the largest used response (a count's, every
// integer between them), and the fit plot's regressor grid over the used rows' values.
// Each is worked out here from the data file and the weights it gives.
TEST_F(PlotsCommand, RowsTheFitLeftOutStretchNoRange)
{
    const std::string path = (dir_ / "outliers.csv").string();
    {
        std::ofstream out(path);
        out << "y,x,c,w\n";
        for (int i = 0; i < 120; ++i) {
            const double x = 0.04 * i;
            out << 1 + 2 * x + std::sin(1.3 * i) << "," << x << "," << (i * 7) % 11 << ",1\n";
        }
        out << "100,2,500,0\n";  // weight 0: the response, the count
        out << "-60,,3,1\n";     // no covariate
        out << "3,40,4,0\n";     // weight 0: the regressor
        out << "2,1,-3,1\n";     // a count outside the Poisson's support
    }
    const NumberCsv file = readNumberCsv(path);
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string response;
        bool count;
    } cases[] = {
        {"a normal regression", {"--formula", "y ~ x", "--weight", "w", "--components", "1"}, "y", false},
        {"a Poisson count", {"--formula", "c ~ 1", "--dist", "poisson", "--weight", "w", "--components", "1"}, "c",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fit(path, c.arguments);
        // The rows the fit uses: a positive weight, the covariate of a regression, a
        // count of 0 or more.
        std::vector<double> used, usedX;
        for (size_t i = 0; i < file["w"].size(); ++i) {
            const double y = file[c.response][i];
            if (!(file["w"][i] > 0) || (!c.count && std::isnan(file["x"][i])) || (c.count && y < 0)) continue;
            used.push_back(y);
            usedX.push_back(file["x"][i]);
        }
        ASSERT_EQ(used.size(), 121u);
        const double smallest = *std::min_element(used.begin(), used.end());
        const double largest = *std::max_element(used.begin(), used.end());

        const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
        const std::vector<double>&lower = h["Lower"], &upper = h["Upper"], &percent = h["Percent"];
        ASSERT_GE(lower.size(), 2u);
        const double width = upper[0] - lower[0];
        if (c.count) {
            EXPECT_EQ(width, 1.0);
        }
        EXPECT_LE(lower.front(), smallest);
        EXPECT_GT(lower.front(), smallest - width);
        EXPECT_GE(upper.back(), largest);
        EXPECT_LT(upper.back(), largest + width);
        for (size_t b = 0; b < lower.size(); ++b) {
            const bool last = b + 1 == lower.size();
            const double in = static_cast<double>(std::count_if(used.begin(), used.end(), [&](double y) {
                return y >= lower[b] && (y < upper[b] || (last && y <= upper[b]));
            }));
            EXPECT_NEAR(percent[b], 100 * in / static_cast<double>(used.size()), 1e-9) << "bin " << b;
        }

        const NumberCsv d = readNumberCsv((plots() / "density.csv").string());
        const std::vector<double>& grid = d[c.response];
        ASSERT_FALSE(grid.empty());
        EXPECT_EQ(grid.front(), smallest);
        EXPECT_EQ(grid.back(), largest);
        if (c.count) {
            EXPECT_EQ(grid.size(), static_cast<size_t>(largest - smallest) + 1);
            continue;
        }
        EXPECT_EQ(grid.size(), 201u);

        const NumberCsv f = readNumberCsv((plots() / "fitplot.csv").string());
        size_t gridRows = 0;
        while (gridRows < f["Pred"].size() && std::isfinite(f["Pred"][gridRows])) ++gridRows;
        ASSERT_GE(gridRows, 3u);
        EXPECT_EQ(f["x"].front(), *std::min_element(usedX.begin(), usedX.end()));
        EXPECT_EQ(f["x"][gridRows - 1], *std::max_element(usedX.begin(), usedX.end()));
        EXPECT_EQ(f["x"].size(), gridRows + used.size());  // a point per row used
    }
}

// A count whose used responses are all one integer gets its one bar (100 percent, the
// integer at its middle) and its fitted probability there, Pois(4; 4) in percent for the
// fitted mean 4 (the weighted mean of the rows used), which no Poisson can raise to the
// bar: no warning, no note.
TEST_F(PlotsCommand, ACountOfOneIntegerGetsItsBarAndItsFittedProbability)
{
    const std::string path = write("same.csv", "y,w\n4,1\n4,1\n4,2\n4,1\n9,0\n4,1\n");
    const commandtest::CommandRun run = commandtest::runVarnix(
        {"fit", path, "--formula", "y ~ 1", "--dist", "poisson", "--weight", "w", "--plots", plots().string(), "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
    const NumberCsv h = readNumberCsv((plots() / "histogram.csv").string());
    ASSERT_EQ(h["Midpoint"].size(), 1u);
    EXPECT_EQ(h["Lower"][0], 3.5);
    EXPECT_EQ(h["Upper"][0], 4.5);
    EXPECT_NEAR(h["Percent"][0], 100.0, 1e-9);
    const NumberCsv d = readNumberCsv((plots() / "density.csv").string());
    ASSERT_EQ(d["y"].size(), 1u);
    EXPECT_EQ(d["y"][0], 4.0);
    EXPECT_NEAR(d["Mixture"][0], 100 * boost::math::pdf(boost::math::poisson_distribution<double>(4.0), 4.0), 1e-4);
}

// A t of one degree of freedom (the Cauchy distribution) has no mean: the fit plot
// leaves out its mean curves and their legend entries, and says so on standard error.
TEST_F(PlotsCommand, CurvesThatCannotBeFormedAreLeftOutAndNamed)
{
    const commandtest::CommandRun run =
        commandtest::runVarnix({"fit", data("faithful.csv"), "--formula", "waiting ~ eruptions", "--dist", "t", "--df",
                                "1", "--components", "2", "--plots", plots().string(), "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("NOTE: fitplot.svg leaves out \"Mixture mean\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NOTE: fitplot.svg leaves out \"Component 2 mean"), std::string::npos) << run.err;
    const std::string svg = commandtest::readFile((plots() / "fitplot.svg").string());
    EXPECT_NE(svg.find(">Observed</text>"), std::string::npos);
    EXPECT_EQ(svg.find("mean"), std::string::npos);
    EXPECT_EQ(svg.find("<polyline"), std::string::npos);
}

TEST_F(PlotsCommand, AnInputFileIsNoPlotFolder)
{
    const std::string data = (dir_ / "y.csv").string();
    std::ofstream(data) << "y\n1\n2\n3\n10\n11\n12\n";
    const commandtest::CommandRun run =
        commandtest::runVarnix({"fit", data, "--formula", "y ~ 1", "--plots", data, "--quiet"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--plots"), std::string::npos) << run.err;
    EXPECT_EQ(commandtest::readFile(data), "y\n1\n2\n3\n10\n11\n12\n");
}

}  // namespace
