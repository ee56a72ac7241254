// `varnix fit --bayes` run as a subprocess: the Old Faithful eruptions by the Gibbs
// sampler and a seeded Poisson regression mixture by Metropolis sampling, each with its
// posterior tables in the JSON output and its kept sample written as CSV (a row per kept
// iteration, the columns of the PosteriorSample table), the sample's column means
// computed here against the posterior summaries; the [diagnostics] table's choices
// against the tables shown; the chain's start (by default the maximum plain EM reaches
// here, a user's initial values otherwise); and an interrupted chain saying how far it
// got. The chains are short: these test the command, not the samplers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/written_files_test_base.h"
#include "tests/support/independent_em.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;

// A CSV file as its header and its rows of numbers.
struct CsvFile {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
};

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) out.push_back(field);
    return out;
}

CsvFile readCsv(const std::string& path)
{
    CsvFile csv;
    std::istringstream in(readFile(path));
    std::string line;
    if (std::getline(in, line)) csv.header = fields(line);
    while (std::getline(in, line)) {
        std::vector<double> row;
        for (const std::string& f : fields(line)) row.push_back(f.empty() ? NAN : std::stod(f));
        csv.rows.push_back(row);
    }
    return csv;
}

// The kept iterations of a chain: every thin-th of the sampling iterations.
int64_t keptIterations(int64_t burnIn, int64_t iterations, int64_t thin)
{
    return thin == 1 ? iterations : (burnIn + iterations) / thin - burnIn / thin;
}

class CliBayesTest : public WrittenFilesTest {
protected:

    // Runs the command with --json and --posterior; the tables (null on failure).
    json fit(std::vector<std::string> args, const std::string& samplePath)
    {
        const std::string jsonPath = path("bayes_tables.json");
        args.insert(args.end(), {"--json", jsonPath, "--posterior", samplePath, "--quiet"});
        last = runVarnix(args);
        EXPECT_EQ(last.status, 0) << last.err;
        return json::parse(readFile(jsonPath), nullptr, false);
    }

    // The sample as the file holds it against the run's tables: its columns are those of
    // the PosteriorSample table (Iteration, LogLike, LogPost, then a Parm_j for each
    // parameter the posterior summaries list), a row per kept iteration numbered in
    // order, and the mean of each parameter's column, computed here, the summaries' mean.
    void checkSample(const json& tables, const CsvFile& sample, int64_t kept)
    {
        const json* summaries = findTable(tables, "PostSummaries");
        ASSERT_NE(summaries, nullptr) << last.out;
        const json& rows = (*summaries)["rows"];
        ASSERT_GT(rows.size(), 0u);
        ASSERT_EQ(sample.header.size(), rows.size() + 3);
        EXPECT_EQ(sample.header[0], "Iteration");
        EXPECT_EQ(sample.header[1], "LogLike");
        EXPECT_EQ(sample.header[2], "LogPost");
        for (size_t j = 0; j < rows.size(); ++j) EXPECT_EQ(sample.header[3 + j], "Parm_" + std::to_string(j + 1));
        ASSERT_EQ(static_cast<int64_t>(sample.rows.size()), kept);
        for (size_t i = 0; i < sample.rows.size(); ++i) {
            ASSERT_EQ(sample.rows[i].size(), sample.header.size()) << "row " << i;
            if (i > 0) {
                EXPECT_GT(sample.rows[i][0], sample.rows[i - 1][0]) << "row " << i;
            }
            for (double v : sample.rows[i]) EXPECT_TRUE(std::isfinite(v)) << "row " << i;
        }
        for (size_t j = 0; j < rows.size(); ++j) {
            double sum = 0;
            for (const std::vector<double>& r : sample.rows) sum += r[3 + j];
            const double mean = sum / static_cast<double>(sample.rows.size());
            ASSERT_TRUE(rows[j]["Mean"].is_number()) << rows[j];
            const double reported = rows[j]["Mean"].get<double>();
            EXPECT_NEAR(mean, reported, 1e-9 * (1 + std::fabs(reported))) << "parameter " << j + 1;
        }
    }

    CommandRun last;
};

// The eruption lengths as a mixture of two normals, by the Gibbs sampler: the posterior
// tables printed and in the JSON, DIC in the fit statistics, and the kept sample.
TEST_F(CliBayesTest, FaithfulEruptionsByGibbsSamplingWriteTheirSample)
{
    constexpr int64_t burnIn = 100, iterations = 300, thin = 2;
    const std::string sample = path("faithful_sample.csv");
    const json tables = fit({"fit", std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv", "--formula", "eruptions ~ 1",
                             "--components", "2", "--bayes", "--sampler", "gibbs", "--burn-in", std::to_string(burnIn),
                             "--iterations", std::to_string(iterations), "--thin", std::to_string(thin), "--seed", "5"},
                            sample);
    ASSERT_TRUE(tables.is_array()) << last.err;
    for (const char* name : {"PriorInfo", "PostSummaries", "PostIntervals", "AutoCorr", "ESS", "FitStatistics"}) {
        const json* t = findTable(tables, name);
        ASSERT_NE(t, nullptr) << name << "\n" << last.out;
        EXPECT_NE(last.out.find((*t)["title"].get<std::string>()), std::string::npos) << name;
    }
    checkSample(tables, readCsv(sample), keptIterations(burnIn, iterations, thin));
}

