// The Threefry families FRY2X64, FRY2X32 and FRY4X64 (storage and block function in
// threefry.h). One template serves all three: Word is the word width, N the words of
// counter, key and block. The families differ where the template asks:
//   - the substream (counter operation) replaces counter word 1 in the two-word
//     families and is mixed into key word 2 in FRY4X64;
//   - the hash of seeds, keys, substreams and stir values is the 64-bit or 32-bit
//     MurmurHash3 finalizer by the word width.
// Seeding sets every field: key {s, h(s + 1), ..., h(s + N - 1)}, counter {1, 0, ...},
// an empty block and index 0, so a seeded stream first delivers block 1.
#include "random/threefry.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFlags64 = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED64 |
                              GEN_FLAG_KEY64 | GEN_FLAG_COUNTER64 | GEN_FLAG_POSITION64 | GEN_FLAG_OUTPUT64;
constexpr uint64_t kFlags32 = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED32 |
                              GEN_FLAG_KEY32 | GEN_FLAG_COUNTER32 | GEN_FLAG_POSITION32 | GEN_FLAG_OUTPUT32;
static_assert(kFlags64 == 0x1557 && kFlags32 == 0xAAF);

// The key schedule's extra word starts from this parity constant (the 64-bit one's
// high half for 32-bit words) and takes the XOR of the key words.
constexpr uint64_t kParity64 = 0x1BD11BDAA9FC1A22ull;
constexpr uint32_t kParity32 = 0x1BD11BDAu;

// Rotation amounts of rounds r mod 8, one per word pair mixed in a round.
constexpr int kRotations2x64[8][1] = {{16}, {42}, {12}, {31}, {16}, {32}, {24}, {21}};
constexpr int kRotations2x32[8][1] = {{13}, {15}, {26}, {6}, {17}, {29}, {16}, {24}};
constexpr int kRotations4x64[8][2] = {{14, 16}, {52, 57}, {23, 40}, {5, 37},
                                      {25, 33}, {46, 12}, {58, 22}, {32, 32}};

constexpr int kRoundsPerInjection = 4;
static_assert(GEN_THREEFRY_ROUNDS % kRoundsPerInjection == 0);

// One mixing step: a += b; b = rotl(b, rotation) ^ a.
template <typename Word>
void mix(Word& a, Word& b, int rotation)
{
    a += b;
    b = std::rotl(b, rotation) ^ a;
}

// One round. The four-word rounds mix the pairs (0, 1), (2, 3) on even rounds and
// (0, 3), (2, 1) on odd ones; the word indexes are constants, so the words stay in
// registers.
template <typename Word, int N, bool Odd>
void round(Word* x, const int* rotation)
{
    if constexpr (N == 2) {
        mix(x[0], x[1], rotation[0]);
    } else {
        mix(x[0], x[Odd ? 3 : 1], rotation[0]);
        mix(x[2], x[Odd ? 1 : 3], rotation[1]);
    }
}

// Threefry with N words: the key schedule ks = key words and their parity word; the
// counter plus ks starts the rounds, and after each group of four rounds injection s
// adds ks[(s + i) mod (N + 1)] to word i and s to the last word.
template <typename Word, int N>
void threefry(Word* out, const Word* counter, const Word* key, const int (&rotations)[8][N / 2], Word parity)
{
    Word ks[N + 1];
    ks[N] = parity;
    for (int i = 0; i < N; ++i) {
        ks[i] = key[i];
        ks[N] ^= key[i];
    }
    Word x[N];
    for (int i = 0; i < N; ++i) x[i] = counter[i] + ks[i];
    for (int s = 1; s <= GEN_THREEFRY_ROUNDS / kRoundsPerInjection; ++s) {
        const int first = (s - 1) * kRoundsPerInjection % 8;
        round<Word, N, false>(x, rotations[first]);
        round<Word, N, true>(x, rotations[first + 1]);
        round<Word, N, false>(x, rotations[first + 2]);
        round<Word, N, true>(x, rotations[first + 3]);
        for (int i = 0; i < N; ++i) x[i] += ks[(s + i) % (N + 1)];
        x[N - 1] += static_cast<Word>(s);
    }
    for (int i = 0; i < N; ++i) out[i] = x[i];
}

