// The 32-bit Mersenne Twister family.
//
// Storage: MtState holds the 624 words and the delivery index; every operation takes
// the state block as a void* and views it as an MtState (the byte loader and the
// 64-bit dump view the array as 312 little-endian 64-bit words).
#include "random/mersenne_twister.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "random/descriptor.h"
#include "random/messages.h"
#include "random/primitives.h"
#include "random/seeds.h"
#include "random/variants.h"

namespace {

// MT19937 constants.
constexpr int32_t kShift = 397;                 // M
constexpr uint32_t kMatrix = 0x9908B0DFu;       // the twist matrix's last row
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;
constexpr uint32_t kTemperB = 0x9D2C5680u;
constexpr uint32_t kTemperC = 0xEFC60000u;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPowMinus32 = 1.0 / kTwoPow32;
// The largest double below 2^-32.
const double kBelowTwoPowMinus32 = std::bit_cast<double>(0x3DEFFFFFFFFFFFFFull);

enum class Rule { Mt1998, Mt2002, Hybrid };

inline MtState* asState(void* state) { return static_cast<MtState*>(state); }

}  // namespace

// The draws have two builds (see common/processor_variants.h); they deliver the same
// numbers.
VARNIX_VARIANT_BEGIN
#include "common/variant_vectors.h"

