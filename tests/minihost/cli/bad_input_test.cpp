// The varnix command over bad input, case by case: the files it is given, its
// arguments, the exit status, the first line it writes on stderr, and what it must
// leave alone (the inputs unchanged, no output file where none may be written).
// Beside the table: levels that are not UTF-8, the data source's warnings, and a
// named pipe as the data file; their fits try one starting set (the computed start), as
// they test the input's handling, not the search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/minihost/cli/command_runner.h"

namespace {

namespace fs = std::filesystem;
using commandtest::CommandRun;
using commandtest::readFile;
using commandtest::runVarnix;

// A folder of its own for each case, removed with the guard; "{dir}" in a text stands
// for its path.
class CaseFolder {
public:
    CaseFolder()
    {
        static int count = 0;
        path_ = (fs::temp_directory_path() / ("varnix_bad_input_" + std::to_string(getpid()) + "_" +
                                              std::to_string(++count)))
                    .string();
        fs::create_directories(path_);
    }
    ~CaseFolder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string expand(std::string text) const
    {
        for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + path_.size()))
            text.replace(at, 5, path_);
        return text;
    }
    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
    }

private:
    std::string path_;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

const std::string kGood = "y,x,g\n1,2,a\n2,3,b\n3,5,a\n4,4,b\n5,6,a\n6,5,b\n7,8,a\n";

// Twenty points near a line, with a weight column of ones but one value of 1e300.
std::string heavyWeight()
{
    std::string text = "y,x,w\n";
    for (int i = 1; i <= 20; ++i)
        text += std::to_string(1 + 2 * i + 0.1 * ((i * 7) % 5 - 2)) + "," + std::to_string(i) + "," +
                (i == 5 ? "1e300" : "1") + "\n";
    return text;
}

struct BadInput {
    const char* name;
    std::map<std::string, std::string> files;  // name in the case folder -> bytes
    std::vector<std::string> args;             // "{dir}" for the case folder
    int status;
    std::string firstLine;                     // of stderr, "{dir}" for the case folder
    std::vector<std::string> absent;           // paths that must not exist afterwards
    bool tablesBeforeRefusal = false;          // the engine prints tables before it refuses the data
};

