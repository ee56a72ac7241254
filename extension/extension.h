// The extension's top level: its object and exports, the creation of an instance, which
// wires the subsystems into it, and the task engine's default table of kernels.
#pragma once
#include "host/extension.h"

struct EngineOptions;
struct EngineInstance;
struct ExecutorOps;

using ExtensionObject = ExtensionHeader;
inline constexpr uint64_t EXTENSION_OBJECT_BYTES = 88;

// Interface version reported by zemextver, and the object's two version triples.
inline constexpr uint64_t ENGINE_INTERFACE_MAJOR = 7;
inline constexpr uint64_t ENGINE_INTERFACE_MINOR = 1;

using CreateInstanceFn = EngineInstance* (*)(ExtensionObject* object, EngineOptions* options, Journal* parent,
                                             void* reserved);

// Creates an instance (engMakeInstance, engine/instance.h) with the subsystems wired
// in: its table of operations, the execution override's local steps, the engine's
// calls up into the subsystems, and the default kernels registered before.
EngineInstance* engCreateInstance(ExtensionObject* object, EngineOptions* options, Journal* parent, void* reserved);

// Registers the task engine's default table of kernels (engRegisterTaskKernels): the
// scoring's predicted moments, the estimation's cross products of starting values, the
// likelihood's kernels, the engine's row transform and stand-ins for the rest; and the
// analysis steps (engRegisterAnalysisSteps): the Bayesian driver and the posterior
// sample table. Once per
// process, by the first call: every creation calls it before anything else, and a
// program that drives the kernels without an instance calls it before it starts.
void extRegisterTaskKernels();

// Fills the table's block of local implementations with the engine's own steps and
// the subsystems' (the state's fillLocalSteps).
void engFillLocalSteps(void* unused, ExecutorOps* table);

extern "C" {
__attribute__((visibility("default"))) ExtensionObject* varnix(KernelOps* kernel, Journal* parent);
__attribute__((visibility("default"))) uint32_t zemextent(KernelOps* kernel);
__attribute__((visibility("default"))) uint32_t zemextver(KernelOps* kernel, uint64_t* major, uint64_t* minor);
__attribute__((visibility("default"))) uint32_t zemvercn1(void* buffer);
}
