// Degenerate fits and the choice of the number of components, through the command at
// its default search:
// - a fit whose end is degenerate (a variance at its bound, a component on fewer
//   observations than its parameters, two components that are one) is never chosen
//   while another count is at hand, so that the galaxy velocities in km/s and in
//   1000 km/s choose the same count by AIC and by BIC, every count's likelihood shifted
//   by the change of units alone;
// - a count whose every end is degenerate is reported all the same: two binomial
//   regressions of data from one are the one-component fit, which an independent
//   iteratively reweighted least squares reaches, with a warning and exit status 0;
// - a count fitted alone is compared with its fit of one component fewer, so that four
//   normal components alone end no lower than three, and six galaxy components no lower
//   than five, at maxima an independent EM started there does not leave;
// - a run that ends with exit status 0 prints no "ERROR" line, a search on a sample of
//   the rows among them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/support/independent_em.h"

namespace {

using commandtest::column;
using commandtest::example;
using commandtest::findTable;
using commandtest::minusTwoLogL;
using commandtest::runFitWithTables;
using commandtest::TablesRun;
using nlohmann::json;

// The number of components the note of the component evaluation says was chosen, 0
// without one.
int chosenCount(const json& tables)
{
    const json* t = findTable(tables, "CompEvaluation");
    if (!t || !t->contains("notes")) return 0;
    const std::regex selected("The ([0-9]+)-component model \\(ID=[0-9]+\\) was selected");
    for (const json& note : (*t)["notes"]) {
        std::smatch m;
        const std::string text = note.get<std::string>();
        if (std::regex_search(text, m, selected)) return std::stoi(m[1]);
        if (text.find("The single-component model") == 0 && text.find("was selected") != std::string::npos) return 1;
    }
    return 0;
}

// The notes of the component evaluation that name a count passed over.
int passedOverNotes(const json& tables)
{
    const json* t = findTable(tables, "CompEvaluation");
    int count = 0;
    if (t && t->contains("notes"))
        for (const json& note : (*t)["notes"]) count += note.get<std::string>().find("was passed over") != std::string::npos;
    return count;
}

// The example's galaxy velocities (1000 km/s) in km/s, written to a file of the test's.
std::string galaxiesInKilometres()
{
    std::ifstream in(example("galaxies.csv"));
    std::string line;
    std::getline(in, line);
    std::ostringstream out;
    out.precision(17);
    out << line << "\n";
    while (std::getline(in, line)) out << std::stod(line) * 1000.0 << "\n";
    return enginetest::writeCsv("galaxies_km.csv", out.str());
}

// Normal mixtures of 3 to 6 components of the galaxy velocities. Six components once
// ended in km/s on a variance at its lower bound (1e-8, an absolute bound, far smaller
// against a variance in km/s), whose likelihood is where the bound sits, and in 1000 km/s
// on a component of two velocities, fewer than its two parameters: AIC and BIC chose six
// components in km/s and three in 1000 km/s. Degenerate ends ranked below every other,
// and the split of another component tried where the last one's ends degenerate, six
// components end at a maximum of six distinct components in both units, and each
// criterion chooses one count in both: three by BIC, four by AIC. Every count's -2 log L
// in km/s is that in 1000 km/s plus 2 n log 1000, the density of a velocity in km/s
// being the one in 1000 km/s over 1000, and no fit is degenerate (the table has no
// column for it, and no note passes a fit over).
TEST(DegenerateFitsTest, GalaxiesChooseOneCountInEveryUnit)
{
    const std::string kilometres = galaxiesInKilometres();
    const double shift = 2.0 * 82.0 * std::log(1000.0);
    const struct {
        const char* criterion;
        int chosen;
    } criteria[] = {{"aic", 4}, {"bic", 3}};
    for (const auto& c : criteria) {
        SCOPED_TRACE(c.criterion);
        const std::vector<std::string> options = {"--formula", "velocity ~ 1", "--components", "3:6", "--criterion",
                                                  c.criterion};
        const TablesRun thousands = runFitWithTables(example("galaxies.csv"), options);
        const TablesRun km = runFitWithTables(kilometres, options);
        ASSERT_EQ(thousands.status, 0) << thousands.err;
        ASSERT_EQ(km.status, 0) << km.err;
        EXPECT_EQ(chosenCount(thousands.tables), c.chosen);
        EXPECT_EQ(chosenCount(km.tables), c.chosen);
        EXPECT_EQ(passedOverNotes(thousands.tables), 0);
        EXPECT_EQ(passedOverNotes(km.tables), 0);

        const json* small = findTable(thousands.tables, "CompEvaluation");
        const json* large = findTable(km.tables, "CompEvaluation");
        ASSERT_NE(small, nullptr);
        ASSERT_NE(large, nullptr);
        const std::vector<double> a = column(*small, "M2LogL");
        const std::vector<double> b = column(*large, "M2LogL");
        ASSERT_EQ(a.size(), 4u);
        ASSERT_EQ(b.size(), 4u);
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i], a[i] + shift, 1e-3) << "K = " << i + 3;
        for (const json* t : {small, large})
            for (const json& row : (*t)["rows"]) EXPECT_FALSE(row.contains("Degenerate")) << row.dump();
    }
    std::filesystem::remove(kilometres);
}

