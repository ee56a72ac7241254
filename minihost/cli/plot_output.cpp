// The plot files of `varnix fit --plots`: the CSV tables and the two charts.
#include "minihost/cli/plot_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace cli {
namespace {

// The colours of the pictures: the mixture in the palette's first colour, component j
// in the colour after it, the data in grey.
const char* componentColour(size_t j) { return kChartColours[1 + j % (std::size(kChartColours) - 1)]; }

constexpr const char* kHistogramCsv = "histogram.csv";
constexpr const char* kDensityCsv = "density.csv";
constexpr const char* kDensitySvg = "density.svg";
constexpr const char* kFitPlotCsv = "fitplot.csv";
constexpr const char* kFitPlotSvg = "fitplot.svg";
constexpr std::string_view kPlotFiles[] = {kHistogramCsv, kDensityCsv, kDensitySvg, kFitPlotCsv, kFitPlotSvg};

mh::TableCell numberCell(double value)
{
    mh::TableCell cell;
    if (std::isnan(value)) return cell;  // missing
    cell.kind = mh::TableCell::Kind::Number;
    cell.number = value;
    return cell;
}

double cellNumber(const mh::TableCell& cell)
{
    return cell.kind == mh::TableCell::Kind::Number ? cell.number : std::nan("");
}

std::string componentName(size_t j, const std::string& what, const std::vector<std::string>& labels)
{
    std::string name = "Component " + std::to_string(j + 1) + what;
    if (j < labels.size() && !labels[j].empty()) name += ": " + labels[j];
    return name;
}

CollectedTable histogramTable(const HistogramBins& h)
{
    CollectedTable t;
    t.name = "Histogram";
    t.columns = {"Lower", "Upper", "Midpoint", "Percent"};
    for (size_t i = 0; i < h.percents.size(); ++i) {
        const double lower = h.start + static_cast<double>(i) * h.binWidth;
        const double upper = h.start + static_cast<double>(i + 1) * h.binWidth;
        t.rows.push_back({numberCell(lower), numberCell(upper), numberCell((lower + upper) / 2),
                          numberCell(h.percents[i])});
    }
    return t;
}

CollectedTable densityTable(const std::string& response, const DensityCurves& d)
{
    CollectedTable t;
    t.name = "Density";
    t.columns = {response, "Mixture"};
    for (size_t j = 0; j < d.components.size(); ++j) t.columns.push_back("Component " + std::to_string(j + 1));
    for (size_t i = 0; i < d.grid.size(); ++i) {
        std::vector<mh::TableCell> row{numberCell(d.grid[i]), numberCell(i < d.mixture.size() ? d.mixture[i] : NAN)};
        for (const std::vector<double>& curve : d.components) row.push_back(numberCell(i < curve.size() ? curve[i] : NAN));
        t.rows.push_back(std::move(row));
    }
    return t;
}

// The columns that response r of the fit plot brings to its table: its response, the
// regressor (the first response only) and its predictions (columns 2 on of its table).
std::vector<size_t> fitPlotColumns(const CollectedTable& table, size_t r)
{
    std::vector<size_t> columns;
    for (size_t c = 0; c < table.columns.size(); ++c)
        if (c != 1 || r == 0) columns.push_back(c);
    return columns;
}

// The fit plot's table: the engine's grid rows, then a row per observation with its
// response (on the predictions' scale) and regressor, the predictions empty. Several
// responses stand side by side, each prediction column named with its response.
CollectedTable fitPlotTable(const std::vector<FitPlotCurves>& plots)
{
    CollectedTable t;
    if (plots.empty()) return t;
    t.name = plots.front().table.name;
    t.title = plots.front().table.title;
    const bool several = plots.size() > 1;
    size_t gridRows = 0, observations = 0;
    for (size_t r = 0; r < plots.size(); ++r) {
        const FitPlotCurves& f = plots[r];
        const std::string response = f.table.columns.empty() ? std::string() : f.table.columns[0];
        for (const size_t c : fitPlotColumns(f.table, r)) {
            std::string name = f.table.columns[c];
            if (c == 0 && !f.responseLabel.empty()) name = f.responseLabel;
            else if (c >= 2 && several) name += "(" + response + ")";
            t.columns.push_back(std::move(name));
        }
        gridRows = std::max(gridRows, f.table.rows.size());
        observations = std::max(observations, std::min(f.observedX.size(), f.observedY.size()));
    }
    if (t.columns.size() < 2) return t;
    for (size_t i = 0; i < gridRows; ++i) {
        std::vector<mh::TableCell> row;
        for (size_t r = 0; r < plots.size(); ++r) {
            const CollectedTable& own = plots[r].table;
            for (const size_t c : fitPlotColumns(own, r))
                row.push_back(i < own.rows.size() && c < own.rows[i].size() ? own.rows[i][c] : mh::TableCell{});
        }
        t.rows.push_back(std::move(row));
    }
    for (size_t i = 0; i < observations; ++i) {
        std::vector<mh::TableCell> row;
        for (size_t r = 0; r < plots.size(); ++r) {
            const FitPlotCurves& f = plots[r];
            const bool observed = i < std::min(f.observedX.size(), f.observedY.size());
            for (const size_t c : fitPlotColumns(f.table, r)) {
                if (c == 0 && observed) row.push_back(numberCell(f.observedY[i]));
                else if (c == 1 && observed) row.push_back(numberCell(f.observedX[i]));
                else row.emplace_back();
            }
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

bool anyNumber(const std::vector<double>& values)
{
    return std::any_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The curve, unless none of its values is a number: then its name goes to leftOut.
void addCurve(Chart& chart, ChartCurve curve)
{
    if (anyNumber(curve.y)) chart.curves.push_back(std::move(curve));
    else chart.leftOut.push_back(curve.label);
}

// The seed of the sample of data points a picture draws: the same picture every run.
constexpr uint64_t kPointSampleSeed = 20261217;

// The points (x[i], y[i]) as drawn: all of them up to kMostDrawnPoints, else a seeded
// random sample of that many, in their order.
void samplePoints(const std::vector<double>& x, const std::vector<double>& y, ChartPoints& points)
{
    const size_t n = std::min(x.size(), y.size());
    if (n <= kMostDrawnPoints) {
        points.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
        points.y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
        return;
    }
    // Selection sampling: each point is kept with the chance of the places still open
    // among the points still to come, which keeps exactly kMostDrawnPoints of them.
    std::mt19937_64 random(kPointSampleSeed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    size_t wanted = kMostDrawnPoints;
    for (size_t i = 0; i < n && wanted > 0; ++i) {
        if (uniform(random) * static_cast<double>(n - i) >= static_cast<double>(wanted)) continue;
        points.x.push_back(x[i]);
        points.y.push_back(y[i]);
        --wanted;
    }
}

std::string withThousands(size_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::vector<double> tableColumn(const CollectedTable& t, size_t column)
{
    std::vector<double> values;
    for (const std::vector<mh::TableCell>& row : t.rows)
        values.push_back(column < row.size() ? cellNumber(row[column]) : std::nan(""));
    return values;
}

}  // namespace

std::string histogramCsv(const HistogramBins& histogram) { return tableCsv(histogramTable(histogram)); }

std::string densityCsv(const std::string& response, const DensityCurves& density)
{
    return tableCsv(densityTable(response, density));
}

std::string fitPlotCsv(const std::vector<FitPlotCurves>& fitPlots) { return tableCsv(fitPlotTable(fitPlots)); }

Chart densityChart(const PlotData& plots)
{
    Chart chart;
    chart.title = "Distribution of " + plots.response;
    chart.xTitle = plots.response;
    chart.yTitle = plots.histogram ? "Percent" : "Density";
    chart.yFromZero = true;
    if (plots.histogram) {
        const HistogramBins& h = *plots.histogram;
        ChartBars bars;
        bars.label = "Observed";
        for (size_t i = 0; i <= h.percents.size(); ++i) bars.edges.push_back(h.start + static_cast<double>(i) * h.binWidth);
        bars.heights = h.percents;
        chart.bars.push_back(std::move(bars));
    }
    if (plots.density) {
        const DensityCurves& d = *plots.density;
        // The mixture first: where a component makes up the whole mixture its dashes lie
        // on the mixture's line rather than under it.
        // A marginal density says so in the title, which has the room.
        if (d.marginal) chart.title += " (marginal over the observed covariates)";
        addCurve(chart, {d.marginal ? "Mixture, marginal" : "Mixture", d.grid, d.mixture, kChartColours[0], 2.5, false});
        for (size_t j = 0; j < d.components.size(); ++j) {
            if (d.components[j].empty()) continue;
            addCurve(chart, {componentName(j, "", d.labels), d.grid, d.components[j], componentColour(j), 2, true});
        }
    }
    return chart;
}

Chart fitPlotChart(const FitPlotCurves& fitPlot)
{
    const CollectedTable& t = fitPlot.table;
    Chart chart;
    const std::string response = !fitPlot.responseLabel.empty() ? fitPlot.responseLabel
                                 : !t.columns.empty()             ? t.columns[0]
                                                                  : "response";
    const std::string regressor = t.columns.size() > 1 ? t.columns[1] : "regressor";
    chart.title = "Fit of " + response + " on " + regressor;
    chart.xTitle = regressor;
    chart.yTitle = fitPlot.responseScale.empty() ? response : response + " (" + fitPlot.responseScale + ")";
    const size_t observed = std::min(fitPlot.observedX.size(), fitPlot.observedY.size());
    if (observed > 0) {
        ChartPoints points{"Observed", {}, {}, "#555555", 2.5};
        samplePoints(fitPlot.observedX, fitPlot.observedY, points);
        if (points.x.size() < observed)
            points.label += " (random " + withThousands(points.x.size()) + " of " + withThousands(observed) + ")";
        chart.points.push_back(std::move(points));
    }
    if (t.columns.size() < 3) return chart;
    const std::vector<double> x = tableColumn(t, 1);
    addCurve(chart, {"Mixture mean", x, tableColumn(t, 2), kChartColours[0], 2.5, false});
    // Columns 4 on are the components' means.
    for (size_t j = 0; j + 3 < t.columns.size(); ++j)
        addCurve(chart,
                 {componentName(j, " mean", fitPlot.componentLabels), x, tableColumn(t, j + 3), componentColour(j), 2, true});
    return chart;
}

bool writePlots(const PlotData& plots, OutputFolder& folder, std::string& error)
{
    if (plots.histogram && !folder.write(kHistogramCsv, histogramCsv(*plots.histogram), error)) return false;
    if (plots.density && !folder.write(kDensityCsv, densityCsv(plots.response, *plots.density), error)) return false;
    // A curve left out of a picture is said so, once per picture written, with the
    // panel's title where the picture has several.
    const auto noteLeftOut = [](const char* file, const Chart& chart, bool panel) {
        const std::string where = panel ? " in the panel \"" + chart.title + "\"" : "";
        for (const std::string& curve : chart.leftOut)
            std::fprintf(stderr, "NOTE: %s leaves out \"%s\"%s: none of its values can be formed.\n", file,
                         curve.c_str(), where.c_str());
    };
    if (plots.histogram || plots.density) {
        const Chart chart = densityChart(plots);
        if (!folder.write(kDensitySvg, chartSvg(chart), error)) return false;
        noteLeftOut(kDensitySvg, chart, false);
    }
    if (!plots.fitPlots.empty()) {
        if (!folder.write(kFitPlotCsv, fitPlotCsv(plots.fitPlots), error)) return false;
        std::vector<Chart> panels;
        for (const FitPlotCurves& f : plots.fitPlots) panels.push_back(fitPlotChart(f));
        if (!folder.write(kFitPlotSvg, stackedChartsSvg(panels), error)) return false;
        for (const Chart& chart : panels) noteLeftOut(kFitPlotSvg, chart, panels.size() > 1);
    }
    return true;
}

bool plotFolderWrites(std::string_view fileName)
{
    return std::find(std::begin(kPlotFiles), std::end(kPlotFiles), fileName) != std::end(kPlotFiles);
}

}  // namespace cli