// Over a range of component counts, DIC chooses one and the sample written is the
// chosen fit's: its columns are the chosen fit's parameters, its rows its kept
// iterations, its means its summaries.
TEST_F(CliBayesTest, RangeOfComponentCountsWritesTheChosenFitsSample)
{
    constexpr int64_t burnIn = 50, iterations = 120;
    const std::string sample = path("range_sample.csv");
    const json tables = fit({"fit", std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv", "--formula", "eruptions ~ 1",
                             "--components", "1:3", "--bayes", "--burn-in", std::to_string(burnIn), "--iterations",
                             std::to_string(iterations), "--seed", "3"},
                            sample);
    ASSERT_TRUE(tables.is_array()) << last.err;
    checkSample(tables, readCsv(sample), keptIterations(burnIn, iterations, 1));
}

// Counts from two Poisson regressions on x, drawn with a fixed seed, by Metropolis
// sampling (the sampler a Poisson regression mixture takes).
TEST_F(CliBayesTest, PoissonRegressionMixtureByMetropolisSamplingWritesItsSample)
{
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::string csv = "n,x\n";
    for (int i = 0; i < 300; ++i) {
        const double x = 2.0 * uniform(random);
        const double rate = uniform(random) < 0.4 ? std::exp(0.2 + 0.5 * x) : std::exp(2.5 - 0.4 * x);
        csv += std::to_string(std::poisson_distribution<int>(rate)(random)) + "," + std::to_string(x) + "\n";
    }
    const std::string data = path("poisson_mixture.csv", csv);
    constexpr int64_t burnIn = 50, iterations = 200;
    const std::string sample = path("poisson_sample.csv");
    const json tables = fit({"fit", data, "--formula", "n ~ x", "--dist", "poisson", "--components", "2", "--bayes",
                             "--burn-in", std::to_string(burnIn), "--iterations", std::to_string(iterations),
                             "--point-estimate", "map", "--seed", "11"},
                            sample);
    ASSERT_TRUE(tables.is_array()) << last.err;
    for (const char* name : {"PostSummaries", "PostIntervals", "ESS", "FitStatistics"})
        EXPECT_NE(findTable(tables, name), nullptr) << name;
    checkSample(tables, readCsv(sample), keptIterations(burnIn, iterations, 1));
}

// One Poisson regression: y ~ Poisson(exp(1 + slope x)), x ~ U(0, width), drawn with a
// fixed seed, as (x, y) pairs.
std::vector<std::pair<double, double>> onePoissonRegression(int rows, double width = 2.0, double slope = 0.3)
{
    std::mt19937_64 random(77);
    std::uniform_real_distribution<double> uniform(0.0, width);
    std::vector<std::pair<double, double>> data;
    for (int i = 0; i < rows; ++i) {
        const double x = uniform(random);
        data.emplace_back(x, std::poisson_distribution<int>(std::exp(1.0 + slope * x))(random));
    }
    return data;
}

// The rows as a CSV file of y and x.
std::string poissonCsv(const std::vector<std::pair<double, double>>& rows)
{
    std::string csv = "y,x\n";
    for (const auto& [x, y] : rows) csv += std::to_string(static_cast<int>(y)) + "," + std::to_string(x) + "\n";
    return csv;
}

// The posterior of the one-component model's (intercept, slope) under the chain's
// Normal(0, 1000) priors, by importance sampling: draws from the normal at the posterior
// mode (Newton's method) with its covariance doubled, weighted by the posterior over
// that density. The means and standard deviations, and the means' importance-sampling
// errors.
struct OnePosterior {
    double mean[2], sd[2], error[2];
};

OnePosterior onePoissonPosterior(const std::vector<std::pair<double, double>>& data)
{
    constexpr double kPriorVariance = 1000.0;
    const auto logPosterior = [&](const double* b) {
        double sum = -0.5 * (b[0] * b[0] + b[1] * b[1]) / kPriorVariance;
        for (const auto& [x, y] : data) {
            const double eta = b[0] + b[1] * x;
            sum += y * eta - std::exp(eta);
        }
        return sum;
    };
    double b[2] = {0.0, 0.0}, c[3] = {};  // the mode, and the packed inverse of the curvature
    for (int step = 0; step < 50; ++step) {
        double g[2] = {-b[0] / kPriorVariance, -b[1] / kPriorVariance};
        double h[3] = {1.0 / kPriorVariance, 0.0, 1.0 / kPriorVariance};
        for (const auto& [x, y] : data) {
            const double mu = std::exp(b[0] + b[1] * x);
            g[0] += y - mu, g[1] += (y - mu) * x;
            h[0] += mu, h[1] += mu * x, h[2] += mu * x * x;
        }
        const double det = h[0] * h[2] - h[1] * h[1];
        c[0] = h[2] / det, c[1] = -h[1] / det, c[2] = h[0] / det;
        b[0] += c[0] * g[0] + c[1] * g[1];
        b[1] += c[1] * g[0] + c[2] * g[1];
    }
    // The proposal N(b, 2C), drawn as b + L z with L the Cholesky factor of 2C.
    const double l00 = std::sqrt(2.0 * c[0]), l10 = 2.0 * c[1] / l00, l11 = std::sqrt(2.0 * c[2] - l10 * l10);
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal;
    constexpr int kDraws = 10000;
    std::vector<std::array<double, 2>> draws(kDraws);
    std::vector<double> logWeights(kDraws);
    const double peak = logPosterior(b);
    for (int i = 0; i < kDraws; ++i) {
        const double z0 = normal(random), z1 = normal(random);
        const double d[2] = {b[0] + l00 * z0, b[1] + l10 * z0 + l11 * z1};
        draws[static_cast<size_t>(i)] = {d[0], d[1]};
        logWeights[static_cast<size_t>(i)] = logPosterior(d) - peak + 0.5 * (z0 * z0 + z1 * z1);
    }
    double total = 0.0, squares = 0.0, moment[2][2] = {};
    for (int i = 0; i < kDraws; ++i) {
        const double w = std::exp(logWeights[static_cast<size_t>(i)]);
        total += w, squares += w * w;
        for (int j = 0; j < 2; ++j) {
            moment[j][0] += w * draws[static_cast<size_t>(i)][static_cast<size_t>(j)];
            moment[j][1] += w * draws[static_cast<size_t>(i)][static_cast<size_t>(j)] * draws[static_cast<size_t>(i)][static_cast<size_t>(j)];
        }
    }
    const double effective = total * total / squares;
    OnePosterior p{};
    for (int j = 0; j < 2; ++j) {
        p.mean[j] = moment[j][0] / total;
        p.sd[j] = std::sqrt(moment[j][1] / total - p.mean[j] * p.mean[j]);
        p.error[j] = p.sd[j] / std::sqrt(effective);
    }
    return p;
}

