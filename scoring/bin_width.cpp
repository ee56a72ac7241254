// The rounded width of a histogram's bins: 1, 2, 2.5 or 5 times a power of ten, the
// smallest of them (from the one nearest the raw width up) whose grid covers the range
// in the intervals asked for.
//
// The grid of a width w is the multiples of w; the range [lower, upper] takes the grid
// points a w at or below its lower end and b w at or above its upper end, each end
// within the tolerance e = 2^-26.5 of the range counting as on a grid point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "scoring/scoring.h"
#include "scoring/variants.h"

// The width has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// 2^-26.5: the tolerance, relative to the range, within which an end lies on a grid point.
constexpr double kTolerance = 1.053671212772351e-8;
// How far an end may lie from the magnitude of the range before the range counts as
// having no width: a range shorter than 1e4 units in the last place of its ends.
constexpr double kDegenerateRange = 1e-4;
// The multipliers of a power of ten, and the geometric means of neighbouring pairs: a
// raw width r (scaled into [1, 10)) takes the first multiplier whose upper threshold
// lies above r.
constexpr int kMultipliers = 5;
constexpr double kMultiplier[kMultipliers] = {1.0, 2.0, 2.5, 5.0, 10.0};
// (Written out: a dynamic initializer here would run the full build's code at load.)
constexpr double kThreshold[kMultipliers - 1] = {1.4142135623730951,   // sqrt(1 * 2)
                                                 2.23606797749979,     // sqrt(2 * 2.5)
                                                 3.5355339059327378,   // sqrt(2.5 * 5)
                                                 7.0710678118654755};  // sqrt(5 * 10)
// Times the multipliers move up a power of ten before the search gives up.
constexpr int kScaleUps = 5;

// The grid of one width over a range: its first and last point, in widths.
struct Grid {
    double width;
    double first;  // a
    double last;   // b

    // Intervals of the grid, the tolerance added before truncation.
    double intervals() const { return std::trunc((last - first) + kTolerance * (last - first)); }
};

Grid gridOver(double width, double lower, double upper, double e)
{
    return Grid{width, std::floor((lower + e) / width), std::ceil((upper - e) / width)};
}

}  // namespace

int32_t scrChooseBinWidth(BinSpec* spec)
{
    const int64_t n = std::min<int64_t>(std::llabs(int64_t{spec->intervals}), INT32_MAX);
    double lo = spec->lower;
    double hi = spec->upper;
    // No intervals would divide the range by zero; no grid covers a range that is not finite.
    if (n == 0 || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo)) return -1;

    double e = 0.0;
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    if (magnitude + kDegenerateRange * (hi - lo) == magnitude) {
        // A range of no width is widened around its centre.
        double h = std::fabs((lo + hi) / 2.0);
        if (h == 0.0) h = 1.0;
        if (spec->anchor == BIN_ANCHOR_LOWER) {
            hi += 2.0 * h;
        } else {
            lo -= h;
            hi += h;
        }
        spec->lower = lo;
        spec->upper = hi;
        e = kTolerance * h;
    } else {
        e = kTolerance * (hi - lo);
    }

    const double raw = (hi - lo) / static_cast<double>(n);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / power;
    int i = 0;
    while (i < kMultipliers - 1 && !(kThreshold[i] > r)) ++i;

    Grid grid = gridOver(power * kMultiplier[i], lo, hi, e);
    int scaleUps = 0;
    while (grid.intervals() > static_cast<double>(n)) {
        if (i < kMultipliers - 1) {
            // The next multiplier, from the points of the grid before it.
            const Grid before = grid;
            ++i;
            grid.width = power * kMultiplier[i];
            grid.first = std::floor((before.first * before.width + e) / grid.width);
            grid.last = std::ceil((before.last * before.width - e) / grid.width);
            continue;
        }
        if (++scaleUps > kScaleUps) {
            spec->lower = grid.first * grid.width;
            spec->upper = grid.last * grid.width;
            spec->width = grid.width;
            return -1;
        }
        power *= 10.0;
        i = 0;
        grid = gridOver(power * kMultiplier[i], lo, hi, e);
    }

    spec->width = grid.width;
    if (grid.intervals() < 0.0) {
        spec->lower = grid.first * grid.width;
        spec->upper = grid.last * grid.width;
        return -1;
    }
    const double intervals = static_cast<double>(n);
    if (spec->anchor == BIN_ANCHOR_LOWER) {
        spec->lower = lo;
        spec->upper = lo + intervals * grid.width;
    } else {
        spec->lower = grid.first * grid.width;
        spec->upper = (grid.first + intervals) * grid.width;
    }
    return static_cast<int32_t>(n);
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

int32_t scrChooseBinWidth(BinSpec* spec) { return VARNIX_DISPATCH(scrChooseBinWidth)(spec); }

#endif
