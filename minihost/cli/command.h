// The `fit` subcommand of varnix: its options and help, and its run from the parsed
// arguments to the printed tables, the files and the exit status.
#pragma once
#include <CLI/CLI.hpp>

#include "host/kernel.h"
#include "minihost/cli/request.h"
#include "minihost/cli/session.h"

namespace cli {

// Adds the subcommand to `app`; its values land in `arguments`.
CLI::App* addFitCommand(CLI::App& app, FitArguments& arguments);

// Checks the arguments, fits, prints the tables on stdout and writes the requested
// files. Ctrl-C during the fit posts the interrupt request. Returns the exit status.
int runFitCommand(const FitArguments& arguments, Journal* journal);

}  // namespace cli
