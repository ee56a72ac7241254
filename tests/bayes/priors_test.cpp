// The priors' log densities: against Boost.Math's densities where every guarded
// logarithm is an ordinary one, against values worked out by hand on the guarded
// branches, and the codes and arguments that have no density. The check of a prior's
// parameters: statuses, the parameters it leaves, the moments against Boost.Math's,
// and the note on invalid values with the values as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/inverse_gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/uniform.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bayes/priors.h"
#include "engine/distributions.h"
#include "host/missing.h"
#include "tests/bayes/prior_fixture.h"

namespace {

constexpr double EPSILON = 1e-8;
constexpr double HALF_LOG_2PI = 0.9189385332046728;  // log sqrt(2 pi)

struct PriorCase {
    int32_t code;
    double p1, p2, x;
};

double boostLogDensity(const PriorCase& c)
{
    namespace bm = boost::math;
    switch (c.code) {
        case DIST_NORMAL: return std::log(bm::pdf(bm::normal_distribution<double>(c.p1, std::sqrt(c.p2)), c.x));
        case DIST_GAMMA: return std::log(bm::pdf(bm::gamma_distribution<double>(c.p1, 1.0 / c.p2), c.x));
        case DIST_BETA: return std::log(bm::pdf(bm::beta_distribution<double>(c.p1, c.p2), c.x));
        case DIST_INVERSE_GAMMA: return std::log(bm::pdf(bm::inverse_gamma_distribution<double>(c.p1, c.p2), c.x));
        default: return NAN;
    }
}

double logPrior(const PriorCase& c, double epsilon = EPSILON)
{
    const double parameters[2] = {c.p1, c.p2};
    return bayLogPriorDensity(c.code, parameters, c.x, epsilon);
}

// A case whose value is worked out by hand.
struct GuardedCase {
    PriorCase prior;
    double expected;
};

template <std::size_t N>
void expectCases(const GuardedCase (&cases)[N], double epsilon)
{
    for (const GuardedCase& c : cases) {
        EXPECT_NEAR(logPrior(c.prior, epsilon), c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)))
            << "code " << c.prior.code << " (" << c.prior.p1 << ", " << c.prior.p2 << ") at " << c.prior.x;
    }
}

bool isMissingDot(double value)
{
    return std::bit_cast<uint64_t>(value) == MISSING_DOT_BITS;
}

TEST(LogPriorDensity, MatchesTheDensitiesAtOrdinaryArguments)
{
    // Every parameter and x (and 1 - x for the beta) above epsilon: L is the logarithm.
    const PriorCase cases[] = {
        {DIST_NORMAL, 0.0, 1.0, 0.5},        {DIST_NORMAL, 2.0, 4.0, -1.0},
        {DIST_NORMAL, -3.0, 0.25, -2.9},     {DIST_NORMAL, 10.0, 100.0, 40.0},
        {DIST_GAMMA, 2.0, 3.0, 0.7},         {DIST_GAMMA, 0.5, 1.0, 2.5},
        {DIST_GAMMA, 15.0, 2.0, 7.2},        {DIST_GAMMA, 1.0, 0.5, 3.0},
        {DIST_GAMMA, 0.001, 0.001, 4.0},     {DIST_GAMMA, 40.0, 0.1, 900.0},
        {DIST_BETA, 2.0, 5.0, 0.3},          {DIST_BETA, 0.5, 0.5, 0.9},
        {DIST_BETA, 1.0, 3.0, 0.2},          {DIST_BETA, 4.0, 1.0, 0.6},
        {DIST_BETA, 30.0, 20.0, 0.55},       {DIST_BETA, 1.0 / 3.0, 1.0, 0.01},
        {DIST_INVERSE_GAMMA, 3.0, 2.0, 0.8}, {DIST_INVERSE_GAMMA, 2.001, 1.001, 1.5},
        {DIST_INVERSE_GAMMA, 0.5, 4.0, 10.0}, {DIST_INVERSE_GAMMA, 20.0, 5.0, 0.3},
    };
    for (const PriorCase& c : cases) {
        const double expected = boostLogDensity(c);
        EXPECT_NEAR(logPrior(c), expected, 1e-12 * std::max(1.0, std::fabs(expected)))
            << "code " << c.code << " (" << c.p1 << ", " << c.p2 << ") at " << c.x;
    }
}

TEST(LogPriorDensity, StandardNormalAtItsMeanIsMinusLogSqrtTwoPi)
{
    EXPECT_EQ(logPrior({DIST_NORMAL, 0.0, 1.0, 0.0}), -HALF_LOG_2PI);
    EXPECT_EQ(logPrior({DIST_NORMAL, -7.5, 1.0, -7.5}), -HALF_LOG_2PI);
}

