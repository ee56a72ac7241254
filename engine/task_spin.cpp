// How long the threads of a pass spin before they block (engine/task_steps.h).
#include <sched.h>
#include <sys/resource.h>

#include "engine/task_steps.h"

namespace {

// Long enough to cover the gap between two passes of a fit and the spread of the
// workers' ends, short enough that a spin that finds nothing costs little.
constexpr int64_t kPassSpinNanoseconds = 30000;

// A thread spins only when nothing has taken its core from it for this long: threads of
// other processes that want the cores make every spin a loss (a spinning thread keeps a
// core they, or the thread it waits for, could run on).
constexpr auto kQuietSpell = std::chrono::milliseconds(20);

// The count of switches is read at most this often; between readings a thread keeps its
// last answer (a reading is a system call, which a pass over few rows would feel).
constexpr auto kReadingInterval = std::chrono::milliseconds(1);

// The cores the calling thread may run on (the threads it creates inherit them).
int64_t usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// The calling thread's count of involuntary switches (a runnable thread took its core),
// when it last grew, when it was read and whether the thread was quiet then.
struct Preemptions {
    long count = -1;
    std::chrono::steady_clock::time_point grewAt{};
    std::chrono::steady_clock::time_point readAt{};
    bool quiet = false;
};
// Initial-exec: the library is loaded by a host with dlopen, and a thread's first reading
// through the loader's lookup of dynamic thread storage costs a call on every wait; the
// record is small enough for the static storage every loader keeps spare for this.
[[gnu::tls_model("initial-exec")]] thread_local Preemptions t_preemptions;

}  // namespace

int64_t engPassSpinNanoseconds(int32_t workers)
{
    if (workers < 1) return 0;
    return int64_t{workers} + 1 <= usableCores() ? kPassSpinNanoseconds : 0;
}

int64_t engThreadSpinNanoseconds(int64_t allowed)
{
    if (allowed <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    Preemptions& p = t_preemptions;
    if (p.count >= 0 && now - p.readAt < kReadingInterval) return p.quiet ? allowed : 0;
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    p.readAt = now;
    if (usage.ru_nivcsw != p.count) {
        p.count = usage.ru_nivcsw;
        p.grewAt = now;
    }
    p.quiet = now - p.grewAt >= kQuietSpell;
    return p.quiet ? allowed : 0;
}
