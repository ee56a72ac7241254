// Statuses of the engine's own messages that the engine returns or posts.
#pragma once
#include "catalog/messages.h"
#include "host/status.h"

inline constexpr Status MSG_NOMEMORY = msgStatus(VARNIX_NOMEMORY);
inline constexpr Status MSG_EXCEPTION = msgStatus(VARNIX_EXCEPTION);
inline constexpr Status MSG_USER_TERMINATE = msgStatus(VARNIX_USER_TERMINATE);
inline constexpr Status MSG_USER_INTERRUPT = msgStatus(VARNIX_USER_INTERRUPT);
inline constexpr Status MSG_USER_ACCEPT = msgStatus(VARNIX_USER_ACCEPT);
inline constexpr Status MSG_INSTLOAD_FAILED = msgStatus(VARNIX_INSTLOAD_FAILED);
inline constexpr Status MSG_KILLTHREAD = msgStatus(VARNIX_KILLTHREAD);

// The statuses of the user's requests (accept, terminate, interrupt), with which a pass
// that met one ends.
inline constexpr bool engIsUserRequest(Status status)
{
    return status == MSG_USER_TERMINATE || status == MSG_USER_INTERRUPT || status == MSG_USER_ACCEPT;
}
