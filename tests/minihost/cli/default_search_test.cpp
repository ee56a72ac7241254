// The command's default search on the example data sets: at default options (no
// technique, no random starts, no seed named) each fit reaches the best maximum that EM
// finds from many starts, and a Bayesian chain starts there; a fit of a range of
// component counts never has K + 1
// components end below K; and a chosen fit left with a component of negligible
// probability says so and names the remedy.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/minihost/cli/command_runner.h"

namespace {

using commandtest::column;
using commandtest::example;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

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
    // Three components: a narrow one of 43 rows (variance 0.0076) beside two; the drawn
    // starts end at -267.8924, whose BIC chose four components in a range.
    {"FaithfulEruptionsThree", "faithful.csv", "eruptions ~ 1", "normal", "3", -263.91875},
    // Its best maximum has a component of 16 rows close to one line (variance 0.345), whose
    // basin EM from drawn starts seldom reaches (-864.2996 from 300 of them); EM started
    // beside it (0.9 and 0.1, lines 32 + 11 x and 47 + 5.8 x, variances 30 and 1) ends there.
    {"FaithfulRegression", "faithful.csv", "waiting ~ eruptions", "normal", "2", -862.8561},
    // A narrow component of 58 answers on one line (variance 2.05e-5) beside a broad one.
    {"Tone", "tonedata.csv", "tuned ~ stretchratio", "normal", "2", 145.4168},
    {"FabricFaults", "fabricfault.csv", "Faults ~ log(Length)", "poisson", "2", -84.8882},
    // Two components: one of seven velocities in the upper tail (-220.2433 beside it).
    {"GalaxiesTwo", "galaxies.csv", "velocity ~ 1", "normal", "2", -220.05795},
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

// The column `name` of a CSV file with a header line.
std::vector<double> csvColumn(const std::string& path, const std::string& name)
{
    std::istringstream in(readFile(path));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) header.push_back(f);
    const size_t at = static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    std::vector<double> values;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string f;
        for (size_t i = 0; i <= at && std::getline(row, f, ','); ++i) {}
        values.push_back(std::stod(f));
    }
    return values;
}

// The log-likelihood of a normal mixture at a chain's initial values, as the Prior
// Distributions table shows them: each component's mean and variance, and the mixing
// probabilities of all components but the last.
double initialLogLikelihood(const json& tables, const std::vector<double>& y)
{
    const json* prior = findTable(tables, "PriorInfo");
    if (!prior) return NAN;
    std::vector<double> means, variances, probabilities;
    for (const json& row : (*prior)["rows"]) {
        const double v = row["Initial"].get<double>();
        if (row["Parameter"] == "Mean") means.push_back(v);
        else if (row["Parameter"] == "Variance") variances.push_back(v);
        else probabilities.push_back(v);
    }
    double last = 1.0;
    for (double p : probabilities) last -= p;
    probabilities.push_back(last);
    if (means.size() != variances.size() || means.size() != probabilities.size()) return NAN;
    double total = 0.0;
    for (double v : y) {
        double density = 0.0;
        for (size_t k = 0; k < means.size(); ++k)
            density += probabilities[k] * std::exp(-0.5 * (v - means[k]) * (v - means[k]) / variances[k]) /
                       std::sqrt(2.0 * std::acos(-1.0) * variances[k]);
        total += std::log(density);
    }
    return total;
}

// A Bayesian chain starts from the maximum the default search reaches: for the normal
// mixtures of intercepts above, the log-likelihood of its initial values, computed here
// from the data, is EM's best. (The galaxies' four components, optimized once from the
// computed start, end near -206.5, ten below it.)
TEST(DefaultSearchChainTest, ABayesianChainStartsAtTheBestMaximum)
{
    for (const DataSetCase& c : kDataSets) {
        const std::string formula = c.formula;
        if (std::string(c.dist) != "normal" || formula.find("~ 1") == std::string::npos) continue;
        SCOPED_TRACE(c.name);
        const json tables = fitTables(example(c.file), {"--formula", formula, "--components", c.components, "--bayes",
                                                        "--burn-in", "0", "--iterations", "1"});
        const std::vector<double> y = csvColumn(example(c.file), formula.substr(0, formula.find(' ')));
        EXPECT_NEAR(initialLogLikelihood(tables, y), c.maximum, 1e-3);
    }
}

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

