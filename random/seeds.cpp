/*
 * Gathers seeds for the generators. An automatic seed goes through its sources in order and moves
 * on when one yields zero, and the clock comes last because waiting for a tick is slow. Caller
 * seeds take a separate path that folds a double into a method's range.
 */
#include "random/seeds.h"

#include <bit>
#include <cmath>

#include "engine/kernel_access.h"
#include "engine/missing.h"
#include "engine/report.h"
#include "random/messages.h"
#include "random/primitives.h"
#include "random/settings.h"
#include "random/text.h"

namespace {

constexpr char16_t kSeedSetting[] = u"nimmet.RNGSEED";
constexpr int64_t kClockReadings = 10000000;     // readings spent waiting for the clock to move
constexpr double kClockScale = 1.0000000000000009;
constexpr uint64_t kSmallSeed = 2048;            // automatic 64-bit seeds above it lose their low 11 bits
constexpr uint32_t kLow31 = 0x7FFFFFFFu;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow53 = 9007199254740992.0;
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr int kCounterWord = 5;                  // the high-resolution counter among the 25 words

// A double truncated to 64 bits two's complement; 0 for values no 64-bit integer
// holds (NaN, infinities, beyond +-2^64).
uint64_t truncateToWord(double x)
{
    if (!std::isfinite(x) || x <= -kTwoPow63 || x >= kTwoPow64) return 0;
    // Converting a negative double straight to an unsigned type is undefined, so it passes through
    // int64_t: -1.5 gives 0xFFFFFFFFFFFFFFFF.
    if (x < 0) return static_cast<uint64_t>(static_cast<int64_t>(x));
    return static_cast<uint64_t>(x);
}

uint64_t settingSeed() { return truncateToWord(zemnrdget(kSeedSetting, 0, 0.0)); }

// The first clock reading that differs from t0, or t0 after the allowed readings.
double nextClockReading(double t0)
{
    double t = rngHostClock();
    for (int64_t i = 1; t == t0 && i < kClockReadings; ++i) t = rngHostClock();
    return t;
}

uint64_t currentTaskId()
{
    KernelOps* kernel = engKernel();
    TaskObject* task = kernel && kernel->currentTask ? kernel->currentTask(kernel) : nullptr;
    return task ? task->id : 0;
}

// A shifted value has at most 53 bits, so a double holds it exactly, and it cannot become zero:
// 2049 >> 11 is 1.
uint64_t reduce64(uint64_t x) { return x <= kSmallSeed ? x : x >> 11; }

}  // namespace

uint64_t rngClockSeed64()
{
    const double t = nextClockReading(rngHostClock());
    uint64_t counters[25] = {};
    engQueryCounters(counters);
    const uint64_t x = truncateToWord(t * 1e9) + counters[kCounterWord] + 2 * currentTaskId() + 1;
    return rngFmix64(x);
}

uint32_t rngClockSeed32()
{
    const double t0 = rngHostClock();
    double t = nextClockReading(t0);
    // The time is divided by the size of the tick, so readings of 100 and then 100.5 give about
    // 201. A clock that did not move skips this, as the divisor would be zero.
    if (t != t0) t = kClockScale * t / (t - t0);
    const uint32_t r = static_cast<uint32_t>(truncateToWord(std::fmod(t, kTwoPow32)));
    return r ? r : 1;
}

uint64_t rngAutoSeed64()
{
    if (const uint64_t v = settingSeed()) return v;
    if (rngRdrandAvailable())
        if (const uint64_t r = rngRdrand64()) return reduce64(r);
    return reduce64(rngClockSeed64());
}

int32_t rngAutoSeed32()
{
    if (const uint32_t v = static_cast<uint32_t>(settingSeed())) return static_cast<int32_t>(v);
    uint32_t r = rngRdrandAvailable() ? rngRdrand32() : 0;
    if (r == 0) r = rngClockSeed32();
    // The zero test comes before this mask, so 0x80000000 still ends as seed 0.
    r &= kLow31;
    return static_cast<int32_t>(r == kLow31 ? 1 : r);
}

double rngNormalizeSeed(double seed, uint64_t maxSeed)
{
    if (engIsMissing(seed) || !std::isfinite(seed) || seed <= 0) return 0;
    // The test against 2^64 comes first because the cast is undefined beyond it.
    if (seed < kTwoPow64 && seed == std::floor(seed) && static_cast<uint64_t>(seed) <= maxSeed) return seed;
    const double bound = static_cast<double>(maxSeed) > kTwoPow53 ? kTwoPow53 : static_cast<double>(maxSeed);
    const uint64_t span = static_cast<uint64_t>(bound) - 2;  // modulo 2^64 for a bound below 2
    int exponent = 0;
    const double mantissa = std::frexp(seed, &exponent);
    // The mantissa, in [0.5, 1), decides the result and the exponent is dropped, so 0.75 and 1.5
    // share a seed. With a bound of 1001 the span is 999 and both give floor(0.25 * 2 * 999 + 1) =
    // 500.
    const double r = std::floor((mantissa - 0.5) * 2 * static_cast<double>(span) + 1);
    if (r < 1 || r > bound)
        rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, seed, static_cast<uint64_t>(bound), r);
    return r;
}

void rngEmptyHook(RandomStream*, int64_t) {}
