// The timer ("lumetra"): the monotonic clock in seconds and microseconds, or a
// reading that a test has set.
#include <chrono>
#include <cstring>
#include <mutex>

#include "minihost/internal.h"

namespace mh {
namespace {

// Answers clock reads either from steady_clock or from a fixed reading that stays in force until
// useRealTimerClock, with one mutex keeping the flag and both numbers consistent.
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

std::mutex g_clockLock;
bool g_manual = false;
uint64_t g_seconds = 0;
uint64_t g_microseconds = 0;

}  // namespace

void setTimerReading(uint64_t seconds, uint64_t microseconds)
{
    std::lock_guard<std::mutex> guard(g_clockLock);
    g_manual = true;
    g_seconds = seconds;
    // Stored as given, without carrying: 1500000 microseconds reads back as 1500000.
    g_microseconds = microseconds;
}

void useRealTimerClock()
{
    std::lock_guard<std::mutex> guard(g_clockLock);
    g_manual = false;
}

Status timerReadClock(TimerOps*, ClockReading* reading)
{
    if (!reading) return HOST_BAD_ARGUMENT;
    std::memset(reading, 0, sizeof *reading);
    {
        std::lock_guard<std::mutex> guard(g_clockLock);
        if (g_manual) {
            reading->seconds = g_seconds;
            reading->microseconds = g_microseconds;
            return 0;
        }
    }
    using namespace std::chrono;
    // The steady clock's epoch is unspecified, so only differences between readings mean anything.
    // A count of 12345678 splits into 12 seconds and 345678 microseconds.
    const auto us = static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    reading->seconds = us / MICROSECONDS_PER_SECOND;
    reading->microseconds = us % MICROSECONDS_PER_SECOND;
    return 0;
}

}  // namespace mh