// A single count ends at least as high as the count of one component fewer alone: its
// fits of fewer components are made as those counts alone make them, and it starts from
// the last of them split. The faithful waiting times' six components alone once ended at
// -2 log L 2054.846, above five's 2050.912. EM from 300 drawn starts (every component with
// at least 3 expected rows and a variance above 0.05, away from the whole minutes' ties)
// reaches 2050.9122 for five and 2049.9564 for six; six end higher still, at 2049.9173
// (components of 7 to 166 expected rows, variances 0.38 to 29), where EM started from the
// command's end stays.
TEST(DefaultSearchCountTest, ASingleCountNeverEndsBelowOneFewer)
{
    const auto alone = [](const char* components) {
        return -2.0 * logLikelihood(fitTables(example("faithful.csv"),
                                              {"--formula", "waiting ~ 1", "--components", components}));
    };
    const double five = alone("5");
    const double six = alone("6");
    EXPECT_NEAR(five, 2050.9122, 1e-3);
    EXPECT_NEAR(six, 2049.9173, 1e-3);
    EXPECT_LE(six, five + 1e-9 * five);
}

// The fabric faults' three Poisson regressions with every row written three times, with
// a frequency of 3, and once: the search ends at the same maximum, three times the file's
// -2 log L 167.418 that a range of counts reaches (the rows written three times once ended
// at 506.196: the row count changed the search's path).
TEST(DefaultSearchCountTest, RowsWrittenThreeTimesEndAsTheFileOnce)
{
    std::istringstream in(readFile(example("fabricfault.csv")));
    std::string header, line, thrice, weighted;
    std::getline(in, header);
    thrice = header + "\n";
    weighted = header + ",f\n";
    while (std::getline(in, line)) {
        thrice += line + "\n" + line + "\n" + line + "\n";
        weighted += line + ",3\n";
    }
    const std::string thricePath = enginetest::writeCsv("fabric_thrice.csv", thrice);
    const std::string weightedPath = enginetest::writeCsv("fabric_frequency.csv", weighted);
    const std::vector<std::string> model = {"--formula", "Faults ~ log(Length)", "--dist", "poisson", "--components",
                                            "3"};
    std::vector<std::string> frequency = model;
    frequency.insert(frequency.end(), {"--freq", "f"});
    const double once = -2.0 * logLikelihood(fitTables(example("fabricfault.csv"), model));
    EXPECT_NEAR(once, 167.418, 1e-3);
    EXPECT_NEAR(-2.0 * logLikelihood(fitTables(thricePath, model)), 3.0 * once, 1e-6 * once);
    EXPECT_NEAR(-2.0 * logLikelihood(fitTables(weightedPath, frequency)), 3.0 * once, 1e-6 * once);
    std::filesystem::remove(thricePath);
    std::filesystem::remove(weightedPath);
}

