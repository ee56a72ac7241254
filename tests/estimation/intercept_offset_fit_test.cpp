// Fits through the fit operation on CSV fixtures whose design is an intercept alone with
// an offset variable: on the identity link the engine takes such a predictor as the
// intercept itself, and the offset belongs to it. The estimates (to the optimizer's
// convergence) and -2 log L against closed forms (normal, lognormal) and a root found
// here in long double (gamma). And a
// mixture of two Poisson regressions on the identity link, where a component's mean can
// leave the space of counts: its -2 log L, a discrete likelihood's, is not below 0 and is
// the one written here from the probability function at the estimates.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::Row;

class InterceptOffsetFit : public fittest::FitTest {
protected:
    // One model of dist on `link`, y ~ 1 with the offset x1, K components, fitted
    // without standardization: the fit vector is on the data scale.
    void fit(const std::vector<Row>& rows, uint32_t dist, uint32_t link, int32_t K)
    {
        useData(fittest::csvOf(rows), fittest::roles({"y"}));
        options.optimization = &optimization;
        options.flags |= OPT_NO_STANDARDIZE;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", dist, design("", true, "x1"), K);
        m.link = link;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
    }

    std::vector<double> estimates() const
    {
        const FitVector* f = fitVector();
        return std::vector<double>(f->values, f->values + f->parameterCount);
    }
};

// y = 11 12 13 21 22 23 with o = 10 10 10 20 20 20: y - o = 1 2 3 1 2 3.
const std::vector<Row> kRows = {{11, 10, 0}, {12, 10, 0}, {13, 10, 0}, {21, 20, 0}, {22, 20, 0}, {23, 20, 0}};

// The normal: intercept mean(y - o) = 2, variance 2/3, -2 log L = n (log(2 pi v) + 1);
// without the offset the intercept would be 17 and -2 log L 36.50.
TEST_F(InterceptOffsetFit, NormalInterceptTakesTheOffset)
{
    fit(kRows, DIST_NORMAL, LINK_IDENTITY, 1);
    const std::vector<double> v = estimates();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], 2.0, 1e-4);
    EXPECT_NEAR(v[1], 2.0 / 3.0, 1e-4);
    const double m2LogL = 6.0 * (std::log(2.0 * M_PI * 2.0 / 3.0) + 1.0);
    EXPECT_NEAR(state()->bestFit->m2LogL, m2LogL, 1e-7 * m2LogL);
}

// The lognormal: log y - o = 0.1 0.2 0.3 0.1 0.2 0.3 (as the file holds y): the intercept
// is their mean, the variance their mean square deviation, -2 log L = n (log(2 pi v) +
// 1) + 2 sum log y.
TEST_F(InterceptOffsetFit, LognormalInterceptTakesTheOffset)
{
    std::vector<Row> rows;
    for (const double z : {1.1, 1.2, 1.3, 2.1, 2.2, 2.3}) rows.push_back({std::exp(z), std::floor(z), 0.0});
    fit(rows, DIST_LOGNORMAL, LINK_IDENTITY, 1);
    long double mean = 0.0L, logs = 0.0L;
    for (const Row& r : rows) {
        mean += std::log(static_cast<long double>(r.y)) - r.x1;
        logs += std::log(static_cast<long double>(r.y));
    }
    mean /= rows.size();
    long double variance = 0.0L;
    for (const Row& r : rows) {
        const long double e = std::log(static_cast<long double>(r.y)) - r.x1 - mean;
        variance += e * e;
    }
    variance /= rows.size();
    const std::vector<double> v = estimates();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], static_cast<double>(mean), 1e-4);
    EXPECT_NEAR(v[1], static_cast<double>(variance), 1e-3 * static_cast<double>(variance));
    const double m2LogL = static_cast<double>(rows.size() * (std::log(2.0L * M_PIl * variance) + 1.0L) + 2.0L * logs);
    EXPECT_NEAR(state()->bestFit->m2LogL, m2LogL, 1e-7 * std::fabs(m2LogL));
}

