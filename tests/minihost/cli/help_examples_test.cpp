// Every example of `varnix fit --help` and of the READMEs (README.md, examples/README.md:
// their commands and their model files) runs as printed from the repository's top folder:
// each, run in a folder holding a copy of examples/ and the out/ folder a clone has, ends
// with exit status 0 and writes into no folder of the repository's own, a README's only
// under out/, and a command printed over several lines ends each line but its last with
// a backslash, as a shell needs. The runs are kept short, as they test that the examples
// run, not their fits: one starting set, a chain of a few iterations, one thread.
#include <gtest/gtest.h>

#include <algorithm>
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

// A command's words after "varnix fit", split at blanks outside single quotes, the quotes
// removed.
std::vector<std::string> commandWords(const std::string& command)
{
    std::vector<std::string> words{""};
    bool quoted = false, started = false;
    for (char ch : command) {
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
    return std::vector<std::string>(words.begin() + std::min<size_t>(2, words.size()), words.end());
}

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
    std::vector<Example> out;
    for (size_t c = 0; c < commands.size(); ++c) out.push_back({commandWords(commands[c]), continued[c]});
    return out;
}

// The commands of a Markdown text's code (fenced, or indented by four blanks): a command
// starts at "varnix fit" and goes on over the lines below it while a line ends with a
// backslash. Their text, each with a backslash missing where the shell would need one
// marked by `continued`.
std::vector<Example> markdownCommands(const std::string& text)
{
    std::vector<Example> out;
    std::string command;
    bool fenced = false;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (!fenced && line.rfind("    ", 0) != 0) continue;
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line = line.substr(first);
        const bool backslash = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
        if (backslash) line.resize(line.size() - 2);
        if (command.empty() && line.rfind("varnix fit ", 0) != 0) continue;
        command += (command.empty() ? "" : " ") + line;
        if (backslash) continue;
        out.push_back({commandWords(command), true});
        command.clear();
    }
    return out;
}

// The model files of a Markdown text: its TOML code that names a data file (the others are
// fragments of one).
std::vector<std::string> markdownModelFiles(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = text.find("```toml\n"); at != std::string::npos; at = text.find("```toml\n", at)) {
        at += 8;
        const std::string block = text.substr(at, text.find("```", at) - at);
        if (block.rfind("data = ", 0) == 0 || block.find("\ndata = ") != std::string::npos) out.push_back(block);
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

// The outputs an example names (files and folders), as named from the repository's top
// folder.
std::vector<std::filesystem::path> outputPaths(const std::vector<std::string>& words)
{
    constexpr const char* kOutputs[] = {"--tables-dir", "--plots", "--json", "--score", "--posterior"};
    std::vector<std::filesystem::path> paths;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (std::find(std::begin(kOutputs), std::end(kOutputs), words[i]) != std::end(kOutputs))
            paths.emplace_back(words[i + 1]);
    return paths;
}

class CliHelpExamples : public TemporaryFolderTest {
protected:
    // Runs the examples, each shortened, from a folder that holds what the repository's
    // top folder holds for them (a copy of examples/ and the out/ folder); each ends with
    // status 0 and names outputs under out/ alone, and at the end the folder holds nothing
    // new outside out/.
    void runFromTheTopFolder(const std::vector<Example>& examples)
    {
        namespace fs = std::filesystem;
        const fs::path top = fs::path(VARNIX_EXAMPLES_DIR).parent_path();
        ASSERT_TRUE(fs::is_directory(top / "out")) << "a clone has the folder out/, which the examples write into";
        if (!fs::exists(dir_ / "examples")) fs::copy(VARNIX_EXAMPLES_DIR, dir_ / "examples", fs::copy_options::recursive);
        fs::create_directories(dir_ / "out");
        const fs::path previous = fs::current_path();
        fs::current_path(dir_);  // the examples name their files from the repository's top folder
        for (const Example& example : examples) {
            std::string shown = "varnix fit";
            for (const std::string& a : example.words) shown += " '" + a + "'";
            SCOPED_TRACE(shown);
            EXPECT_TRUE(example.continued) << "a line of the example that goes on below lacks its backslash";
            for (const fs::path& path : outputPaths(example.words))
                EXPECT_EQ(*path.lexically_normal().begin(), "out") << path << " is not under out/";
            std::vector<std::string> args = shortened(example.words);
            args.insert(args.begin(), "fit");
            args.push_back("-q");
            const CommandRun run = runVarnix(args);
            EXPECT_EQ(run.status, 0) << run.err;
        }
        fs::current_path(previous);
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_))
            EXPECT_TRUE(entry.path().filename() == "examples" || entry.path().filename() == "out") << entry.path();
    }
};

TEST_F(CliHelpExamples, EachExampleRunsAsPrintedOnTheShippedData)
{
    const CommandRun help = runVarnix({"fit", "--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<Example> examples = exampleCommands(help.out);
    ASSERT_GE(examples.size(), 10u) << help.out;
    runFromTheTopFolder(examples);
}

// The commands of both READMEs, and the model files README.md shows whole (each written
// beside the data and run by --model-file).
TEST_F(CliHelpExamples, EachReadmeExampleRunsAsPrinted)
{
    namespace fs = std::filesystem;
    const fs::path top = fs::path(VARNIX_EXAMPLES_DIR).parent_path();
    const std::string readme = commandtest::readFile((top / "README.md").string());
    std::vector<Example> examples = markdownCommands(readme);
    ASSERT_GE(examples.size(), 10u);
    const std::vector<Example> listed = markdownCommands(commandtest::readFile((top / "examples/README.md").string()));
    ASSERT_GE(listed.size(), 8u);
    examples.insert(examples.end(), listed.begin(), listed.end());
    const std::vector<std::string> models = markdownModelFiles(readme);
    ASSERT_GE(models.size(), 2u);
    fs::copy(VARNIX_EXAMPLES_DIR, dir_ / "examples", fs::copy_options::recursive);
    for (size_t i = 0; i < models.size(); ++i) {
        const std::string name = "examples/readme_model_" + std::to_string(i) + ".toml";
        write(name, models[i]);
        examples.push_back({{"--model-file", name}, true});
    }
    runFromTheTopFolder(examples);
}

}  // namespace
