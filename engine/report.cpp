/*
 * Prints the engine's messages and ready texts through the journal, and wraps the kernel, locale
 * and encoder calls used for formatting, system queries and 8-bit text. In prefix mode a report
 * goes through the state's message buffer: the buffer is grown to fit, the text is written behind
 * room for the prefix, and the line is printed with the severity directive in its format.
 * Otherwise the journal gets the message or text directly. The buffer is reused from one report to
 * the next, so its text lasts only until the next prefixed one. The kernel wrappers answer a
 * missing table or operation with a status.
 */
#include "engine/report.h"

#include <cstdarg>
#include <limits>

#include "common/journal.h"
#include "engine/fit_result.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "engine/status_codes.h"

namespace {

// A null result means the severity has no prefix; both report paths then print without one, even
// in prefix mode.
const char16_t* severityPrefix(Severity severity)
{
    switch (severity) {
        case SEV_NOTE: return PREFIX_NOTE;
        case SEV_WARNING: return PREFIX_WARNING;
        case SEV_ERROR: return PREFIX_ERROR;
        default: return nullptr;
    }
}

// Makes the message buffer hold at least `units`, growing it to units + 1. The new
// block is allocated before the old one is freed, and the capacity changes only
// with the block, so a failed growth leaves the old buffer and its capacity intact.
bool reserveMessageBuffer(EngineState* state, int64_t units)
{
    if (state->messageCapacity >= units) return true;
    // Keeps both units + 1 and its size in bytes, at two bytes a unit, within int64_t.
    if (units >= std::numeric_limits<int64_t>::max() / 2 - 1) return false;
    const int64_t capacity = units + 1;
    Pool* pool = state->pool;
    auto* block = static_cast<char16_t*>(
        pool->allocate(pool, static_cast<uint64_t>(capacity) * sizeof(char16_t), ALLOC_ENGINE));
    if (!block) return false;
    // The old text is not carried over, so whatever must be in the buffer has to be written after
    // this call.
    if (state->messageBuffer) pool->free(pool, state->messageBuffer);
    state->messageBuffer = block;
    state->messageCapacity = capacity;
    return true;
}

// Room for a prefixed line of `length` units: raises the highest-severity mark and
// writes the prefix. Null when the buffer cannot be grown (the mark stays as it was).
char16_t* beginPrefixedLine(EngineState* state, Severity severity, const char16_t* prefix, int64_t length)
{
    if (!reserveMessageBuffer(state, SEVERITY_PREFIX_UNITS + length)) return nullptr;
    if (severity > state->maxSeverity) state->maxSeverity = severity;
    engCopyBytes(prefix, state->messageBuffer, SEVERITY_PREFIX_UNITS * sizeof(char16_t));
    return state->messageBuffer;
}

// Prints a ready text as one line. The text is handed over as an argument of a fixed
// format, never as the format itself, so that a '%' inside it (from a variable name,
// say) is printed as it stands. A prefixed line keeps its directive in the format.
Status printLine(Journal* journal, Severity severity, const char16_t* prefix, const char16_t* text, int64_t length)
{
    static constexpr char16_t kPlain[] = u"%.*s";
    // Three prefix units and the five of kPlain, its NUL included: an error gives "%1z%.*s".
    // Copying sizeof kPlain bytes brings the terminator along.
    char16_t format[SEVERITY_PREFIX_UNITS + 5];
    const char16_t* used = kPlain;
    if (prefix) {
        engCopyBytes(prefix, format, SEVERITY_PREFIX_UNITS * sizeof(char16_t));
        engCopyBytes(kPlain, format + SEVERITY_PREFIX_UNITS, sizeof kPlain);
        used = format;
    }
    // The '*' precision is read as an int, hence the cast. It bounds the text, so the text needs
    // no NUL.
    return engPrintText(journal, severity, used, 0, static_cast<int>(length), text);
}

Status reportMessage(EngineState* state, Severity severity, Status status, va_list args)
{
    Journal* journal = state->journal;
    const char16_t* prefix = severityPrefix(severity);
    if (!state->messagePrefixMode || !prefix) return journal->issueMessage(journal, severity, status, args);

    // Measure first; the measuring call's status is not needed, only the length.
    int64_t length = 0;
    va_list measure;
    // A va_list that has been read cannot be read again, so measuring works on a copy and leaves
    // args whole for the real formatting.
    va_copy(measure, args);
    journal->formatMessage(journal, status, nullptr, 0, &length, measure);
    va_end(measure);
    // A message that measures as empty prints nothing and does not raise maxSeverity.
    if (length <= 0) return 0;

    char16_t* line = beginPrefixedLine(state, severity, prefix, length);
    if (!line) return MSG_NOMEMORY;
    const Status formatted = journal->formatMessage(journal, status, line + SEVERITY_PREFIX_UNITS,
                                                    state->messageCapacity - SEVERITY_PREFIX_UNITS, &length, args);
    if (formatted != 0) return formatted;
    // SEV_PLAIN, because the severity is already shown by the prefix and counted in maxSeverity.
    return printLine(journal, SEV_PLAIN, prefix, line + SEVERITY_PREFIX_UNITS, length);
}

// A system query through the library's kernel table.
Status querySystem(int32_t kind, void* out, uint32_t flags)
{
    KernelOps* kernel = engKernel();
    if (!kernel) return HOST_NULL_OBJECT;
    if (!kernel->querySystem) return HOST_NO_OPERATION;
    return kernel->querySystem(kind, out, flags);
}

}  // namespace

