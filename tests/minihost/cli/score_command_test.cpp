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
#include "tests/minihost/cli/written_files_test_base.h"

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
    // Mixing on covariates shows the logits' parameters instead of probabilities.
    for (const json& row : (*mixing)["rows"])
        if (row.contains("Prob")) m.pi.push_back(row["Prob"]);
    return m;
}

class CliScoreTest : public WrittenFilesTest {
protected:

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
    // The scores of an earlier run are left as they were.
    const std::string scores = path("score_refused.csv", "y,x,predicted\n1,2,3\n");
    const std::string model = path("score_model.toml", kShortFit);
    const commandtest::CommandRun run = commandtest::runVarnix(
        {"fit", data, "--formula", "y ~ x", "--components", "2", "--model-file", model, "--score", scores, "--quiet"});
    EXPECT_EQ(run.status, 1) << run.err;
    // The reason in words, and the tables printed before it followed by a line that says
    // the run failed.
    const size_t failed = run.err.find("ERROR: the fit failed: ");
    ASSERT_NE(failed, std::string::npos) << run.err;
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(run.err[failed + 23]))) << run.err;
    EXPECT_NE(run.out.find("\nThe run failed (exit status 1): the tables above are not a whole run's; standard error "
                           "says why.\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("NOTE: --score '" + scores + "' was not written; the file there is as it was."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(commandtest::readFile(scores), "y,x,predicted\n1,2,3\n");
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

// Two normal groups around -2 and 2.4 whose shares move with z, and between the rows
// rows of weight 0 (three in a row), -1 and missing and of frequency 0 and -1, each with
// its own y and z.
std::string leftOutData()
{
    std::string text = "y,z,w,f\n";
    char line[96];
    for (int i = 0; i < 120; ++i) {
        const double z = -2.0 + 4.0 * (i % 41) / 40.0;
        const double u = std::fmod(0.618034 * i + 0.1, 1.0);
        const double y = (u < 1.0 / (1.0 + std::exp(-1.5 * z)) ? -2.0 : 2.4) + 0.5 * std::sin(1.7 * i + 0.3);
        std::snprintf(line, sizeof line, "%.6f,%.6f,1,1\n", y, z);
        text += line;
        if (i == 4) text += "-1.7,-1.3,0,1\n2.2,0.4,0,1\n0.3,1.6,0,1\n-2.4,1.1,-1,1\n1.9,-0.7,,1\n0.8,0.9,1,0\n-1.1,-1.8,1,-1\n";
    }
    return text;
}

// Rows left out by their weight have their own prior probabilities (from their own z)
// and predicted values, and no log likelihood or posterior; a frequency of 0 or -1
// leaves the posterior and takes the log likelihood away. On three threads, each
// against the closed forms of the estimates the tables give.
TEST_F(CliScoreTest, RowsLeftOutByWeightOrFrequencyHaveTheirOwnValues)
{
    const std::string data = path("score_left_out.csv", leftOutData());
    std::vector<std::vector<std::string>> scores;
    const json tables = scoreFit({data, "--formula", "y ~ 1", "--components", "2", "--weight", "w", "--freq", "f",
                                  "--prob-formula", "~ z", "--threads", "3", "--score-stats",
                                  "predicted,residual,loglik,prior,posterior,component"},
                                 scores);
    NormalMixture m = estimatesOf(tables);
    ASSERT_EQ(m.intercept.size(), 2u);
    ASSERT_EQ(m.variance.size(), 2u);
    double a = NAN, b = NAN;
    for (const json& row : (*commandtest::findTable(tables, "MixingProbs"))["rows"]) {
        if (row["Parameter"] == "Intercept") a = row["Estimate"];
        if (row["Parameter"] == "z") b = row["Estimate"];
    }
    ASSERT_FALSE(std::isnan(a) || std::isnan(b));

    const auto input = csvRecords(commandtest::readFile(data));
    ASSERT_EQ(scores.size(), input.size());
    EXPECT_EQ(scores[0], (std::vector<std::string>{"y", "z", "w", "f", "predicted", "residual", "loglik", "prior_1",
                                                   "prior_2", "posterior_1", "posterior_2", "component"}));
    const auto near = [](const std::string& got, double want) {
        EXPECT_NEAR(numberOf(got), want, 1e-9 * (1.0 + std::fabs(want))) << got;
    };
    for (size_t i = 1; i < scores.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::vector<std::string>& s = scores[i];
        ASSERT_EQ(s.size(), 12u);
        const double y = numberOf(s[0]), z = numberOf(s[1]), w = numberOf(s[2]), f = numberOf(s[3]);
        const double pi0 = 1.0 / (1.0 + std::exp(-(a + b * z)));
        m.pi = {pi0, 1.0 - pi0};
        near(s[4], m.predicted(0.0));
        near(s[5], y - m.predicted(0.0));
        near(s[7], m.pi[0]);
        near(s[8], m.pi[1]);
        if (!(w > 0.0)) {
            for (const size_t j : {6, 9, 10, 11}) EXPECT_EQ(s[j], "") << j;
            continue;
        }
        near(s[9], m.posterior(0, 0.0, y));
        near(s[10], m.posterior(1, 0.0, y));
        EXPECT_EQ(numberOf(s[11]), m.posterior(1, 0.0, y) > m.posterior(0, 0.0, y) ? 2.0 : 1.0);
        if (f > 0.0) near(s[6], f * m.logLik(0.0, y));
        else EXPECT_EQ(s[6], "");
    }
}

// Counts outside the support of a Poisson mixture of two and of three components: no
// posterior, component or log likelihood, the predicted value of any row.
TEST_F(CliScoreTest, CountsOutsideTheSupportHaveNoLikelihood)
{
    std::string text = "y\n";
    for (int i = 0; i < 90; ++i) {
        const double centre = i % 3 == 0 ? 1.0 : i % 3 == 1 ? 8.0 : 25.0;
        text += std::to_string(std::max(0, int(std::lround(centre + std::sqrt(centre) * std::sin(1.3 * i))))) + "\n";
        if (i == 10) text += "-1\n";
    }
    const std::string data = path("score_counts.csv", text);
    for (const char* K : {"2", "3"}) {
        SCOPED_TRACE(K);
        std::vector<std::vector<std::string>> scores;
        const json tables = scoreFit({data, "--formula", "y ~ 1", "--dist", "poisson", "--components", K,
                                      "--score-stats", "predicted,loglik,posterior,component"},
                                     scores);
        const NormalMixture m = estimatesOf(tables);  // the intercepts log(lambda_k) and pi_k
        ASSERT_EQ(m.K(), size_t(std::stoi(K)));
        ASSERT_EQ(m.intercept.size(), m.K());
        ASSERT_EQ(scores.size(), 92u);
        for (size_t i = 1; i < scores.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            const std::vector<std::string>& s = scores[i];
            ASSERT_EQ(s.size(), size_t(4 + m.K()));
            const double y = numberOf(s[0]);
            double predicted = 0.0, density = 0.0;
            for (size_t k = 0; k < m.K(); ++k) {
                const double lambda = std::exp(m.intercept[k]);
                predicted += m.pi[k] * lambda;
                density += m.pi[k] * std::exp(-lambda + y * m.intercept[k] - std::lgamma(y + 1.0));
            }
            EXPECT_NEAR(numberOf(s[1]), predicted, 1e-9 * predicted);
            if (y < 0.0) {
                for (size_t j = 2; j < s.size(); ++j) EXPECT_EQ(s[j], "") << j;
                continue;
            }
            EXPECT_NEAR(numberOf(s[2]), std::log(density), 1e-9 * (1.0 + std::fabs(std::log(density))));
        }
        EXPECT_EQ(scores[12][0], "-1");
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
                           pipe + "' is not a regular file (a pipe or a device can be read once only)\nNOTE: --score '" +
                           scores + "' was not written.\n");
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
