// The histogram of a response variable: the bins laid out over a range (by default
// that of the responses the fit used), counted by the histogram pass over the rows the
// workers hold (or, for a levelized response, from the level counts of the rows the fit
// used), then scaled and accumulated.
//
// Storage: the record (HistogramData, host/histogram.h) lives in the instance pool from
// the first request on; every request frees its array block, clears it and fills it
// again. The block of a continuous response holds binCount bin values, binCount second
// values and, with perComponent, K arrays of binCount component values; that of a
// levelized response the bin values alone. The histogram pass gives each worker a copy
// of the record with a block of its own (engine/task_setup.cpp), which the request
// releases before it returns.
//
// What is counted: the frequency of every stored row whose response lies in the bins,
// [start, end], into the bin that holds it; a value on an inner edge belongs to the bin
// on the closed side of that edge, and the range's ends belong to the first and the last
// bin. Missing values and values outside the bins are not counted. The second values
// and the component values are reserved with the bins but receive nothing: after
// scaling they are 0 (counts) or missing (percentages, proportions).
#include <algorithm>
#include <cmath>
#include <iterator>

#include "catalog/messages.h"
#include "engine/data_access.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"

namespace {

// 2^-26.5: the tolerance, relative to a range or to a bin width, within which a value
// counts as lying on an edge.
constexpr double kTolerance = 1.053671212772351e-8;

}  // namespace

// The request has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// The automatic number of intervals: a range shorter than this, relative to the sum of
// the magnitudes of its ends, has one interval.
constexpr double kVanishingRange = 5.268356063861755e-9;
// The largest number of intervals the rule gives, and the slack under the cube root
// before its ceiling (4 units in the last place of 1).
constexpr double kMostRuleIntervals = 214748364.0;
constexpr double kCeilingSlack = 8.881784197001256e-16;
// The steps a raw step (scaled into (1, 10]) is rounded down to, with the slack of the
// comparison, and the largest snapping distance (2.5 / 1080000).
constexpr double kSteps[] = {10.0, 8.0, 6.0, 5.0, 4.0, 3.0, 2.5, 2.0, 1.5, 1.2, 1.0};
constexpr double kStepSlack = 1e-4;
constexpr double kSnapLimit = 2.3148148148148148e-6;
// The largest number of bins a layout may have (the record's count is 32-bit).
constexpr double kMostBins = 2147483647.0;

// The place of the range's lower end in the first bin, by HIST_ALIGN_* code.
double alignmentOffset(int32_t alignment)
{
    if (alignment == HIST_ALIGN_LEFT) return 0.0;
    if (alignment == HIST_ALIGN_RIGHT) return 1.0;
    return 0.5;
}

int32_t settledScaling(int32_t scaling)
{
    return scaling == HIST_SCALE_COUNT || scaling == HIST_SCALE_PROPORTION ? scaling : HIST_SCALE_PERCENT;
}

// What a request ends with: nothing to report, a warning or an error with its status;
// `none`: the request gives null.
struct Outcome {
    Severity severity = SEV_PLAIN;
    Status status = 0;
    bool none = false;
};

constexpr Outcome kRefused{SEV_WARNING, msgStatus(VARNIX_HIST_FAILED), false};
constexpr Outcome kNoMemory{SEV_ERROR, MSG_NOMEMORY, true};

// x rounded to the integer g just below it when it lies within t above g or below g + 1.
double snap(double x, double t)
{
    const double g = std::floor(x + t);
    return x + t <= g + 2.0 * t ? g : x;
}