Status engReportMessage(EngineState* state, Severity severity, Status status, ...)
{
    if (!state || !state->journal) return 0;
    va_list args;
    va_start(args, status);
    const Status result = reportMessage(state, severity, status, args);
    va_end(args);
    // Set whatever the result, so an error is remembered even if its printing failed.
    if (severity == SEV_ERROR) state->reportedError = status;
    return result;
}

// Unlike engReportMessage this leaves reportedError alone. In prefix mode the text must not lie in
// the state's own message buffer: growing the buffer may free it before the copy, and engCopyBytes
// does not allow overlap.
Status engReportText(EngineState* state, Severity severity, const char16_t* text, int64_t length)
{
    if (!state || !state->journal) return 0;
    const bool prefixed = state->messagePrefixMode && severityPrefix(severity);
    // Length 0 asks for measuring only when no prefix is added; a prefixed text of 0 units prints
    // nothing.
    if (length == 0 && !prefixed) length = static_cast<int64_t>(engWideTextLength(text));  // NUL-terminated
    Journal* journal = state->journal;
    const char16_t* prefix = severityPrefix(severity);
    if (!state->messagePrefixMode || !prefix) return printLine(journal, severity, nullptr, text, length);
    if (length <= 0) return 0;

    char16_t* line = beginPrefixedLine(state, severity, prefix, length);
    if (!line) return MSG_NOMEMORY;
    engCopyBytes(text, line + SEVERITY_PREFIX_UNITS, static_cast<uint64_t>(length) * sizeof(char16_t));
    return printLine(journal, SEV_PLAIN, prefix, line + SEVERITY_PREFIX_UNITS, length);
}

int64_t engFormatFailureReason(EngineState* state, Status status, char16_t* out)
{
    if (!state || !state->journal) return 0;
    int64_t length = 0;
    if (engFormatMessage(state->journal, msgStatus(engBayesFailureReason(status)), out, FAILURE_REASON_UNITS,
                         &length) != 0)
        return 0;
    // A length outside the buffer counts as a failure, so a caller can use the result as a bound
    // on out.
    return length < 0 || length > FAILURE_REASON_UNITS ? 0 : length;
}

Status engFormatLocalized(Locale* locale, const char16_t* format, int64_t formatLength, char16_t* out,
                          int64_t capacity, int64_t* outLength, ...)
{
    // The library's table also serves a locale without a record. A record whose kernel is null
    // does not fall back to it and gives HOST_NULL_OBJECT.
    KernelOps* kernel = locale && locale->record ? locale->record->kernel : engKernel();
    if (!kernel) return HOST_NULL_OBJECT;
    if (!kernel->formatLocalized) return HOST_NO_OPERATION;
    const LocaleContext context{locale, 0};
    va_list args;
    va_start(args, outLength);
    const Status status =
        kernel->formatLocalized(kernel, &context, format, formatLength, out, capacity, outLength, 0, args);
    va_end(args);
    return status;
}

Status engQueryProcessInfo(void* buffer) { return querySystem(QUERY_PROCESS, buffer, QUERY_PROCESS_FLAGS); }

Status engQueryCounters(uint64_t* words) { return querySystem(QUERY_COUNTERS, words, QUERY_PLAIN_FLAGS); }

uint32_t engQuerySystemWord()
{
    // Starts at 0 because the query's status is dropped: when there is no kernel or operation, the
    // result is 0.
    uint64_t word = 0;
    querySystem(QUERY_WORD, &word, QUERY_PLAIN_FLAGS);
    return static_cast<uint32_t>(word);
}

