// What the generator families beyond the 32-bit twister share: the byte loader, the
// seed operations that write the first state word, the refusing and empty slots,
// the conversions from native draws to doubles, and the state dumps.
//
// A family hands its native draw to the conversion templates as a function of the
// state block: a 64-bit family its `uint64_t (*)(void*)` step, a 32-bit family its
// `uint32_t (*)(void*)` step. Every conversion takes whole draws from that step, so
// the state advances exactly as by nextU64 or nextU32.
#pragma once
#include <bit>
#include <cstdint>

#include "random/descriptor.h"

// Draws a rejecting conversion takes before it gives up.
inline constexpr int32_t GEN_REJECT_DRAWS = 99;
inline constexpr double GEN_TWO_POW_MINUS_32 = 0x1p-32;
inline constexpr double GEN_TWO_POW_MINUS_53 = 0x1p-53;
inline constexpr double GEN_TWO_POW_MINUS_64 = 0x1p-64;
// Values of a 64-bit draw at or above this bound round to 1.0 when scaled by 2^-64.
inline constexpr uint64_t GEN_ROUNDS_TO_ONE = 0xFFFFFFFFFFFFFC00ull;

// Loads bytes into a word area of `areaBytes` bytes (a multiple of 8, or 4):
// 0 nothing done (length <= 0), 2 the whole area copied, 3 filled by repeating the
// input (GEN_LOAD_REPEAT), 1 only the given bytes (GEN_LOAD_NO_PADDING), 4 the rest
// filled by hashing: with k the whole input words (at least 1), word j becomes the
// 64-bit MurmurHash3 finalization of word j - k, in ascending order. Nothing behind
// the area is written.
int32_t genLoadBytes(void* area, uint64_t areaBytes, const void* bytes, int32_t length, uint64_t mode);

template <uint64_t AreaBytes>
int32_t genLoadBytesOf(void* state, const void* bytes, int32_t length, uint64_t mode)
{
    return genLoadBytes(state, AreaBytes, bytes, length, mode);
}

// The seed a family takes from each seed operation; 0 (for a double: 0, negative
// or missing) takes the automatic seed.
uint64_t genSeedValue64(uint64_t seed);
uint64_t genSeedValueFromDouble64(double seed);  // normalized against 2^64 - 1
uint32_t genSeedValue32(uint32_t seed);
uint32_t genSeedValue32From64(uint64_t seed);    // low 32 bits of seed ^ (seed >> 32)
uint32_t genSeedValueFromDouble32(double seed);  // normalized against 2^32 - 1

// The three seed operations of a family, built on its own seeding from one value:
// a 64-bit family answers 1, 2, 1 (seed32 widened, seed64 native, double), a 32-bit
// family 2, 1, 1 (seed32 native, seed64 folded, double); no caller reads them.
template <void (*Seed)(void*, uint64_t)>
int32_t genSeed64From32(void* state, uint32_t seed)
{
    Seed(state, genSeedValue64(seed));
    return 1;
}

template <void (*Seed)(void*, uint64_t)>
int32_t genSeed64From64(void* state, uint64_t seed)
{
    Seed(state, genSeedValue64(seed));
    return 2;
}

template <void (*Seed)(void*, uint64_t)>
int32_t genSeed64FromDouble(void* state, double seed)
{
    Seed(state, genSeedValueFromDouble64(seed));
    return 1;
}

template <void (*Seed)(void*, uint32_t)>
int32_t genSeed32From32(void* state, uint32_t seed)
{
    Seed(state, genSeedValue32(seed));
    return 2;
}

template <void (*Seed)(void*, uint32_t)>
int32_t genSeed32From64(void* state, uint64_t seed)
{
    Seed(state, genSeedValue32From64(seed));
    return 1;
}

template <void (*Seed)(void*, uint32_t)>
int32_t genSeed32FromDouble(void* state, double seed)
{
    Seed(state, genSeedValueFromDouble32(seed));
    return 1;
}

