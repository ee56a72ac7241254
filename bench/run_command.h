// Runs the `varnix` program beside the running benchmark, quietly, as a user runs it.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace benchcmd {

// Runs `varnix fit ARGS...` with its output thrown away; true when it exits with 0.
inline bool runVarnixFit(std::vector<std::string> args)
{
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varnix").string();
    args.insert(args.begin(), {"varnix", "fit"});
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
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace benchcmd
