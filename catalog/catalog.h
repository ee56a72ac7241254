// The message catalog of message group 81: the second library, loaded by the host.
#pragma once
#include "host/extension.h"

extern "C" {
__attribute__((visibility("default"))) ExtensionHeader* quessel(void* handle, Journal* parent);
__attribute__((visibility("default"))) uint32_t zemextent(KernelOps* kernel);
__attribute__((visibility("default"))) uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor);
__attribute__((visibility("default"))) uint32_t zemvercn1(void* buffer);
}