namespace {

// One pass of the recurrence over the whole array, in place and in ascending order:
// from word 227 on the partner word words[k - 227] is already new. Each segment runs in
// vector lanes; word k reads word k + 1 before the lanes write it, and the partner lies
// at least 227 words away, so the lanes compute what the word-by-word loop computes.
inline Words32 twist(Words32 word, Words32 next, Words32 partner)
{
    const Words32 y = (word & kUpperMask) | (next & kLowerMask);
    return partner ^ (y >> 1) ^ (-(y & 1u) & kMatrix);
}

// The same for word k alone.
inline void twistOne(uint32_t* w, int32_t k)
{
    const uint32_t y = (w[k] & kUpperMask) | (w[(k + 1) % MT_WORDS] & kLowerMask);
    w[k] = w[(k + kShift) % MT_WORDS] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

void rngMtRegenerate(MtState* s)
{
    uint32_t* w = s->words;
    constexpr int32_t firstSegment = MT_WORDS - kShift;  // 227: partners not yet renewed
    int32_t k = 0;
    for (; k + WORDS32_LANES <= firstSegment; k += WORDS32_LANES)
        storeWords32(w + k, twist(loadWords32(w + k), loadWords32(w + k + 1), loadWords32(w + k + kShift)));
    for (; k < firstSegment; ++k) twistOne(w, k);
    for (; k + WORDS32_LANES <= MT_WORDS - 1; k += WORDS32_LANES)
        storeWords32(w + k, twist(loadWords32(w + k), loadWords32(w + k + 1), loadWords32(w + k - firstSegment)));
    for (; k < MT_WORDS; ++k) twistOne(w, k);
    s->index = 0;
}

// The next tempered word; a tempered 0 (exactly an array word of 0) is skipped.
uint32_t rngMtNextWord(MtState* s)
{
    uint32_t y = 0;
    do {
        if (s->index >= MT_WORDS || s->index < 0) rngMtRegenerate(s);
        y = s->words[s->index++];
        y ^= y >> 11;
        y ^= (y << 7) & kTemperB;
        y ^= (y << 15) & kTemperC;
        y ^= y >> 18;
    } while (y == 0);
    return y;
}

}  // namespace

uint32_t rngMtNextU32(void* state) { return rngMtNextWord(asState(state)); }

uint64_t rngMtNextU64(void* state)
{
    const uint64_t high = rngMtNextWord(asState(state));
    return (high << 32) | rngMtNextWord(asState(state));
}

// Conversions of one word y >= 1, exact as unsigned numbers.
double rngMtUniform(void* state) { return rngMtNextWord(asState(state)) * kTwoPowMinus32; }
double rngMtUniformAlternate(void* state) { return rngMtNextWord(asState(state)) * kBelowTwoPowMinus32; }
double rngMtUniformHalf(void* state) { return (rngMtNextWord(asState(state)) + 0.5) * kTwoPowMinus32; }
double rngMtUniformPlus1(void* state) { return (rngMtNextWord(asState(state)) + 1.0) * kTwoPowMinus32; }

double rngMtUniformEven(void* state)
{
    const uint64_t y = rngMtNextWord(asState(state));
    return static_cast<double>(y + (y & 1u)) * kTwoPowMinus32;
}

// count draws of rngMtUniform into out, in order, the state left where they leave it.
// The words of the current block are tempered and converted in vector lanes, exactly
// (a word y is the double whose low mantissa bits are y, less 2^52, times 2^-32); a
// block with a word of 0, which the draw skips, is taken word by word instead.
void rngMtUniforms(void* state, double* out, int64_t count)
{
    MtState* s = asState(state);
    constexpr uint64_t kTwoPow52Bits = 0x4330000000000000ull;
    const double twoPow52 = std::bit_cast<double>(kTwoPow52Bits);
    int64_t done = 0;
    while (done < count) {
        if (s->index >= MT_WORDS || s->index < 0) rngMtRegenerate(s);
        const int32_t take = static_cast<int32_t>(std::min<int64_t>(count - done, MT_WORDS - s->index));
        const uint32_t* __restrict words = s->words + s->index;
        double* __restrict to = out + done;
        uint32_t zero = 0;
        for (int32_t i = 0; i < take; ++i) {
            uint32_t y = words[i];
            zero |= y == 0 ? 1u : 0u;
            y ^= y >> 11;
            y ^= (y << 7) & kTemperB;
            y ^= (y << 15) & kTemperC;
            y ^= y >> 18;
            to[i] = (std::bit_cast<double>(kTwoPow52Bits | y) - twoPow52) * kTwoPowMinus32;
        }
        if (zero) {
            for (int32_t i = 0; i < take; ++i) to[i] = rngMtNextWord(s) * kTwoPowMinus32;
        } else {
            s->index += take;
        }
        done += take;
    }
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

namespace {

// Seeding, keys and state constants.
constexpr uint32_t kMultiplier1998 = 69069u;
constexpr uint32_t kMultiplier2002 = 1812433253u;
constexpr uint32_t kHybridMask = 0x1FFFu;       // a seed word with these bits clear takes the 2002 rule
constexpr uint64_t kStateBytes = sizeof(MtState);
constexpr int32_t kWords64 = MT_WORDS / 2;

constexpr uint32_t kTagKey = 15;       // rehash tag of keys and stirred values
constexpr uint32_t kTagCounter = 255;  // rehash tag of substream counters

// The recurrence reads only the top bit of word 0 (kUpperMask): its 31 lower bits never
// enter the next block. An array whose read bits are all zero therefore regenerates
// into zeros for ever, and the draw, which skips zero words, would never end (the
// 64-bit twister would deliver 0 for ever). Both twisters share this: MT19937-64's
// lower mask is 31 bits as well, so over the same 2496 bytes the unread bits are the
// low 31 bits of the first little-endian 32-bit word in either view. Such an array
// gets bit 31 of that word set, a bit the recurrence of either twister reads (the
// 32-bit twister's array seeding sets the same bit; the 64-bit one's sets bit 63, the
// top of the first 64-bit word, which is read as well, but this repair serves both
// views of one array and keeps to the bit they share). Any other array is left as it
// is, since a nonzero state never reaches the zero state.

void rngMtRepairDegenerateArray(void* array)
{
    uint32_t words[MT_WORDS];
    std::memcpy(words, array, sizeof words);
    if (words[0] & kUpperMask) return;
    if (std::any_of(words + 1, words + MT_WORDS, [](uint32_t w) { return w != 0; })) return;
    words[0] |= kUpperMask;
    std::memcpy(array, &words[0], sizeof words[0]);
}

void rngMtSeed1998(MtState* s, uint32_t seed)
{
    s->words[0] = seed;
    for (int32_t k = 1; k < MT_WORDS; ++k) s->words[k] = kMultiplier1998 * s->words[k - 1];
}

void rngMtSeed2002(MtState* s, uint32_t seed)
{
    s->words[0] = seed;
    for (int32_t k = 1; k < MT_WORDS; ++k) {
        const uint32_t prev = s->words[k - 1];
        s->words[k] = kMultiplier2002 * (prev ^ (prev >> 30)) + static_cast<uint32_t>(k);
    }
}

template <Rule R>
void seedWord(MtState* s, uint32_t seed)
{
    const bool use1998 = R == Rule::Mt1998 || (R == Rule::Hybrid && (seed & kHybridMask) != 0);
    if (use1998)
        rngMtSeed1998(s, seed);
    else
        rngMtSeed2002(s, seed);
    rngMtRepairDegenerateArray(s->words);  // the 1998 rule turns the word 0 into an all-zero array
    s->index = MT_WORDS;
}

uint32_t autoSeedWord() { return static_cast<uint32_t>(rngAutoSeed32()); }

template <Rule R>
int32_t rngMtSeed32(void* state, uint32_t seed)
{
    seedWord<R>(asState(state), seed ? seed : autoSeedWord());
    return 2;
}

template <Rule R>
int32_t rngMtSeed64(void* state, uint64_t seed)
{
    const uint32_t word = seed ? static_cast<uint32_t>(seed ^ (seed >> 32)) : autoSeedWord();
    seedWord<R>(asState(state), word);
    return 1;
}

template <Rule R>
int32_t rngMtSeedFromDouble(void* state, double seed)
{
    // rngNormalizeSeed gives 0 for a missing, non-finite or non-positive seed, and
    // otherwise a finite value in [1, 2^64).
    const double normalized = rngNormalizeSeed(seed, 0xFFFFFFFFu);
    const uint32_t word = normalized > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(normalized)) : 0;
    seedWord<R>(asState(state), word ? word : autoSeedWord());
    return 1;
}

// Every word becomes the 32-bit hash of (its position, tag, value) seeded with
// itself; the index stays.
void rngMtRehash(MtState* s, uint32_t tag, uint32_t value)
{
    for (int32_t i = 0; i < MT_WORDS; ++i) {
        const uint32_t message[3] = {static_cast<uint32_t>(i), tag, value};
        s->words[i] = rngMurmur3Hash32(message, sizeof message, s->words[i]);
    }
}

int32_t rngMtSetKey32(void* state, uint32_t key)
{
    if (key == 0) return 0;
    rngMtRehash(asState(state), kTagKey, key);
    return 2;
}

int32_t rngMtSetKey64(void* state, uint64_t key)
{
    if (key == 0) return 0;
    const uint32_t low = static_cast<uint32_t>(key);
    if (low) rngMtRehash(asState(state), kTagKey, low);
    return 1;
}

int32_t rngMtSetCounter32(void* state, uint32_t counter)
{
    if (counter) rngMtRehash(asState(state), kTagCounter, counter);
    return 2;
}

int32_t rngMtSetCounter64(void* state, uint64_t counter)
{
    const uint32_t low = static_cast<uint32_t>(counter);
    if (low) rngMtRehash(asState(state), kTagCounter, low);
    return 1;
}

// Mixes a value into the array: its remainder modulo 2^32 (two's complement for a
// negative value). A missing, zero or non-finite value does nothing.
int32_t rngMtStir(void* state, double x)
{
    if (engIsMissing(x) || x == 0 || !std::isfinite(x)) return 0;
    const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(std::fmod(x, kTwoPow32)));
    if (v == 0) return 1;
    rngMtRehash(asState(state), kTagKey, v);
    return 1;
}

uint32_t rngMtNextU32(void* state) { return VARNIX_DISPATCH(rngMtNextU32)(state); }
uint64_t rngMtNextU64(void* state) { return VARNIX_DISPATCH(rngMtNextU64)(state); }
double rngMtUniform(void* state) { return VARNIX_DISPATCH(rngMtUniform)(state); }
void rngMtUniforms(void* state, double* out, int64_t count) { VARNIX_DISPATCH(rngMtUniforms)(state, out, count); }
double rngMtUniformAlternate(void* state) { return VARNIX_DISPATCH(rngMtUniformAlternate)(state); }
double rngMtUniformHalf(void* state) { return VARNIX_DISPATCH(rngMtUniformHalf)(state); }
double rngMtUniformPlus1(void* state) { return VARNIX_DISPATCH(rngMtUniformPlus1)(state); }
double rngMtUniformEven(void* state) { return VARNIX_DISPATCH(rngMtUniformEven)(state); }

void rngMtDumpState32(void* state, int32_t count)
{
    rngDumpWords32(static_cast<const uint32_t*>(state), MT_WORDS + 1, count);  // the words and the index
}

void rngMtDumpState64(void* state, int32_t count)
{
    uint64_t words[kWords64];
    std::memcpy(words, state, sizeof words);
    rngDumpWords64(words, kWords64, count);
}

template <Rule R>
const char* methodName()
{
    if constexpr (R == Rule::Mt1998) return "MT1998";
    if constexpr (R == Rule::Mt2002) return "MT32";
    return "MTHYBRID";
}

template <Rule R>
uint64_t rngMtStateSize()
{
    rngReportMessage(RNG_SEV_INFO, RNG_MSG_STATE_SIZE, methodName<R>(), kStateBytes);
    return kStateBytes;
}

constexpr uint64_t kFamilyFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED32 |
                                  GEN_FLAG_KEY32 | GEN_FLAG_COUNTER32 | GEN_FLAG_OUTPUT32 | GEN_FLAG_BIT13;
static_assert(kFamilyFlags == 0x28AF);

template <Rule R>
void install(GeneratorDescriptor* d, const char* description)
{
    rngInstallIdentity(d, GeneratorIdentity{methodName<R>(), description, kFamilyFlags, MT_STATE_WORD_BYTES, 32,
                                            0xFFFFFFFFu, 0xFFFFFFFFu});
    GeneratorOps& ops = d->ops;
    ops.stateSize = rngMtStateSize<R>;
    ops.dumpState32 = rngMtDumpState32;
    ops.dumpState64 = rngMtDumpState64;
    ops.setStateFromBytes = rngMtSetStateFromBytes;
    ops.seed32 = rngMtSeed32<R>;
    ops.seed64 = rngMtSeed64<R>;
    ops.seedFromDouble = rngMtSeedFromDouble<R>;
    ops.setKey32 = rngMtSetKey32;
    ops.setKey64 = rngMtSetKey64;
    ops.stir = rngMtStir;
    ops.setCounter32 = rngMtSetCounter32;
    ops.setCounter64 = rngMtSetCounter64;
    ops.nextU32 = rngMtNextU32;
    ops.nextU64 = rngMtNextU64;
    ops.uniform = rngMtUniform;
    ops.uniformAlternate = rngMtUniformAlternate;
    // The words are never 0, so the rejecting and the plain conversion are the same.
    ops.uniformNative = rngMtUniform;
    ops.uniform32Reject = rngMtUniform;
    ops.uniform32Half = rngMtUniformHalf;
    ops.uniform32Plus1 = rngMtUniformPlus1;
    ops.uniform32Plain = rngMtUniform;
    ops.uniform32Even = rngMtUniformEven;
}

}  // namespace