// The mean of a chain's values and its Monte Carlo standard error by batch means
// (about sqrt(n) batches of about sqrt(n) values).
std::pair<double, double> meanAndError(const std::vector<double>& v)
{
    const size_t n = v.size(), size = static_cast<size_t>(std::sqrt(static_cast<double>(n))), batches = n / size;
    double mean = 0.0;
    for (double x : v) mean += x / static_cast<double>(n);
    double spread = 0.0;
    for (size_t b = 0; b < batches; ++b) {
        double m = 0.0;
        for (size_t i = b * size; i < (b + 1) * size; ++i) m += v[i] / static_cast<double>(size);
        spread += (m - mean) * (m - mean);
    }
    return {mean, std::sqrt(spread / static_cast<double>(batches - 1) / static_cast<double>(batches))};
}

// Two components for the rows of one Poisson regression: the second starts at the
// maximum with a mixing probability of about 0.02 and wanders over its prior, where a
// proposal's means can overflow (with x up to 60, most of its proposals do); such a
// proposal is rejected, and the fit ends well with every seed. Where one component holds nearly all the mixing probability (0.99 or
// more), its coefficients agree with the one-component posterior (an importance sampler
// written here): each posterior mean within four Monte Carlo errors of the reference
// and a sixth of its standard deviation (the few rows of extreme counts the other
// component takes now and then shift it by about a tenth here, less the fewer it
// takes), each posterior standard deviation within 15% of the reference.
TEST_F(CliBayesTest, AnEmptyComponentNeverEndsTheFitAndTheOtherIsTheOneComponentPosterior)
{
    const struct {
        double width, slope;
        std::vector<const char*> seeds;
    } cases[] = {{2.0, 0.3, {"1", "2", "3"}}, {60.0, 0.01, {"1"}}};
    for (const auto& c : cases)
    for (const char* seed : c.seeds) {
        SCOPED_TRACE(testing::Message() << "x up to " << c.width << ", seed " << seed);
        const auto rows = onePoissonRegression(300, c.width, c.slope);
        const std::string data = path("one_poisson.csv", poissonCsv(rows));
        const OnePosterior reference = onePoissonPosterior(rows);
        const std::string sample = path(std::string("one_poisson_sample_") + seed + ".csv");
        last = runVarnix({"fit", data, "--formula", "y ~ x", "--dist", "poisson", "-k", "2", "--bayes", "--seed", seed,
                          "--burn-in", "300", "--iterations", "1500", "--threads", "1", "--posterior", sample, "--quiet"});
        ASSERT_EQ(last.status, 0) << last.err;
        // Iteration, LogLike, LogPost, the two components' intercept and slope, the first
        // component's mixing probability.
        const CsvFile kept = readCsv(sample);
        ASSERT_EQ(kept.header.size(), 8u);
        std::vector<double> values[2];
        for (const std::vector<double>& r : kept.rows) {
            const double first = r[7];
            if (first > 0.01 && first < 0.99) continue;
            const size_t at = first >= 0.99 ? 3 : 5;
            values[0].push_back(r[at]);
            values[1].push_back(r[at + 1]);
        }
        ASSERT_GE(values[0].size(), 300u);
        for (int j = 0; j < 2; ++j) {
            const auto [mean, error] = meanAndError(values[j]);
            double squares = 0.0;
            for (double v : values[j]) squares += (v - mean) * (v - mean);
            const double sd = std::sqrt(squares / static_cast<double>(values[j].size() - 1));
            SCOPED_TRACE(testing::Message() << "coefficient " << j << ": mean " << mean << " (error " << error
                                            << "), sd " << sd << "; reference " << reference.mean[j] << ", "
                                            << reference.sd[j]);
            EXPECT_NEAR(mean, reference.mean[j], 4.0 * std::hypot(error, reference.error[j]) + reference.sd[j] / 6.0);
            EXPECT_NEAR(sd / reference.sd[j], 1.0, 0.15);
        }
    }
}

// The values of one parameter's rows of a table (Prior Distributions: "Initial",
// Posterior Summaries: "Mean"), in component order.
std::vector<double> columnOf(const json& tables, const char* table, const std::string& parameter, const char* column)
{
    std::vector<double> values;
    const json* t = findTable(tables, table);
    if (!t) return values;
    for (const json& row : (*t)["rows"])
        if (row["Parameter"] == parameter) values.push_back(row[column].get<double>());
    return values;
}

