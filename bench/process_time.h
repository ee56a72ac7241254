// The CPU time of the running benchmark process: on a machine whose cores are busy with
// other work a thread waits for a core, so that wall times cannot show how a pass scales
// with its threads, but the CPU time of all threads still shows whether they add work.
#pragma once
#include <sys/resource.h>

namespace benchtime {

// The user and system CPU seconds that getrusage gives for `who` (RUSAGE_SELF or
// RUSAGE_CHILDREN).
inline double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's CPU seconds so far, user and system, of all its threads.
inline double processCpuSeconds() { return cpuSeconds(RUSAGE_SELF); }

// The CPU seconds of the child processes that have ended and been waited for: the
// commands a benchmark runs.
inline double childrenCpuSeconds() { return cpuSeconds(RUSAGE_CHILDREN); }

}  // namespace benchtime
