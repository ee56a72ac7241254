// The engine's extension object and its exports.
#pragma once
#include "host/extension.h"

struct EngineOptions;
struct EngineInstance;

using ExtensionObject = ExtensionHeader;
// A literal that does not follow ExtensionHeader: a change to that struct leaves this value as it
// is.
inline constexpr uint64_t EXTENSION_OBJECT_BYTES = 88;

// Interface version reported by zemextver, and the object's two version triples.
inline constexpr uint64_t ENGINE_INTERFACE_MAJOR = 7;
inline constexpr uint64_t ENGINE_INTERFACE_MINOR = 1;

using CreateInstanceFn = EngineInstance* (*)(ExtensionObject* object, EngineOptions* options, Journal* parent,
                                             void* reserved);

// Its signature matches CreateInstanceFn, so a pointer of that type can hold it; change both
// together.
EngineInstance* engCreateInstance(ExtensionObject* object, EngineOptions* options, Journal* parent, void* reserved);

extern "C" {
// C linkage keeps these four names unmangled and default visibility exports them even from a build
// that hides symbols, so they can be looked up by name.
__attribute__((visibility("default"))) ExtensionObject* varnix(KernelOps* kernel, Journal* parent);
__attribute__((visibility("default"))) uint32_t zemextent(KernelOps* kernel);
__attribute__((visibility("default"))) uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor);
__attribute__((visibility("default"))) uint32_t zemvercn1(void* buffer);
}