// How the Bayes Information table names the chain's start.
std::string chainStart(const json& tables)
{
    const json* info = findTable(tables, "BayesInfo");
    if (!info) return "";
    for (const json& row : (*info)["rows"])
        if (row["Descr"] == "Initial Values of Chain") return row["Value"];
    return "";
}

// The sample's columns `first` .. `first + count - 1`, each a vector of its values.
std::vector<std::vector<double>> sampleColumns(const CsvFile& sample, size_t first, size_t count)
{
    std::vector<std::vector<double>> columns(count);
    for (const std::vector<double>& r : sample.rows)
        for (size_t j = 0; j < count; ++j) columns[j].push_back(r[first + j]);
    return columns;
}

// Where a chain starts from a draw of the default priors (Normal(0, 1000) coefficients,
// so that the counts' means start as far as e^100 from the data's), it travels to the
// posterior in the burn-in: on one Poisson regression each posterior mean lies within
// four Monte Carlo errors and a twentieth of a standard deviation of the importance
// sampler's, every seed. A chain given no burn-in starts sampling where the draw left it,
// far from the posterior: the fit fails, naming the component, and writes no sample.
TEST_F(CliBayesTest, AChainFromAPriorDrawTravelsToThePosteriorOrFails)
{
    const auto rows = onePoissonRegression(300);
    const std::string data = path("prior_draw.csv", poissonCsv(rows));
    const OnePosterior reference = onePoissonPosterior(rows);
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::string model = path("prior_draw.toml", "[bayes]\ninitial_values = \"prior-draw\"\niterations = 1000\n");
        const std::string sample = path(std::string("prior_draw_sample_") + seed + ".csv");
        last = runVarnix({"fit", data, "--formula", "y ~ x", "--dist", "poisson", "--bayes", "--seed", seed,
                          "--threads", "1", "--model-file", model, "--posterior", sample, "--quiet"});
        ASSERT_EQ(last.status, 0) << last.err;
        const auto columns = sampleColumns(readCsv(sample), 3, 2);
        for (int j = 0; j < 2; ++j) {
            const auto [mean, error] = meanAndError(columns[static_cast<size_t>(j)]);
            EXPECT_NEAR(mean, reference.mean[j], 4.0 * std::hypot(error, reference.error[j]) + reference.sd[j] / 20.0)
                << "coefficient " << j;
        }
    }
    const std::string model = path("no_burn_in.toml", "[bayes]\ninitial_values = \"prior-draw\"\nburn_in = 0\n");
    const std::string sample = path("no_burn_in_sample.csv");
    fs::remove(sample);
    last = runVarnix({"fit", data, "--formula", "y ~ x", "--dist", "poisson", "--bayes", "--seed", "1", "--threads",
                      "1", "--model-file", model, "--posterior", sample, "--quiet"});
    EXPECT_EQ(last.status, 1) << last.err;
    EXPECT_NE(last.err.find("ERROR: The Metropolis chain did not move the coefficients of component 1 through their "
                            "posterior"),
              std::string::npos)
        << last.err;
    EXPECT_FALSE(fs::exists(sample));
}

// The log posterior of a mixture of two Poisson regressions on x, at (a1, b1, a2, b2, t),
// t the logit of the first component's mixing probability, up to a constant: N(0, v)
// priors on the coefficients and a uniform one on the probability (in t, its density
// pi (1 - pi)).
double twoPoissonsLogPosterior(const emref::Sample& sample, double v, const std::array<double, 5>& p)
{
    const double pi = 1.0 / (1.0 + std::exp(-p[4]));
    const double first = std::log(pi), second = std::log1p(-pi);
    double sum = first + second;
    for (int j = 0; j < 4; ++j) sum -= 0.5 * p[static_cast<size_t>(j)] * p[static_cast<size_t>(j)] / v;
    for (int i = 0; i < sample.rows(); ++i) {
        const double x = sample.covariates[static_cast<size_t>(i)][0], y = sample.y[static_cast<size_t>(i)];
        const double e1 = p[0] + p[1] * x, e2 = p[2] + p[3] * x;
        const double l1 = first + y * e1 - std::exp(e1), l2 = second + y * e2 - std::exp(e2);
        sum += std::max(l1, l2) + std::log1p(std::exp(-std::fabs(l1 - l2)));
    }
    return sum;
}

// The posterior of that mixture by a random-walk Metropolis sampler written here, one
// coordinate at a time, from `start` (the components ordered by intercept): each
// coordinate's step tuned toward an acceptance of 0.44 in the first `tune` sweeps, then
// `kept` sweeps, whose coefficients are returned column by column (a1, b1, a2, b2).
std::vector<std::vector<double>> twoPoissonsReference(const emref::Sample& sample, double v,
                                                      std::array<double, 5> at, int tune, int kept)
{
    std::mt19937_64 random(20261218);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::array<double, 5> step{0.1, 0.1, 0.1, 0.1, 0.3};
    double current = twoPoissonsLogPosterior(sample, v, at);
    std::vector<std::vector<double>> columns(4);
    for (int sweep = 0; sweep < tune + kept; ++sweep) {
        for (size_t j = 0; j < 5; ++j) {
            std::array<double, 5> proposal = at;
            proposal[j] += step[j] * normal(random);
            const double next = twoPoissonsLogPosterior(sample, v, proposal);
            const bool accepted = std::log(uniform(random)) < next - current;
            if (accepted) at = proposal, current = next;
            if (sweep < tune) step[j] *= std::exp(((accepted ? 1.0 : 0.0) - 0.44) / std::sqrt(sweep + 1.0));
        }
        if (sweep >= tune)
            for (size_t j = 0; j < 4; ++j) columns[j].push_back(at[j]);
    }
    return columns;
}

