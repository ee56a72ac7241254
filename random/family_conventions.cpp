/*
 * Turns seeds, raw bytes and stir values into words for a generator's state, and builds a uniform
 * double from 64-bit draws. A seed is first resolved to a word, with zero or a missing value
 * asking for an automatic seed, and can then be copied into the state block. Several functions
 * have the signatures of operation slots and simply decline the request. Nothing is kept here
 * between calls: the caller owns the state.
 */
#include "random/family_conventions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "random/messages.h"
#include "random/primitives.h"
#include "random/seeds.h"

namespace {

constexpr int32_t kDrawBits = 64;
constexpr int32_t kLowestExponent = -1074;  // below it every bit would be subnormal-lost
constexpr double kTwoPow64 = 0x1p64;

uint64_t readWord(const uint8_t* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void writeWord(uint8_t* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

}  // namespace

// Returns 0 when nothing was loaded, 1 for bytes without padding, 2 when the input filled the
// area, 3 when it was repeated and 4 when it was extended by mixing.
int32_t genLoadBytes(void* area, uint64_t areaBytes, const void* bytes, int32_t length, uint64_t mode)
{
    if (length <= 0 || !bytes) return 0;
    auto* out = static_cast<uint8_t*>(area);
    const auto* in = static_cast<const uint8_t*>(bytes);
    const uint64_t n = static_cast<uint64_t>(length);
    if (n >= areaBytes) {
        std::memcpy(out, in, areaBytes);
        return 2;
    }
    if (mode & GEN_LOAD_REPEAT) {
        for (uint64_t at = 0; at < areaBytes; at += n) std::memcpy(out + at, in, std::min(n, areaBytes - at));
        return 3;
    }
    std::memcpy(out, in, n);
    if (mode & GEN_LOAD_NO_PADDING) return 1;
    const uint64_t wordBytes = std::min<uint64_t>(areaBytes, 8);
    if (n < wordBytes) std::memset(out + n, 0, wordBytes - n);
    const uint64_t words = areaBytes / 8;
    const uint64_t k = std::max<uint64_t>(n / 8, 1);
    // Each further word is mixed from the word k places before it: 16 bytes in a 32-byte area give
    // k = 2, so words 2 and 3 come from words 0 and 1.
    for (uint64_t j = k; j < words; ++j) writeWord(out + 8 * j, rngFmix64(readWord(out + 8 * (j - k))));
    return 4;
}

uint64_t genSeedValue64(uint64_t seed) { return seed ? seed : rngAutoSeed64(); }

uint64_t genSeedValueFromDouble64(double seed)
{
    // rngNormalizeSeed gives 0 for a missing or non-positive seed, else [1, 2^64).
    const double v = rngNormalizeSeed(seed, UINT64_MAX);
    const double d = v > 0 ? v : static_cast<double>(rngAutoSeed64());
    // An automatic seed near 2^64 rounds up to 2^64 as a double, which no word holds.
    return d >= 0x1p64 ? UINT64_MAX : static_cast<uint64_t>(d);
}

uint32_t genSeedValue32(uint32_t seed) { return seed ? seed : static_cast<uint32_t>(rngAutoSeed32()); }

uint32_t genSeedValue32From64(uint64_t seed)
{
    // Folding lets both halves count: 0x0000000500000003 gives 5 ^ 3 = 6.
    return seed ? static_cast<uint32_t>(seed ^ (seed >> 32)) : static_cast<uint32_t>(rngAutoSeed32());
}

uint32_t genSeedValueFromDouble32(double seed)
{
    const double v = rngNormalizeSeed(seed, UINT32_MAX);
    if (!(v > 0)) return static_cast<uint32_t>(rngAutoSeed32());
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

void genStoreWord64(void* state, uint64_t value) { std::memcpy(state, &value, sizeof value); }
void genStoreWord32(void* state, uint32_t value) { std::memcpy(state, &value, sizeof value); }

int32_t genUnsupported32(void*, uint32_t) { return 0; }
int32_t genUnsupported64(void*, uint64_t) { return 0; }
int32_t genNoStir(void*, double) { return 0; }
int32_t genRefuseStateBytes(void*, const void*, int32_t length, uint64_t) { return length <= 0 ? 0 : -1; }

bool genStirIgnored(double value) { return engIsMissing(value) || value == 0 || !std::isfinite(value); }

uint64_t genStirWord64(double value)
{
    // value must be finite, as genStirIgnored checks, since the remainder of an infinity is NaN
    // and has no integer value. A value of -3.7 gives magnitude 3 and the word 2^64 - 3.
    const double r = std::fmod(value, kTwoPow64);  // |r| < 2^64
    const uint64_t magnitude = static_cast<uint64_t>(std::fabs(r));
    return r < 0 ? 0 - magnitude : magnitude;
}

double genFullFromDraws(GenDraw64 next, void* s)
{
    int32_t e = -kDrawBits;
    uint64_t x = next(s);
    while (x == 0) {
        e -= kDrawBits;
        // Sixteen zero draws in a row bring e to -1088 and end the search with 0.
        if (e < kLowestExponent) return 0.0;
        x = next(s);
    }
    const int m = std::countl_zero(x);
    // The test keeps the right shift below 64 bits. With m = 3, the top three bits of z fill the
    // gap and e drops by 3.
    if (m > 0) {
        const uint64_t z = next(s);
        x = (x << m) | (z >> (kDrawBits - m));
        e -= m;
    }
    // The set low bit means x never lies exactly halfway between two doubles. An x close to 2^64
    // can round up, so 1.0 is a possible result.
    return std::ldexp(static_cast<double>(x | 1u), e);
}

uint64_t genReportStateSize(const char* name, uint64_t bytes)
{
    rngReportMessage(RNG_SEV_INFO, RNG_MSG_STATE_SIZE, name, bytes);
    return bytes;
}
