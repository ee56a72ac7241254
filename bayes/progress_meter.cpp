// The progress meter's two steps.
#include "bayes/progress_meter.h"

#include <algorithm>

#include "engine/timing.h"

namespace {

// The calibration, one step of it: the step's window counts it, or the step that comes
// after both windows fixes the estimate and the first checkInterval.
void calibrate(ProgressMeter* meter, double interval, ExtensionHeader* timer)
{
    if (engSecondsNow(timer) < meter->startTime + meter->window) {
        meter->firstCount = meter->done + 1.0;
        return;
    }
    if (engSecondsNow(timer) < meter->startTime + 2.0 * meter->window) {
        meter->secondCount = meter->done + 1.0 - meter->firstCount;
        return;
    }
    meter->firstCount = std::max(1.0, meter->firstCount);
    meter->secondCount = std::max(1.0, meter->secondCount);
    double perIteration = meter->window * (2.0 / meter->firstCount - 1.0 / meter->secondCount);
    // A second window that counted at most half the first's steps gives no estimate.
    if (!(perIteration > 0.0)) perIteration = 1.0;
    meter->secondsPerIteration = perIteration;
    meter->checkInterval = interval / perIteration;
    meter->doneAtLastReport = meter->done;
    meter->lastReportTime = engSecondsNow(timer);
}

}  // namespace

void bayResetProgressMeter(ProgressMeter* meter, ExtensionHeader* timer)
{
    *meter = ProgressMeter{};
    meter->startTime = meter->lastReportTime = engSecondsNow(timer);
    meter->window = BAY_PROGRESS_WINDOW;
}

void bayProgressStep(ProgressMeter* meter, int32_t phase, uint32_t total, uint32_t progressInterval,
                     ExtensionHeader* timer, const ClientOps* client, void* hostContext)
{
    const double interval = progressInterval;
    if (meter->checkInterval == 0.0) {
        calibrate(meter, interval, timer);
    } else if (meter->done - meter->doneAtLastReport > meter->checkInterval) {
        const double now = engSecondsNow(timer);
        const double stretch = now - meter->lastReportTime;
        // Before the interval has passed nothing changes: the next step reads the clock again.
        if (stretch >= interval) {
            meter->checkInterval = interval * (meter->done - meter->doneAtLastReport) / stretch;
            meter->elapsed = now - meter->startTime;
            meter->lastReportTime = now;
            meter->remaining = (static_cast<double>(total) - meter->done) * meter->elapsed / meter->done;
            if (client && client->mcmcProgress) {
                // The client takes the count as a 32-bit integer: its low 32 bits.
                const auto done = static_cast<uint32_t>(static_cast<int64_t>(meter->done));
                client->mcmcProgress(hostContext, phase, done, total, meter->elapsed, meter->remaining);
            }
            meter->doneAtLastReport = meter->done;
        }
    }
    meter->done += 1.0;
}
