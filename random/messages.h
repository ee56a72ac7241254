// The random-number layer's messages: a message group of their own, status
// RNG_STATUS_BASE + number, whose texts the host holds. Every message goes through
// rngReportMessage on the kernel's default journal, filtered by host settings.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "host/status.h"

// Severities of the layer; RNG_SEV_NONE serves only as a threshold.
inline constexpr int32_t RNG_SEV_ALL = 0;
inline constexpr int32_t RNG_SEV_INFO = 1;
inline constexpr int32_t RNG_SEV_NOTE = 2;
inline constexpr int32_t RNG_SEV_WARNING = 3;
inline constexpr int32_t RNG_SEV_ERROR = 4;
inline constexpr int32_t RNG_SEV_NONE = 9;

inline constexpr Status rngStatus(uint32_t number) { return RNG_STATUS_BASE + number; }

// Status only: stored in a stream's status, never issued.
inline constexpr Status RNG_MSG_UNKNOWN_METHOD = rngStatus(11);
inline constexpr Status RNG_MSG_METHOD_UNAVAILABLE = rngStatus(12);
inline constexpr Status RNG_MSG_SEED_UNSUPPORTED = rngStatus(13);
inline constexpr Status RNG_MSG_STREAM_UNSUPPORTED = rngStatus(15);
inline constexpr Status RNG_MSG_STREAM_REJECTED = rngStatus(16);
// Issued, with their arguments.
inline constexpr Status RNG_MSG_SEED_IGNORED = rngStatus(23);             // seed (double), method (UTF-16)
inline constexpr Status RNG_MSG_SEED_ADJUSTED = rngStatus(24);            // seed, maxSeed, method, used, used
inline constexpr Status RNG_MSG_SEED_OUT_OF_RANGE = rngStatus(25);        // seed, bound (u64), derived (double)
inline constexpr Status RNG_MSG_STREAM_IGNORED = rngStatus(26);           // stream (double), method
inline constexpr Status RNG_MSG_STREAM_INVALID = rngStatus(27);           // stream (double), maxKey, method
inline constexpr Status RNG_MSG_STREAM_TOO_LARGE = rngStatus(28);         // key, limit (u64), method
inline constexpr Status RNG_MSG_METHOD_NOTE = rngStatus(40);              // label (8-bit)
inline constexpr Status RNG_MSG_METHOD_SEED_NOTE = rngStatus(41);         // label, seed, seed
inline constexpr Status RNG_MSG_METHOD_SEED_STREAM_NOTE = rngStatus(42);  // label, seed, seed, key, key
inline constexpr Status RNG_MSG_METHOD_DESCRIPTION = rngStatus(81);       // description (8-bit)
inline constexpr Status RNG_MSG_STATE_SIZE = rngStatus(82);               // name (8-bit), bytes (u64)
// Issued by the settings helpers straight through the journal.
inline constexpr Status RNG_MSG_SETTING_NOT_INTEGER = rngStatus(200);  // n, text, key n, key, -2^53, 2^53
inline constexpr Status RNG_MSG_SETTING_NOT_KEYWORD = rngStatus(201);  // n, text, key n, key
inline constexpr Status RNG_MSG_LIMIT_REACHED = rngStatus(202);        // key n, key

// Issues a message of the group on the kernel's default journal, unless a setting
// filters it out:
//  - a severity below 2 is replaced by "OSENV.VORN_RNG_SEVERITY" when that names one;
//  - a severity below the threshold "OSENV.VORN_RNG_MESSAGES" (default: errors only)
//    is dropped;
//  - notes and below use the count-down "OSENV.VORN_RNG_NOTE_LIMIT" and are issued as
//    notes, warnings and errors use "OSENV.VORN_RNG_ERROR_LIMIT"; a spent count-down
//    drops the message.
// Returns 0 when the message was dropped or issued, else the journal's failure
// status, which is itself reported as an error. Without a default journal nothing
// happens and no setting is read.
Status rngReportMessage(int32_t severity, Status status, ...);
Status rngReportMessageV(int32_t severity, Status status, va_list args);
