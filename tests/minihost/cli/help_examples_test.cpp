// Every example of `varnix fit --help` runs as printed: each command of its Examples
// block, in a folder holding data files of the names and columns it uses, drawn here
// by a fixed recurrence, ends with exit status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using commandtest::CommandRun;
using commandtest::runVarnix;

class Draws {
public:
    double uniform()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
    int poisson(double mean)
    {
        int k = 0;
        for (double p = uniform(); p > std::exp(-mean); p *= uniform()) ++k;
        return k;
    }

private:
    uint64_t state_ = 4242;
};

// A CSV file of `rows` rows, each written by `row`.
std::string table(const std::string& header, int rows, const std::function<std::string(int)>& row)
{
    std::string text = header + "\n";
    for (int i = 0; i < rows; ++i) text += row(i) + "\n";
    return text;
}

std::string numbers(std::initializer_list<double> values)
{
    std::string out;
    for (double v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", v);
        out += (out.empty() ? "" : ",") + std::string(text);
    }
    return out;
}

// The commands of the help's Examples block, each a list of words: a command starts
// at "varnix fit" and goes on over the lines indented deeper below it.
std::vector<std::vector<std::string>> exampleCommands(const std::string& help)
{
    std::vector<std::string> commands;
    const size_t start = help.find("Examples:");
    size_t at = start == std::string::npos ? help.size() : start;
    while (at < help.size()) {
        const size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? help.size() : end + 1;
        const size_t text = line.find_first_not_of(' ');
        if (text == std::string::npos) continue;
        if (line.compare(text, 11, "varnix fit ") == 0) commands.push_back(line.substr(text));
        else if (text > 4 && !commands.empty()) commands.back() += " " + line.substr(text);
    }
    // Words split at blanks outside single quotes, the quotes removed.
    std::vector<std::vector<std::string>> out;
    for (const std::string& c : commands) {
        std::vector<std::string> words{""};
        bool quoted = false, started = false;
        for (char ch : c) {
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
        out.push_back(std::vector<std::string>(words.begin() + 2, words.end()));  // without "varnix fit"
    }
    return out;
}

class CliHelpExamples : public TemporaryFolderTest {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

    // The data files the examples name.
    void writeData()
    {
        Draws d;
        write("fish.csv", table("Length,Age,Site", 60, [&](int i) {
                  const double age = 1.0 + 5.0 * d.uniform();
                  const double length = (i % 3 == 0 ? 10.0 + 6.0 * age : 25.0 + 3.0 * age) + d.normal();
                  return numbers({length, age}) + "," + "ABC"[i % 3];
              }));
        write("counts.csv", table("n,dose,g", 80, [&](int i) {
                  const double dose = 2.0 * d.uniform();
                  const int n = i % 4 == 0 ? 0 : d.poisson(std::exp(0.5 + 0.6 * dose + (i % 2 ? 0.3 : 0.0)));
                  return numbers({static_cast<double>(n), dose}) + "," + "ab"[i % 2];
              }));
        write("trials.csv", table("r,x,n", 100, [&](int) {
                  const double x = 2.0 * d.uniform() - 1.0;
                  const int n = 5 + static_cast<int>(10 * d.uniform());
                  int r = 0;
                  for (int t = 0; t < n; ++t) r += d.uniform() < 0.5 * (1.0 + std::erf(0.8 * x / std::sqrt(2.0)));
                  return numbers({static_cast<double>(r), x, static_cast<double>(n)});
              }));
        write("votes.csv", table("a,b,c,x", 90, [&](int i) {
                  const double p[3][3] = {{0.6, 0.3, 0.1}, {0.2, 0.3, 0.5}, {0.1, 0.8, 0.1}};
                  double count[3] = {0, 0, 0};
                  for (int t = 0; t < 12; ++t) {
                      const double u = d.uniform();
                      count[u < p[i % 3][0] ? 0 : u < p[i % 3][0] + p[i % 3][1] ? 1 : 2] += 1;
                  }
                  return numbers({count[0], count[1], count[2], d.normal()});
              }));
        write("faithful.csv", table("eruptions,waiting", 40, [&](int i) {
                  const bool longer = i % 3 != 0;
                  return numbers({longer ? 4.3 + 0.4 * d.normal() : 2.0 + 0.25 * d.normal(),
                                  longer ? 80 + 6 * d.normal() : 54 + 6 * d.normal()});
              }));
        write("models.toml", "data = \"counts.csv\"\n\n[[model]]\nname = \"counts\"\nformula = \"n ~ dose\"\n"
                             "dist = \"poisson\"\n\n[[model]]\nname = \"zeros\"\ndist = \"constant\"\nvalue = 0\n");
    }
};

TEST_F(CliHelpExamples, EachExampleRunsAsPrinted)
{
    const CommandRun help = runVarnix({"fit", "--help"});
    ASSERT_EQ(help.status, 0);
    const std::vector<std::vector<std::string>> commands = exampleCommands(help.out);
    ASSERT_FALSE(commands.empty()) << help.out;
    writeData();
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // the examples name their files relative to the current folder
    for (std::vector<std::string> args : commands) {
        std::string shown = "varnix fit";
        for (const std::string& a : args) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        args.insert(args.begin(), "fit");
        args.push_back("-q");
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    std::filesystem::current_path(previous);
}

}  // namespace
