// The command's default search on the example data sets: at default options (no
// technique, no random starts, no seed named) each fit reaches the best maximum that EM
// finds from many starts; a fit of a range of component counts never has K + 1
// components end below K; and a chosen fit left with a component of negligible
// probability says so and names the remedy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/minihost/cli/command_runner.h"

namespace {

using commandtest::column;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

std::string example(const std::string& file)
{
    return std::string(VARNIX_EXAMPLES_DIR) + "/" + file;
}

// The JSON tables of one run of `varnix fit` on `csv` with `options`; null on failure.
json fitTables(const std::string& csv, const std::vector<std::string>& options, std::string* err = nullptr)
{
    const std::string jsonPath = enginetest::writeCsv("search_tables", "") + ".json";
    std::vector<std::string> args{"fit", csv, "--json", jsonPath, "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    const commandtest::CommandRun run = runVarnix(args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (err) *err = run.err;
    json tables = json::parse(readFile(jsonPath), nullptr, false);
    std::filesystem::remove(jsonPath);
    return tables;
}

double logLikelihood(const json& tables)
{
    const json* t = findTable(tables, "FitStatistics");
    if (!t) return NAN;
    for (const json& row : (*t)["rows"])
        if (row["Descr"] == "-2 Log Likelihood") return -0.5 * row["Value"].get<double>();
    return NAN;
}

// The best log-likelihoods of EM from many starts (independent of this program): the
// faithful geyser, the tone perception and fabric fault data as published, and the
// galaxy velocities of examples/ in units of 1000 km/s, whose maximum is that in km/s
// plus 82 log 1000 (the density of a velocity in km/s is the one in 1000 km/s over 1000).
struct DataSetCase {
    const char* name;
    const char* file;
    const char* formula;
    const char* dist;
    const char* components;
    double maximum;
};

const double kLog1000 = std::log(1000.0);

const DataSetCase kDataSets[] = {
    {"FaithfulWaiting", "faithful.csv", "waiting ~ 1", "normal", "2", -1034.0018},
    {"FaithfulEruptions", "faithful.csv", "eruptions ~ 1", "normal", "2", -276.3600},
    {"FaithfulRegression", "faithful.csv", "waiting ~ eruptions", "normal", "2", -864.2996},
    {"Tone", "tonedata.csv", "tuned ~ stretchratio", "normal", "2", 141.1984},
    {"FabricFaults", "fabricfault.csv", "Faults ~ log(Length)", "poisson", "2", -84.8882},
    {"GalaxiesThree", "galaxies.csv", "velocity ~ 1", "normal", "3", -769.6152 + 82.0 * kLog1000},
    // Its best maximum has a narrow component on six velocities within 55 km/s, whose
    // basin few perturbed sets reach: the quantile starts do.
    {"GalaxiesFour", "galaxies.csv", "velocity ~ 1", "normal", "4", -763.2874 + 82.0 * kLog1000},
};

class DefaultSearchTest : public ::testing::TestWithParam<DataSetCase> {};

TEST_P(DefaultSearchTest, ReachesTheBestMaximum)
{
    const DataSetCase& c = GetParam();
    std::string err;
    const json tables = fitTables(example(c.file),
                                  {"--formula", c.formula, "--dist", c.dist, "--components", c.components}, &err);
    EXPECT_NEAR(logLikelihood(tables), c.maximum, 1e-3);
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(ExampleData, DefaultSearchTest, ::testing::ValuesIn(kDataSets),
                         [](const auto& info) { return std::string(info.param.name); });

// A range of component counts: the -2 log likelihood of the component evaluation never
// rises from K to K + 1, beyond the rounding of its sum over the rows (the galaxies' six
// components once ended 4e-4 above five).
TEST(DefaultSearchRangeTest, MoreComponentsNeverEndLower)
{
    const struct {
        const char* file;
        const char* formula;
        const char* components;
    } cases[] = {
        {"galaxies.csv", "velocity ~ 1", "1:6"},
        {"faithful.csv", "waiting ~ 1", "1:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const json tables = fitTables(example(c.file), {"--formula", c.formula, "--components", c.components});
        const json* evaluation = findTable(tables, "CompEvaluation");
        ASSERT_NE(evaluation, nullptr);
        const std::vector<double> k = column(*evaluation, "K");
        const std::vector<double> m2LogL = column(*evaluation, "M2LogL");
        ASSERT_GE(m2LogL.size(), 3u);
        for (size_t i = 1; i < m2LogL.size(); ++i) {
            ASSERT_EQ(k[i], k[i - 1] + 1);
            EXPECT_LE(m2LogL[i], m2LogL[i - 1] + 1e-9 * std::fabs(m2LogL[i - 1])) << "K = " << k[i];
        }
    }
}

// Thirty counts on a Poisson regression and one count of 60 far above them. Two Poisson
// regressions from the computed start alone, by the quasi-Newton technique, end at a
// local maximum where one component holds little more than the outlier: its
// probability leaves less than one observation for each of its two parameters, the
// warning names that component and the command names the remedy.
TEST(DefaultSearchWarningTest, NegligibleComponentIsNamedWithItsRemedy)
{
    const std::string counts[] = {"2,0.0000",  "2,0.0345", "0,0.0690", "2,0.1034", "5,0.1379", "5,0.1724", "3,0.2069",
                                  "8,0.2414",  "3,0.2759", "4,0.3103", "4,0.3448", "10,0.3793", "4,0.4138", "3,0.4483",
                                  "3,0.4828",  "4,0.5172", "7,0.5517", "2,0.5862", "3,0.6207", "8,0.6552", "7,0.6897",
                                  "3,0.7241",  "2,0.7586", "5,0.7931", "3,0.8276", "5,0.8621", "5,0.8966", "5,0.9310",
                                  "5,0.9655",  "6,1.0000", "60,0.5000"};
    std::string text = "y,x\n";
    for (const std::string& row : counts) text += row + "\n";
    const std::string csv = enginetest::writeCsv("outlier.csv", text);
    const std::string modelFile = enginetest::writeCsv("no_random_starts", "") + ".toml";
    {
        std::ofstream out(modelFile);
        out << "[random_starts]\nenabled = false\n";
    }
    const std::vector<std::string> model = {"--formula", "y ~ x", "--dist", "poisson", "--components", "2"};
    std::vector<std::string> computedStart = model;
    computedStart.insert(computedStart.end(), {"--technique", "quanew", "--model-file", modelFile});
    std::string err;
    const json local = fitTables(csv, computedStart, &err);
    std::filesystem::remove(modelFile);
    EXPECT_NE(err.find("of the 2-component model has the mixing probability"), std::string::npos) << err;
    EXPECT_NE(err.find("HINT:"), std::string::npos) << err;
    EXPECT_NE(err.find("--random-starts"), std::string::npos) << err;

    // The search of the default options reaches a higher maximum, and says nothing of
    // the kind.
    std::string quiet;
    const json best = fitTables(csv, model, &quiet);
    std::filesystem::remove(csv);
    EXPECT_GT(logLikelihood(best), logLikelihood(local) + 1.0);
    EXPECT_EQ(quiet.find("WARNING"), std::string::npos) << quiet;
}

// The waiting times are whole minutes, many of them tied: a component on one tied value
// whose variance falls to its lower bound has a likelihood without limit (three
// components end at log L -926.8 so, a variance of 1e-8 on the 83-minute waits). The
// search ranks such an end below every end without one: no variance of the chosen fit
// sits at the bound, and its likelihood is an ordinary maximum's (below -1000).
TEST(DefaultSearchSpikeTest, AComponentOnTiedValuesIsNotChosen)
{
    const json tables = fitTables(example("faithful.csv"), {"--formula", "waiting ~ 1", "--components", "3"});
    EXPECT_LT(logLikelihood(tables), -1000.0);
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    int variances = 0;
    for (const json& row : (*estimates)["rows"]) {
        if (row["Parameter"] != "Variance") continue;
        ++variances;
        EXPECT_GT(row["Estimate"].get<double>(), 1.0);
    }
    EXPECT_EQ(variances, 3);
}

}  // namespace
