// Statuses of the engine's own messages that the engine returns or posts.
#pragma once
#include "host/status.h"

inline constexpr Status ST_NOMEMORY = msgStatus(1);        // Insufficient resources to proceed.
inline constexpr Status ST_EXCEPTION = msgStatus(6);       // a worker caught a fault
inline constexpr Status ST_USER_TERMINATE = msgStatus(9);
inline constexpr Status ST_USER_INTERRUPT = msgStatus(10);
inline constexpr Status ST_USER_ACCEPT = msgStatus(14);
inline constexpr Status ST_INSTLOAD_FAILED = msgStatus(20);  // A computational component could not be loaded.
inline constexpr Status ST_KILLTHREAD = msgStatus(34);     // Thread exit was forced.
