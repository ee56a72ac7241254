// Shims through which every step of a fit can be taken over by an execution override.
#pragma once
#include "host/executor.h"

// Fills the table's block of local implementations with the engine's own steps.
void engFillLocalSteps(void* unused, ExecutorOps* table);
