// The SVG chart writer: ticks, layout and the document.
#include "minihost/cli/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

// Type sizes and the layout's fixed distances, in document units.
constexpr double kTickFont = 12;
constexpr double kAxisTitleFont = 13;
constexpr double kTitleFont = 16;
constexpr double kCharWidth = 0.56;       // an average sans-serif character, in units of its font size
constexpr double kBoldWidening = 1.15;    // a bold character's width against a regular one's
constexpr double kTickLength = 5;
constexpr double kGap = 8;                // between a tick and its label, a label and a title
constexpr double kOuterMargin = 12;       // between the document's edge and anything drawn
constexpr double kLegendSwatch = 26;      // the sample line, bar or point of a legend entry
constexpr double kLegendRow = 18;
constexpr double kLegendLine = 15;        // a wrapped legend label's further lines
constexpr double kInnerMargin = 8;        // between a chart without bars and its frame
constexpr size_t kLegendColumns = 2;
constexpr double kPixelsPerXTick = 64;    // about one x tick per this many units of the plot's width
constexpr double kPixelsPerYTick = 50;
constexpr const char* kAxisColour = "#333333";
constexpr const char* kGridColour = "#e5e5e5";

// The largest finite magnitude below which tick labels are written in fixed notation.
constexpr double kFixedNotationLimit = 1e7;

struct ValueSpan {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();

    void take(double v)
    {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool empty() const { return !(lo <= hi); }
};

std::string coord(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

double textWidth(const std::string& text, double font)
{
    // UTF-8 continuation bytes do not start a character.
    size_t characters = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return static_cast<double>(characters) * font * kCharWidth;
}

// `text` cut to at most `width` units of `font`, an ellipsis marking the cut.
std::string fitText(const std::string& text, double width, double font)
{
    if (textWidth(text, font) <= width) return text;
    const auto keep = static_cast<size_t>(std::max(0.0, width / (font * kCharWidth) - 1));
    size_t end = 0, characters = 0;
    while (end < text.size() && characters < keep) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++characters;
    }
    return text.substr(0, end) + "\u2026";
}

// A tick's label: in fixed notation with the decimals of the step, or with as many
// significant digits as the step needs beside the value's magnitude (three at least),
// so that neighbouring ticks never read alike.
std::string tickLabel(double value, int decimals, bool fixed, int digits)
{
    char text[48];
    if (fixed)
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    else
        std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// `text` broken at spaces into lines of at most `width` units of `font` (a word longer
// than a line is broken inside it), one line at least.
std::vector<std::string> wrapText(const std::string& text, double width, double font)
{
    const auto most = static_cast<size_t>(std::max(1.0, width / (font * kCharWidth)));
    std::vector<std::string> lines;
    std::string line;
    size_t characters = 0;
    const auto put = [&](const std::string& piece, size_t count) {
        if (characters > 0 && characters + 1 + count > most) {
            lines.push_back(line);
            line.clear();
            characters = 0;
        }
        if (characters > 0) {
            line += ' ';
            ++characters;
        }
        line += piece;
        characters += count;
    };
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        // A word longer than a line goes in pieces of a line each (UTF-8 characters whole).
        while (!word.empty()) {
            size_t cut = 0, count = 0;
            while (cut < word.size() && count < most) {
                ++cut;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) ++cut;
                ++count;
            }
            put(word.substr(0, cut), count);
            word.erase(0, cut);
        }
        at = end + 1;
    }
    if (characters > 0 || lines.empty()) lines.push_back(line);
    return lines;
}

struct LegendEntry {
    enum class Kind { Bar, Curve, Point } kind;
    std::string label;
    std::string colour, stroke;
    bool dashed = false;
};

std::vector<LegendEntry> legendEntries(const Chart& chart)
{
    std::vector<LegendEntry> entries;
    for (const ChartBars& b : chart.bars)
        if (!b.label.empty()) entries.push_back({LegendEntry::Kind::Bar, b.label, b.fill, b.stroke, false});
    for (size_t i = 0; i < chart.curves.size(); ++i) {
        const ChartCurve& c = chart.curves[i];
        if (c.label.empty()) continue;
        const std::string colour = c.colour.empty() ? kChartColours[i % std::size(kChartColours)] : c.colour;
        entries.push_back({LegendEntry::Kind::Curve, c.label, colour, colour, c.dashed});
    }
    for (const ChartPoints& p : chart.points)
        if (!p.label.empty()) entries.push_back({LegendEntry::Kind::Point, p.label, p.colour, p.colour, false});
    return entries;
}

