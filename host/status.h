// Status codes and severities shared by the host, the engine and the catalog.
#pragma once
#include <cstdint>

using Status = uint32_t;

// Host statuses: the codes of the host and its services, HOST_*. The engine's own
// message statuses are MSG_* (engine/status_codes.h).
inline constexpr Status STATUS_OK = 0;
inline constexpr Status HOST_NO_MEMORY = 0x803FC002u;
inline constexpr Status HOST_NOT_AVAILABLE = 0x803FC004u;
inline constexpr Status HOST_NULL_OBJECT = 0x803FC009u;
inline constexpr Status HOST_NOT_FOUND = 0x803FC0DDu;
inline constexpr Status HOST_BAD_ARGUMENT = 0x803FC264u;
inline constexpr Status HOST_BUFFER_TOO_SMALL = 0x803FC268u;
inline constexpr Status HOST_NO_VALUE = 0x803FC26Au;
inline constexpr Status HOST_NO_OPERATION = 0x827FF003u;

// The engine's own message group (81): status = base + message number, number < 2048.
inline constexpr Status MSG_STATUS_BASE = 0x82BFC800u;
inline constexpr uint32_t MSG_GROUP_ENGINE = 81;
inline constexpr Status msgStatus(uint32_t number) { return MSG_STATUS_BASE + number; }
inline constexpr bool isEngineStatus(Status s) { return s >= MSG_STATUS_BASE && s < MSG_STATUS_BASE + 2048u; }

// The random-number library's message group (outside this system's catalog).
inline constexpr Status RNG_STATUS_BASE = 0x8C7FE800u;

enum Severity : int32_t {
    SEV_PLAIN = 0,
    SEV_INFO = 1,
    SEV_NOTE = 2,
    SEV_WARNING = 3,
    SEV_ERROR = 4,
};
