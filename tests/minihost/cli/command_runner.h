// The varnix command run as a subprocess from a test: its exit status and both
// outputs, and the tables of its JSON output.
#pragma once
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace commandtest {

// The program beside the test executable.
inline std::string varnixPath()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varnix").string();
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandRun {
    int status = -1;  // the exit status, -1 when the program did not exit by itself
    std::string out, err;
};

// Runs varnix with `arguments` (no shell), its outputs in files of the temporary directory.
inline CommandRun runVarnix(const std::vector<std::string>& arguments)
{
    namespace fs = std::filesystem;
    const std::string base = enginetest::writeCsv("run", "");
    const std::string outPath = base + ".out", errPath = base + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(outPath.c_str(), "w", stdout);
        std::freopen(errPath.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>("varnix")};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(varnixPath().c_str(), argv.data());
        _exit(127);
    }
    CommandRun run;
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    fs::remove(base);
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

inline const nlohmann::json* findTable(const nlohmann::json& tables, const std::string& name)
{
    for (const nlohmann::json& t : tables)
        if (t["name"] == name) return &t;
    return nullptr;
}

// A column of a JSON table, NaN where a cell is not a number.
inline std::vector<double> column(const nlohmann::json& table, const std::string& name)
{
    std::vector<double> out;
    for (const nlohmann::json& row : table["rows"]) out.push_back(row[name].is_number() ? row[name].get<double>() : NAN);
    return out;
}

}  // namespace commandtest
