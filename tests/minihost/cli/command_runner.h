// The varnix command run as a subprocess from a test: its exit status and both
// outputs, and the tables of its JSON output.
#pragma once
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// In a child process just forked: replaces it by varnix with `arguments`. The run's
// address-sanitizer options take VARNIX_COMMAND_ASAN_OPTIONS after them where it is set
// (the later of two settings holds): scripts/test runs the command's processes without
// the costly check of stack frames used after their function returned, which the
// in-process tests of the same code keep.
[[noreturn]] inline void execVarnix(const std::vector<std::string>& arguments)
{
    if (const char* extra = std::getenv("VARNIX_COMMAND_ASAN_OPTIONS"); extra && *extra) {
        const char* own = std::getenv("ASAN_OPTIONS");
        const std::string options = own && *own ? std::string(own) + ":" + extra : std::string(extra);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>("varnix")};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(varnixPath().c_str(), argv.data());
    _exit(127);
}

#ifdef VARNIX_EXAMPLES_DIR
// The path of the example data set `file` (faithful.csv, say).
inline std::string example(const std::string& file)
{
    return std::string(VARNIX_EXAMPLES_DIR) + "/" + file;
}
#endif

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandRun {
    int status = -1;  // the exit status, -1 when the program did not exit by itself
    int signal = 0;   // the signal that ended it, or 0
    std::string out, err;
};

// Runs varnix with `arguments` (no shell), its outputs in files of the temporary
// directory; `inChild`, when given, runs in the new process first (a limit, a signal
// ignored as a parent might leave it).
inline CommandRun runVarnix(const std::vector<std::string>& arguments, const std::function<void()>& inChild = {})
{
    namespace fs = std::filesystem;
    const std::string base = enginetest::writeCsv("run", "");
    const std::string outPath = base + ".out", errPath = base + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(outPath.c_str(), "w", stdout);
        std::freopen(errPath.c_str(), "w", stderr);
        if (inChild) inChild();
        execVarnix(arguments);
    }
    CommandRun run;
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    fs::remove(base);
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
}

// Runs varnix with `arguments`, sends it SIGINT once it has printed its first line on
// stdout (the first table, printed once the data are read) and reads both outputs to
// their end; the status is -1 when the program did not exit by itself.
inline CommandRun interruptAfterFirstLine(const std::vector<std::string>& arguments)
{
    CommandRun run;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        execVarnix(arguments);
    }
    close(out[1]);
    close(err[1]);
    char buffer[4096];
    ssize_t n = 0;
    while (run.out.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
        run.out.append(buffer, static_cast<size_t>(n));
    if (!run.out.empty()) kill(pid, SIGINT);
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// A run of `varnix fit` with its tables: the exit status, standard output and error,
// and the tables of its JSON output (null when it wrote none: a run that fails writes no
// file, its tables print on standard output alone).
struct TablesRun {
    int status = -1;
    std::string out, err;
    nlohmann::json tables;
};

// Runs `varnix fit DATA --json FILE --quiet --threads 1 options...` and reads the tables
// back: one worker thread, which the small data of a test run fastest on (or `threads`).
inline TablesRun runFitWithTables(const std::string& data, const std::vector<std::string>& options, int threads = 1)
{
    const std::string base = enginetest::writeCsv("fit_tables", "");
    const std::string jsonPath = base + ".json";
    std::filesystem::remove(base);
    std::vector<std::string> args{"fit", data, "--json", jsonPath, "--quiet", "--threads", std::to_string(threads)};
    args.insert(args.end(), options.begin(), options.end());
    const CommandRun run = runVarnix(args);
    TablesRun out;
    out.status = run.status;
    out.out = run.out;
    out.err = run.err;
    out.tables = nlohmann::json::parse(readFile(jsonPath), nullptr, false);
    std::filesystem::remove(jsonPath);
    return out;
}

inline const nlohmann::json* findTable(const nlohmann::json& tables, const std::string& name)
{
    for (const nlohmann::json& t : tables)
        if (t["name"] == name) return &t;
    return nullptr;
}

// The number in column `value` of the first row of table `name` whose column `key` holds
// `keyValue`; NaN when there is no such table, row or number.
inline double rowValue(const nlohmann::json& tables, const std::string& name, const std::string& key,
                       const std::string& keyValue, const std::string& value)
{
    const nlohmann::json* t = findTable(tables, name);
    if (!t) return NAN;
    for (const nlohmann::json& row : (*t)["rows"])
        if (row[key] == keyValue) return row[value].is_number() ? row[value].get<double>() : NAN;
    return NAN;
}

// The fit's -2 log likelihood (FitStatistics); NaN without one.
inline double minusTwoLogL(const nlohmann::json& tables)
{
    return rowValue(tables, "FitStatistics", "Descr", "-2 Log Likelihood", "Value");
}

// A column of a JSON table, NaN where a cell is not a number.
inline std::vector<double> column(const nlohmann::json& table, const std::string& name)
{
    std::vector<double> out;
    for (const nlohmann::json& row : table["rows"]) out.push_back(row[name].is_number() ? row[name].get<double>() : NAN);
    return out;
}

}  // namespace commandtest