// The random-start tables name the reported fit's set: the last stage of the set that
// "Second Stage Best Starting Set ID" names ends, marked, at the fit's objective. The
// sets the search optimizes beyond the random starts are listed after theirs: the
// galaxies' four components end best from a quantile start (the random starts' best
// second-stage set ends 4.8 lower in -2 log L), their six from the broad component's
// start, kept over ends with a negligible component.
TEST(DefaultSearchTablesTest, TheBestSetNamedIsTheReportedFit)
{
    const struct {
        const char* file;
        const char* formula;
        const char* components;
    } cases[] = {
        {"galaxies.csv", "velocity ~ 1", "6"},
        {"galaxies.csv", "velocity ~ 1", "4"},
        {"faithful.csv", "waiting ~ eruptions", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.components);
        const json tables = fitTables(example(c.file), {"--formula", c.formula, "--components", c.components});
        const json* info = findTable(tables, "RandomStartInfo");
        const json* sets = findTable(tables, "RandomStartConvergence");
        ASSERT_NE(info, nullptr);
        ASSERT_NE(sets, nullptr);
        double named = 0;
        for (const json& row : (*info)["rows"])
            if (row["Descr"] == "Second Stage Best Starting Set ID") named = row["Value"].get<double>();
        const json* last = nullptr;
        for (const json& row : (*sets)["rows"])
            if (row["SetID"].get<double>() == named && (!last || row["Stage"].get<double>() > (*last)["Stage"].get<double>()))
                last = &row;
        ASSERT_NE(last, nullptr) << named;
        EXPECT_EQ((*last)["TopSet"].get<double>(), 1.0);
        const double objective = (*last)["Objective"].get<double>();
        EXPECT_NEAR(objective, -logLikelihood(tables), 1e-9 * std::fabs(objective));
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


// Two beta regressions (logit link, precision phi) of 200 rows drawn apart: component 1
// with logit mean -1 + 0.5 x, component 2 with 1 + 0.5 x, phi 5 each, half the rows each,
// x uniform on (-1, 1); every draw made here from a seeded 64-bit Mersenne Twister.
std::string betaMixtureRows()
{
    std::mt19937_64 g(4);
    const auto uniform = [&g] { return ((g() >> 11) + 0.5) * 0x1.0p-53; };
    // Box-Muller from two uniforms, drawn in this order.
    const auto normal = [&] {
        const double u1 = uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    };
    // Marsaglia and Tsang's gamma variate of shape a (a below 1 boosted by a uniform power).
    const std::function<double(double)> gamma = [&](double a) -> double {
        if (a < 1.0) {
            const double boosted = gamma(a + 1.0);
            return boosted * std::pow(uniform(), 1.0 / a);
        }
        const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
        for (;;) {
            const double z = normal();
            double v = 1.0 + c * z;
            if (v <= 0.0) continue;
            v = v * v * v;
            if (std::log(uniform()) < 0.5 * z * z + d - d * v + d * std::log(v)) return d * v;
        }
    };
    std::string text = "x,prop\n";
    for (int i = 0; i < 200; ++i) {
        const double x = 2.0 * uniform() - 1.0;
        const bool first = uniform() < 0.5;
        const double mu = 1.0 / (1.0 + std::exp(-((first ? -1.0 : 1.0) + 0.5 * x)));
        const double a = gamma(5.0 * mu), b = gamma(5.0 * (1.0 - mu));
        const double y = std::clamp(a / (a + b), 1e-6, 1.0 - 1e-6);
        char row[64];
        std::snprintf(row, sizeof row, "%.6f,%.6f\n", x, y);
        text += row;
    }
    return text;
}

// The log-likelihood of two beta regressions at t = (b10, b11, log phi1, b20, b21,
// log phi2, logit p) on the rows (x, y), written here from the beta density.
double betaMixtureLogLikelihood(const std::vector<std::pair<double, double>>& rows, const std::vector<double>& t)
{
    const auto logDensity = [](double b0, double b1, double phi, double x, double y) {
        const double mu = 1.0 / (1.0 + std::exp(-(b0 + b1 * x)));
        const double a = mu * phi, b = (1.0 - mu) * phi;
        return std::lgamma(phi) - std::lgamma(a) - std::lgamma(b) + (a - 1.0) * std::log(y) + (b - 1.0) * std::log1p(-y);
    };
    const double p = 1.0 / (1.0 + std::exp(-t[6]));
    double sum = 0.0;
    for (const auto& [x, y] : rows) {
        const double l1 = logDensity(t[0], t[1], std::exp(t[2]), x, y);
        const double l2 = logDensity(t[3], t[4], std::exp(t[5]), x, y);
        const double m = std::max(l1, l2);
        sum += m + std::log(p * std::exp(l1 - m) + (1.0 - p) * std::exp(l2 - m));
    }
    return sum;
}

// The Nelder-Mead simplex on f from x (steps of 0.5 on every coordinate), restarted
// until a restart gains nothing: a test-side optimizer that shares nothing with the
// engine's. The best value; x becomes its point.
double simplexMinimum(const std::function<double(const std::vector<double>&)>& f, std::vector<double>& x)
{
    const size_t n = x.size();
    double best = f(x);
    for (int restart = 0; restart < 10; ++restart) {
        std::vector<std::vector<double>> s(n + 1, x);
        std::vector<double> v(n + 1);
        for (size_t i = 0; i < n; ++i) s[i + 1][i] += 0.5;
        for (size_t i = 0; i <= n; ++i) v[i] = f(s[i]);
        for (int iteration = 0; iteration < 5000; ++iteration) {
            std::vector<size_t> o(n + 1);
            for (size_t i = 0; i <= n; ++i) o[i] = i;
            std::sort(o.begin(), o.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
            if (v[o[n]] - v[o[0]] < 1e-12) break;
            std::vector<double> c(n, 0.0);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) c[j] += s[o[i]][j] / static_cast<double>(n);
            const auto along = [&](double a) {
                std::vector<double> r(n);
                for (size_t j = 0; j < n; ++j) r[j] = c[j] + a * (s[o[n]][j] - c[j]);
                return r;
            };
            const std::vector<double> reflected = along(-1.0);
            const double fr = f(reflected);
            if (fr < v[o[0]]) {
                const std::vector<double> expanded = along(-2.0);
                const double fe = f(expanded);
                s[o[n]] = fe < fr ? expanded : reflected;
                v[o[n]] = std::min(fe, fr);
            } else if (fr < v[o[n - 1]]) {
                s[o[n]] = reflected;
                v[o[n]] = fr;
            } else {
                const std::vector<double> contracted = along(fr < v[o[n]] ? -0.5 : 0.5);
                const double fc = f(contracted);
                if (fc < std::min(fr, v[o[n]])) {
                    s[o[n]] = contracted;
                    v[o[n]] = fc;
                } else {
                    for (size_t i = 1; i <= n; ++i) {
                        for (size_t j = 0; j < n; ++j) s[o[i]][j] = s[o[0]][j] + 0.5 * (s[o[i]][j] - s[o[0]][j]);
                        v[o[i]] = f(s[o[i]]);
                    }
                }
            }
        }
        const size_t b = static_cast<size_t>(std::min_element(v.begin(), v.end()) - v.begin());
        const bool gained = v[b] < best - 1e-10;
        if (v[b] < best) {
            best = v[b];
            x = s[b];
        }
        if (!gained) break;
    }
    return best;
}

// Two beta regressions whose every start of the search (the computed start, where the
// components are equal, and nine drawn about it) ended where the two components are one:
// the fit of one component (log L 3.8416), a ridge along the mixing probability between
// them and a local maximum along their difference. The search leaves it along the
// direction that splits them and ends at the distinct maximum that a test-side simplex
// reaches from the simulated values, two components near them; the simplex started from
// the command's end finds nothing higher.
TEST(DefaultSearchEqualComponentsTest, TwoBetaRegressionsEndApart)
{
    const std::string text = betaMixtureRows();
    std::vector<std::pair<double, double>> rows;
    {
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            const size_t comma = line.find(',');
            rows.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
        }
    }
    const std::string csv = enginetest::writeCsv("beta_mixture.csv", text);
    const std::vector<std::string> model = {"--formula", "prop ~ x", "--dist", "beta"};
    std::vector<std::string> one = model, two = model;
    one.insert(one.end(), {"--components", "1"});
    two.insert(two.end(), {"--components", "2"});
    const double merged = logLikelihood(fitTables(csv, one));
    const json tables = fitTables(csv, two);
    std::filesystem::remove(csv);
    const double reached = logLikelihood(tables);

    const auto objective = [&rows](const std::vector<double>& t) { return -betaMixtureLogLikelihood(rows, t); };
    std::vector<double> truth = {-1.0, 0.5, std::log(5.0), 1.0, 0.5, std::log(5.0), 0.0};
    const double distinct = -simplexMinimum(objective, truth);
    EXPECT_GT(distinct, merged + 5.0);
    EXPECT_GE(reached, distinct - 1e-4);

    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_NE(estimates, nullptr);
    ASSERT_NE(mixing, nullptr);
    std::vector<double> end(7, 0.0);
    for (const json& row : (*estimates)["rows"]) {
        const size_t k = row["Component"].get<double>() == 1.0 ? 0 : 3;
        const std::string parameter = row["Parameter"];
        const double estimate = row["Estimate"];
        if (parameter == "Intercept") end[k] = estimate;
        else if (parameter == "x") end[k + 1] = estimate;
        else end[k + 2] = std::log(estimate);
    }
    end[6] = (*mixing)["rows"][0]["Estimate"];
    EXPECT_NEAR(betaMixtureLogLikelihood(rows, end), reached, 1e-6);
    EXPECT_GT(std::fabs(end[0] - end[3]), 1.0);
    EXPECT_LE(-simplexMinimum(objective, end), reached + 1e-4);
}


// Counts of m categories in clusters of 10 trials at x uniform on (0, 1): each cluster, with
// probability rho(x) = 1 / (1 + e^-(-0.5 + 1.5 x)), puts all its trials in one category
// drawn with the probabilities pi, else draws every trial from pi. Header a, b[, c], x.
std::string clusterRows(const std::vector<double>& pi)
{
    std::mt19937_64 g(11);
    const auto uniform = [&g] { return ((g() >> 11) + 0.5) * 0x1.0p-53; };
    const auto category = [&] {
        double u = uniform();
        for (size_t k = 0; k + 1 < pi.size(); ++k) {
            if (u < pi[k]) return k;
            u -= pi[k];
        }
        return pi.size() - 1;
    };
    std::string text = pi.size() == 2 ? "a,b,x\n" : "a,b,c,x\n";
    for (int i = 0; i < 150; ++i) {
        const double x = uniform();
        const double rho = 1.0 / (1.0 + std::exp(-(-0.5 + 1.5 * x)));
        std::vector<int> counts(pi.size(), 0);
        if (uniform() < rho) counts[category()] = 10;
        else
            for (int t = 0; t < 10; ++t) counts[category()] += 1;
        for (const int n : counts) text += std::to_string(n) + ",";
        text += std::to_string(x) + "\n";
    }
    return text;
}

// The multinomial cluster's log-likelihood, written here: row i's counts y of m categories
// and N trials, rho = 1 / (1 + e^-(b0 + b1 x)), component c giving category k the
// probability (1 - rho) pi_k + rho [k = c], mixed with the probabilities pi:
// log sum_c pi_c prod_k P_k(c)^y_k + log N! - sum_k log y_k!.
double clusterLogLikelihood(const std::string& text, double b0, double b1, const std::vector<double>& pi)
{
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    double sum = 0.0;
    while (std::getline(in, line)) {
        std::vector<double> v;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) v.push_back(std::stod(f));
        const double x = v.back();
        const double rho = 1.0 / (1.0 + std::exp(-(b0 + b1 * x)));
        double total = 0.0, constant = 0.0, mixture = 0.0;
        for (size_t k = 0; k < pi.size(); ++k) {
            total += v[k];
            constant -= std::lgamma(v[k] + 1.0);
        }
        constant += std::lgamma(total + 1.0);
        for (size_t c = 0; c < pi.size(); ++c) {
            double l = 0.0;
            for (size_t k = 0; k < pi.size(); ++k) l += v[k] * std::log((1.0 - rho) * pi[k] + (k == c ? rho : 0.0));
            mixture += pi[c] * std::exp(l);
        }
        sum += std::log(mixture) + constant;
    }
    return sum;
}