template <typename Word, int N>
void computeBlock(ThreefryState<Word, N>* s)
{
    if constexpr (N == 4)
        genFry4x64Block(s->block, s->counter, s->key);
    else if constexpr (sizeof(Word) == 8)
        genFry2x64Block(s->block, s->counter, s->key);
    else
        genFry2x32Block(s->block, s->counter, s->key);
}

template <typename Word, int N>
ThreefryState<Word, N>* asState(void* state)
{
    return static_cast<ThreefryState<Word, N>*>(state);
}

template <typename Word>
Word hashWord(Word v)
{
    if constexpr (sizeof(Word) == 8)
        return rngFmix64(v);
    else
        return rngFmix32(v);
}

// The native draw: the next word of the block, a new block computed first when the
// index stands at 0 (or outside the block), the counter carried on past the last word.
template <typename Word, int N>
Word next(void* state)
{
    ThreefryState<Word, N>* s = asState<Word, N>(state);
    if (s->index >= N) s->index = 0;
    if (s->index == 0) computeBlock(s);
    const Word w = s->block[s->index];
    if (++s->index == N) {
        s->index = 0;
        for (int i = 0; i < N && ++s->counter[i] == 0; ++i) {}
    }
    return w;
}

template <typename Word, int N>
void seed(void* state, Word v)
{
    ThreefryState<Word, N>* s = asState<Word, N>(state);
    s->key[0] = v;
    for (int i = 1; i < N; ++i) s->key[i] = hashWord<Word>(v + static_cast<Word>(i));
    for (int i = 0; i < N; ++i) {
        s->counter[i] = 0;
        s->block[i] = 0;
    }
    s->counter[0] = 1;
    s->index = 0;
}

// Result of an operation on an argument of type Arg: 2 when it has the family's
// width, 1 when it was widened or cut.
template <typename Word, typename Arg>
constexpr int32_t widthResult()
{
    return sizeof(Arg) == sizeof(Word) ? 2 : 1;
}

// Stream key: a zero key is refused (0, nothing changed); a key whose low Word bits
// are 0 changes nothing. Otherwise its hash is mixed into key word 1; the block in
// hand is left as computed under the old key.
template <typename Word, int N, typename Arg>
int32_t setKey(void* state, Arg key)
{
    if (key == 0) return 0;
    if (const Word v = static_cast<Word>(key)) asState<Word, N>(state)->key[1] ^= hashWord<Word>(v);
    return widthResult<Word, Arg>();
}

// Substream: a value whose low Word bits are 0 changes nothing. Otherwise its hash
// replaces counter word 1 (two-word families) or is mixed into key word 2 (FRY4X64).
template <typename Word, int N, typename Arg>
int32_t setCounter(void* state, Arg counter)
{
    if (const Word v = static_cast<Word>(counter)) {
        ThreefryState<Word, N>* s = asState<Word, N>(state);
        if constexpr (N == 2)
            s->counter[1] = hashWord<Word>(v);
        else
            s->key[2] ^= hashWord<Word>(v);
    }
    return widthResult<Word, Arg>();
}

// Position n: word n mod N of block n / N of the current substream. A position
// inside a block computes that block at once, so that the next draw delivers its
// word n mod N.
template <typename Word, int N, typename Arg>
int32_t setPosition(void* state, Arg position)
{
    ThreefryState<Word, N>* s = asState<Word, N>(state);
    s->counter[0] = static_cast<Word>(position / N);
    s->index = static_cast<Word>(position % N);
    if (s->index != 0) computeBlock(s);
    return 1;
}