// The number of intervals of the automatic layout over [lower, upper] (lower < upper):
// the step of about cbrt(2n) intervals over the n observations of the largest response
// model, rounded to a step of the table above, counted over the range with its ends
// snapped to the step's half-grid.
int32_t automaticIntervals(const EngineState* state, double lower, double upper)
{
    double n = 0.0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) n = std::max(n, m->freqValid);
    const double range = upper - lower;
    if (!(n > 0.0) || (std::fabs(lower) + std::fabs(upper)) * kVanishingRange >= range) return 1;

    const double q = std::cbrt(2.0 * n);
    const double k = q <= kMostRuleIntervals ? std::ceil(q - kCeilingSlack) : kMostRuleIntervals;
    if (k < 2.0) return 1;  // a data set of less than one observation's frequency
    const double e = kTolerance * range;
    const double u = range / (2.0 * k) - e;
    const double raw = (range - 2.0 * u) / (k - 1.0);
    if (!(raw > 0.0) || !std::isfinite(raw)) return 1;

    double scaled = raw;
    while (scaled <= 1.0) scaled *= 10.0;
    while (scaled > 10.0) scaled /= 10.0;
    double step = kSteps[std::size(kSteps) - 1];
    for (const double s : kSteps)
        if (s <= scaled + kStepSlack) {
            step = s;
            break;
        }
    const double t = std::min(e, kSnapLimit);
    const double half = snap(raw * step / scaled, t) / 2.0;
    const double first = snap(half * std::floor((lower + e + half) / half), t);
    const double last = std::ceil((upper + e - half) / half);
    const double points = std::floor((e - first + last * half) / half);
    const double intervals = std::trunc((points + 3.0) / 2.0);
    return static_cast<int32_t>(std::clamp(intervals, 0.0, kMostBins));
}

// The range of continuous response `index`: the request's ends, a missing end taken
// from the extremes of the responses the fit used (a row it left out, an outlier of
// weight 0 say, would stretch the bins over values it never saw); an empty range
// replaced by those extremes. False when a needed extreme is missing or the range
// stays empty (or is not a range of numbers).
bool settleRange(const EngineState* state, int32_t index, const HistogramRequest& r, double* lower, double* upper)
{
    double smallest = MISSING_DOT, largest = MISSING_DOT;
    bool asked = false;
    const auto askData = [&] {
        asked = true;
        return engUsedResponseRange(state, index, &smallest, &largest);
    };
    *lower = r.lower;
    *upper = r.upper;
    if (engIsMissing(*lower) || engIsMissing(*upper)) {
        if (!askData()) return false;
        if (engIsMissing(*lower)) *lower = smallest;
        if (engIsMissing(*upper)) *upper = largest;
    }
    if (*lower < *upper) return true;
    if (!asked) return false;
    *lower = smallest;
    *upper = largest;
    return *lower < *upper;
}

// The bins over [lower, upper] as the request lays them out. A layout the chooser of
// widths cannot make (one bin asked for, or no rounded width fitting) is one bin over
// the whole range. False when the layout is not one of 1 to 2^31 - 1 finite bins.
bool layOut(const EngineState* state, const HistogramRequest& r, double lower, double upper, HistogramData* h)
{
    const double offset = h->alignmentOffset;
    double anchor = lower;
    double width = 0.0;
    double bins = 0.0;
    bool trim = true;
    if (r.binCount > 0) {
        // binCount grid points: binCount - 1 bins.
        BinSpec spec{BIN_ANCHOR_GRID, r.binCount - 1, lower, upper, 0.0};
        const int32_t n = VARNIX_VARIANT::scrChooseBinWidth(&spec);
        trim = false;
        if (n >= 1) {
            anchor = spec.lower;
            width = spec.width;
            bins = n;
        }
    } else if (!engIsMissing(r.binWidth) && r.binWidth > 0.0) {
        width = r.binWidth;
        bins = std::trunc(std::ceil((upper - (lower - offset * width)) / width));
    } else {
        BinSpec spec{BIN_ANCHOR_LOWER, automaticIntervals(state, lower, upper), lower, upper, 0.0};
        const int32_t n = VARNIX_VARIANT::scrChooseBinWidth(&spec);
        if (n >= 1) {
            width = spec.width;
            bins = n + 1.0;
        }
    }
    if (width == 0.0) {
        // One bin from the lower end to the upper end, the anchor at its place in it.
        width = upper - lower;
        anchor = lower + offset * width;
        bins = 1.0;
    }
    if (!(bins >= 1.0 && bins <= kMostBins) || !(width > 0.0) || !std::isfinite(width)) return false;
    h->lower = anchor;
    h->binWidth = width;
    h->start = anchor - offset * width;
    h->end = h->start + bins * width;
    // Bins wholly above the range go, but never the last one.
    while (trim && bins > 1.0 && h->end - width > upper) {
        bins -= 1.0;
        h->end -= width;
    }
    // The bins reach the range's upper end. A bin count's grid, centred or right-aligned,
    // ends half a width or a whole width short of it; the values there would otherwise
    // go uncounted, so the layout gets the bins it lacks.
    const double reach = upper - kTolerance * (upper - lower);
    while (h->end < reach && bins < kMostBins) {
        bins += 1.0;
        h->end += width;
    }
    h->binCount = static_cast<int32_t>(bins);
    return std::isfinite(h->start) && std::isfinite(h->end);
}