// The legend below the plot: two columns of equal width (one for a single entry), filled
// row by row; a label too long for its column is wrapped onto further lines, never cut,
// and its row of the legend grows by them. The plot area gives up the legend's height.
struct LegendLayout {
    std::vector<LegendEntry> entries;
    std::vector<std::vector<std::string>> lines;  // each entry's label, line by line
    std::vector<double> rowTops;                  // each row's top below the legend's first
    size_t columns = 1;
    double columnWidth = 0;
    double height = 0;  // 0 without entries
};

double legendLabelRoom(const LegendLayout& l) { return l.columnWidth - kLegendSwatch - 3 * kGap; }

LegendLayout legendLayout(const Chart& chart)
{
    LegendLayout l;
    l.entries = legendEntries(chart);
    if (l.entries.empty()) return l;
    const double available = chart.width - 2 * kOuterMargin;
    l.columns = std::min<size_t>(kLegendColumns, l.entries.size());
    l.columnWidth = available / static_cast<double>(l.columns);
    for (const LegendEntry& e : l.entries) l.lines.push_back(wrapText(e.label, legendLabelRoom(l), kTickFont));
    double top = 0;
    for (size_t first = 0; first < l.entries.size(); first += l.columns) {
        size_t lines = 1;
        for (size_t i = first; i < std::min(first + l.columns, l.entries.size()); ++i)
            lines = std::max(lines, l.lines[i].size());
        l.rowTops.push_back(top);
        top += kLegendRow + kLegendLine * static_cast<double>(lines - 1);
    }
    l.height = kGap + top;
    return l;
}

void dataRanges(const Chart& chart, ValueSpan& x, ValueSpan& y)
{
    for (const ChartBars& b : chart.bars) {
        const size_t n = std::min(b.heights.size(), b.edges.empty() ? 0 : b.edges.size() - 1);
        for (size_t i = 0; i < n; ++i) {
            if (!std::isfinite(b.heights[i]) || !std::isfinite(b.edges[i]) || !std::isfinite(b.edges[i + 1]))
                continue;
            x.take(b.edges[i]);
            x.take(b.edges[i + 1]);
            y.take(b.heights[i]);
            y.take(0);
        }
    }
    auto takePairs = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
            if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
            x.take(xs[i]);
            y.take(ys[i]);
        }
    };
    for (const ChartCurve& c : chart.curves) takePairs(c.x, c.y);
    for (const ChartPoints& p : chart.points) takePairs(p.x, p.y);
    if (chart.yFromZero) y.take(0);
    if (x.empty()) x.lo = 0, x.hi = 1;
    if (y.empty()) y.lo = 0, y.hi = 1;
}

void putText(std::string& out, double x, double y, double font, const char* anchor, const std::string& content,
          const std::string& extra = "")
{
    out += "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" font-size=\"" + coord(font) +
           "\" text-anchor=\"" + anchor + "\"" + extra + ">" + escapeXml(content) + "</text>\n";
}

void putLine(std::string& out, double x1, double y1, double x2, double y2, const char* colour, double width)
{
    out += "<line x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) + "\" x2=\"" + coord(x2) + "\" y2=\"" +
           coord(y2) + "\" stroke=\"" + colour + "\" stroke-width=\"" + coord(width) + "\"/>\n";
}

void drawBars(std::string& out, const ChartFrame& f, const ChartBars& b)
{
    const size_t n = std::min(b.heights.size(), b.edges.empty() ? 0 : b.edges.size() - 1);
    out += "<g fill=\"" + escapeXml(b.fill) + "\" stroke=\"" + escapeXml(b.stroke) + "\" stroke-width=\"1\">\n";
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(b.heights[i]) || !std::isfinite(b.edges[i]) || !std::isfinite(b.edges[i + 1])) continue;
        const double x0 = f.pixelX(std::min(b.edges[i], b.edges[i + 1]));
        const double x1 = f.pixelX(std::max(b.edges[i], b.edges[i + 1]));
        const double y0 = f.pixelY(std::max(b.heights[i], 0.0));
        const double y1 = f.pixelY(std::min(b.heights[i], 0.0));
        out += "<rect x=\"" + coord(x0) + "\" y=\"" + coord(y0) + "\" width=\"" + coord(x1 - x0) +
               "\" height=\"" + coord(y1 - y0) + "\"/>\n";
    }
    out += "</g>\n";
}

