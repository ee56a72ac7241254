// The Subtract-Key families: a Weyl sequence (H. Weyl's equidistribution of the
// multiples of a number modulo 1, as a counter stepping by a fixed key) on a 32-bit
// word (SUBKEY32) and a 64-bit word (SUBKEY64). Each draw is x <- x - key modulo the
// word size, and the new x is the output.
//
// Storage: the word x, then the key of the same width. Seeding and loading bytes
// write x alone; the key is set by the key operations and by stir.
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

// The key a stream gets at seeding while its key is still 0: without it x never
// moves and every draw repeats the seed. Odd, so that the sequence runs through
// every word before it repeats (the fractional part of the golden ratio).
constexpr uint32_t kDefaultKey32 = 0x9E3779B9u;
constexpr uint64_t kDefaultKey64 = 0x9E3779B97F4A7C15ull;

template <typename Word>
struct SubkeyState {
    Word x;
    Word key;
};
static_assert(sizeof(SubkeyState<uint32_t>) == 8 && sizeof(SubkeyState<uint64_t>) == 16);

template <typename Word>
SubkeyState<Word>* asState(void* state)
{
    return static_cast<SubkeyState<Word>*>(state);
}

template <typename Word>
Word step(void* state)
{
    SubkeyState<Word>* s = asState<Word>(state);
    s->x -= s->key;
    return s->x;
}

template <typename Word>
void seedX(void* state, Word v)
{
    SubkeyState<Word>* s = asState<Word>(state);
    s->x = v;
    if (s->key == 0) s->key = sizeof(Word) == 4 ? Word(kDefaultKey32) : Word(kDefaultKey64);
}

// Key operations: a key of 0 is refused and the old key stays. The result is 2 when
// the key has the family's own width, 1 when it was widened or cut.
int32_t setKey32Of32(void* state, uint32_t key)
{
    if (key == 0) return 0;
    asState<uint32_t>(state)->key = key;
    return 2;
}

int32_t setKey64Of32(void* state, uint64_t key)
{
    if (key == 0) return 0;
    asState<uint32_t>(state)->key = static_cast<uint32_t>(key);
    return 1;
}

int32_t setKey32Of64(void* state, uint32_t key)
{
    if (key == 0) return 0;
    asState<uint64_t>(state)->key = key;
    return 1;
}

int32_t setKey64Of64(void* state, uint64_t key)
{
    if (key == 0) return 0;
    asState<uint64_t>(state)->key = key;
    return 2;
}

// Stir: the key becomes the value reduced modulo the word size (truncated toward 0);
// a missing, zero or non-finite value changes nothing.
int32_t stir32(void* state, double value)
{
    if (genStirIgnored(value)) return 0;
    asState<uint32_t>(state)->key = static_cast<uint32_t>(genStirWord64(value));
    return 1;
}

int32_t stir64(void* state, double value)
{
    if (genStirIgnored(value)) return 0;
    asState<uint64_t>(state)->key = genStirWord64(value);
    return 1;
}

uint64_t size32() { return genReportStateSize("SUBKEY32", sizeof(SubkeyState<uint32_t>)); }
uint64_t size64() { return genReportStateSize("SUBKEY64", sizeof(SubkeyState<uint64_t>)); }

// Fills a descriptor for the family on Word: the 32-bit family or the 64-bit one.
template <typename Word>
void install(GeneratorDescriptor* d)
{
    constexpr bool narrow = sizeof(Word) == 4;
    GeneratorOps& ops = genInstallWordPair<Word, seedX<Word>, step<Word>>(
        d,
        narrow ? GeneratorIdentity{"SUBKEY32", "32-bit Subtract Key", kFlags32, 4, 32, UINT32_MAX, UINT32_MAX}
               : GeneratorIdentity{"SUBKEY64", "64-bit Subtract Key", kFlags64, 8, 64, UINT64_MAX, UINT64_MAX},
        narrow ? size32 : size64);
    if constexpr (narrow) {
        ops.setKey32 = setKey32Of32;
        ops.setKey64 = setKey64Of32;
        ops.stir = stir32;
    } else {
        ops.setKey32 = setKey32Of64;
        ops.setKey64 = setKey64Of64;
        ops.stir = stir64;
    }
}

}  // namespace

void genInstallSubkey32(GeneratorDescriptor* d) { install<uint32_t>(d); }
void genInstallSubkey64(GeneratorDescriptor* d) { install<uint64_t>(d); }
