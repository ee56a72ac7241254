// The host's timer object on a clock the test sets, and a client that records the
// progress reports it is given: for the progress meter's tests and for the chains that
// step it.
//
// Readings are whole microseconds after a clock that has already run 1000 seconds; each
// reading moves the clock on by `tick` microseconds (0: it stands where the test set it).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/state.h"
#include "host/instance.h"
#include "host/timer.h"

namespace progresstest {

inline constexpr uint64_t CLOCK_ORIGIN = 1000;  // seconds on the clock when a test begins

struct TestClock {
    TimerOps ops{};
    uint64_t microseconds = 0;  // after CLOCK_ORIGIN
    uint64_t tick = 0;          // added after every reading
    int reads = 0;
};

inline Status readTestClock(TimerOps* timer, ClockReading* reading)
{
    auto* clock = reinterpret_cast<TestClock*>(timer);
    ++clock->reads;
    *reading = ClockReading{};
    reading->seconds = CLOCK_ORIGIN + clock->microseconds / 1000000;
    reading->microseconds = clock->microseconds % 1000000;
    clock->microseconds += clock->tick;
    return 0;
}

struct Report {
    int32_t phase;
    uint32_t done;
    uint32_t total;
    double elapsed;
    double remaining;
};

// The client's mcmcProgress: hostContext is the std::vector<Report> it appends to.
inline void recordReport(void* hostContext, int32_t phase, uint32_t done, uint32_t total, double elapsed,
                         double remaining)
{
    static_cast<std::vector<Report>*>(hostContext)->push_back({phase, done, total, elapsed, remaining});
}

// The clock and the recording client, ready to be handed to a meter or an instance.
struct ProgressScript {
    ProgressScript()
    {
        clock.ops.readClock = readTestClock;
        client.mcmcProgress = recordReport;
    }
    ExtensionHeader* timer() { return &clock.ops.header; }

    TestClock clock;
    ClientOps client{};
    std::vector<Report> reports;
};

// A chain's script: its client set on the instance before the Bayesian set-up (which
// makes the meter for a client that takes reports), the state's timer swapped for the
// clock after it and put back before the instance goes.
struct ChainProgressScript : ProgressScript {
    void attach(EngineInstance* instance)
    {
        instance->client = &client;
        instance->state->options.hostContext = &reports;
    }
    void swapTimer(EngineState* state)
    {
        hostTimer = state->timer;
        state->timer = timer();
    }
    void restoreTimer(EngineState* state) { state->timer = hostTimer; }

    ExtensionHeader* hostTimer = nullptr;
};

// Every report of a chain counts against its phase's total, burn-in (phase 0) and then
// sampling (phase 1), and both phases report.
inline void expectChainTotals(const std::vector<Report>& reports, uint32_t burnIn, uint32_t sampling)
{
    bool phaseReported[2] = {false, false};
    int32_t lastPhase = 0;
    for (const Report& r : reports) {
        ASSERT_TRUE(r.phase == 0 || r.phase == 1) << r.phase;
        EXPECT_GE(r.phase, lastPhase);
        lastPhase = r.phase;
        phaseReported[r.phase] = true;
        EXPECT_EQ(r.total, r.phase == 0 ? burnIn : sampling) << "phase " << r.phase;
        EXPECT_LT(r.done, r.total) << "phase " << r.phase;
    }
    EXPECT_TRUE(phaseReported[0]);
    EXPECT_TRUE(phaseReported[1]);
}

}  // namespace progresstest