void drawPoints(std::string& out, const ChartFrame& f, const ChartPoints& p)
{
    out += "<g fill=\"" + escapeXml(p.colour) + "\" fill-opacity=\"0.7\">\n";
    for (size_t i = 0; i < std::min(p.x.size(), p.y.size()); ++i) {
        if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i])) continue;
        out += "<circle cx=\"" + coord(f.pixelX(p.x[i])) + "\" cy=\"" + coord(f.pixelY(p.y[i])) + "\" r=\"" +
               coord(p.radius) + "\"/>\n";
    }
    out += "</g>\n";
}

// One polyline per run of finite points; a run of one point is drawn as a dot.
void drawCurve(std::string& out, const ChartFrame& f, const ChartCurve& c, const std::string& colour)
{
    const std::string style = "fill=\"none\" stroke=\"" + escapeXml(colour) + "\" stroke-width=\"" +
                              coord(c.strokeWidth) + "\" stroke-linejoin=\"round\" stroke-linecap=\"round\"" +
                              (c.dashed ? " stroke-dasharray=\"8 5\"" : "");
    const size_t n = std::min(c.x.size(), c.y.size());
    size_t i = 0;
    while (i < n) {
        while (i < n && !(std::isfinite(c.x[i]) && std::isfinite(c.y[i]))) ++i;
        std::string points;
        size_t count = 0;
        for (; i < n && std::isfinite(c.x[i]) && std::isfinite(c.y[i]); ++i, ++count)
            points += (count ? " " : "") + coord(f.pixelX(c.x[i])) + "," + coord(f.pixelY(c.y[i]));
        if (count == 1) points += " " + points;
        if (count) out += "<polyline " + style + " points=\"" + points + "\"/>\n";
    }
}

void drawAxes(std::string& out, const Chart& chart, const ChartFrame& f)
{
    for (size_t i = 0; i < f.x.values.size(); ++i) {
        const double px = f.pixelX(f.x.values[i]);
        putLine(out, px, f.top, px, f.bottom, kGridColour, 1);
        putLine(out, px, f.bottom, px, f.bottom + kTickLength, kAxisColour, 1);
        // Centred under its tick, unless that would take it past the document's edge.
        const double half = textWidth(f.x.labels[i], kTickFont) / 2;
        const double centre = std::clamp(px, kOuterMargin + half, std::max(kOuterMargin + half, chart.width - kOuterMargin - half));
        putText(out, centre, f.bottom + kTickLength + kGap + kTickFont * 0.7, kTickFont, "middle", f.x.labels[i]);
    }
    for (size_t i = 0; i < f.y.values.size(); ++i) {
        const double py = f.pixelY(f.y.values[i]);
        putLine(out, f.left, py, f.right, py, kGridColour, 1);
        putLine(out, f.left - kTickLength, py, f.left, py, kAxisColour, 1);
        putText(out, f.left - kTickLength - kGap / 2, py + kTickFont * 0.35, kTickFont, "end", f.y.labels[i]);
    }
    // Titles are cut to the room they have, an ellipsis marking the cut.
    if (!chart.xTitle.empty())
        putText(out, (f.left + f.right) / 2, chart.height - kOuterMargin - legendLayout(chart).height, kAxisTitleFont,
                "middle", fitText(chart.xTitle, f.right - f.left, kAxisTitleFont));
    if (!chart.yTitle.empty()) {
        const double x = kOuterMargin + kAxisTitleFont * 0.8, y = (f.top + f.bottom) / 2;
        putText(out, x, y, kAxisTitleFont, "middle", fitText(chart.yTitle, f.bottom - f.top, kAxisTitleFont),
             " transform=\"rotate(-90 " + coord(x) + " " + coord(y) + ")\"");
    }
    if (!chart.title.empty())
        putText(out, chart.width / 2.0, kOuterMargin + kTitleFont * 0.8, kTitleFont, "middle",
                fitText(chart.title, (chart.width - 2 * kOuterMargin) / kBoldWidening, kTitleFont), " font-weight=\"bold\"");
}