// The normal mixture a table of estimates describes: means and variances by component,
// mixing probabilities from their table (the test's data have one intercept each).
emref::Mixture reportedMixture(const json& tables, size_t K)
{
    emref::Mixture at;
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    if (!estimates || !mixing) return at;
    at.components.resize(K);
    for (const json& row : (*estimates)["rows"]) {
        const auto k = static_cast<size_t>(row["Component"].get<double>()) - 1;
        if (row["Parameter"] == "Variance") at.components.at(k).variance = row["Estimate"].get<double>();
        else at.components.at(k).beta = {row["Estimate"].get<double>()};
    }
    for (const json& row : (*mixing)["rows"]) at.proportions.push_back(row["Prob"].get<double>());
    return at;
}

// The normal mixture `at`, reported with -2 log L `m2LogL`, is a maximum of the sample's
// likelihood: its log likelihood there is the reported one, and the independent EM
// started there gains less than 1e-3.
void expectNormalMaximum(const emref::Sample& s, const emref::Mixture& at, double m2LogL)
{
    const double reported = -0.5 * m2LogL;
    EXPECT_NEAR(emref::logLikelihood(s, at, emref::Family::Normal), reported, 1e-3);
    const emref::EmFit em = emref::fitMixture(s, at, emref::EmSettings{});
    EXPECT_LT(em.logLikelihood - reported, 1e-3);
}

