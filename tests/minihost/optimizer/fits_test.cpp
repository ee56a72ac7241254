// The optimizer inside whole fits, through the varnix command: a fit does not change
// when the response is written in units a thousand times smaller or larger (the means
// and scales move with it, the log likelihood shifts by n log 1000), when a covariate is
// (its coefficients move with it), or when every row is written three times, or once
// with frequency 3 (the objective triples). Normal, Poisson and binomial mixtures of two
// and three components, each fit also against the independent EM, and the published
// maxima of two public data sets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/minihost/cli/command_runner.h"
#include "tests/support/independent_em.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using commandtest::column;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;

// What a fit reports: -2 log L, whether it converged, and each parameter's estimates
// with their standard errors, sorted by estimate (the components may come out in any
// order).
struct Fit {
    double m2LogL = NAN;
    bool converged = false;
    std::map<std::string, std::vector<std::pair<double, double>>> estimates;
};

Fit fitFile(const std::string& csv, const std::vector<std::string>& options)
{
    const std::string jsonPath = enginetest::writeCsv("tables", "") + ".json";
    std::vector<std::string> args{"fit", csv, "--json", jsonPath, "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    const commandtest::CommandRun run = runVarnix(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const json tables = json::parse(readFile(jsonPath), nullptr, false);
    fs::remove(jsonPath);
    Fit fit;
    if (!tables.is_array()) return fit;
    if (const json* t = findTable(tables, "FitStatistics"))
        for (const json& row : (*t)["rows"])
            if (row["Descr"].is_string() && row["Descr"].get<std::string>().find("-2 Log Likelihood") == 0)
                fit.m2LogL = row["Value"].get<double>();
    if (const json* t = findTable(tables, "ConvergenceStatus")) fit.converged = column(*t, "Status")[0] == 0;
    if (const json* t = findTable(tables, "ParameterEstimates"))
        for (const json& row : (*t)["rows"])
            fit.estimates[row["Parameter"].get<std::string>()].emplace_back(
                row["Estimate"].get<double>(), row["StdErr"].is_number() ? row["StdErr"].get<double>() : NAN);
    if (const json* t = findTable(tables, "MixingProbs")) {
        const std::vector<double> p = column(*t, "Prob");
        for (double v : p) fit.estimates["Prob"].emplace_back(v, NAN);
    }
    for (auto& [name, values] : fit.estimates) std::sort(values.begin(), values.end());
    return fit;
}

// The fit of a data set given as CSV text, through a file removed afterwards.
Fit fitText(const std::string& text, const std::vector<std::string>& options)
{
    const std::string path = enginetest::writeCsv("mixture.csv", text);
    Fit fit = fitFile(path, options);
    fs::remove(path);
    return fit;
}

// The rows of a CSV text (header kept) each written `times` times, or once with an
// added frequency column of `times`.
std::string repeated(const std::string& text, int times)
{
    std::stringstream in(text), out;
    std::string line;
    std::getline(in, line);
    out << line << "\n";
    while (std::getline(in, line))
        for (int k = 0; k < times; ++k) out << line << "\n";
    return out.str();
}

std::string withFrequency(const std::string& text, int frequency)
{
    std::stringstream in(text), out;
    std::string line;
    std::getline(in, line);
    out << line << ",freq\n";
    while (std::getline(in, line)) out << line << "," << frequency << "\n";
    return out.str();
}

// Column `column` (0: the response) multiplied by `factor`.
std::string columnTimes(const std::string& text, size_t column, double factor)
{
    std::stringstream in(text), out;
    std::string line;
    std::getline(in, line);
    out << line << "\n";
    out.precision(17);
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        for (size_t j = 0; std::getline(fields, field, ','); ++j) {
            if (j > 0) out << ",";
            if (j == column) out << std::stod(field) * factor;
            else out << field;
        }
        out << "\n";
    }
    return out.str();
}

std::string responseTimes(const std::string& text, double factor) { return columnTimes(text, 0, factor); }

