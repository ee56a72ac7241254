// One run of `varnix fit` inside our host: the data source over the CSV file, the
// engine library and its instance with the request's options, the model statements
// and restrictions, the fit operation, and the tables the engine hands over.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/cli/request.h"
#include "minihost/minihost.h"

namespace cli {

// Exit statuses of the command.
inline constexpr int EXIT_FIT_OK = 0;
inline constexpr int EXIT_FIT_FAILED = 1;
inline constexpr int EXIT_BAD_INPUT = 2;

// A table as the client received it, copied before the engine's table is released.
struct CollectedTable {
    std::string name;
    std::string title;
    std::vector<std::string> columns;  // names
    std::vector<std::vector<mh::TableCell>> rows;
    std::vector<std::string> notes;    // in the order they were attached
    std::string text;                  // aligned, as printed
};

struct SessionHooks {
    Journal* journal = nullptr;                          // the host journal the engine reports to
    std::function<void(const CollectedTable&)> onTable;  // each table as it arrives
    bool progress = false;                               // progress lines on stderr
    // Set by Ctrl-C: the session posts the interrupt request during the fit, and a run
    // that sees it set once the fit has ended stops as interrupted.
    const std::atomic<bool>* interrupt = nullptr;
    // The kept posterior sample of a Bayesian fit that asked for it (the request's
    // posteriorPath), once the fit has ended well; false fails the command.
    std::function<bool(const CollectedTable&)> onPosteriorSample;
    // The instance once the fit (and the posterior sample's file) has ended well, before
    // it is destroyed: the scores of --score. Returns an exit status.
    std::function<int(EngineInstance*)> onFitted;
    // The fitted instance and its data source, after the scores, before they are closed:
    // the plots of --plots. False fails the command.
    std::function<bool(EngineInstance*, DataSource*)> onPlots;
};

// Raises SIGINT at a chosen point of the run, for the tests: when the environment
// variable VARNIX_TEST_INTERRUPT is `stage` ("fit": as the fit starts; "score": after
// the first scored row is written; "place": as the outputs of a run that succeeded start
// being renamed into place, every check made; "placed": once the files of the output
// folders are renamed into place, before the earlier files are removed and the folders'
// records finished), once, or with ":N" ("score:2") N times in a row; with ":term",
// ":hup", ":quit", ":kill" or ":stop" it raises SIGTERM, SIGHUP, SIGQUIT, SIGKILL or
// SIGSTOP instead, once.
void raiseTestInterrupt(std::string_view stage);

// Runs the request; the tables received are appended to `tables`. Messages go to
// stderr with their severity. Returns one of the exit statuses above.
int runFit(const FitRequest& request, const SessionHooks& hooks, std::vector<CollectedTable>& tables);

}  // namespace cli