// Each value times 100 / s (percent) or 1 / s (proportion) for the sum s of the values;
// all missing when s is at most epsilon.
void scaleValues(double* values, int64_t n, int32_t scaling, double epsilon)
{
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += values[i];
    if (!(sum > epsilon)) {
        std::fill_n(values, n, MISSING_DOT);
        return;
    }
    const double factor = (scaling == HIST_SCALE_PERCENT ? 100.0 : 1.0) / sum;
    for (int64_t i = 0; i < n; ++i) values[i] *= factor;
}

// Scaling of every array, each on its own, unless counts are asked for; then the bin
// values accumulated when asked and none is missing.
void finish(const EngineState* state, const HistogramRequest& r, HistogramData* h)
{
    const int64_t n = h->binCount;
    const int32_t scaling = settledScaling(r.scaling);
    if (scaling != HIST_SCALE_COUNT) {
        const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
        scaleValues(h->binValues, n, scaling, epsilon);
        if (h->secondValues) scaleValues(h->secondValues, n, scaling, epsilon);
        if (h->componentValues)
            for (int32_t k = 0; k < state->componentCount; ++k)
                scaleValues(h->componentValues + k * n, n, scaling, epsilon);
    }
    if (!r.cumulative || engAnyMissing(h->binValues, static_cast<uint64_t>(n))) return;
    for (int64_t i = 1; i < n; ++i) h->binValues[i] += h->binValues[i - 1];
}

// A levelized response: one bin per level, holding the level's count over the rows the
// fit used (those the data source's level table counts include the rows it left out;
// the table's counts serve only where no summary holds the levels). Without a table the
// record goes and the request gives null.
Outcome countLevels(EngineInstance* instance, const HistogramRequest& r, const VariableInfo* v, HistogramData* h)
{
    EngineState* state = instance->state;
    DesignInfo* design = state->modelsHead ? state->modelsHead->spec.design : nullptr;
    const VariableInfo* info = engGetVariableLevels(instance, design, 0, 0, v->variableIndex, nullptr);
    const LevelTable* table = info ? info->levelTable : nullptr;
    if (!table || table->levelCount < 1 || !table->frequencies) {
        state->pool->free(state->pool, h);
        state->histogramData = nullptr;
        return Outcome{SEV_WARNING, msgStatus(VARNIX_HIST_FAILED), true};
    }
    const int32_t levels = table->levelCount;
    Pool* pool = state->pool;
    h->binValues = static_cast<double*>(pool->allocate(pool, sizeof(double) * uint64_t(levels), ALLOC_ENGINE));
    if (!h->binValues) return kNoMemory;  // the record stays cleared
    h->binCount = levels;
    h->binWidth = 1.0;
    h->end = levels - 1.0;
    const int32_t* used = engUsedLevelFrequencies(state, r.responseIndex, levels);
    std::copy_n(used ? used : table->frequencies, levels, h->binValues);
    finish(state, r, h);
    return Outcome{};
}

