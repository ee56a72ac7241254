// `varnix fit --bayes` with the options and priors a user gives: each is honoured or
// refused with exit status 2 and a message that says what applies instead; the Prior
// Distributions table of a range of component counts shows the chain's initial values
// (against their closed forms under the priors' modes); a response in other units gives
// posterior means in those units; a prior from the maximum-likelihood estimates with
// initial values drawn from the priors is built from an ML fit the test runs itself; and
// the quantile columns are named by their quantiles. Small seeded data, short chains.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/written_files_test_base.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;

// Two normal clusters (means 2 and 6, standard deviations 0.5 and 0.8, 40% in the
// first) and a covariate z, drawn with a fixed seed; each value times `scale`.
std::vector<double> clusterValues()
{
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> y;
    for (int i = 0; i < 80; ++i) y.push_back(uniform(random) < 0.4 ? 2.0 + 0.5 * normal(random) : 6.0 + 0.8 * normal(random));
    return y;
}

std::string number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string clusterCsv(double scale)
{
    std::string csv = "y,z\n";
    const std::vector<double> y = clusterValues();
    for (size_t i = 0; i < y.size(); ++i) csv += number(scale * y[i]) + "," + number(0.1 * static_cast<double>(i % 7)) + "\n";
    return csv;
}

class CliBayesOptionsTest : public WrittenFilesTest {
protected:
    std::string data(double scale = 1.0) { return path("clusters_" + number(scale) + ".csv", clusterCsv(scale)); }

    // Runs the command with --json; the tables (null unless it exits with 0).
    json fit(std::vector<std::string> args)
    {
        const std::string jsonPath = path("options_tables.json");
        args.insert(args.end(), {"--json", jsonPath, "--quiet"});
        last = runVarnix(args);
        EXPECT_EQ(last.status, 0) << last.err;
        return last.status == 0 ? json::parse(readFile(jsonPath), nullptr, false) : json();
    }

    CommandRun last;
};

