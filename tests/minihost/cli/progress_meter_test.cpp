// The progress line: what it says of the search and the chain, its drawing in place, and
// the line of a whole fit run on a pseudo-terminal, which moves with the search and has
// no message glued onto it.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "minihost/cli/progress_meter.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using cli::SearchProgress;

TEST(CliProgressText, SaysWhereTheSearchIs)
{
    const struct {
        SearchProgress p;
        const char* expected;
    } cases[] = {
        {{3, 4, 1, 12, 1234.5678}, "[varnix] components 3  starts ended 3/10  iteration 12  objective 1234.5678  2.5s"},
        {{3, 1, 1, -1, 0}, "[varnix] components 3  starts ended 0/10  2.5s"},
        // Sets beyond the planned ones have no total.
        {{3, 12, 1, -1, 0}, "[varnix] components 3  starts ended 11  2.5s"},
        {{2, 7, 2, 0, -5.25}, "[varnix] components 2  second stage, start 7  iteration 0  objective -5.25  2.5s"},
        {{2, 7, 3, 3, 8}, "[varnix] components 2  every row, start 7  iteration 3  objective 8  2.5s"},
        {{2, 14, 4, -1, 0}, "[varnix] components 2  start 14  2.5s"},
        // A single optimization, no search.
        {{1, 0, 0, 5, 99.5}, "[varnix] components 1  iteration 5  objective 99.5  2.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::searchProgressText(c.p, 10, 2.5), c.expected);
    EXPECT_EQ(cli::chainProgressText({2, 1, 53758, 300000, 7.2}, 40.04),
              "[varnix] components 2  sampling 53758/300000  about 7s left  40.0s");
    EXPECT_EQ(cli::durationText(185), "3m 05s");
    EXPECT_EQ(cli::durationText(7620), "2h 07m");
    EXPECT_EQ(cli::durationText(NAN), "?");
}

std::string drawn(const std::function<void(cli::ProgressMeter&)>& use)
{
    std::FILE* out = std::tmpfile();
    {
        cli::ProgressMeter meter(out, true);
        use(meter);
    }
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

// A new text is drawn at once, the numbers of the moment at the meter's pace; clearing
// erases a line that is shown, once, and the meter's end erases the line it leaves.
TEST(CliProgressMeter, DrawsInPlaceAndErasesBeforeOtherLines)
{
    EXPECT_EQ(drawn([](cli::ProgressMeter& m) {
                  m.show("a", true, 0.0);
                  m.show("b", false, 0.05);  // too soon: the line stays
                  m.show("c", false, 0.2);
                  m.show("d", true, 0.21);
                  m.clear();
                  m.clear();
                  m.show("e", false, 0.22);  // nothing shown: drawn at once
              }),
              "\r\033[Ka\r\033[Kc\r\033[Kd\r\033[K\r\033[Ke\r\033[K");
    EXPECT_EQ(drawn([](cli::ProgressMeter&) {}), "");
    std::FILE* out = std::tmpfile();
    {
        cli::ProgressMeter off(out, false);
        off.show("a", true, 0);
        off.clear();
    }
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
}

// On a terminal narrower than the line, the line is cut to its width less the cursor's
// column: a line that wrapped would leave its first rows behind at every redraw.
TEST(CliProgressMeter, CutsTheLineToTheTerminalsWidth)
{
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 20;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    std::FILE* out = fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    {
        cli::ProgressMeter meter(out, true);
        meter.show("[varnix] components 3  starts ended 3/10  12.5s", true, 0.0);
        meter.show("short", true, 0.1);
    }
    std::fclose(out);
    std::string text;
    char buffer[256];
    for (ssize_t n = 0; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(master);
    EXPECT_EQ(text, "\r\033[K[varnix] components\r\033[Kshort\r\033[K");
}

class CliProgressOnTerminal : public TemporaryFolderTest {
protected:
    // Runs the fit of `components` on `data` on a terminal and checks its lines.
    void expectTheLineMoves(const std::string& data, const char* components);
};

// What varnix writes on standard error when that is a terminal, as the terminal gets it;
// standard output goes nowhere. The exit status in `status`.
std::string onTerminal(const std::vector<std::string>& arguments, int* status)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        commandtest::execVarnix(arguments);
    }
    std::string text;
    if (pid < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // the terminal's end: EIO once the program has ended
    }
    close(master);
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// A three-component search on a terminal: the line, drawn again in place, names each
// starting set of the first stage as it begins and the second stage's iterations, for
// the hidden fits of fewer components (one component's single optimization, then two's
// search) and then for three, and so over the range of two and three components, whose
// iterations the engine does not report one by one (the line reads them from the
// parameter record as it polls); the notes of the fit's end each begin a line of their own.
TEST_F(CliProgressOnTerminal, TheLineMovesWithTheSearchAndNoNoteIsGluedToIt)
{
    // Three normal components of `rows` rows.
    const auto mixture = [&](const char* name, int rows) {
        std::mt19937_64 random(11);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> u;
        std::string csv = "y\n";
        for (int i = 0; i < rows; ++i) {
            const double v = u(random);
            const double y = v < 0.4 ? z(random) : v < 0.75 ? 4 + 0.7 * z(random) : 9 + 1.5 * z(random);
            csv += std::to_string(y) + "\n";
        }
        return write(name, csv);
    };
    const struct {
        const char* components;
        int rows;
    } cases[] = {{"3", 3000}, {"2:3", 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.components);
        expectTheLineMoves(mixture("mix.csv", c.rows), c.components);
    }
}

void CliProgressOnTerminal::expectTheLineMoves(const std::string& data, const char* components)
{
    int status = -1;
    const std::string text =
        onTerminal({"fit", data, "--formula", "y ~ 1", "--components", components, "--threads", "2"}, &status);
    EXPECT_EQ(status, 0) << text;

    // The lines as the terminal shows them in turn: each progress line starts where the
    // line before it was erased.
    const std::string erase = "\r\033[K";
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, erase.size(), erase) == 0 || text[i] == '\n' || text[i] == '\r') {
            const bool erased = text.compare(i, erase.size(), erase) == 0;
            if (!line.empty()) lines.push_back(line);
            line.clear();
            i += erased ? erase.size() : 1;
            continue;
        }
        line += text[i++];
    }
    if (!line.empty()) lines.push_back(line);

    std::set<std::string> started[4];  // by component count: "k/10" of the first stage
    bool secondStageIteration[4] = {};
    size_t notes = 0;
    for (const std::string& l : lines) {
        SCOPED_TRACE(l);
        // A message never follows a progress line on the same line.
        EXPECT_FALSE(l.find("[varnix]") != std::string::npos && l.find("[varnix]") != 0);
        if (l.rfind("NOTE:", 0) == 0 || l.rfind("WARNING:", 0) == 0) ++notes;
        if (l.rfind("[varnix] components ", 0) != 0) continue;
        EXPECT_EQ(l.find("NOTE"), std::string::npos);
        // An objective is shown as an iteration reported it, never an empty record's.
        EXPECT_EQ(l.find("objective 0 "), std::string::npos);
        const int k = l[20] - '0';
        ASSERT_TRUE(k >= 1 && k <= 3);
        const size_t ended = l.find("starts ended ");
        if (ended != std::string::npos) started[k].insert(l.substr(ended + 13, l.find(' ', ended + 13) - ended - 13));
        if (l.find("second stage, start ") != std::string::npos && l.find("iteration ") != std::string::npos &&
            l.find("objective ") != std::string::npos)
            secondStageIteration[k] = true;
    }
    EXPECT_GE(notes, 1u) << text;
    for (int k : {2, 3}) {
        SCOPED_TRACE(k);
        for (int s = 0; s < 10; ++s) EXPECT_EQ(started[k].count(std::to_string(s) + "/10"), 1u) << text;
        EXPECT_TRUE(secondStageIteration[k]) << text;
    }
    // The last progress line is erased.
    const size_t last = text.rfind("[varnix]");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(text.find(erase, last), std::string::npos);
}

}  // namespace
