// The EM reference of the test-support library, checked on its own: one component
// against least squares and the Poisson model's closed form, the log-likelihood along
// the iterations, simulated mixtures recovered, a zero finite-difference score at the
// solution, frequencies against replicated rows, and the simulated CSV read back, by
// the test and by the engine's data intake.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::EmFit;
using emref::EmSettings;
using emref::Family;
using emref::Mixture;
using emref::Sample;

Sample oneCovariate(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& f = {})
{
    Sample s;
    s.y = y;
    for (double v : x) s.covariates.push_back({v});
    s.frequency = f;
    return s;
}

EmFit fit(const Sample& s, const Mixture& start, Family family, bool intercept = true)
{
    EmSettings settings;
    settings.family = family;
    settings.intercept = intercept;
    return emref::fitMixture(s, start, settings);
}

// --- One component -------------------------------------------------------------------

// Simple regression by the textbook formulas: slope Sxy/Sxx, intercept ybar - slope xbar,
// variance RSS/n, every sum weighted by the frequencies.
struct SimpleRegression {
    double intercept, slope, variance, logLikelihood;
};

SimpleRegression simpleRegression(const std::vector<double>& x, const std::vector<double>& y,
                                  const std::vector<double>& f)
{
    double n = 0, sx = 0, sy = 0;
    for (size_t i = 0; i < x.size(); ++i) n += f[i], sx += f[i] * x[i], sy += f[i] * y[i];
    const double xbar = sx / n, ybar = sy / n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) sxx += f[i] * (x[i] - xbar) * (x[i] - xbar), sxy += f[i] * (x[i] - xbar) * (y[i] - ybar);
    SimpleRegression r{};
    r.slope = sxy / sxx;
    r.intercept = ybar - r.slope * xbar;
    double rss = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = y[i] - r.intercept - r.slope * x[i];
        rss += f[i] * e * e;
    }
    r.variance = rss / n;
    r.logLikelihood = -0.5 * n * (std::log(2 * std::numbers::pi * r.variance) + 1);
    return r;
}

const Mixture kOneNormal{{1.0}, {Component{{0.0, 0.0}, 1.0}}};

TEST(IndependentEm, OneNormalComponentIsLeastSquares)
{
    // By hand: xbar 2, ybar 3, Sxx 10, Sxy 8, so slope 0.8 and intercept 1.4; the
    // residuals -0.4 0.8 -1 1.2 -0.6 give RSS 3.6 and the variance 0.72.
    const Sample s = oneCovariate({0, 1, 2, 3, 4}, {1, 3, 2, 5, 4});
    const EmFit r = fit(s, kOneNormal, Family::Normal);
    ASSERT_TRUE(r.converged);
    const Component& c = r.estimate.components[0];
    EXPECT_NEAR(c.beta[0], 1.4, 1e-13);
    EXPECT_NEAR(c.beta[1], 0.8, 1e-13);
    EXPECT_NEAR(c.variance, 0.72, 1e-13);
    EXPECT_DOUBLE_EQ(r.estimate.proportions[0], 1.0);
    EXPECT_NEAR(r.logLikelihood, -2.5 * (std::log(2 * std::numbers::pi * 0.72) + 1), 1e-12);
}

TEST(IndependentEm, FrequenciesCountRowsRepeatedly)
{
    const std::vector<double> x{0, 1, 2, 3, 4, 5}, y{1, 3, 2, 5, 4, 7}, f{2, 1, 1, 3, 1, 2};
    const SimpleRegression expect = simpleRegression(x, y, f);
    const EmFit r = fit(oneCovariate(x, y, f), kOneNormal, Family::Normal);
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.estimate.components[0].beta[0], expect.intercept, 1e-12);
    EXPECT_NEAR(r.estimate.components[0].beta[1], expect.slope, 1e-12);
    EXPECT_NEAR(r.estimate.components[0].variance, expect.variance, 1e-12);
    EXPECT_NEAR(r.logLikelihood, expect.logLikelihood, 1e-11);
}

TEST(IndependentEm, OneNormalWithoutCovariatesIsMeanAndVariance)
{
    // Mean 4, squared deviations 9 1 1 9 0 0: variance 20/6.
    Sample s;
    s.y = {1, 3, 5, 7, 4, 4};
    const EmFit r = fit(s, Mixture{{1.0}, {Component{{0.0}, 1.0}}}, Family::Normal);
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.estimate.components[0].beta[0], 4.0, 1e-13);
    EXPECT_NEAR(r.estimate.components[0].variance, 20.0 / 6, 1e-13);
}