// A multinomial cluster takes a component for each category: the help's example of three
// responses fits three components, and two responses fit two. Each fit converges; its log-likelihood is the one written
// here at its estimates, and no central difference of it there (in the intercept, the
// slope and the mixing probabilities) rises beyond rounding.
TEST(MultinomialClusterTest, FitsOneComponentPerCategory)
{
    for (const std::vector<double>& truth : {std::vector<double>{0.3, 0.7}, std::vector<double>{0.2, 0.5, 0.3}}) {
        SCOPED_TRACE(truth.size());
        const std::string text = clusterRows(truth);
        const std::string csv = enginetest::writeCsv("cluster.csv", text);
        const char* formula = truth.size() == 2 ? "cbind(a, b) ~ x" : "cbind(a, b, c) ~ x";
        std::string err;
        const json tables = fitTables(csv, {"--formula", formula, "--dist", "multinomial cluster"}, &err);
        std::filesystem::remove(csv);
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
        const json* estimates = findTable(tables, "ParameterEstimates");
        const json* mixing = findTable(tables, "MixingProbs");
        ASSERT_NE(estimates, nullptr);
        ASSERT_NE(mixing, nullptr);
        ASSERT_EQ((*estimates)["rows"].size(), 2u);
        const double b0 = (*estimates)["rows"][0]["Estimate"];
        const double b1 = (*estimates)["rows"][1]["Estimate"];
        std::vector<double> pi;
        for (const json& row : (*mixing)["rows"]) pi.push_back(row["Prob"]);
        ASSERT_EQ(pi.size(), truth.size());
        const double reached = logLikelihood(tables);
        EXPECT_NEAR(clusterLogLikelihood(text, b0, b1, pi), reached, 1e-6 * std::fabs(reached));
        const double h = 1e-4;
        for (const double d0 : {-h, h}) EXPECT_LE(clusterLogLikelihood(text, b0 + d0, b1, pi), reached + 1e-6);
        for (const double d1 : {-h, h}) EXPECT_LE(clusterLogLikelihood(text, b0, b1 + d1, pi), reached + 1e-6);
        for (size_t k = 0; k + 1 < pi.size(); ++k)
            for (const double d : {-h, h}) {
                std::vector<double> moved = pi;
                moved[k] += d;
                moved.back() -= d;
                EXPECT_LE(clusterLogLikelihood(text, b0, b1, moved), reached + 1e-6);
            }
    }
}

}  // namespace
