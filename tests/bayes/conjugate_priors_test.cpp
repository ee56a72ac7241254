// The priors of the conjugate path: the default of every response distribution with
// and without priors from the data and under either normal prior, data-based defaults
// that are no valid prior falling back to the plain ones, the host's mean and scale
// lists (an entry of the wrong family or with an invalid value reported and replaced),
// and the note on an unused variance factor. Data-based values are worked out here
// from the data the summary was made of.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/inverse_gamma.hpp>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bayes/priors.h"
#include "tests/bayes/prior_fixture.h"

namespace {

using priortest::M;

// A prior as a test expects it; code 0: the parameter has none.
struct Expected {
    int32_t code;
    double p1, p2;
};

// The weighted mean and variance of the values, in two passes.
struct Moments {
    double mean, variance;
};

Moments weightedMoments(const std::vector<double>& y, const std::vector<double>& w)
{
    double total = 0.0, sum = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        total += w[i];
        sum += w[i] * y[i];
    }
    const double mean = sum / total;
    double squares = 0.0;
    for (size_t i = 0; i < y.size(); ++i) squares += w[i] * (y[i] - mean) * (y[i] - mean);
    return {mean, squares / total};
}

const std::vector<double> kValues = {1.0, 2.0, 4.0, 7.0};
const std::vector<double> kWeights = {1.0, 2.0, 1.0, 0.5};

class ConjugatePriorsTest : public priortest::PriorTest {
protected:
    // K components of one model: K means, then K scales when the model has them.
    void components(uint32_t dist, int32_t K, bool scales)
    {
        model.spec.dist = dist;
        std::vector<priortest::Param> params;
        for (int32_t k = 0; k < K; ++k) params.push_back({k, PARM_MEAN});
        if (scales)
            for (int32_t k = 0; k < K; ++k) params.push_back({k, PARM_SCALE});
        for (int32_t k = 0; k + 1 < K; ++k) params.push_back({k, PARM_MIXING});
        layout(K, params);
        state()->dataScaleMeans = 1;  // the conjugate path draws the means on the data scale
    }

    void expectPrior(size_t i, const Expected& e, int32_t runLength = 1) const
    {
        SCOPED_TRACE(testing::Message() << "parameter " << i);
        const ParameterPrior& p = priors[i];
        if (e.code == 0) {
            EXPECT_EQ(p.distribution, PRIOR_NONE);
            return;
        }
        EXPECT_EQ(p.distribution, e.code);
        EXPECT_NEAR(p.parameter1, e.p1, 1e-14 * std::max(1.0, std::fabs(e.p1)));
        EXPECT_NEAR(p.parameter2, e.p2, 1e-14 * std::max(1.0, std::fabs(e.p2)));
        EXPECT_EQ(p.runLength, runLength);
    }

    void levelizedResponse(std::vector<int32_t> frequencies, int32_t event)
    {
        levels = std::move(frequencies);
        response.levelized = 1;
        summary.levelCount = static_cast<int32_t>(levels.size());
        summary.levelFrequencies = levels.data();
        state()->eventLevel = event;
    }

    std::vector<int32_t> levels;
};

// ---------------------------------------------------------------------------

struct NormalCase {
    const char* name;
    uint32_t dist;
    bool fromData, conditional;
    double varianceFactor;
};

TEST_F(ConjugatePriorsTest, NormalAndTDefaults)
{
    const Moments data = weightedMoments(kValues, kWeights);
    const double range = 7.0 - 1.0;
    const NormalCase cases[] = {
        {"plain", DIST_NORMAL, false, false, M},
        {"plain conditional", DIST_NORMAL, false, true, M},
        {"data", DIST_NORMAL, true, false, M},
        {"data conditional", DIST_NORMAL, true, true, M},
        {"data, factor 50", DIST_NORMAL, true, false, 50},
        {"plain, factor 0 means 1000", DIST_NORMAL, false, false, 0},
        {"t, data", DIST_T, true, false, M},
    };
    for (const NormalCase& c : cases) {
        SCOPED_TRACE(c.name);
        components(c.dist, 2, true);
        summarize(kValues, kWeights);
        bayes.dataPriors = c.fromData;
        bayes.conditionalPrior = c.conditional;
        bayes.varianceFactor = c.varianceFactor;
        const double d = engIsMissing(c.varianceFactor) || c.varianceFactor == 0 ? 1000.0 : c.varianceFactor;
        baySetConjugatePriors(state());
        Expected mean{DIST_NORMAL, 0.0, d};
        Expected scale{DIST_INVERSE_GAMMA, 2.001, 1.001};
        if (c.conditional) mean = {DIST_NORMAL, c.fromData ? data.mean : 0.0, c.fromData ? 2.6 / range : 0.001};
        else if (c.fromData) mean = {DIST_NORMAL, data.mean, d * data.variance};
        if (c.fromData) scale = {DIST_INVERSE_GAMMA, 1.28, 0.36 * data.variance};
        for (size_t i = 0; i < 2; ++i) expectPrior(i, mean);
        for (size_t i = 2; i < 4; ++i) expectPrior(i, scale);
        expectPrior(4, {0, 0, 0});  // the mixing parameter gets none
        // The moments: a conditional prior's variance is the component variance over
        // p2, which the check cannot know.
        EXPECT_EQ(priors[0].priorMean, mean.p1);
        if (c.conditional) EXPECT_TRUE(engIsMissing(priors[0].priorVariance));
        else EXPECT_EQ(priors[0].priorVariance, mean.p2);
        const boost::math::inverse_gamma_distribution<double> ig(scale.p1, scale.p2);
        EXPECT_NEAR(priors[2].priorMean, boost::math::mean(ig), 1e-12 * boost::math::mean(ig));
        EXPECT_TRUE(invalidNotes().empty());
    }
}