TEST(IndependentEm, OnePoissonComponentIsTheGroupMeansOnTheLogScale)
{
    // A binary covariate: the fitted means are the group means 2 and 6, so the
    // intercept is log 2 and the slope log 3.
    const std::vector<double> x{0, 0, 0, 0, 1, 1, 1}, y{1, 2, 3, 2, 5, 7, 6};
    const EmFit r = fit(oneCovariate(x, y), kOneNormal, Family::Poisson);
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.estimate.components[0].beta[0], std::log(2.0), 1e-12);
    EXPECT_NEAR(r.estimate.components[0].beta[1], std::log(3.0), 1e-12);
    double ll = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double mu = x[i] ? 6.0 : 2.0;
        ll += y[i] * std::log(mu) - mu - std::lgamma(y[i] + 1);
    }
    EXPECT_NEAR(r.logLikelihood, ll, 1e-12);
}

TEST(IndependentEm, PoissonWithoutInterceptFitsThroughTheOrigin)
{
    // log mu = b x with x in {1, 2}: with u = e^b the score sum (y - e^(b x)) x = 0 reads
    // (3 + 1 - 2u) + 2 (5 + 9 - 2u^2) = 0, that is 4u^2 + 2u - 32 = 0.
    const std::vector<double> x{1, 1, 2, 2}, y{3, 1, 5, 9};
    const double u = (-2 + std::sqrt(4 + 4 * 4 * 32.0)) / 8;
    const EmFit r = fit(oneCovariate(x, y), Mixture{{1.0}, {Component{{0.0}, 1.0}}}, Family::Poisson, false);
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.estimate.components[0].beta[0], std::log(u), 1e-12);
}

// --- Mixtures ------------------------------------------------------------------------

struct MixtureCase {
    const char* name;
    Family family;
    Mixture truth;
    Mixture start;    // near the truth, so that the components keep their order
    Mixture poor;     // far from it: many iterations
    double coefficientTolerance, varianceTolerance, proportionTolerance;
};

// Normal regression with two covariates, Poisson regression with one, and a normal
// mixture without covariates. The tolerances are about five standard errors at 4000
// rows (of a variance v from m rows, v sqrt(2 / m); of a mean, sqrt(v / m)).
std::vector<MixtureCase> mixtureCases()
{
    return {
        {"normal regression", Family::Normal,
         Mixture{{0.4, 0.6}, {Component{{0.0, 1.0, -1.0}, 0.25}, Component{{5.0, -1.0, 2.0}, 1.0}}},
         Mixture{{0.5, 0.5}, {Component{{0.5, 0.5, -0.5}, 1.0}, Component{{4.0, 0.0, 1.0}, 2.0}}},
         Mixture{{0.5, 0.5}, {Component{{2.0, 0.0, 0.0}, 4.0}, Component{{3.0, 0.0, 0.0}, 4.0}}}, 0.1, 0.15, 0.04},
        {"Poisson regression", Family::Poisson,
         Mixture{{0.5, 0.5}, {Component{{0.5, 0.5}, 1.0}, Component{{2.5, -0.5}, 1.0}}},
         Mixture{{0.5, 0.5}, {Component{{0.2, 0.2}, 1.0}, Component{{2.0, 0.0}, 1.0}}},
         Mixture{{0.5, 0.5}, {Component{{1.4, 0.0}, 1.0}, Component{{1.6, 0.0}, 1.0}}}, 0.12, 0.0, 0.05},
        {"normal means", Family::Normal,
         Mixture{{0.3, 0.7}, {Component{{-3.0}, 1.0}, Component{{3.0}, 0.5}}},
         Mixture{{0.5, 0.5}, {Component{{-1.0}, 2.0}, Component{{1.0}, 2.0}}},
         Mixture{{0.5, 0.5}, {Component{{-0.1}, 9.0}, Component{{0.1}, 9.0}}}, 0.15, 0.2, 0.04},
    };
}

constexpr int kRows = 4000;