// Two Poisson regressions on x (log means 0.2 + 0.5 x and 2.5 - 0.4 x, 40% and 60%), each
// chain from draws of the default priors: the posterior means of the coefficients (the
// components ordered by intercept, row by row) lie within four Monte Carlo errors and a
// tenth of a standard deviation of the reference sampler's, every seed.
TEST_F(CliBayesTest, AMixtureFromPriorDrawsTravelsToThePosterior)
{
    emref::Mixture truth;
    truth.proportions = {0.4, 0.6};
    truth.components = {{{0.2, 0.5}, 1.0}, {{2.5, -0.4}, 1.0}};
    const emref::Sample sample = emref::simulate(truth, emref::Family::Poisson, 150, 20261219);
    emref::EmSettings settings;
    settings.family = emref::Family::Poisson;
    const emref::EmFit em = emref::fitMixture(sample, truth, settings);
    ASSERT_TRUE(em.converged);
    const auto& c = em.estimate.components;
    const bool swap = c[0].beta[0] > c[1].beta[0];
    const emref::Component &low = c[swap ? 1 : 0], &high = c[swap ? 0 : 1];
    const double p = em.estimate.proportions[swap ? 1 : 0];
    const auto reference = twoPoissonsReference(sample, 1000.0, {low.beta[0], low.beta[1], high.beta[0], high.beta[1],
                                                                 std::log(p / (1 - p))},
                                                800, 4000);

    const std::string data = path("two_poissons.csv", emref::csvText(sample));
    const std::string model = path("prior_draws.toml", "[bayes]\ninitial_values = \"prior-draw\"\niterations = 1500\n");
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::string samplePath = path(std::string("two_poissons_sample_") + seed + ".csv");
        last = runVarnix({"fit", data, "--formula", "y ~ x1", "--dist", "poisson", "-k", "2", "--bayes", "--seed",
                          seed, "--threads", "1", "--model-file", model, "--posterior", samplePath, "--quiet"});
        ASSERT_EQ(last.status, 0) << last.err;
        std::vector<std::vector<double>> chain(4);
        for (const std::vector<double>& r : readCsv(samplePath).rows) {
            const size_t first = r[3] <= r[5] ? 3 : 5, second = first == 3 ? 5 : 3;
            for (size_t j = 0; j < 2; ++j) {
                chain[j].push_back(r[first + j]);
                chain[2 + j].push_back(r[second + j]);
            }
        }
        for (size_t j = 0; j < 4; ++j) {
            const auto [mean, error] = meanAndError(chain[j]);
            const auto [expected, referenceError] = meanAndError(reference[j]);
            double squares = 0.0;
            for (double v : reference[j]) squares += (v - expected) * (v - expected);
            const double sd = std::sqrt(squares / static_cast<double>(reference[j].size()));
            EXPECT_NEAR(mean, expected, 4.0 * std::hypot(error, referenceError) + sd / 10.0) << "coefficient " << j;
        }
    }
}

// The slope's posterior mean and standard deviation of a one-component binary regression
// of `rows` (x, y) under Normal(0, v) priors on both coefficients, by a grid integration
// over intercepts in [-20, 20] and slopes in [bLow, bHigh], which must hold its mass.
std::pair<double, double> slopeByGrid(const std::vector<std::pair<double, int>>& rows, double v, double bLow,
                                      double bHigh)
{
    const auto logPosterior = [&](double a, double b) {
        double sum = -0.5 * (a * a + b * b) / v;
        for (const auto& [x, y] : rows) {
            const double eta = a + b * x;
            const double softplus = eta > 30 ? eta : std::log1p(std::exp(eta));  // log(1 + e^eta)
            sum -= y ? softplus - eta : softplus;
        }
        return sum;
    };
    constexpr int kSteps = 800;
    double total = 0.0, first = 0.0, second = 0.0;
    for (int i = 0; i <= 200; ++i)
        for (int j = 0; j <= kSteps; ++j) {
            const double a = -20.0 + 0.2 * i, b = bLow + (bHigh - bLow) * j / kSteps;
            const double weight = std::exp(logPosterior(a, b));
            total += weight, first += weight * b, second += weight * b * b;
        }
    const double mean = first / total;
    return {mean, std::sqrt(second / total - mean * mean)};
}

