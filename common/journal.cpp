/*
 * Turns calls with variable arguments into calls of the journal operations that take a va_list.
 * Each wrapper makes one such call and returns its status unchanged. The journal is dereferenced
 * without a test, so callers must rule out null first, as quessel does.
 */
#include "common/journal.h"

Status engFormatText(Journal* journal, const char16_t* format, int64_t formatLength, char16_t* out, int64_t capacity,
                     int64_t* outLength, ...)
{
    va_list args;
    va_start(args, outLength);
    Status status = journal->formatText(journal, format, formatLength, out, capacity, outLength, args);
    // The status waits in a local because va_end must run before the function returns.
    va_end(args);
    return status;
}

Status engPrintText(Journal* journal, int32_t severity, const char16_t* text, int64_t length, ...)
{
    va_list args;
    va_start(args, length);
    Status status = journal->printText(journal, severity, text, length, args);
    va_end(args);
    return status;
}

Status engFormatMessage(Journal* journal, Status status, char16_t* out, int64_t capacity, int64_t* outLength, ...)
{
    va_list args;
    va_start(args, outLength);
    Status result = journal->formatMessage(journal, status, out, capacity, outLength, args);
    va_end(args);
    return result;
}

Status engIssueMessage(Journal* journal, int32_t severity, Status status, ...)
{
    va_list args;
    va_start(args, status);
    Status result = journal->issueMessage(journal, severity, status, args);
    va_end(args);
    return result;
}