TEST_F(ConjugatePriorsTest, DiscreteAndExponentialDefaults)
{
    struct Case {
        const char* name;
        uint32_t dist;
        bool fromData;
        std::vector<double> y;  // unit weights; empty: see below
        Expected prior;
    };
    const Case cases[] = {
        {"poisson, data", DIST_POISSON, true, {0, 1, 3, 6}, {DIST_GAMMA, 1.0, 1.0 / 2.5}},
        {"poisson, plain", DIST_POISSON, false, {0, 1, 3, 6}, {DIST_GAMMA, 0.001, 0.001}},
        {"poisson, data mean 0", DIST_POISSON, true, {0, 0, 0}, {DIST_GAMMA, 0.001, 0.001}},
        {"exponential, data", DIST_EXPONENTIAL, true, {0.5, 1.0, 3.0}, {DIST_INVERSE_GAMMA, 3.0, 3.0}},
        {"exponential, plain", DIST_EXPONENTIAL, false, {0.5, 1.0, 3.0}, {DIST_INVERSE_GAMMA, 2.001, 1.001}},
        {"exponential, data mean 0", DIST_EXPONENTIAL, true, {0, 0}, {DIST_INVERSE_GAMMA, 2.001, 1.001}},
        {"binary without weights, data", DIST_BINARY, true, {}, {DIST_BETA, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        components(c.dist, 2, false);
        summarize(c.y, std::vector<double>(c.y.size(), 1.0));
        bayes.dataPriors = c.fromData;
        baySetConjugatePriors(state());
        expectPrior(0, c.prior);
        expectPrior(1, c.prior);
        expectPrior(2, {0, 0, 0});
        EXPECT_TRUE(lines().empty());
    }
}

TEST_F(ConjugatePriorsTest, DataBasedMeansHaveTheDataMeanAsPriorMean)
{
    // Poisson: gamma(1, 1/ybar); exponential: inverse gamma(3, 2 ybar).
    components(DIST_POISSON, 1, false);
    summarize({0, 1, 3, 6}, {1, 1, 1, 1});
    bayes.dataPriors = 1;
    baySetConjugatePriors(state());
    EXPECT_NEAR(priors[0].priorMean, boost::math::mean(boost::math::gamma_distribution<double>(1.0, 2.5)), 1e-14);

    components(DIST_EXPONENTIAL, 1, false);
    summarize({0.5, 1.0, 3.0}, {1, 1, 1});
    baySetConjugatePriors(state());
    EXPECT_NEAR(priors[0].priorMean, 1.5, 1e-14);
    EXPECT_NEAR(priors[0].priorVariance,
                boost::math::variance(boost::math::inverse_gamma_distribution<double>(3.0, 3.0)), 1e-13);
}

TEST_F(ConjugatePriorsTest, BinaryAndBinomialProportions)
{
    // A binary response with event proportion 0.25: beta(1/3, 1), whose mean is 0.25.
    components(DIST_BINARY, 1, false);
    levelizedResponse({30, 10}, 1);
    bayes.dataPriors = 1;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0 / 3.0, 1.0});
    EXPECT_NEAR(priors[0].priorMean, boost::math::mean(boost::math::beta_distribution<double>(1.0 / 3.0, 1.0)), 1e-15);
    EXPECT_NEAR(priors[0].priorMean, 0.25, 1e-15);

    // Without priors from the data, or without an event level: beta(1, 1).
    components(DIST_BINARY, 1, false);
    bayes.dataPriors = 0;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0, 1.0});
    components(DIST_BINARY, 1, false);
    bayes.dataPriors = 1;
    levelizedResponse({30, 10}, -1);
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0, 1.0});
    // An event level with every observation: 1 - ybar is 0, beta(1, 1).
    components(DIST_BINARY, 1, false);
    levelizedResponse({0, 10}, 1);
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0, 1.0});

    // A binomial with trials: events over trials, 8/20.
    components(DIST_BINOMIAL, 1, false);
    response.levelized = 0;
    state()->trialsVariable = &trials;
    model.usesTrials = 1;
    summary.eventTotal = 8.0;
    summary.trialTotal = 20.0;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 0.4 / 0.6, 1.0});
}

