// The numbers of the messages of group 81 by their symbolic names; the status of
// message n is msgStatus(n) (host/status.h).
#pragma once
#include <cstdint>

enum MessageNumber : uint32_t {
#define MSG(number, name, signature, text) name = number,
#include "catalog/messages.def"
#undef MSG
};
