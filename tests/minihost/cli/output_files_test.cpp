// The command's output files: each written whole, and only by a run that succeeds;
// outputs that would clash refused before the data are read; in a folder output, only
// the files the program wrote earlier (by its record there) removed; a run that fails,
// is refused or is interrupted (Ctrl-C, SIGTERM, SIGHUP, raised by the command itself at
// a chosen point through VARNIX_TEST_INTERRUPT) changing no byte of any file; a pipe
// written in place; and a full standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "minihost/cli/output.h"
#include "minihost/cli/output_folder.h"
#include "minihost/cli/placing.h"
#include "minihost/cli/plot_output.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/folder_state.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using commandtest::CommandRun;
using commandtest::readFile;
using commandtest::runVarnix;
using foldertest::FolderState;
using foldertest::folderState;
using foldertest::fnv1a;
using foldertest::restoreFolder;
using foldertest::temporaryFiles;
using foldertest::writeText;

const std::string kFaithful = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";

// Runs varnix with the environment variable `variable` set to `value` (an empty name:
// none set).
CommandRun runWith(const std::string& variable, const std::string& value, const std::vector<std::string>& arguments,
                   const std::function<void()>& inChild = {})
{
    if (!variable.empty()) ::setenv(variable.c_str(), value.c_str(), 1);
    CommandRun run = runVarnix(arguments, inChild);
    if (!variable.empty()) ::unsetenv(variable.c_str());
    return run;
}

// Puts one finished file in place, as the placing of a run that succeeded does.
bool placeFile(cli::OutputFile& file, std::string& error)
{
    cli::Placing placing;
    if (!placing.place(file, {}, error) || !placing.verify(error)) return false;
    placing.commit();
    return true;
}

class CliOutputFilesTest : public TemporaryFolderTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
};

// ---- one file ----------------------------------------------------------------------------