template <void (*Seed)(void*, uint64_t)>
void genFillSeeds64(GeneratorOps& ops)
{
    ops.seed32 = genSeed64From32<Seed>;
    ops.seed64 = genSeed64From64<Seed>;
    ops.seedFromDouble = genSeed64FromDouble<Seed>;
}

template <void (*Seed)(void*, uint32_t)>
void genFillSeeds32(GeneratorOps& ops)
{
    ops.seed32 = genSeed32From32<Seed>;
    ops.seed64 = genSeed32From64<Seed>;
    ops.seedFromDouble = genSeed32FromDouble<Seed>;
}

// Seeding that writes only the first state word, and its seed operations.
void genStoreWord64(void* state, uint64_t value);
void genStoreWord32(void* state, uint32_t value);
inline constexpr auto genSeedWord64From32 = genSeed64From32<genStoreWord64>;
inline constexpr auto genSeedWord64 = genSeed64From64<genStoreWord64>;
inline constexpr auto genSeedWord64FromDouble = genSeed64FromDouble<genStoreWord64>;
inline constexpr auto genSeedWord32 = genSeed32From32<genStoreWord32>;
inline constexpr auto genSeedWord32From64 = genSeed32From64<genStoreWord32>;
inline constexpr auto genSeedWord32FromDouble = genSeed32FromDouble<genStoreWord32>;

// Slots with nothing to do: 0 and no change; the refusing loader: 0 for an empty
// input, -1 for any other.
int32_t genUnsupported32(void* state, uint32_t value);
int32_t genUnsupported64(void* state, uint64_t value);
int32_t genNoStir(void* state, double value);
int32_t genRefuseStateBytes(void* state, const void* bytes, int32_t length, uint64_t mode);

// Stir operations: a missing, zero or non-finite value is ignored (the slot answers
// 0); any other value enters as its remainder modulo 2^64 truncated toward zero, a
// negative remainder as its two's complement (its low 32 bits are the remainder
// modulo 2^32 likewise).
bool genStirIgnored(double value);
uint64_t genStirWord64(double value);

// Dumps of a state block of `Bytes` bytes as whole 32-bit or 64-bit words.
template <uint64_t Bytes>
void genDumpWords32(void* state, int32_t count)
{
    rngDumpWords32(static_cast<const uint32_t*>(state), Bytes / 4, count);
}

template <uint64_t Bytes>
void genDumpWords64(void* state, int32_t count)
{
    rngDumpWords64(static_cast<const uint64_t*>(state), Bytes / 8, count);
}

using GenDraw64 = uint64_t (*)(void*);
using GenDraw32 = uint32_t (*)(void*);

// Conversions of 64-bit draws x; y = x >> 11.
template <GenDraw64 Next>
double genUniform53Reject(void* s)
{
    for (int32_t draws = 0; draws < GEN_REJECT_DRAWS; ++draws)
        if (const uint64_t y = Next(s) >> 11) return static_cast<double>(y) * GEN_TWO_POW_MINUS_53;
    return 0.0;
}

template <GenDraw64 Next>
double genUniform53Odd(void* s)
{
    return static_cast<double>((Next(s) >> 11) | 1u) * GEN_TWO_POW_MINUS_53;
}

template <GenDraw64 Next>
double genUniform53Plus1(void* s)
{
    return static_cast<double>((Next(s) >> 11) + 1u) * GEN_TWO_POW_MINUS_53;
}

template <GenDraw64 Next>
double genUniform53Plain(void* s)
{
    return static_cast<double>(Next(s) >> 11) * GEN_TWO_POW_MINUS_53;
}

template <GenDraw64 Next>
double genUniform53Even(void* s)
{
    const uint64_t y = Next(s) >> 11;
    return static_cast<double>(y + (y & 1u)) * GEN_TWO_POW_MINUS_53;
}

