#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cfenv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "worker_fixture.h"

namespace {

constexpr double kEps = TOL_EPSILON;
const boost::math::normal kStandardNormal;

struct LinkCase {
    uint32_t link;
    double power;
    std::function<double(double)> inverse;  // mu = h(eta), written out independently
    std::vector<double> points;
};

std::vector<LinkCase> linkCases()
{
    const auto logistic = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
    const auto probit = [](double e) { return boost::math::cdf(kStandardNormal, e); };
    const auto cloglog = [](double e) { return 1.0 - std::exp(-std::exp(e)); };
    const auto loglog = [](double e) { return std::exp(-std::exp(-e)); };
    return {
        {LINK_IDENTITY, 0, [](double e) { return e; }, {-3.0, 0.25, 7.0}},
        {LINK_LOGIT, 0, logistic, {-4.0, -0.5, 0.7, 3.0}},
        {LINK_PROBIT, 0, probit, {-2.0, 0.3, 1.5}},
        {LINK_LOG, 0, [](double e) { return std::exp(e); }, {-2.0, 0.5, 3.0}},
        {LINK_CLOGLOG, 0, cloglog, {-2.0, 0.0, 1.0}},
        {LINK_LOGLOG, 0, loglog, {-1.0, 0.5, 2.0}},
        {LINK_RECIPROCAL, 0, [](double e) { return 1.0 / e; }, {-1.5, 0.5, 2.0}},
        {LINK_RECIPROCAL_SQUARE, 0, [](double e) { return 1.0 / std::sqrt(e); }, {0.3, 2.5}},
        {LINK_POWER, 2.0, [](double e) { return std::sqrt(e); }, {0.5, 3.0}},
        {LINK_POWER, -0.5, [](double e) { return std::pow(e, -2.0); }, {0.4, 1.7}},
        {LINK_CUMULATIVE_PROBIT, 0, probit, {-1.0, 0.8}},
        {LINK_CUMULATIVE_LOGIT, 0, logistic, {-1.2, 2.0}},
        {LINK_CUMULATIVE_CLOGLOG, 0, cloglog, {-0.7, 0.9}},
        {LINK_CUMULATIVE_LOGLOG, 0, loglog, {-0.4, 1.1}},
    };
}

ModelRecord modelFor(uint32_t link, double power)
{
    ModelRecord m = liktest::makeModel(DIST_NORMAL, link);
    m.spec.linkPower = power;
    return m;
}

// The array forms over every code: the inverse against its closed form and the two
// derivatives against central differences of it, over a column long enough for the
// vector build's groups of four and a remainder; far out (where the exponentials
// underflow or overflow) the scalar functions' values, without a floating-point flag.
TEST(LinkFunctions, ArrayFormsAgreeWithTheClosedFormsAndTheEdges)
{
    for (const LinkCase& c : linkCases()) {
        const ModelRecord m = modelFor(c.link, c.power);
        std::vector<double> eta;
        for (int r = 0; r < 3; ++r) eta.insert(eta.end(), c.points.begin(), c.points.end());
        const auto inside = static_cast<int32_t>(eta.size());
        if (c.link != LINK_RECIPROCAL_SQUARE && c.link != LINK_POWER && c.link != LINK_RECIPROCAL)
            eta.insert(eta.end(), {-40.0, 40.0, -800.0, 800.0, -1e200, 1e200});
        const auto n = static_cast<int32_t>(eta.size());
        std::vector<double> mu(eta.size()), slope(eta.size()), curve(eta.size());
        std::feclearexcept(FE_ALL_EXCEPT);
        likArrayInverseLink(&m, eta.data(), mu.data(), n, kEps);
        likArrayInverseLinkDerivative(&m, mu.data(), eta.data(), slope.data(), n, kEps);
        likArrayInverseLinkSecondDerivative(&m, mu.data(), eta.data(), curve.data(), n, kEps);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID)) << "link " << c.link;
        for (int32_t i = 0; i < n; ++i) {
            SCOPED_TRACE("link " + std::to_string(c.link) + " power " + std::to_string(c.power) + " eta " +
                         std::to_string(eta[i]));
            const auto same = [](double got, double want) {
                if (engIsMissing(want)) return engIsMissing(got);
                return std::fabs(got - want) <= 1e-15 * (1.0 + std::fabs(want));
            };
            if (i >= inside) {
                EXPECT_TRUE(same(mu[i], likInverseLink(&m, eta[i], kEps))) << mu[i];
                EXPECT_TRUE(same(slope[i], likInverseLinkDerivative(&m, mu[i], eta[i], kEps))) << slope[i];
                EXPECT_TRUE(same(curve[i], likInverseLinkSecondDerivative(&m, mu[i], eta[i], kEps))) << curve[i];
                continue;
            }
            const double e = eta[i];
            EXPECT_NEAR(mu[i], c.inverse(e), 1e-13 * (1.0 + std::fabs(mu[i])));
            const double h1 = 1e-5, h2 = 1e-4;
            const double first = (c.inverse(e + h1) - c.inverse(e - h1)) / (2.0 * h1);
            const double second = (c.inverse(e + h2) - 2.0 * c.inverse(e) + c.inverse(e - h2)) / (h2 * h2);
            EXPECT_NEAR(slope[i], first, 1e-7 * (1.0 + std::fabs(first)));
            EXPECT_NEAR(curve[i], second, 2e-5 * (1.0 + std::fabs(second)));
        }
    }
}

