// Random streams: one independent source of random numbers. The caller allocates a
// RandomStream zero-filled, sets seedValue (and, for the fill operations, drawCount
// and drawBuffer), and calls rngInitStream; the stream chooses its method (by
// methodText, else the host setting "OSENV.VORN_RNG_METHOD", else MTHYBRID), settles
// its seed (the caller's, normalized, or an automatic one), checks the stream key,
// seeds the generator and installs its variates. A stream is used by one thread at a
// time; it allocates nothing and holds no host object.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "random/descriptor.h"
#include "random/variates.h"

inline constexpr uint64_t RNG_STREAM_MAGIC = 123456789;
inline constexpr uint64_t RNG_STATE_BLOCK_BYTES = 2512;

// Bits of RandomStream::streamFlags.
inline constexpr uint64_t STREAM_FLAG_WIDE = 0x1;   // methodText is UTF-16
inline constexpr uint64_t STREAM_FLAG_NOTED = 0x2;  // the method note was issued
inline constexpr uint64_t STREAM_FLAG_NAMED = 0x4;  // the caller named the method

// Empty markers of the variate caches: -pi in a key, and a count no caller gives.
inline constexpr uint64_t RNG_CACHE_EMPTY_BITS = 0xC00921FB54442D18ull;
inline constexpr int32_t RNG_COUNT_EMPTY = static_cast<int32_t>(0x80000001u);

struct RandomStream {
    uint64_t magic;           // RNG_STREAM_MAGIC after every preparation
    char16_t methodName[GEN_NAME_CAPACITY];  // the method's name, for the seed and key messages
    uint64_t seed;            // the seed in effect; kept between preparations
    uint64_t streamKey;       // stream number of keyed methods (caller's)
    uint64_t substream;       // substream counter, or low part of a combined key (caller's)
    uint64_t streamFlags;
    int64_t drawCount;        // values each fill operation writes (caller's)
    double* drawBuffer;       // the caller's array of drawCount doubles
    int32_t status;           // first problem of the last preparation, 0 when none
    uint8_t ready;            // 1 once the generator has been seeded
    uint64_t stateBytes;      // the method's stateSize
    void* state;              // the generator state handed to every operation
    void* stateAlias[2];
    double (*uniformDraw)(void* state);  // the method's uniform; every variate draws through it
    GeneratorDescriptor* descriptor;     // the embedded generator
    Journal* journal;         // the kernel's default journal unless the caller set one
    // Beta cache (key betaA, betaB; never emptied).
    double betaA, betaB, betaConst[8];
    // Gamma cache (key gammaShape).
    double gammaShape, gammaC1, gammaC2, gammaC3, gammaFrac, gammaFracMinus1, gammaInvFrac, gammaLeftProb;
    int32_t gammaWhole;
    // Binomial cache (key binomP, binomN).
    double binomP, binomMean, binomSd, binomP0, binomRatio, binomStep;
    int32_t binomN;
    uint8_t binomUnderflow;
    // Poisson cache (key poissonMean).
    double poissonMean, poissonCutoff, poissonExpMean, poissonExpFrac, poissonModeCdf, poissonModePmf, poissonMode;
    int32_t poissonPath;
    uint8_t spareReady;       // a spare standard normal is held
    double spareNormal;
    uint64_t seedCopy;        // the seed at the end of the last preparation
    uint32_t seedHash;        // its 32-bit hash
    const void* methodText;   // keyword naming the method, NUL-terminated; null asks the host setting
    double seedValue;         // the caller's seed; 0 or missing asks for an automatic seed
    double streamValue;       // the caller's stream number; 0 or missing means none
    GeneratorDescriptor generator;
    alignas(8) uint8_t stateBlock[RNG_STATE_BLOCK_BYTES];
    VariateOps variates;
};

// Prepares the stream and installs its variates: 1 for a null stream, else 0 (the
// generator is always seeded; problems show only in status). May be called again:
// a new methodText chooses a new method, seedValue 0 keeps the seed.
int32_t rngInitStream(RandomStream* stream);

// Chooses the method, settles seed and key, seeds the generator and empties the
// caches; returns the stream's status (HOST_NO_MEMORY for a null stream).
Status rngPrepareStream(RandomStream* stream);

// Installs the method the keyword names (8-bit, or UTF-16 when bit 0 of flags is
// set; a negative length measures to the NUL; trimmed; any case). A null or blank
// text asks the host setting "OSENV.VORN_RNG_METHOD", and without one installs
// MTHYBRID. An unknown keyword installs MTHYBRID and returns RNG_MSG_UNKNOWN_METHOD;
// a method that needs the processor's random-number instruction on a processor
// without it installs MTHYBRID and returns RNG_MSG_METHOD_UNAVAILABLE.
Status rngChooseMethod(const void* text, int32_t length, GeneratorDescriptor* descriptor, uint64_t flags);

// Seeds, counts and keys the generator from the stream's fields and empties the
// variate caches; returns the stream's status.
Status rngApplySeed(RandomStream* stream);

// count draws of the stream's uniform into out[0 .. count), in order: the values that
// count calls of uniformDraw give, the generator left where they leave it. A method
// whose uniform has a block form fills the block at once; any other draws one by one.
void rngDrawUniforms(RandomStream* stream, double* out, int64_t count);
