// The PCG families: a linear congruential generator whose output is its state passed
// through the RXS-M-XS permutation of the same width (M. E. O'Neill, "PCG: A family
// of simple fast space-efficient statistically good algorithms for random number
// generation", Harvey Mudd College, HMC-CS-2014-0905), on a 32-bit word (PCG32I) and
// a 64-bit word (PCG64I). Two departures from the paper's generators: the draw steps
// the state first and permutes the new state, and seeding and keying are our own:
//   seed v:  inc = 1, s = v + 1
//   key k:   inc = 2k + 1 (odd, so the congruence runs through every word),
//            s = s + 2k
//
// Storage: the state word s, then the increment inc of the same width. Seeding writes
// both; loading bytes writes s alone and keeps inc.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"

namespace {

constexpr uint64_t kFlags32 = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED32 |
                              GEN_FLAG_KEY32 | GEN_FLAG_OUTPUT32;
constexpr uint64_t kFlags64 = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED64 |
                              GEN_FLAG_KEY64 | GEN_FLAG_OUTPUT64;
static_assert(kFlags32 == 0x82F && kFlags64 == 0x1057);

// The congruential multipliers and the permutations' multipliers of the paper.
constexpr uint32_t kMultiplier32 = 747796405u;
constexpr uint64_t kMultiplier64 = 6364136223846793005ull;
constexpr uint32_t kPermute32 = 277803737u;
constexpr uint64_t kPermute64 = 12605985483714917081ull;

// Largest stream keys: 2k + 1 still fits the word.
constexpr uint64_t kMaxKey32 = 0x7FFFFFFFu;
constexpr uint64_t kMaxKey64 = 0x7FFFFFFFFFFFFFFFull;

template <typename Word>
struct PcgState {
    Word s;
    Word inc;
};
static_assert(sizeof(PcgState<uint32_t>) == 8 && sizeof(PcgState<uint64_t>) == 16);

template <typename Word>
PcgState<Word>* asState(void* state)
{
    return static_cast<PcgState<Word>*>(state);
}

// RXS-M-XS: a random xorshift chosen by the top bits, a multiplication, an xorshift.
uint32_t permute(uint32_t x)
{
    x ^= x >> ((x >> 28) + 4);
    x *= kPermute32;
    return x ^ (x >> 22);
}

uint64_t permute(uint64_t x)
{
    x ^= x >> ((x >> 59) + 5);
    x *= kPermute64;
    return x ^ (x >> 43);
}

template <typename Word>
Word step(void* state)
{
    PcgState<Word>* st = asState<Word>(state);
    st->s = st->s * (sizeof(Word) == 4 ? Word(kMultiplier32) : Word(kMultiplier64)) + st->inc;
    return permute(st->s);
}

template <typename Word>
void seedState(void* state, Word v)
{
    PcgState<Word>* st = asState<Word>(state);
    st->inc = 1;
    st->s = v + 1;
}

// A key k != 0 moves the state by 2k and makes 2k + 1 the increment.
template <typename Word>
void applyKey(void* state, Word k)
{
    PcgState<Word>* st = asState<Word>(state);
    st->inc = 2 * k + 1;
    st->s += 2 * k;
}

// Key operations: 0 is refused. A key of the family's width answers 2, a widened or
// cut one 1; a 64-bit key whose low 32 bits are 0 keys nothing on the 32-bit family.
template <typename Word, typename Key>
int32_t setKey(void* state, Key key)
{
    if (key == 0) return 0;
    if (const Word k = static_cast<Word>(key)) applyKey<Word>(state, k);
    return sizeof(Word) == sizeof(Key) ? 2 : 1;
}

// Stir keys the generator with the value reduced modulo the word size; a reduced
// value of 0 changes nothing.
template <typename Word>
int32_t stir(void* state, double value)
{
    if (genStirIgnored(value)) return 0;
    if (const Word k = static_cast<Word>(genStirWord64(value))) applyKey<Word>(state, k);
    return 1;
}

uint64_t size32() { return genReportStateSize("PCG32I", sizeof(PcgState<uint32_t>)); }
uint64_t size64() { return genReportStateSize("PCG64I", sizeof(PcgState<uint64_t>)); }

template <typename Word>
void install(GeneratorDescriptor* d)
{
    constexpr bool narrow = sizeof(Word) == 4;
    GeneratorOps& ops = genInstallWordPair<Word, seedState<Word>, step<Word>>(
        d,
        narrow ? GeneratorIdentity{"PCG32I", "32-bit PCG32i", kFlags32, 4, 32, UINT32_MAX, kMaxKey32}
               : GeneratorIdentity{"PCG64I", "64-bit PCG64i", kFlags64, 8, 64, UINT64_MAX, kMaxKey64},
        narrow ? size32 : size64);
    ops.setKey32 = setKey<Word, uint32_t>;
    ops.setKey64 = setKey<Word, uint64_t>;
    ops.stir = stir<Word>;
}

}  // namespace

void genInstallPcg32i(GeneratorDescriptor* d) { install<uint32_t>(d); }
void genInstallPcg64i(GeneratorDescriptor* d) { install<uint64_t>(d); }