// x 2^-64, a draw of 0 or one that rounds to 1.0 rejected. A generator stuck on such
// draws (an all-zero state) is not redrawn forever: after GEN_REJECT_DRAWS draws the
// smallest value of the conversion, 2^-64, keeps the result inside (0, 1).
template <GenDraw64 Next>
double genUniform64Reject(void* s)
{
    for (int32_t draws = 0; draws < GEN_REJECT_DRAWS; ++draws) {
        const uint64_t x = Next(s);
        const double r = static_cast<double>(x) * GEN_TWO_POW_MINUS_64;
        if (x != 0 && r != 1.0) return r;
    }
    return GEN_TWO_POW_MINUS_64;
}

// Draws that would round to 1.0 keep their low 10 bits as a fraction of 1024.
inline uint64_t genBelowOne(uint64_t z) { return z >= GEN_ROUNDS_TO_ONE ? z << 54 : z; }

template <GenDraw64 Next>
double genUniform64Odd(void* s)
{
    return static_cast<double>(genBelowOne(Next(s) | 1u)) * GEN_TWO_POW_MINUS_64;
}

template <GenDraw64 Next>
double genUniform64Plus1(void* s)
{
    return (static_cast<double>(Next(s)) + 1.0) * GEN_TWO_POW_MINUS_64;
}

template <GenDraw64 Next>
double genUniform64Plain(void* s)
{
    return static_cast<double>(genBelowOne(Next(s))) * GEN_TWO_POW_MINUS_64;
}

template <GenDraw64 Next>
double genUniform64Raw(void* s)
{
    return static_cast<double>(Next(s)) * GEN_TWO_POW_MINUS_64;
}

// Full precision: the exponent from the leading zero bits over as many draws as
// needed (down to 2^-1074), the significand from the 64 bits after the first 1 bit,
// whose lowest bit is forced to 1 so that the conversion never meets a tie.
double genFullFromDraws(GenDraw64 next, void* s);

template <GenDraw64 Next>
double genUniformFull(void* s)
{
    return genFullFromDraws(Next, s);
}

template <GenDraw64 Next>
uint32_t genHigh32(void* s)
{
    return static_cast<uint32_t>(Next(s) >> 32);
}

// Fills the draw and conversion slots of a 64-bit family: nextU32 (high half),
// nextU64, uniform (the 64-bit rejecting conversion), uniformNative (the raw one)
// and slots 26 to 36.
template <GenDraw64 Next>
void genFillDraws64(GeneratorOps& ops)
{
    ops.nextU32 = genHigh32<Next>;
    ops.nextU64 = Next;
    ops.uniform53Reject = genUniform53Reject<Next>;
    ops.uniform53Odd = genUniform53Odd<Next>;
    ops.uniform53Plus1 = genUniform53Plus1<Next>;
    ops.uniform53Plain = genUniform53Plain<Next>;
    ops.uniform53Even = genUniform53Even<Next>;
    ops.uniform64Reject = genUniform64Reject<Next>;
    ops.uniform64Odd = genUniform64Odd<Next>;
    ops.uniform64Plus1 = genUniform64Plus1<Next>;
    ops.uniform64Plain = genUniform64Plain<Next>;
    ops.uniform64Raw = genUniform64Raw<Next>;
    ops.uniformFull = genUniformFull<Next>;
    ops.uniform = ops.uniform64Reject;
    ops.uniformNative = ops.uniform64Raw;
}

// Conversions of 32-bit draws x, scaled by `Scale` (2^-32, or 1/(2^31 - 1) for the
// 31-bit generator). The scale is a reference to a constant, the form of a
// floating-point template argument every compiler of the project accepts.
template <GenDraw32 Next, const double& Scale>
double genUniform32Reject(void* s)
{
    for (int32_t draws = 0; draws < GEN_REJECT_DRAWS; ++draws)
        if (const uint32_t x = Next(s)) return static_cast<double>(x) * Scale;
    return 0.0;
}