TEST(IndependentEm, LogLikelihoodNeverDecreases)
{
    for (const MixtureCase& c : mixtureCases()) {
        SCOPED_TRACE(c.name);
        const Sample s = emref::simulate(c.truth, c.family, kRows, 17);
        const EmFit r = fit(s, c.poor, c.family);
        ASSERT_TRUE(r.converged);
        EXPECT_GT(r.iterations, 10);
        ASSERT_EQ(r.history.size(), static_cast<size_t>(r.iterations) + 1);
        // Rounding of a sum over the rows is the only slack.
        const double slack = 1e-12 * std::fabs(r.logLikelihood);
        for (size_t i = 1; i < r.history.size(); ++i) EXPECT_GE(r.history[i], r.history[i - 1] - slack) << i;
        EXPECT_EQ(r.history.back(), r.logLikelihood);
        EXPECT_DOUBLE_EQ(emref::logLikelihood(s, r.estimate, c.family), r.logLikelihood);
    }
}

TEST(IndependentEm, SeparatedMixturesAreRecovered)
{
    for (const MixtureCase& c : mixtureCases()) {
        SCOPED_TRACE(c.name);
        const Sample s = emref::simulate(c.truth, c.family, kRows, 2024);
        const EmFit r = fit(s, c.start, c.family);
        ASSERT_TRUE(r.converged);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(r.estimate.proportions[k], c.truth.proportions[k], c.proportionTolerance) << k;
            const Component& e = r.estimate.components[k];
            const Component& t = c.truth.components[k];
            for (size_t j = 0; j < t.beta.size(); ++j) EXPECT_NEAR(e.beta[j], t.beta[j], c.coefficientTolerance) << k << j;
            if (c.family == Family::Normal) {
                EXPECT_NEAR(e.variance, t.variance, c.varianceTolerance) << k;
            }
        }
        // The truth fits the sample no better than the maximum does.
        EXPECT_GE(r.logLikelihood, emref::logLikelihood(s, c.truth, c.family));
    }
}

// The free parameters of a mixture: every coefficient, the log of every normal variance,
// and the logits log(pi_k / pi_K) of the proportions.
std::vector<double> flatten(const Mixture& m, Family family)
{
    std::vector<double> theta;
    for (const Component& c : m.components) {
        theta.insert(theta.end(), c.beta.begin(), c.beta.end());
        if (family == Family::Normal) theta.push_back(std::log(c.variance));
    }
    for (int k = 0; k + 1 < m.size(); ++k) theta.push_back(std::log(m.proportions[k] / m.proportions.back()));
    return theta;
}

Mixture unflatten(const std::vector<double>& theta, const Mixture& shape, Family family)
{
    Mixture m = shape;
    size_t at = 0;
    for (Component& c : m.components) {
        for (double& b : c.beta) b = theta[at++];
        if (family == Family::Normal) c.variance = std::exp(theta[at++]);
    }
    double total = 1.0;
    for (int k = 0; k + 1 < m.size(); ++k) total += std::exp(theta[at + static_cast<size_t>(k)]);
    for (int k = 0; k < m.size(); ++k)
        m.proportions[static_cast<size_t>(k)] = (k + 1 < m.size() ? std::exp(theta[at + static_cast<size_t>(k)]) : 1.0) / total;
    return m;
}

// Central differences of the log-likelihood in the free parameters.
std::vector<double> numericScore(const Sample& s, const Mixture& m, Family family)
{
    const std::vector<double> theta = flatten(m, family);
    std::vector<double> score(theta.size());
    for (size_t j = 0; j < theta.size(); ++j) {
        const double h = 1e-5 * std::max(1.0, std::fabs(theta[j]));
        std::vector<double> up = theta, down = theta;
        up[j] += h;
        down[j] -= h;
        score[j] = (emref::logLikelihood(s, unflatten(up, m, family), family) -
                    emref::logLikelihood(s, unflatten(down, m, family), family)) /
                   (2 * h);
    }
    return score;
}

TEST(IndependentEm, ScoreVanishesAtTheSolution)
{
    for (const MixtureCase& c : mixtureCases()) {
        SCOPED_TRACE(c.name);
        const Sample s = emref::simulate(c.truth, c.family, kRows, 99);
        const EmFit r = fit(s, c.start, c.family);
        ASSERT_TRUE(r.converged);
        // A parameter 0.01 off the maximum gives a score of order rows * 0.01; at the
        // maximum only the stopping rule and the differencing remain.
        const std::vector<double> score = numericScore(s, r.estimate, c.family);
        for (size_t j = 0; j < score.size(); ++j) EXPECT_LT(std::fabs(score[j]), 1e-6 * kRows) << j;

        Mixture off = r.estimate;
        off.components[0].beta[0] += 0.01;
        EXPECT_GT(std::fabs(numericScore(s, off, c.family)[0]), 1.0);
    }
}

