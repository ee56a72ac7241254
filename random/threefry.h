// The Threefry counter-based generators (J. K. Salmon, M. A. Moraes, R. O. Dror and
// D. E. Shaw, "Parallel random numbers: as easy as 1, 2, 3", SC11, 2011): 20 rounds
// of the Threefry block function encrypt a counter under a key, and the words of the
// resulting block are the draws. FRY2X64 and FRY4X64 deliver 64-bit words from two-
// and four-word blocks, FRY2X32 32-bit words from two-word blocks.
//
// Storage (at the start of the stream's state block), all words of the family's
// width, little-endian:
//   counter[N]  word 0 counts blocks; the N words advance as one integer that wraps
//               to 0. In the two-word families word 1 holds the hashed substream.
//   key[N]      word 0 the seed, the rest hashed from it; word 1 accumulates stream
//               keys and stir values, and in FRY4X64 word 2 the substream values.
//   block[N]    the block last computed from counter and key.
//   index       the block word the next draw delivers; at 0 (or any value outside
//               the block, which a state written from outside may hold) the next
//               draw computes a new block first. The counter moves on as soon as
//               the block's last word has been delivered.
// Loading bytes fills the counter alone; key, block and index keep their values.
#pragma once
#include <cstdint>

template <typename Word, int N>
struct ThreefryState {
    Word counter[N];
    Word key[N];
    Word block[N];
    Word index;
};

using Fry2x64State = ThreefryState<uint64_t, 2>;
using Fry2x32State = ThreefryState<uint32_t, 2>;
using Fry4x64State = ThreefryState<uint64_t, 4>;
static_assert(sizeof(Fry2x64State) == 56 && sizeof(Fry2x32State) == 28 && sizeof(Fry4x64State) == 104);

// Rounds of every block function here.
inline constexpr int GEN_THREEFRY_ROUNDS = 20;

// One block of Threefry-2x64-20, Threefry-2x32-20 and Threefry-4x64-20: out is the
// counter encrypted under the key, with the key injected before the first round and
// after every fourth. Pure functions; out may not overlap the inputs.
void genFry2x64Block(uint64_t out[2], const uint64_t counter[2], const uint64_t key[2]);
void genFry2x32Block(uint32_t out[2], const uint32_t counter[2], const uint32_t key[2]);
void genFry4x64Block(uint64_t out[4], const uint64_t counter[4], const uint64_t key[4]);
