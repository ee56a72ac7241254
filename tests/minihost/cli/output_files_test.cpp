// The command's output files: written whole under their name or not at all, outputs
// that would clash refused before the data are read, an earlier run's files removed, a
// Ctrl-C during the fit or the scoring (raised by the command itself at a chosen point,
// through VARNIX_TEST_INTERRUPT) leaving no half file, and a full standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "minihost/cli/output.h"
#include "minihost/cli/plot_output.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using commandtest::CommandRun;
using commandtest::readFile;
using commandtest::runVarnix;

const std::string kFaithful = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The names in a folder that start with '.': the temporary files of the writer.
std::vector<std::string> hiddenFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
    return names;
}

// Runs varnix with VARNIX_TEST_INTERRUPT set to `stage` (empty: unset).
CommandRun runInterrupted(const std::string& stage, const std::vector<std::string>& arguments)
{
    if (!stage.empty()) ::setenv("VARNIX_TEST_INTERRUPT", stage.c_str(), 1);
    CommandRun run = runVarnix(arguments);
    ::unsetenv("VARNIX_TEST_INTERRUPT");
    return run;
}

class CliOutputFilesTest : public TemporaryFolderTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
};

TEST_F(CliOutputFilesTest, AFileIsRenamedIntoPlaceOnlyWhenComplete)
{
    const std::string path = at("out.csv");
    writeText(path, "earlier\n");
    ::chmod(path.c_str(), 0640);
    std::string error;
    {
        cli::OutputFile file;
        ASSERT_TRUE(file.open(path, cli::InputFiles{}, error)) << error;
        ASSERT_TRUE(file.write("half", error)) << error;
        EXPECT_EQ(readFile(path), "earlier\n");
        EXPECT_EQ(hiddenFiles(dir_).size(), 1u);
    }
    // Abandoned: the earlier file as it was, no temporary file left.
    EXPECT_EQ(readFile(path), "earlier\n");
    EXPECT_TRUE(hiddenFiles(dir_).empty());

    cli::OutputFile file;
    ASSERT_TRUE(file.open(path, cli::InputFiles{}, error)) << error;
    ASSERT_TRUE(file.write("whole\n", error)) << error;
    ASSERT_TRUE(file.close(error)) << error;
    EXPECT_EQ(readFile(path), "whole\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(hiddenFiles(dir_).empty());
}

TEST_F(CliOutputFilesTest, ALinkKeepsLeadingToTheFileItNames)
{
    writeText(dir_ / "real" / "t.json", "old");
    fs::create_symlink(dir_ / "real" / "t.json", dir_ / "link.json");
    std::string error;
    ASSERT_TRUE(cli::writeFile(at("link.json"), "new", cli::InputFiles{}, error)) << error;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(readFile(at("real/t.json")), "new");
    // A device is written in place.
    EXPECT_TRUE(cli::writeFile("/dev/null", "text", cli::InputFiles{}, error)) << error;
}

TEST_F(CliOutputFilesTest, FoldersOwnOnlyTheNamesTheyWrite)
{
    for (const char* name : {"ModelInfo.csv", "ParameterEstimates_2.csv", "FitStatistics.csv", "Timing.csv"})
        EXPECT_TRUE(cli::tablesFolderOwns(name)) << name;
    for (const char* name : {"data.csv", "ModelInfo.txt", "ModelInfo_.csv", "ModelInfo_x.csv", "modelinfo.csv", ".csv"})
        EXPECT_FALSE(cli::tablesFolderOwns(name)) << name;
    for (const char* name : {"histogram.csv", "density.csv", "density.svg", "fitplot.csv", "fitplot.svg"})
        EXPECT_TRUE(cli::plotFolderOwns(name)) << name;
    for (const char* name : {"Histogram.csv", "faithful.csv", "fitplot.png"}) EXPECT_FALSE(cli::plotFolderOwns(name)) << name;
}

// Two outputs that name one file, or a file that a folder output writes, stop the command
// before the data are read, with a message naming both; nothing is written.
TEST_F(CliOutputFilesTest, OutputsThatClashAreRefused)
{
    const std::string data = at("d.csv");
    fs::copy_file(kFaithful, data);
    writeText(dir_ / "sub" / "real.json", "earlier");
    fs::create_symlink(dir_ / "sub" / "real.json", dir_ / "alias.json");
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
        {{"--tables-dir", d + "/T/", "--json", d + "/T"}, "--json '" + d + "/T' is the --tables-dir folder"},
        {{"--tables-dir", d + "/sub/..", "--json", d + "/ModelInfo.csv"},
         "--json '" + d + "/ModelInfo.csv' is a file that --tables-dir '" + d + "/sub/..' writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"fit", data, "--formula", "eruptions ~ 1", "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "ERROR: " + c.message + "\n");
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(fs::exists(dir_ / "a.json"));
        EXPECT_FALSE(fs::exists(dir_ / "pd"));
        EXPECT_FALSE(fs::exists(dir_ / "T"));
        EXPECT_EQ(readFile(at("sub/real.json")), "earlier");
    }

    // A folder would remove an input of one of its names that the run does not write.
    writeText(dir_ / "T" / "ModelInfo.csv", readFile(kFaithful));
    const CommandRun run = runVarnix(
        {"fit", at("T/ModelInfo.csv"), "--formula", "eruptions ~ 1", "--quiet", "--tables-dir", at("T")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "ERROR: --tables-dir '" + at("T") + "' writes a file of the name of the input file '" +
                           at("T/ModelInfo.csv") + "'; choose another folder\n");
    EXPECT_TRUE(fs::exists(dir_ / "T" / "ModelInfo.csv"));
}

// A folder holds only the files of the run that wrote it: a picture the run does not
// draw is removed, a file of a name the folder does not own is left alone.
TEST_F(CliOutputFilesTest, AFolderHoldsOnlyThisRunsFiles)
{
    writeText(dir_ / "pd" / "fitplot.svg", "<svg>Fit of waiting on eruptions</svg>");
    writeText(dir_ / "pd" / "notes.txt", "mine");
    writeText(dir_ / "T" / "ParameterEstimates_3.csv", "old");
    const CommandRun run = runVarnix({"fit", kFaithful, "--formula", "eruptions ~ 1", "--components", "2",
                                      "--random-starts", "1", "--quiet", "--plots", at("pd"), "--tables-dir", at("T")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("written"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir_ / "pd" / "density.svg"));
    EXPECT_FALSE(fs::exists(dir_ / "pd" / "fitplot.svg"));
    EXPECT_EQ(readFile(at("pd/notes.txt")), "mine");
    EXPECT_TRUE(fs::exists(dir_ / "T" / "ParameterEstimates.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "T" / "ParameterEstimates_3.csv"));
    EXPECT_TRUE(hiddenFiles(dir_ / "pd").empty());
    EXPECT_TRUE(hiddenFiles(dir_ / "T").empty());
}

// Ctrl-C, as the fit starts or after the first scored row: exit 1, none of the outputs
// written, the earlier run's files of their names gone, each output named on stderr.
TEST_F(CliOutputFilesTest, AnInterruptedRunLeavesNoHalfFileAndNoEarlierOne)
{
    for (const std::string stage : {"fit", "score"}) {
        SCOPED_TRACE(stage);
        writeText(dir_ / "t.json", "[]");
        writeText(dir_ / "scores.csv", "earlier scores\n");
        writeText(dir_ / "T" / "ParameterEstimates.csv", "earlier");
        writeText(dir_ / "T" / "keep.csv", "not a table");
        writeText(dir_ / "pd" / "fitplot.svg", "<svg/>");
        const CommandRun run = runInterrupted(
            stage, {"fit", kFaithful, "--formula", "eruptions ~ waiting", "--components", "2", "--random-starts",
                    "1", "--quiet", "--json", at("t.json"), "--tables-dir", at("T"), "--plots", at("pd"),
                    "--score", at("scores.csv")});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(stage == "fit" ? "NOTE: the fit was interrupted" : "NOTE: the scoring was interrupted"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("NOTE: --json '" + at("t.json") +
                               "' was not written; the file of that name from an earlier run was removed."),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("NOTE: --score '" + at("scores.csv") + "' was not written"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("NOTE: --tables-dir '" + at("T") + "': no file was written"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("NOTE: --plots '" + at("pd") + "': no file was written"), std::string::npos)
            << run.err;
        EXPECT_FALSE(fs::exists(dir_ / "t.json"));
        EXPECT_FALSE(fs::exists(dir_ / "scores.csv"));
        EXPECT_FALSE(fs::exists(dir_ / "T" / "ParameterEstimates.csv"));
        EXPECT_FALSE(fs::exists(dir_ / "pd" / "fitplot.svg"));
        EXPECT_EQ(readFile(at("T/keep.csv")), "not a table");
        for (const char* folder : {"", "T", "pd"}) EXPECT_TRUE(hiddenFiles(dir_ / folder).empty()) << folder;
    }
}

// A second Ctrl-C during the scoring ends the program at once, by the signal, and
// still leaves no half-written file.
TEST_F(CliOutputFilesTest, ASecondInterruptEndsTheProgramWithoutAHalfFile)
{
    const CommandRun run = runInterrupted("score:2", {"fit", kFaithful, "--formula", "eruptions ~ 1", "--components",
                                                      "2", "--random-starts", "1", "--quiet", "--score",
                                                      at("scores.csv")});
    EXPECT_EQ(run.status, -1) << run.err;  // ended by the signal
    EXPECT_FALSE(fs::exists(dir_ / "scores.csv"));
    EXPECT_TRUE(hiddenFiles(dir_).empty());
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
