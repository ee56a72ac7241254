// The host's request for the fit plot: the predicted mean of one response over a grid
// of the one regressor of a fitted model. The engine keeps its own copy of it.
#pragma once
#include <cstddef>
#include <cstdint>

// 24 bytes, read only. A missing end takes the regressor's extreme on that side; a
// lower end above the upper one is exchanged with it. A model of several responses is
// plotted one response a request: responseIndex names it (0 for the first).
struct FitPlotRequest {
    double upper;               // 0x00: upper end of the grid
    double lower;               // 0x08: lower end of the grid
    uint8_t componentCurves;    // 0x10: one prediction column per component
    uint8_t observedResponses;  // 0x11: the observed responses in the response column
    uint8_t reserved12[2];      // copied, not read
    int32_t responseIndex;      // 0x14: 0-based index into the engine's response variables
};
static_assert(sizeof(FitPlotRequest) == 24);
static_assert(offsetof(FitPlotRequest, upper) == 0x00);
static_assert(offsetof(FitPlotRequest, lower) == 0x08);
static_assert(offsetof(FitPlotRequest, componentCurves) == 0x10);
static_assert(offsetof(FitPlotRequest, observedResponses) == 0x11);
static_assert(offsetof(FitPlotRequest, responseIndex) == 0x14);