// The gamma of mean b + o and shape s: b solves sum (y - mu) / mu^2 = 0 (bisection), s
// solves log s - psi(s) = sum (y / mu - log(y / mu) - 1) / n (Newton), and -2 log L is
// -2 sum (s log(s / mu) + (s - 1) log y - s y / mu - lgamma(s)).
TEST_F(InterceptOffsetFit, GammaInterceptTakesTheOffset)
{
    fit(kRows, DIST_GAMMA, LINK_IDENTITY, 1);
    const auto score = [](long double b) {
        long double s = 0.0L;
        for (const Row& r : kRows) {
            const long double mu = b + r.x1;
            s += (r.y - mu) / (mu * mu);
        }
        return s;
    };
    long double lo = 0.0L, hi = 4.0L;  // the score is positive at 0 and negative at 4
    ASSERT_GT(score(lo), 0.0L);
    ASSERT_LT(score(hi), 0.0L);
    for (int i = 0; i < 200; ++i) (score(0.5L * (lo + hi)) > 0.0L ? lo : hi) = 0.5L * (lo + hi);
    const long double b = 0.5L * (lo + hi);
    long double target = 0.0L;
    for (const Row& r : kRows) {
        const long double ratio = r.y / (b + r.x1);
        target += ratio - std::log(ratio) - 1.0L;
    }
    target /= kRows.size();
    long double shape = 0.5L / target;
    for (int i = 0; i < 50; ++i) {
        const long double f = std::log(shape) - boost::math::digamma(shape) - target;
        shape -= f / (1.0L / shape - boost::math::trigamma(shape));
    }
    long double logLik = 0.0L;
    for (const Row& r : kRows) {
        const long double mu = b + r.x1;
        logLik += shape * std::log(shape / mu) + (shape - 1.0L) * std::log(static_cast<long double>(r.y)) -
                  shape * r.y / mu - std::lgamma(shape);
    }
    const std::vector<double> v = estimates();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], static_cast<double>(b), 1e-4);
    EXPECT_NEAR(v[1], static_cast<double>(shape), 1e-3 * static_cast<double>(shape));
    EXPECT_NEAR(state()->bestFit->m2LogL, static_cast<double>(-2.0L * logLik), 1e-7 * std::fabs(2.0 * logLik));
}

// Two Poisson regressions on the identity link over x = 1 ... 10: whatever the optimizer
// reaches, -2 log L is at least 0 and is -2 log L of the fitted mixture written from the
// Poisson probabilities (0 for a component whose mean is negative, and at a mean of 0 all
// on the count 0, where this fit puts one component's line for x = 1).
TEST_F(InterceptOffsetFit, PoissonMixtureOnTheIdentityLinkStaysADiscreteLikelihood)
{
    const double y[] = {0, 0, 1, 2, 3, 2, 4, 5, 0, 6};
    std::vector<Row> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({y[i], i + 1.0, 0.0});
    useData(fittest::csvOf(rows), fittest::roles({"y"}));
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ModelSpec m = modelSpec(u"m", DIST_POISSON, design("x1"), 2);
    m.link = LINK_IDENTITY;
    ASSERT_NE(add(m), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    const double m2LogL = state()->bestFit->m2LogL;
    ASSERT_TRUE(std::isfinite(m2LogL));
    EXPECT_GE(m2LogL, 0.0);

    // Means b0 + b1 x of the two components, then the logit of the first.
    const std::vector<double> v = estimates();
    ASSERT_EQ(v.size(), 5u);
    const long double pi0 = 1.0L / (1.0L + std::exp(-static_cast<long double>(v[4])));
    long double logLik = 0.0L;
    for (int i = 0; i < 10; ++i) {
        long double mixture = 0.0L;
        for (int k = 0; k < 2; ++k) {
            const long double mu = static_cast<long double>(v[2 * k]) + v[2 * k + 1] * (i + 1.0L);
            // No probability below 0; at 0 all of it on the count 0.
            const long double p = mu < 0.0L    ? 0.0L
                                  : mu == 0.0L ? (y[i] == 0.0 ? 1.0L : 0.0L)
                                               : std::exp(y[i] * std::log(mu) - mu - std::lgamma(y[i] + 1.0L));
            mixture += (k == 0 ? pi0 : 1.0L - pi0) * p;
        }
        logLik += std::log(mixture);
    }
    EXPECT_NEAR(m2LogL, static_cast<double>(-2.0L * logLik), 1e-6 * (1.0 + std::fabs(m2LogL)));
}

}  // namespace