// Binary regressions whose slope's posterior has a long right tail, against a grid
// integration under the reported Normal(0, v) priors, seeds 1 to 3: each seed's
// posterior mean within four Monte Carlo errors of the grid's, its standard deviation
// within a fifth of the grid's.
// - Responses that the sign of x separates: no maximum likelihood estimates exist, and
//   the chain starts from the data, as the Bayes Information table says.
// - Six rows with a maximum (slope 4.4, standard error 3.7), whose posterior puts about
//   5% of its mass beyond the proposal's bound around that maximum: a chain that visits
//   that tail all along is at its posterior, not a chain that failed to reach it.
TEST_F(CliBayesTest, ASkewedSlopesPosteriorIsTheGrids)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> rows;
        const char* start;
        double bLow, bHigh;
    };
    std::vector<Case> cases;
    Case separated{"separated", {}, "Data Based (no ML Estimates)", 0.0, 400.0};
    for (int i = 0; i < 20; ++i) {
        const double x = -1.0 + 2.0 * i / 19.0;
        separated.rows.emplace_back(x, x > 0 ? 1 : 0);
    }
    cases.push_back(separated);
    cases.push_back({"six rows", {{-1, 0}, {-0.5, 0}, {0.5, 1}, {1, 1}, {0.1, 0}, {-0.1, 1}}, "ML Estimates", -40.0,
                     200.0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv = "y,x\n";
        for (const auto& [x, y] : c.rows) csv += std::to_string(y) + "," + std::to_string(x) + "\n";
        const std::string data = path(std::string(c.name) + ".csv", csv);
        double gridMean = 0.0, gridSd = 0.0;
        bool gridDone = false;
        for (const char* seed : {"1", "2", "3"}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            const std::string sample = path(std::string(c.name) + "_sample_" + seed + ".csv");
            const json tables = fit({"fit", data, "--formula", "y ~ x", "--dist", "binary", "--bayes", "--seed", seed,
                                     "--threads", "1"},
                                    sample);
            ASSERT_TRUE(tables.is_array()) << last.err;
            EXPECT_EQ(chainStart(tables), c.start);
            const std::vector<double> variances = columnOf(tables, "PriorInfo", "Intercept", "Variance");
            ASSERT_EQ(variances.size(), 1u);
            if (!gridDone) {
                std::tie(gridMean, gridSd) = slopeByGrid(c.rows, variances[0], c.bLow, c.bHigh);
                gridDone = true;
            }
            const std::vector<double> slope = sampleColumns(readCsv(sample), 4, 1)[0];
            const auto [mean, error] = meanAndError(slope);
            double squares = 0.0;
            for (double b : slope) squares += (b - mean) * (b - mean);
            EXPECT_NEAR(mean, gridMean, 4.0 * error) << "grid " << gridMean << ", sd " << gridSd;
            EXPECT_NEAR(std::sqrt(squares / static_cast<double>(slope.size())), gridSd, 0.2 * gridSd);
        }
    }
}

// A chain too short for its posterior summaries: the warning names the parameter of the
// smallest effective sample size in the Effective Sample Sizes table, its component and
// that size, below the floor of 100.
TEST_F(CliBayesTest, ASmallEffectiveSampleSizeIsWarnedAboutByParameter)
{
    const json tables = fit({"fit", std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv", "--formula", "eruptions ~ 1",
                             "--components", "2", "--bayes", "--burn-in", "50", "--iterations", "60", "--seed", "2"},
                            path("short_sample.csv"));
    ASSERT_TRUE(tables.is_array()) << last.err;
    const json* ess = findTable(tables, "ESS");
    ASSERT_NE(ess, nullptr) << last.out;
    const json* smallest = nullptr;
    for (const json& row : (*ess)["rows"])
        if (!smallest || row["ESS"].get<double>() < (*smallest)["ESS"].get<double>()) smallest = &row;
    ASSERT_NE(smallest, nullptr);
    ASSERT_LT((*smallest)["ESS"].get<double>(), 100.0);
    char size[32];
    std::snprintf(size, sizeof size, "%g", (*smallest)["ESS"].get<double>());
    const std::string said = std::string("WARNING: The chain of the 2-component model (ID=1) has an effective sample "
                                         "size of only ") +
                             size + " for the parameter " + (*smallest)["Parameter"].get<std::string>() +
                             " of component " + std::to_string((*smallest)["Component"].get<int>()) + ", below 100";
    EXPECT_NE(last.err.find(said), std::string::npos) << said << "\n" << last.err;
}

// A variance factor whose default prior variances overflow (1e308 times a response
// variance above 1) is refused before the chain, naming the parameter: exit status 2.
TEST_F(CliBayesTest, AVarianceFactorThatMakesAPriorVarianceInfiniteIsRefused)
{
    const std::string data = path("spread.csv", "y\n1\n5\n2\n9\n4\n7\n");
    const std::string model = path("huge_factor.toml", "[bayes]\nvariance_factor = 1e308\n");
    last = runVarnix({"fit", data, "--formula", "y ~ 1", "--components", "2", "--bayes", "--model-file", model,
                      "--quiet"});
    EXPECT_EQ(last.status, 2) << last.err;
    EXPECT_NE(last.err.find("The default prior of Mean has a variance that is not finite"), std::string::npos)
        << last.err;
}

// A range of counts of a Bayesian fit lists every count in the Component Evaluation,
// the counts whose chains meet an overflowing proposal among them.
TEST_F(CliBayesTest, ARangeOfCountsListsEveryCount)
{
    const json tables = fit({"fit", path("one_poisson_range.csv", poissonCsv(onePoissonRegression(300))), "--formula", "y ~ x", "--dist", "poisson", "-k",
                             "1:3", "--bayes", "--seed", "1", "--burn-in", "200", "--iterations", "400", "--threads", "1"},
                            path("one_poisson_range_sample.csv"));
    ASSERT_TRUE(tables.is_array()) << last.err;
    const json* evaluation = findTable(tables, "CompEvaluation");
    ASSERT_NE(evaluation, nullptr) << last.out;
    const json& listed = (*evaluation)["rows"];
    ASSERT_EQ(listed.size(), 3u) << *evaluation;
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["K"], static_cast<int>(i + 1)) << listed[i];
        EXPECT_TRUE(listed[i]["DIC"].is_number()) << listed[i];
    }
    // The chosen count's Metropolis Acceptance table, a row per component, as a single
    // count has it.
    const json* acceptance = findTable(tables, "MetropolisAcceptance");
    ASSERT_NE(acceptance, nullptr) << last.out;
    const std::vector<double> chosen = columnOf(tables, "PostSummaries", "x", "Mean");
    ASSERT_EQ((*acceptance)["rows"].size(), chosen.size());
    for (const json& row : (*acceptance)["rows"]) {
        EXPECT_GE(row["AcceptanceRate"].get<double>(), 0.0);
        EXPECT_LE(row["AcceptanceRate"].get<double>(), 1.0);
    }
}