// Six components of the galaxy velocities fitted alone, after their own fit of five.
// Their likelihood has no upper bound (an EM of the test support's from 2,000 starts at
// drawn velocities reaches -2 log L below -50 with a component collapsed onto one
// velocity), and the best maximum of six distinct components it finds is 386.374; the
// command once ended at 373.735 with a component on two velocities, then, with the start
// of a broad component, at 396.154, below the fit of five. The end is now no lower than
// five components alone, and a maximum of six distinct components: each on two velocities
// or more in expectation, no variance near its bound, and the independent EM started
// there gains less than 1e-3 of log likelihood, its log likelihood there the reported one.
TEST(DegenerateFitsTest, SixGalaxyComponentsAloneEndAtSixDistinctComponents)
{
    const std::vector<std::string> normal = {"--formula", "velocity ~ 1", "--components"};
    auto with = [&](const char* K) {
        std::vector<std::string> options = normal;
        options.push_back(K);
        return options;
    };
    const TablesRun five = runFitWithTables(example("galaxies.csv"), with("5"));
    const TablesRun six = runFitWithTables(example("galaxies.csv"), with("6"));
    ASSERT_EQ(five.status, 0) << five.err;
    ASSERT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(six.err.find("degenerate"), std::string::npos) << six.err;
    const double m5 = minusTwoLogL(five.tables);
    const double m6 = minusTwoLogL(six.tables);
    EXPECT_LE(m6, m5 + 1e-9 * m5);

    emref::Sample s;
    std::ifstream in(example("galaxies.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) s.y.push_back(std::stod(line));
    const emref::Mixture at = reportedMixture(six.tables, 6);
    ASSERT_EQ(at.proportions.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_GE(at.proportions[k] * s.rows(), 2.0) << k;
        EXPECT_GT(at.components[k].variance, 1e-4) << k;
    }
    expectNormalMaximum(s, at, m6);
}

// 200 rows of one logistic regression of 20 trials, the events drawn by the independent
// reference's simulation (seed 3). Every end of two components' search has the two
// components one, or one of them empty: the search once ended with "No starting sets
// converged in the second stage" and exit status 1. The fit reported is the
// one-component maximum, which iteratively reweighted least squares reaches (the
// reference's EM of one component), with a warning that the fit is degenerate.
TEST(DegenerateFitsTest, OneComponentBinomialAtTwoReportsTheOneComponentFit)
{
    const emref::Mixture one{{1.0}, {emref::Component{{-1.0, 2.0}, 1.0}}};
    const emref::Sample s = emref::simulate(one, emref::Family::Binomial, 200, 3);
    emref::EmSettings settings;
    settings.family = emref::Family::Binomial;
    const emref::EmFit glm = emref::fitMixture(s, emref::Mixture{{1.0}, {emref::Component{{0.0, 0.0}, 1.0}}}, settings);
    ASSERT_TRUE(glm.converged);
    const std::string csv = enginetest::writeCsv("one_logistic.csv", emref::csvText(s));
    const TablesRun run = runFitWithTables(
        csv, {"--formula", "y ~ x1", "--dist", "binomial", "--trials", "t", "--components", "2"});
    std::filesystem::remove(csv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NEAR(minusTwoLogL(run.tables), -2.0 * glm.logLikelihood, 1e-3);
    EXPECT_NE(run.err.find("WARNING: The fit of the 2-component model is degenerate"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
}

// 400 rows of two normal components (means 0 and 3, variance 1; the reference's
// simulation, seed 26). Alone, four components' search ended below three components
// (-2 log L 1528.32 against 1521.43): it is now compared with its own fit of three, and
// ends above it. The end is a maximum: the independent EM started at the reported
// estimates gains less than 1e-3 of log likelihood, and its log likelihood there is the
// reported one.
TEST(DegenerateFitsTest, FourComponentsAloneEndNoLowerThanThree)
{
    const emref::Mixture two{{0.5, 0.5}, {emref::Component{{0.0}, 1.0}, emref::Component{{3.0}, 1.0}}};
    const emref::Sample s = emref::simulate(two, emref::Family::Normal, 400, 26);
    const std::string csv = enginetest::writeCsv("two_normals.csv", emref::csvText(s));
    const TablesRun three = runFitWithTables(csv, {"--formula", "y ~ 1", "--components", "3"});
    const TablesRun four = runFitWithTables(csv, {"--formula", "y ~ 1", "--components", "4"});
    std::filesystem::remove(csv);
    ASSERT_EQ(three.status, 0) << three.err;
    ASSERT_EQ(four.status, 0) << four.err;
    const double m3 = minusTwoLogL(three.tables);
    const double m4 = minusTwoLogL(four.tables);
    EXPECT_LE(m4, m3 + 1e-6 * m3);

    const emref::Mixture at = reportedMixture(four.tables, 4);
    ASSERT_EQ(at.proportions.size(), 4u);
    expectNormalMaximum(s, at, m4);
}

// Runs whose search recovers from a failed stage, reports a degenerate fit or passes
// one over, or searches on a sample of the rows, end with exit status 0 and no "ERROR"
// line (a recovered stage is a note); a run that fails prints its error and exits with
// 1. Two binomial regressions, or two to three, of data from one printed "ERROR: No
// starting sets converged in the second stage" where the search went on to a fit (two to
// three: exit status 0). The sample is drawn above 100,000 rows: two normal components
// of 100,001 rows from one (the run takes about a second). A single count's hidden fits of
// fewer components once printed their own failed stages as notes: only the count's kept
// search reports its own, at most once.
TEST(DegenerateFitsTest, ExitStatusZeroNeverComesWithAnError)
{
    const emref::Mixture one{{1.0}, {emref::Component{{-1.0, 2.0}, 1.0}}};
    const std::string binomial =
        enginetest::writeCsv("one_logistic.csv", emref::csvText(emref::simulate(one, emref::Family::Binomial, 200, 3)));
    // 150 rows of a standard normal and three tied values far from them: a component
    // on the tied values has its variance at its bound.
    emref::Sample spiked = emref::simulate({{1.0}, {emref::Component{{0.0}, 1.0}}}, emref::Family::Normal, 150, 5);
    spiked.y.insert(spiked.y.end(), {6.0, 6.0, 6.0});
    const std::string spike = enginetest::writeCsv("spike.csv", emref::csvText(spiked));
    const std::string large = enginetest::writeCsv(
        "large_normal.csv",
        emref::csvText(emref::simulate({{1.0}, {emref::Component{{0.0}, 1.0}}}, emref::Family::Normal, 100001, 7)));
    // 200 Poisson counts of one regression (seed 34): four components alone start from
    // fits of one to three, whose second stages converge no set, which the user never sees.
    const std::string counts = enginetest::writeCsv(
        "one_poisson.csv",
        emref::csvText(emref::simulate({{1.0}, {emref::Component{{0.0, 0.5}, 1.0}}}, emref::Family::Poisson, 200, 34)));
    // A binary response the covariate separates: no maximum, the fit fails.
    const std::string separated = enginetest::writeCsv("separated.csv", "y,x\n0,1\n0,2\n0,3\n1,4\n1,5\n1,6\n");
    const std::vector<std::string> logistic = {"--formula", "y ~ x1", "--dist", "binomial", "--trials", "t"};
    const auto with = [](std::vector<std::string> options, const std::vector<std::string>& more) {
        options.insert(options.end(), more.begin(), more.end());
        return options;
    };
    const struct {
        const char* what;
        std::string data;
        std::vector<std::string> options;
        int status;
        const char* atMostOnce;  // a message the run prints at most once (null: none)
    } runs[] = {
        {"a count whose stage failed, degenerate", binomial, with(logistic, {"--components", "2"}), 0, nullptr},
        {"two counts, both degenerate", binomial, with(logistic, {"--components", "2:3"}), 0, nullptr},
        {"degenerate counts beside one that is not", spike, {"--formula", "y ~ 1", "--components", "1:3"}, 0, nullptr},
        {"a search on a sample of the rows", large, {"--formula", "y ~ 1", "--components", "2"}, 0, nullptr},
        {"a count whose fit of one fewer failed a stage", counts,
         {"--formula", "y ~ x1", "--dist", "poisson", "--components", "4"}, 0, "No starting sets converged"},
        {"separated outcomes: no fit", separated, {"--formula", "y ~ x", "--dist", "binary"}, 1, nullptr},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        const TablesRun run = runFitWithTables(r.data, r.options);
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(run.err.find("ERROR") != std::string::npos, run.status != 0) << run.err;
        if (r.atMostOnce) {
            const size_t first = run.err.find(r.atMostOnce);
            EXPECT_TRUE(first == std::string::npos || run.err.find(r.atMostOnce, first + 1) == std::string::npos)
                << run.err;
        }
        // A run that fails writes no tables.
        if (run.status != 0) continue;
        const double sampled = commandtest::rowValue(run.tables, "RandomStartInfo", "Descr",
                                                     "Number of Data Rows Sampled for the Starting Sets", "Value");
        EXPECT_EQ(sampled > 0.0, r.data == large) << sampled;
    }
    for (const std::string& file : {binomial, separated, spike, large, counts}) std::filesystem::remove(file);
}

// The proper maxima an independent EM reaches for K normal components of `s` from
// `starts` starts (means at rows drawn from the sample, every variance the sample's, equal
// proportions), each end judged as the search judges its ends: an end where a component
// collapsed onto tied rows (its variance driven to 0, which ends the EM without
// convergence) or kept fewer than 3 expected rows is degenerate and left out. The best
// log likelihood of those left; minus infinity without one.
double bestProperEm(const emref::Sample& s, int K, int starts)
{
    double mean = 0.0, variance = 0.0;
    for (double y : s.y) mean += y / s.rows();
    for (double y : s.y) variance += (y - mean) * (y - mean) / s.rows();
    std::mt19937_64 draw(2718);
    std::uniform_int_distribution<int> row(0, s.rows() - 1);
    double best = -INFINITY;
    for (int t = 0; t < starts; ++t) {
        emref::Mixture start;
        for (int k = 0; k < K; ++k) {
            start.proportions.push_back(1.0 / K);
            start.components.push_back(emref::Component{{s.y[static_cast<size_t>(row(draw))]}, variance});
        }
        emref::EmSettings settings;
        settings.tolerance = 1e-10;
        const emref::EmFit em = emref::fitMixture(s, start, settings);
        bool proper = em.converged && std::isfinite(em.logLikelihood);
        for (double p : em.estimate.proportions) proper = proper && p * s.rows() >= 3.0;
        if (proper) best = std::max(best, em.logLikelihood);
    }
    return best;
}

// The faithful eruptions, three components from 100 random starts (seed 3): the search
// once chose an end whose second component sat on the six eruptions of 4.8 minutes with
// variance 9.98e-8, ten times its floor, at -2 log L 509.2 where no maximum exists. The
// end reported now is no spike: the independent EM started there stays (a spike's
// variance would collapse), and it is the best proper maximum EM reaches from 15 starts,
// each end judged by the same rules.
TEST(DegenerateFitsTest, EruptionsChooseNoSpikeOnTiedValues)
{
    const TablesRun run = runFitWithTables(
        example("faithful.csv"), {"--formula", "eruptions ~ 1", "--components", "3", "--random-starts", "100", "--seed", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("degenerate"), std::string::npos) << run.err;
    std::ifstream in(example("faithful.csv"));
    std::string line;
    std::getline(in, line);
    emref::Sample s;
    while (std::getline(in, line)) s.y.push_back(std::stod(line.substr(0, line.find(','))));
    const double m2LogL = minusTwoLogL(run.tables);
    const emref::Mixture at = reportedMixture(run.tables, 3);
    ASSERT_EQ(at.proportions.size(), 3u);
    expectNormalMaximum(s, at, m2LogL);
    EXPECT_NEAR(m2LogL, -2.0 * bestProperEm(s, 3, 15), 1e-3);
}

// Thicknesses of 300 stamps from three kinds of paper (spreads of 2 to 4 micrometres),
// measured to the micrometre: many tied values, on which components can collapse. The
// same data in micrometres, millimetres and metres choose the same count by BIC, every
// count's -2 log L in the smaller units is that in micrometres less 2 n log 1000 or
// 2 n log 1e6, no chosen fit is degenerate, and each chosen fit is a maximum the
// independent EM does not leave. The variance's floor was 1e-8 in any units: in metres,
// where the response's variance is near 1e-10, the data were refused as too small to be
// represented, and in millimetres a spike on tied thicknesses could sit above the floor,
// unmarked, and be chosen.
TEST(DegenerateFitsTest, TiedThicknessesChooseTheSameCountInEveryUnit)
{
    const emref::Mixture papers{{0.4, 0.35, 0.25},
                                {emref::Component{{72.0}, 4.0}, emref::Component{{80.0}, 9.0}, emref::Component{{100.0}, 16.0}}};
    const emref::Sample drawn = emref::simulate(papers, emref::Family::Normal, 300, 1872);
    const struct {
        const char* file;
        double unit;  // micrometres per unit
    } units[] = {{"stamps_um.csv", 1.0}, {"stamps_mm.csv", 1e3}, {"stamps_m.csv", 1e6}};
    const std::vector<std::string> options = {"--formula", "t ~ 1", "--components", "1:4", "--criterion", "bic"};
    std::vector<double> m2micrometres;
    int chosenInMicrometres = 0;
    for (const auto& u : units) {
        SCOPED_TRACE(u.file);
        std::ostringstream text;
        text.precision(17);
        text << "t\n";
        emref::Sample s;
        for (double y : drawn.y) {
            s.y.push_back(static_cast<double>(std::lround(y)) / u.unit);
            text << s.y.back() << "\n";
        }
        const std::string path = enginetest::writeCsv(u.file, text.str());
        const TablesRun run = runFitWithTables(path, options);
        std::filesystem::remove(path);
        ASSERT_EQ(run.status, 0) << run.err;
        const int chosen = chosenCount(run.tables);
        const json* evaluation = findTable(run.tables, "CompEvaluation");
        ASSERT_NE(evaluation, nullptr);
        const std::vector<double> m2 = column(*evaluation, "M2LogL");
        ASSERT_EQ(m2.size(), 4u);
        if (u.unit == 1.0) {
            m2micrometres = m2;
            chosenInMicrometres = chosen;
            EXPECT_GE(chosen, 2);
        }
        EXPECT_EQ(chosen, chosenInMicrometres);
        const double shift = 2.0 * 300.0 * std::log(u.unit);
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(m2[i], m2micrometres[i] - shift, 1e-3) << "K = " << i + 1;
        ASSERT_GE(chosen, 1);
        EXPECT_FALSE((*evaluation)["rows"].at(static_cast<size_t>(chosen - 1)).contains("Degenerate"))
            << (*evaluation)["rows"].dump();
        expectNormalMaximum(s, reportedMixture(run.tables, static_cast<size_t>(chosen)), minusTwoLogL(run.tables));
    }
}

// Two nearly exact regression lines in small units (y about 0.02, residual standard
// deviation 1e-5, 300 rows): the fit of two components ended at -2 log L -4834.93 with its
// variances held at the floor of 1e-8, where the independent EM from the truth reaches its
// maximum far lower. It now reaches EM's maximum, with the variances' standard errors
// (none at a bound), and in units a thousand times larger the same fit, -2 log L
// shifted by 2 n log 1000.
TEST(DegenerateFitsTest, NearExactRegressionInSmallUnitsReachesTheMaximumOfEm)
{
    const emref::Mixture lines{{0.5, 0.5},
                               {emref::Component{{0.02, 0.004}, 1e-10}, emref::Component{{0.025, -0.003}, 1e-10}}};
    const emref::Sample small = emref::simulate(lines, emref::Family::Normal, 300, 85);
    emref::Sample large = small;
    for (double& y : large.y) y *= 1000.0;
    const emref::EmFit em = emref::fitMixture(small, lines, emref::EmSettings{});
    ASSERT_TRUE(em.converged);
    const double shift = 2.0 * 300.0 * std::log(1000.0);
    const struct {
        const emref::Sample* sample;
        double shift;
    } units[] = {{&small, 0.0}, {&large, shift}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.shift);
        const std::string path = enginetest::writeCsv("near_exact.csv", emref::csvText(*u.sample));
        const TablesRun run = runFitWithTables(path, {"--formula", "y ~ x1", "--components", "2"});
        std::filesystem::remove(path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NEAR(minusTwoLogL(run.tables), -2.0 * em.logLikelihood + u.shift, 1e-6 * std::fabs(em.logLikelihood));
        EXPECT_EQ(run.err.find("Lagrange"), std::string::npos) << run.err;
        const json* estimates = findTable(run.tables, "ParameterEstimates");
        ASSERT_NE(estimates, nullptr);
        for (const json& row : (*estimates)["rows"]) {
            if (row["Parameter"] == "Variance") {
                EXPECT_GT(row["StdErr"].get<double>(), 0.0) << row.dump();
            }
        }
    }
}

// The zero-inflated Poisson log likelihood of counts `y` (a point mass at 0 of weight pi
// beside a Poisson of mean lambda), maximized in the test: for each lambda the best pi is
// in closed form, max(0, (n0 / n - e^-lambda) / (1 - e^-lambda)), and lambda is found by
// golden-section search.
double zeroInflatedPoissonMaximum(const std::vector<double>& y)
{
    const double n = static_cast<double>(y.size());
    double zeros = 0.0;
    for (double v : y) zeros += v == 0.0;
    auto logLik = [&](double lambda) {
        const double e = std::exp(-lambda);
        const double pi = std::max(0.0, (zeros / n - e) / (1.0 - e));
        double sum = zeros * std::log(pi + (1.0 - pi) * e);
        for (double v : y)
            if (v > 0.0) sum += std::log(1.0 - pi) + v * std::log(lambda) - lambda - std::lgamma(v + 1.0);
        return sum;
    };
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    double a = 0.01, b = 100.0;
    for (int i = 0; i < 200; ++i) {
        const double c = b - golden * (b - a), d = a + golden * (b - a);
        if (logLik(c) > logLik(d)) b = d;
        else a = c;
    }
    return logLik(0.5 * (a + b));
}

// 250 zeros beside 250 counts of mean 10: two Poisson components have no maximum (the
// first's mean runs to 0), and a range of one to three components chose one component,
// 2,750 above the limit of two, with a note in a table alone. The run now warns on
// standard error about each count passed over, names the model of the limit, a point
// mass at 0, and the command's option for it; that model's fit is the zero-inflated
// Poisson maximum worked out here, which the independent EM of two Poisson components
// approaches from below without reaching it.
TEST(DegenerateFitsTest, ACountPassedOverIsWarnedWithTheModelOfItsLimit)
{
    emref::Sample s = emref::simulate({{1.0}, {emref::Component{{std::log(10.0)}, 1.0}}}, emref::Family::Poisson, 250, 6);
    s.y.insert(s.y.end(), 250, 0.0);
    const std::string path = enginetest::writeCsv("zeros_and_tens.csv", emref::csvText(s));
    const TablesRun range = runFitWithTables(path, {"--formula", "y ~ 1", "--dist", "poisson", "--components", "1:3",
                                                    "--criterion", "bic"});
    const TablesRun mass = runFitWithTables(path, {"--formula", "y ~ 1", "--dist", "poisson", "--point-mass", "0"});
    std::filesystem::remove(path);
    ASSERT_EQ(range.status, 0) << range.err;
    EXPECT_EQ(chosenCount(range.tables), 1);
    EXPECT_NE(range.err.find("WARNING: The 2-component model (ID=2) was passed over: the mean of its component 1 runs "
                             "to 0, where no maximum likelihood estimates exist. That limit is a point mass at 0"),
              std::string::npos)
        << range.err;
    EXPECT_NE(range.err.find("HINT: --point-mass 0 fits a point mass at 0 beside the model."), std::string::npos)
        << range.err;

    ASSERT_EQ(mass.status, 0) << mass.err;
    EXPECT_EQ(mass.err.find("HINT"), std::string::npos) << mass.err;
    const double limit = zeroInflatedPoissonMaximum(s.y);
    EXPECT_NEAR(minusTwoLogL(mass.tables), -2.0 * limit, 1e-4);
    emref::EmSettings poisson;
    poisson.family = emref::Family::Poisson;
    poisson.maxIterations = 2000;
    const emref::EmFit em = emref::fitMixture(
        s, {{0.5, 0.5}, {emref::Component{{std::log(0.5)}, 1.0}, emref::Component{{std::log(10.0)}, 1.0}}}, poisson);
    EXPECT_LT(em.logLikelihood, limit + 1e-9);
    EXPECT_GT(em.logLikelihood, limit - 1e-2);
}

}  // namespace
