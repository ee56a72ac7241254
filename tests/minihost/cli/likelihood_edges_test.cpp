// Fits at the edges of the likelihood, through the command:
// - a row outside the support of every model, which the design-only observation rule
//   keeps, has the constant log density -1e20 whatever the parameters: the optimizer's
//   objective and the criteria leave it out, so that the estimates are those of the
//   other rows, which an independent iteratively reweighted least squares reaches, and a
//   range of counts chooses as the data without the row; a note gives the constant;
// - a normal response above 1 on the logit link, whose means cannot pass 1: the
//   likelihood keeps rising as the coefficients grow, no maximum exists, and the fit
//   fails with a warning that says so; data whose maximum exists (a logistic curve with
//   noise) are fitted as an independent Gauss-Newton least squares fits them;
// - a degenerate end is tested for estimates that run away as well: a range never
//   selects one that does, and a component the fit emptied does not read as one;
// - mixing probabilities of a group whose rows all belong to one component: the
//   likelihood keeps rising as the group's probability of the other goes to 0, which a
//   profile likelihood computed here by EM shows; the fit fails with a warning, a range
//   never selects it, and groups that mix have the maximum an EM here reaches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/support/independent_em.h"

namespace {

using commandtest::findTable;
using commandtest::minusTwoLogL;
using commandtest::runFitWithTables;
using commandtest::TablesRun;
using nlohmann::json;

// The estimates of one component's regression coefficients, in the table's order.
std::vector<double> coefficients(const json& tables)
{
    std::vector<double> out;
    const json* t = findTable(tables, "ParameterEstimates");
    if (!t) return out;
    for (const json& row : (*t)["rows"])
        if (row["Parameter"] != "Variance") out.push_back(row["Estimate"].get<double>());
    return out;
}

// The command's run on the CSV text `text`, written to a file of the name given and
// removed after.
TablesRun fitText(const char* name, const std::string& text, const std::vector<std::string>& options)
{
    const std::string csv = enginetest::writeCsv(name, text);
    TablesRun run = runFitWithTables(csv, options);
    std::filesystem::remove(csv);
    return run;
}

// The note under the criteria of a fit whose data hold one row outside the support of
// every model.
constexpr const char* kOutsideNote =
    "The -2 log likelihood and the criteria formed from it leave out 2e+20, the constant that the observations "
    "outside the support of every model (1) add to each of them whatever the parameters.";

// The command's runs with `options` on the sample with the row `outsideRow` (outside
// the support of every model) after its rows, under the design-only rule, and on the
// sample alone.
std::pair<TablesRun, TablesRun> withAndWithoutOutsideRow(const emref::Sample& s, const std::string& outsideRow,
                                                         const std::vector<std::string>& options)
{
    std::vector<std::string> designOnly = options;
    designOnly.insert(designOnly.end(), {"--observation-rule", "design-only"});
    return {fitText("with_outside_row.csv", emref::csvText(s) + outsideRow, designOnly),
            fitText("without_outside_row.csv", emref::csvText(s), options)};
}

// The reference's Poisson regression (its EM of one component) of the sample.
emref::EmFit poissonRegression(const emref::Sample& s)
{
    emref::EmSettings settings;
    settings.family = emref::Family::Poisson;
    return emref::fitMixture(s, emref::Mixture{{1.0}, {emref::Component{{0.0, 0.0}, 1.0}}}, settings);
}

// Rows of y = b0 + b1 x + e (e of standard deviation 0.2; the reference's
// simulation), every one above 1.
emref::Sample aboveOne(double b0, double b1, int rows, uint64_t seed)
{
    const emref::Mixture line{{1.0}, {emref::Component{{b0, b1}, 0.04}}};
    emref::Sample s = emref::simulate(line, emref::Family::Normal, rows, seed);
    for (const double y : s.y) EXPECT_GT(y, 1.0);
    return s;
}

// 300 counts of one Poisson regression (log mean 1.35 + 0.19 x, x standard normal; the
// reference's simulation, seed 7).
emref::Sample validCounts()
{
    return emref::simulate({{1.0}, {emref::Component{{1.35, 0.19}, 1.0}}}, emref::Family::Poisson, 300, 7);
}

// Those counts, then one row with a negative count. Under the
// design-only rule that row stays, outside the Poisson's support: its log density
// -1e20 once swamped the objective's digits (-2 log L 2e+20), and the optimizer stopped
// at an intercept and slope far from the maximum (1.61 and 0.10 against 1.35 and 0.19).
TEST(LikelihoodEdgesTest, ARowOutsideEverySupportLeavesTheEstimatesToTheOthers)
{
    const emref::Sample s = validCounts();
    const emref::EmFit glm = poissonRegression(s);
    ASSERT_TRUE(glm.converged);
    const TablesRun run = fitText("counts_negative.csv", emref::csvText(s) + "-1,0.5\n",
                                  {"--formula", "y ~ x1", "--dist", "poisson", "--observation-rule", "design-only"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> b = coefficients(run.tables);
    const std::vector<double>& reference = glm.estimate.components[0].beta;
    ASSERT_EQ(b.size(), 2u);
    for (size_t j = 0; j < b.size(); ++j) EXPECT_NEAR(b[j], reference[j], 1e-5 * std::fabs(reference[j])) << j;
    // The reported -2 log L is the valid rows', without the row's constant (twice its
    // -1e20, whose size would leave nothing of the rest in a double); a note gives it.
    EXPECT_NEAR(minusTwoLogL(run.tables), -2.0 * glm.logLikelihood, 1e-8 * std::fabs(glm.logLikelihood));
    const json* statistics = findTable(run.tables, "FitStatistics");
    ASSERT_NE(statistics, nullptr);
    EXPECT_EQ((*statistics)["notes"], json::array({kOutsideNote}));
}

// The criteria of each count, by the Component Evaluation table's column, in its order.
std::vector<double> criterion(const json& tables, const char* name)
{
    const json* t = findTable(tables, "CompEvaluation");
    return t ? commandtest::column(*t, name) : std::vector<double>{};
}

// 150 counts of two Poisson components (means 1.5 and 7, half each; the reference's
// simulation, seed 9), then a row with a negative count, fitted with 1 to 3 components
// under the design-only rule. Every count's criteria once added the row's 2e20, which
// left their differences of about 100 rounded away: each showed 2e+20, and the range
// chose the single component where the data without the row choose 2. The criteria
// now leave the constant out: each count's -2 log L and AIC are those of the data
// without the row, the two components' -2 log L the reference's EM maximum, the choice
// the same, and the constant is said once, under the table.
TEST(LikelihoodEdgesTest, ADesignOnlyRangeChoosesAsTheDataWithoutTheOutsideRow)
{
    const emref::Mixture truth{{0.5, 0.5},
                               {emref::Component{{std::log(1.5)}, 1.0}, emref::Component{{std::log(7.0)}, 1.0}}};
    const emref::Sample s = emref::simulate(truth, emref::Family::Poisson, 150, 9);
    emref::EmSettings settings;
    settings.family = emref::Family::Poisson;
    const emref::EmFit two = emref::fitMixture(s, truth, settings);
    ASSERT_TRUE(two.converged);
    const auto [outside, valid] =
        withAndWithoutOutsideRow(s, "-1\n", {"--formula", "y ~ 1", "--dist", "poisson", "--components", "1:3"});
    ASSERT_EQ(outside.status, 0) << outside.err;
    ASSERT_EQ(valid.status, 0) << valid.err;
    const std::vector<double> m2 = criterion(outside.tables, "M2LogL"), validM2 = criterion(valid.tables, "M2LogL");
    const std::vector<double> aic = criterion(outside.tables, "AIC"), validAic = criterion(valid.tables, "AIC");
    ASSERT_EQ(m2.size(), 3u);
    ASSERT_EQ(validM2.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(m2[k], validM2[k], 1e-7 * validM2[k]) << k;
        EXPECT_NEAR(aic[k], validAic[k], 1e-7 * validAic[k]) << k;
    }
    EXPECT_NEAR(m2[1], -2.0 * two.logLikelihood, 1e-7 * std::fabs(two.logLikelihood));
    const json* evaluation = findTable(outside.tables, "CompEvaluation");
    ASSERT_NE(evaluation, nullptr);
    const json notes = (*evaluation)["notes"];
    ASSERT_TRUE(notes.is_array());
    EXPECT_EQ(notes[0], "The 2-component model (ID=2) was selected as 'best' based on the AIC statistic.");
    EXPECT_EQ(notes.back(), kOutsideNote);
    EXPECT_EQ((*findTable(valid.tables, "CompEvaluation"))["notes"][0], notes[0]);
}

// The posterior means and standard deviations of a Bayesian fit, in the table's order.
std::vector<std::pair<double, double>> posteriorMoments(const json& tables)
{
    std::vector<std::pair<double, double>> out;
    const json* t = findTable(tables, "PostSummaries");
    if (!t) return out;
    for (const json& row : (*t)["rows"]) out.emplace_back(row["Mean"].get<double>(), row["StdDev"].get<double>());
    return out;
}

// The data of the test above, by Bayesian sampling: the row outside the support once
// added -1e20 to every likelihood pass of the chain, which swamped the Metropolis
// acceptance ratios, and every chain failed in its burn-in. The chains now leave the row
// out: each sampler's posterior means and standard deviations are those of the same chain
// (same seed) on the 300 valid rows alone, to the last digit, the row being the file's
// last, and the means lie within three posterior standard deviations of the reference's
// Poisson regression. The average -2 log L, pD and DIC leave out twice the row's -1e20,
// as the criteria of a maximum-likelihood fit do: they are those of the valid rows.
TEST(LikelihoodEdgesTest, ARowOutsideEverySupportLeavesTheChainToTheOthers)
{
    const emref::Sample s = validCounts();
    const emref::EmFit glm = poissonRegression(s);
    ASSERT_TRUE(glm.converged);
    const std::vector<double>& reference = glm.estimate.components[0].beta;
    const auto averageDeviance = [](const json& tables) {
        return commandtest::rowValue(tables, "FitStatistics", "Descr", "Average -2 Log Likelihood", "Value");
    };
    const auto pD = [](const json& tables) {
        return commandtest::rowValue(tables, "FitStatistics", "Descr", "pD (Effective Number of Parameters)", "Value");
    };
    for (const char* sampler : {"gibbs", "metropolis"}) {
        SCOPED_TRACE(sampler);
        const auto [run, valid] = withAndWithoutOutsideRow(
            s, "-1,0.5\n",
            {"--formula", "y ~ x1", "--dist", "poisson", "--bayes", "--sampler", sampler, "--burn-in", "200",
             "--iterations", "500", "--seed", "3"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(valid.status, 0) << valid.err;
        const auto moments = posteriorMoments(run.tables);
        const auto validMoments = posteriorMoments(valid.tables);
        ASSERT_EQ(moments.size(), 2u);
        ASSERT_EQ(validMoments.size(), 2u);
        for (size_t j = 0; j < 2; ++j) {
            EXPECT_EQ(moments[j], validMoments[j]) << j;
            EXPECT_NEAR(moments[j].first, reference[j], 3.0 * moments[j].second) << j;
        }
        // The valid rows' average deviance lies above the deviance at the maximum, by
        // about the two parameters.
        const double deviance = averageDeviance(valid.tables);
        EXPECT_GT(deviance, -2.0 * glm.logLikelihood);
        EXPECT_LT(deviance, -2.0 * glm.logLikelihood + 10.0);
        EXPECT_EQ(averageDeviance(run.tables), averageDeviance(valid.tables));
        EXPECT_EQ(pD(run.tables), pD(valid.tables));
        EXPECT_GT(pD(run.tables), 1.0);
    }
}

// 100 rows of y = 3 + 0.2 x + e (seed 1), every one above 1: on the logit link every mean lies below 1, and
// the likelihood rises toward its supremum, every mean at 1, only as the predictor grows
// without end. The fit once ended "converged" at estimates whose standard errors were
// in the hundreds and thousands.
TEST(LikelihoodEdgesTest, EstimatesThatRunAwayHaveNoMaximum)
{
    const TablesRun run =
        fitText("above_one.csv", emref::csvText(aboveOne(3.0, 0.2, 100, 1)), {"--formula", "y ~ x1", "--link", "logit"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("WARNING: The estimates of component 1 run away"), std::string::npos) << run.err;
    // The failure names the warning's reason in its own words, and counts every
    // optimization the search ran: its 10 starting sets, then the best 3 again.
    EXPECT_NE(run.err.find("ERROR: the fit failed: no fit could be chosen: the estimates of component 1 run away ("),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; 13 optimization(s) ended, "), std::string::npos) << run.err;
    // A run that fails writes no JSON file: its Convergence Status prints alone.
    EXPECT_NE(run.out.find("no maximum likelihood estimates exist"), std::string::npos) << run.out;
}

// 200 rows of y = 2.25 + 0.25 x + e (seed 1), every one above 1, fitted with one and two components on the
// logit link. Neither count has a maximum. The two-component search ends degenerate, one
// component emptied and the other running away as the one component does (its intercept
// and slope in the hundreds); that end was once spared the test for estimates that run
// away, and the range selected it with exit 0.
TEST(LikelihoodEdgesTest, ARangeNeverSelectsAFitThatRunsAway)
{
    const TablesRun run = fitText("above_one_range.csv", emref::csvText(aboveOne(2.25, 0.25, 200, 1)),
                                  {"--formula", "y ~ x1", "--link", "logit", "--components", "1:2"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.find("was selected as 'best'"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("A 'best' model could not be determined"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("ERROR: the fit failed: no fit could be chosen: the 2 warnings above say why ("),
              std::string::npos)
        << run.err;
    // The Component Evaluation says why each count has no criteria.
    for (const char* note : {"The 1-component model (ID=1) has no maximum likelihood estimates: the estimates of its "
                             "component 1 run away",
                             "The 2-component model (ID=2) has no maximum likelihood estimates"})
        EXPECT_NE(run.out.find(note), std::string::npos) << note << "\n" << run.out;
    // The optimizations that ended are counted, and no line denies that they iterated.
    EXPECT_NE(run.err.find("optimization(s) ended"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("no optimizer iteration was reached"), std::string::npos) << run.err;
}

// 200 Poisson counts of one regression (log mean 0.5 x, x standard normal; the
// reference's simulation, seed 6), many of them 0, the bound of the log link's means.
// Two components end degenerate, one of them emptied (under one observation for its two
// coefficients) beside a component with a maximum: the end is reported as the count's
// fit with the degenerate warning, never as estimates that run away, and its likelihood
// is at least that of the one-component fit, the reference's Poisson regression.
TEST(LikelihoodEdgesTest, AnEmptiedComponentBesideAMaximumIsNoRunAway)
{
    const emref::Mixture one{{1.0}, {emref::Component{{0.0, 0.5}, 1.0}}};
    const emref::Sample s = emref::simulate(one, emref::Family::Poisson, 200, 6);
    const emref::EmFit glm = poissonRegression(s);
    ASSERT_TRUE(glm.converged);
    const TablesRun run = fitText("counts_emptied.csv", emref::csvText(s),
                                  {"--formula", "y ~ x1", "--dist", "poisson", "--components", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("run away"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("WARNING: The fit of the 2-component model is degenerate (a component on fewer observations"),
              std::string::npos)
        << run.err;
    EXPECT_LE(minusTwoLogL(run.tables), -2.0 * glm.logLikelihood + 1e-6);
}

// The least-squares fit of y on the logistic of b0 + b1 x, by Gauss-Newton with step
// halving from (0, 0): the normal maximum on the logit link.
std::vector<double> logisticLeastSquares(const std::vector<double>& x, const std::vector<double>& y)
{
    const auto sse = [&](double b0, double b1) {
        double sum = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double r = y[i] - 1.0 / (1.0 + std::exp(-(b0 + b1 * x[i])));
            sum += r * r;
        }
        return sum;
    };
    double b0 = 0.0, b1 = 0.0;
    for (int iteration = 0; iteration < 200; ++iteration) {
        double a00 = 0.0, a01 = 0.0, a11 = 0.0, g0 = 0.0, g1 = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double m = 1.0 / (1.0 + std::exp(-(b0 + b1 * x[i])));
            const double d = m * (1.0 - m);
            const double r = y[i] - m;
            a00 += d * d;
            a01 += d * d * x[i];
            a11 += d * d * x[i] * x[i];
            g0 += d * r;
            g1 += d * r * x[i];
        }
        const double det = a00 * a11 - a01 * a01;
        double s0 = (a11 * g0 - a01 * g1) / det, s1 = (a00 * g1 - a01 * g0) / det;
        const double before = sse(b0, b1);
        while (sse(b0 + s0, b1 + s1) > before && std::fabs(s0) + std::fabs(s1) > 1e-15) {
            s0 *= 0.5;
            s1 *= 0.5;
        }
        b0 += s0;
        b1 += s1;
        if (std::fabs(s0) + std::fabs(s1) < 1e-13) break;
    }
    return {b0, b1};
}

// 200 rows of the logistic of 0.5 + 1.2 x with normal noise of standard deviation 0.05
// (x uniform on (-3, 3); drawn here from a seeded 64-bit Mersenne Twister): some
// responses above 1 and below 0, but a maximum exists. The fit converges, says nothing
// of estimates running away, and its coefficients are the Gauss-Newton least squares'.
TEST(LikelihoodEdgesTest, ALogisticCurveWithNoiseHasItsMaximum)
{
    std::mt19937_64 g(11);
    const auto uniform = [&g] { return ((g() >> 11) + 0.5) * 0x1.0p-53; };
    std::vector<double> x, y;
    std::string text = "y,x\n";
    for (int i = 0; i < 200; ++i) {
        const double xi = 6.0 * uniform() - 3.0;
        const double u1 = uniform(), u2 = uniform();
        const double e = 0.05 * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
        x.push_back(xi);
        y.push_back(1.0 / (1.0 + std::exp(-(0.5 + 1.2 * xi))) + e);
        char row[64];
        std::snprintf(row, sizeof row, "%.17g,%.17g\n", y.back(), xi);
        text += row;
    }
    bool beyond = false;
    for (const double v : y) beyond = beyond || v > 1.0 || v < 0.0;
    ASSERT_TRUE(beyond);
    const TablesRun run = fitText("logistic_curve.csv", text, {"--formula", "y ~ x", "--link", "logit"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("run away"), std::string::npos) << run.err;
    const std::vector<double> b = coefficients(run.tables);
    const std::vector<double> reference = logisticLeastSquares(x, y);
    ASSERT_EQ(b.size(), 2u);
    for (size_t j = 0; j < 2; ++j) EXPECT_NEAR(b[j], reference[j], 1e-4 * (1.0 + std::fabs(reference[j]))) << j;
}

// Counts of two groups from Poisson components of means `means` (drawn here by inversion
// from a seeded 64-bit Mersenne Twister): a row of the first group comes from component
// k with probability firstShares[k], a row of the other with otherShares[k]. `first` and
// `other` name the groups; the data list the two alternately.
struct GroupCounts {
    std::vector<double> y;
    std::vector<int> group;  // 0: the first group, 1: the other
    std::string csv;
};

GroupCounts groupCounts(const char* first, const char* other, const std::vector<double>& firstShares,
                        const std::vector<double>& otherShares, const std::vector<double>& means, uint64_t seed)
{
    std::mt19937_64 g(seed);
    const auto uniform = [&g] { return ((g() >> 11) + 0.5) * 0x1.0p-53; };
    const auto poisson = [&](double lambda) {
        double u = uniform(), p = std::exp(-lambda), c = p;
        int count = 0;
        while (u > c && count < 1000) c += p *= lambda / ++count;
        return static_cast<double>(count);
    };
    GroupCounts d;
    d.csv = "y,g\n";
    for (int i = 0; i < 120; ++i) {
        const int group = i % 2;
        const std::vector<double>& shares = group == 0 ? firstShares : otherShares;
        const double u = uniform();
        size_t k = 0;
        for (double below = shares[0]; k + 1 < means.size() && u >= below; below += shares[++k]) {}
        d.y.push_back(poisson(means[k]));
        d.group.push_back(group);
        d.csv += std::to_string(static_cast<int>(d.y.back())) + "," + (group == 0 ? first : other) + "\n";
    }
    return d;
}

// Two groups of counts from Poisson components of means 1 and 8, the first component's
// share `firstShare` in the first group and `otherShare` in the other.
GroupCounts groupCounts(const char* first, const char* other, double firstShare, double otherShare, uint64_t seed)
{
    return groupCounts(first, other, {firstShare, 1 - firstShare}, {otherShare, 1 - otherShare}, {1.0, 8.0}, seed);
}

// The largest log likelihood of Poisson components, by EM from the means `mean`, whose
// probabilities in the first group are p[0] and in the other p[1]: a group's
// probabilities given empty are estimated (their mean posterior probabilities, from
// equal shares), ones given are held.
double groupMixtureLogLik(const GroupCounts& d, std::vector<double> mean, std::array<std::vector<double>, 2> p)
{
    const size_t K = mean.size();
    const std::array<bool, 2> free{p[0].empty(), p[1].empty()};
    for (size_t g = 0; g < 2; ++g)
        if (free[g]) p[g].assign(K, 1.0 / static_cast<double>(K));
    double logLik = -HUGE_VAL;
    std::vector<double> f(K);
    for (int iteration = 0; iteration < 100000; ++iteration) {
        std::vector<double> weight(K, 0.0), sum(K, 0.0);
        std::array<std::vector<double>, 2> posterior{std::vector<double>(K, 0.0), std::vector<double>(K, 0.0)};
        double rows[2] = {0, 0}, l = 0.0;
        for (size_t i = 0; i < d.y.size(); ++i) {
            const auto g = static_cast<size_t>(d.group[i]);
            const double logFactorial = std::lgamma(d.y[i] + 1);
            double total = 0.0;
            for (size_t k = 0; k < K; ++k) {
                f[k] = p[g][k] * std::exp(d.y[i] * std::log(mean[k]) - mean[k] - logFactorial);
                total += f[k];
            }
            l += std::log(total);
            for (size_t k = 0; k < K; ++k) {
                const double r = f[k] / total;
                weight[k] += r;
                sum[k] += r * d.y[i];
                posterior[g][k] += r;
            }
            rows[g] += 1;
        }
        for (size_t k = 0; k < K; ++k) mean[k] = sum[k] / weight[k];
        for (size_t g = 0; g < 2; ++g)
            if (free[g])
                for (size_t k = 0; k < K; ++k) p[g][k] = posterior[g][k] / rows[g];
        const bool settled = l - logLik <= 1e-13 * std::fabs(l);
        logLik = l;
        if (settled) break;
    }
    return logLik;
}

// Two components of means 1 and 8 whose first component's probability is q in the
// first group, the other group's estimated.
double groupMixtureLogLik(const GroupCounts& d, double q)
{
    return groupMixtureLogLik(d, {1.0, 8.0}, {std::vector<double>{q, 1 - q}, {}});
}

// The first group's counts all come from the component of mean 8: along the profile
// likelihood of the first group's logit of the other component (held at -2, -4, ..., -32;
// the rest at their maximum, by EM), the likelihood keeps rising toward its supremum,
// that probability at 0, which no finite coefficient reaches. The fit once stopped
// "converged" at a group coefficient near -10 with a standard error in the tens and exit
// 0. Now the test of estimates that run away takes in the mixing coefficients: a warning,
// the Convergence Status says why, the fit fails; and a range of one and two components
// chooses the one, the Poisson of the rows' mean, with a note on the two. Both orders of
// the groups' levels: the group that runs away has a coefficient of its own, or is the
// level the intercept stands for.
TEST(LikelihoodEdgesTest, MixingProbabilitiesOfAGroupOfOneComponentRunAway)
{
    const GroupCounts d = groupCounts("a", "b", 0.0, 0.5, 5);
    double previous = -HUGE_VAL;
    for (const double t : {-2.0, -4.0, -8.0, -16.0, -32.0}) {
        const double l = groupMixtureLogLik(d, 1.0 / (1.0 + std::exp(-t)));
        EXPECT_GT(l, previous) << t;
        previous = l;
    }
    const double supremum = groupMixtureLogLik(d, 0.0);
    EXPECT_GT(supremum, previous);
    EXPECT_LT(supremum - previous, 1e-6);

    double meanCount = 0.0, logFactorials = 0.0;
    for (const double y : d.y) {
        meanCount += y / static_cast<double>(d.y.size());
        logFactorials += std::lgamma(y + 1);
    }
    double oneComponent = -logFactorials;
    for (const double y : d.y) oneComponent += y * std::log(meanCount) - meanCount;

    for (const auto& [first, other] : {std::pair{"a", "b"}, std::pair{"z", "b"}}) {
        SCOPED_TRACE(std::string("the group that runs away is ") + first);
        const std::string csv = groupCounts(first, other, 0.0, 0.5, 5).csv;
        const std::vector<std::string> options{"--formula", "y ~ 1", "--dist", "poisson", "--class", "g",
                                               "--prob-formula", "~ g"};
        std::vector<std::string> two = options, range = options;
        two.insert(two.end(), {"--components", "2"});
        range.insert(range.end(), {"--components", "1:2"});
        const TablesRun run = fitText("group_counts.csv", csv, two);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("WARNING: The estimates of the mixing probabilities of component "), std::string::npos)
            << run.err;
        EXPECT_NE(run.out.find("so no maximum likelihood estimates exist for these data and mixing probability model"),
                  std::string::npos)
            << run.out;

        const TablesRun ranged = fitText("group_counts_range.csv", csv, range);
        ASSERT_EQ(ranged.status, 0) << ranged.err;
        const json* evaluation = findTable(ranged.tables, "CompEvaluation");
        ASSERT_NE(evaluation, nullptr);
        const std::string notes = (*evaluation)["notes"].dump();
        EXPECT_NE(notes.find("The single-component model (ID=1) was selected"), std::string::npos) << notes;
        EXPECT_NE(notes.find("The 2-component model (ID=2) has no maximum likelihood estimates: the estimates of the "
                             "mixing probabilities of its component"),
                  std::string::npos)
            << notes;
        EXPECT_NEAR(minusTwoLogL(ranged.tables), -2.0 * oneComponent, 1e-9 * std::fabs(oneComponent));
    }
}

// Groups whose rows come from both components (the first component's share 0.3 and
// 0.7) have a maximum: the fit converges, says nothing of estimates that run away, and
// its -2 log L is the maximum an EM of the two groups' probabilities and the two means
// reaches.
TEST(LikelihoodEdgesTest, MixingProbabilitiesOfGroupsThatMixHaveTheirMaximum)
{
    const GroupCounts d = groupCounts("a", "b", 0.3, 0.7, 8);
    const double reference = groupMixtureLogLik(d, {1.0, 8.0}, {});
    const TablesRun run = fitText("group_counts_mixed.csv", d.csv,
                                  {"--formula", "y ~ 1", "--dist", "poisson", "--class", "g", "--prob-formula", "~ g",
                                   "--components", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("run away"), std::string::npos) << run.err;
    EXPECT_NEAR(minusTwoLogL(run.tables), -2.0 * reference, 1e-8 * std::fabs(reference));
}

// Three components, of means 1, 8 and 25: the first group's rows from the last two alone,
// the other's from all three. Along the profile likelihood of the first group's
// probability of the component of mean 1 (held at e^-2, e^-4, ..., e^-32; the rest at
// their maximum, by EM) the likelihood keeps rising toward its supremum, that
// probability at 0. The fit ends with that component last, the one the mixing model's
// logits are taken relative to: its logit runs away as the group's coefficients of the
// other two grow together, which moving one block at a time does not follow. It once
// stopped "converged", both coefficients near 11 with standard errors near 50, exit 0;
// it now fails with the warning on component 3. Groups whose rows come from all three
// have their maximum, which an EM here reaches, and the fit converges there.
TEST(LikelihoodEdgesTest, MixingProbabilitiesOfTheLastOfThreeComponentsRunAway)
{
    const std::vector<double> means{1.0, 8.0, 25.0};
    const GroupCounts d = groupCounts("a", "b", {0.0, 0.5, 0.5}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, means, 4);
    double previous = -HUGE_VAL;
    for (const double t : {-2.0, -4.0, -8.0, -16.0, -32.0}) {
        const double q = std::exp(t);
        const double l = groupMixtureLogLik(d, means, {std::vector<double>{q, (1 - q) / 2, (1 - q) / 2}, {}});
        EXPECT_GT(l, previous) << t;
        previous = l;
    }
    EXPECT_GT(groupMixtureLogLik(d, means, {}), previous - 1e-6);
    const std::vector<std::string> options{"--formula", "y ~ 1", "--dist", "poisson", "--class", "g",
                                           "--prob-formula", "~ g", "--components", "3"};
    const TablesRun run = fitText("group_counts_three.csv", d.csv, options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("WARNING: The estimates of the mixing probabilities of component 3 run away"),
              std::string::npos)
        << run.err;

    const GroupCounts mixed = groupCounts("a", "b", {0.2, 0.5, 0.3}, {0.5, 0.2, 0.3}, means, 8);
    const double reference = groupMixtureLogLik(mixed, means, {});
    const TablesRun fit = fitText("group_counts_three_mixed.csv", mixed.csv, options);
    ASSERT_EQ(fit.status, 0) << fit.err;
    EXPECT_EQ(fit.err.find("run away"), std::string::npos) << fit.err;
    EXPECT_NEAR(minusTwoLogL(fit.tables), -2.0 * reference, 1e-8 * std::fabs(reference));
}

}  // namespace