// The [diagnostics] table chooses the tables: those it turns on are shown, those it
// turns off are not, and the LogPrior column joins the sample when it asks.
TEST_F(CliBayesTest, DiagnosticsTableChoosesTheTablesAndTheLogPriorColumn)
{
    const std::string data = std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv";
    const std::string model = path("diagnostics.toml", R"([[model]]
formula = "eruptions ~ 1"
components = 2
[bayes]
burn_in = 50
iterations = 200
[diagnostics]
summary_table = true
autocorrelations = false
ess = false
mcse = true
geweke = true
log_prior_column = true
)");
    const std::string sample = path("diagnostics_sample.csv");
    const json tables = fit({"fit", data, "--model-file", model}, sample);
    ASSERT_TRUE(tables.is_array()) << last.err;
    for (const char* shown : {"PostSummaries", "MCSE", "Geweke"}) EXPECT_NE(findTable(tables, shown), nullptr) << shown;
    for (const char* hidden : {"AutoCorr", "ESS", "Raftery", "Heidelberger"})
        EXPECT_EQ(findTable(tables, hidden), nullptr) << hidden;
    const CsvFile csv = readCsv(sample);
    ASSERT_GE(csv.header.size(), 4u);
    EXPECT_EQ(csv.header[1], "LogPrior");
    EXPECT_EQ(csv.rows.size(), 200u);
}

// Three normal components with means -3, 0 and 4 (each of the given variance, equal
// shares), 3,000 rows drawn with a fixed seed.
emref::Sample threeNormals(double variance = 1.0)
{
    emref::Mixture truth;
    truth.proportions = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    for (double mean : {-3.0, 0.0, 4.0}) truth.components.push_back({{mean}, variance});
    return emref::simulate(truth, emref::Family::Normal, 3000, 20261217);
}

// By default the chain starts at the maximum of the likelihood: its initial means are
// those plain EM reaches from the truth, and a chain of 300 iterations without burn-in
// stays there, each component's posterior mean within 0.05 of its initial mean (no label
// switch either) and of the true mean. The components' standard deviation of 0.5 keeps
// them apart, so that the maximum of 3,000 rows lies within a sampling error of about
// 0.016 of the true means (components of unit variance at -3 and 0 overlap enough to
// put it 0.07 away at 20,000 rows). From the data's start every component stands at one
// mean, which such a chain leaves only by chance.
TEST_F(CliBayesTest, TheChainStartsAtTheMaximumAndStaysThere)
{
    const emref::Sample sample = threeNormals(0.25);
    const double truth[] = {-3.0, 0.0, 4.0};
    emref::Mixture start;
    start.proportions = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    for (double mean : {-3.0, 0.0, 4.0}) start.components.push_back({{mean}, 0.25});
    const emref::EmFit em = emref::fitMixture(sample, start, emref::EmSettings{});
    ASSERT_TRUE(em.converged);
    std::vector<double> maximum;
    for (const emref::Component& c : em.estimate.components) maximum.push_back(c.beta[0]);
    std::sort(maximum.begin(), maximum.end());

    const std::string data = path("three_normals.csv", emref::csvText(sample));
    const json tables = fit({"fit", data, "--formula", "y ~ 1", "--components", "3", "--bayes", "--burn-in", "0",
                             "--iterations", "300", "--seed", "1"},
                            path("three_normals_sample.csv"));
    ASSERT_TRUE(tables.is_array()) << last.err;
    EXPECT_EQ(chainStart(tables), "ML Estimates");
    const std::vector<double> initial = columnOf(tables, "PriorInfo", "Mean", "Initial");
    const std::vector<double> posterior = columnOf(tables, "PostSummaries", "Mean", "Mean");
    ASSERT_EQ(initial.size(), 3u) << last.out;
    ASSERT_EQ(posterior.size(), 3u) << last.out;
    std::vector<double> sorted = initial;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> sortedPosterior = posterior;
    std::sort(sortedPosterior.begin(), sortedPosterior.end());
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(sorted[k], maximum[k], 1e-3);
        EXPECT_NEAR(posterior[k], initial[k], 0.05);
        EXPECT_NEAR(sortedPosterior[k], truth[k], 0.05);
    }
}

// A user's initial values decide the start: from the data and at the priors' modes
// every mean starts at the response's mean (the default priors' means come from the
// data), and the Bayes Information table names the start. The default priors are the
// same whatever the start: each mean's Normal(ybar, 1000 s^2), s^2 the response's
// variance.
TEST_F(CliBayesTest, TheUsersInitialValuesDecideTheStart)
{
    const emref::Sample sample = threeNormals();
    const double n = static_cast<double>(sample.y.size());
    double mean = 0, squares = 0;
    for (double v : sample.y) mean += v / n;
    for (double v : sample.y) squares += (v - mean) * (v - mean);
    const double variance = squares / n;
    const std::string data = path("three_normals.csv", emref::csvText(sample));
    const struct {
        const char* keyword;  // null: not given
        const char* shown;
    } cases[] = {{nullptr, "ML Estimates"}, {"data", "Data Based"}, {"prior-mode", "Prior Mode"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword ? c.keyword : "default");
        std::string table = "[bayes]\nburn_in = 0\niterations = 20\n";
        if (c.keyword) table += std::string("initial_values = \"") + c.keyword + "\"\n";
        const json tables = fit({"fit", data, "--formula", "y ~ 1", "--components", "3", "--model-file",
                                 path("start.toml", table)},
                                path("start_sample.csv"));
        ASSERT_TRUE(tables.is_array()) << last.err;
        EXPECT_EQ(chainStart(tables), c.shown);
        const std::vector<double> priorMeans = columnOf(tables, "PriorInfo", "Mean", "Mean");
        const std::vector<double> priorVariances = columnOf(tables, "PriorInfo", "Mean", "Variance");
        const std::vector<double> initial = columnOf(tables, "PriorInfo", "Mean", "Initial");
        ASSERT_EQ(initial.size(), 3u) << last.out;
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(priorMeans[k], mean, 1e-9 * (1 + std::fabs(mean)));
            EXPECT_NEAR(priorVariances[k], 1000 * variance, 1e-9 * 1000 * variance);
            if (c.keyword) {
                EXPECT_NEAR(initial[k], mean, 1e-9 * (1 + std::fabs(mean)));
            }
        }
    }
}

