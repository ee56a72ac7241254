// UTF-16 helpers of the random-number layer. Texts are units with an explicit count;
// nothing looks for a NUL. A blank is U+0020 only.
#pragma once
#include <cstdint>

// Case mapping in place: units above 127 through the kernel's locale service when
// there is one, everything else through the built-in tables.
void rngLowerCase16(char16_t* text, uint64_t count);
void rngUpperCase16(char16_t* text, uint64_t count);

// The built-in simple case mappings of one unit.
char16_t rngLowerUnit(char16_t unit);
char16_t rngUpperUnit(char16_t unit);

// 1 when the counts are equal and the units pairwise equal after lower-casing by the
// tables (never by the host), else 0.
int32_t rngEqualNoCase16(const char16_t* a, uint64_t countA, const char16_t* b, uint64_t countB);

// Compares with blank padding: 0 equal, -1/1 equal but for case (the sign of the
// first case difference), -2/2 different (the sign of the first difference beyond
// case, or of the side with a non-blank extra part).
int32_t rngComparePadded16(const char16_t* a, int64_t countA, const char16_t* b, int64_t countB);

// The count less the trailing blanks.
uint64_t rngTrimmedLength16(const char16_t* text, uint64_t count);

// Replace each unit by the smallest (low) or largest (high) unit of its case class.
void rngCaseFoldLow16(char16_t* text, uint64_t count);
void rngCaseFoldHigh16(char16_t* text, uint64_t count);

// Converts `length` bytes of 8-bit text in the session's encoding to UTF-16 through
// the kernel's session decoder; returns the units written (no NUL is added). `out`
// must hold `length` units.
uint64_t rngWidenText(const char* text, char16_t* out, uint64_t length);

// A reading of the host's clock.
double rngHostClock();
