// `varnix fit --score` run as a subprocess. The Old Faithful eruptions in two normal
// components: a score row per data row with the data row's own fields, posterior
// probabilities that sum to 1 and equal those written here from the fit's estimates
// (the tables of --json), the most probable component their arg-max. A two-component
// regression whose data hold rows the fit leaves out (a missing covariate, a missing
// response): every row at its place, the statistics of the row without a response formed
// on the spot from the estimates. A Bayesian fit, scored at its point estimate. And what
// writes nothing: a fit that failed, a data file that is a pipe, an output that is the
// model file. The [score] table of a model file, end to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"

namespace scorecommand_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The records of a CSV text without quotes, each a list of its fields as written.
std::vector<std::vector<std::string>> csvRecords(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(line.substr(start, comma - start));
        fields.push_back(line.substr(start));
        records.push_back(fields);
    }
    return records;
}

double numberOf(const std::string& field) { return field.empty() ? NAN : std::stod(field); }

// A mixture of normal regressions on x as its estimates give it.
struct NormalMixture {
    std::vector<double> intercept, slope, variance, pi;

    size_t K() const { return pi.size(); }
    double mean(size_t k, double x) const { return intercept[k] + (slope.empty() ? 0.0 : slope[k] * x); }
    double logJoint(size_t k, double x, double y) const
    {
        const double r = y - mean(k, x);
        return std::log(pi[k]) - 0.5 * std::log(2 * std::numbers::pi * variance[k]) - 0.5 * r * r / variance[k];
    }
    double logLik(double x, double y) const
    {
        double sum = 0.0;
        for (size_t k = 0; k < K(); ++k) sum += std::exp(logJoint(k, x, y));
        return std::log(sum);
    }
    double posterior(size_t k, double x, double y) const { return std::exp(logJoint(k, x, y) - logLik(x, y)); }
    double predicted(double x) const
    {
        double sum = 0.0;
        for (size_t k = 0; k < K(); ++k) sum += pi[k] * mean(k, x);
        return sum;
    }
};

// The estimates of the tables ParameterEstimates and MixingProbs.
NormalMixture estimatesOf(const json& tables)
{
    NormalMixture m;
    const json* estimates = commandtest::findTable(tables, "ParameterEstimates");
    const json* mixing = commandtest::findTable(tables, "MixingProbs");
    if (!estimates || !mixing) return m;
    for (const json& row : (*estimates)["rows"]) {
        const std::string p = row["Parameter"];
        const double v = row["Estimate"];
        if (p == "Intercept") m.intercept.push_back(v);
        if (p == "x") m.slope.push_back(v);
        if (p == "Variance") m.variance.push_back(v);
    }
    for (const json& row : (*mixing)["rows"]) m.pi.push_back(row["Prob"]);
    return m;
}

class CliScoreTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& p : files) fs::remove_all(p);
    }
    std::string path(const std::string& name, const std::string& text = "")
    {
        files.push_back(enginetest::writeCsv(name, text));
        return files.back();
    }

    // Runs `fit` with --score and --json; the tables, and the score file's records.
    json scoreFit(std::vector<std::string> args, std::vector<std::vector<std::string>>& scores)
    {
        const std::string scorePath = path("scores.csv");
        const std::string jsonPath = path("score_tables.json");
        args.insert(args.begin(), "fit");
        args.insert(args.end(), {"--score", scorePath, "--json", jsonPath, "--quiet"});
        last = commandtest::runVarnix(args);
        EXPECT_EQ(last.status, 0) << last.err;
        scores = csvRecords(commandtest::readFile(scorePath));
        return json::parse(commandtest::readFile(jsonPath), nullptr, false);
    }

    std::vector<std::string> files;
    commandtest::CommandRun last;
};

TEST_F(CliScoreTest, FaithfulPosteriorsSumToOneAndTheComponentIsTheirArgMax)
{
    const std::string data = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";
    std::vector<std::vector<std::string>> scores;
    const json tables = scoreFit({data, "--formula", "eruptions ~ 1", "--components", "2"}, scores);
    const NormalMixture m = estimatesOf(tables);
    ASSERT_EQ(m.K(), 2u);
    ASSERT_EQ(m.variance.size(), 2u);

    const auto input = csvRecords(commandtest::readFile(data));
    ASSERT_EQ(scores.size(), input.size());  // the header and a row per data row
    EXPECT_EQ(scores[0], (std::vector<std::string>{"eruptions", "waiting", "predicted", "posterior_1", "posterior_2",
                                                   "component"}));
    for (size_t i = 1; i < scores.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<std::string>& s = scores[i];
        ASSERT_EQ(s.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 2), input[i]);
        const double y = numberOf(s[0]);
        const double p1 = numberOf(s[3]), p2 = numberOf(s[4]);
        EXPECT_NEAR(p1 + p2, 1.0, 1e-12);
        EXPECT_NEAR(p1, m.posterior(0, 0.0, y), 1e-9);
        EXPECT_NEAR(p2, m.posterior(1, 0.0, y), 1e-9);
        EXPECT_EQ(numberOf(s[5]), p2 > p1 ? 2.0 : 1.0);
        EXPECT_NEAR(numberOf(s[2]), m.predicted(0.0), 1e-9);
    }
}

