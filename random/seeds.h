// Seeds: the automatic seeds (a host setting, else the processor's instruction,
// else the clock), the clock seeds, and the normalizer that maps any double onto a
// family's seed range.
#pragma once
#include <cstdint>

// "nimmet.RNGSEED" when it holds a nonzero value, else the instruction, else the
// clock. The 32-bit seed is reduced to 31 bits (0x7FFFFFFF becomes 1) unless it
// came from the setting; it may be 0.
uint64_t rngAutoSeed64();
int32_t rngAutoSeed32();

// Seeds from the first change of the host clock, mixed with counters of the process.
uint64_t rngClockSeed64();
uint32_t rngClockSeed32();

// Maps a seed given as a double into 1..maxSeed: 0 for a missing, non-finite or
// non-positive value; the value itself when it is an integer within range; else a
// value derived from its binary mantissa (an error message when even that falls
// outside the bound).
double rngNormalizeSeed(double seed, uint64_t maxSeed);

// Does nothing: the operation of a slot that has nothing to do.
struct RandomStream;
void rngEmptyHook(RandomStream* stream, int64_t count);
