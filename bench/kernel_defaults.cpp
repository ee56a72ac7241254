// Every benchmark program starts with the task engine's default kernels registered, as
// the host's first instance registers them before any pass: the benchmarks that drive
// the subsystems' kernels without an instance find them in place.
#include "extension/extension.h"

namespace {

[[maybe_unused]] const bool g_defaultKernels = (extRegisterTaskKernels(), true);

}  // namespace