TEST_F(CliOutputFilesTest, AFileTakesItsNameOnlyWhenPlaced)
{
    const std::string path = at("out.csv");
    writeText(path, "earlier\n");
    ::chmod(path.c_str(), 0640);
    std::string error;
    {
        cli::OutputFile file("--json", path, cli::InputFiles{});
        ASSERT_TRUE(file.open(error)) << error;
        ASSERT_TRUE(file.write("whole\n", error)) << error;
        ASSERT_TRUE(file.finish(error)) << error;
        EXPECT_EQ(readFile(path), "earlier\n");
        EXPECT_EQ(temporaryFiles(dir_).size(), 1u);
    }
    // Finished but never placed: the earlier file as it was, no temporary file left.
    EXPECT_EQ(readFile(path), "earlier\n");
    EXPECT_TRUE(temporaryFiles(dir_).empty());

    cli::OutputFile file("--json", path, cli::InputFiles{});
    ASSERT_TRUE(file.open(error) && file.write("whole\n", error) && file.finish(error) && placeFile(file, error)) << error;
    EXPECT_EQ(readFile(path), "whole\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// A name as long as a name may be but for a few bytes takes a shorter temporary name; a
// link keeps leading to the file it names; a device is written in place.
TEST_F(CliOutputFilesTest, LongNamesLinksAndDevicesAreWritten)
{
    const std::vector<std::string> names{std::string(250, 'a') + ".json", std::string(NAME_MAX, 'b')};
    writeText(dir_ / "real" / "t.json", "old");
    fs::create_symlink(dir_ / "real" / "t.json", dir_ / "link.json");
    for (const std::string& path : {at(names[0]), at(names[1]), at("link.json"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        std::string error;
        cli::OutputFile file("--json", path, cli::InputFiles{});
        ASSERT_TRUE(file.open(error) && file.write("new", error) && file.finish(error) && placeFile(file, error)) << error;
        if (path != "/dev/null") {
            EXPECT_EQ(readFile(path), "new");
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(readFile(at("real/t.json")), "new");
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// The superuser writing over another user's file keeps its owner, group and mode.
TEST_F(CliOutputFilesTest, AFileWrittenOverKeepsItsOwner)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser gives a file to another user";
    const std::string path = at("theirs.json");
    writeText(path, "theirs");
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    std::string error;
    cli::OutputFile file("--json", path, cli::InputFiles{});
    ASSERT_TRUE(file.open(error) && file.write("ours", error) && file.finish(error) && placeFile(file, error)) << error;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(readFile(path), "ours");
}

// The checks before the data are read make nothing, and name the user's path; a folder
// that takes no file or may not be read, or another user's file in a sticky folder, is
// refused (tried as another user where the test runs as the superuser, whom permissions
// do not stop).
TEST_F(CliOutputFilesTest, TheChecksMakeNothingAndNameTheUsersPaths)
{
    std::string error;
    EXPECT_TRUE(cli::checkOutputFolder("--plots", at("new/nested"), cli::InputFiles{}, error)) << error;
    EXPECT_TRUE(cli::checkOutputFile("--json", at("t.json"), cli::InputFiles{}, error)) << error;
    EXPECT_FALSE(cli::checkOutputFile("--json", at("none/t.json"), cli::InputFiles{}, error));
    EXPECT_EQ(error, "--json '" + at("none/t.json") + "': cannot create it: No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir_));

    fs::create_directories(dir_ / "ro");
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ / "ro", fs::perms(0555));
    // A folder that takes files but may not be read (a drop box): it cannot be locked.
    fs::create_directories(dir_ / "wo");
    fs::permissions(dir_ / "wo", fs::perms(0333));
    // A file that every user may write, in a sticky folder every user may write: only its
    // owner may replace it there.
    writeText(dir_ / "shared" / "theirs.json", "theirs");
    fs::permissions(dir_ / "shared" / "theirs.json", fs::perms(0666));
    ::chmod((dir_ / "shared").c_str(), 01777);
    const struct {
        std::function<bool(std::string&)> check;
        std::string expected;
    } cases[] = {
        {[&](std::string& e) { return cli::checkOutputFolder("--plots", at("ro"), cli::InputFiles{}, e); },
         "--plots '" + at("ro") + "': cannot write files into it: Permission denied"},
        {[&](std::string& e) { return cli::checkOutputFolder("--plots", at("ro/sub"), cli::InputFiles{}, e); },
         "--plots '" + at("ro/sub") + "': cannot create the folder: Permission denied"},
        {[&](std::string& e) { return cli::checkOutputFolder("--tables-dir", at("wo"), cli::InputFiles{}, e); },
         "--tables-dir '" + at("wo") + "': cannot lock it: Permission denied (the lock of a folder needs permission to "
         "read it)"},
        {[&](std::string& e) { return cli::checkOutputFile("--json", at("shared/theirs.json"), cli::InputFiles{}, e); },
         "--json '" + at("shared/theirs.json") + "': cannot replace it: it is another user's file in a folder where "
         "only a file's owner may replace it (a sticky folder)"},
    };
    for (const auto& c : cases) {
        int result[2];
        ASSERT_EQ(::pipe(result), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            constexpr uid_t kNobody = 65534;
            if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(3);
            if (::access(at("ro").c_str(), R_OK | X_OK) != 0) _exit(4);  // the temporary folder is closed to it
            std::string message;
            const bool refused = !c.check(message);
            (void)!::write(result[1], message.data(), message.size());
            _exit(refused ? 0 : 1);
        }
        ::close(result[1]);
        std::string message;
        char buffer[512];
        for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
        ::close(result[0]);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        ASSERT_TRUE(WIFEXITED(raw));
        if (WEXITSTATUS(raw) == 4) GTEST_SKIP() << "the temporary folder is closed to another user";
        if (::geteuid() != 0 && c.expected.find("sticky") != std::string::npos) continue;  // its own file
        EXPECT_EQ(WEXITSTATUS(raw), 0) << message;
        EXPECT_EQ(message, c.expected);
    }
    EXPECT_FALSE(fs::exists(dir_ / "ro" / "sub"));
    fs::permissions(dir_ / "wo", fs::perms(0755));  // for its removal by a user who is not the superuser
}

// ---- a folder's names and its record -------------------------------------------------------

TEST_F(CliOutputFilesTest, FoldersWriteOnlyTheirOwnNames)
{
    for (const char* name : {"ModelInfo.csv", "ParameterEstimates_2.csv", "FitStatistics.csv", "Timing.csv",
                             "MetropolisAcceptance.csv", "ESS_2016.csv"})
        EXPECT_TRUE(cli::tablesFolderWrites(name)) << name;
    for (const char* name : {"data.csv", "ModelInfo.txt", "ModelInfo_.csv", "ModelInfo_x.csv", "modelinfo.csv", ".csv",
                             "PosteriorSample.csv", "NObs_1.csv", "Timing_0.csv", "ESS_02.csv"})
        EXPECT_FALSE(cli::tablesFolderWrites(name)) << name;
    for (const char* name : {"histogram.csv", "density.csv", "density.svg", "fitplot.csv", "fitplot.svg"})
        EXPECT_TRUE(cli::plotFolderWrites(name)) << name;
    for (const char* name : {"Histogram.csv", "faithful.csv", "fitplot.png"}) EXPECT_FALSE(cli::plotFolderWrites(name)) << name;
}

// A record edited by hand keeps the lines of its form and passes over the rest; a name
// may be listed with two texts (as while a placing is under way), a line twice is one.
TEST_F(CliOutputFilesTest, ARecordTakesOnlyLinesOfItsForm)
{
    const cli::FolderRecord record{{"Cov.csv", 0x0123456789abcdefull}, {"density.svg", 42}};
    EXPECT_EQ(cli::parseFolderRecord(cli::folderRecordText(record)), record);
    const cli::FolderRecord both{{"Cov.csv", 1}, {"Cov.csv", 2}, {"NObs.csv", 3}};
    EXPECT_EQ(cli::parseFolderRecord(cli::folderRecordText(both)), both);
    EXPECT_EQ(cli::parseFolderRecord("0000000000000001 Cov.csv\n0000000000000001 Cov.csv\n"),
              (cli::FolderRecord{{"Cov.csv", 1}}));
    const std::string edited = "# a comment\n"
                               "0123456789abcdef Cov.csv\r\n"
                               "000000000000002a density.svg\n"
                               "\n"
                               "0123456789abcdeg bad-digit.csv\n"
                               "0123456789abcde short.csv\n"
                               "0123456789abcdef ../escape.csv\n"
                               "0123456789abcdef sub/file.csv\n"
                               "0123456789abcdef .varnix-files\n"
                               "0123456789abcdef \n"
                               "0123456789abcdef..\n"
                               "no checksum at all";
    EXPECT_EQ(cli::parseFolderRecord(edited), record);
}

// In a folder output, whatever holds a name the program writes but is not a regular file
// it wrote (a pipe, a link to a file elsewhere, a pipe in the record's place) stops the
// folder before anything is changed: never waited for, written through or replaced.
TEST_F(CliOutputFilesTest, AFolderWritesNoPipeOrLinkOfItsNames)
{
    const fs::path folder = dir_ / "F";
    fs::create_directories(folder);
    writeText(dir_ / "elsewhere.csv", "elsewhere");
    fs::create_symlink(dir_ / "elsewhere.csv", folder / "b.csv");
    ASSERT_EQ(::mkfifo((folder / "a.csv").c_str(), 0600), 0);
    const auto names = [](std::string_view name) { return name == "a.csv" || name == "b.csv"; };
    for (const std::string name : {"a.csv", "b.csv", ".varnix-files"}) {
        SCOPED_TRACE(name);
        if (name == ".varnix-files") {
            fs::remove(folder / "a.csv");
            fs::remove(folder / "b.csv");
            ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
        }
        cli::OutputFolder out("--plots", folder.string(), cli::InputFiles{});
        out.addNames(names);
        std::string error;
        ASSERT_TRUE(out.write(name == ".varnix-files" ? "a.csv" : name, "text", error)) << error;
        bool inTheWay = false;
        EXPECT_FALSE(out.prepare({}, inTheWay, error));
        EXPECT_TRUE(inTheWay);
        EXPECT_NE(error.find("'" + (folder / name).string() + "'"), std::string::npos) << error;
    }
    EXPECT_EQ(readFile(at("elsewhere.csv")), "elsewhere");
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// ---- whole runs ----------------------------------------------------------------------------

// A folder with a data file, an earlier run's outputs and the user's own files with the
// names a run could write; each case runs on it as it is, and checks every byte of every
// file afterwards.
TEST_F(CliOutputFilesTest, ARunChangesFilesOnlyWhenItSucceedsAndOnlyItsOwn)
{
    fs::copy_file(kFaithful, dir_ / "d.csv");
    const std::string T = at("T"), P = at("P");
    const CommandRun earlier =
        runVarnix({"fit", at("d.csv"), "--formula", "waiting ~ eruptions", "--random-starts", "1",
                   "--quiet", "--table", "correlation", "--tables-dir", T, "--plots", P, "--json", at("out.json"),
                   "--score", at("scores.csv")});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    ASSERT_TRUE(fs::exists(dir_ / "T" / "Corr.csv"));
    ASSERT_TRUE(fs::exists(dir_ / "P" / "fitplot.svg"));
    // The user's files: names the tables' files could have, a file the run never writes
    // there, a picture the user changed since, a file of another name.
    const std::vector<std::string> users{"T/ESS_2016.csv", "T/NObs_1.csv", "T/Timing_0.csv", "T/PosteriorSample.csv",
                                         "T/Cov.csv", "P/fitplot.csv", "P/notes.txt"};
    for (const std::string& name : users) writeText(dir_ / name, "the user's " + name + "\n");
    const FolderState before = folderState(dir_);

    // The engine library's folder without the engine: the catalog alone.
    const fs::path engineless = dir_.string() + "_lib";
    fs::create_directories(engineless);
    fs::create_symlink(fs::path(commandtest::varnixPath()).parent_path().parent_path() / "lib" / "libquessel.so",
                       engineless / "libquessel.so");
    const std::string fit = "eruptions ~ 1", typo = "eruptions ~ eruption";
    const struct Case {
        const char* what;
        std::string formula;
        std::vector<std::string> options;  // after the common ones
        std::string variable, value;       // of the environment
        int status;                        // -1: ended by a signal
        std::string message;               // in stderr
        std::string ownFile = "";          // a file of the user's written for this case alone
        bool beforeTheFit = false;         // refused before any data are read: no table printed
        std::function<void()> inChild = {};  // the process's start, as its parent leaves it
        int signal = 0;                    // that ended it
    } cases[] = {
        {"a run that succeeds", fit, {"--plots", P}, "", "", 0, ""},
        {"SIGTERM while its outputs are put in place", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "place:term", 0,
         ""},
        {"the engine library missing", fit, {"--plots", at("new/plots")}, "VARNIX_LIBDIR", engineless.string(), 1,
         "ERROR: cannot load " + engineless.string() + "/libvarnix.so"},
        {"a typo in the formula", typo, {"--plots", at("new/plots")}, "", "", 2, "which is not a variable of the file"},
        {"Ctrl-C as the fit starts", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "fit", 1,
         "NOTE: --json '" + at("out.json") + "' was not written; the file there is as it was."},
        {"SIGTERM while scoring", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "score:term", -1, ""},
        {"SIGHUP while scoring", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "score:hup", -1, ""},
        {"SIGQUIT while scoring", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "score:quit", -1, "", "", false, {},
         SIGQUIT},
        // A signal the parent ignores (nohup, trap '' INT) stays ignored: the run ends well.
        {"SIGHUP ignored, as under nohup", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "score:hup", 0, "", "", false,
         [] { ::signal(SIGHUP, SIG_IGN); }},
        {"Ctrl-C ignored, as in a background job", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "fit", 0, "", "",
         false, [] { ::signal(SIGINT, SIG_IGN); }},
        // A file larger than the limit of the file size (ulimit -f): SIGXFSZ as it is written.
        {"a file size limit", fit, {"--plots", P}, "", "", -1, "", "", false,
         [] {
             const rlimit size{8192, 8192}, core{0, 0};
             ::setrlimit(RLIMIT_FSIZE, &size);
             ::setrlimit(RLIMIT_CORE, &core);
         },
         SIGXFSZ},
        {"a second Ctrl-C while scoring", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "score:2", -1, ""},
        {"Ctrl-C as its outputs are put in place", fit, {"--plots", P}, "VARNIX_TEST_INTERRUPT", "place", 1,
         "NOTE: the run was interrupted before its outputs were written."},
        {"Ctrl-C as its outputs are put in place into a folder it makes", fit, {"--plots", at("new/plots")},
         "VARNIX_TEST_INTERRUPT", "place", 1, "NOTE: the run was interrupted before its outputs were written."},
        {"a table of the name of the user's file", fit, {"--plots", P, "--table", "covariance"}, "", "", 2,
         "ERROR: --tables-dir '" + T + "': '" + T + "/Cov.csv' was not written by varnix, or was changed since"},
        // A file of a name that every run writes there is found before the fit.
        {"the user's table that every fit writes", fit, {"--plots", P}, "", "", 2,
         "ERROR: --tables-dir '" + T + "': '" + T + "/ModelInfo.csv' was not written by varnix, or was changed since, "
         "and this run writes a file of its name; it is not replaced: move it away or choose another folder",
         "T/ModelInfo.csv", true},
        {"the user's table that every Bayesian fit writes", fit, {"--plots", P, "--bayes"}, "", "", 2,
         "ERROR: --tables-dir '" + T + "': '" + T + "/PriorInfo.csv' was not written by varnix, or was changed since",
         "T/PriorInfo.csv", true},
        {"a picture the user changed since", fit, {"--plots", P}, "", "", 2,
         "ERROR: --plots '" + P + "': '" + P + "/density.svg' was not written by varnix, or was changed since",
         "P/density.svg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restoreFolder(dir_, before);
        if (!c.ownFile.empty()) writeText(dir_ / c.ownFile, "the user's own " + c.ownFile + "\n");
        const FolderState caseBefore = folderState(dir_);
        std::vector<std::string> arguments{"fit", at("d.csv"), "--formula", c.formula, "--random-starts", "1",
                                           "--quiet", "--json", at("out.json"), "--score", at("scores.csv"),
                                           "--tables-dir", T};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const CommandRun run = runWith(c.variable, c.value, arguments, c.inChild);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.signal != 0) {
            EXPECT_EQ(run.signal, c.signal);
        }
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(temporaryFiles(dir_).empty());
        FolderState after = folderState(dir_);
        // Refused before the fit: nothing was read or fitted, so no table was printed.
        if (c.beforeTheFit) {
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_EQ(run.err.find("Convergence criterion"), std::string::npos) << run.err;
        }
        if (c.status != 0) {
            // Every byte as it was, and no folder made.
            EXPECT_EQ(after, caseBefore);
            EXPECT_EQ(run.err.find("NOTE: removed"), std::string::npos) << run.err;
            continue;
        }
        // The user's files as they were; the earlier run's files of the outputs' names that
        // this run did not write removed, each named, and nothing else.
        for (const std::string& name : users) EXPECT_EQ(after[name], before.at(name)) << name;
        for (const std::string name : {"T/Corr.csv", "P/fitplot.svg"}) {
            EXPECT_EQ(after.count(name), 0u) << name;
            EXPECT_NE(run.err.find("NOTE: removed '" + at(name) + "', which an earlier run wrote and this run did not."),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(run.err.find("NOTE: removed '" + at("P/fitplot.csv")), std::string::npos) << run.err;
        // The tables folder holds the user's files and the tables of this run, by the exact
        // names the run wrote (a table's second copy numbered _2), which its record lists.
        const nlohmann::json tables = nlohmann::json::parse(after["out.json"]);
        std::map<std::string, int> copies;
        cli::FolderRecord expected;
        for (const nlohmann::json& table : tables) {
            const std::string name = table["name"];
            const int n = ++copies[name];
            const std::string file = name + (n > 1 ? "_" + std::to_string(n) : "") + ".csv";
            ASSERT_EQ(after.count("T/" + file), 1u) << file;
            expected.emplace(file, fnv1a(after["T/" + file]));
        }
        EXPECT_EQ(cli::parseFolderRecord(after["T/.varnix-files"]), expected);
        size_t inTables = 0;
        for (const auto& [name, text] : after) inTables += name.rfind("T/", 0) == 0 && name.back() != '/' ? 1 : 0;
        EXPECT_EQ(inTables, expected.size() + 6);  // and the record and the user's five
        EXPECT_NE(after["scores.csv"], before.at("scores.csv"));
        EXPECT_NE(after["P/density.svg"].find("<svg"), std::string::npos);
    }
    fs::remove_all(engineless);
}

// Paths resolve as the system resolves them: realpath(3) is the reference for those that
// exist; a dangling link leads to the name it holds, and says so; a loop of links ends; a
// link the system follows but whose text names nothing (/proc/self/fd/N of a pipe) stands
// for itself.
TEST_F(CliOutputFilesTest, PathsResolveAsTheSystemResolvesThem)
{
    fs::create_directories(dir_ / "a" / "b");
    fs::create_symlink("a/b", dir_ / "lb");
    fs::create_symlink(dir_ / "a", dir_ / "la");
    fs::create_symlink("lb/../b", dir_ / "chain");  // ".." after a link: the link's folder's parent
    fs::create_symlink("nowhere/x", dir_ / "dangling");
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
    for (const std::string name : {"lb", "la/b", "chain", "lb/..", "la/./b/", "a/../lb/", "chain/../../la"}) {
        SCOPED_TRACE(name);
        char* real = ::realpath(at(name).c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        const cli::ResolvedPath resolved = cli::resolvePath(at(name));
        EXPECT_EQ(resolved.path, real);
        EXPECT_TRUE(resolved.danglingLink.empty() && resolved.refusedLink.empty());
        std::free(real);
    }
    const fs::path working = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(cli::canonicalPath("lb/"), at("a/b"));
    EXPECT_EQ(cli::canonicalPath("new/../la/c.json"), at("a/c.json"));
    fs::current_path(working);

    const cli::ResolvedPath dangling = cli::resolvePath(at("dangling/y"));
    EXPECT_EQ(dangling.path, at("nowhere/x/y"));
    EXPECT_EQ(dangling.danglingLink, at("dangling"));
    const cli::ResolvedPath missing = cli::resolvePath(at("lb/new/z"));
    EXPECT_EQ(missing.path, at("a/b/new/z"));
    EXPECT_TRUE(missing.danglingLink.empty());
    EXPECT_FALSE(cli::resolvePath(at("loop1/x")).path.empty());

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string writer = "/proc/self/fd/" + std::to_string(ends[1]);
    struct stat status {};
    EXPECT_EQ(::stat(cli::canonicalPath(writer).c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    ::close(ends[0]);
    ::close(ends[1]);
}

// A run that writes more tables than it may have files open at once (ulimit -n 64): a
// staged file holds no descriptor, and every table is put in place.
TEST_F(CliOutputFilesTest, MoreTablesThanOpenFilesAreWritten)
{
    const std::string T = at("T");
    const CommandRun run =
        runVarnix({"fit", std::string(VARNIX_EXAMPLES_DIR) + "/tlines.csv", "--formula", "y ~ x", "--components",
                   "1:2", "--random-starts", "30", "--check-derivatives", "--quiet", "--threads", "1", "--tables-dir", T},
                  [] {
                      const rlimit files{64, 64};
                      ::setrlimit(RLIMIT_NOFILE, &files);
                  });
    ASSERT_EQ(run.status, 0) << run.err;
    const cli::FolderRecord record = cli::parseFolderRecord(readFile(at("T/.varnix-files")));
    EXPECT_GT(record.size(), 64u);
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(T)) {
        const std::string name = entry.path().filename().string();
        if (name == cli::kFolderRecordName) continue;
        ++files;
        EXPECT_EQ(record.count(name), 1u) << name;
    }
    EXPECT_EQ(files, record.size());
}

// The temporary files that a signal removes are found however many a run stages at once.
TEST_F(CliOutputFilesTest, ASignalRemovesEveryTemporaryFile)
{
    constexpr int kFiles = 1500;
    std::vector<std::unique_ptr<cli::OutputFile>> staged;
    std::string error;
    for (int i = 0; i < kFiles; ++i) {
        staged.push_back(std::make_unique<cli::OutputFile>("--tables-dir", at("t" + std::to_string(i) + ".csv"),
                                                           cli::InputFiles{}, true));
        ASSERT_TRUE(staged.back()->open(error) && staged.back()->write("x", error) && staged.back()->finish(error))
            << error;
    }
    EXPECT_EQ(temporaryFiles(dir_).size(), size_t{kFiles});
    cli::removeTemporaryFiles();  // the signal handler's part
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// A named pipe is written in place, and only at the end: its reader gets the whole JSON.
TEST_F(CliOutputFilesTest, APipeGetsTheWholeText)
{
    const std::string pipe = at("tables.fifo");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(pipe.c_str(), O_RDONLY);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    });
    const std::string longName = at(std::string(250, 'j'));
    const CommandRun run = runVarnix({"fit", kFaithful, "--formula", "eruptions ~ 1", "--random-starts", "1", "--quiet",
                                      "--json", pipe, "--score", longName});
    // A reader still waiting (the command never opened the pipe) is let go.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    reader.join();
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json tables = nlohmann::json::parse(received, nullptr, false);
    ASSERT_TRUE(tables.is_array()) << received.size() << " bytes: " << received.substr(0, 200);
    EXPECT_EQ(tables.front()["name"], "ModelInfo");
    EXPECT_EQ(readFile(longName).rfind("eruptions,waiting,predicted", 0), 0u);
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// A named pipe that a run does not write, as it fails or is interrupted before its end,
// gives its reader the end of the text: the reader does not wait on for a writer that
// never comes. The reader's end is opened without waiting; the system then reports a
// hang-up on it once a writer has come and gone.
TEST_F(CliOutputFilesTest, APipeARunDoesNotWriteIsLetGo)
{
    const std::string pipe = at("tables.fifo");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string formula, variable, value;
        int status;
    } cases[] = {
        {"a typo in the formula", "eruptions ~ eruption", "", "", 2},
        {"Ctrl-C as the fit starts", "eruptions ~ 1", "VARNIX_TEST_INTERRUPT", "fit", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const CommandRun run = runWith(c.variable, c.value,
                                       {"fit", kFaithful, "--formula", c.formula, "--random-starts", "1", "--quiet",
                                        "--json", pipe});
        EXPECT_EQ(run.status, c.status) << run.err;
        pollfd end{reader, POLLIN, 0};
        ASSERT_EQ(::poll(&end, 1, 0), 1);
        EXPECT_TRUE(end.revents & POLLHUP);
        char byte = 0;
        EXPECT_EQ(::read(reader, &byte, 1), 0);  // no text at all
        ::close(reader);
    }
}

// Two outputs that name one file, or a file that a folder output writes, stop the command
// before the data are read, with a message naming both; nothing is written or made.
TEST_F(CliOutputFilesTest, OutputsThatClashAreRefused)
{
    const std::string data = at("d.csv");
    fs::copy_file(kFaithful, data);
    writeText(dir_ / "sub" / "real.json", "earlier");
    fs::create_symlink(dir_ / "sub" / "real.json", dir_ / "alias.json");
    // Files of a folder's names that are other names of the input: a link, a hard link.
    fs::create_directories(dir_ / "L");
    fs::create_symlink(data, dir_ / "L" / "ModelInfo.csv");
    fs::create_directories(dir_ / "H");
    fs::create_hard_link(data, dir_ / "H" / "density.svg");
    const std::string d = dir_.string();
    const struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"--json", d + "/a.json", "--score", d + "/a.json"},
         "--json '" + d + "/a.json' and --score '" + d + "/a.json' name the same file"},
        {{"--json", d + "/a.json", "--score", d + "/sub/../a.json"},
         "--json '" + d + "/a.json' and --score '" + d + "/sub/../a.json' name the same file"},
        {{"--json", d + "/alias.json", "--score", d + "/sub/./real.json"},
         "--json '" + d + "/alias.json' and --score '" + d + "/sub/./real.json' name the same file"},
        {{"--bayes", "--score", d + "/x.csv", "--posterior", d + "/x.csv"},
         "--score '" + d + "/x.csv' and --posterior '" + d + "/x.csv' name the same file"},
        {{"--score", d + "/pd/histogram.csv", "--plots", d + "/pd"},
         "--score '" + d + "/pd/histogram.csv' is a file that --plots '" + d + "/pd' writes"},
        {{"--tables-dir", d + "/T", "--json", d + "/T/FitStatistics.csv"},
         "--json '" + d + "/T/FitStatistics.csv' is a file that --tables-dir '" + d + "/T' writes"},
        {{"--bayes", "--tables-dir", d + "/T", "--posterior", d + "/T/MetropolisAcceptance.csv"},
         "--posterior '" + d + "/T/MetropolisAcceptance.csv' is a file that --tables-dir '" + d + "/T' writes"},
        {{"--plots", d + "/T", "--json", d + "/T/.varnix-files"},
         "--json '" + d + "/T/.varnix-files' is a file that --plots '" + d + "/T' writes"},
        {{"--tables-dir", d + "/T/", "--json", d + "/T"}, "--json '" + d + "/T' is the --tables-dir folder"},
        {{"--tables-dir", d + "/sub/..", "--json", d + "/ModelInfo.csv"},
         "--json '" + d + "/ModelInfo.csv' is a file that --tables-dir '" + d + "/sub/..' writes"},
        {{"--tables-dir", d + "/L"}, "--tables-dir '" + d + "/L' writes '" + d +
                                         "/L/ModelInfo.csv', which is an input file of the fit; choose another folder"},
        {{"--plots", d + "/H"}, "--plots '" + d + "/H' writes '" + d +
                                    "/H/density.svg', which is an input file of the fit; choose another folder"},
        // A folder where another output writes a file, or inside one.
        {{"--json", d + "/j.json", "--tables-dir", d + "/T", "--plots", d + "/T/NObs.csv"},
         "--plots '" + d + "/T/NObs.csv' is a file that --tables-dir '" + d + "/T' writes"},
        {{"--tables-dir", d + "/T", "--plots", d + "/T/ModelInfo.csv/p"},
         "--plots '" + d + "/T/ModelInfo.csv/p' is inside '" + d + "/T/ModelInfo.csv', a file that --tables-dir '" +
             d + "/T' writes"},
        {{"--json", d + "/j.json", "--plots", d + "/j.json/p"},
         "--plots '" + d + "/j.json/p' is inside the file of --json '" + d + "/j.json'"},
        {{"--score", d + "/s.csv", "--tables-dir", d + "/sub/../s.csv"},
         "--score '" + d + "/s.csv' is the --tables-dir folder"},
        // A file output named as a folder.
        {{"--json", d + "/nd/"}, "--json '" + d + "/nd/': this names a folder (it ends in '/'); give a file name"},
    };
    const FolderState before = folderState(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"fit", data, "--formula", "eruptions ~ 1", "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 2);
        // The refusal, then a note for each output left unwritten.
        EXPECT_EQ(run.err.rfind("ERROR: " + c.message + "\n", 0), 0u) << run.err;
        for (size_t i = 0; i + 1 < c.options.size(); ++i) {
            if (c.options[i].rfind("--", 0) != 0 || c.options[i + 1].rfind("--", 0) == 0) continue;
            EXPECT_NE(run.err.find("NOTE: " + c.options[i] + " '" + c.options[i + 1] + "'"), std::string::npos)
                << run.err;
        }
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(folderState(dir_), before);
    }

    // A folder would replace an input of one of its names.
    writeText(dir_ / "T" / "ModelInfo.csv", readFile(kFaithful));
    const CommandRun run = runVarnix(
        {"fit", at("T/ModelInfo.csv"), "--formula", "eruptions ~ 1", "--quiet", "--tables-dir", at("T")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "ERROR: --tables-dir '" + at("T") + "' writes a file of the name of the input file '" +
                           at("T/ModelInfo.csv") + "'; choose another folder\nNOTE: --tables-dir '" + at("T") +
                           "': no file was written; the folder is as it was.\n");
    EXPECT_EQ(readFile(at("T/ModelInfo.csv")), readFile(kFaithful));
}

// An output named by a path that leads to the file standard output goes to (the test
// sends it to a file) follows the printed tables in that file, and a run that does not
// write it leaves the link that names it.
TEST_F(CliOutputFilesTest, AnOutputToStandardOutputFollowsThePrintedTables)
{
    const std::vector<std::string> fit{"fit", kFaithful, "--formula", "eruptions ~ 1", "--random-starts", "1",
                                       "--quiet"};
    const CommandRun printed = runVarnix(fit);
    ASSERT_EQ(printed.status, 0) << printed.err;
    ASSERT_FALSE(printed.out.empty());
    std::vector<std::string> toStandardOutput = fit;
    toStandardOutput.insert(toStandardOutput.end(), {"--json", "/dev/stdout"});
    const CommandRun run = runVarnix(toStandardOutput);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out.substr(0, printed.out.size()), printed.out);
    const nlohmann::json tables = nlohmann::json::parse(run.out.substr(printed.out.size()));
    ASSERT_TRUE(tables.is_array());
    EXPECT_EQ(tables.front()["name"], "ModelInfo");

    // Interrupted: the link to standard output and what was printed stay.
    fs::create_symlink("/proc/self/fd/1", dir_ / "stdout.json");
    std::vector<std::string> interrupted = fit;
    interrupted.insert(interrupted.end(), {"--json", at("stdout.json")});
    const CommandRun stopped = runWith("VARNIX_TEST_INTERRUPT", "fit", interrupted);
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "stdout.json"));
    EXPECT_NE(stopped.err.find("NOTE: --json '" + at("stdout.json") + "' was not written.\n"), std::string::npos)
        << stopped.err;
}

// Standard output that takes no byte: the tables were not written, exit 1 with a message.
TEST_F(CliOutputFilesTest, AFullStandardOutputFailsTheCommand)
{
    const std::string errPath = at("err.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        const int full = ::open("/dev/full", O_WRONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (full < 0 || err < 0) _exit(126);
        dup2(full, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const std::string program = commandtest::varnixPath();
        execl(program.c_str(), "varnix", "fit", kFaithful.c_str(), "--formula", "eruptions ~ 1", "--random-starts",
              "1", "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(readFile(errPath).find("ERROR: the tables could not be written to standard output: No space left on device"),
              std::string::npos)
        << readFile(errPath);
}

}  // namespace