TEST(LogPriorDensity, UniformBetaIsZeroEverywhere)
{
    for (double x : {-0.5, 0.0, 1e-20, 0.3, 1.0 - 1e-12, 1.0, 2.0}) {
        EXPECT_EQ(logPrior({DIST_BETA, 1.0, 1.0, x}), 0.0) << x;
    }
}

TEST(LogPriorDensity, CodesWithoutADensityAreMissing)
{
    for (int32_t code : {int32_t{DIST_UNIFORM}, 0, 2, 99, -1}) {
        EXPECT_TRUE(isMissingDot(logPrior({code, 1.0, 3.0, 2.0}))) << code;
    }
}

TEST(LogPriorDensity, GammaThatCannotBeEvaluatedIsMissing)
{
    const PriorCase cases[] = {
        {DIST_GAMMA, 2.0, 1.0, -0.5},  // below the support
        {DIST_GAMMA, 0.0, 1.0, 1.0},   // no shape
        {DIST_GAMMA, -1.0, 1.0, 1.0},
        {DIST_GAMMA, 2.0, 1.0, 0.0},   // the density at 0 for a shape other than 1
        {DIST_GAMMA, 0.5, 1.0, 0.0},
    };
    for (const PriorCase& c : cases) {
        EXPECT_TRUE(isMissingDot(logPrior(c))) << "(" << c.p1 << ", " << c.p2 << ") at " << c.x;
    }
    // The exponential's density at 0 is its rate.
    EXPECT_NEAR(logPrior({DIST_GAMMA, 1.0, 2.5, 0.0}), std::log(2.5), 1e-15);
}

TEST(LogPriorDensity, ParametersOutsideTheDomainGiveMissing)
{
    // Priors taken as the host supplied them reach the density unchecked.
    const PriorCase cases[] = {
        {DIST_BETA, 0.0, 2.0, 0.5},          {DIST_BETA, 2.0, -1.0, 0.5},
        {DIST_BETA, -0.5, 0.0, 0.5},         {DIST_INVERSE_GAMMA, 0.0, 1.0, 2.0},
        {DIST_INVERSE_GAMMA, -2.0, 1.0, 2.0},
    };
    for (const PriorCase& c : cases) {
        EXPECT_TRUE(isMissingDot(logPrior(c))) << "code " << c.code << " (" << c.p1 << ", " << c.p2 << ")";
    }
}

TEST(LogPriorDensity, MissingParametersGiveMissing)
{
    EXPECT_TRUE(isMissingDot(logPrior({DIST_NORMAL, 0.0, MISSING_DOT, 1.0})));
    EXPECT_TRUE(isMissingDot(logPrior({DIST_GAMMA, 2.0, MISSING_DOT, 1.0})));
    EXPECT_TRUE(isMissingDot(logPrior({DIST_BETA, 2.0, 3.0, MISSING_DOT})));
    EXPECT_TRUE(isMissingDot(logPrior({DIST_INVERSE_GAMMA, 2.0, MISSING_DOT, 1.0})));
}

// Below epsilon the logarithm continues along its tangent at epsilon:
// L(y) = log epsilon + (y - epsilon)/epsilon, so L(0) = log epsilon - 1 and
// L(epsilon/2) = log epsilon - 1/2.
TEST(LogPriorDensity, GuardedLogarithmBelowEpsilon)
{
    const double eps = 1e-6;
    const double logEps = std::log(eps);
    const GuardedCase cases[] = {
        // Normal at its mean with variance eps/2: -log sqrt(2 pi) - L(eps/2)/2.
        {{DIST_NORMAL, 1.0, eps / 2, 1.0}, -HALF_LOG_2PI - 0.5 * (logEps - 0.5)},
        // Exponential (shape 1) of rate 0 at x = 3: the standard density at 0 is 1, so L(0).
        {{DIST_GAMMA, 1.0, 0.0, 3.0}, logEps - 1.0},
        // Beta (2, 1) at 0: L(0) - log B(2, 1), B(2, 1) = 1/2.
        {{DIST_BETA, 2.0, 1.0, 0.0}, logEps - 1.0 + std::log(2.0)},
        // Beta (3, 2) at eps/2: 2 L(eps/2) + log(1 - eps/2) - log B(3, 2), B(3, 2) = 1/12.
        {{DIST_BETA, 3.0, 2.0, eps / 2}, 2.0 * (logEps - 0.5) + std::log1p(-eps / 2) + std::log(12.0)},
        // Inverse gamma (2, 1) at eps/2: 2 log 1 - 2/eps - log Gamma(2) - 3 L(eps/2).
        {{DIST_INVERSE_GAMMA, 2.0, 1.0, eps / 2}, -2.0 / eps - 3.0 * (logEps - 0.5)},
        // Inverse gamma (3, 0) at 2: 3 L(0) - 0 - log Gamma(3) - 4 log 2.
        {{DIST_INVERSE_GAMMA, 3.0, 0.0, 2.0}, 3.0 * (logEps - 1.0) - std::log(2.0) - 4.0 * std::log(2.0)},
    };
    expectCases(cases, eps);
}

