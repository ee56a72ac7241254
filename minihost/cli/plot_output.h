// The pictures of `varnix fit --plots DIR`: after the fit, the histogram of the response
// with the fitted mixture density and each component's weighted density over it, and,
// for a regression on one continuous regressor, the fit plot: the data points with the
// mixture's and each component's mean curve, in a panel of its own for each response.
// Each picture's data are written as CSV and the picture as SVG (svg_plot.h):
//   DIR/histogram.csv  Lower, Upper, Midpoint, Percent: one row per bin
//   DIR/density.csv    the response's grid value, Mixture, then Component 1 ... K
//   DIR/density.svg    the histogram, the mixture density and the component densities
//   DIR/fitplot.csv    the engine's FitPlot table (response, regressor, Pred, Pred_1 ...),
//                      then one row per data point drawn: its response and regressor; of
//                      several responses, the tables side by side (below)
//   DIR/fitplot.svg    the data points, the mixture's mean and the component means; of
//                      several responses, one such panel for each, one below the other
// These five are all the files the folder gets. A picture the engine cannot make (a
// response of categories for a density, a model that is not a regression on one
// continuous variable for the fit plot) is left out, with its files; a curve that
// cannot be formed (no value of it is a number) is left out of its picture and its
// legend, with a note on standard error.
//
// The ranges are those of the observations the fit used: the histogram's and the
// density's of their responses, the fit plot's of their regressor values; a row left
// out (a weight of 0, a response outside the support, a missing covariate) does not
// stretch them.
//
// A count (a response of a discrete distribution, with point masses or without) gets
// its mass function: density.csv holds the integers of the data's range (every one, or
// every step-th of a range of more than 201) with the fitted probabilities, and the
// picture draws them as points over bars of one integer each (where every integer is a
// grid value; else over the engine's bins), on the bars' scale. A count whose used
// responses are all one integer gets no mass function (its one probability, scaled, is
// 100 percent whatever the fit), with a note on standard error.
//
// The fit plot of several responses: fitplot.csv has the columns of the first response
// (its response, the regressor, its predictions), then those of each further response
// (its response, its predictions), each prediction column named with its response
// ("Pred(b)", "Pred_1(b)"); one row per grid value, then one per data point drawn.
//
// The data points of the fit plot are the observations the fit used (as the histogram
// counts them), on the scale of the engine's predictions: an events/trials response as
// events per trial (r/n), each of several responses as its share of their total (a
// classification response's counted levels: each level's share, 1 or 0 in a row), else
// as it stands. For a density of a regression or of mixing probabilities that depend on
// covariates, the engine gives the marginal density over the observed covariates, and
// the title says so. Of more than kMostDrawnPoints observations the fit plot draws, and
// its CSV holds, a seeded random sample of that many, taken as the data source's rows
// are read (the rows are never held whole), and its legend says so.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/cli/output.h"
#include "minihost/cli/svg_plot.h"

struct EngineInstance;
struct DataSource;

namespace cli {

// The histogram of the response: bin i spans [start + i·binWidth, start + (i + 1)·binWidth]
// and holds percents[i] percent of the observations counted.
struct HistogramBins {
    double start = 0, binWidth = 0;
    bool rightClosed = false;  // the bins hold their right edge (else their left)
    std::vector<double> percents;
};

// The fitted mixture density over an even grid of the response (of a count: its mass
// function at integers), on the histogram's scale when there is one (the curve's area
// is that of the bars: 100 times the bin width), else with area 1; each component's
// curve is weighted by its mixing probability, so that the components add up to the
// mixture.
struct DensityCurves {
    std::vector<double> grid, mixture;
    std::vector<std::vector<double>> components;  // an empty one: that component has no curve
    std::vector<std::string> labels;              // one per component, empty where the engine made none
    bool marginal = false;                        // averaged over the observed covariates
    bool massFunction = false;                    // probabilities at the integers of the grid
};

// The FitPlot table of one response and the data points (regressor, response) it is
// drawn over: the observations the fit used, or a sample of them.
struct FitPlotCurves {
    CollectedTable table;
    std::vector<std::string> componentLabels;  // one per component column, empty where there is none
    std::vector<double> observedX, observedY;  // the points drawn, the response on the predictions' scale
    size_t observed = 0;                       // the observations they are drawn from
    std::string responseLabel;  // the response as observedY holds it (e.g. "r/n"); empty: the table's name
    std::string responseScale;  // what that scale is (e.g. "per trial"), for the axis; may be empty
};

// A table cell's number; NaN for a missing or text cell.
double cellNumber(const mh::TableCell& cell);

// What the command knows of the response beyond the engine's records: its variables
// (several for a multinomial cluster), the trials variable of an events/trials
// response, and whether it is a classification variable.
struct PlotResponse {
    std::vector<std::string> variables;
    std::string trials;
    bool categorical = false;
};

// Data points the fit plot draws at most; above, a seeded random sample of this many.
inline constexpr size_t kMostDrawnPoints = 20000;

// A seeded uniform random sample of at most kMostDrawnPoints rows of `width` values each,
// taken as the rows are offered one after the other without holding them (reservoir
// sampling: the first rows, then row n replacing a kept one with the chance
// kMostDrawnPoints / n); the same rows every time for the same offers.
class PointSample {
public:
    explicit PointSample(size_t width);
    void offer(const double* row);
    size_t offered() const { return offered_; }
    // The kept rows in the order they were offered: column j of them.
    std::vector<double> column(size_t j) const;

private:
    size_t width_;
    size_t offered_ = 0;
    uint64_t random_;
    std::vector<size_t> order_;   // each kept row's place among the offers
    std::vector<double> values_;  // the kept rows, width_ values each
};

struct PlotData {
    std::string response;  // the response variable's name
    std::optional<HistogramBins> histogram;
    std::optional<DensityCurves> density;
    std::vector<FitPlotCurves> fitPlots;  // one per response, in the engine's order; none: no fit plot
    std::vector<std::string> notes;       // why a picture is left out, said once the pictures are written
};

// The plot data of the instance's fit, asked of the engine (histogram, density plot,
// fit plot of each response); the data points of the fit plot are read from the data
// source, of the observations the fit used. What the engine cannot make is left out.
PlotData collectPlots(EngineInstance* instance, DataSource* source, const PlotResponse& response);

std::string histogramCsv(const HistogramBins& histogram);
std::string densityCsv(const std::string& response, const DensityCurves& density);
std::string fitPlotCsv(const std::vector<FitPlotCurves>& fitPlots);

// The charts, from what `plots` holds (a density chart needs a histogram or a density);
// the fit plot's chart of one response, a panel of fitplot.svg.
Chart densityChart(const PlotData& plots);
Chart fitPlotChart(const FitPlotCurves& fitPlot);

// Writes into the folder the files of the header's list that `plots` has data for.
// False with a message naming the file that cannot be written.
bool writePlots(const PlotData& plots, OutputFolder& folder, std::string& error);

// True for the name of a file of the header's list, which --plots may write.
bool plotFolderWrites(std::string_view fileName);

// The files of the header's list that every fit that succeeds writes: the density
// picture, which needs the histogram or the density of the response (neither can be
// formed only of a response that takes one value throughout).
std::vector<std::string> plotsEveryFitWrites();

}  // namespace cli
