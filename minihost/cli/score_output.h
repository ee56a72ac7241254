// `varnix fit --score FILE`: the statistics of every observation after the fit, as one
// CSV row per row of the data file, in the file's order (rows the fit left out
// included: the engine scores them on the spot), each row the data file's fields and
// then the chosen statistics.
//
// The statistics, by the names of --score-stats and of the model file's [score] table:
//
//   predicted         the mixture's predicted value of each response
//   residual          each response minus its predicted value
//   variance          the mixture's variance of each response
//   loglik            the row's log likelihood (times its frequency)
//   prior             each component's prior (mixing) probability
//   posterior         each component's posterior probability given the row
//   component         the most probable component, numbered from 1
//   linear-predictor  each component's linear predictor
//
// The default is predicted, posterior, component. A value per component gets the
// component's number (posterior_1, posterior_2, ...); a value per response of several
// gets the response's name (predicted_y1, predicted_y2). A value the engine cannot form
// is left empty.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/scoring.h"

struct EngineInstance;

namespace cli {

struct FitArguments;
struct FitRequest;
struct InputFiles;
class OutputFile;

enum class ScoreStatistic : int32_t {
    Predicted,
    Residual,
    Variance,
    LogLikelihood,
    Prior,
    Posterior,
    Component,
    LinearPredictor,
};

// What --score and the [score] table ask for.
struct ScoreSettings {
    std::string path;  // the scored rows' file; empty: no scoring
    std::vector<ScoreStatistic> statistics{ScoreStatistic::Predicted, ScoreStatistic::Posterior,
                                           ScoreStatistic::Component};
    int32_t componentLimit = 0;  // the per-component values of the first this many components; 0: all
    double alpha = 0.05;         // the scoring level the engine keeps with the request
    bool divideByTrials = false; // predicted values per trial, for a model with trials
};

// The names of the statistics, comma-separated, for help and messages.
std::string scoreStatisticNames();

// The statistics of a list of names, in order; a name is matched without regard to
// case, and '_' stands for '-'. False with a message for an empty list or name, an
// unknown name or a name given twice.
bool scoreStatistics(const std::vector<std::string>& names, std::vector<ScoreStatistic>& out, std::string& error);
// The same from a comma list ("predicted,posterior").
bool parseScoreStatistics(const std::string& list, std::vector<ScoreStatistic>& out, std::string& error);

// The command line's --score and --score-stats over the model file's [score] table;
// false with a message for a bad list, or --score-stats without --score.
bool scoreArguments(const FitArguments& arguments, ScoreSettings& settings, std::string& error);

// The fit the rows are scored with, as the request needs it.
struct ScoreShape {
    int32_t components = 0;              // K of the chosen fit
    std::vector<std::string> responses;  // the response names of the first model
    bool categoryBlocks = false;         // the first model has a linear predictor per category
};

// The engine's request for the statistics (each entry at its offset in a row of
// `width` doubles) and the columns they fill, one name per double.
struct ScoreLayout {
    std::vector<StatisticRequest> entries;
    std::vector<std::string> columns;
    int64_t width = 0;

    // The request over `entries`, which must outlive it.
    ScoreRequest request(const ScoreSettings& settings) const;
};

// False with a message when a statistic cannot be given for this fit.
bool scoreLayout(const ScoreSettings& settings, const ScoreShape& shape, ScoreLayout& layout, std::string& error);

// Checks, before the data are read, that --score can be done: the data file is a
// regular file (it is read again for its fields; a pipe cannot be), and the output
// path can be written and is none of the inputs. False with a message.
bool checkScorePaths(const FitRequest& request, const InputFiles& inputs, std::string& error);

// Scores the fitted instance and writes the request's score file to `file` (its text
// complete, to be placed with the run's other outputs), stopping once `interrupt` is
// set. Returns an exit status of session.h; a failure is reported on stderr.
int writeScores(EngineInstance* instance, const FitRequest& request, OutputFile& file,
                const std::atomic<bool>* interrupt = nullptr);

}  // namespace cli