void drawLegend(std::string& out, const Chart& chart)
{
    const LegendLayout l = legendLayout(chart);
    const double top = chart.height - kOuterMargin - l.height + kGap;
    for (size_t i = 0; i < l.entries.size(); ++i) {
        const LegendEntry& e = l.entries[i];
        const double x0 = kOuterMargin + l.columnWidth * static_cast<double>(i % l.columns) + kGap;
        const double x1 = x0 + kLegendSwatch;
        const double y = top + l.rowTops[i / l.columns] + kLegendRow / 2;
        const std::string colour = escapeXml(e.colour), stroke = escapeXml(e.stroke);
        switch (e.kind) {
            case LegendEntry::Kind::Bar:
                out += "<rect x=\"" + coord(x0) + "\" y=\"" + coord(y - 6) + "\" width=\"" + coord(kLegendSwatch) +
                       "\" height=\"12\" fill=\"" + colour + "\" stroke=\"" + stroke + "\"/>\n";
                break;
            case LegendEntry::Kind::Curve:
                out += "<line x1=\"" + coord(x0) + "\" y1=\"" + coord(y) + "\" x2=\"" + coord(x1) + "\" y2=\"" +
                       coord(y) + "\" stroke=\"" + colour + "\" stroke-width=\"2.5\"" +
                       (e.dashed ? " stroke-dasharray=\"8 5\"" : "") + "/>\n";
                break;
            case LegendEntry::Kind::Point:
                out += "<circle cx=\"" + coord((x0 + x1) / 2) + "\" cy=\"" + coord(y) + "\" r=\"3\" fill=\"" +
                       colour + "\"/>\n";
                break;
        }
        for (size_t line = 0; line < l.lines[i].size(); ++line)
            putText(out, x1 + kGap, y + kTickFont * 0.35 + kLegendLine * static_cast<double>(line), kTickFont, "start",
                    l.lines[i][line]);
    }
}

}  // namespace

AxisTicks niceTicks(double lo, double hi, int target)
{
    if (hi < lo) std::swap(lo, hi);
    if (!(hi - lo > std::max(std::abs(lo), std::abs(hi)) * 1e-12)) {
        const double half = lo == 0 ? 1 : std::abs(lo) * 0.1;
        lo -= half;
        hi += half;
    }
    const int intervals = std::max(1, target - 1);
    const double raw = (hi - lo) / intervals;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double multiple = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    AxisTicks t;
    t.step = multiple * power;
    // A bound within a millionth of a step of a tick is on that tick (rounding of the data).
    t.first = std::floor(lo / t.step + 1e-6) * t.step;
    t.last = std::ceil(hi / t.step - 1e-6) * t.step;
    const auto count = static_cast<int>(std::lround((t.last - t.first) / t.step));
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(t.step) + 1e-9)), 0, 15);
    const double largest = std::max(std::abs(t.first), std::abs(t.last));
    const bool fixed = largest < kFixedNotationLimit && decimals < 7;
    const int digits =
        std::clamp(static_cast<int>(std::floor(std::log10(largest)) - std::floor(std::log10(t.step) + 1e-9)) + 1, 3, 17);
    for (int i = 0; i <= count; ++i) {
        double v = t.first + i * t.step;
        if (std::abs(v) < t.step * 1e-9) v = 0;  // no "-0"
        t.values.push_back(v);
        t.labels.push_back(tickLabel(v, decimals, fixed, digits));
    }
    return t;
}

