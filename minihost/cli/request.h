// What `varnix fit` is asked to do: the data file, the model statements and the
// option records, filled from the command line and from a TOML model file, with every
// name already turned into its code.
//
// A model file holds any of these keys (the command line overrides them); each has one
// type, and a key of another type or a key not listed here is an error:
//
//   data = "fish.csv"                  class = ["g"]     freq = "f"   weight = "w"
//   trials = "n"     criterion = "BIC" technique = "quanew"   seed = 7   threads = 2
//   restrict = ["x1 = 0.5"]            (on the first model)
//   alpha = 0.05                       (confidence limits of the estimates, every model)
//   observation_rule = "all-outside"   (which rows a response outside a support drops)
//   [[model]]  name = "m"  formula = "y ~ x"  dist = "normal"  link = "identity"
//              components = 2 (or "1:3")  offset = "o"  restrict = ["x[1] - x[2] = 0"]
//              df = 4 (the t's degrees of freedom)   alpha = 0.1
//   [[model]]  dist = "constant"  value = 0   (a point mass; the formula may be left out)
//   [[model]]  lower = 0  upper = 10   (a uniform's bounds, from the data when left out; a truncated
//              normal's, lognormal's or exponential's truncation bounds, either or both)
//              link = "power"  power = 0.5   (the power link's exponent: the linear predictor is mean^power)
//   [probability]  formula = "~ z"
//   [optimization] technique, iteration_floor, max_iterations, max_function_calls,
//                  max_time, absconv, absfconv, fconv, xconv, gconv, absgconv
//   [random_starts] enabled, first_stage_sets, second_stage_sets, max_first_stage_sets,
//                  draw_std_dev, first_stage_criterion, report_iterations
//   [threads]      count, rows_per_block, timing
//   [tolerances]   epsilon, component, log_zero, equality, singularity, cholesky, optimizer
//   [tables]       covariance, inverse_covariance, correlation, hessian, component_info
//   [fit]          check_derivatives, no_derivatives, globalize, no_standardize, details_each_fit
//   [bayes]        enabled (default true: the table asks for a Bayesian fit), sampler ("gibbs",
//                  "metropolis"), iterations, burn_in, thin, point_estimate ("mean", "map"),
//                  initial_values ("mle" by default, "data", "prior-mode", "prior-draw"), progress_interval
//                  (seconds), ml_prior_factor, variance_factor, dirichlet = [1.0, 2.0],
//                  dirichlet_equals_k, conditional_prior, data_priors, parameter_map,
//                  keep_initial_values
//   [[bayes.mean_priors]], [[bayes.coefficient_priors]], [[bayes.scale_priors]]
//                  dist ("normal", "gamma", "beta", "uniform", "inverse-gamma"), count (the
//                  consecutive parameters it covers, default 1), parameter1, parameter2
//                  (left out: the engine's default for that parameter)
//   [diagnostics]  summary_table, autocorrelations, hpd_intervals, equal_tail_intervals,
//                  percentiles, mcse, ess, geweke, raftery_lewis, heidelberger_welch,
//                  log_prior_column (true or false); largest_lag, lag_bound, summary_option
//                  (1 to 5), lags = [1, 5, 10], summary_values (percentile probabilities),
//                  interval_values (interval alphas), geweke_first, geweke_last, rl_quantile,
//                  rl_accuracy, rl_probability, rl_tolerance, hw_stationarity, hw_half_width,
//                  hw_relative_half_width
//   [score]        statistics (a list of names, or one comma list: score_output.h),
//                  component_limit (0: all), alpha, divide_by_trials; used with --score
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/options.h"
#include "minihost/cli/formula.h"
#include "minihost/cli/score_output.h"

namespace cli {

struct ModelStatement {
    std::string name;
    bool labelled = false;  // the name was given: the tables show it as the model's label
    std::string formulaText;
    Formula formula;
    uint32_t dist = 0;
    uint32_t link = 0;
    int32_t minComponents = 1;
    int32_t maxComponents = 1;
    bool componentsGiven = false;  // the counts above were given, not the default
    std::string offset;
    std::vector<std::string> restrictions;
    double tDf = 0;                // the t's degrees of freedom
    double constantValue = 0;      // the value of a constant statement
    std::optional<double> alpha;   // given: the estimates get confidence limits at this level
    // The bounds of a uniform (missing: from the data) or of a truncated normal,
    // lognormal or exponential; each may be left out (missing).
    double lower = MISSING_DOT, upper = MISSING_DOT;
    double linkPower = 0;          // the exponent of the power link
};

// The t's degrees of freedom when none are given: heavy tails that keep the fit robust
// to outlying responses, with a finite variance (more than 2 degrees of freedom), which
// the moment starting values and the Pearson statistic need. Four is the fixed value
// Lange, Little and Taylor (JASA 1989) found to serve well across data sets.
inline constexpr double kDefaultTDf = 4.0;
// The longest model name, in UTF-16 units: the engine's bound, beyond which it would
// ignore the statement.
inline constexpr size_t kMostModelNameUnits = 32767;

// The starting sets of the default search's first stage (request.cpp says why).
inline constexpr int32_t kDefaultFirstStageSets = 10;

// The most degrees of freedom a t statement takes: beyond a million the t's density is
// the normal's to within a millionth of its logarithm, and the log-gamma terms of
// its constant, of the size of the degrees of freedom, lose the digits the density needs.
inline constexpr double kMostTDf = 1e6;

// The largest magnitude of the power link's exponent. The linear predictor is the mean
// to that power: beyond 100 a mean a factor of e^7 (about 1100) from 1 already puts
// its predictor beyond the double range (or at 0), and the means of every predictor the
// fit can form crowd into a sliver about 1, so that the link no longer models the mean.
// An exponent of 0 is the log link (the limit of (mean^p - 1) / p).
inline constexpr double kMostLinkPower = 100.0;

// The most levels a classification variable may have for the Class Level Information
// table to list them; a variable with more is shown as "not printed".
inline constexpr int32_t kClassLevelLimit = 100;

// The narrowest interval a uniform statement may span, relative to its bounds'
// magnitude (it must also be wider than the engine's epsilon, below which the clamped
// logarithm no longer gives its log density): a width within some millions of units in
// the last place of its bounds is known to few digits, and so is its density, 1/width.
inline constexpr double kNarrowestUniform = 1e-9;

// A Bayesian fit: the two option blocks and the lists their pointers are set to when
// the instance is made (the engine copies them at creation).
struct BayesRequest {
    bool enabled = false;
    BayesOptions options{};
    DiagnosticsOptions diagnostics{};
    std::vector<PriorEntry> meanPriors, coefficientPriors, scalePriors;
    std::vector<double> dirichlet;
    std::vector<int32_t> lags;
    std::vector<double> summaryValues;   // percentile probabilities
    std::vector<double> intervalValues;  // interval alphas
    std::string posteriorPath;           // the kept sample as CSV, when given

