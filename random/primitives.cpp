/*
 * Computes the multiplicative step, the hardware draws and the hashes that other random-number
 * code builds on. The step keeps its state in the caller's word, while the hashes depend on their
 * arguments alone. The 64-bit word hash folds the 128-bit one, which uses rngFmix64 both to finish
 * its halves and to make a padding word. Hardware draws report failure as 0, so a drawn 0 looks
 * the same as none.
 */
#include "random/primitives.h"

#include <cstring>
#include <immintrin.h>

#include "common/processor_variants.h"
#include "engine/report.h"

namespace {

constexpr uint64_t kTreskaMultiplier = 397204094u;
constexpr uint64_t kTreskaModulus = 0x7FFFFFFFu;  // 2^31 - 1
constexpr double kTwoPowMinus64 = 5.421010862427522170e-20;

// MurmurHash3 x86 32-bit constants.
constexpr uint32_t kC1 = 0xCC9E2D51u;
constexpr uint32_t kC2 = 0x1B873593u;
// MurmurHash3 x64 128-bit constants.
constexpr uint64_t kD1 = 0x87C37B91114253D5ull;
constexpr uint64_t kD2 = 0x4CF5AD432745937Full;

// r must stay within 1 to 31, since a shift by the full width is undefined; the 64-bit form
// likewise needs 1 to 63.
uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint32_t load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The target attribute lets the intrinsic compile without enabling it for the whole file, so
// callers must test processorHasRdrand first.
__attribute__((target("rdrnd"))) bool draw64(unsigned long long* out)
{
    for (int32_t attempt = 0; attempt < RNG_RDRAND_RETRIES; ++attempt)
        if (_rdrand64_step(out)) return true;
    return false;
}

__attribute__((target("rdrnd"))) bool draw32(unsigned int* out)
{
    for (int32_t attempt = 0; attempt < RNG_RDRAND_RETRIES; ++attempt)
        if (_rdrand32_step(out)) return true;
    return false;
}

// The host may report the instruction on a processor whose compiler runtime does
// not; the instruction is only executed when both agree.
bool processorHasRdrand() { return (engDetectProcessorFeatures() & ENG_CPU_RDRAND) != 0; }

}  // namespace

double rngTreskaStep(uint32_t* state)
{
    // The multiplier is below 2^29 and the state below 2^32, so the product stays below 2^61 and
    // cannot overflow.
    const uint64_t p = kTreskaMultiplier * *state;
    // State 6 gives p = 2383224564, which splits into 235740916 and 1, so r = 235740917. The sum
    // stays below twice the modulus, so one subtraction is enough.
    uint64_t r = (p & kTreskaModulus) + (p >> 31);  // 2^31 = 1 modulo 2^31 - 1
    if (r >= kTreskaModulus) r -= kTreskaModulus;
    *state = static_cast<uint32_t>(r);
    // The result is below 1. A state that is a multiple of the modulus, 0 included, becomes 0 and
    // stays there.
    return static_cast<double>(r) / static_cast<double>(kTreskaModulus);
}

int32_t rngRdrandAvailable()
{
    alignas(8) uint8_t record[PROCESS_RECORD_BYTES] = {};
    if (engQueryProcessInfo(record) != 0) return 0;
    const uint8_t* features = nullptr;
    std::memcpy(&features, record + PROCESS_FEATURES, sizeof features);
    if (!features) return 0;
    uint32_t first = 0;
    std::memcpy(&first, features, sizeof first);
    // The feature bit counts only when the leading four bytes are 0; otherwise the answer is 0.
    return first == 0 && (features[FEATURE_RDRAND_BYTE] & FEATURE_RDRAND_BIT) ? 1 : 0;
}

uint32_t rngRdrand32()
{
    unsigned int value = 0;
    return processorHasRdrand() && draw32(&value) ? value : 0;
}

uint64_t rngRdrand64()
{
    unsigned long long value = 0;
    return processorHasRdrand() && draw64(&value) ? value : 0;
}

// Draws within 1024 of 2^64 round up to 2^64 as doubles, so exactly 1 can occur; a failed draw
// gives 0.
double rngRdrandUniform() { return static_cast<double>(rngRdrand64()) * kTwoPowMinus64; }

uint64_t rngFmix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

uint32_t rngFmix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

uint32_t rngMurmur3Hash32(const void* data, int32_t length, uint32_t seed)
{
    const uint32_t n = length > 0 && data ? static_cast<uint32_t>(length) : 0;
    if (n == 0) return rngFmix32(seed);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t h = seed;
    const uint32_t blocks = n / 4;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t k = load32(bytes + 4 * i) * kC1;
        k = rotl32(k, 15) * kC2;
        h ^= k;
        h = rotl32(h, 13) * 5 + 0xE6546B64u;
    }
    const uint8_t* tail = bytes + 4 * blocks;
    uint32_t k = 0;
    // Seven bytes make one block and a tail of three, gathered by falling through from case 3 to
    // case 1; a multiple of four skips the switch.
    switch (n & 3) {
        case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k = rotl32(k * kC1, 15) * kC2;
            h ^= k;
    }
    // Mixing in the length separates inputs that differ only by zero bytes in the tail, which
    // leave k unchanged.
    return rngFmix32(h ^ n);
}

void rngMurmur3Hash128(const uint64_t* words, int32_t count, uint64_t seed, uint64_t out[2])
{
    const int32_t n = count > 0 && words ? count : 0;
    const int32_t padded = n + (n & 1);
    uint64_t h1 = seed, h2 = seed;
    for (int32_t i = 0; i < padded; i += 2) {
        // Words are taken as their little-endian bytes, which on this machine is
        // the word itself; an odd count is completed with the mixed seed.
        uint64_t k1 = words[i];
        // The bound check keeps an odd count from reading past the array.
        uint64_t k2 = i + 1 < n ? words[i + 1] : rngFmix64(seed);
        k1 = rotl64(k1 * kD1, 31) * kD2;
        h1 ^= k1;
        h1 = (rotl64(h1, 27) + h2) * 5 + 0x52DCE729u;
        k2 = rotl64(k2 * kD2, 33) * kD1;
        h2 ^= k2;
        h2 = (rotl64(h2, 31) + h1) * 5 + 0x38495AB5u;
    }
    // The length includes the padding word: three words count as 32 bytes and hash exactly like
    // those three followed by rngFmix64(seed).
    const uint64_t length = 8 * static_cast<uint64_t>(padded);
    h1 ^= length;
    h2 ^= length;
    h1 += h2;
    // Uses the h1 just updated, so the order of the two additions matters here and after the final
    // mixes.
    h2 += h1;
    h1 = rngFmix64(h1);
    h2 = rngFmix64(h2);
    h1 += h2;
    h2 += h1;
    out[0] = h1;
    out[1] = h2;
}

uint64_t rngMurmur3Words64(const uint64_t* words, int32_t count, uint64_t seed)
{
    uint64_t out[2];
    rngMurmur3Hash128(words, count, seed, out);
    return out[0] ^ out[1];
}
