// The kernel table handed to the library by zemextent or zemextver. It is the
// library's one global; every kernel call of the engine goes through it.
#pragma once
#include "host/kernel.h"

KernelOps* engKernel();
void engSetKernel(KernelOps* kernel);
