// Waiting on host objects through the calling thread's task object.
#pragma once
#include <cstdint>

#include "host/kernel.h"

// Waits for count objects (all of them when waitAll is set) at most milliseconds
// (-1: without limit). A null task, or the kernel table itself, means the calling
// thread's task, else the kernel's main task. index is 0 when the time ran out.
Status engWaitForObjects(TaskObject* task, int64_t count, void** objects, uint64_t* index, uint8_t waitAll,
                         int32_t milliseconds);
