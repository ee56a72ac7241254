/*
 * Holds the kernel pointer, null until engSetKernel stores one.
 */
#include "engine/kernel_access.h"

namespace {
KernelOps* g_kernel = nullptr;
}  // namespace

KernelOps* engKernel() { return g_kernel; }
void engSetKernel(KernelOps* kernel) { g_kernel = kernel; }
