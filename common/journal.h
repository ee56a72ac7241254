// Wrappers over the journal's operations: the variable arguments are passed on as an
// argument list.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "host/kernel.h"

Status engFormatText(Journal* journal, const char16_t* format, int64_t formatLength, char16_t* out, int64_t capacity,
                     int64_t* outLength, ...);
Status engPrintText(Journal* journal, int32_t severity, const char16_t* text, int64_t length, ...);
Status engFormatMessage(Journal* journal, Status status, char16_t* out, int64_t capacity, int64_t* outLength, ...);
Status engIssueMessage(Journal* journal, int32_t severity, Status status, ...);