template <GenDraw32 Next, const double& Scale>
double genUniform32Half(void* s)
{
    return (static_cast<double>(Next(s)) + 0.5) * Scale;
}

template <GenDraw32 Next, const double& Scale>
double genUniform32Plus1(void* s)
{
    return (static_cast<double>(Next(s)) + 1.0) * Scale;
}

template <GenDraw32 Next, const double& Scale>
double genUniform32Plain(void* s)
{
    return static_cast<double>(Next(s)) * Scale;
}

template <GenDraw32 Next, const double& Scale>
double genUniform32Even(void* s)
{
    const uint64_t x = Next(s);
    return static_cast<double>(x + (x & 1u)) * Scale;
}

// Two 32-bit draws joined, the first in the high half.
template <GenDraw32 Next>
uint64_t genJoin32(void* s)
{
    const uint64_t high = Next(s);
    return (high << 32) | Next(s);
}

// Fills slots 21 to 25 of a family with 32-bit draws.
template <GenDraw32 Next, const double& Scale>
void genFillConversions32(GeneratorOps& ops)
{
    ops.uniform32Reject = genUniform32Reject<Next, Scale>;
    ops.uniform32Half = genUniform32Half<Next, Scale>;
    ops.uniform32Plus1 = genUniform32Plus1<Next, Scale>;
    ops.uniform32Plain = genUniform32Plain<Next, Scale>;
    ops.uniform32Even = genUniform32Even<Next, Scale>;
}

// Fills the draw and conversion slots of a 32-bit family: nextU32, nextU64 (two
// draws joined), uniform (the rejecting conversion), uniformNative (the plain one)
// and slots 21 to 25.
template <GenDraw32 Next, const double& Scale = GEN_TWO_POW_MINUS_32>
void genFillDraws32(GeneratorOps& ops)
{
    ops.nextU32 = Next;
    ops.nextU64 = genJoin32<Next>;
    genFillConversions32<Next, Scale>(ops);
    ops.uniform = ops.uniform32Reject;
    ops.uniformNative = ops.uniform32Plain;
}

// The slots of a family without key, counter or stir.
inline void genFillUnkeyed(GeneratorOps& ops)
{
    ops.setKey32 = genUnsupported32;
    ops.setKey64 = genUnsupported64;
    ops.stir = genNoStir;
    ops.setCounter32 = genUnsupported32;
    ops.setCounter64 = genUnsupported64;
}

// The common slots of a family whose state is one word of Word (32 or 64 bits)
// followed by a second word of the same width (a key or an increment): identity,
// state size, dumps of both words, the byte loader of the first word, seeds through
// `Seed`, draws through `Next`, no counter. The family fills its key slots and stir.
template <typename Word, void (*Seed)(void*, Word), Word (*Next)(void*)>
GeneratorOps& genInstallWordPair(GeneratorDescriptor* d, const GeneratorIdentity& identity, uint64_t (*size)())
{
    rngInstallIdentity(d, identity);
    GeneratorOps& ops = d->ops;
    ops.stateSize = size;
    ops.dumpState32 = genDumpWords32<2 * sizeof(Word)>;
    ops.dumpState64 = genDumpWords64<2 * sizeof(Word)>;
    ops.setStateFromBytes = genLoadBytesOf<sizeof(Word)>;
    ops.setCounter32 = genUnsupported32;
    ops.setCounter64 = genUnsupported64;
    if constexpr (sizeof(Word) == 4) {
        genFillSeeds32<Seed>(ops);
        genFillDraws32<Next>(ops);
    } else {
        genFillSeeds64<Seed>(ops);
        genFillDraws64<Next>(ops);
    }
    return ops;
}

// The state-size note and value of a family (RNG message 82 at RNG severity 1).
uint64_t genReportStateSize(const char* name, uint64_t bytes);