// Every link code: the inverse against its closed form, the two derivatives against
// central differences of that closed form, and the link undoing the inverse.
TEST(LinkFunctions, InverseDerivativesAndRoundTripOverEveryCode)
{
    for (const LinkCase& c : linkCases()) {
        const ModelRecord m = modelFor(c.link, c.power);
        for (const double eta : c.points) {
            SCOPED_TRACE("link " + std::to_string(c.link) + " power " + std::to_string(c.power) + " eta " +
                         std::to_string(eta));
            const double mu = likInverseLink(&m, eta, kEps);
            EXPECT_NEAR(mu, c.inverse(eta), 1e-13 * (1.0 + std::fabs(mu)));

            const double h1 = 1e-5, h2 = 1e-4;
            const double first = (c.inverse(eta + h1) - c.inverse(eta - h1)) / (2.0 * h1);
            const double second = (c.inverse(eta + h2) - 2.0 * c.inverse(eta) + c.inverse(eta - h2)) / (h2 * h2);
            const double d1 = likInverseLinkDerivative(&m, mu, eta, kEps);
            const double d2 = likInverseLinkSecondDerivative(&m, mu, eta, kEps);
            EXPECT_NEAR(d1, first, 1e-7 * (1.0 + std::fabs(first)));
            EXPECT_NEAR(d2, second, 2e-5 * (1.0 + std::fabs(second)));

            EXPECT_NEAR(likLink(&m, mu, kEps), eta, 1e-9 * (1.0 + std::fabs(eta)));
        }
    }
}

bool missing(double x) { return engIsMissing(x); }

