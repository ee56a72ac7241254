// Building blocks shared by the stream code and the generator families: the step of
// the 31-bit multiplicative generator, the processor's random-number instruction,
// and MurmurHash3 (Austin Appleby's published x86 32-bit and x64 128-bit hashes).
#pragma once
#include <cstdint>

// x <- 397204094 x mod (2^31 - 1); stores the new x and returns x / (2^31 - 1).
double rngTreskaStep(uint32_t* state);

// 1 when the host reports the processor's random-number instruction, else 0; asks
// the host at every call.
int32_t rngRdrandAvailable();

// Draws with the instruction, retrying a failed draw a bounded number of times; an
// exhausted retry (or a processor without the instruction) gives 0, which every
// caller treats as "no value".
inline constexpr int32_t RNG_RDRAND_RETRIES = 10;
uint32_t rngRdrand32();
uint64_t rngRdrand64();
// A 64-bit draw as an unsigned number times 2^-64: [0, 1].
double rngRdrandUniform();

// The 64-bit and 32-bit finalization mixes of MurmurHash3.
uint64_t rngFmix64(uint64_t x);
uint32_t rngFmix32(uint32_t h);

// MurmurHash3 x86 32-bit of `length` bytes (a negative length hashes none).
uint32_t rngMurmur3Hash32(const void* data, int32_t length, uint32_t seed);
// MurmurHash3 x64 128-bit of the words in little-endian order, followed by
// rngFmix64(seed) when the count is odd; the halves go to out[0] and out[1].
void rngMurmur3Hash128(const uint64_t* words, int32_t count, uint64_t seed, uint64_t out[2]);
// The 128-bit hash folded to 64 bits: out[0] ^ out[1]. A count <= 0 hashes no word.
uint64_t rngMurmur3Words64(const uint64_t* words, int32_t count, uint64_t seed);
