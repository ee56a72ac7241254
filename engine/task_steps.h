// What the steps of a pass share: the kinds' properties, the worker's flags and the
// small array helpers of the start, worker and reduce steps. The task engine's own
// interface is engine/tasks.h; this header is for its files alone.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <emmintrin.h>
#include <cstdint>

#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "numeric/sweep.h"

inline bool engIsLikelihoodTask(uint32_t kind) { return kind >= TASK_OBJECTIVE && kind <= TASK_HESSIAN; }
// Passes that evaluate one row at a time through the row kernels.
inline bool engIsRowTask(uint32_t kind) { return kind == TASK_PEARSON || engIsLikelihoodTask(kind); }
inline bool engIsMcmcTask(uint32_t kind) { return kind == TASK_MCMC_LIKELIHOOD || kind == TASK_MCMC_ALLOCATE; }
inline bool engIsCrossProductTask(uint32_t kind)
{
    return kind == TASK_START_CROSSPRODUCTS || kind == TASK_DESIGN_CROSSPRODUCTS;
}
// Passes whose accumulators live in the worker's ThreadWorkspace.
inline bool engTaskNeedsWorkspace(uint32_t kind)
{
    return engIsRowTask(kind) || engIsMcmcTask(kind) || kind == TASK_DENSITY;
}

// The kernel of a pass that works on whole blocks of rows, or null for the row passes.
TaskBlockKernel engTaskBlockKernel(const TaskKernels& kernels, uint32_t kind);
// True for the passes that walk the stored rows at all.
bool engTaskHasRowWork(uint32_t kind);

// The flags `running` and `exited` are written by the driving thread and the worker.
inline void engStoreWorkerFlag(uint8_t& flag, uint8_t value) { std::atomic_ref<uint8_t>(flag).store(value); }
inline uint8_t engLoadWorkerFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }

// The end of a worker's pass. The worker sets `passEnded` with release order after the
// last write of its pass and before it posts its done event; the driving thread, having
// taken that event, reads the flag with acquire order before it reads anything the pass
// wrote. The pair orders the pass's sums, status and failure before the reduction
// whatever the host's events guarantee; with events that order memory themselves (a
// lock, as in our host) the flag is already set when the driving thread looks.
inline void engPublishPassEnd(WorkerContext* w)
{
    std::atomic_ref<uint8_t>(w->passEnded).store(1, std::memory_order_release);
}
inline void engAcquirePassEnd(WorkerContext* w)
{
    while (!std::atomic_ref<uint8_t>(w->passEnded).load(std::memory_order_acquire)) _mm_pause();
}

// Spinning at the ends of a pass. Waking a blocked thread through the host costs
// microseconds for each thread, one after the other, which a pass over few rows pays
// at its start and at its end; a worker waiting for the next start and the driving
// thread waiting for its workers therefore first spin briefly on a word of the engine.
// A spin is worth its core only while every thread of the pass has a core of its own:
// with more runnable threads than cores it would keep a thread that has work off its
// core.

// How long a thread of a pass of `workers` workers may spin before it blocks: a few
// tens of microseconds when the calling thread's cores hold the workers and it, else 0.
int64_t engPassSpinNanoseconds(int32_t workers);
// What the calling thread spins of the `allowed` nanoseconds: all when no other thread
// has taken its core lately, else 0 (the cores are wanted by more threads than there
// are, whatever the pass's own threads number).
int64_t engThreadSpinNanoseconds(int64_t allowed);

// Spins (with the pause instruction) until `done()` holds or `nanoseconds` have
// passed; gives the last value of `done()`.
template <class Done>
bool engSpinUntil(int64_t nanoseconds, Done done)
{
    if (done()) return true;
    if (nanoseconds <= 0) return false;
    constexpr int kPausesPerClockRead = 16;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    for (;;) {
        for (int i = 0; i < kPausesPerClockRead; ++i) {
            _mm_pause();
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return done();
    }
}

// The user request posted to the instance, 0 when none is pending.
inline Status engCurrentRequest(EngineState* state)
{
    return static_cast<Status>(engAtomicLoad(&state->userRequest));
}

inline void engClearValues(double* values, int64_t n)
{
    if (values && n > 0) std::fill_n(values, n, 0.0);
}

// Packed values of a model's matrix in the cross-product passes.
inline int64_t engCrossProductValues(const ModelRecord* model)
{
    return numPackedSize(int64_t{model->meanParams} + 1);
}

// Waits for the done events of the first `count` workers: takes and resets each as
// it arrives, calls the client's poll after every step in which none arrived, and
// gives the last nonzero status in worker order.
Status engWaitForWorkers(EngineInstance* instance, int32_t count);

// The Pearson term of the worker's current row, times its frequency (the weight comes
// with the predicted variance).
// False when the row fails the worker, with the status in `failure` (0 for a zero
// variance).
bool engPearsonTerm(WorkerContext* worker, const TaskKernels& kernels, double* term, Status* failure);
