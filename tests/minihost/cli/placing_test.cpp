// A run's outputs put in place all or nothing: a step that fails, or a file of the
// program's changed meanwhile, undoes every step before it, byte for byte; a run killed
// halfway leaves files its records still list; the folder lock makes two runs into one
// folder place their files one after the other; two names of one folder share its
// record; another user's link in a sticky folder is not followed. Each case runs on real
// files in a folder of its own and compares every byte before and after.
#include "minihost/cli/placing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "minihost/cli/output_folder.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/folder_state.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using namespace commandtest;
using namespace foldertest;  // and its fs, std::filesystem

const std::string kFaithful = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";
const std::string kTlines = std::string(VARNIX_EXAMPLES_DIR) + "/tlines.csv";
constexpr auto kPatience = std::chrono::seconds(300);  // for a sanitized build on a busy machine

// A state without the temporary files of a run under way.
FolderState withoutTemporaries(FolderState state)
{
    std::erase_if(state, [](const auto& entry) {
        const std::string name = fs::path(entry.first).filename().string();
        return name.front() == '.' && name != cli::kFolderRecordName;
    });
    return state;
}

// A run of varnix started and not yet waited for, its outputs in files.
struct StartedRun {
    pid_t pid = -1;
    std::string outPath, errPath;
};

StartedRun startVarnix(const fs::path& folder, const std::string& tag, const std::vector<std::string>& arguments,
                       const std::string& interrupt = "", const std::function<void()>& inChild = {})
{
    StartedRun run{-1, (folder.string() + "_" + tag + ".out"), (folder.string() + "_" + tag + ".err")};
    run.pid = ::fork();
    if (run.pid == 0) {
        std::freopen(run.outPath.c_str(), "w", stdout);
        std::freopen(run.errPath.c_str(), "w", stderr);
        if (!interrupt.empty()) ::setenv("VARNIX_TEST_INTERRUPT", interrupt.c_str(), 1);
        if (inChild) inChild();
        commandtest::execVarnix(arguments);
    }
    return run;
}

// Waits for the run to end; one that has not ended after a long while (two runs waiting
// for each other) is killed, and fails its test rather than hanging it.
CommandRun finishRun(const StartedRun& started)
{
    CommandRun run;
    int raw = 0;
    for (auto end = std::chrono::steady_clock::now() + kPatience; ::waitpid(started.pid, &raw, WNOHANG) == 0;) {
        if (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ::kill(started.pid, SIGKILL);
        ::waitpid(started.pid, &raw, 0);
        break;
    }
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    run.out = readFile(started.outPath);
    run.err = readFile(started.errPath);
    fs::remove(started.outPath);
    fs::remove(started.errPath);
    return run;
}

// Waits until `text` is in the file `path` (a run's standard error); false after a long while.
bool waitForText(const std::string& path, const std::string& text)
{
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The tables' files a run's JSON output says it wrote (a table's second copy _2, ...).
std::set<std::string> tableFiles(const std::string& json)
{
    std::set<std::string> files;
    std::map<std::string, int> copies;
    for (const nlohmann::json& table : nlohmann::json::parse(json)) {
        const std::string name = table["name"];
        const int n = ++copies[name];
        files.insert(name + (n > 1 ? "_" + std::to_string(n) : "") + ".csv");
    }
    return files;
}

// Every file of `folder` but the hidden ones is listed in its record with the checksum of
// its text (an independent FNV-1a), and the record lists nothing else that is there; the
// names it lists.
std::set<std::string> checkRecordKnowsEveryFile(const fs::path& folder)
{
    const cli::FolderRecord record = cli::parseFolderRecord(readFile((folder / cli::kFolderRecordName).string()));
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') continue;
        const uint64_t sum = fnv1a(readFile(entry.path().string()));
        const auto [first, last] = record.equal_range(name);
        EXPECT_TRUE(std::any_of(first, last, [&](const auto& e) { return e.second == sum; })) << name;
        names.insert(name);
    }
    for (const auto& entry : record) EXPECT_TRUE(names.count(entry.first)) << entry.first;
    return names;
}

// The exit status of a child in which no system-call filter could be installed.
constexpr int kNoFilter = 77;

// Makes every renameat2 that asks for an exchange or a rename onto a free name fail with
// EINVAL in this process and the programs it runs, as on a file system that has neither;
// ends the process with kNoFilter where the system allows no such filter.
void refuseRenameFlags()
{
    constexpr uint32_t kFail = SECCOMP_RET_ERRNO | EINVAL;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE | RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kFail),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(kNoFilter);
}

class PlacingTest : public TemporaryFolderTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    // A file staged with `text` for the name `path`.
    std::unique_ptr<cli::OutputFile> staged(const std::string& path, const std::string& text)
    {
        auto file = std::make_unique<cli::OutputFile>("--json", path, cli::InputFiles{});
        std::string error;
        EXPECT_TRUE(file->open(error) && file->write(text, error) && file->finish(error)) << error;
        return file;
    }
};