TEST_F(ConjugatePriorsTest, InvalidDataBasedDefaultsFallBackToThePlainOnes)
{
    // A binary proportion of 0 would give beta(0, 1).
    components(DIST_BINARY, 1, false);
    levelizedResponse({40, 0}, 1);
    bayes.dataPriors = 1;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0, 1.0});
    EXPECT_EQ(priors[0].priorMean, 0.5);

    // A response without spread would give a normal variance and an inverse gamma scale
    // of 0.
    response.levelized = 0;
    components(DIST_NORMAL, 2, true);
    summarize({2.5, 2.5, 2.5}, {1, 2, 1});
    baySetConjugatePriors(state());
    for (size_t i = 0; i < 2; ++i) expectPrior(i, {DIST_NORMAL, 0.0, 1000.0});
    for (size_t i = 2; i < 4; ++i) expectPrior(i, {DIST_INVERSE_GAMMA, 2.001, 1.001});
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(engIsMissing(priors[i].priorMean)) << i;

    // A binomial without trials summed: no mean, the plain default.
    components(DIST_BINOMIAL, 1, false);
    state()->trialsVariable = &trials;
    model.usesTrials = 1;
    summary.eventTotal = 0.0;
    summary.trialTotal = 0.0;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_BETA, 1.0, 1.0});
    EXPECT_TRUE(lines().empty());
}

TEST_F(ConjugatePriorsTest, GivenParametersStayAndShapeTheDataDefaults)
{
    // A Poisson mean with the shape given by the list: the rate makes the prior mean
    // the data mean, shape / ybar.
    components(DIST_POISSON, 1, false);
    summarize({0, 1, 3, 6}, {1, 1, 1, 1});
    bayes.dataPriors = 1;
    PriorEntry entry{DIST_GAMMA, 1, 4.0, M};
    bayes.meanPriors = &entry;
    bayes.meanPriorCount = 1;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_GAMMA, 4.0, 4.0 / 2.5});
    EXPECT_NEAR(priors[0].priorMean, 2.5, 1e-15);
}

// ---------------------------------------------------------------------------
// The host's lists.

TEST_F(ConjugatePriorsTest, MeanListTakesItsEntriesInOrderAndKeepsPriorsSet)
{
    components(DIST_NORMAL, 3, true);
    priors[1] = ParameterPrior{DIST_NORMAL, 1, 7.0, 8.0, M, M};  // already set: kept
    PriorEntry entries[] = {
        {DIST_NORMAL, 2, 5.0, 10.0},   // means 0 and 1
        {DIST_GAMMA, 1, 2.0, 3.0},     // mean 2: the wrong family
        {DIST_NORMAL, 4, 1.0, 1.0},    // past the last mean: nothing
    };
    bayes.meanPriors = entries;
    bayes.meanPriorCount = 3;
    baySetConjugatePriors(state());
    expectPrior(0, {DIST_NORMAL, 5.0, 10.0}, 2);  // a list's prior keeps its run
    EXPECT_EQ(priors[0].priorMean, 5.0);
    expectPrior(1, {DIST_NORMAL, 7.0, 8.0});
    expectPrior(2, {DIST_NORMAL, 0.0, 1000.0});
    for (size_t i = 3; i < 6; ++i) expectPrior(i, {DIST_INVERSE_GAMMA, 2.001, 1.001});
    EXPECT_EQ(invalidNotes(), std::vector<std::string>{invalidText("2", "3", "Normal")});
}

