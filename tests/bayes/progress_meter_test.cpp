// The progress meter on a clock the test sets: the calibration's outcomes, the reports
// and the steps at which the clock is read, the phases' separate counts.
//
// Step times are whole microseconds after a clock that has already run 1000 seconds;
// steps an eighth or a sixteenth of a second apart give clock readings, differences
// and ratios that are exact in doubles, so those cases compare exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bayes/progress_meter.h"
#include "tests/bayes/progress_clock.h"

namespace {

constexpr uint64_t TENTH = 100000;       // microseconds
constexpr uint64_t EIGHTH = 125000;
constexpr uint64_t SIXTEENTH = 62500;

double seconds(uint64_t microseconds)
{
    return static_cast<double>(microseconds) / 1e6;
}

using progresstest::CLOCK_ORIGIN;
using progresstest::Report;
using progresstest::TestClock;

// Start times of n steps `tick` microseconds apart, the first at `from`.
std::vector<uint64_t> evenSteps(int n, uint64_t tick, uint64_t from = 0)
{
    std::vector<uint64_t> times;
    for (int i = 0; i < n; ++i) times.push_back(from + static_cast<uint64_t>(i) * tick);
    return times;
}

class ProgressMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.ops.readClock = progresstest::readTestClock;
        client.mcmcProgress = progresstest::recordReport;
    }
    ExtensionHeader* timer() { return &clock.ops.header; }
    void reset(uint64_t at)
    {
        clock.microseconds = at;
        bayResetProgressMeter(&meter, timer());
    }
    // One step at `at`; returns the clock readings it took.
    int step(uint64_t at, int32_t phase, uint32_t total)
    {
        clock.microseconds = at;
        const int before = clock.reads;
        bayProgressStep(&meter, phase, total, interval, timer(), &client, &reports);
        return clock.reads - before;
    }
    // A phase: the reset at the first step's time, then a step at every time. Returns the
    // steps (by `done`) at which a calibrated meter read the clock.
    std::vector<uint32_t> runPhase(int32_t phase, const std::vector<uint64_t>& times, uint32_t total)
    {
        reset(times.front());
        std::vector<uint32_t> readAt;
        for (uint64_t at : times) {
            const bool calibrated = meter.checkInterval != 0.0;
            const uint32_t done = static_cast<uint32_t>(meter.done);
            if (step(at, phase, total) > 0 && calibrated) readAt.push_back(done);
        }
        return readAt;
    }

    TestClock clock;
    ClientOps client{};
    std::vector<Report> reports;
    ProgressMeter meter{};
    uint32_t interval = 2;
};

TEST_F(ProgressMeterTest, ResetStartsThePhaseAtTheClock)
{
    meter.done = 17.0;
    meter.checkInterval = 3.0;
    meter.elapsed = 9.0;
    reset(EIGHTH);
    EXPECT_EQ(clock.reads, 1);
    EXPECT_EQ(meter.startTime, CLOCK_ORIGIN + 0.125);
    EXPECT_EQ(meter.lastReportTime, CLOCK_ORIGIN + 0.125);
    EXPECT_EQ(meter.window, 0.25);
    for (double field : {meter.secondsPerIteration, meter.checkInterval, meter.done, meter.firstCount,
                         meter.secondCount, meter.doneAtLastReport, meter.elapsed, meter.remaining})
        EXPECT_EQ(field, 0.0);
}

// Each case's steps begin at the given times after the reset at 0; the last one ends
// the calibration. A step reads the clock once in the first window, twice in the second
// and three times when it ends the calibration.
struct CalibrationCase {
    const char* name;
    std::vector<uint64_t> times;
    uint32_t interval;
    double firstCount;
    double secondCount;
    double secondsPerIteration;  // 0.25 (2/firstCount - 1/secondCount), or 1 when not positive
    double checkInterval;        // interval / secondsPerIteration
};