void engJustifyField(char16_t* field, uint64_t width, int32_t alignment, int64_t* outLength, int64_t* outOffset)
{
    int64_t length = 0;
    int64_t offset = 0;
    // -1 for a null, empty or blank field, which then keeps length 0 and offset 0.
    const int64_t start = field ? engFindOtherWide(field, width, u' ') : -1;
    if (start >= 0) {
        const int64_t w = static_cast<int64_t>(width);
        const int64_t n = w - start;  // from the first non-blank to the end of the field
        // Text length once trailing blanks are trimmed; the trimming stops at the latest at the
        // non-blank unit at start. Blanks inside the text stay.
        int64_t c = n;
        while (field[start + c - 1] == u' ') --c;

        int64_t shift = 0;
        // Only the low byte of alignment counts. With w = 10, start = 2 and c = 3, n is 8: 'L'
        // shifts by -2 to offset 0, 'R' by 5 to offset 7.
        switch (alignment & 0xFF) {
            case 'L': case 'l': shift = n - w; break;
            case 'R': case 'r': shift = n - c; break;
            // In the same field the shift is 8 - 14 / 2 = 1, giving offset 3 with three blanks
            // before the text and four after. The + 1 sends the odd blank to the right.
            case 'C': case 'c': shift = n - (w + c + 1) / 2; break;
            default: break;
        }
        if (shift != 0) {
            // Old and new places overlap when the shift is shorter than the text, so this must be
            // a move.
            engMoveBytes(field + start, field + start + shift, static_cast<uint64_t>(c) * sizeof(char16_t));
            // The units the text left behind become blanks.
            char16_t* vacated = shift > 0 ? field + start : field + start + shift + c;
            // Filling |shift| units covers all that the text left: for 'R' above units 2 to 6, for
            // 'L' units 3 and 4.
            engFillWide(vacated, u' ', static_cast<uint64_t>(shift > 0 ? shift : -shift));
        }
        length = c;
        offset = start + shift;
    }
    if (outLength) *outLength = length;
    if (outOffset) *outOffset = offset;
}

int64_t engFormatNumberField(Locale* locale, double value, char16_t* field, int64_t capacity)
{
    static constexpr int32_t kMessageNumberWidth = 6;
    static constexpr uint32_t kMessageNumberFlags = 0x800;
    if (!locale || !locale->formatNumber || capacity <= 0) return -1;
    int64_t length = 0;
    // Blanks first, so that units the formatter leaves unwritten are trimmed as padding.
    engFillWide(field, u' ', static_cast<uint64_t>(capacity));
    if (locale->formatNumber(locale, value, kMessageNumberWidth, 0, kMessageNumberFlags, field, capacity, &length) != 0)
        return -1;
    // An impossible length falls back to the whole field, which the blank fill makes readable to
    // its end.
    if (length < 0 || length > capacity) length = capacity;
    int64_t textLength = 0;
    // "   3.5" of length 6 becomes "3.5   " and gives 3. No NUL is added, so callers must use the
    // returned length.
    engJustifyField(field, static_cast<uint64_t>(length), 'L', &textLength, nullptr);
    return textLength;
}

// The caller owns the result and frees it to the same pool. The state itself must not be null.
char* engEncodeText(const EngineState* state, Pool* pool, const char16_t* text, int64_t units, int64_t* bytes)
{
    Transcoder* encoder = state->encoder;
    if (!encoder || !encoder->transcode || !encoder->charset || !encoder->charset->measureEncoded || !pool)
        return nullptr;
    const int64_t inBytes = units * 2;
    int64_t measured = 0;
    if (encoder->charset->measureEncoded(encoder->charset, encoder->encoding, encoder->flags, text, inBytes,
                                         &measured) != 0 ||
        measured < 0)
        return nullptr;
    // One byte beyond the measured size is kept for the NUL. The encoder is told only the measured
    // size, so it cannot claim that byte.
    auto* out = static_cast<char*>(pool->allocate(pool, static_cast<uint64_t>(measured) + 1, ALLOC_ENGINE));
    if (!out) return nullptr;
    int64_t written = 0;
    if (encoder->transcode(encoder, text, inBytes, out, measured, &written, 0) != 0 || written < 0 ||
        written > measured) {
        pool->free(pool, out);
        return nullptr;
    }
    // In bounds because written is at most measured, the index of the extra byte.
    out[written] = 0;
    if (bytes) *bytes = written;
    return out;
}
