// Runs the `varnix` program beside the running benchmark, quietly, as a user runs it.
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace benchcmd {

// One run of the command: whether it exited with 0, its wall seconds and its peak
// resident memory (the child's largest resident set, in kilobytes).
struct CommandRun {
    bool succeeded = false;
    double seconds = 0.0;
    long peakKilobytes = 0;
};

// Runs `varnix fit ARGS...` with its output thrown away, timed.
inline CommandRun timeVarnixFit(std::vector<std::string> args)
{
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varnix").string();
    args.insert(args.begin(), {"varnix", "fit"});
    CommandRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKilobytes = usage.ru_maxrss;
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Runs `varnix fit ARGS...` with its output thrown away; true when it exits with 0.
inline bool runVarnixFit(std::vector<std::string> args)
{
    return timeVarnixFit(std::move(args)).succeeded;
}

}  // namespace benchcmd