// Two fits agree, parameter by parameter, after `factor[name]` (1 when absent) is
// applied to the first one's estimates: within a hundredth of the standard error (the
// precision of the default convergence criteria is about a thousandth), or 1e-4
// relative where there is none (the mixing probabilities).
void expectSameEstimates(const Fit& a, const Fit& b, const std::map<std::string, double>& factor,
                         const std::string& where)
{
    ASSERT_EQ(a.estimates.size(), b.estimates.size()) << where;
    for (const auto& [name, values] : a.estimates) {
        const auto it = b.estimates.find(name);
        ASSERT_NE(it, b.estimates.end()) << where << " " << name;
        ASSERT_EQ(values.size(), it->second.size()) << where << " " << name;
        const double f = factor.count(name) ? factor.at(name) : 1.0;
        for (size_t i = 0; i < values.size(); ++i) {
            const double expected = f * values[i].first, se = std::fabs(f) * values[i].second;
            const double tolerance = std::isfinite(se) ? 0.01 * se : 1e-4 * std::max(1.0, std::fabs(expected));
            EXPECT_NEAR(it->second[i].first, expected, tolerance) << where << " " << name << " " << i;
        }
    }
}

struct Case {
    std::string name;
    std::string text;                     // the data, response first
    std::vector<std::string> options;     // formula, distribution, components
    bool scalable = false;                // a normal response: the x1000 fit applies
    bool covariate = false;               // x1 is a covariate: the x1 x1000 fit applies
    emref::Family family = emref::Family::Normal;
    emref::Mixture truth;                 // the simulation's mixture
    emref::Sample sample;
    // The fit from the command's defaults reaches the maximum that EM reaches from the
    // truth.
    bool reachesEm = false;
};

// Means of magnitude above 1, so that the engine's start-value jitter, which moves a
// value by less than half a unit of its leading decimal place, moves y and 1000 y alike.
Case normalCase(int components)
{
    Case c;
    c.name = "normal K=" + std::to_string(components);
    c.truth = components == 2 ? emref::Mixture{{0.4, 0.6}, {{{-3.0}, 1.0}, {{4.0}, 2.0}}}
                              : emref::Mixture{{0.3, 0.4, 0.3}, {{{-6.0}, 0.5}, {{2.0}, 1.0}, {{9.0}, 1.5}}};
    c.sample = emref::simulate(c.truth, emref::Family::Normal, 150, 11 + components);
    c.text = emref::csvText(c.sample);
    c.options = {"--formula", "y ~ 1", "--components", std::to_string(components)};
    c.scalable = true;
    c.reachesEm = true;
    return c;
}

Case poissonCase(int components)
{
    Case c;
    c.name = "Poisson K=" + std::to_string(components);
    c.family = emref::Family::Poisson;
    c.truth = components == 2 ? emref::Mixture{{0.5, 0.5}, {{{0.5, 0.3}, 1.0}, {{2.5, -0.4}, 1.0}}}
                              : emref::Mixture{{0.3, 0.4, 0.3}, {{{0.0, 0.5}, 1.0}, {{1.8, -0.3}, 1.0}, {{3.2, 0.2}, 1.0}}};
    c.sample = emref::simulate(c.truth, emref::Family::Poisson, 200, 21 + components);
    c.text = emref::csvText(c.sample);
    c.options = {"--formula", "y ~ x1", "--dist", "poisson", "--components", std::to_string(components)};
    c.covariate = true;
    c.reachesEm = true;
    return c;
}

// Events out of 20 trials, components logit^-1(a_k + b_k x).
Case binomialCase(int components)
{
    Case c;
    c.name = "binomial K=" + std::to_string(components);
    c.family = emref::Family::Binomial;
    c.truth = components == 2 ? emref::Mixture{{0.5, 0.5}, {{{-1.5, 0.8}, 1.0}, {{1.2, -0.6}, 1.0}}}
                              : emref::Mixture{{0.4, 0.35, 0.25}, {{{-1.5, 0.8}, 1.0}, {{1.2, -0.6}, 1.0}, {{0.0, 1.5}, 1.0}}};
    c.sample = emref::simulate(c.truth, emref::Family::Binomial, 200, 31 + components);
    c.text = emref::csvText(c.sample);
    c.options = {"--formula", "y ~ x1", "--dist", "binomial", "--trials", "t", "--components", std::to_string(components)};
    c.covariate = true;
    c.reachesEm = true;
    return c;
}