void rngInstallMt1998(GeneratorDescriptor* d) { install<Rule::Mt1998>(d, "1998 32-bit Mersenne Twister"); }
void rngInstallMt2002(GeneratorDescriptor* d) { install<Rule::Mt2002>(d, "2002 32-bit Mersenne Twister"); }
void rngInstallMtHybrid(GeneratorDescriptor* d)
{
    install<Rule::Hybrid>(d, "Hybrid 1998/2002 32-bit Mersenne Twister");
}

RngUniformFill rngMtUniformFill(double (*uniform)(void* state))
{
    return uniform == rngMtUniform ? rngMtUniforms : nullptr;
}

int32_t rngMtSetStateFromBytes(void* state, const void* bytes, int32_t length, uint64_t mode)
{
    if (length <= 0 || !bytes) return 0;
    auto* array = static_cast<uint8_t*>(state);
    const auto* input = static_cast<const uint8_t*>(bytes);
    const uint64_t n = static_cast<uint64_t>(length);
    int32_t result = 4;
    if (n >= MT_STATE_WORD_BYTES) {
        std::memcpy(array, input, MT_STATE_WORD_BYTES);
        result = 2;
    } else if (mode & GEN_LOAD_REPEAT) {
        for (uint64_t at = 0; at < MT_STATE_WORD_BYTES; at += n)
            std::memcpy(array + at, input, std::min(n, MT_STATE_WORD_BYTES - at));
        result = 3;
    } else {
        std::memcpy(array, input, n);
        if (mode & GEN_LOAD_NO_PADDING) {
            result = 1;
        } else {
            if (n < 8) std::memset(array + n, 0, 8 - n);
            const uint64_t whole = std::max<uint64_t>(n / 8, 1);
            for (uint64_t j = 0; j + whole < kWords64; ++j) {
                uint64_t word;
                std::memcpy(&word, array + 8 * j, 8);
                word = rngFmix64(word);
                std::memcpy(array + 8 * (j + whole), &word, 8);
            }
        }
    }
    rngMtRepairDegenerateArray(array);
    return result;
}

#endif
