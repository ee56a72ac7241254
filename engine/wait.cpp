/*
 * Forwards a wait to the task's own waitForObjects, first replacing a null task, or the kernel
 * pointer passed in its place, by a task obtained from the kernel.
 */
#include "engine/wait.h"

#include "engine/kernel_access.h"

Status engWaitForObjects(TaskObject* task, int64_t count, void** objects, uint64_t* index, uint8_t waitAll,
                         int32_t milliseconds)
{
    KernelOps* kernel = engKernel();
    if (!task || reinterpret_cast<void*>(task) == reinterpret_cast<void*>(kernel)) {
        task = nullptr;
        if (kernel && kernel->currentTask) task = kernel->currentTask(kernel);
        if (!task && kernel) task = kernel->mainTask;
    }
    if (!task || !task->waitForObjects) return HOST_NULL_OBJECT;
    return task->waitForObjects(task, count, objects, index, waitAll, milliseconds);
}
