// The host's request for the histogram of a response variable, and the record of bins
// the engine gives back for it (InstanceOps slot 13). The engine copies the request
// first; the record stays the engine's, in the instance pool, refilled by every request.
#pragma once
#include <cstddef>
#include <cstdint>

// How the bin values are scaled: percentages of their sum, the counts as they are, or
// proportions of their sum. Any other value is taken as HIST_SCALE_PERCENT.
inline constexpr int32_t HIST_SCALE_PERCENT = 0;
inline constexpr int32_t HIST_SCALE_COUNT = 1;
inline constexpr int32_t HIST_SCALE_PROPORTION = 2;

// Where the lower end of the range sits in the first bin: at its centre, its left edge
// or its right edge. Any other value is taken as HIST_ALIGN_CENTER.
inline constexpr int32_t HIST_ALIGN_CENTER = 0;
inline constexpr int32_t HIST_ALIGN_LEFT = 1;
inline constexpr int32_t HIST_ALIGN_RIGHT = 2;

struct HistogramRequest {
    double lower;           // 0x00: lower end of the range; missing: the data's smallest value
    double upper;           // 0x08: upper end; missing: the data's largest value
    double binWidth;        // 0x10: used when not missing, above 0, and binCount is not positive
    int32_t binCount;       // 0x18: used when above 0; the layout then has binCount - 1 bins (at least 1)
    int32_t scaling;        // 0x1C: HIST_SCALE_*
    int32_t rightClosed;    // 0x20: nonzero: bins closed on the right, open on the left
    int32_t alignment;      // 0x24: HIST_ALIGN_*
    uint8_t perComponent;   // 0x28: reserve one array of bins per component
    uint8_t reserved29;
    uint8_t cumulative;     // 0x2A: accumulate the bin values
    uint8_t reserved2B;
    int32_t responseIndex;  // 0x2C: 0-based number of the response variable
};
static_assert(sizeof(HistogramRequest) == 48);
static_assert(offsetof(HistogramRequest, upper) == 0x08);
static_assert(offsetof(HistogramRequest, binWidth) == 0x10);
static_assert(offsetof(HistogramRequest, binCount) == 0x18);
static_assert(offsetof(HistogramRequest, scaling) == 0x1C);
static_assert(offsetof(HistogramRequest, rightClosed) == 0x20);
static_assert(offsetof(HistogramRequest, alignment) == 0x24);
static_assert(offsetof(HistogramRequest, perComponent) == 0x28);
static_assert(offsetof(HistogramRequest, cumulative) == 0x2A);
static_assert(offsetof(HistogramRequest, responseIndex) == 0x2C);

// The bins: binCount bins of width binWidth from `start` to `end`. For a continuous
// response one block holds binValues, then secondValues, then the K arrays of
// componentValues (null unless perComponent); a levelized response has binValues alone,
// one bin per level from 0.
struct HistogramData {
    double lower;             // 0x00: the lower end as chosen, the anchor of the grid of bins
    double binWidth;          // 0x08
    int32_t binCount;         // 0x10
    uint8_t reserved14[4];
    double* binValues;        // 0x18: binCount counts, percentages or proportions
    double alignmentOffset;   // 0x20: 0.5, 0 or 1: where `lower` sits in the first bin
    double start;             // 0x28: left edge of the first bin, lower - alignmentOffset * binWidth
    double end;               // 0x30: right edge of the last bin
    int32_t rightClosed;      // 0x38: 0 or 1
    uint8_t reserved3C[4];
    double* secondValues;     // 0x40: binCount values, or null
    double* componentValues;  // 0x48: K arrays of binCount values one after the other, or null
    uint8_t perComponent;     // 0x50
    uint8_t reserved51[3];
    int32_t responseIndex;    // 0x54: the response counted (0 for a levelized response)
};
static_assert(sizeof(HistogramData) == 88);
static_assert(offsetof(HistogramData, binWidth) == 0x08);
static_assert(offsetof(HistogramData, binCount) == 0x10);
static_assert(offsetof(HistogramData, binValues) == 0x18);
static_assert(offsetof(HistogramData, alignmentOffset) == 0x20);
static_assert(offsetof(HistogramData, start) == 0x28);
static_assert(offsetof(HistogramData, end) == 0x30);
static_assert(offsetof(HistogramData, rightClosed) == 0x38);
static_assert(offsetof(HistogramData, secondValues) == 0x40);
static_assert(offsetof(HistogramData, componentValues) == 0x48);
static_assert(offsetof(HistogramData, perComponent) == 0x50);
static_assert(offsetof(HistogramData, responseIndex) == 0x54);
