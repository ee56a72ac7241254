// Missing values are NaN bit patterns whose top 16 bits are all ones. They are told
// apart by their bits alone, before any ordered comparison or conversion to integer.
#pragma once
#include <bit>
#include <cstdint>

inline constexpr uint64_t MISSING_TOP_MASK = 0xFFFF000000000000ull;
inline constexpr uint64_t MISSING_DOT_BITS = 0xFFFFD10000000000ull;
inline constexpr uint64_t MISSING_UNDERSCORE_BITS = 0xFFFFD20000000000ull;
inline constexpr uint64_t MISSING_LETTER_A_BITS = 0xFFFFBE0000000000ull;  // B..Z one less each in the third byte

inline constexpr double MISSING_DOT = std::bit_cast<double>(MISSING_DOT_BITS);
inline constexpr double MISSING_UNDERSCORE = std::bit_cast<double>(MISSING_UNDERSCORE_BITS);

inline constexpr bool engIsMissing(double value)
{
    return (std::bit_cast<uint64_t>(value) & MISSING_TOP_MASK) == MISSING_TOP_MASK;
}

// The lettered missing value of 'A'..'Z' (index 0..25).
inline constexpr double engMissingLetter(int index)
{
    return std::bit_cast<double>(MISSING_LETTER_A_BITS - (static_cast<uint64_t>(index) << 40));
}

// 1 when one of the n values is missing, else 0 (also for n = 0).
inline int engAnyMissing(const double* values, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        if (engIsMissing(values[i])) return 1;
    }
    return 0;
}

// The missing value a character stands for: '.' the ordinary one, '_' or '-' the
// underscore, a letter of either case its lettered value, anything else the ordinary.
inline constexpr double engMissingValue(char16_t letter)
{
    if (letter == u'_' || letter == u'-') return MISSING_UNDERSCORE;
    if (letter >= u'A' && letter <= u'Z') return engMissingLetter(letter - u'A');
    if (letter >= u'a' && letter <= u'z') return engMissingLetter(letter - u'a');
    return MISSING_DOT;
}