// Stir: the value reduced modulo 2^bits (truncated toward 0, a negative remainder as
// its two's complement) mixes its hash into key word 1. A missing, zero or
// non-finite value is ignored (0); one that reduces to 0 changes nothing (1).
template <typename Word, int N>
int32_t stir(void* state, double value)
{
    if (engIsMissing(value) || value == 0 || !std::isfinite(value)) return 0;
    const double r = std::fmod(value, std::ldexp(1.0, 8 * static_cast<int>(sizeof(Word))));
    const uint64_t magnitude = static_cast<uint64_t>(std::fabs(r));  // |r| < 2^64
    if (const Word v = static_cast<Word>(r < 0 ? 0 - magnitude : magnitude))
        asState<Word, N>(state)->key[1] ^= hashWord<Word>(v);
    return 1;
}

uint64_t size2x64() { return genReportStateSize("FRY2X64", sizeof(Fry2x64State)); }
uint64_t size2x32() { return genReportStateSize("FRY2X32", sizeof(Fry2x32State)); }
uint64_t size4x64() { return genReportStateSize("FRY4X64", sizeof(Fry4x64State)); }

// Fills the slots every Threefry family has; the width-specific seeds, draws,
// conversions and position slot are the installer's.
template <typename Word, int N>
void fillCommon(GeneratorOps& ops, uint64_t (*size)())
{
    using State = ThreefryState<Word, N>;
    ops.stateSize = size;
    ops.dumpState32 = genDumpWords32<sizeof(State)>;
    ops.dumpState64 = genDumpWords64<sizeof(State)>;
    ops.setStateFromBytes = genLoadBytesOf<N * sizeof(Word)>;
    ops.setKey32 = setKey<Word, N, uint32_t>;
    ops.setKey64 = setKey<Word, N, uint64_t>;
    ops.stir = stir<Word, N>;
    ops.setCounter32 = setCounter<Word, N, uint32_t>;
    ops.setCounter64 = setCounter<Word, N, uint64_t>;
}

template <int N>
void install64(GeneratorDescriptor* d, const char* name, const char* description, uint64_t (*size)())
{
    rngInstallIdentity(d, GeneratorIdentity{name, description, kFlags64, N * 8, 64, UINT64_MAX, UINT64_MAX});
    GeneratorOps& ops = d->ops;
    fillCommon<uint64_t, N>(ops, size);
    genFillSeeds64<seed<uint64_t, N>>(ops);
    ops.setPosition64 = setPosition<uint64_t, N, uint64_t>;
    genFillDraws64<next<uint64_t, N>>(ops);
}

}  // namespace

void genFry2x64Block(uint64_t out[2], const uint64_t counter[2], const uint64_t key[2])
{
    threefry<uint64_t, 2>(out, counter, key, kRotations2x64, kParity64);
}

void genFry2x32Block(uint32_t out[2], const uint32_t counter[2], const uint32_t key[2])
{
    threefry<uint32_t, 2>(out, counter, key, kRotations2x32, kParity32);
}

void genFry4x64Block(uint64_t out[4], const uint64_t counter[4], const uint64_t key[4])
{
    threefry<uint64_t, 4>(out, counter, key, kRotations4x64, kParity64);
}

void genInstallFry2x64(GeneratorDescriptor* d)
{
    install64<2>(d, "FRY2X64", "64-bit Random123 2x64-bit Threefry", size2x64);
}

void genInstallFry4x64(GeneratorDescriptor* d)
{
    install64<4>(d, "FRY4X64", "64-bit Random123 4x64-bit Threefry", size4x64);
}

void genInstallFry2x32(GeneratorDescriptor* d)
{
    rngInstallIdentity(d, GeneratorIdentity{"FRY2X32", "32-bit Random123 2x32-bit Threefry", kFlags32, 8, 32,
                                            UINT32_MAX, UINT32_MAX});
    GeneratorOps& ops = d->ops;
    fillCommon<uint32_t, 2>(ops, size2x32);
    genFillSeeds32<seed<uint32_t, 2>>(ops);
    ops.setPosition32 = setPosition<uint32_t, 2, uint32_t>;
    genFillDraws32<next<uint32_t, 2>>(ops);
}