TEST_F(ProgressMeterTest, CalibrationOutcomes)
{
    const std::vector<CalibrationCase> cases = {
        {"eighths", evenSteps(5, EIGHTH), 2, 2, 2, 0.25 * (1.0 - 0.5), 16},
        // Steps 0.1 s apart: 0.25 (2/3 - 1/2) = 1/24 s, which gives 48 steps.
        {"tenths", evenSteps(6, TENTH), 2, 3, 2, 1.0 / 24.0, 48},
        {"second window half the first", {0, 62500, 125000, 187500, 250000, 375000, 500000}, 2, 4, 2, 1.0, 2},
        {"second window below half the first", {0, 62500, 125000, 187500, 250000, 500000}, 5, 4, 1, 1.0, 5},
        {"one step per window", {0, 300000, 600000}, 2, 1, 1, 0.25, 8},
        {"a step past both windows", {0, 1000000}, 2, 1, 1, 0.25, 8},
        {"first window empty", {300000, 500000}, 3, 1, 1, 0.25, 12},
        {"first step after both windows", {750000}, 2, 1, 1, 0.25, 8},
    };
    for (const CalibrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        interval = c.interval;
        reset(0);
        int expectedReads = 1;
        for (size_t i = 0; i < c.times.size(); ++i) {
            ASSERT_EQ(meter.checkInterval, 0.0);
            const uint64_t at = c.times[i];
            expectedReads += at < 250000 ? 1 : at < 500000 ? 2 : 3;
            step(at, 0, 100);
            EXPECT_EQ(meter.done, static_cast<double>(i + 1));
        }
        EXPECT_EQ(clock.reads, expectedReads);
        EXPECT_EQ(meter.firstCount, c.firstCount);
        EXPECT_EQ(meter.secondCount, c.secondCount);
        EXPECT_NEAR(meter.secondsPerIteration, c.secondsPerIteration, 1e-15);
        EXPECT_NEAR(meter.checkInterval, c.checkInterval, 1e-12 * c.checkInterval);
        EXPECT_EQ(meter.doneAtLastReport, static_cast<double>(c.times.size() - 1));
        EXPECT_EQ(meter.lastReportTime, CLOCK_ORIGIN + seconds(c.times.back()));
        EXPECT_TRUE(reports.empty());
        clock.reads = 0;
    }
}

// Steps 0.1 s apart, 2 s between reports. The calibration ends at done 5 (0.5 s) with 48
// steps between readings; the first reading, at done 54 (5.4 s), is 4.9 s after the
// calibration and reports, and the stretch sets 2 * 49 / 4.9 = 20 steps. From then on a
// check after 20 steps finds 2 s exactly in exact arithmetic, so whether it reports there
// or one step later rests on the rounding of 0.1 s steps: reports come 20 or 21 steps
// apart. Every report has elapsed = done * 0.1 and remaining = (total - done) * 0.1.
TEST_F(ProgressMeterTest, StepsATenthOfASecondApart)
{
    const uint32_t total = 300;
    const std::vector<uint32_t> readAt = runPhase(0, evenSteps(total, TENTH), total);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].done, 54u);
    EXPECT_NEAR(reports[0].elapsed, 5.4, 1e-9);
    EXPECT_NEAR(reports[0].remaining, (total - 54) * 0.1, 1e-9);
    ASSERT_FALSE(readAt.empty());
    EXPECT_EQ(readAt[0], 54u);  // no reading between the calibration and the first report
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].phase, 0);
        EXPECT_EQ(reports[i].total, total);
        EXPECT_NEAR(reports[i].elapsed, reports[i].done * 0.1, 1e-9);
        EXPECT_NEAR(reports[i].remaining, (total - reports[i].done) * 0.1, 1e-9);
        if (i > 0) {
            const uint32_t apart = reports[i].done - reports[i - 1].done;
            EXPECT_TRUE(apart == 20 || apart == 21) << apart;
        }
    }
    // Reports 20 or 21 steps apart after done 54, the last within 21 steps of the end.
    EXPECT_GE(reports.size(), 1 + (total - 1 - 54) / 21);
    EXPECT_LE(reports.size(), 1 + (total - 1 - 54) / 20);
    EXPECT_NEAR(meter.checkInterval, 20.0, 1e-9);
    EXPECT_EQ(meter.done, static_cast<double>(total));
}

// After a calibration on steps an eighth of a second apart (16 steps between readings,
// ended at done 4, 0.5 s), the chain keeps its pace, runs faster or runs slower from the
// first report (done 21, 2.625 s) on. Each case lists the steps that read the clock and
// the steps that report.
struct PaceCase {
    const char* name;
    uint64_t tickAfterFirstReport;
    std::vector<uint32_t> readAt;
    std::vector<uint32_t> reportAt;
    double lastCheckInterval;
};

