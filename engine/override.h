// The execution override's lookup: every step that an installed ExecutorOps table may
// take over asks it through this one function first.
#pragma once

#include "engine/state.h"
#include "host/executor.h"

// The override's slot when a table is installed and fills that slot, else null.
template <typename Slot>
Slot engOverrideSlot(const EngineState* state, Slot ExecutorOps::*member)
{
    return state->executor ? state->executor->*member : nullptr;
}

// True when an override runs the engine as one node of a larger computation: the
// node's sums then leave out the constants that the whole adds once.
inline bool engOverrideNodeMode(const EngineState* state)
{
    return state->executor && state->executor->mode == EXEC_MODE_NODE;
}
