// The progress line of a run on a terminal: one line on standard error, cut to the
// terminal's width and drawn again in place (carriage return, erase to the end of the
// line) as the fit goes on, and erased before anything else is printed, so that no
// message is ever glued onto it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cli {

// Where the optimizer is: the component count fitted, the starting set and stage of the
// search it optimizes (set 0: no search, a single optimization), and the iteration and
// objective it last reported for that optimization (iteration -1: none yet).
struct SearchProgress {
    int32_t components = 0;
    int32_t set = 0;
    int32_t stage = 0;  // 1 the first stage, 2 the second, 3 on every row after a sample
    int32_t iteration = -1;
    double objective = 0;
};

// Where a Bayesian chain is, at its latest progress report.
struct ChainProgress {
    int32_t components = 0;
    int32_t phase = 0;  // 0 burn-in, 1 sampling
    uint32_t done = 0;
    uint32_t total = 0;
    double remaining = 0;  // seconds, as the engine estimates them
};

// Seconds as the progress line shows them: "42s", "3m 05s", "2h 07m"; "?" for a value
// that is not a count of seconds.
std::string durationText(double seconds);

// The lines as drawn (without the leading "\r\033[K"): the search's with the first
// stage's planned starting sets, and the chain's; `elapsed` is the run's seconds.
std::string searchProgressText(const SearchProgress& p, int32_t firstStageSets, double elapsed);
std::string chainProgressText(const ChainProgress& p, double elapsed);

class ProgressMeter {
public:
    // A meter that draws on `out` when `enabled` (a terminal, progress asked for).
    ProgressMeter(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
    ~ProgressMeter() { clear(); }
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Draws `text` as the progress line, cut to the width of the terminal `out` writes to
    // where it tells one. `changed`: the text says something new beyond its numbers of
    // the moment (another optimization, component count or phase), drawn at once; other
    // texts are drawn at most every kRedrawSeconds of `elapsed`.
    void show(const std::string& text, bool changed, double elapsed);
    // Erases the line when it is shown; safe from any thread.
    void clear();

    static constexpr double kRedrawSeconds = 0.1;

private:
    std::FILE* out_;
    bool enabled_;
    std::mutex lock_;
    bool shown_ = false;
    double drawnAt_ = -1;
};

}  // namespace cli
