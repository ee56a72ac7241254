// Every example of `varnix fit --help` runs as printed from the repository's top folder:
// each command of its Examples block, run in a folder holding a copy of examples/, ends
// with exit status 0 and writes into no folder of the repository's own, and a command
// printed over several lines ends each line but its last with a backslash, as a shell
// needs. The runs are kept short, as they test that
// the examples run, not their fits: one starting set, a chain of a few iterations, one
// thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using commandtest::CommandRun;
using commandtest::runVarnix;

struct Example {
    std::vector<std::string> words;  // without "varnix fit"
    bool continued = true;           // every line but the last ends with a backslash
};

// The commands of the help's Examples block: a command starts at "varnix fit" and goes
// on over the lines indented deeper below it.
std::vector<Example> exampleCommands(const std::string& help)
{
    std::vector<std::string> commands;
    std::vector<bool> continued;
    bool open = false;  // the last line ended with a backslash
    const size_t start = help.find("Examples");
    size_t at = start == std::string::npos ? help.size() : start;
    while (at < help.size()) {
        const size_t end = help.find('\n', at);
        std::string line = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? help.size() : end + 1;
        const size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos) continue;
        const bool backslash = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
        if (backslash) line.resize(line.size() - 2);
        if (line.compare(text, 11, "varnix fit ") == 0) {
            commands.push_back(line.substr(text));
            continued.push_back(true);
        } else if (text > 4 && !commands.empty()) {
            if (!open) continued.back() = false;
            commands.back() += " " + line.substr(text);
        }
        open = backslash;
    }
    // Words split at blanks outside single quotes, the quotes removed.
    std::vector<Example> out;
    for (size_t c = 0; c < commands.size(); ++c) {
        std::vector<std::string> words{""};
        bool quoted = false, started = false;
        for (char ch : commands[c]) {
            if (ch == '\'') {
                quoted = !quoted;
                started = true;
            } else if (ch == ' ' && !quoted) {
                if (started) words.emplace_back();
                started = false;
            } else {
                words.back() += ch;
                started = true;
            }
        }
        if (!started) words.pop_back();
        out.push_back({std::vector<std::string>(words.begin() + 2, words.end()), continued[c]});
    }
    return out;
}

// The example's words with its search and chain shortened: one starting set, a chain
// of a few iterations, and one thread (the data are small; workers would only wait).
std::vector<std::string> shortened(std::vector<std::string> words)
{
    bool starts = false;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--random-starts") words[i + 1] = "1", starts = true;
        if (words[i] == "--iterations") words[i + 1] = "40";
        if (words[i] == "--burn-in") words[i + 1] = "20";
    }
    if (!starts) words.insert(words.end(), {"--random-starts", "1"});
    words.insert(words.end(), {"--threads", "1"});
    return words;
}

// The folders an example writes into, as named from the repository's top folder: each
// folder output's, and the folder of each output file named below the top folder.
std::vector<std::filesystem::path> outputFolders(const std::vector<std::string>& words)
{
    std::vector<std::filesystem::path> folders;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::filesystem::path path(words[i + 1]);
        if (words[i] == "--tables-dir" || words[i] == "--plots")
            folders.push_back(path);
        else if ((words[i] == "--json" || words[i] == "--score" || words[i] == "--posterior") &&
                 path.has_parent_path())
            folders.push_back(path.parent_path());
    }
    return folders;
}

class CliHelpExamples : public TemporaryFolderTest {};

TEST_F(CliHelpExamples, EachExampleRunsAsPrintedOnTheShippedData)
{
    namespace fs = std::filesystem;
    const CommandRun help = runVarnix({"fit", "--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<Example> examples = exampleCommands(help.out);
    ASSERT_GE(examples.size(), 10u) << help.out;
    fs::copy(VARNIX_EXAMPLES_DIR, dir_ / "examples", fs::copy_options::recursive);
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);  // the examples name their files from the repository's top folder
    for (const Example& example : examples) {
        std::string shown = "varnix fit";
        for (const std::string& a : example.words) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        EXPECT_TRUE(example.continued) << "a line of the example that goes on below lacks its backslash";
        // Run from the top folder, an example writes into no folder of the repository's
        // own (its sources, its examples): only into one that is new there, or that holds
        // the record of the files varnix wrote.
        const fs::path top = fs::path(VARNIX_EXAMPLES_DIR).parent_path();
        for (const fs::path& folder : outputFolders(example.words))
            EXPECT_TRUE(!fs::exists(top / folder) || fs::exists(top / folder / ".varnix-files"))
                << folder << " is a folder of the repository";
        std::vector<std::string> args = shortened(example.words);
        args.insert(args.begin(), "fit");
        args.push_back("-q");
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    fs::current_path(previous);
}

}  // namespace
