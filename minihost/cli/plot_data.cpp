// What the command asks of the fitted engine for its plots: the density plot, the
// histogram and the fit plot, copied out of the engine's records and table, and the data
// points of the fit plot: the observations the fit used, read from the data source and
// sampled as they are read.
#include <algorithm>
#include <cmath>

#include "host/data_source.h"
#include "host/density_plot.h"
#include "host/fit_plot.h"
#include "host/histogram.h"
#include "host/instance.h"
#include "host/missing.h"
#include "minihost/cli/plot_output.h"
#include "minihost/cli/request.h"

namespace cli {
namespace {

// The density's grid: 201 points, the engine's own default, smooth at 720 units' width.
constexpr int32_t kDensityPoints = 201;

// A count's bins: one per integer from the first to the last value of its mass
// function's grid, when that grid holds every integer between them (or one integer).
bool integerBins(const std::optional<DensityCurves>& density)
{
    if (!density || !density->massFunction || density->grid.empty()) return false;
    return density->grid.size() == 1 || density->grid[1] - density->grid[0] == 1;
}

// The engine's histogram of the request, or null when it has no bins.
const HistogramData* engineHistogram(EngineInstance* instance, const HistogramRequest& request)
{
    const HistogramData* data = instance->ops->histogram(instance, &request);
    if (!data || data->binCount < 1 || !data->binValues || !(data->binWidth > 0) || !std::isfinite(data->start))
        return nullptr;
    return data;
}

// The histogram of the response as percentages of the observations: of a count whose
// mass function takes every integer, a bin centred on each integer of its range (a
// range of one integer, a bin of its own); else the bins the engine lays out by itself
// (a rounded width, about cbrt(2n) of them), centred on the data's smallest value, or,
// where that would put the first bar below 0 under responses of none, starting at 0.
std::optional<HistogramBins> histogramOf(EngineInstance* instance, const std::optional<DensityCurves>& density)
{
    HistogramRequest request{};
    request.lower = request.upper = request.binWidth = MISSING_DOT;
    const bool integers = integerBins(density);
    if (integers) {
        request.lower = density->grid.front();
        // A single integer's range ends inside its bin: the engine lays out no empty range.
        request.upper = density->grid.size() == 1 ? request.lower + 0.5 : density->grid.back();
        request.binWidth = 1;
    }
    request.binCount = 0;
    request.scaling = HIST_SCALE_PERCENT;
    request.alignment = HIST_ALIGN_CENTER;
    request.responseIndex = 0;
    const HistogramData* data = engineHistogram(instance, request);
    if (data && !integers && data->start < 0 && data->lower >= 0) {
        request.lower = 0;
        request.binWidth = data->binWidth;
        request.alignment = HIST_ALIGN_LEFT;
        data = engineHistogram(instance, request);
    }
    if (!data) return std::nullopt;
    HistogramBins bins;
    bins.start = data->start;
    bins.binWidth = data->binWidth;
    bins.rightClosed = data->rightClosed != 0;
    bins.percents.assign(data->binValues, data->binValues + data->binCount);
    return bins;
}

int32_t componentCount(EngineInstance* instance)
{
    int32_t k = 0;
    uint64_t size = sizeof k;
    if (instance->ops->getInfo(instance, INFO_COMPONENTS, &k, &size) != 0) return 0;
    return k;
}

// The mixture's density over the data's range with each component's (a count's mass
// function at its integers), of area 1.
std::optional<DensityCurves> densityOf(EngineInstance* instance)
{
    DensityRequest request{};
    request.valueScale = 1;
    request.lower = request.upper = MISSING_DOT;
    request.points = kDensityPoints;
    request.perComponent = 1;
    request.labels = 1;
    const DensityData* data = instance->ops->densityPlot(instance, &request);
    if (!data || data->points < 1 || !data->gridValues || !data->curveValues) return std::nullopt;
    if (data->points < 2 && !data->massFunction) return std::nullopt;
    DensityCurves d;
    d.marginal = data->marginal != 0;
    d.massFunction = data->massFunction != 0;
    const auto n = static_cast<size_t>(data->points);
    d.grid.assign(data->gridValues, data->gridValues + n);
    d.mixture.assign(data->curveValues, data->curveValues + n);
    const auto k = static_cast<size_t>(std::max(componentCount(instance), 0));
    d.components.resize(data->componentCurves ? k : 0);
    for (size_t j = 0; j < d.components.size(); ++j)
        if (data->curvePoints && data->curvePoints[j] > 0 && data->componentCurves[j])
            d.components[j].assign(data->componentCurves[j], data->componentCurves[j] + n);
    d.labels.resize(k);
    for (size_t j = 0; data->labels && j < k; ++j)
        if (data->labels[j]) d.labels[j] = data->labels[j];
    return d;
}

// The curves on the scale of the bars: their area 100 times the bin width.
void onBarsScale(DensityCurves& d, const HistogramBins& bars)
{
    const double factor = 100 * bars.binWidth;
    for (double& v : d.mixture) v *= factor;
    for (std::vector<double>& curve : d.components)
        for (double& v : curve) v *= factor;
}

VariableInfo* findVariable(DataSource* source, const std::string& name)
{
    return name.empty() ? nullptr : source->ops->findVariable(source, 0, 0, name.c_str());
}

// Which observations the fit used, one byte each in the data source's order: none (and
// a count of 0) when it used every one.
struct ObservationUse {
    const uint8_t* used = nullptr;
    int64_t count = 0;

