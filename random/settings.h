// Host settings as the random-number layer reads and writes them. Keys are UTF-16
// with a length in units; a length of 0 or less means the key ends at its NUL.
// No helper fails towards its caller: a failed read leaves the default, and the
// failure is reported on the kernel's default journal (a missing setting is not a
// failure). When the setting "OSENV.VORN_ZEMNR_DEBUG" exists, every helper prints a
// trace line of what it read or wrote. Without a default journal they work silently.
#pragma once
#include <cstdint>

#include "host/status.h"

// Markers of rngParseInteger16: text that is no integer, and the cap of a larger one.
inline constexpr int64_t RNG_NOT_AN_INTEGER = -9007199254740992LL;  // -2^53
inline constexpr int64_t RNG_INTEGER_CAP = 9007199254740992LL;      // 2^53

// The count a count-down reads when the setting holds no usable integer.
inline constexpr int64_t RNG_NO_COUNT = -666;
inline constexpr int32_t RNG_SETTING_TEXT_UNITS = 100;  // text the helpers read for their own use

// Reads a text setting into out (capacity in units, NUL included); returns the
// units before the NUL. A capacity below 2 reads nothing.
int32_t zemnrtget(const char16_t* key, int32_t keyLength, char16_t* out, int32_t capacity);

// Reads an integer; a setting that holds text is parsed by rngParseInteger16.
int64_t zemnrlget(const char16_t* key, int32_t keyLength, int64_t fallback);

// Reads a double.
double zemnrdget(const char16_t* key, int32_t keyLength, double fallback);

// A count-down kept in the host store: while the setting does not exist, writes and
// returns the initial count; once it holds a count n, stores and returns n - 1,
// down to -1 where it stays. The call that returns 0 issues RNG message 202.
int32_t zemnrlimit(const char16_t* key, int32_t keyLength, int64_t initialCount);

// One keyword of a lookup list: upper case, NUL-terminated.
struct RngKeyword {
    const char16_t* keyword;
    int64_t value;
};

// Looks the setting's text (trailing blanks dropped, upper-cased) up among the
// keywords and returns the low 32 bits of the matching value, else the default. A
// text that matches none is reported (RNG message 201) and the setting emptied.
int32_t zemnrlookList(const char16_t* key, int32_t keyLength, int32_t fallback, const RngKeyword* keywords,
                      int32_t count);
// The same with the pairs (const char16_t* keyword, int64_t value) as arguments,
// ended by a null keyword.
int32_t zemnrlook(const char16_t* key, int32_t keyLength, int32_t fallback, ...);

// Writers: an integer (as text when the setting holds text) and a text.
Status zemnrlset(const char16_t* key, int32_t keyLength, int64_t value);
Status zemnrtset(const char16_t* key, int32_t keyLength, const char16_t* text);

// Parses blanks, one optional sign, digits, an optional point followed by zeros
// only, blanks. Gives RNG_NOT_AN_INTEGER for anything else and RNG_INTEGER_CAP
// (negated for a negative number) once the digits exceed 2^53.
int64_t rngParseInteger16(const char16_t* text);
