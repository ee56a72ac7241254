// The fit subcommand: options, help, signal handling and output.
#include "minihost/cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "catalog/messages.h"
#include "host/model_spec.h"
#include "host/status.h"
#include "minihost/cli/model_file.h"
#include "minihost/cli/names.h"
#include "minihost/cli/output.h"
#include "minihost/cli/output_files.h"
#include "minihost/cli/plot_output.h"
#include "minihost/cli/run_outputs.h"
#include "minihost/cli/score_output.h"
#include "minihost/minihost.h"

namespace cli {
namespace {

// In a raw string the backslashes at the line ends are printed as they stand, so the help shows
// shell continuations that can be pasted. Line breaks and indentation here are part of the output
// too.
constexpr const char* kExamples = R"(Examples (run from the repository's top folder, on the data sets of examples/; the files
they write go under out/):
  Fit a two-component normal regression:
    varnix fit examples/faithful.csv --formula 'waiting ~ eruptions' --components 2
  Choose the number of components from 3 to 6 by BIC:
    varnix fit examples/galaxies.csv --formula 'velocity ~ 1' --components 3:6 --criterion BIC
  Poisson regression with a classification variable and crossed effects:
    varnix fit examples/doses.csv --formula 'count ~ dose*group' --class group --dist poisson \
        --components 2
  Binomial events out of trials, probit link, no intercept:
    varnix fit examples/doses.csv --formula 'events ~ dose - 1' --trials trials --dist binomial \
        --link probit
  Computed columns and a model of the mixing probabilities:
    varnix fit examples/doses.csv --formula 'count ~ log(dose)*group' --dist poisson \
        --components 2 --prob-formula '~ group' --class group
  Several responses of a multinomial cluster (a component for each response's category):
    varnix fit examples/doses.csv --formula 'cbind(low, mid, high) ~ 1' --dist 'multinomial cluster'
  Hold a coefficient, start from random points, save the tables:
    varnix fit examples/tlines.csv --formula 'y ~ x' --components 2 --restrict 'x[1] = 2' \
        --random-starts 20 --seed 1 --json out/tables.json --tables-dir out/tables/
  Zero-inflated Poisson: a point mass at 0 beside the Poisson regression:
    varnix fit examples/zipcounts.csv --formula 'count ~ x' --dist poisson --point-mass 0
  Mixture of t regressions with 6 degrees of freedom, 95% confidence limits:
    varnix fit examples/tlines.csv --formula 'y ~ x' --dist t --df 6 --components 2 --alpha 0.05
  Bayesian fit by Gibbs sampling, the kept sample written as CSV:
    varnix fit examples/faithful.csv --formula 'eruptions ~ 1' --components 2 --bayes \
        --iterations 5000 --burn-in 1000 --thin 5 --seed 7 --posterior out/sample.csv
  Each row's predicted value, posterior probabilities and most probable component as CSV:
    varnix fit examples/faithful.csv --formula 'eruptions ~ 1' --components 2 --score out/scores.csv \
        --score-stats predicted,residual,posterior,component
  Several model statements and every option block from a TOML file:
    varnix fit --model-file examples/zipcounts.toml

Exit status: 0 fitted, 1 the fit failed or was interrupted, 2 bad usage or bad input.
Ctrl-C stops the optimizer, the chain or the scoring and says how far it got; a second Ctrl-C ends the
program. Each file is written whole, and only by a run that succeeds: a run that fails or is
interrupted leaves every file and folder as it was. In a --plots or --tables-dir folder a run removes
the files that varnix wrote there earlier and it did not write again, and nothing else.)";

// Set by SIGINT; the session's watcher posts the interrupt request when it sees it, and
// the run stops at the next point it looks.
std::atomic<bool> g_interrupted{false};

// The exchange sets the flag and returns its old value in one step. The first signal finds false
// and only leaves the mark, and the next one finds true and ends the program.
extern "C" void onInterrupt(int signal)
{
    // A second Ctrl-C ends the program at once, leaving no half-written file.
    if (g_interrupted.exchange(true)) endBySignal(signal);
}

// SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ and SIGPIPE end the program at once, as a second
// Ctrl-C does.
extern "C" void onTermination(int signal) { endBySignal(signal); }

// The handlers of the signals that interrupt or end a run, installed while it lives. A
// signal that the parent set to be ignored (nohup, a background job under trap '' INT)
// stays ignored.
class RunSignals {
public:
    RunSignals()
    {
        // A signal counts as installed only when its old action could be read, was not SIG_IGN and
        // was replaced. The destructor relies on that: it restores only those entries.
        for (size_t i = 0; i < std::size(kHandled); ++i) {
            struct sigaction action {};
            // With a null new action sigaction only reads the current one, so an ignored signal is
            // recognized before anything is changed.
            installed_[i] = ::sigaction(kHandled[i].signal, nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler != SIG_IGN;
            if (!installed_[i]) continue;
            action.sa_handler = kHandled[i].handler;
            // SA_RESTART lets an interrupted read or write resume where the system allows it,
            // instead of failing with EINTR in the middle of a table or a data file.
            action.sa_flags = SA_RESTART;
            // The empty mask blocks no other signal while a handler runs, so a SIGTERM can still
            // end the program during onInterrupt. The signal being handled is itself held back
            // until its handler returns.
            sigemptyset(&action.sa_mask);
            installed_[i] = ::sigaction(kHandled[i].signal, &action, nullptr) == 0;
        }
    }
    ~RunSignals()
    {
        // The old actions go back before endPlacing, so from here on a signal has the effect it
        // had before the run.
        for (size_t i = 0; i < std::size(kHandled); ++i)
            if (installed_[i]) ::sigaction(kHandled[i].signal, &previous_[i], nullptr);
        endPlacing();
    }
    // A copy would restore the same actions a second time from its own destructor, perhaps over
    // handlers installed since.
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;

private:
    using Handler = void (*)(int);
    // This table, previous_ and installed_ share one index. A signal added here gets its slots by
    // std::size, without another change.
    static constexpr struct {
        int signal;
        Handler handler;
    } kHandled[] = {{SIGINT, onInterrupt},    {SIGTERM, onTermination}, {SIGHUP, onTermination},
                    {SIGQUIT, onTermination}, {SIGXFSZ, onTermination}, {SIGPIPE, onTermination}};
    struct sigaction previous_[std::size(kHandled)] {};
    bool installed_[std::size(kHandled)] {};
};

// The first failure to write standard output (an errno), kept for the message at the end.
int g_standardOutputError = 0;

// Only the first errno is kept, as later failures tend to be consequences of it. The run is not
// stopped here: standardOutputWritten turns the record into a message at the end.
void flushStandardOutput()
{
    if (std::fflush(stdout) != 0 && g_standardOutputError == 0) g_standardOutputError = errno;
}

// Standard output, where the tables went, took every byte: false with a message when
// a write failed (a full disk, a closed pipe).
bool standardOutputWritten()
{
    flushStandardOutput();
    // The stream's own error flag is tested too, because a printf can fail while writing out its
    // buffer without this code having noted an errno. The message then ends without a reason.
    if (g_standardOutputError == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "ERROR: the tables could not be written to standard output%s%s\n",
                 g_standardOutputError ? ": " : "", g_standardOutputError ? std::strerror(g_standardOutputError) : "");
    return false;
}

// What the user can do about a chosen fit with a component too small for the data:
// said once, after the fit's messages.
constexpr const char* kNegligibleComponentRemedy =
    "HINT: a component of negligible probability is most often a local maximum or one component too many: "
    "search from more starting sets (--random-starts 30, or another --seed) or fit fewer components.";

// Lines are matched by status number, not by text, so the wording of the message can change
// freely. The journal must not be null, and the caller checks that.
void suggestRemedies(Journal* journal)
{
    const Status negligible = msgStatus(VARNIX_NEGLIGIBLE_COMPONENT);
    for (const mh::JournalLine& line : mh::journalLines(journal)) {
        if (line.status != negligible) continue;
        std::fprintf(stderr, "%s\n", kNegligibleComponentRemedy);
        return;
    }
}

// A model of the mixing probabilities has nothing to mix with one component in all:
// said, as the fit then goes on without it. A cluster model mixes its own components,
// one per category (two for the binomial cluster), whatever its count says.
void warnIdleProbabilityModel(const FitRequest& request)
{
    if (!request.probabilityModel) return;
    // The sum runs over the statements: two models of one component each make 2 and give no
    // warning, while a single model of one component does. The wide type keeps large counts from
    // overflowing the sum.
    int64_t components = 0;
    for (const ModelStatement& m : request.models) {
        const bool cluster = m.dist == DIST_MULTINOMIAL_CLUSTER || m.dist == DIST_BINOMIAL_CLUSTER;
        // For a cluster 2 stands for more than one. The exact number of categories does not
        // matter, since the total is only compared with 1.
        components += cluster ? 2 : m.maxComponents;
    }
    if (components > 1) return;
    std::fprintf(stderr, "WARNING: the model of the mixing probabilities (--prob-formula) has no effect on a fit of "
                         "one component: give --components 2 or more.\n");
}

// A run that printed tables and then failed, was refused or was interrupted says so
// after them, on standard output, where a reader of the tables alone (a file, a pipe)
// finds it.
void closeUnfinishedTables(int rc, bool interrupted, const std::vector<CollectedTable>& tables)
{
    // Nothing is said when no table was collected, as there is then nothing a reader could mistake
    // for a full result. An interrupt is named ahead of a refusal or a failure.
    if (rc == EXIT_FIT_OK || tables.empty()) return;
    if (interrupted)
        std::printf("The run was interrupted (exit status %d): the tables above are those it reached.\n", rc);
    else
        std::printf("The run %s (exit status %d): the tables above are not a whole run's; standard error says why.\n",
                    rc == EXIT_BAD_INPUT ? "was refused" : "failed", rc);
    std::fflush(stdout);
}

}  // namespace

// The options are bound to the fields of a by reference and filled when the command line is
// parsed, so a must outlive the parsing by app. Values left out keep what FitArguments started
// with.
CLI::App* addFitCommand(CLI::App& app, FitArguments& a)
{
    CLI::App* fit = app.add_subcommand("fit", "Fit finite mixture models to a CSV file");
    fit->footer(kExamples);
    // The path is not marked as required, because a run can be given by --model-file alone, as in
    // the last example.
    fit->add_option("data", a.dataPath,
                    "The CSV file (a header line of variable names, then one row per observation); read once, "
                    "up to 16 GiB with lines of up to 64 MiB");
    fit->add_option("--formula,-f", a.formula,
                    "Model formula: 'y ~ x1 + x2', a:b and a*b crossed, '- 1' no intercept, cbind(y1, y2) "
                    "responses, log(x) exp(x) sqrt(x) I(x^2) computed columns");
    fit->add_option("--class,-c", a.classVariables, "Classification variables (repeat or separate by commas)");
    // Names in the help come from the same kind of list function throughout, so the text here
    // needs no edit when a list grows.
    fit->add_option("--dist,-d", a.dist, "Response distribution (default Normal): " + distributionNames());
    fit->add_option("--link,-l", a.link, "Link function (default: the distribution's usual one): " + linkNames());
    fit->add_option("--components,-k", a.components, "Number of components N, or a range N:M to choose from (default 1)");
    fit->add_option("--prob-formula", a.probabilityFormula, "Model of the mixing probabilities, e.g. '~ z'");
    fit->add_option("--freq", a.frequency, "Frequency variable");
    fit->add_option("--weight", a.weight, "Weight variable");
    fit->add_option("--trials", a.trials, "Trials variable (events/trials responses)");
    fit->add_option("--offset", a.offset, "Offset variable");
    fit->add_option("--criterion", a.criterion, "Selection criterion (default AIC): " + criterionNames());
    fit->add_option("--technique", a.technique, "Optimization technique (default Trust Region): " + techniqueNames());
    fit->add_option("--df", a.df, "Degrees of freedom of the t distribution (default 4; above 0, at most 1e6)");
    // Each --point-mass takes exactly one value. Without allow_extra_args(false) an option that
    // fills a list could also swallow the arguments after it, such as the data path in
    // '--point-mass 0 data.csv'.
    fit->add_option("--point-mass", a.pointMasses,
                    "Add a point mass (a constant statement) at this value of the response beside the model, e.g. "
                    "0 for a zero-inflated model (repeatable)")
        ->allow_extra_args(false);
    fit->add_option("--observation-rule", a.observationRule,
                    "Which rows a response outside a distribution's support drops (default any-outside; all-outside "
                    "with a point mass, or with a uniform's or truncated distribution's bounds beside a model of "
                    "another distribution or other bounds): " + observationRuleNames());
    fit->add_option("--alpha", a.alpha, "Confidence limits of the estimates at level 1 - alpha (0 < alpha < 1)");
    // With expected(0, 1) the option may stand without a value. Its least count is then 0, which
    // also keeps it out of the empty-value check at the end of this function.
    fit->add_option("--random-starts", a.randomStarts,
                    "Starting sets tried in the first stage of the search (1 to " + std::to_string(kMostStartingSets) +
                        "; default " + std::to_string(kDefaultFirstStageSets) + ", of which the best 3 are refined; 0 or no "
                        "value: the default; 1: the computed start, "
                        "unless it fails; a model file's [random_starts] enabled = false: no search). Above 100,000 "
                        "used rows the default search, none of --random-starts, --technique, --seed or "
                        "[random_starts] given, runs its starts on a seeded sample of about 30,000 rows and "
                        "optimizes only their best two ends on every row (one component, with nothing to search: "
                        "the computed start alone, on every row)")
        ->expected(0, 1)
        ->default_str(std::to_string(kDefaultFirstStageSets));
    fit->add_option("--threads", a.threads,
                    "Worker threads (default and most: the processors available; more are capped with a note)");
    fit->add_option("--seed", a.seed,
                    "Random-number seed of the search or of the chain (0 to 4294967295; default 1; 0: an automatic "
                    "seed, shown so that the run can be repeated)");
    fit->add_option("--restrict", a.restrictions, "Linear restriction, e.g. 'x[1] - x[2] = 0' (repeatable)");
    fit->add_option("--model-file", a.modelFile,
                    "TOML file with model statements and option blocks; a [[model]] table also takes a uniform's "
                    "bounds (lower, upper; from the data when left out), the truncation bounds a truncated normal, "
                    "lognormal or exponential needs (lower, upper or both), and the power link's exponent (power, from "
                    "-100 to 100; 0 is the log link)");
    fit->add_option("--json", a.jsonPath,
                    "Write every table to this JSON file (rows keyed by column; a repeated column name gets _2, _3)");
    fit->add_option("--tables-dir", a.tablesDir,
                    "Write one CSV file per table into this directory (output paths are checked before the fit; "
                    "none may be an input file or another output's file)");
    fit->add_option("--plots", a.plotsDir,
                    "Draw the fit into this folder (made when missing): histogram.csv, density.csv and density.svg, "
                    "the histogram of the response with the fitted density and each component's; for a regression "
                    "on one continuous variable, fitplot.csv and fitplot.svg, the data with each component's mean, a "
                    "panel for each response; an earlier run's pictures that this one does not draw are removed");
    fit->add_option("--table", a.tables,
                    "Extra tables: covariance, inverse-covariance, correlation, hessian, component-info (repeat or "
                    "separate by commas)");
    fit->add_flag("--bayes", a.bayes,
                  "Fit by Bayesian sampling (Markov chain Monte Carlo) instead of maximum likelihood; a model file's "
                  "[bayes] and [diagnostics] tables hold the priors and every other setting (default priors from "
                  "the data; the chain starts from the maximum-likelihood estimates of the default search unless "
                  "[bayes] initial_values says otherwise). Not with --prob-formula or --restrict");
    fit->add_option("--sampler", a.sampler,
                    "With --bayes: " + samplerNames() +
                        " (default gibbs, where the model allows it; otherwise the engine samples by Metropolis)");
    fit->add_option("--iterations", a.iterations,
                    "With --bayes: sampling iterations after the burn-in (default " +
                        std::to_string(kDefaultIterations) + ")");
    fit->add_option("--burn-in", a.burnIn,
                    "With --bayes: iterations run and dropped before sampling (default " +
                        std::to_string(kDefaultBurnIn) + ")");
    fit->add_option("--thin", a.thin,
                    "With --bayes: keep every n-th sampling iteration (default 1: all); a kept sample that would not "
                    "fit in memory is refused with the thinning that fits");
    fit->add_option("--point-estimate", a.pointEstimate,
                    "With --bayes: the estimates the fit statistics and scores use: mean (the posterior mean, "
                    "default) or map (the kept iteration of largest posterior density)");
    fit->add_option("--posterior", a.posteriorPath,
                    "With --bayes: write the kept posterior sample to this CSV file (one row per kept iteration, the "
                    "columns of the PosteriorSample table)");
    fit->add_option("--score", a.scorePath,
                    "Write every row of the data file with its statistics after the fit to this CSV file (the "
                    "file's columns, then --score-stats; rows the fit left out are scored too)");
    fit->add_option("--score-stats", a.scoreStats,
                    "With --score: a comma list of " + scoreStatisticNames() +
                        " (default predicted,posterior,component; a model file's [score] table has more settings)");
    fit->add_flag("--check-derivatives", a.checkDerivatives, "Compare analytic and finite-difference derivatives");
    fit->add_flag("--globalize", a.globalize, "Re-optimize the best model from perturbed points");
    fit->add_flag("--quiet,-q", a.quiet, "No progress on stderr");
    // An empty value would otherwise stand for a value not given (an empty --dist for
    // the default Normal): refused for every option that takes one.
    const CLI::Validator named(
        [](std::string& value) {
            // A CLI11 validator reports success by an empty string, and any other text becomes the
            // error shown to the user.
            return value.empty() ? std::string("an empty value names nothing: give one or leave the option out")
                                 : std::string();
        },
        "", "not empty");
    // This must come after the last add_option, since it visits only options that exist by now.
    // Flags have a type size of 0 and are passed over, as is --random-starts, whose value may be
    // left out.
    for (CLI::Option* option : fit->get_options())
        if (option->get_type_size() != 0 && option->get_expected_min() > 0) option->check(named);
    return fit;
}

// Arguments become a request, paths are checked, the fit runs, the outputs are written and, last,
// put in place. The exit status only moves from success to failure after the fit, and each later
// step looks at it first, so one failed output keeps the others from being placed.
int runFitCommand(const FitArguments& arguments, Journal* journal)
{
    FitRequest request;
    std::string error;
    if (!buildRequest(arguments, request, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return EXIT_BAD_INPUT;
    }
    // The seed is shown before the fit starts, so that a run that fails or is interrupted can be
    // repeated as well.
    if (request.seedDrawn)
        std::fprintf(stderr, "NOTE: the automatic seed is %u; --seed %u repeats this run.\n", request.options.seed,
                     request.options.seed);
    // The thread count is printed twice because a capped run uses just the processors available:
    // 64 asked for on a machine with 8 says 8 both times.
    if (request.threadsAsked > 0)
        std::fprintf(stderr, "NOTE: %d threads were asked for, and %d processors are available: the fit runs %d.\n",
                     request.threadsAsked, request.threads.threadCount, request.threads.threadCount);
    warnIdleProbabilityModel(request);
    // The files that are read are collected first, because the path checks below compare the
    // outputs with them.
    InputFiles inputs;
    inputs.add(request.dataPath);
    if (!arguments.modelFile.empty()) inputs.add(arguments.modelFile);
    // The flag is cleared before the handlers are installed. Clearing it afterwards could lose a
    // Ctrl-C that came in between, and a flag left set would make the first Ctrl-C act as the
    // second.
    g_interrupted.store(false);
    // Until the outputs' temporary files are gone: a signal that ends the program removes them.
    const RunSignals signals;
    // Being declared after signals, outputs is destroyed before it, so the handlers are still in
    // force while the outputs are cleaned up.
    RunOutputs outputs(inputs);
    // The option name is the key under which an output is found again: the writeFile, file and
    // folder calls below must use exactly these strings.
    outputs.addFile("--json", request.jsonPath);
    outputs.addFile("--score", request.score.path);
    outputs.addFile("--posterior", request.bayes.posteriorPath);
    outputs.addFolder("--tables-dir", request.tablesDir, tablesFolderWrites,
                      tablesEveryFitWrites(request.bayes.enabled));
    outputs.addFolder("--plots", request.plotsDir, plotFolderWrites, plotsEveryFitWrites());
    // The checks stop at the first that fails, so error holds that one's message. They come before
    // the fit so that a long run is not lost to a path that could have been refused at the start.
    if (!outputs.checkClashes(error) || !outputs.checkInTheWay(error) || !checkScorePaths(request, inputs, error) ||
        !checkOutputPaths(request.jsonPath, request.tablesDir, request.bayes.posteriorPath, inputs, error) ||
        (!request.plotsDir.empty() && !checkOutputFolder("--plots", request.plotsDir, inputs, error))) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        outputs.noteUnwritten();
        return EXIT_BAD_INPUT;
    }
    SessionHooks hooks;
    hooks.journal = journal;
    // Progress is meant for a terminal: with standard error sent to a file or a pipe there is
    // none, even without --quiet.
    hooks.progress = !request.quiet && isatty(STDERR_FILENO);
    // The session gets the address of the flag that the signal handler sets. The flag is global,
    // so it outlives the run.
    hooks.interrupt = &g_interrupted;
    // Each table is printed and flushed when it arrives, so a reader on a pipe sees it during the
    // run. A failed write does not stop the fit but is remembered for the check at the end.
    hooks.onTable = [](const CollectedTable& t) {
        std::printf("%s\n", t.text.c_str());
        flushStandardOutput();
    };
    // The sample is written during the run, unlike the JSON and CSV tables, which wait for its
    // result. The captures by reference hold because hooks and the locals it uses live in this
    // function.
    hooks.onPosteriorSample = [&](const CollectedTable& sample) {
        std::string failure;
        if (outputs.writeFile("--posterior", tableCsv(sample), failure)) return true;
        std::fprintf(stderr, "ERROR: %s\n", failure.c_str());
        return false;
    };
    // The hook stays unset when no scores were asked for. The condition also protects the
    // dereference of outputs.file, which counts on a path having been registered.
    if (!request.score.path.empty())
        hooks.onFitted = [&](EngineInstance* instance) {
            return writeScores(instance, request, *outputs.file("--score"), &g_interrupted);
        };
    if (!request.plotsDir.empty())
        hooks.onPlots = [&](EngineInstance* instance, DataSource* source) {
            PlotResponse response;
            // Both front calls need a request with at least one model, and that model with at
            // least one response. The pictures take their responses from the first model statement
            // alone.
            response.variables = request.models.front().formula.responses;
            response.trials = request.trials;
            // Only the first response decides: with 'count ~ dose*group' and --class group it is
            // count, which is not in the list, so the response is not categorical.
            response.categorical = std::find(request.classVariables.begin(), request.classVariables.end(),
                                             response.variables.front()) != request.classVariables.end();
            const PlotData plots = collectPlots(instance, source, response);
            std::string failure;
            if (writePlots(plots, *outputs.folder("--plots"), failure)) return true;
            std::fprintf(stderr, "ERROR: %s\n", failure.c_str());
            return false;
        };
    std::vector<CollectedTable> tables;
    // The tables are gathered here besides being printed by onTable, since the JSON file, the CSV
    // folder and the closing message need them after the run.
    const int ran = runFit(request, hooks, tables);
    int rc = ran;
    // A request refused as bad input gets no hint about the fit, and without a journal there are
    // no messages to search.
    if (rc != EXIT_BAD_INPUT && journal) suggestRemedies(journal);
    // The tables of a run that failed or was interrupted are not written: they would look
    // like a whole run's.
    if (rc == EXIT_FIT_OK && !g_interrupted.load()) {
        // A failure here changes rc, and the condition on the tables folder then skips it, so only
        // the first failure is reported.
        if (!request.jsonPath.empty() && !outputs.writeFile("--json", tablesJson(tables), error)) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
            rc = EXIT_FIT_FAILED;
        }
        if (rc == EXIT_FIT_OK && !request.tablesDir.empty() &&
            !writeTablesCsv(tables, *outputs.folder("--tables-dir"), error)) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
            rc = EXIT_FIT_FAILED;
        }
    }
    // The output check stands first in the condition so that it flushes and reports even after a
    // failed run. A status that already tells of a failure is kept: a refusal stays
    // EXIT_BAD_INPUT.
    if (!standardOutputWritten() && rc == EXIT_FIT_OK) rc = EXIT_FIT_FAILED;
    if (rc == EXIT_FIT_OK) {
        // Placing is the last step that can fail, so files of an earlier run are not replaced
        // until the fit, the writing and standard output have succeeded. An interrupt seen by now
        // skips it altogether.
        rc = g_interrupted.load() ? EXIT_FIT_FAILED : outputs.place(&g_interrupted, error);
        // Both conditions are needed. An interrupt that arrives when place has already succeeded
        // leaves the status at success, and no note claims that outputs are lacking.
        if (g_interrupted.load() && rc != EXIT_FIT_OK) {
            rc = EXIT_FIT_FAILED;
            std::fprintf(stderr, "NOTE: the run was interrupted before its outputs were written.\n");
        } else if (rc != EXIT_FIT_OK && !error.empty()) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        }
    }
    // This comes after the last change of rc, so it also covers a failure in placing the files.
    if (rc != EXIT_FIT_OK) outputs.noteUnwritten();
    // The status is final here, so the number in the closing line is the one the program returns
    // to its caller.
    closeUnfinishedTables(rc, g_interrupted.load(), tables);
    return rc;
}

}  // namespace cli