// ---- the placing itself --------------------------------------------------------------------

// A rename that fails partway (the name of a new file was taken meanwhile) undoes the steps
// before it: the file replaced is back, the folder made is gone, and each temporary file is
// as staged, placed in full once the name is free again.
TEST_F(PlacingTest, AStepThatFailsUndoesEveryStepBeforeIt)
{
    writeText(dir_ / "old.txt", "old text\n");
    ::chmod(at("old.txt").c_str(), 0640);
    const auto a = staged(at("old.txt"), "a new text\n");
    const auto b = staged(at("new/deep/b.txt"), "b\n");
    const auto c = staged(at("c.txt"), "c\n");
    writeText(dir_ / "c.txt", "the user's c, made meanwhile\n");
    const FolderState before = withoutTemporaries(folderState(dir_));
    std::string error;
    {
        cli::Placing placing;
        ASSERT_TRUE(placing.place(*a, {}, error)) << error;
        ASSERT_TRUE(placing.makeFolder(at("new/deep"), "new/deep", error)) << error;
        ASSERT_TRUE(placing.place(*b, {}, error)) << error;
        EXPECT_EQ(readFile(at("old.txt")), "a new text\n");
        // A name that was free must still be.
        EXPECT_FALSE(placing.place(*c, {cli::Placing::Replacing::NOTHING, 0}, error));
        EXPECT_EQ(error, "cannot put '" + at("c.txt") + "' in place: File exists");
        std::string failures;
        EXPECT_TRUE(placing.rollback(failures)) << failures;
    }
    EXPECT_EQ(withoutTemporaries(folderState(dir_)), before);
    EXPECT_EQ(fs::status(at("old.txt")).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(temporaryFiles(dir_).size(), 3u);  // still staged

    fs::remove(dir_ / "c.txt");
    cli::Placing placing;
    ASSERT_TRUE(placing.makeFolder(at("new/deep"), "new/deep", error)) << error;
    for (cli::OutputFile* file : {a.get(), b.get(), c.get()}) ASSERT_TRUE(placing.place(*file, {}, error)) << error;
    ASSERT_TRUE(placing.verify(error)) << error;
    placing.commit();
    EXPECT_EQ(readFile(at("old.txt")), "a new text\n");
    EXPECT_EQ(readFile(at("new/deep/b.txt")), "b\n");
    EXPECT_EQ(readFile(at("c.txt")), "c\n");
    EXPECT_EQ(fs::status(at("old.txt")).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(temporaryFiles(dir_).empty());
    EXPECT_TRUE(a->placed() && b->placed() && c->placed());
}

// A file of the program's that is set aside for removal or replaced is looked at again
// before it is deleted: an edit made meanwhile stops the placing, which puts it back.
TEST_F(PlacingTest, AFileChangedMeanwhileIsNotDeleted)
{
    writeText(dir_ / "ours.csv", "the program's\n");
    writeText(dir_ / "replaced.csv", "the program's too\n");
    const auto file = staged(at("replaced.csv"), "new\n");
    const FolderState before = withoutTemporaries(folderState(dir_));
    std::string error;
    cli::Placing placing;
    ASSERT_TRUE(placing.remove(at("ours.csv"), "ours.csv", fnv1a("the program's\n"), error)) << error;
    ASSERT_TRUE(placing.place(*file, {cli::Placing::Replacing::PROGRAMS_FILE, fnv1a("the program's too\n")}, error))
        << error;
    EXPECT_FALSE(fs::exists(dir_ / "ours.csv"));
    ASSERT_TRUE(placing.verify(error)) << error;
    // The user writes into the file set aside, as an editor holding it open would.
    const std::vector<std::string> hidden = temporaryFiles(dir_);
    ASSERT_EQ(hidden.size(), 2u);
    for (const std::string& path : hidden)
        if (readFile(path) == "the program's\n") writeText(path, "the user's edit\n");
    EXPECT_FALSE(placing.verify(error));
    EXPECT_EQ(error, "'ours.csv' was changed while this run put its files in place; it is not replaced or removed");
    std::string failures;
    ASSERT_TRUE(placing.rollback(failures)) << failures;
    FolderState expected = before;
    expected["ours.csv"] = "the user's edit\n";
    EXPECT_EQ(withoutTemporaries(folderState(dir_)), expected);
}

// A step that cannot be undone (another file took the name meanwhile) is said, with where
// the file it replaced is; that file is kept there, never removed with the temporary files.
TEST_F(PlacingTest, AStepThatCannotBeUndoneSaysWhereTheFileIs)
{
    writeText(dir_ / "old.txt", "the user's text\n");
    std::string error, failures;
    {
        const auto file = staged(at("old.txt"), "new\n");
        cli::Placing placing;
        ASSERT_TRUE(placing.place(*file, {}, error)) << error;
        writeText(dir_ / "other.txt", "another file\n");
        fs::rename(dir_ / "other.txt", dir_ / "old.txt");
        EXPECT_FALSE(placing.rollback(failures));
    }
    const std::vector<std::string> hidden = temporaryFiles(dir_);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(readFile(hidden.front()), "the user's text\n");
    EXPECT_EQ(failures, "'" + at("old.txt") + "' could not be put back: another file took its name meanwhile; the "
                        "file it replaced is at '" + hidden.front() + "'\n");
    EXPECT_EQ(readFile(at("old.txt")), "another file\n");
}

// A folder moved away, and another made under its name, while a run waits for its lock:
// the run then waits for the lock of the folder its name leads to, and takes it once free.
TEST_F(PlacingTest, TheLockTakenIsThatOfTheFolderTheNameLeadsTo)
{
    const std::string T = at("T");
    fs::create_directories(T);
    int held = ::open(T.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    int waits = 0;
    const auto stop = [&] {
        if (++waits > 1) return true;  // waiting again, now for the new folder's lock
        fs::rename(T, at("T.old"));
        fs::create_directories(T);
        const int old = held;
        held = ::open(T.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(::flock(held, LOCK_EX), 0);
        ::close(old);
        return false;
    };
    std::string error;
    {
        cli::FolderLock lock;
        EXPECT_FALSE(lock.take(T, "T", stop, error));
        EXPECT_EQ(waits, 2);
        EXPECT_EQ(error, "");
    }
    ::close(held);
    cli::FolderLock lock;
    EXPECT_TRUE(lock.take(T, "T", [] { return true; }, error)) << error;
    const int other = ::open(T.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);  // held by `lock`
    ::close(other);
}

// A file system that keeps no lock of a folder opened for reading (as a network one may
// answer EBADF) lets the run place its files, saying once that no other run is kept out;
// a lock that fails otherwise stops the run.
TEST_F(PlacingTest, AFolderWithoutLocksIsTakenUnlockedAndSaysSo)
{
    const std::string T = at("T");
    fs::create_directories(T);
    const struct {
        int error;
        bool taken;
    } cases[] = {{EBADF, true}, {ENOLCK, true}, {EOPNOTSUPP, true}, {EIO, false}};
    for (const auto& c : cases) {
        static int failWith;
        failWith = c.error;
        cli::FolderLock lock([](int, int) {
            errno = failWith;
            return -1;
        });
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lock.take(T, "T", [] { return true; }, error), c.taken) << c.error;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("keeps no lock of the folder") != std::string::npos, c.taken) << said;
        EXPECT_EQ(error.empty(), c.taken) << error;
    }
    // Unlocked, it holds nothing: another run's lock is free.
    cli::FolderLock lock([](int, int) {
        errno = EBADF;
        return -1;
    });
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(lock.take(T, "T", [] { return true; }, error));
    testing::internal::GetCapturedStderr();
    const int other = ::open(T.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// ---- whole runs ------------------------------------------------------------------------------

// A run stopped as its outputs start being renamed (every check made), while the test
// changes what a step is about to touch; continued, it puts nothing in place: every file
// and folder is as it was, with the test's change.
TEST_F(PlacingTest, AChangeMadeWhileARunPlacesUndoesTheWholeRun)
{
    fs::copy_file(kFaithful, dir_ / "d.csv");
    const std::string T = at("T"), P = at("P");
    const std::vector<std::string> common{"fit", at("d.csv"), "--formula", "waiting ~ eruptions", "--random-starts",
                                          "1", "--quiet", "--threads", "1", "--tables-dir", T, "--plots", P,
                                          "--score", at("s.csv")};
    std::vector<std::string> earlier = common;
    earlier.insert(earlier.end(), {"--table", "correlation", "--json", at("old.json")});
    const CommandRun first = runVarnix(earlier);
    ASSERT_EQ(first.status, 0) << first.err;
    const FolderState start = folderState(dir_);
    std::vector<std::string> later = common;
    later.insert(later.end(), {"--table", "covariance", "--json", at("new.json")});
    const struct {
        const char* what;
        std::function<void()> change;
        int status;
        std::string message;
    } cases[] = {
        {"a table the run replaces is edited", [&] { writeText(dir_ / "T/ModelInfo.csv", "edited\n"); }, 2,
         "ERROR: '" + T + "/ModelInfo.csv' was changed while this run put its files in place"},
        {"a table the run removes is edited", [&] { writeText(dir_ / "T/Corr.csv", "edited\n"); }, 2,
         "ERROR: '" + T + "/Corr.csv' was changed while this run put its files in place"},
        {"a picture the run replaces becomes a folder",
         [&] {
             fs::remove(dir_ / "P/density.svg");
             writeText(dir_ / "P/density.svg/inside.txt", "a folder now\n");
         },
         1, "ERROR: cannot put '" + P + "/density.svg' in place: a folder of its name is there"},
        {"the name of a table new in the folder is taken", [&] { writeText(dir_ / "T/Cov.csv", "the user's\n"); }, 1,
         "ERROR: cannot put '" + T + "/Cov.csv' in place: File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restoreFolder(dir_, start);
        const StartedRun started = startVarnix(dir_, "stopped", later, "place:stop");
        int raw = 0;
        ASSERT_EQ(::waitpid(started.pid, &raw, WUNTRACED), started.pid);
        ASSERT_TRUE(WIFSTOPPED(raw));
        c.change();
        const FolderState changed = withoutTemporaries(folderState(dir_));
        ::kill(started.pid, SIGCONT);
        const CommandRun run = finishRun(started);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("NOTE: --score '" + at("s.csv") + "' was not written; the file there is as it was."),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("NOTE: --tables-dir '" + T + "': no file was written; the folder is as it was."),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(folderState(dir_), changed);
        EXPECT_TRUE(temporaryFiles(dir_).empty());
    }
}

// Where the file system can neither exchange two names nor rename onto a free name alone,
// each file replaced or removed is set aside under a hidden name first: a run replaces
// the earlier run's outputs and removes the one it does not write, and a run whose
// placing is undone (a table edited meanwhile) leaves every file as it was.
TEST_F(PlacingTest, WithoutExchangeFilesReplacedAreSetAsideFirst)
{
    const std::string T = at("T");
    const std::vector<std::string> fit{"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet",
                                       "--threads", "1", "--json", at("j.json"), "--tables-dir", T};
    std::vector<std::string> earlier = fit;
    earlier.insert(earlier.end(), {"--components", "1", "--table", "correlation"});
    ASSERT_EQ(runVarnix(earlier).status, 0);
    const FolderState start = folderState(dir_);
    std::vector<std::string> later = fit;
    later.insert(later.end(), {"--components", "2"});

    const StartedRun started = startVarnix(dir_, "undone", later, "place:stop", refuseRenameFlags);
    int raw = 0;
    ASSERT_EQ(::waitpid(started.pid, &raw, WUNTRACED), started.pid);
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == kNoFilter) GTEST_SKIP() << "no system-call filter here";
    ASSERT_TRUE(WIFSTOPPED(raw));
    writeText(dir_ / "T" / "ModelInfo.csv", "edited\n");
    const FolderState changed = withoutTemporaries(folderState(dir_));
    ::kill(started.pid, SIGCONT);
    const CommandRun undone = finishRun(started);
    EXPECT_EQ(undone.status, 2) << undone.err;
    EXPECT_NE(undone.err.find("ERROR: '" + T + "/ModelInfo.csv' was changed while this run put its files in place"),
              std::string::npos)
        << undone.err;
    EXPECT_EQ(folderState(dir_), changed);

    restoreFolder(dir_, start);
    const CommandRun run = runVarnix(later, refuseRenameFlags);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("NOTE: removed '" + T + "/Corr.csv'"), std::string::npos) << run.err;
    EXPECT_NE(readFile(at("j.json")), start.at("j.json"));
    const std::set<std::string> listed = checkRecordKnowsEveryFile(T);
    EXPECT_EQ(listed, tableFiles(readFile(at("j.json"))));
    EXPECT_TRUE(temporaryFiles(dir_).empty());
}

// A run killed outright once its folders' files are renamed, before the earlier files are
// removed and the records finished: every file there is listed as the program's, so the
// next run replaces them and ends well.
TEST_F(PlacingTest, ARunKilledHalfwayLeavesFilesItsRecordKnows)
{
    const std::string T = at("T");
    const std::vector<std::string> fit{"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet",
                                       "--threads", "1", "--tables-dir", T};
    std::vector<std::string> earlier = fit;
    earlier.insert(earlier.end(), {"--components", "2", "--table", "correlation"});
    ASSERT_EQ(runVarnix(earlier).status, 0);
    std::vector<std::string> killed = fit;
    killed.insert(killed.end(), {"--components", "1:2"});
    const CommandRun run = finishRun(startVarnix(dir_, "killed", killed, "placed:kill"));
    ASSERT_EQ(run.signal, SIGKILL) << run.err;
    const std::set<std::string> listed = checkRecordKnowsEveryFile(T);
    EXPECT_TRUE(listed.count("Corr.csv"));        // the earlier run's, not yet removed
    EXPECT_TRUE(listed.count("CompEvaluation.csv"));  // the killed run's own

    const CommandRun next = runVarnix(fit);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("NOTE: removed '" + T + "/Corr.csv'"), std::string::npos) << next.err;
    checkRecordKnowsEveryFile(T);
}

// Two runs into one folder while the test holds its lock: each says it waits and changes
// nothing; let go, they place their files one after the other, and the folder holds one
// run's tables whole, each listed in the record; the next run ends well.
TEST_F(PlacingTest, TheFolderLockKeepsTwoRunsFromMixing)
{
    const std::string T = at("T");
    const std::vector<std::string> fit{"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet",
                                       "--threads", "1", "--tables-dir", T};
    ASSERT_EQ(runVarnix(fit).status, 0);
    const FolderState before = folderState(dir_);
    const int lock = ::open(T.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // not held by the runs it starts
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::vector<std::vector<std::string>> options{{"--components", "2", "--json", at("a.json")},
                                                        {"--components", "1:2", "--table", "correlation", "--json",
                                                         at("b.json")}};
    std::vector<StartedRun> runs;
    for (size_t i = 0; i < options.size(); ++i) {
        std::vector<std::string> args = fit;
        args.insert(args.end(), options[i].begin(), options[i].end());
        runs.push_back(startVarnix(dir_, "run" + std::to_string(i), args));
    }
    const std::string waiting = "NOTE: another run holds the lock of '" + T + "' (it is putting its files there); "
                                "this run waits for it to end.\n";
    for (const StartedRun& run : runs) EXPECT_TRUE(waitForText(run.errPath, waiting)) << readFile(run.errPath);
    EXPECT_EQ(withoutTemporaries(folderState(dir_)), before);
    ::close(lock);
    for (const StartedRun& run : runs) {
        const CommandRun ended = finishRun(run);
        EXPECT_EQ(ended.status, 0) << ended.err;
    }
    const std::set<std::string> listed = checkRecordKnowsEveryFile(T);
    const std::set<std::string> a = tableFiles(readFile(at("a.json"))), b = tableFiles(readFile(at("b.json")));
    EXPECT_NE(a, b);
    EXPECT_TRUE(listed == a || listed == b);
    EXPECT_TRUE(temporaryFiles(dir_).empty());
    EXPECT_EQ(runVarnix(fit).status, 0);
}

// Two runs that write into the same two folders, each naming them the other way round,
// take their locks in one order and never wait for each other: while both wait for the
// first folder, neither holds the second.
TEST_F(PlacingTest, TwoRunsIntoTwoFoldersDoNotWaitForEachOther)
{
    const std::string X = at("X"), Y = at("Y");
    fs::create_directories(X);
    fs::create_directories(Y);
    const int lock = ::open(X.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::vector<std::string> fit{"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet",
                                       "--threads", "1"};
    std::vector<StartedRun> runs;
    for (const auto& [tables, plots] : {std::pair{X, Y}, std::pair{Y, X}}) {
        std::vector<std::string> args = fit;
        args.insert(args.end(), {"--tables-dir", tables, "--plots", plots});
        runs.push_back(startVarnix(dir_, "run" + std::to_string(runs.size()), args));
    }
    for (const StartedRun& run : runs)
        EXPECT_TRUE(waitForText(run.errPath, "NOTE: another run holds the lock of '" + X + "'")) << readFile(run.errPath);
    const int second = ::open(Y.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(second, LOCK_EX | LOCK_NB), 0);
    ::close(second);
    ::close(lock);
    for (const StartedRun& run : runs) {
        const CommandRun ended = finishRun(run);
        EXPECT_EQ(ended.status, 0) << ended.err;
    }
    checkRecordKnowsEveryFile(X);
    checkRecordKnowsEveryFile(Y);
}

// A run waiting for another's lock stops waiting at a Ctrl-C (status 1) or a signal that
// ends the program (ended by it once its steps are undone): the tables' folder it made
// before it waited for the pictures' folder is gone, and no temporary file is left. A file
// the user put in that folder meanwhile keeps it there, and the run says so before it ends.
TEST_F(PlacingTest, AWaitForTheLockEndsAtACtrlCOrASignal)
{
    const std::string P = at("P");
    writeText(dir_ / "P" / "notes.txt", "the user's\n");
    const FolderState before = folderState(dir_);
    const int lock = ::open(P.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string kept = "ERROR: the steps already taken could not all be undone:\nthe folder '" + at("new/T") +
                             "' that this run made could not be removed: Directory not empty\nthe folder '" +
                             at("new") + "' that this run made could not be removed: Directory not empty\n";
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const bool usersFile : {false, true}) {
            SCOPED_TRACE(std::to_string(signal) + (usersFile ? ", the user's file in the folder made" : ""));
            fs::remove_all(dir_ / "new");  // P keeps the test's lock
            const StartedRun started =
                startVarnix(dir_, "waiting",
                            {"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet", "--threads", "1",
                             "--tables-dir", at("new/T"), "--plots", P});
            EXPECT_TRUE(waitForText(started.errPath, "NOTE: another run holds the lock of '" + P + "'"))
                << readFile(started.errPath);
            EXPECT_TRUE(fs::is_directory(dir_ / "new" / "T"));  // made, then waited
            FolderState expected = before;
            if (usersFile) {
                writeText(dir_ / "new" / "T" / "mine.txt", "the user's\n");
                expected = withoutTemporaries(folderState(dir_));
            }
            ::kill(started.pid, signal);
            const CommandRun run = finishRun(started);
            if (signal == SIGINT) {
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_NE(run.err.find("NOTE: the run was interrupted before its outputs were written."),
                          std::string::npos)
                    << run.err;
            } else {
                EXPECT_EQ(run.signal, SIGTERM) << run.err;
            }
            EXPECT_EQ(run.err.find(kept) != std::string::npos, usersFile) << run.err;
            EXPECT_EQ(folderState(dir_), expected);
        }
    }
    ::close(lock);
}

// Two names of one folder (a link to it) share its record: the next run into either name
// ends well. A folder named by a dangling link is refused before the fit, with nothing made.
TEST_F(PlacingTest, TwoNamesOfOneFolderShareItsRecord)
{
    fs::create_directories(dir_ / "T5");
    fs::create_symlink("T5", dir_ / "TL");
    const std::vector<std::string> fit{"fit", kTlines, "--formula", "y ~ x", "--random-starts", "1", "--quiet",
                                       "--threads", "1"};
    const auto runWith = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = fit;
        args.insert(args.end(), options.begin(), options.end());
        return runVarnix(args);
    };
    const CommandRun both = runWith({"--tables-dir", at("T5"), "--plots", at("TL")});
    ASSERT_EQ(both.status, 0) << both.err;
    const std::set<std::string> listed = checkRecordKnowsEveryFile(dir_ / "T5");
    EXPECT_TRUE(listed.count("ModelInfo.csv") && listed.count("density.svg"));
    for (const std::vector<std::string>& next : {std::vector<std::string>{"--tables-dir", at("T5")},
                                                 std::vector<std::string>{"--plots", at("TL")},
                                                 std::vector<std::string>{"--tables-dir", at("TL"), "--plots", at("T5")}}) {
        const CommandRun run = runWith(next);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    checkRecordKnowsEveryFile(dir_ / "T5");

    fs::create_symlink("T6", dir_ / "TL6");
    const FolderState before = folderState(dir_);
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--tables-dir", at("T6"), "--plots", at("TL6")},
                                                    std::vector<std::string>{"--plots", at("TL6")}}) {
        const CommandRun run = runWith(options);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err.rfind("ERROR: --plots '" + at("TL6") + "': '" + at("TL6") +
                                    "' is a link to something that does not exist",
                                0),
                  0u)
            << run.err;
        EXPECT_TRUE(run.out.empty());  // refused before the data are read
        EXPECT_EQ(folderState(dir_), before);
    }
}