TEST(CliBadInput, EachCaseStopsWithItsStatusAndMessageAndWritesNothing)
{
    const std::string nul("y,x\n1,3\n2,3\0abc\n", 16);
    const std::vector<BadInput> cases = {
        {"--json naming the data file",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--json", "{dir}/d.csv"},
         2,
         "ERROR: --json '{dir}/d.csv': this is an input file of the fit; it is not overwritten",
         {}},
        {"--json naming the data file by another spelling",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--json", "{dir}/./d.csv"},
         2,
         "ERROR: --json '{dir}/./d.csv': this is an input file of the fit; it is not overwritten",
         {}},
        {"--json naming the model file",
         {{"d.csv", kGood}, {"m.toml", "[[model]]\nformula = 'y ~ x'\n"}},
         {"fit", "{dir}/d.csv", "--model-file", "{dir}/m.toml", "-q", "--json", "{dir}/m.toml"},
         2,
         "ERROR: --json '{dir}/m.toml': this is an input file of the fit; it is not overwritten",
         {}},
        {"--json in a folder that does not exist",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--json", "{dir}/none/t.json", "--tables-dir", "{dir}/t"},
         2,
         "ERROR: --json '{dir}/none/t.json': cannot create it: No such file or directory",
         {"{dir}/none", "{dir}/t"}},
        {"--json naming a folder",
         {{"d.csv", kGood}, {"sub/x", ""}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--json", "{dir}/sub"},
         2,
         "ERROR: --json '{dir}/sub': this is a folder; give a file name",
         {}},
        {"--posterior naming the data file",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--bayes", "--posterior", "{dir}/./d.csv", "--json", "{dir}/t.json"},
         2,
         "ERROR: --posterior '{dir}/./d.csv': this is an input file of the fit; it is not overwritten",
         {"{dir}/t.json"}},
        {"--posterior in a folder that does not exist",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--bayes", "--posterior", "{dir}/none/s.csv"},
         2,
         "ERROR: --posterior '{dir}/none/s.csv': cannot create it: No such file or directory",
         {"{dir}/none"}},
        {"--tables-dir naming a file",
         {{"d.csv", kGood}, {"t.csv", "keep"}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q", "--tables-dir", "{dir}/t.csv", "--json", "{dir}/t.json"},
         2,
         "ERROR: --tables-dir '{dir}/t.csv': this is not a folder",
         {"{dir}/t.json"}},
        {"an endless stream of zeros",
         {},
         {"fit", "/dev/zero", "-f", "y ~ x", "-q", "--json", "{dir}/t.json"},
         2,
         "ERROR: /dev/zero, line 1: the line is longer than 64 MiB, the most the data source reads.",
         {"{dir}/t.json"}},
        {"a NUL byte in a value",
         {{"d.csv", nul}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q"},
         2,
         "ERROR: {dir}/d.csv, line 3: the value \"3\\x00abc\" of variable x is not a number, but x is used as a "
         "continuous effect.",
         {}},
        {"a NUL byte that starts the file",
         {{"d.csv", std::string("\0y,x\n1,2\n2,3\n4,4\n", 16)}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q"},
         2,
         "ERROR: {dir}/d.csv, line 1: the header holds a NUL byte (at byte 1): it is not text; the first line of the "
         "file names the variables, in UTF-8 text.",
         {}},
        {"a misspelled effect",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ xg", "-q"},
         2,
         "ERROR: {dir}/d.csv, line 1: the formula of the model 'y ~ xg' names xg, which is not a variable of the file; "
         "the nearest variables of the file: x, g, y.",
         {}},
        {"a misspelled response",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "Y2 ~ x", "-q"},
         2,
         "ERROR: {dir}/d.csv, line 1: the header names no variable Y2 (given as a response); the nearest variables of "
         "the file: y, x, g.",
         {}},
        {"--model-file naming a folder",
         {{"d.csv", kGood}, {"sub/x", ""}},
         {"fit", "{dir}/d.csv", "--model-file", "{dir}/sub", "-q"},
         2,
         "ERROR: cannot read the model file '{dir}/sub': it is a folder; give a TOML file of model statements",
         {}},
        {"a value that underflows",
         {{"d.csv", "y,x\n1,2\n2,1e-400\n3,4\n"}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "-q"},
         2,
         "ERROR: {dir}/d.csv, line 3: the value \"1e-400\" of variable x is too small in magnitude for a double (it "
         "underflows to 0), but x is used as a continuous effect. Rescale the variable, or write 0.",
         {}},
        {"a weight of 1e300 among ones",
         {{"d.csv", heavyWeight()}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "--weight", "w", "-q"},
         2,
         "ERROR: The sums of squares and cross-products for the variable w are too small to be represented. Rescale "
         "the variable or check its values.",
         {},
         true},
        {"a frequency of 1e300 among ones",
         {{"d.csv", heavyWeight()}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x", "--freq", "w", "-q"},
         2,
         "ERROR: The sums of squares and cross-products for the variable w are too small to be represented. Rescale "
         "the variable or check its values.",
         {},
         true},
        {"a classification response of a normal model",
         {{"d.csv", "y,x,g\n1,2,a\n2,3,b\n3,5,c\n4,4,a\n"}},
         {"fit", "{dir}/d.csv", "-f", "g ~ x", "-c", "g", "-q", "--json", "{dir}/t.json"},
         2,
         "ERROR: the response g of the model 'g ~ x' is a classification variable (--class), but its distribution "
         "models numbers; a classification response takes --dist binary (two levels) or multinomial (a "
         "multinomial cluster needs the counts of the categories as numeric responses)",
         {"{dir}/t.json"}},
        {"a binary response of three levels",
         {{"d.csv", "y,x,g\n1,2,a\n2,3,b\n3,5,c\n4,4,a\n"}},
         {"fit", "{dir}/d.csv", "-f", "g ~ x", "-c", "g", "-d", "binary", "-q"},
         2,
         "ERROR: The response variable g has more than two levels (3). Multinomial models must be specified with "
         "multiple response variables.",
         {}},
        {"cbind with a classification variable",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "cbind(y, g) ~ x", "-c", "g", "-d", "multinomial", "-q"},
         2,
         "ERROR: Multiple response variables must all be numeric variables.",
         {}},
        {"no arguments", {}, {}, 2, "varnix: fit finite mixture models to a CSV data set", {}},
        {"a power with two points",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ I(x^2.5.5)", "-q"},
         2,
         "ERROR: malformed formula 'y ~ I(x^2.5.5)': malformed exponent '2.5.5' at position 7 (write a number such "
         "as 2 or 0.5)",
         {}},
        {"two spellings of one column crossed",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ x:X", "-q"},
         2,
         "ERROR: malformed formula 'y ~ x:X': 'x' and 'X' crossed at position 6 name the same column (column names "
         "are matched without regard to case)",
         {}},
        {"two spellings of one column in a product",
         {{"d.csv", kGood}},
         {"fit", "{dir}/d.csv", "-f", "y ~ g*G", "-c", "g", "-q"},
         2,
         "ERROR: malformed formula 'y ~ g*G': 'g' and 'G' crossed at position 6 name the same column (column names "
         "are matched without regard to case)",
         {}},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseFolder folder;
        for (const auto& [name, bytes] : c.files) {
            fs::create_directories(fs::path(folder.path() + "/" + name).parent_path());
            folder.write(name, bytes);
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(folder.expand(a));
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(firstLine(run.err), folder.expand(c.firstLine)) << run.err;
        // Tables printed before the refusal are followed by a line that says so.
        if (!c.tablesBeforeRefusal) {
            EXPECT_TRUE(run.out.empty()) << run.out;
        } else {
            EXPECT_NE(run.out.find("\nThe run was refused (exit status 2): the tables above are not a whole run's"),
                      std::string::npos)
                << run.out;
        }
        for (const auto& [name, bytes] : c.files)
            EXPECT_EQ(readFile(folder.path() + "/" + name), bytes) << name << " was changed";
        for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(folder.expand(path))) << path;
    }
}

// Levels whose bytes are not UTF-8 print with the bytes escaped: two levels that
// differ only there stay two in the table, each shown as its bytes are. A level
// holding a literal backslash would print like an escaped byte, so backslashes are
// escaped as well.
TEST(CliBadInput, LevelsThatAreNotUtf8PrintDistinctly)
{
    const CaseFolder folder;
    folder.write("d.csv", "y,x,g\n1,2,a\xE9\n2,3,a\xE8\n3,5,a\xE9\n4,4,a\xE8\n5,6,a\\xE9\n6,5,a\xE9\n");
    const CommandRun run = runVarnix({"fit", folder.path() + "/d.csv", "-f", "y ~ x + g", "-c", "g", "-q", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* level : {"g a\\\\xE9 ", "g a\\xE8 ", "g a\\xE9 "})
        EXPECT_NE(run.out.find(level), std::string::npos) << level << "\n" << run.out;
    EXPECT_EQ(run.out.find('\xE9'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\xEF\xBF\xBD"), std::string::npos) << run.out;  // no replacement character
}

// A warning of the data source is printed once, by the engine that takes it into its
// messages, not again by the command.
TEST(CliBadInput, DataSourceWarningsArePrintedOnce)
{
    const CaseFolder folder;
    folder.write("d.csv", "y,x\n1,2\n2,-3\n3,5\n4,4\n5,6\n");
    const CommandRun run = runVarnix({"fit", folder.path() + "/d.csv", "-f", "y ~ log(x)", "-q", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string warning = "the computed variable log(x) is missing in 1 row";
    const size_t first = run.err.find(warning);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
}

// The number of closes of the watched file, opened for reading only, that `watch` has
// seen. (Events alike in a row are reported as one, so opens are not counted: the
// writer's and the reader's come together; two closes have an open between them.)
int readerClosesSeen(int watch)
{
    int closes = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            closes += (event->mask & IN_CLOSE_NOWRITE) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    return closes;
}

// A named pipe is read once: the command opens it once (a second opening would find
// the rows gone once their writer has closed it) and the fit sees the rows.
TEST(CliBadInput, ANamedPipeIsOpenedOnceAndRead)
{
    const CaseFolder folder;
    const std::string pipe = folder.path() + "/d.csv";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pipe.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    // A writer whose reader went away is told so by an error, not killed by a signal.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int fd = open(pipe.c_str(), O_WRONLY);
        if (fd < 0) return;
        const ssize_t written = write(fd, kGood.data(), kGood.size());
        (void)written;
        close(fd);
    });
    const CommandRun run = runVarnix({"fit", pipe, "-f", "y ~ x", "-q", "--random-starts", "1"});
    const int readerCloses = readerClosesSeen(watch);
    close(watch);
    // Should the command not have opened the pipe, the writer waits for a reader: give it one.
    const int unblock = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Number of Observations Used  7"), std::string::npos) << run.out;
    EXPECT_EQ(readerCloses, 1);
    if (unblock >= 0) close(unblock);
}

}  // namespace
