// The covariance of the estimates of a restricted two-component normal regression,
// fitted end to end through the fit operation, against an independent reference: the
// mixture's log likelihood of the test-support EM reference (data scale), its Hessian
// on the free directions of the restrictions by central second differences, and the
// covariance Z (Z'HZ)^-1 Z' that the restrictions leave, Z spanning those directions.
//
// Restrictions: the slope of component 1 held at a value (an equality, or an
// inequality the data make active), the intercept of component 2 held at 1.2, and the
// two variances held equal. The covariance is computed on the data scale whether the
// fit ran on standardized parameters or not, and the restriction rows must be taken
// on that same scale: a held parameter has no variance, and the others have the
// variance of the reduced likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/scale.h"
#include "host/constraint.h"
#include "numeric/sweep.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"
#include "tests/support/reference_matrix.h"

namespace {

using emref::Family;
using emref::Mixture;
using emref::Sample;

constexpr double kHeldIntercept = 1.2;

// Component 1: y = -1 - x, component 2: y = 1.2 + 2x, both with variance 0.25;
// component 1 has probability 0.4.
const Mixture kTruth{{0.4, 0.6}, {{{-1.0, -1.0}, 0.25}, {{kHeldIntercept, 2.0}, 0.25}}};

// Where each parameter stands in the fit's vector.
struct Layout {
    int intercept1, slope1, intercept2, slope2, variance1, variance2, logit;
};

// Minus the log likelihood of the mixture at theta (data scale, the fit's order): the
// variances are the scale parameters, and the logit a gives component 1 the
// probability e^a / (1 + e^a).
double negativeLogLikelihood(const Sample& sample, const Layout& at, const std::vector<double>& theta)
{
    auto value = [&theta](int i) { return theta[static_cast<size_t>(i)]; };
    const double p1 = 1.0 / (1.0 + std::exp(-value(at.logit)));
    const Mixture m{{p1, 1.0 - p1},
                    {{{value(at.intercept1), value(at.slope1)}, value(at.variance1)},
                     {{value(at.intercept2), value(at.slope2)}, value(at.variance2)}}};
    return -emref::logLikelihood(sample, m, Family::Normal);
}

// Z (Z'HZ)^-1 Z' with H the Hessian at theta along the columns of Z, by central second
// differences of the function u -> f(theta + Z u) at u = 0.
ref::Matrix reducedCovariance(const Sample& sample, const Layout& at, const std::vector<double>& theta,
                              const ref::Matrix& Z)
{
    const int n = Z.rows();
    const int m = Z.cols();
    constexpr double h = 1e-4;
    auto f = [&](int i, double si, int j, double sj) {
        std::vector<double> t = theta;
        for (int k = 0; k < n; ++k) t[static_cast<size_t>(k)] += si * h * Z(k, i) + sj * h * Z(k, j);
        return negativeLogLikelihood(sample, at, t);
    };
    ref::Matrix R(m, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j)
            R(i, j) = R(j, i) = (f(i, 1, j, 1) - f(i, 1, j, -1) - f(i, -1, j, 1) + f(i, -1, j, -1)) / (4.0 * h * h);
    return Z * R.inverse() * Z.transpose();
}

struct Case {
    const char* name;
    int32_t slopeOperator;  // the restriction of the slope of component 1
    double slopeValue;
    bool standardize;
};

class RestrictedCovarianceTest : public fittest::FitTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RestrictedCovarianceTest, IsTheInverseOfTheReducedHessian)
{
    const Case& c = GetParam();
    const Sample sample = emref::simulate(kTruth, Family::Normal, 300, 17);
    useData(emref::csvText(sample), fittest::roles({"y"}));
    options.optimization = &optimization;
    if (!c.standardize) options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = add(modelSpec(u"m", DIST_NORMAL, design("x1"), 2));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(finalize(), nullptr);

    DesignEffect* intercept = m->spec.design->effects->firstEffect;
    DesignEffect* x = intercept->next;
    ConstraintTerm slope{m, x, 0, 0, 1.0, nullptr};
    ConstraintTerm heldIntercept{m, intercept, 1, 0, 1.0, nullptr};
    ConstraintTerm tie2{m, nullptr, 1, 0, -1.0, nullptr};
    ConstraintTerm tie1{m, nullptr, 0, 0, 1.0, &tie2};
    LinearConstraint restrictions[] = {
        {nullptr, 0, 1, c.slopeOperator, 0, c.slopeValue, &slope},
        {nullptr, 0, 2, CON_EQ, 0, kHeldIntercept, &heldIntercept},
        {nullptr, 0, 3, CON_EQ, 0, 0.0, &tie1},
    };
    for (LinearConstraint& r : restrictions) ASSERT_EQ(instance->ops->restrict(instance, &r, 0), 0u);

    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_EQ(state()->standardizationMode != 0, c.standardize);
    ASSERT_NE(state()->covariance, nullptr);
    const int32_t n = fitVector()->parameterCount;
    ASSERT_EQ(n, 7);
    const Layout at{m->meanOffset,      m->meanOffset + 1, m->meanOffset + 2,
                    m->meanOffset + 3,  m->scaleOffset,    m->scaleOffset + 1,
                    state()->probabilityModel->meanOffset};
    ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
    const std::vector<double> theta(fitVector()->values, fitVector()->values + n);
    ASSERT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
    // The slope's restriction holds, as an equality or as an active inequality.
    EXPECT_NEAR(theta[at.slope1], c.slopeValue, 1e-7);
    EXPECT_NEAR(theta[at.intercept2], kHeldIntercept, 1e-7);
    EXPECT_NEAR(theta[at.variance1], theta[at.variance2], 1e-7);

    // The free directions: intercept 1, slope 2, the common variance, the logit.
    ref::Matrix Z(n, 4);
    Z(at.intercept1, 0) = 1.0;
    Z(at.slope2, 1) = 1.0;
    Z(at.variance1, 2) = Z(at.variance2, 2) = 1.0;
    Z(at.logit, 3) = 1.0;
    const ref::Matrix expected = reducedCovariance(sample, at, theta, Z);

    const double* covariance = state()->covariance;
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, expected(i, i));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const double tolerance = 1e-4 * std::sqrt(expected(i, i) * expected(j, j)) + 1e-10 * largest;
            EXPECT_NEAR(covariance[numPackedIndex(i, j)], expected(i, j), tolerance) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Restrictions, RestrictedCovarianceTest,
    ::testing::Values(Case{"HeldSlopeStandardized", CON_EQ, -1.0, true},
                      Case{"ActiveInequalityStandardized", CON_GE, -0.5, true},
                      Case{"HeldSlopeOnTheDataScale", CON_EQ, -1.0, false},
                      Case{"ActiveInequalityOnTheDataScale", CON_GE, -0.5, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
