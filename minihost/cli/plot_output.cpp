// The plot files of `varnix fit --plots`: the CSV tables and the two charts.
#include "minihost/cli/plot_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

// The fit plot's table: the engine's grid rows, then a row per data point drawn with its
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

std::string withThousands(size_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The seed of the sample of data points a picture draws: the same picture every run.
constexpr uint64_t kPointSampleSeed = 20261217;

// The next word of splitmix64 from its state.
uint64_t nextWord(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A place in [0, n) from a random word: its product with n, the high word.
size_t placeBelow(uint64_t word, size_t n)
{
    return static_cast<size_t>((static_cast<unsigned __int128>(word) * n) >> 64);
}

// The points as drawn: the data points the plot holds, the legend saying how many they
// are drawn from when they are a sample.
ChartPoints drawnPoints(const FitPlotCurves& f)
{
    ChartPoints points{"Observed", f.observedX, f.observedY, "#555555", 2.5};
    const size_t n = std::min(points.x.size(), points.y.size());
    points.x.resize(n);
    points.y.resize(n);
    if (f.observed > n)
        points.label += " (random " + withThousands(n) + " of " + withThousands(f.observed) + ")";
    return points;
}

// The points, unless none of them is a number: then their name goes to leftOut.
void addPoints(Chart& chart, ChartPoints points)
{
    if (anyNumber(points.y)) chart.points.push_back(std::move(points));
    else chart.leftOut.push_back(points.label);
}

std::vector<double> tableColumn(const CollectedTable& t, size_t column)
{
    std::vector<double> values;
    for (const std::vector<mh::TableCell>& row : t.rows)
        values.push_back(column < row.size() ? cellNumber(row[column]) : std::nan(""));
    return values;
}

}  // namespace

double cellNumber(const mh::TableCell& cell)
{
    return cell.kind == mh::TableCell::Kind::Number ? cell.number : std::nan("");
}

std::string histogramCsv(const HistogramBins& histogram) { return tableCsv(histogramTable(histogram)); }

std::string densityCsv(const std::string& response, const DensityCurves& density)
{
    return tableCsv(densityTable(response, density));
}

std::string fitPlotCsv(const std::vector<FitPlotCurves>& fitPlots) { return tableCsv(fitPlotTable(fitPlots)); }

PointSample::PointSample(size_t width) : width_(std::max<size_t>(width, 1)), random_(kPointSampleSeed) {}

void PointSample::offer(const double* row)
{
    size_t slot = order_.size();
    if (offered_ >= kMostDrawnPoints) {
        slot = placeBelow(nextWord(random_), offered_ + 1);
        if (slot >= kMostDrawnPoints) {
            ++offered_;
            return;
        }
    } else {
        order_.push_back(0);
        values_.resize(values_.size() + width_);
    }
    order_[slot] = offered_++;
    std::copy_n(row, width_, values_.begin() + static_cast<std::ptrdiff_t>(slot * width_));
}

std::vector<double> PointSample::column(size_t j) const
{
    std::vector<size_t> slots(order_.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    std::sort(slots.begin(), slots.end(), [this](size_t a, size_t b) { return order_[a] < order_[b]; });
    std::vector<double> values;
    values.reserve(slots.size());
    for (const size_t slot : slots) values.push_back(j < width_ ? values_[slot * width_ + j] : std::nan(""));
    return values;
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
        // A marginal density says so in the title, which has the room.
        if (d.marginal) chart.title += " (marginal over the observed covariates)";
        const std::string mixture = d.marginal ? "Mixture, marginal" : "Mixture";
        // A count's probabilities are points at its integers, the mixture's the larger
        // discs, each component's drawn over them where it has any (a point mass has one
        // integer).
        if (d.massFunction) {
            addPoints(chart, {mixture, d.grid, d.mixture, kChartColours[0], 4.5});
            for (size_t j = 0; j < d.components.size(); ++j) {
                if (d.components[j].empty()) continue;
                std::vector<double> y = d.components[j];
                std::replace(y.begin(), y.end(), 0.0, std::nan(""));
                addPoints(chart, {componentName(j, "", d.labels), d.grid, std::move(y), componentColour(j), 2.5});
            }
            return chart;
        }
        addCurve(chart, {mixture, d.grid, d.mixture, kChartColours[0], 2.5, false});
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
    ChartPoints points = drawnPoints(fitPlot);
    if (!points.x.empty()) chart.points.push_back(std::move(points));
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
    for (const std::string& note : plots.notes) std::fprintf(stderr, "NOTE: %s\n", note.c_str());
    return true;
}

bool plotFolderWrites(std::string_view fileName)
{
    return std::find(std::begin(kPlotFiles), std::end(kPlotFiles), fileName) != std::end(kPlotFiles);
}

std::vector<std::string> plotsEveryFitWrites() { return {kDensitySvg}; }

}  // namespace cli