// The values the clamps give at the edges of the double range.
TEST(LinkFunctions, ClampedValuesAtTheEdges)
{
    const double logEps = std::log(kEps);
    const ModelRecord logit = modelFor(LINK_LOGIT, 0);
    const ModelRecord log = modelFor(LINK_LOG, 0);
    const ModelRecord probit = modelFor(LINK_PROBIT, 0);
    const ModelRecord loglog = modelFor(LINK_LOGLOG, 0);
    const ModelRecord cloglog = modelFor(LINK_CLOGLOG, 0);
    const ModelRecord reciprocal = modelFor(LINK_RECIPROCAL, 0);
    const ModelRecord reciprocalSquare = modelFor(LINK_RECIPROCAL_SQUARE, 0);

    // The straight continuation of the logarithm below epsilon.
    EXPECT_DOUBLE_EQ(likLink(&log, 0.0, kEps), logEps - 1.0);
    EXPECT_DOUBLE_EQ(likLink(&logit, 1.0, kEps), -(logEps - 1.0));
    EXPECT_DOUBLE_EQ(likLink(&logit, 0.0, kEps), logEps - 1.0);

    EXPECT_EQ(likInverseLink(&logit, 800.0, kEps), 1.0);
    EXPECT_EQ(likInverseLink(&logit, -800.0, kEps), 0.0);
    EXPECT_TRUE(missing(likInverseLink(&log, 800.0, kEps)));
    EXPECT_EQ(likInverseLink(&log, -800.0, kEps), 0.0);
    EXPECT_TRUE(missing(likInverseLink(&loglog, -800.0, kEps)));
    EXPECT_TRUE(missing(likInverseLink(&cloglog, 800.0, kEps)));
    EXPECT_EQ(likInverseLink(&cloglog, -800.0, kEps), 0.0);
    EXPECT_TRUE(missing(likLink(&probit, 1.0 - kEps / 2.0, kEps)));
    EXPECT_TRUE(missing(likLink(&probit, kEps / 2.0, kEps)));
    EXPECT_TRUE(missing(likLink(&reciprocal, kEps / 2.0, kEps)));
    EXPECT_TRUE(missing(likInverseLink(&reciprocal, 0.0, kEps)));
    EXPECT_TRUE(missing(likInverseLink(&reciprocalSquare, -1.0, kEps)));
    EXPECT_TRUE(missing(likInverseLinkSecondDerivative(&reciprocal, 1.0, 0.0, kEps)));

    // A missing argument gives the missing value under every link, the identity too.
    for (uint32_t link = LINK_IDENTITY; link <= LINK_GENERALIZED_LOGIT; ++link) {
        const ModelRecord m = modelFor(link, 1.5);
        EXPECT_TRUE(missing(likLink(&m, MISSING_DOT, kEps))) << link;
        EXPECT_TRUE(missing(likInverseLink(&m, MISSING_DOT, kEps))) << link;
        EXPECT_TRUE(missing(likInverseLinkDerivative(&m, MISSING_DOT, 0.5, kEps))) << link;
    }
    // Far beyond the edges the clamped logarithm has no number to give: missing, never
    // an infinity passed on as a predictor.
    const double huge = 1e300;
    EXPECT_TRUE(missing(likLink(&logit, huge, kEps)));
    EXPECT_TRUE(missing(likLink(&log, -huge, kEps)));
    EXPECT_TRUE(missing(likLink(&cloglog, huge, kEps)));
    EXPECT_TRUE(missing(likLink(&loglog, -huge, kEps)));
    EXPECT_TRUE(missing(likGuardedExp(std::nan(""))));
    EXPECT_TRUE(missing(likGuardedExp(709.8)));
    EXPECT_EQ(likGuardedExp(-708.4), 0.0);
}

// The probit links' derivatives far out: the normal density phi(eta) and -eta phi(eta)
// (Boost.Math's density), 0 once -eta^2 / 2 passes below the guarded exponential's
// range, with no overflow or invalid-operation flag however large the finite |eta|.
TEST(LinkFunctions, ProbitDerivativesVanishFarOutWithoutAFault)
{
    const double largest = std::numeric_limits<double>::max();
    for (const uint32_t link : {LINK_PROBIT, LINK_CUMULATIVE_PROBIT}) {
        const ModelRecord m = modelFor(link, 0);
        for (const double eta : {37.0, -37.5, 38.0, -40.0, 1.0e154, -1.4e154, 1.0e160, -1.0e300, largest, -largest}) {
            SCOPED_TRACE(::testing::Message() << "link " << link << " eta " << eta);
            // The guarded exponential's 0 below its range.
            const long double exponent = -0.5L * eta * eta;
            const double phi = exponent < LIK_EXP_UNDERFLOW ? 0.0 : boost::math::pdf(kStandardNormal, eta);
            const double mu = eta > 0.0 ? 1.0 : 0.0;
            std::feclearexcept(FE_ALL_EXCEPT);
            const double d1 = likInverseLinkDerivative(&m, mu, eta, kEps);
            const double d2 = likInverseLinkSecondDerivative(&m, mu, eta, kEps);
            EXPECT_EQ(std::fetestexcept(FE_OVERFLOW | FE_INVALID), 0);
            EXPECT_NEAR(d1, phi, 1e-12 * phi);
            EXPECT_NEAR(d2, -eta * phi, 1e-12 * std::fabs(eta * phi));
        }
    }
}

// An exponent below epsilon makes the power link the log link in all four functions.
TEST(LinkFunctions, TinyPowerIsTheLogLink)
{
    const ModelRecord power = modelFor(LINK_POWER, 1e-14);
    const ModelRecord log = modelFor(LINK_LOG, 0);
    for (const double eta : {-1.5, 0.0, 2.0}) {
        const double mu = std::exp(eta);
        EXPECT_EQ(likLink(&power, mu, kEps), likLink(&log, mu, kEps));
        EXPECT_EQ(likInverseLink(&power, eta, kEps), likInverseLink(&log, eta, kEps));
        EXPECT_EQ(likInverseLinkDerivative(&power, mu, eta, kEps), likInverseLinkDerivative(&log, mu, eta, kEps));
        EXPECT_EQ(likInverseLinkSecondDerivative(&power, mu, eta, kEps),
                  likInverseLinkSecondDerivative(&log, mu, eta, kEps));
    }
}