    explicit ObservationUse(EngineInstance* instance)
    {
        uint64_t size = sizeof count;
        if (instance->ops->getInfo(instance, INFO_OBSERVATION_USE_COUNT, &count, &size) != 0) count = 0;
        size = sizeof used;
        if (count < 1 || instance->ops->getInfo(instance, INFO_OBSERVATION_USE, &used, &size) != 0) used = nullptr;
        if (!used) count = 0;
    }
    bool operator()(int64_t observation) const { return !used || (observation < count && used[observation] != 0); }
};

// The smallest and largest regressor value of the observations the fit used.
struct RegressorRange {
    double lower = INFINITY, upper = -INFINITY;

    void add(double x)
    {
        if (!std::isfinite(x)) return;
        lower = std::min(lower, x);
        upper = std::max(upper, x);
    }
    bool spans() const { return lower < upper; }
};

// The data points of every response on the predictions' scale, of the observations the
// fit used: events per trial, each response's share of the responses' total, or the
// response itself. None for a classification response read by its levels (its values
// are levels, not means) or when the data source does not know a variable; a
// classification response's counted levels (one response per level, named
// response=level) are shares like any others. The points are sampled as the rows are
// read (PointSample): one sample of rows for every response. The range of the used
// rows' regressor values, read on the way, is returned; an empty one when the walk
// was not needed (no points to draw, every row used) or not possible.
RegressorRange readDataPoints(EngineInstance* instance, DataSource* source, const PlotResponse& response,
                              std::vector<FitPlotCurves>& plots)
{
    RegressorRange range;
    const CollectedTable& first = plots.front().table;
    const bool levels = response.categorical && !response.variables.empty();
    const bool drawn = !(levels && plots.size() == 1);
    const ObservationUse use(instance);
    if (!drawn && !use.used) return range;
    std::vector<VariableInfo*> variables{findVariable(source, first.columns[1])};
    const bool perTrial = !response.trials.empty();
    if (perTrial) variables.push_back(findVariable(source, response.trials));
    const size_t firstResponse = variables.size();
    if (drawn)
        for (const FitPlotCurves& f : plots) variables.push_back(findVariable(source, f.table.columns[0]));
    if (std::find(variables.begin(), variables.end(), nullptr) != variables.end()) return range;
    const bool several = plots.size() > 1;
    const auto valueOf = [](const VariableInfo* v) { return engIsMissing(v->value) ? std::nan("") : v->value; };
    // Each row as drawn: the regressor, then each response divided by its trials, the
    // responses' total, or 1.
    PointSample sample(1 + plots.size());
    std::vector<double> row(1 + plots.size());
    if (source->ops->firstObservation(source) != 0) return range;
    for (int64_t observation = 0; source->ops->nextObservation(source); ++observation) {
        if (!use(observation)) continue;
        row[0] = valueOf(variables[0]);
        range.add(row[0]);
        if (!drawn) continue;
        double denominator = 1;
        if (perTrial) {
            denominator = valueOf(variables[1]);
        } else if (several) {
            denominator = 0;
            for (size_t j = firstResponse; j < variables.size(); ++j) denominator += valueOf(variables[j]);
        }
        for (size_t r = 0; r < plots.size(); ++r)
            row[1 + r] = denominator > 0 ? valueOf(variables[firstResponse + r]) / denominator : std::nan("");
        sample.offer(row.data());
    }
    if (!drawn) return range;
    const std::vector<double> x = sample.column(0);
    for (size_t r = 0; r < plots.size(); ++r) {
        FitPlotCurves& f = plots[r];
        const std::string& name = f.table.columns[0];
        if (perTrial) {
            f.responseLabel = name + "/" + response.trials;
            f.responseScale = "per trial";
        } else if (levels) {
            f.responseScale = "share";
        } else if (several) {
            f.responseLabel = name + "/total";
            f.responseScale = "share of the responses' total";
        }
        f.observedX = x;
        f.observedY = sample.column(1 + r);
        f.observed = sample.offered();
    }
    return range;
}

// The FitPlot table of response r as the engine makes it over [lower, upper] (missing:
// the regressor's extremes in the data source), or nothing.
std::optional<FitPlotCurves> engineFitPlot(EngineInstance* instance, int32_t r, double lower, double upper)
{
    FitPlotRequest request{};
    request.lower = lower;
    request.upper = upper;
    request.componentCurves = 1;
    request.observedResponses = 0;  // the data points come with their own regressor values below
    request.responseIndex = r;
    Table* table = instance->ops->fitPlot(instance, &request);
    if (!table) return std::nullopt;
    FitPlotCurves f;
    f.table.name = mh::narrow(mh::tableName(table));
    f.table.title = mh::narrow(mh::tableTitle(table));
    f.table.columns = mh::tableColumnNames(table);
    f.table.rows = mh::tableValues(table);
    if (f.table.columns.size() < 3) return std::nullopt;
    // A component column's header is its label when it has one.
    const std::vector<std::string> headers = mh::tableHeaders(table);
    for (size_t c = 3; c < f.table.columns.size(); ++c)
        f.componentLabels.push_back(c < headers.size() && headers[c] != f.table.columns[c] ? headers[c] : "");
    return f;
}

// The engine's FitPlot table of every response it has, over [lower, upper].
std::vector<FitPlotCurves> engineFitPlots(EngineInstance* instance, double lower, double upper)
{
    std::vector<FitPlotCurves> plots;
    for (int32_t r = 0;; ++r) {
        std::optional<FitPlotCurves> f = engineFitPlot(instance, r, lower, upper);
        if (!f) break;
        plots.push_back(std::move(*f));
    }
    return plots;
}

// The regressor's grid values of a FitPlot table: its first and last.
RegressorRange gridRange(const FitPlotCurves& f)
{
    RegressorRange range;
    const auto& rows = f.table.rows;
    if (rows.empty() || rows.front().size() < 2 || rows.back().size() < 2) return range;
    range.lower = cellNumber(rows.front()[1]);
    range.upper = cellNumber(rows.back()[1]);
    return range;
}

// The predicted means of each response over the regressor's range, with the data
// points: the engine makes a table for each response it has, and none for a model that
// is not a regression on one continuous variable, which leaves the fit plot out. The
// engine's grid spans the regressor's values in the data source; where the rows the
// fit left out reach beyond those it used, the tables are made again over the used
// rows' range, so that the curves cover the data drawn and nothing the fit did not see.
std::vector<FitPlotCurves> fitPlotsOf(EngineInstance* instance, DataSource* source, const PlotResponse& response)
{
    std::vector<FitPlotCurves> plots = engineFitPlots(instance, MISSING_DOT, MISSING_DOT);
    if (plots.empty()) return plots;
    const RegressorRange used = readDataPoints(instance, source, response, plots);
    const RegressorRange grid = gridRange(plots.front());
    if (!used.spans() || (used.lower == grid.lower && used.upper == grid.upper)) return plots;
    std::vector<FitPlotCurves> again = engineFitPlots(instance, used.lower, used.upper);
    if (again.size() != plots.size()) return plots;
    for (size_t r = 0; r < plots.size(); ++r) {
        plots[r].table = std::move(again[r].table);
        plots[r].componentLabels = std::move(again[r].componentLabels);
    }
    return plots;
}

}  // namespace

PlotData collectPlots(EngineInstance* instance, DataSource* source, const PlotResponse& response)
{
    PlotData plots;
    plots.response = response.variables.empty() ? std::string() : response.variables.front();
    // The density first: a count's bars follow its integers.
    plots.density = densityOf(instance);
    plots.histogram = histogramOf(instance, plots.density);
    if (plots.density && plots.histogram) onBarsScale(*plots.density, *plots.histogram);
    plots.fitPlots = fitPlotsOf(instance, source, response);
    return plots;
}

}  // namespace cli