// A weight divides an observation's variance (normal), multiplies its log density
// (Poisson) or makes the exponential the gamma of that shape, so the conjugate sampler
// of one component centres each mean on the weighted mean of the responses, sum w y /
// sum w, and the normal's variance on sum w (y - that)^2 / n: the closed forms
// computed here from the data, to within three posterior standard deviations. Weights
// of 0.5, 1 and 2 in turn; with each observation counted once, whatever its weight,
// every mean comes out 7/6 of its value (the weights' mean) and the normal's variance
// too large.
TEST_F(CliBayesTest, WeightsCountInTheConjugateDraws)
{
    const double kWeights[] = {0.5, 1.0, 2.0};
    const int kRows = 3000;
    enum Family { Normal, Poisson, Exponential };
    const struct {
        Family family;
        const char* dist;
        const char* parameter;
    } cases[] = {{Normal, "normal", "Mean"}, {Poisson, "poisson", "Lambda (Mean)"}, {Exponential, "exponential", "Mean"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dist);
        std::mt19937_64 generator(20261217);
        std::normal_distribution<double> standard(0.0, 1.0);
        std::poisson_distribution<int> counts(2.5);
        std::string csv = "y,w\n";
        std::vector<double> y, w;
        for (int i = 0; i < kRows; ++i) {
            const double weight = kWeights[i % 3];
            double value = 0;
            if (c.family == Normal) value = 3.0 + std::sqrt(1.5 / weight) * standard(generator);
            if (c.family == Poisson) value = counts(generator);
            if (c.family == Exponential) value = std::gamma_distribution<double>(weight, 2.0 / weight)(generator);
            y.push_back(value);
            w.push_back(weight);
            csv += std::to_string(value) + "," + std::to_string(weight) + "\n";
        }
        double W = 0, R = 0;
        for (int i = 0; i < kRows; ++i) W += w[i], R += w[i] * y[i];
        const double mean = R / W;
        double squares = 0;
        for (int i = 0; i < kRows; ++i) squares += w[i] * (y[i] - mean) * (y[i] - mean);
        const double variance = squares / kRows;
        // The posterior standard deviation of the mean: sigma^2 / W for the normal, the
        // gamma's mean / W for the Poisson, mean^2 / W for the exponential.
        const double sd = c.family == Normal    ? std::sqrt(variance / W)
                          : c.family == Poisson ? std::sqrt(mean / W)
                                                : mean / std::sqrt(W);

        const std::string data = path("weighted.csv", csv);
        const json tables = fit({"fit", data, "--formula", "y ~ 1", "--components", "1", "--dist", c.dist,
                                 "--weight", "w", "--bayes", "--burn-in", "200", "--iterations", "1000"},
                                path("weighted_sample.csv"));
        ASSERT_TRUE(tables.is_array()) << last.err;
        const std::vector<double> posterior = columnOf(tables, "PostSummaries", c.parameter, "Mean");
        ASSERT_EQ(posterior.size(), 1u) << last.out;
        EXPECT_NEAR(posterior[0], mean, 3 * sd);
        if (c.family == Normal) {
            const std::vector<double> scale = columnOf(tables, "PostSummaries", "Variance", "Mean");
            ASSERT_EQ(scale.size(), 1u) << last.out;
            EXPECT_NEAR(scale[0], variance, 3 * variance * std::sqrt(2.0 / kRows));
        }
    }
}

// Ctrl-C during a long chain stops it: the command says so, names how far the chain
// got (or that it had not reported yet), and writes no sample.
TEST_F(CliBayesTest, InterruptStopsTheChainAndSaysHowFarItGot)
{
    std::string csv = "y\n";
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < 20000; ++i) csv += std::to_string((i % 3 ? 0.0 : 5.0) + normal(random)) + "\n";
    const std::string data = path("long_chain.csv", csv);
    const std::string sample = path("interrupted_sample.csv");
    fs::remove(sample);

    const CommandRun run = commandtest::interruptAfterFirstLine({"fit", data, "--formula", "y ~ 1", "--components",
                                                                 "2", "--bayes", "--iterations", "10000000",
                                                                 "--posterior", sample});
    ASSERT_FALSE(run.out.empty()) << run.err;
    const std::string& messages = run.err;
    EXPECT_EQ(run.status, 1) << messages;
    EXPECT_NE(messages.find("NOTE: the fit was interrupted"), std::string::npos) << messages;
    EXPECT_NE(messages.find("the chain"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("optimization(s) ended"), std::string::npos) << messages;
    EXPECT_FALSE(fs::exists(sample));
}

}  // namespace