// The derivatives are 0 for a model without effects and for the two category codes,
// whatever mu and eta; the generalized logit passes through and has no derivatives.
TEST(LinkFunctions, DerivativeZeroCasesAndTheGeneralizedLogit)
{
    struct Case {
        uint32_t dist;
        uint8_t hasEffects;
    };
    for (const Case c : {Case{DIST_MULTINOMIAL, 1}, Case{DIST_DIRICHLET_MULTINOMIAL, 1}, Case{DIST_NORMAL, 0},
                         Case{DIST_POISSON, 0}}) {
        ModelRecord m = liktest::makeModel(c.dist, LINK_LOGIT);
        m.hasEffects = c.hasEffects;
        for (const double mu : {0.3, MISSING_DOT}) {
            EXPECT_EQ(likInverseLinkDerivative(&m, mu, 0.4, kEps), 0.0) << c.dist;
            EXPECT_EQ(likInverseLinkSecondDerivative(&m, mu, 0.4, kEps), 0.0) << c.dist;
        }
    }
    const ModelRecord general = modelFor(LINK_GENERALIZED_LOGIT, 0);
    EXPECT_EQ(likLink(&general, 0.3, kEps), 0.3);
    EXPECT_EQ(likInverseLink(&general, -2.0, kEps), -2.0);
    EXPECT_TRUE(missing(likInverseLinkDerivative(&general, 0.3, 0.3, kEps)));
    EXPECT_TRUE(missing(likInverseLinkSecondDerivative(&general, 0.3, 0.3, kEps)));
}

// The array forms of the two derivatives over every code (the tiny power as the log
// link, a model without effects as 0, a missing mean as missing): each row against
// central differences of the closed form, as the value-at-a-time forms above.
TEST(LinkFunctions, ArrayDerivativesOverEveryCode)
{
    std::vector<LinkCase> cases = linkCases();
    cases.push_back({LINK_POWER, 1e-15, [](double e) { return std::exp(e); }, {-1.0, 0.4, 2.0}});
    for (const LinkCase& c : cases) {
        const ModelRecord m = modelFor(c.link, c.power);
        SCOPED_TRACE("link " + std::to_string(c.link) + " power " + std::to_string(c.power));
        std::vector<double> eta = c.points, mu;
        for (const double e : eta) mu.push_back(c.inverse(e));
        eta.push_back(0.5);
        mu.push_back(MISSING_DOT);
        const auto n = static_cast<int32_t>(eta.size());
        std::vector<double> d1(eta.size()), d2(eta.size());
        likArrayInverseLinkDerivative(&m, mu.data(), eta.data(), d1.data(), n, kEps);
        likArrayInverseLinkSecondDerivative(&m, mu.data(), eta.data(), d2.data(), n, kEps);
        for (int32_t i = 0; i + 1 < n; ++i) {
            const double e = eta[static_cast<size_t>(i)];
            const double h1 = 1e-5, h2 = 1e-4;
            const double first = (c.inverse(e + h1) - c.inverse(e - h1)) / (2.0 * h1);
            const double second = (c.inverse(e + h2) - 2.0 * c.inverse(e) + c.inverse(e - h2)) / (h2 * h2);
            EXPECT_NEAR(d1[static_cast<size_t>(i)], first, 1e-7 * (1.0 + std::fabs(first))) << e;
            EXPECT_NEAR(d2[static_cast<size_t>(i)], second, 2e-5 * (1.0 + std::fabs(second))) << e;
        }
        EXPECT_TRUE(missing(d1.back()));
        EXPECT_TRUE(missing(d2.back()));
        ModelRecord none = m;
        none.hasEffects = 0;
        likArrayInverseLinkDerivative(&none, mu.data(), eta.data(), d1.data(), n, kEps);
        likArrayInverseLinkSecondDerivative(&none, mu.data(), eta.data(), d2.data(), n, kEps);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(d1[static_cast<size_t>(i)], 0.0);
            EXPECT_EQ(d2[static_cast<size_t>(i)], 0.0);
        }
    }
}

}  // namespace