// A continuous response: the range, the layout, the array block and the counting pass;
// scaled and accumulated when the pass succeeds.
Outcome countRows(EngineInstance* instance, const HistogramRequest& r, HistogramData* h)
{
    EngineState* state = instance->state;
    double lower = 0.0, upper = 0.0;
    if (!settleRange(state, r.responseIndex, r, &lower, &upper)) return kRefused;
    h->alignmentOffset = alignmentOffset(r.alignment);
    h->rightClosed = r.rightClosed != 0;
    h->perComponent = r.perComponent != 0;
    h->responseIndex = r.responseIndex;
    if (!layOut(state, r, lower, upper, h)) {
        *h = HistogramData{};
        return kRefused;
    }
    const uint64_t bins = static_cast<uint64_t>(h->binCount);
    const uint64_t arrays = 2 + (h->perComponent ? static_cast<uint64_t>(std::max(state->componentCount, 0)) : 0);
    Pool* pool = state->pool;
    h->binValues = static_cast<double*>(pool->allocate(pool, sizeof(double) * arrays * bins, ALLOC_ENGINE));
    if (!h->binValues) {
        *h = HistogramData{};  // no bins without their values
        return kNoMemory;
    }
    h->secondValues = h->binValues + bins;
    h->componentValues = h->perComponent ? h->binValues + 2 * bins : nullptr;
    if (const Status s = engRunTask(instance, TASK_HISTOGRAM)) return Outcome{SEV_ERROR, s, false};
    finish(state, r, h);
    return Outcome{};
}

// Every worker's copy of the record, with its block, back to the worker's pool.
void releaseWorkerCopies(EngineState* state)
{
    for (int32_t i = 0; state->workers && i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w || !w->histogram) continue;
        if (w->pool) {
            if (w->histogram->binValues) w->pool->free(w->pool, w->histogram->binValues);
            w->pool->free(w->pool, w->histogram);
        }
        w->histogram = nullptr;
    }
}

}  // namespace

HistogramData* scrHistogram(EngineInstance* instance, const HistogramRequest* request)
{
    EngineState* state = instance->state;
    if (!request || state->nUsed <= 0) {
        releaseWorkerCopies(state);
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_HIST_FAILED));
        return request ? state->histogramData : nullptr;
    }
    const HistogramRequest r = *request;

    // The record: made at the first request, cleared at every other.
    Pool* pool = state->pool;
    HistogramData* h = state->histogramData;
    if (!h) {
        h = static_cast<HistogramData*>(pool->allocate(pool, sizeof(HistogramData), ALLOC_ENGINE));
        if (!h) {
            engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
            return nullptr;
        }
        state->histogramData = h;
    } else {
        if (h->binValues) pool->free(pool, h->binValues);
        *h = HistogramData{};
    }

    // The response index comes from the host: one outside the responses is refused.
    const int32_t index = r.responseIndex;
    const VariableInfo* v =
        index >= 0 && index < state->responseCount && state->responses ? state->responses[index] : nullptr;
    Outcome outcome = kRefused;
    if (v) outcome = v->levelized ? countLevels(instance, r, v, h) : countRows(instance, r, h);

    releaseWorkerCopies(state);
    if (outcome.status != 0) engReportMessage(state, outcome.severity, outcome.status);
    return outcome.none ? nullptr : state->histogramData;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

HistogramData* scrHistogram(EngineInstance* instance, const HistogramRequest* request)
{
    return VARNIX_DISPATCH(scrHistogram)(instance, request);
}

Status scrBinRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count < 1) return 0;
    const HistogramData* h = worker->histogram;
    const EngineState* state = worker->state;
    if (!h || !h->binValues || h->binCount < 1 || !worker->row || !worker->response || rowBytes > worker->rowBytes)
        return HOST_NULL_OBJECT;
    if (h->responseIndex < 0 || h->responseIndex >= std::max(state->responseCount, 1)) return HOST_BAD_ARGUMENT;
    const double bins = h->binCount;
    const double last = bins - 1.0;
    // The layouts bring the range's ends within 2^-26.5 of the range of the outer edges:
    // in bins, at most twice the tolerance per bin.
    const double slack = 2.0 * kTolerance * (bins + 1.0);
    for (int64_t r = 0; r < count; ++r) {
        std::copy_n(rows + r * rowBytes, rowBytes, worker->row);
        const double x = worker->response[h->responseIndex];
        if (engIsMissing(x)) continue;
        const double b = (x - h->start) / h->binWidth;
        if (!(b >= -slack && b <= bins + slack)) continue;
        const double index = h->rightClosed ? std::ceil(b - kTolerance) - 1.0 : std::floor(b + kTolerance);
        const double f = worker->frequency ? *worker->frequency : 1.0;
        h->binValues[static_cast<int64_t>(std::clamp(index, 0.0, last))] += f;
    }
    return 0;
}

#endif
