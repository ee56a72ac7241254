// The progress line: its texts and its drawing in place.
#include "minihost/cli/progress_meter.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace cli {
namespace {

// The columns of the terminal `out` writes to; 0 where it tells none (not a terminal).
size_t terminalColumns(std::FILE* out)
{
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

std::string durationText(double seconds)
{
    char text[48];
    if (!(seconds >= 0) || seconds > 1e9) return "?";
    const auto whole = static_cast<int64_t>(seconds + 0.5);
    if (whole < 60)
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(whole));
    else if (whole < 3600)
        std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
    else
        std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(whole / 3600),
                      static_cast<long long>(whole % 3600 / 60));
    return text;
}

std::string searchProgressText(const SearchProgress& p, int32_t firstStageSets, double elapsed)
{
    char text[256];
    int at = std::snprintf(text, sizeof text, "[varnix] components %d", p.components);
    const auto add = [&](const char* format, auto... values) {
        if (at >= 0 && static_cast<size_t>(at) < sizeof text)
            at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), format, values...);
    };
    // The first stage's sets are numbered in turn: the ones before the running set have
    // ended. A set beyond the planned ones (more are tried when too few end well, and the
    // search's own starts follow them) has no total to show.
    if (p.set > 0 && p.stage == 1 && p.set <= firstStageSets)
        add("  starts ended %d/%d", p.set - 1, firstStageSets);
    else if (p.set > 0 && p.stage == 1)
        add("  starts ended %d", p.set - 1);
    else if (p.set > 0 && p.stage == 2)
        add("  second stage, start %d", p.set);
    else if (p.set > 0 && p.stage == 3)
        add("  every row, start %d", p.set);
    else if (p.set > 0)
        add("  start %d", p.set);
    if (p.iteration >= 0) add("  iteration %d  objective %.8g", p.iteration, p.objective);
    add("  %.1fs", elapsed);
    return text;
}

std::string chainProgressText(const ChainProgress& p, double elapsed)
{
    char text[200];
    std::snprintf(text, sizeof text, "[varnix] components %d  %s %u/%u  about %s left  %.1fs", p.components,
                  p.phase == 0 ? "burn-in" : "sampling", p.done, p.total, durationText(p.remaining).c_str(), elapsed);
    return text;
}

void ProgressMeter::show(const std::string& text, bool changed, double elapsed)
{
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!changed && shown_ && elapsed - drawnAt_ < kRedrawSeconds) return;
    // A line wider than the terminal would wrap, and the carriage return would go back to
    // its last row alone, leaving the rows above at every redraw: the line is cut to the
    // terminal's width, less the column where the cursor waits.
    const size_t columns = terminalColumns(out_);
    const size_t length = columns > 1 ? std::min(text.size(), columns - 1) : text.size();
    std::fprintf(out_, "\r\033[K%.*s", static_cast<int>(length), text.c_str());
    std::fflush(out_);
    shown_ = true;
    drawnAt_ = elapsed;
}

void ProgressMeter::clear()
{
    if (!enabled_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!shown_) return;
    std::fprintf(out_, "\r\033[K");
    std::fflush(out_);
    shown_ = false;
}

}  // namespace cli