// Within epsilon of 1 the beta's log(1 - x) is held at log epsilon; with b = 1 the term
// is absent.
TEST(LogPriorDensity, BetaNearOneHoldsTheTailAtLogEpsilon)
{
    const double eps = 1e-6;
    const double logEps = std::log(eps);
    const GuardedCase cases[] = {
        // Beta (1, 3), B(1, 3) = 1/3: 2 log eps + log 3 at x = 1, 1 - eps/2 and 1.5.
        {{DIST_BETA, 1.0, 3.0, 1.0}, 2.0 * logEps + std::log(3.0)},
        {{DIST_BETA, 1.0, 3.0, 1.0 - eps / 2}, 2.0 * logEps + std::log(3.0)},
        {{DIST_BETA, 1.0, 3.0, 1.5}, 2.0 * logEps + std::log(3.0)},
        // Beta (2, 0.5), B(2, 1/2) = 4/3, at 1: log 1 - 0.5 log eps - log(4/3).
        {{DIST_BETA, 2.0, 0.5, 1.0}, -0.5 * logEps - std::log(4.0 / 3.0)},
        // Beta (4, 1), B(4, 1) = 1/4, at 1: the density 4 x^3 is 4.
        {{DIST_BETA, 4.0, 1.0, 1.0}, std::log(4.0)},
        // Just below 1 - eps the ordinary tail applies: beta (1, 3) at 1 - 2 eps.
        {{DIST_BETA, 1.0, 3.0, 1.0 - 2 * eps}, 2.0 * std::log1p(-(1.0 - 2 * eps)) + std::log(3.0)},
    };
    expectCases(cases, eps);
}

// ---------------------------------------------------------------------------
// The prior check.

using priortest::M;

// The mean and variance of a prior by Boost.Math; NaN where the distribution has none.
std::pair<double, double> boostMoments(int32_t code, double p1, double p2)
{
    namespace bm = boost::math;
    switch (code) {
        case DIST_GAMMA: {
            const bm::gamma_distribution<double> g(p1, 1.0 / p2);
            return {bm::mean(g), bm::variance(g)};
        }
        case DIST_BETA: {
            const bm::beta_distribution<double> b(p1, p2);
            return {bm::mean(b), bm::variance(b)};
        }
        case DIST_INVERSE_GAMMA: {
            const bm::inverse_gamma_distribution<double> g(p1, p2);
            return {p1 > 1.0 ? bm::mean(g) : NAN, p1 > 2.0 ? bm::variance(g) : NAN};
        }
        case DIST_UNIFORM: {
            const bm::uniform_distribution<double> u(p1, p2);
            return {bm::mean(u), bm::variance(u)};
        }
        default: return {NAN, NAN};
    }
}

constexpr int32_t kInvalid = static_cast<int32_t>(msgStatus(VARNIX_INVALID_PRIORPARMS));

struct CheckCase {
    int32_t code;
    double p1, p2;
    int32_t status;
    double left1, left2;     // the parameters the check leaves
    double mean, variance;   // NaN: from Boost.Math with the parameters left; M: missing
    const char* note;        // the note's values and name, or null for none
};

class PriorCheckTest : public priortest::PriorTest {};

