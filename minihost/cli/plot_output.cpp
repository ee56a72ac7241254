// The plot files of `varnix fit --plots`: the CSV tables and the two charts.
#include "minihost/cli/plot_output.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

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
        chart.curves.push_back({"Mixture", d.grid, d.mixture, kChartColours[0], 2.5, false});
        for (size_t j = 0; j < d.components.size(); ++j) {
            if (d.components[j].empty()) continue;
            chart.curves.push_back({componentName(j, "", d.labels), d.grid, d.components[j], componentColour(j), 2, true});
        }
    }
    return chart;
}

Chart fitPlotChart(const FitPlotCurves& fitPlot)
{
    const CollectedTable& t = fitPlot.table;
    Chart chart;
    const std::string response = !t.columns.empty() ? t.columns[0] : "response";
    const std::string regressor = t.columns.size() > 1 ? t.columns[1] : "regressor";
    chart.title = "Fit of " + response + " on " + regressor;
    chart.xTitle = regressor;
    chart.yTitle = response;
    if (!fitPlot.observedX.empty())
        chart.points.push_back({"Observed", fitPlot.observedX, fitPlot.observedY, "#555555", 2.5});
    if (t.columns.size() < 3) return chart;
    const std::vector<double> x = tableColumn(t, 1);
    chart.curves.push_back({"Mixture mean", x, tableColumn(t, 2), kChartColours[0], 2.5, false});
    // Columns 4 on are the components' means.
    for (size_t j = 0; j + 3 < t.columns.size(); ++j)
        chart.curves.push_back(
            {componentName(j, " mean", fitPlot.componentLabels), x, tableColumn(t, j + 3), componentColour(j), 2, true});
    return chart;
}

bool writePlots(const PlotData& plots, const std::string& directory, const InputFiles& inputs, std::string& error)
{
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        error = "--plots '" + directory + "': cannot create the folder: " + ec.message();
        return false;
    }
    const auto path = [&](const char* file) { return (std::filesystem::path(directory) / file).string(); };
    if (plots.histogram && !writeFile(path(kHistogramCsv), histogramCsv(*plots.histogram), inputs, error))
        return false;
    if (plots.density && !writeFile(path(kDensityCsv), densityCsv(plots.response, *plots.density), inputs, error))
        return false;
    if ((plots.histogram || plots.density) && !writeFile(path(kDensitySvg), chartSvg(densityChart(plots)), inputs, error))
        return false;
    if (plots.fitPlot) {
        if (!writeFile(path(kFitPlotCsv), tableCsv(plots.fitPlot->table), inputs, error)) return false;
        if (!writeFile(path(kFitPlotSvg), chartSvg(fitPlotChart(*plots.fitPlot)), inputs, error)) return false;
    }
    return true;
}

bool plotFolderOwns(std::string_view fileName)
{
    return std::find(std::begin(kPlotFiles), std::end(kPlotFiles), fileName) != std::end(kPlotFiles);
}

}  // namespace cli
