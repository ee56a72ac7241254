// Machine constants of the double format, each defined once. A role that uses one of
// them (a bound, a tolerance, a substitute value) keeps its own name where it is used
// and is derived from the constant here, so that the roles stay readable and the
// number stays single.
//
// Several of these are not the exact powers of two they stand for but a few units in
// the last place above them; the bit patterns are pinned below so that no rewrite of a
// literal changes a result. Values that differ stay different constants: the overflow
// bound of numExp (matherr.cpp) is not the logarithm of the largest double.
#pragma once
#include <bit>
#include <cstdint>

// The largest finite double and its natural logarithm.
inline constexpr double NUM_LARGEST_DOUBLE = 1.7976931348623157e308;
inline constexpr double NUM_LOG_LARGEST_DOUBLE = 709.782712893384;

// The smallest normal double, and the value one unit in the last place above it.
inline constexpr double NUM_SMALLEST_NORMAL = 2.2250738585072014e-308;
inline constexpr double NUM_ABOVE_SMALLEST_NORMAL = 2.225073858507202e-308;

// Exponents below this edge give results under the normal range: just above ln of the
// smallest normal double (-708.39641853226...).
inline constexpr double NUM_EXP_UNDERFLOW_EDGE = -708.3964185;

// Just above 2^512 and 2^-511: the range within which the recurrences and sums of the
// numerical library keep their values, and the failed objective of the engine.
inline constexpr double NUM_HUGE = 1.3407807929943e154;
inline constexpr double NUM_TINY = 1.491668147e-154;

// Just above 2^-53, the unit roundoff, and 2^-26.5, its square root.
inline constexpr double NUM_ROUNDOFF = 1.110223024625157e-16;
inline constexpr double NUM_ROOT_ROUNDOFF = 1.053671212772351e-8;

// The largest 32-bit integer as a double: the bound of integral exponents and counts.
inline constexpr double NUM_INT32_LIMIT = 2147483647.0;

// log(2 pi) / 2 to the double nearest it: the normal density's and Stirling's series'
// constant, shared by the library and the likelihood's formulas.
inline constexpr double NUM_HALF_LOG_2PI = 0.9189385332046728;

// 2^53: from here on every double is an integer, and the spacing of doubles exceeds 1.
inline constexpr double NUM_TWO_POW_53 = 9007199254740992.0;

static_assert(std::bit_cast<uint64_t>(NUM_LARGEST_DOUBLE) == 0x7FEFFFFFFFFFFFFFull);
static_assert(std::bit_cast<uint64_t>(NUM_LOG_LARGEST_DOUBLE) == 0x40862E42FEFA39EFull);
static_assert(std::bit_cast<uint64_t>(NUM_SMALLEST_NORMAL) == 0x0010000000000000ull);
static_assert(std::bit_cast<uint64_t>(NUM_ABOVE_SMALLEST_NORMAL) == 0x0010000000000001ull);
static_assert(std::bit_cast<uint64_t>(NUM_EXP_UNDERFLOW_EDGE) == 0xC086232BDD76683Cull);
static_assert(std::bit_cast<uint64_t>(NUM_HUGE) == 0x5FF0000000000087ull);
static_assert(std::bit_cast<uint64_t>(NUM_TINY) == 0x20000000002302ACull);
static_assert(std::bit_cast<uint64_t>(NUM_ROUNDOFF) == 0x3CA0000000000002ull);
static_assert(std::bit_cast<uint64_t>(NUM_ROOT_ROUNDOFF) == 0x3E46A09E667F3BCEull);
static_assert(std::bit_cast<uint64_t>(NUM_TWO_POW_53) == 0x4340000000000000ull);
