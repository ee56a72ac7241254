// A chart as an SVG document, drawn by the command itself: a plot area with axes,
// "nice" ticks and their labels, axis titles, a title and a legend, over which go bars
// (a histogram), points (a scatter) and polylines (curves), in that order, so that the
// curves stay visible over the data.
//
// Coordinates: the document is `width` x `height` user units (pixels when rendered at
// 96 dpi), y growing downwards. The plot area is the rectangle chartFrame() returns; a
// data value maps linearly from the axis range (the outer ticks) onto it, x from left
// to right and y from bottom to top (a chart without bars keeps a margin inside the
// area's frame). The legend sits below the plot area and its axis title, its labels
// wrapped onto as many lines as they need.
//
// Values that are not finite (missing values among them) are left out: a bar is not
// drawn, a curve breaks there and goes on at the next finite point, a point is skipped.
// Every text is escaped, so any label may be given.
#pragma once
#include <string>
#include <vector>

namespace cli {

// Bars of a histogram: bar i spans [edges[i], edges[i + 1]] and rises from 0 to
// heights[i]; edges has one value more than heights.
struct ChartBars {
    std::string label;  // the legend's text; empty: not in the legend
    std::vector<double> edges;
    std::vector<double> heights;
    std::string fill = "#c6d6e6";
    std::string stroke = "#6f8aa6";
};

// A curve through (x[i], y[i]) in the order given.
struct ChartCurve {
    std::string label;
    std::vector<double> x, y;
    std::string colour;    // empty: the next colour of kChartColours
    double strokeWidth = 2.5;
    bool dashed = false;
};

// Points (x[i], y[i]), each a small disc.
struct ChartPoints {
    std::string label;
    std::vector<double> x, y;
    std::string colour = "#555555";
    double radius = 2.5;
};

struct Chart {
    std::string title, xTitle, yTitle;
    int width = 720;
    int height = 480;
    bool yFromZero = false;  // the y axis takes in 0 (bars always make it do so)
    std::vector<ChartBars> bars;
    std::vector<ChartCurve> curves;
    std::vector<ChartPoints> points;
    std::vector<std::string> leftOut;  // curves not drawn because none of their values is a number
};

// The curves' colours when none is given, taken in turn (curve i without a colour of its
// own gets entry i modulo their number).
inline constexpr const char* kChartColours[] = {"#d62728", "#1f77b4", "#2ca02c", "#9467bd",
                                                "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// The ticks of one axis: the first and last are the ends of the axis range, which holds
// every value given; the step is 1, 2 or 5 times a power of ten.
struct AxisTicks {
    double first = 0, last = 1, step = 1;
    std::vector<double> values;
    std::vector<std::string> labels;  // each value with the decimals the step needs
};

// Ticks over [lo, hi] (lo <= hi, both finite), about `target` of them (at least 2). A
// range of no width is widened around its value first.
AxisTicks niceTicks(double lo, double hi, int target);

// Where a chart draws: the plot area in document units and the axes' ticks. The axis
// range maps onto the plot area less `inset` at each end (a chart without bars keeps its
// data off the frame).
struct ChartFrame {
    double left = 0, top = 0, right = 0, bottom = 0;  // the plot area
    double inset = 0;
    AxisTicks x, y;

    double pixelX(double value) const
    {
        return left + inset + (value - x.first) / (x.last - x.first) * (right - left - 2 * inset);
    }
    double pixelY(double value) const
    {
        return bottom - inset - (value - y.first) / (y.last - y.first) * (bottom - top - 2 * inset);
    }
};

ChartFrame chartFrame(const Chart& chart);

// The whole SVG document.
std::string chartSvg(const Chart& chart);

// One SVG document of the charts one below the other, the first on top: as tall as
// they are together, as wide as the widest; chart i's drawing is that of chartSvg moved
// down by the heights of the charts above it. A single chart gives chartSvg's document.
std::string stackedChartsSvg(const std::vector<Chart>& panels);

// Text made safe for SVG character data and attribute values.
std::string escapeXml(const std::string& text);

}  // namespace cli