// The model file's [score] table chooses the statistics and the components they cover.
TEST_F(CliScoreTest, TheScoreTableChoosesStatisticsAndComponents)
{
    const std::string data = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";
    const std::string model =
        path("score_table.toml", "[score]\nstatistics = ['posterior', 'variance']\ncomponent_limit = 1\n");
    std::vector<std::vector<std::string>> scores;
    const json tables =
        scoreFit({data, "--formula", "eruptions ~ 1", "--components", "2", "--model-file", model}, scores);
    const NormalMixture m = estimatesOf(tables);
    ASSERT_EQ(m.K(), 2u);
    ASSERT_EQ(m.variance.size(), 2u);
    double second = 0.0;
    for (size_t k = 0; k < 2; ++k) second += m.pi[k] * (m.variance[k] + m.intercept[k] * m.intercept[k]);
    const double variance = second - m.predicted(0.0) * m.predicted(0.0);

    ASSERT_EQ(scores.size(), csvRecords(commandtest::readFile(data)).size());
    EXPECT_EQ(scores[0], (std::vector<std::string>{"eruptions", "waiting", "posterior_1", "variance"}));
    for (size_t i = 1; i < scores.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        ASSERT_EQ(scores[i].size(), 4u);
        EXPECT_NEAR(numberOf(scores[i][2]), m.posterior(0, 0.0, numberOf(scores[i][0])), 1e-9);
        EXPECT_NEAR(numberOf(scores[i][3]), variance, 1e-9);
    }
}

// A two-component regression of y on x, seeded: y = 1 + 2x or -2 - x, with noise of
// standard deviation 0.5, the second line every third row; x uniform on (-2, 2). Row
// kNoCovariate has no x and row kNoResponse no y: the fit leaves both out.
constexpr size_t kRows = 150;
constexpr size_t kNoCovariate = 7;
constexpr size_t kNoResponse = 60;

std::string regressionData()
{
    std::mt19937_64 generator(29);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::string text = "id,y,x\n";
    char line[96];
    for (size_t i = 0; i < kRows; ++i) {
        const double x = uniform(generator);
        const double y = (i % 3 ? 1.0 + 2.0 * x : -2.0 - x) + noise(generator);
        if (i == kNoCovariate) std::snprintf(line, sizeof line, "r%zu,%.6f,\n", i, y);
        else if (i == kNoResponse) std::snprintf(line, sizeof line, "r%zu,,%.6f\n", i, x);
        else std::snprintf(line, sizeof line, "r%zu,%.6f,%.6f\n", i, y, x);
        text += line;
    }
    return text;
}

const std::string kShortFit = "[optimization]\nmax_iterations = 1\n[random_starts]\nenabled = false\n";

