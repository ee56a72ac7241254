// Binds the calling thread, and the threads it creates meanwhile, to a few of its cores.
#pragma once
#include <sched.h>

namespace enginetest {

// Restricts the calling thread to the first `cores` of the cores it may use, for the
// scope; threads it creates inherit the restriction.
class CoreLimit {
public:
    explicit CoreLimit(int cores)
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &limited);
            ++taken;
        }
        sched_setaffinity(0, sizeof limited, &limited);
    }
    ~CoreLimit() { sched_setaffinity(0, sizeof saved_, &saved_); }
    CoreLimit(const CoreLimit&) = delete;
    CoreLimit& operator=(const CoreLimit&) = delete;

    // The cores the calling thread may use now.
    static int available()
    {
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        return CPU_COUNT(&set);
    }

private:
    cpu_set_t saved_;
};

}  // namespace enginetest
