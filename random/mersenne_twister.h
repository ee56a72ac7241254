// The 32-bit Mersenne Twister family: MT19937 as published by M. Matsumoto and
// T. Nishimura ("Mersenne Twister: a 623-dimensionally equidistributed uniform
// pseudo-random number generator", ACM TOMACS 8(1), 1998), offered as three methods
// that differ only in how a seed word s fills the 624-word array:
//   MT1998    words[k] = 69069 words[k-1]                                  (1998 rule)
//   MT32      words[k] = 1812433253 (words[k-1] ^ (words[k-1] >> 30)) + k  (2002 rule)
//   MTHYBRID  the 1998 rule when s & 0x1FFF != 0, else the 2002 rule
// A tempered word of 0 is skipped, so no draw returns 0.
#pragma once
#include <cstdint>

struct GeneratorDescriptor;

inline constexpr int32_t MT_WORDS = 624;
inline constexpr uint64_t MT_STATE_WORD_BYTES = MT_WORDS * 4;  // 2496

// The state in a stream's state block. index counts the words of the current block
// already delivered; MT_WORDS or more regenerates the array before the next draw.
struct MtState {
    uint32_t words[MT_WORDS];
    int32_t index;
};
static_assert(sizeof(MtState) == 2500);

// A block form of a uniform: count draws into out[0 .. count), in order, the values and
// the state that count calls of the uniform leave.
using RngUniformFill = void (*)(void* state, double* out, int64_t count);

// The block form of `uniform` when it is this family's uniform (its slot 17: the next
// tempered word times 2^-32), else null.
RngUniformFill rngMtUniformFill(double (*uniform)(void* state));

void rngInstallMt1998(GeneratorDescriptor* descriptor);
void rngInstallMt2002(GeneratorDescriptor* descriptor);
void rngInstallMtHybrid(GeneratorDescriptor* descriptor);

// Loads bytes into the first 2496 bytes of a state, never the word behind them:
// 0 nothing done (length <= 0), 2 whole array copied (length >= 2496), 3 filled by
// repeating the input (GEN_LOAD_REPEAT), 1 only the given bytes (GEN_LOAD_NO_PADDING),
// 4 the rest filled by hashing (each 64-bit word the 64-bit finalization mix of the
// word n before it, n the whole input words, at least 1). Shared with the 64-bit
// twister, whose array has the same size. An array whose bits the recurrence reads are
// all zero (everything but the low 31 bits of the first 32-bit word) would give no
// usable draw in either twister: it gets the top bit of that word set.
int32_t rngMtSetStateFromBytes(void* state, const void* bytes, int32_t length, uint64_t mode);
