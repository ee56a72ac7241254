// The timer extension "lumetra": a clock read in seconds and microseconds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"

// A clock reading: 120 bytes, of which the engine reads the first two words.
struct ClockReading {
    uint64_t seconds;
    uint64_t microseconds;  // below 1,000,000 on the host's own clock
    uint8_t reserved16[104];
};
static_assert(sizeof(ClockReading) == 120);
static_assert(offsetof(ClockReading, microseconds) == 8);

// The timer object: the extension header (slot 2 `release`, versions, `destroy`,
// its pool) followed by `readClock` in slot 14. The clock is monotonic; the host
// may set it by hand for tests.
struct TimerOps {
    ExtensionHeader header;
    void* reserved11[3];
    Status (*readClock)(TimerOps* timer, ClockReading* reading);  // fills the whole reading; 0
};
VARNIX_SLOT(TimerOps, header.release, 2);
VARNIX_SLOT(TimerOps, readClock, 14);