// Every option or prior the chain would not honour: exit 2, before any chain runs, with
// a message that says what is not supported and what applies instead.
TEST_F(CliBayesOptionsTest, OptionsAndPriorsTheChainCannotHonourAreRefused)
{
    const std::string csv = data();
    auto modelFile = [&](const std::string& name, const std::string& bayes) {
        return path(name, "[bayes]\nburn_in = 10\niterations = 20\n" + bayes);
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> said;  // in the messages, in any order
    } cases[] = {
        {"a model of the mixing probabilities",
         {"--formula", "y ~ 1", "--components", "2", "--bayes", "--prob-formula", "~ z"},
         {"~ z", "not supported with a Bayesian fit", "without --bayes"}},
        {"a restriction",
         {"--formula", "y ~ z", "--components", "2", "--bayes", "--restrict", "z[1] = 2"},
         {"z[1] = 2", "not supported with a Bayesian fit", "maximum likelihood"}},
        {"mean priors of a regression",
         {"--formula", "y ~ z", "--components", "2", "--model-file",
          modelFile("regression_means.toml", "[[bayes.mean_priors]]\ndist = \"normal\"\nparameter1 = 0\nparameter2 = 100\n")},
         {"coefficient priors", "[[bayes.coefficient_priors]]"}},
        {"mean priors with the Metropolis sampler",
         {"--formula", "y ~ 1", "--components", "2", "--model-file",
          modelFile("metropolis_means.toml",
                    "sampler = \"metropolis\"\n[[bayes.mean_priors]]\ndist = \"normal\"\nparameter1 = 0\nparameter2 = 100\n")},
         {"Priors for mean parameters are used only", "[[bayes.coefficient_priors]]"}},
        {"a uniform prior for a normal mean",
         {"--formula", "y ~ 1", "--components", "2", "--model-file",
          modelFile("uniform_mean.toml", "[[bayes.mean_priors]]\ndist = \"uniform\"\nparameter1 = 100\nparameter2 = 200\n")},
         {"A Uniform prior is not supported for the means of the Normal distribution. Give them a Normal prior.",
          "dist = \"normal\""}},
        {"a gamma prior for a normal mean",
         {"--formula", "y ~ 1", "--components", "2", "--model-file",
          modelFile("gamma_mean.toml", "[[bayes.mean_priors]]\ndist = \"gamma\"\nparameter1 = 2\nparameter2 = 1\n")},
         {"A Gamma prior is not supported for the means of the Normal distribution."}},
        {"coefficient priors of means sampled on the data scale",
         {"--formula", "y ~ 1", "--components", "2", "--model-file",
          modelFile("density_coefficients.toml",
                    "[[bayes.coefficient_priors]]\ndist = \"normal\"\nparameter1 = 0\nparameter2 = 100\n")},
         {"Priors for regression coefficients are not used", "[[bayes.mean_priors]]"}},
        {"a beta prior for a coefficient",
         {"--formula", "y ~ z", "--components", "2", "--model-file",
          modelFile("beta_coefficient.toml", "[[bayes.coefficient_priors]]\ndist = \"beta\"\nparameter1 = 2\nparameter2 = 2\n")},
         {"A Beta prior is not supported for regression coefficients. Give them a normal prior."}},
        {"a gamma prior for a variance",
         {"--formula", "y ~ 1", "--components", "2", "--model-file",
          modelFile("gamma_scale.toml", "[[bayes.scale_priors]]\ndist = \"gamma\"\nparameter1 = 2\nparameter2 = 1\n")},
         {"A Gamma prior is not supported for scale parameters. Give them an inverse gamma prior.",
          "dist = \"inverse-gamma\""}},
        {"a kept sample beyond memory",
         {"--formula", "y ~ 1", "--components", "2", "--bayes", "--iterations", "2000000000"},
         {"would not fit in memory", "2000000000 kept iterations of", "--thin "}},
        {"a thinned sample beyond memory",
         {"--formula", "y ~ 1", "--components", "2", "--bayes", "--iterations", "2000000000", "--thin", "3"},
         {"would not fit in memory", "666666667 kept iterations of", "--thin "}},
        {"a thinning beyond the iterations",
         {"--formula", "y ~ 1", "--components", "2", "--bayes", "--iterations", "100", "--thin", "5000"},
         {"the thinning 5000 (--thin, [bayes] thin) is larger than the 100 iterations"}},
        {"a model file's thinning beyond the command line's iterations",
         {"--formula", "y ~ 1", "--components", "2", "--iterations", "10", "--model-file",
          modelFile("thin.toml", "thin = 11\n")},
         {"the thinning 11 (--thin, [bayes] thin) is larger than the 10 iterations"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"fit", csv};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--quiet");
        const CommandRun run = runVarnix(args);
        EXPECT_EQ(run.status, 2) << run.err;
        for (const std::string& text : c.said) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        // Refused before sampling: no posterior table.
        EXPECT_EQ(run.out.find("Posterior Summary Statistics"), std::string::npos);
    }
}

// Priors given where the chain takes them are used as given: a normal mean's prior on
// the conjugate path and a coefficient's on the general path.
TEST_F(CliBayesOptionsTest, GivenPriorsAreShownAsGiven)
{
    const std::string csv = data();
    const struct {
        const char* what;
        std::string formula, bayes, parameter;
    } cases[] = {
        {"a mean", "y ~ 1", "[[bayes.mean_priors]]\ndist = \"normal\"\ncount = 2\nparameter1 = 3\nparameter2 = 50\n", "Mean"},
        {"a coefficient", "y ~ z",
         "sampler = \"metropolis\"\n[[bayes.coefficient_priors]]\ndist = \"normal\"\ncount = 2\nparameter1 = 3\n"
         "parameter2 = 50\n",
         "Intercept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string model = path("given.toml", "[bayes]\nburn_in = 10\niterations = 20\n" + c.bayes);
        const json tables = fit({"fit", csv, "--formula", c.formula, "--model-file", model});
        const json* prior = findTable(tables, "PriorInfo");
        ASSERT_NE(prior, nullptr) << last.err;
        int shown = 0;
        for (const json& row : (*prior)["rows"]) {
            if (row["Parameter"] != c.parameter || row["Component"] != 1.0) continue;
            EXPECT_EQ(row["Mean"].get<double>(), 3.0) << row;
            EXPECT_EQ(row["Variance"].get<double>(), 50.0) << row;
            ++shown;
        }
        EXPECT_EQ(shown, 1);
    }
}

// Over a range of component counts the table comes after the chains: its Initial Value
// column holds the chosen fit's initial values, here the modes of its default priors
// computed from the data: a mean's Normal(ybar, 1000 s^2) has the mode ybar, a
// variance's inverse gamma (1.28, 0.36 s^2) the mode 0.36 s^2 / 2.28, and the mixing
// probabilities' Dirichlet(1, ..., 1) the mode 1/K.
TEST_F(CliBayesOptionsTest, TheRangesPriorTableShowsTheChosenFitsInitialValues)
{
    const std::vector<double> y = clusterValues();
    double sum = 0, squares = 0;
    for (double v : y) sum += v;
    const double n = static_cast<double>(y.size()), mean = sum / n;
    for (double v : y) squares += (v - mean) * (v - mean);
    const double variance = squares / n;

    const std::string model = path("range.toml", "[bayes]\nburn_in = 50\niterations = 100\ninitial_values = \"prior-mode\"\n");
    const json tables = fit({"fit", data(), "--formula", "y ~ 1", "--components", "1:3", "--model-file", model});
    const json* prior = findTable(tables, "PriorInfo");
    ASSERT_NE(prior, nullptr) << last.err;
    const json& rows = (*prior)["rows"];
    double components = 0;
    for (const json& row : rows) components = std::max(components, row["Component"].get<double>());
    ASSERT_GE(components, 1.0);
    int checked = 0;
    for (const json& row : rows) {
        SCOPED_TRACE(row.dump());
        const double initial = row["Initial"].get<double>();
        if (row["Parameter"] == "Mean") EXPECT_NEAR(initial, mean, 1e-9 * std::fabs(mean));
        else if (row["Parameter"] == "Variance") EXPECT_NEAR(initial, 0.36 * variance / 2.28, 1e-9 * variance);
        else EXPECT_NEAR(initial, 1.0 / components, 1e-9);
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(rows.size()));
    EXPECT_GT(checked, 0);
}

// The same chain on the response in units a thousand times smaller: the posterior means
// are a thousand times larger, the variances a million, the probabilities the same,
// within a few tenths of a posterior standard deviation; for the means sampled on the
// data scale (y ~ 1) and for the coefficients of a regression (y ~ z). The chains start
// from the data, whose start has no component order of its own to lose in other units.
TEST_F(CliBayesOptionsTest, TheDefaultPriorsFollowTheResponsesUnits)
{
    const std::string start = path("data_start.toml", "[bayes]\ninitial_values = \"data\"\n");
    for (const char* formula : {"y ~ 1", "y ~ z"}) {
        SCOPED_TRACE(formula);
        std::vector<json> summaries;
        for (double scale : {1.0, 1000.0}) {
            const json tables = fit({"fit", data(scale), "--formula", formula, "--components", "2", "--bayes",
                                     "--model-file", start, "--burn-in", "100", "--iterations", "300", "--seed", "5"});
            const json* s = findTable(tables, "PostSummaries");
            ASSERT_NE(s, nullptr) << last.err;
            summaries.push_back((*s)["rows"]);
        }
        ASSERT_EQ(summaries[0].size(), summaries[1].size());
        ASSERT_EQ(summaries[0].size(), std::string(formula) == "y ~ 1" ? 5u : 7u);
        for (size_t i = 0; i < summaries[0].size(); ++i) {
            const json& small = summaries[0][i];
            const json& large = summaries[1][i];
            SCOPED_TRACE(small.dump());
            const std::string parameter = small["Parameter"];
            const double factor = parameter == "Variance" ? 1e6 : parameter == "Probability" ? 1.0 : 1000.0;
            EXPECT_NEAR(large["Mean"].get<double>() / factor, small["Mean"].get<double>(),
                        0.3 * small["StdDev"].get<double>());
            EXPECT_NEAR(large["StdDev"].get<double>() / factor, small["StdDev"].get<double>(),
                        0.3 * small["StdDev"].get<double>());
        }
    }
}

// A prior from the maximum-likelihood estimates with initial values drawn from the
// priors: the estimates come from the computed start, so the priors' means are the
// maximum-likelihood fit the test runs itself (components matched by their order) and
// their variances its squared standard errors; no ridge is needed.
TEST_F(CliBayesOptionsTest, AnEstimatesPriorWithPriorDrawsIsTheMaximumLikelihoodFit)
{
    const std::string csv = data();
    const json ml = fit({"fit", csv, "--formula", "y ~ 1", "--components", "2"});
    const json* estimates = findTable(ml, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr) << last.err;
    std::vector<std::pair<double, double>> fitted;  // estimate, standard error
    for (const json& row : (*estimates)["rows"])
        if (row["Parameter"] == "Intercept") fitted.emplace_back(row["Estimate"].get<double>(), row["StdErr"].get<double>());
    ASSERT_EQ(fitted.size(), 2u);
    std::sort(fitted.begin(), fitted.end());

    const std::string model = path("ml_prior.toml", "[bayes]\nburn_in = 20\niterations = 40\nsampler = \"metropolis\"\n"
                                                     "initial_values = \"prior-draw\"\nml_prior_factor = 1\n");
    for (const char* seed : {"1", "3"}) {
        SCOPED_TRACE(seed);
        const json tables = fit({"fit", csv, "--formula", "y ~ 1", "--components", "2", "--model-file", model, "--seed", seed});
        EXPECT_EQ(last.err.find("ridging"), std::string::npos) << last.err;
        const json* prior = findTable(tables, "PriorInfo");
        ASSERT_NE(prior, nullptr) << last.err;
        std::vector<std::pair<double, double>> means;  // prior mean, prior variance
        for (const json& row : (*prior)["rows"])
            if (row["Parameter"] == "Intercept") means.emplace_back(row["Mean"].get<double>(), row["Variance"].get<double>());
        ASSERT_EQ(means.size(), 2u);
        std::sort(means.begin(), means.end());
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(means[k].first, fitted[k].first, 0.05 * fitted[k].second);
            EXPECT_NEAR(means[k].second, fitted[k].second * fitted[k].second, 0.05 * fitted[k].second * fitted[k].second);
        }
    }
}

// The posterior summaries' quantile columns are named by their quantiles, in the JSON
// and in the CSV file's header, each once.
TEST_F(CliBayesOptionsTest, QuantileColumnsAreNamedByTheirQuantiles)
{
    const struct {
        std::string diagnostics;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"Q(0.25)", "Median", "Q(0.75)"}},
        {"[diagnostics]\nsummary_values = [0.975, 0.5, 0.025]\n", {"Q(0.025)", "Median", "Q(0.975)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostics);
        const std::string model = path("quantiles.toml", "[bayes]\nburn_in = 10\niterations = 40\n" + c.diagnostics);
        const std::string folder = path("quantile_tables");
        fs::remove_all(folder);
        const json tables = fit({"fit", data(), "--formula", "y ~ 1", "--components", "2", "--model-file", model,
                                 "--tables-dir", folder});
        const json* s = findTable(tables, "PostSummaries");
        ASSERT_NE(s, nullptr) << last.err;
        const std::vector<std::string> columns = (*s)["columns"];
        ASSERT_GE(columns.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(columns.end() - 3, columns.end()), c.names);
        EXPECT_FALSE(s->contains("labels"));  // no name repeats
        std::istringstream csv(readFile(folder + "/PostSummaries.csv"));
        std::string header;
        std::getline(csv, header);
        std::string expected;
        for (const std::string& name : c.names) expected += "," + name;
        EXPECT_EQ(header.substr(header.size() - expected.size()), expected) << header;
        for (const std::string& name : c.names) EXPECT_NE(last.out.find(name), std::string::npos) << name;
    }
}

}  // namespace
