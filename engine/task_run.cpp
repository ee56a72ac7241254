// The driver of a pass: start, wait, reduce and finish, each step but the wait offered
// to an execution override first.
#include "engine/executor.h"
#include "engine/tasks.h"

Status engRunTask(EngineInstance* instance, uint32_t kind)
{
    Status status = engStartTask(instance, kind);
    if (status != 0) return engFinishTask(instance, kind, status);
    const Status collected = engWaitTaskLocal(instance);
    status = engReduceTask(instance, collected);
    return engFinishTask(instance, kind, status);
}