TEST(IndependentEm, FrequenciesEqualReplicatedRows)
{
    const MixtureCase c = mixtureCases()[0];
    const Sample weighted = emref::simulate(c.truth, c.family, 500, 5, true, true);
    Sample replicated;
    for (int i = 0; i < weighted.rows(); ++i)
        for (int n = 0; n < static_cast<int>(weighted.frequency[static_cast<size_t>(i)]); ++n) {
            replicated.y.push_back(weighted.y[static_cast<size_t>(i)]);
            replicated.covariates.push_back(weighted.covariates[static_cast<size_t>(i)]);
        }
    const EmFit a = fit(weighted, c.start, c.family);
    const EmFit b = fit(replicated, c.start, c.family);
    ASSERT_TRUE(a.converged);
    ASSERT_TRUE(b.converged);
    EXPECT_NEAR(a.logLikelihood, b.logLikelihood, 1e-9 * std::fabs(b.logLikelihood));
    const std::vector<double> ta = flatten(a.estimate, c.family), tb = flatten(b.estimate, c.family);
    for (size_t j = 0; j < ta.size(); ++j) EXPECT_NEAR(ta[j], tb[j], 1e-7) << j;
}

TEST(IndependentEm, ComponentWithoutRowsStopsUnconverged)
{
    // The second component sits so far away that it takes no row.
    Sample s;
    s.y = {0.1, -0.2, 0.3, 0.0};
    const Mixture start{{0.5, 0.5}, {Component{{0.0}, 1.0}, Component{{1e6}, 1e-4}}};
    const EmFit r = fit(s, start, Family::Normal);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.iterations, 0);
}

// --- Simulation and CSV -------------------------------------------------------------

std::vector<std::vector<double>> parseCsv(const std::string& text, std::string* header)
{
    std::istringstream in(text);
    std::getline(in, *header);
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<double> values;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) values.push_back(std::strtod(field.c_str(), nullptr));
        rows.push_back(values);
    }
    return rows;
}

TEST(IndependentEm, SimulationIsSeededAndItsCsvReadsBackExactly)
{
    const MixtureCase c = mixtureCases()[1];
    const Sample s = emref::simulate(c.truth, Family::Poisson, 200, 7, true, true);
    const Sample again = emref::simulate(c.truth, Family::Poisson, 200, 7, true, true);
    const Sample other = emref::simulate(c.truth, Family::Poisson, 200, 8, true, true);
    EXPECT_EQ(s.y, again.y);
    EXPECT_EQ(s.covariates, again.covariates);
    EXPECT_NE(s.covariates, other.covariates);

    std::string header;
    const auto rows = parseCsv(emref::csvText(s), &header);
    EXPECT_EQ(header, "y,x1,f");
    ASSERT_EQ(rows.size(), 200u);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], s.y[i]);
        EXPECT_EQ(rows[i][1], s.covariates[i][0]);
        EXPECT_EQ(rows[i][2], s.frequency[i]);
        EXPECT_EQ(s.y[i], std::floor(s.y[i]));
        EXPECT_GE(s.y[i], 0.0);
        EXPECT_TRUE(s.frequency[i] >= 1 && s.frequency[i] <= 4 && s.frequency[i] == std::floor(s.frequency[i]));
        EXPECT_TRUE(s.component[i] == 0 || s.component[i] == 1);
    }
    Sample plain;
    plain.y = {1.5};
    EXPECT_EQ(emref::csvText(plain), "y\n1.5\n");
}

// The engine's data intake reads the simulated file: every row used, the frequencies
// summed.
class IndependentEmIntake : public fittest::FitTest {};

TEST_F(IndependentEmIntake, EngineReadsTheSimulatedCsv)
{
    const MixtureCase c = mixtureCases()[0];
    const Sample s = emref::simulate(c.truth, c.family, 300, 3, true, true);
    mh::DataSourceSpec spec = fittest::roles({"y"});
    spec.frequency = "f";
    ASSERT_NE(prepare(emref::csvText(s), spec, DIST_NORMAL, "x1 x2", 2), nullptr);
    double total = 0;
    for (double f : s.frequency) total += f;
    EXPECT_EQ(state()->nUsed, 300);
    EXPECT_EQ(state()->frequencyUsed, total);
}

}  // namespace