    // The blocks with their list pointers and counts set to the vectors above.
    BayesOptions bayesBlock();
    DiagnosticsOptions diagnosticsBlock();
};

// The chain's defaults when neither the command line nor the model file gives them:
// 1000 iterations of burn-in, then 2000 kept ones, progress reported every second, and
// the posterior summaries (with the quartiles), the 95% equal-tail and HPD intervals, the
// autocorrelations and the effective sample sizes.
inline constexpr int32_t kDefaultBurnIn = 1000;
inline constexpr int32_t kDefaultIterations = 2000;
inline constexpr uint32_t kDefaultProgressInterval = 1;
inline constexpr double kDefaultPercentiles[] = {0.25, 0.5, 0.75};
inline constexpr double kDefaultIntervalAlpha = 0.05;

struct FitRequest {
    std::string dataPath;
    std::vector<ModelStatement> models;
    bool probabilityModel = false;
    ModelStatement probability;  // its formula has no response
    std::vector<std::string> classVariables;
    std::string frequency;
    std::string weight;
    std::string trials;
    std::string analysisName = "varnix";  // in the response profile's note
    std::string dataSetName;              // the data file's name, in the model information

    // The option records handed to the instance (block pointers set by the session).
    EngineOptions options{};
    OptimizationSettings optimization{};
    bool threadsGiven = false;
    ThreadOptions threads{};
    int32_t threadsAsked = 0;  // more threads than processors were asked: the count asked, now capped
    RandomStartOptions randomStart{};
    bool tolerancesGiven = false;
    ToleranceOptions tolerances{};
    BayesRequest bayes;
    bool seedDrawn = false;  // seed 0 was asked for: options.seed holds the seed drawn for it

    // Output.
    std::string jsonPath;
    std::string tablesDir;
    std::string plotsDir;  // the plot files (plot_output.h) go into this folder, when given
    ScoreSettings score;
    bool quiet = false;
};

// The command line's values before they are checked; empty or kNotGiven: not given.
struct FitArguments {
    static constexpr int64_t kNotGiven = std::numeric_limits<int64_t>::min();
    std::string dataPath;
    std::string formula;
    std::vector<std::string> classVariables;
    std::string dist;
    std::string link;
    std::string components;
    std::string probabilityFormula;
    std::string frequency;
    std::string weight;
    std::string trials;
    std::string offset;
    std::string criterion;
    std::string technique;
    std::string observationRule;
    std::string alpha;
    std::string df;
    std::vector<std::string> pointMasses;  // a constant statement for each value
    int64_t randomStarts = kNotGiven;      // sets tried in the first stage; 0: enabled with the defaults
    int64_t threads = kNotGiven;
    int64_t seed = kNotGiven;
    std::vector<std::string> restrictions;
    std::string modelFile;
    std::string jsonPath;
    std::string tablesDir;
    std::string plotsDir;
    bool quiet = false;
    std::vector<std::string> tables;  // covariance, correlation, ...
    bool checkDerivatives = false;
    bool globalize = false;
    // A Bayesian fit; the other values apply only with --bayes or a [bayes] table.
    bool bayes = false;
    std::string sampler;
    int64_t iterations = kNotGiven;
    int64_t burnIn = kNotGiven;
    int64_t thin = kNotGiven;
    std::string pointEstimate;
    std::string posteriorPath;
    std::string scorePath;   // --score FILE
    std::string scoreStats;  // --score-stats, a comma list
};

// Checks the arguments (and reads the model file they name) into a request; false
// with one message naming the offending value, file or key.
bool buildRequest(const FitArguments& arguments, FitRequest& request, std::string& error);

// The engine's tolerance epsilon in the request: the model file's, else the engine's
// default.
double requestEpsilon(const FitRequest& request);

// A number as the command's messages show it (%g).
std::string numberText(double value);

// "N" or "N:M" with 1 <= N <= M; false when malformed.
bool parseComponents(const std::string& text, int32_t& smallest, int32_t& largest);

}  // namespace cli