TEST(OptimizerFitTest, AFitIsTheSameInOtherUnitsAndWithItsRowsRepeated)
{
    const Case cases[] = {normalCase(2), normalCase(3), poissonCase(2), poissonCase(3), binomialCase(2), binomialCase(3)};
    for (const Case& c : cases) {
        const Fit base = fitText(c.text, c.options);
        ASSERT_TRUE(base.converged) << c.name;
        if (c.reachesEm) {
            // The EM from the simulation's truth reaches the maximum on data this well
            // separated.
            emref::EmSettings settings;
            settings.family = c.family;
            const emref::EmFit em = emref::fitMixture(c.sample, c.truth, settings);
            ASSERT_TRUE(em.converged) << c.name;
            EXPECT_NEAR(base.m2LogL, -2.0 * em.logLikelihood, 1e-4) << c.name;
        }
        const Fit tripled = fitText(repeated(c.text, 3), c.options);
        EXPECT_TRUE(tripled.converged) << c.name;
        EXPECT_NEAR(tripled.m2LogL, 3.0 * base.m2LogL, 1e-7 * std::fabs(base.m2LogL)) << c.name;
        expectSameEstimates(base, tripled, {}, c.name + " rows x3");

        std::vector<std::string> frequencyOptions = c.options;
        frequencyOptions.insert(frequencyOptions.end(), {"--freq", "freq"});
        const Fit weighted = fitText(withFrequency(c.text, 3), frequencyOptions);
        EXPECT_TRUE(weighted.converged) << c.name;
        EXPECT_NEAR(weighted.m2LogL, 3.0 * base.m2LogL, 1e-7 * std::fabs(base.m2LogL)) << c.name;
        expectSameEstimates(base, weighted, {}, c.name + " frequency 3");

        if (c.covariate) {
            // x1 in units 1000 times smaller: its coefficients are 1000 times smaller, the
            // likelihood the same.
            const Fit scaled = fitText(columnTimes(c.text, 1, 1000.0), c.options);
            EXPECT_TRUE(scaled.converged) << c.name;
            EXPECT_NEAR(scaled.m2LogL, base.m2LogL, 1e-7 * std::fabs(base.m2LogL)) << c.name;
            expectSameEstimates(base, scaled, {{"x1", 1e-3}}, c.name + " x1 x1000");
        }
        if (!c.scalable) continue;
        // y in units 1000 times smaller, and 1000 times larger: each density is divided
        // by the factor, the log likelihood shifted by n log(factor).
        for (const double factor : {1000.0, 0.001}) {
            const std::string where = c.name + " y x" + std::to_string(factor);
            const Fit scaled = fitText(responseTimes(c.text, factor), c.options);
            EXPECT_TRUE(scaled.converged) << where;
            const double rows = static_cast<double>(c.sample.rows());
            EXPECT_NEAR(scaled.m2LogL, base.m2LogL + 2.0 * rows * std::log(factor), 1e-7 * std::fabs(scaled.m2LogL))
                << where;
            expectSameEstimates(base, scaled, {{"Intercept", factor}, {"Variance", factor * factor}}, where);
        }
    }
}

TEST(OptimizerFitTest, ThePublishedMaximaAreReachedFromTheCommandsDefaults)
{
    // The Old Faithful waiting times, two normal components: log L -1034.0018; the galaxy
    // velocities in km/s (the example holds them in 1000 km/s), three components:
    // log L -769.6152.
    const std::string faithful = readFile(std::string(VARNIX_EXAMPLES_DIR) + "/faithful.csv");
    const std::string galaxies = responseTimes(readFile(std::string(VARNIX_EXAMPLES_DIR) + "/galaxies.csv"), 1000.0);
    struct Published {
        std::string text, formula;
        int components;
        double logLikelihood;
    };
    const Published sets[] = {{faithful, "waiting ~ 1", 2, -1034.0018}, {galaxies, "velocity ~ 1", 3, -769.6152}};
    for (const Published& p : sets) {
        const Fit fit = fitText(p.text, {"--formula", p.formula, "--components", std::to_string(p.components)});
        EXPECT_TRUE(fit.converged) << p.formula;
        EXPECT_NEAR(fit.m2LogL, -2.0 * p.logLikelihood, 2e-3) << p.formula;
    }
}

}  // namespace