TEST_F(PriorCheckTest, StatusesParametersMomentsAndNotes)
{
    const CheckCase cases[] = {
        {DIST_NORMAL, 2, 4, 0, 2, 4, 2, 4, nullptr},
        {DIST_NORMAL, -1.5, 0.25, 0, -1.5, 0.25, -1.5, 0.25, nullptr},
        {DIST_NORMAL, 2, 0, kInvalid, 2, M, M, M, "2|0|Normal"},
        {DIST_NORMAL, 2, -3, kInvalid, 2, M, M, M, "2|-3|Normal"},
        {DIST_NORMAL, M, 4, -1, M, 4, M, 4, nullptr},
        {DIST_NORMAL, 5, M, -1, 5, M, 5, M, nullptr},
        {DIST_GAMMA, 3, 2, 0, 3, 2, NAN, NAN, nullptr},
        {DIST_GAMMA, 0, 2, kInvalid, M, 2, M, M, "0|2|Gamma"},
        {DIST_GAMMA, 3, -1, kInvalid, 3, M, M, M, "3|-1|Gamma"},
        {DIST_GAMMA, M, 2, -1, M, 2, M, M, nullptr},
        {DIST_BETA, 2, 6, 0, 2, 6, NAN, NAN, nullptr},
        {DIST_BETA, 0.5, 0.5, 0, 0.5, 0.5, NAN, NAN, nullptr},
        {DIST_BETA, 0, 0, kInvalid, M, M, M, M, "0|0|Beta"},
        {DIST_BETA, M, 0, kInvalid, M, M, M, M, ".|0|Beta"},
        {DIST_INVERSE_GAMMA, 3, 4, 0, 3, 4, NAN, NAN, nullptr},
        {DIST_INVERSE_GAMMA, 1.5, 1, 0, 1.5, 1, NAN, M, nullptr},
        {DIST_INVERSE_GAMMA, 1, 1, 0, 1, 1, M, M, nullptr},
        {DIST_INVERSE_GAMMA, 0.5, 0, kInvalid, 0.5, M, M, M, "0.5|0|Inverse Gamma"},
        {DIST_UNIFORM, 3, 1, 0, 1, 3, NAN, NAN, nullptr},
        {DIST_UNIFORM, -2, 5, 0, -2, 5, NAN, NAN, nullptr},
        {DIST_UNIFORM, 3, M, -1, 3, M, M, M, nullptr},
        {DIST_POISSON, 1, 2, 0, 1, 2, M, M, nullptr},
        {DIST_POISSON, 0, M, -1, 0, M, M, M, nullptr},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " (" << c.p1 << ", " << c.p2 << ")");
        mh::clearJournal(parent);
        ParameterPrior prior{c.code, 7, c.p1, c.p2, 123.0, 456.0};
        EXPECT_EQ(bayCheckPrior(state(), &prior, 1), c.status);
        EXPECT_EQ(prior.distribution, c.code);
        EXPECT_EQ(prior.runLength, 7);
        const auto same = [](double got, double want) {
            if (engIsMissing(want)) return engIsMissing(got);
            return !engIsMissing(got) && std::fabs(got - want) <= 1e-15 * std::max(1.0, std::fabs(want));
        };
        EXPECT_TRUE(same(prior.parameter1, c.left1)) << prior.parameter1;
        EXPECT_TRUE(same(prior.parameter2, c.left2)) << prior.parameter2;
        // NaN in the table: the reference's moment.
        const auto fromReference = [](double v) { return std::isnan(v) && !engIsMissing(v); };
        std::pair<double, double> reference{c.mean, c.variance};
        if (fromReference(c.mean) || fromReference(c.variance)) reference = boostMoments(c.code, c.left1, c.left2);
        EXPECT_TRUE(same(prior.priorMean, fromReference(c.mean) ? reference.first : c.mean)) << prior.priorMean;
        EXPECT_TRUE(same(prior.priorVariance, fromReference(c.variance) ? reference.second : c.variance))
            << prior.priorVariance;
        const std::vector<std::string> notes = invalidNotes();
        if (!c.note) {
            EXPECT_TRUE(notes.empty());
            continue;
        }
        const std::string note = c.note;
        const size_t bar1 = note.find('|'), bar2 = note.find('|', bar1 + 1);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], invalidText(note.substr(0, bar1), note.substr(bar1 + 1, bar2 - bar1 - 1),
                                        note.substr(bar2 + 1)));
    }
}

TEST_F(PriorCheckTest, WithoutTheReportFlagNothingIsReported)
{
    ParameterPrior prior{DIST_GAMMA, 1, 0, -1, 0, 0};
    EXPECT_EQ(bayCheckPrior(state(), &prior, 0), kInvalid);
    EXPECT_TRUE(engIsMissing(prior.parameter1));
    EXPECT_TRUE(engIsMissing(prior.parameter2));
    EXPECT_TRUE(lines().empty());
}

TEST_F(PriorCheckTest, ValuesJustAboveEpsilonAreValid)
{
    ParameterPrior prior{DIST_GAMMA, 1, epsilon, 2 * epsilon, 0, 0};
    EXPECT_EQ(bayCheckPrior(state(), &prior, 1), 0);
    ParameterPrior below{DIST_NORMAL, 1, 0, epsilon / 2, 0, 0};
    EXPECT_EQ(bayCheckPrior(state(), &below, 1), kInvalid);
}

TEST_F(PriorCheckTest, ConditionalPriorOnTheDataScaleHasNoVariance)
{
    // p2 is then the divisor of the component variance, not a variance.
    state()->dataScaleMeans = 1;
    bayes.conditionalPrior = 1;
    ParameterPrior prior{DIST_NORMAL, 1, 2, 0.001, 0, 0};
    EXPECT_EQ(bayCheckPrior(state(), &prior, 1), 0);
    EXPECT_EQ(prior.priorMean, 2.0);
    EXPECT_TRUE(engIsMissing(prior.priorVariance));
    // Either switch alone keeps the variance.
    state()->dataScaleMeans = 0;
    EXPECT_EQ(bayCheckPrior(state(), &prior, 1), 0);
    EXPECT_EQ(prior.priorVariance, 0.001);
}

}  // namespace
