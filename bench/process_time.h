// The CPU time of the running benchmark process: on a machine whose cores are busy with
// other work a thread waits for a core, so that wall times cannot show how a pass scales
// with its threads, but the CPU time of all threads still shows whether they add work.
#pragma once
#include <sys/resource.h>

namespace benchtime {

// The process's CPU seconds so far, user and system, of all its threads.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace benchtime