TEST_F(CliScoreTest, RowsTheFitLeavesOutAreScoredAtTheirPlace)
{
    const std::string data = path("score_regression.csv", regressionData());
    std::vector<std::vector<std::string>> scores;
    const json tables = scoreFit({data, "--formula", "y ~ x", "--components", "2", "--score-stats",
                                  "predicted,residual,loglik,posterior,component"},
                                 scores);
    const NormalMixture m = estimatesOf(tables);
    ASSERT_EQ(m.K(), 2u);
    ASSERT_EQ(m.slope.size(), 2u);

    const auto input = csvRecords(commandtest::readFile(data));
    ASSERT_EQ(scores.size(), kRows + 1);
    EXPECT_EQ(scores[0], (std::vector<std::string>{"id", "y", "x", "predicted", "residual", "loglik", "posterior_1",
                                                   "posterior_2", "component"}));
    for (size_t i = 1; i < scores.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<std::string>& s = scores[i];
        ASSERT_EQ(s.size(), 9u);
        EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 3), input[i]);
        const double y = numberOf(s[1]), x = numberOf(s[2]);
        if (i - 1 == kNoCovariate) {
            // Nothing can be formed without the covariate.
            for (size_t j = 3; j < s.size(); ++j) EXPECT_EQ(s[j], "") << j;
            continue;
        }
        // Without its response the row still has its predicted value, formed on the spot.
        EXPECT_NEAR(numberOf(s[3]), m.predicted(x), 1e-9);
        if (i - 1 == kNoResponse) {
            for (size_t j = 4; j < s.size(); ++j) EXPECT_EQ(s[j], "") << j;
            continue;
        }
        EXPECT_NEAR(numberOf(s[4]), y - m.predicted(x), 1e-9);
        EXPECT_NEAR(numberOf(s[5]), m.logLik(x, y), 1e-9);
        EXPECT_NEAR(numberOf(s[6]), m.posterior(0, x, y), 1e-9);
        EXPECT_NEAR(numberOf(s[7]), m.posterior(1, x, y), 1e-9);
        EXPECT_EQ(numberOf(s[8]), numberOf(s[7]) > numberOf(s[6]) ? 2.0 : 1.0);
    }
}

// One iteration leaves every fit short of convergence: the fit fails, and there are no
// estimates to score with.
TEST_F(CliScoreTest, AFitThatFailedWritesNoScores)
{
    const std::string data = path("score_data.csv", regressionData());
    // The scores of an earlier run are not left to pass for this one's.
    const std::string scores = path("score_refused.csv", "y,x,predicted\n1,2,3\n");
    const std::string model = path("score_model.toml", kShortFit);
    const commandtest::CommandRun run = commandtest::runVarnix(
        {"fit", data, "--formula", "y ~ x", "--components", "2", "--model-file", model, "--score", scores, "--quiet"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: the fit failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NOTE: --score '" + scores +
                           "' was not written; the file of that name from an earlier run was removed."),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(scores));
}

// A Bayesian fit is scored at its posterior point estimate (a short chain: this tests the
// command, not the sampler).
TEST_F(CliScoreTest, ABayesianFitIsScoredAtItsPointEstimate)
{
    const std::string data = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";
    std::vector<std::vector<std::string>> scores;
    scoreFit({data, "--formula", "eruptions ~ 1", "--components", "2", "--bayes", "--burn-in", "100", "--iterations",
              "200", "--score-stats", "posterior,component,prior"},
             scores);
    const auto input = csvRecords(commandtest::readFile(data));
    ASSERT_EQ(scores.size(), input.size());
    EXPECT_EQ(scores[0], (std::vector<std::string>{"eruptions", "waiting", "posterior_1", "posterior_2", "component",
                                                   "prior_1", "prior_2"}));
    for (size_t i = 1; i < scores.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<std::string>& s = scores[i];
        ASSERT_EQ(s.size(), 7u);
        const double p1 = numberOf(s[2]), p2 = numberOf(s[3]);
        EXPECT_NEAR(p1 + p2, 1.0, 1e-12);
        EXPECT_EQ(numberOf(s[4]), p2 > p1 ? 2.0 : 1.0);
        EXPECT_NEAR(numberOf(s[5]) + numberOf(s[6]), 1.0, 1e-12);
        EXPECT_EQ(s[5], scores[1][5]);  // the mixing probabilities are the same for every row
    }
}

TEST_F(CliScoreTest, NothingIsScoredFromAPipeOrOverAnInput)
{
    const std::string data = path("score_data.csv", regressionData());
    const std::string scores = path("score_refused.csv");
    fs::remove(scores);
    const std::string model = path("score_model.toml", kShortFit);

    // A pipe can be read once only: the command says so before it reads the data.
    const std::string pipe = path("score_pipe");
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    commandtest::CommandRun run =
        commandtest::runVarnix({"fit", pipe, "--formula", "y ~ x", "--score", scores, "--quiet"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "ERROR: --score '" + scores + "': the data file is read a second time for its fields, and '" +
                           pipe + "' is not a regular file (a pipe or a device can be read once only)\n");
    EXPECT_TRUE(run.out.empty());

    // The model file is an input, under any name.
    run = commandtest::runVarnix({"fit", data, "--formula", "y ~ x", "--model-file", model, "--score",
                                  fs::path(model).parent_path().string() + "/./" + fs::path(model).filename().string(),
                                  "--quiet"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("this is an input file of the fit; it is not overwritten"), std::string::npos) << run.err;
    EXPECT_EQ(commandtest::readFile(model), kShortFit);
}

}  // namespace scorecommand_test