// In a sticky folder that every user may write, a link is followed only where the
// kernel's protected-symlinks rule lets an open follow it: the link is the process's
// user's, or the folder's owner's; another user's is refused before the fit, and the
// file it leads to keeps every byte. Links are given to another user by the superuser.
TEST_F(PlacingTest, AnotherUsersLinkInAStickyFolderIsNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser gives a link to another user";
    constexpr uid_t kOther = 4321;
    fs::permissions(dir_, fs::perms(0755));
    const fs::path S = dir_ / "S";
    const struct {
        const char* what;
        mode_t mode;
        uid_t folderOwner, linkOwner;
        std::string option, link;  // the link's name in S, and what the option names through it
        bool followed;
    } cases[] = {
        {"another user's link", 01777, 0, kOther, "--json", "out.json", false},
        {"one's own link", 01777, 0, 0, "--json", "out.json", true},
        {"a link of the folder's owner", 01777, kOther, kOther, "--score", "out.json", true},
        {"a folder that is not sticky", 0777, 0, kOther, "--json", "out.json", true},
        {"a sticky folder only its owner writes", 01755, 0, kOther, "--json", "out.json", true},
        {"another user's link to a folder", 01777, 0, kOther, "--plots", "plots", false},
        {"another user's link on the way to a file", 01777, 0, kOther, "--score", "dl/s.csv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        writeText(dir_ / "victim.json", "root's own file\n");
        fs::create_directories(dir_ / "victims" / "plots");
        writeText(dir_ / "victims" / "s.csv", "root's scores\n");
        fs::create_directories(S);
        const std::string name = fs::path(c.link).begin()->string();
        const std::string target = c.option == "--plots" ? "../victims/plots"
                                   : name == "dl"        ? "../victims"
                                                         : "../victim.json";
        fs::create_symlink(target, S / name);
        ASSERT_EQ(::lchown((S / name).c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::chown(S.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(S.c_str(), c.mode), 0);
        const FolderState before = folderState(dir_);
        const std::string named = (S / c.link).string();
        const CommandRun run = runVarnix({"fit", kFaithful, "--formula", "eruptions ~ 1", "--random-starts", "1",
                                          "--quiet", "--threads", "1", c.option, named});
        if (!c.followed) {
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_EQ(run.err.rfind("ERROR: " + c.option + " '" + named + "': '" + (S / name).string() +
                                        "' is another user's link in a folder that every user may write",
                                    0),
                      0u)
                << run.err;
            EXPECT_EQ(folderState(dir_), before);
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(S / name));  // the link stays, and its file is written
        const std::string written = readFile(named);
        EXPECT_TRUE(written.rfind("[", 0) == 0 || written.rfind("eruptions,", 0) == 0) << written.substr(0, 80);
        EXPECT_TRUE(temporaryFiles(dir_).empty());
    }
}

}  // namespace
