// What the command asks of the fitted engine for its plots: the histogram, the density
// plot and the fit plot, copied out of the engine's records and table, and the data
// points of the fit plot read from the data source.
#include <cmath>

#include "host/data_source.h"
#include "host/density_plot.h"
#include "host/fit_plot.h"
#include "host/histogram.h"
#include "host/instance.h"
#include "host/missing.h"
#include "minihost/cli/plot_output.h"

namespace cli {
namespace {

// The density's grid: 201 points, the engine's own default, smooth at 720 units' width.
constexpr int32_t kDensityPoints = 201;

// The bins the engine lays out by itself (a rounded width, about cbrt(2n) of them),
// centred on the data's smallest value, as percentages of the observations.
std::optional<HistogramBins> histogramOf(EngineInstance* instance)
{
    HistogramRequest request{};
    request.lower = request.upper = request.binWidth = MISSING_DOT;
    request.binCount = 0;
    request.scaling = HIST_SCALE_PERCENT;
    request.alignment = HIST_ALIGN_CENTER;
    request.responseIndex = 0;
    const HistogramData* data = instance->ops->histogram(instance, &request);
    if (!data || data->binCount < 1 || !data->binValues || !(data->binWidth > 0) || !std::isfinite(data->start))
        return std::nullopt;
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

// The mixture's density over the data's range with each component's, on the scale of
// the histogram's bars when there is one: their area is 100 times the bin width.
std::optional<DensityCurves> densityOf(EngineInstance* instance, const std::optional<HistogramBins>& histogram)
{
    DensityRequest request{};
    request.valueScale = histogram ? 100 * histogram->binWidth : 1;
    request.lower = request.upper = MISSING_DOT;
    request.points = kDensityPoints;
    request.perComponent = 1;
    request.labels = 1;
    const DensityData* data = instance->ops->densityPlot(instance, &request);
    if (!data || data->points < 2 || !data->gridValues || !data->curveValues) return std::nullopt;
    DensityCurves d;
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

// The value of a variable at every observation of the data source, NaN where it is missing.
std::vector<double> observedValues(DataSource* source, VariableInfo* variable)
{
    std::vector<double> values;
    if (source->ops->firstObservation(source) != 0) return values;
    while (source->ops->nextObservation(source))
        values.push_back(engIsMissing(variable->value) ? std::nan("") : variable->value);
    return values;
}

// The predicted means over the regressor's range, with the data points: null from the
// engine (not a regression on one continuous variable) leaves it out.
std::optional<FitPlotCurves> fitPlotOf(EngineInstance* instance, DataSource* source)
{
    FitPlotRequest request{};
    request.lower = request.upper = MISSING_DOT;
    request.componentCurves = 1;
    request.observedResponses = 0;  // the data points come with their own regressor values below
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
    VariableInfo* response = source->ops->findVariable(source, 0, 0, f.table.columns[0].c_str());
    VariableInfo* regressor = source->ops->findVariable(source, 0, 0, f.table.columns[1].c_str());
    if (response && regressor) {
        f.observedY = observedValues(source, response);
        f.observedX = observedValues(source, regressor);
    }
    return f;
}

}  // namespace

PlotData collectPlots(EngineInstance* instance, DataSource* source, const std::string& response)
{
    PlotData plots;
    plots.response = response;
    plots.histogram = histogramOf(instance);
    plots.density = densityOf(instance, plots.histogram);
    plots.fitPlot = fitPlotOf(instance, source);
    return plots;
}

}  // namespace cli
