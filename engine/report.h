// Reporting the engine's messages through the instance journal, and the small helpers
// over the kernel that every subsystem shares.
#pragma once
#include <cstdint>

#include "host/kernel.h"

struct EngineState;

// In the host's prefix mode a note, warning or error is printed behind one of these
// directives, which the host's formatter turns into the severity's label.
inline constexpr int64_t SEVERITY_PREFIX_UNITS = 3;
inline constexpr char16_t PREFIX_NOTE[] = u"%3z";
inline constexpr char16_t PREFIX_WARNING[] = u"%2z";
inline constexpr char16_t PREFIX_ERROR[] = u"%1z";

// Reports a message of the catalog with the arguments its signature lists. Without a
// state or journal nothing is reported and 0 returned. In prefix mode a note, warning
// or error is formatted here, printed as a plain line behind its prefix and raises
// maxSeverity; otherwise the journal issues the message itself. An error is
// remembered as the state's reportedError.
Status engReportMessage(EngineState* state, Severity severity, Status status, ...);

// The same for a ready text of `length` units.
Status engReportText(EngineState* state, Severity severity, const char16_t* text, int64_t length);

// The reason a sampled fit failed with `status`, the text of engBayesFailureReason's
// message (engine/fit_result.h), in the FAILURE_REASON_UNITS units of `out`: its length
// in units, 0 when it cannot be formatted.
inline constexpr int64_t FAILURE_REASON_UNITS = 256;
int64_t engFormatFailureReason(EngineState* state, Status status, char16_t* out);

// Formats with the kernel table of the locale (the library's table for a null locale).
Status engFormatLocalized(Locale* locale, const char16_t* format, int64_t formatLength, char16_t* out,
                          int64_t capacity, int64_t* outLength, ...);

// System queries: the process record (at least PROCESS_RECORD_BYTES), the 25 counter
// words, and the low 32 bits of the system word.
Status engQueryProcessInfo(void* buffer);
Status engQueryCounters(uint64_t* words);
uint32_t engQuerySystemWord();

// Moves the text of a blank-padded field of `width` units in place: alignment 'L'/'l'
// to the start, 'R'/'r' to the end, 'C'/'c' to the centre (an odd spare blank goes to
// the right); any other value leaves it. Gives the text's length without blanks and
// its new offset (either place may be null); a field of blanks gives 0 and 0.
void engJustifyField(char16_t* field, uint64_t width, int32_t alignment, int64_t* outLength, int64_t* outOffset);

// A number as the locale writes it for a message (its formatNumber with width 6 and
// flags 0x800) into the `capacity` units of `field`, moved to the start of the field:
// the text's length in units, or -1 without a locale or when it cannot be formatted.
int64_t engFormatNumberField(Locale* locale, double value, char16_t* field, int64_t capacity);

// `units` of UTF-16 text as a new NUL-terminated 8-bit text of `pool`, converted by the
// state's encoder; its length in bytes (without the NUL) in *bytes when given. Null,
// with nothing left in the pool, without an encoder or when the text cannot be
// measured, stored or converted.
char* engEncodeText(const EngineState* state, Pool* pool, const char16_t* text, int64_t units, int64_t* bytes);