std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> values;
    for (uint32_t v = first; v <= last; ++v) values.push_back(v);
    return values;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ProgressMeterTest, ReadingsAndReportsFollowThePace)
{
    const uint32_t total = 100;
    const std::vector<PaceCase> cases = {
        // 17 steps of 1/8 s = 2.125 s after each report: 2 * 17 / 2.125 = 16 again.
        {"same pace", EIGHTH, {21, 38, 55, 72, 89}, {21, 38, 55, 72, 89}, 16},
        // 17 steps of 1/16 s take 1.0625 s: read at every step until 32 steps make 2 s
        // (done 53), which sets 32; then 33 steps take 2.0625 s (done 86): 2 * 33 / 2.0625.
        {"faster", SIXTEENTH, join(join({21}, range(38, 53)), {86}), {21, 53, 86}, 32},
        // 17 steps of 1/4 s take 4.25 s: 2 * 17 / 4.25 = 8; then 9 steps, 2.25 s, each time.
        {"slower", 2 * EIGHTH, {21, 38, 47, 56, 65, 74, 83, 92}, {21, 38, 47, 56, 65, 74, 83, 92}, 8},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> times = evenSteps(22, EIGHTH);
        const std::vector<uint64_t> later = evenSteps(total - 22, c.tickAfterFirstReport, times.back() + c.tickAfterFirstReport);
        times.insert(times.end(), later.begin(), later.end());
        reports.clear();
        clock.reads = 0;
        const std::vector<uint32_t> readAt = runPhase(1, times, total);
        EXPECT_EQ(readAt, c.readAt);
        EXPECT_EQ(clock.reads, 1 + 2 * 1 + 2 * 2 + 3 + static_cast<int>(c.readAt.size()));
        ASSERT_EQ(reports.size(), c.reportAt.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            const uint32_t done = c.reportAt[i];
            const double elapsed = seconds(times[done]);
            EXPECT_EQ(reports[i].phase, 1);
            EXPECT_EQ(reports[i].done, done);
            EXPECT_EQ(reports[i].total, total);
            EXPECT_EQ(reports[i].elapsed, elapsed);
            EXPECT_NEAR(reports[i].remaining, (total - done) * elapsed / done, 1e-12);
        }
        EXPECT_EQ(meter.checkInterval, c.lastCheckInterval);
        EXPECT_EQ(meter.doneAtLastReport, static_cast<double>(c.reportAt.back()));
        EXPECT_EQ(meter.elapsed, reports.back().elapsed);
        EXPECT_EQ(meter.remaining, reports.back().remaining);
    }
}

TEST_F(ProgressMeterTest, APhaseWithinHalfASecondReportsNothing)
{
    // Eight steps a sixteenth apart, and 500 steps a millisecond apart.
    for (const auto& times : {evenSteps(8, SIXTEENTH), evenSteps(500, 1000)}) {
        reports.clear();
        const std::vector<uint32_t> readAt = runPhase(0, times, static_cast<uint32_t>(times.size()));
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(readAt.empty());
        EXPECT_EQ(meter.checkInterval, 0.0);
        EXPECT_EQ(meter.done, static_cast<double>(times.size()));
    }
}

// Burn-in of 40 steps and sampling of 30, an eighth of a second apart: each phase
// calibrates afresh and reports its own count, total and time from its own start.
TEST_F(ProgressMeterTest, ThePhasesCountSeparately)
{
    runPhase(0, evenSteps(40, EIGHTH), 40);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].phase, 0);
    EXPECT_EQ(reports[1].done, 38u);
    EXPECT_EQ(reports[1].total, 40u);

    clock.reads = 0;
    const std::vector<uint32_t> readAt = runPhase(1, evenSteps(30, EIGHTH, 40 * EIGHTH), 30);
    EXPECT_EQ(readAt, (std::vector<uint32_t>{21}));
    EXPECT_EQ(clock.reads, 1 + 2 * 1 + 2 * 2 + 3 + 1);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].phase, 1);
    EXPECT_EQ(reports[2].done, 21u);
    EXPECT_EQ(reports[2].total, 30u);
    EXPECT_EQ(reports[2].elapsed, 21 * 0.125);
    EXPECT_EQ(reports[2].remaining, 9 * 0.125);
    EXPECT_EQ(meter.startTime, CLOCK_ORIGIN + 5.0);
    EXPECT_EQ(meter.done, 30.0);
}

// A client without the callback: the meter keeps its time all the same and calls nothing.
TEST_F(ProgressMeterTest, WithoutTheCallbackNothingIsCalled)
{
    client.mcmcProgress = nullptr;
    runPhase(0, evenSteps(40, EIGHTH), 40);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(meter.doneAtLastReport, 38.0);
    EXPECT_EQ(meter.elapsed, 38 * 0.125);
}

}  // namespace
