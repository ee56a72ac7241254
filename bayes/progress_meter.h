// The samplers' progress meter: it times the iterations of a chain's phase (burn-in,
// then sampling) and reports to the client's mcmcProgress about every progressInterval
// seconds, with the seconds spent in the phase and an estimate of those remaining.
//
// A phase begins with bayResetProgressMeter; every iteration of the phase begins with
// bayProgressStep, before the iteration's work. The first steps of a phase calibrate:
// they read the clock at every step and count the steps begun in the two windows
// [start, start + window) and [start + window, start + 2 window). The first step at or
// after start + 2 window fixes secondsPerIteration and checkInterval; from then on a step
// reads the clock only once more than checkInterval steps have been counted since the
// last report (or the end of the calibration), and reports once at least
// progressInterval seconds have passed since then. No step reports during the
// calibration, so a phase that ends within 2 window seconds of its start reports nothing.
//
// The clock is the host's timer object, read through engSecondsNow: a step that does
// not read it costs a comparison and an addition. The meter runs on the master thread
// and never stops a chain.
#pragma once
#include <cstdint>

#include "host/instance.h"

struct ExtensionHeader;

// All seconds are readings of the timer's clock or differences of them.
struct ProgressMeter {
    double lastReportTime;       // clock at the last report, or at the end of the calibration
    double startTime;            // clock when the meter was reset for the phase
    double secondsPerIteration;  // the calibrated estimate
    double checkInterval;        // steps between clock readings; 0 while calibrating
    double done;                 // steps counted in the phase before the current one
    double firstCount;           // steps begun in the first calibration window
    double secondCount;          // steps begun in the second calibration window
    double doneAtLastReport;     // done at the last report, or at the end of the calibration
    double window;               // length of a calibration window: 0.25 seconds
    double elapsed;              // seconds since startTime at the last report
    double remaining;            // estimated seconds left in the phase at the last report
};

// Seconds of each calibration window.
inline constexpr double BAY_PROGRESS_WINDOW = 0.25;

// Starts a phase: every field 0, then startTime = lastReportTime = one reading of the
// timer's clock and window = BAY_PROGRESS_WINDOW.
void bayResetProgressMeter(ProgressMeter* meter, ExtensionHeader* timer);

// The step at the start of an iteration of `phase` (0 burn-in, 1 sampling) of `total`
// iterations. progressInterval is the seconds between reports and is not 0. While
// calibrating it reads the clock once (a step in the first window sets firstCount to
// done + 1), twice (in the second window: secondCount = done + 1 - firstCount) or three
// times (the step that ends the calibration: firstCount and secondCount at least 1,
// secondsPerIteration = window (2/firstCount - 1/secondCount), or 1.0 when that is not
// positive; checkInterval = progressInterval / secondsPerIteration; doneAtLastReport =
// done; the third reading becomes lastReportTime). Once calibrated, when done -
// doneAtLastReport exceeds checkInterval it reads the clock once; when that reading is
// at least progressInterval seconds after lastReportTime it measures the stretch since
// the last report (checkInterval = progressInterval (done - doneAtLastReport) / seconds
// of the stretch), sets elapsed = clock - startTime, lastReportTime = clock, remaining =
// (total - done) elapsed / done, calls the client's mcmcProgress (when installed) with
// hostContext, phase, done truncated to 32 bits, total, elapsed and remaining, and sets
// doneAtLastReport = done. Every step then adds 1 to done.
void bayProgressStep(ProgressMeter* meter, int32_t phase, uint32_t total, uint32_t progressInterval,
                     ExtensionHeader* timer, const ClientOps* client, void* hostContext);