TEST_F(ConjugatePriorsTest, MeanListEntriesAreCheckedLikeTheDefaults)
{
    struct Case {
        uint32_t dist;
        PriorEntry entry;
        Expected prior;
        std::string note;
    };
    const Case cases[] = {
        // An invalid variance: the valid mean stays, the default variance completes it.
        {DIST_NORMAL, {DIST_NORMAL, 1, 1.0, 0.0}, {DIST_NORMAL, 1.0, 1000.0}, invalidText("1", "0", "Normal")},
        {DIST_POISSON, {DIST_NORMAL, 1, 1.0, 2.0}, {DIST_GAMMA, 0.001, 0.001}, invalidText("1", "2", "Gamma")},
        {DIST_POISSON, {DIST_GAMMA, 1, 2.0, 0.0}, {DIST_GAMMA, 2.0, 0.001}, invalidText("2", "0", "Gamma")},
        {DIST_BINARY, {DIST_UNIFORM, 1, 0.0, 1.0}, {DIST_BETA, 1.0, 1.0}, invalidText("0", "1", "Beta")},
        {DIST_EXPONENTIAL, {DIST_GAMMA, 1, 3.0, 2.0}, {DIST_INVERSE_GAMMA, 2.001, 1.001},
         invalidText("3", "2", "Inverse Gamma")},
        // A right family with valid values: taken as given.
        {DIST_BINOMIAL, {DIST_BETA, 1, 2.0, 5.0}, {DIST_BETA, 2.0, 5.0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        mh::clearJournal(parent);
        components(c.dist, 1, false);
        PriorEntry entry = c.entry;
        bayes.meanPriors = &entry;
        bayes.meanPriorCount = 1;
        baySetConjugatePriors(state());
        EXPECT_EQ(priors[0].distribution, c.prior.code);
        EXPECT_EQ(priors[0].parameter1, c.prior.p1);
        EXPECT_EQ(priors[0].parameter2, c.prior.p2);
        EXPECT_FALSE(engIsMissing(priors[0].priorMean));
        const std::vector<std::string> expected = c.note.empty() ? std::vector<std::string>{} : std::vector{c.note};
        EXPECT_EQ(invalidNotes(), expected);
    }
}

TEST_F(ConjugatePriorsTest, ScaleListTakesInverseGammaEntriesOnly)
{
    components(DIST_NORMAL, 3, true);
    PriorEntry entries[] = {
        {DIST_INVERSE_GAMMA, 1, 3.0, 2.0},
        {DIST_NORMAL, 1, 1.0, 1.0},          // not an inverse gamma
        {DIST_INVERSE_GAMMA, 1, 4.0, -1.0},  // invalid scale
    };
    bayes.scalePriors = entries;
    bayes.scalePriorCount = 3;
    baySetConjugatePriors(state());
    expectPrior(3, {DIST_INVERSE_GAMMA, 3.0, 2.0});
    EXPECT_EQ(priors[3].priorMean, 1.0);  // 2 / (3 - 1)
    expectPrior(4, {DIST_INVERSE_GAMMA, 2.001, 1.001});
    expectPrior(5, {DIST_INVERSE_GAMMA, 4.0, 1.001});
    const std::vector<std::string> expected = {invalidText("1", "1", "Inverse Gamma"),
                                               invalidText("4", "-1", "Inverse Gamma")};
    EXPECT_EQ(invalidNotes(), expected);
    for (size_t i = 0; i < 3; ++i) expectPrior(i, {DIST_NORMAL, 0.0, 1000.0});
}

// ---------------------------------------------------------------------------
// The variance factor's note.

TEST_F(ConjugatePriorsTest, UnusedVarianceFactorIsNotedOnce)
{
    struct Case {
        const char* name;
        uint32_t dist;
        bool scales, conditional;
        double varianceFactor;
        bool onlyVarianceGiven;
        int notes;
    };
    const Case cases[] = {
        {"poisson with a factor", DIST_POISSON, false, false, 50, false, 1},
        {"poisson without", DIST_POISSON, false, false, M, false, 0},
        {"poisson, factor 0", DIST_POISSON, false, false, 0, false, 0},
        {"binary with a factor", DIST_BINARY, false, false, 50, false, 1},
        {"exponential with a factor", DIST_EXPONENTIAL, false, false, 50, false, 1},
        {"normal, independence prior", DIST_NORMAL, true, false, 50, false, 0},
        {"normal, conditional prior", DIST_NORMAL, true, true, 50, false, 1},
        {"normal, only a variance given", DIST_NORMAL, true, false, 50, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mh::clearJournal(parent);
        components(c.dist, 2, c.scales);
        bayes.conditionalPrior = c.conditional;
        bayes.varianceFactor = c.varianceFactor;
        PriorEntry entry{DIST_NORMAL, 2, M, 4.0};
        bayes.meanPriors = c.onlyVarianceGiven ? &entry : nullptr;
        bayes.meanPriorCount = c.onlyVarianceGiven ? 1 : 0;
        baySetConjugatePriors(state());
        EXPECT_EQ(countOf(VARNIX_HOMMIX_NOVAR), c.notes);
        EXPECT_TRUE(invalidNotes().empty());
    }
}

}  // namespace