ChartFrame chartFrame(const Chart& chart)
{
    ValueSpan x, y;
    dataRanges(chart, x, y);
    ChartFrame f;
    f.top = kOuterMargin + (chart.title.empty() ? 0 : kTitleFont + kGap);
    f.bottom = chart.height - kOuterMargin - legendLayout(chart).height - (chart.xTitle.empty() ? 0 : kAxisTitleFont + kGap) - kTickFont -
               kGap - kTickLength;
    f.y = niceTicks(y.lo, y.hi, std::clamp(static_cast<int>((f.bottom - f.top) / kPixelsPerYTick), 3, 10));
    double widestY = 0;
    for (const std::string& label : f.y.labels) widestY = std::max(widestY, textWidth(label, kTickFont));
    f.left = kOuterMargin + (chart.yTitle.empty() ? 0 : kAxisTitleFont + kGap) + widestY + kGap / 2 + kTickLength;
    f.right = chart.width - kOuterMargin - kGap;
    f.x = niceTicks(x.lo, x.hi, std::clamp(static_cast<int>((f.right - f.left) / kPixelsPerXTick), 3, 12));
    // Without bars, which stand on the frame, the data keep off it: a point at the end of
    // an axis would sit on the frame's line, half hidden.
    if (chart.bars.empty()) f.inset = kInnerMargin;
    return f;
}

namespace {

// One chart's drawing, from its background to its legend, in its own coordinates; its
// plot area clips by the clip path of id `clipId`.
void drawChart(std::string& out, const Chart& chart, const std::string& clipId)
{
    const ChartFrame f = chartFrame(chart);
    out += "<rect width=\"" + std::to_string(chart.width) + "\" height=\"" + std::to_string(chart.height) +
           "\" fill=\"#ffffff\"/>\n";
    out += "<defs><clipPath id=\"" + clipId + "\"><rect x=\"" + coord(f.left) + "\" y=\"" + coord(f.top) +
           "\" width=\"" + coord(f.right - f.left) + "\" height=\"" + coord(f.bottom - f.top) +
           "\"/></clipPath></defs>\n";
    drawAxes(out, chart, f);
    out += "<g clip-path=\"url(#" + clipId + ")\">\n";
    for (const ChartBars& b : chart.bars) drawBars(out, f, b);
    for (const ChartPoints& p : chart.points) drawPoints(out, f, p);
    for (size_t i = 0; i < chart.curves.size(); ++i) {
        const ChartCurve& c = chart.curves[i];
        drawCurve(out, f, c, c.colour.empty() ? kChartColours[i % std::size(kChartColours)] : c.colour);
    }
    out += "</g>\n";
    // The frame goes over the bars' edges at the axes.
    out += "<rect x=\"" + coord(f.left) + "\" y=\"" + coord(f.top) + "\" width=\"" + coord(f.right - f.left) +
           "\" height=\"" + coord(f.bottom - f.top) + "\" fill=\"none\" stroke=\"" + kAxisColour +
           "\" stroke-width=\"1\"/>\n";
    drawLegend(out, chart);
}

std::string documentHead(int width, int height)
{
    const std::string w = std::to_string(width), h = std::to_string(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
           "\" viewBox=\"0 0 " + w + " " + h + "\" font-family=\"sans-serif\" fill=\"#222222\">\n";
}

}  // namespace

std::string chartSvg(const Chart& chart)
{
    std::string out = documentHead(chart.width, chart.height);
    if (!chart.title.empty()) out += "<title>" + escapeXml(chart.title) + "</title>\n";
    drawChart(out, chart, "plot-area");
    out += "</svg>\n";
    return out;
}

std::string stackedChartsSvg(const std::vector<Chart>& panels)
{
    if (panels.size() == 1) return chartSvg(panels.front());
    int width = 0, height = 0;
    for (const Chart& chart : panels) {
        width = std::max(width, chart.width);
        height += chart.height;
    }
    std::string out = documentHead(width, height);
    // Each panel in a group moved down by the panels above it, titled like a picture of
    // its own, with a clip path of its own.
    int top = 0;
    for (size_t i = 0; i < panels.size(); ++i) {
        const Chart& chart = panels[i];
        out += "<g transform=\"translate(0 " + std::to_string(top) + ")\">\n";
        if (!chart.title.empty()) out += "<title>" + escapeXml(chart.title) + "</title>\n";
        drawChart(out, chart, "plot-area-" + std::to_string(i + 1));
        out += "</g>\n";
        top += chart.height;
    }
    out += "</svg>\n";
    return out;
}

std::string escapeXml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters other than tab and line breaks are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += ' ';
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace cli
