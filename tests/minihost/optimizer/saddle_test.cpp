// Stationary points that are not minima. A run that meets a convergence criterion
// where the objective curves downward in some direction must leave the point and go
// on; the problems here have every stationary point and its curvature in closed form.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "minihost/optimizer/internal.h"
#include "tests/minihost/optimizer/harness.h"

namespace {

using namespace opttest;
using Optimizers = hosttest::HostServices;

bool converged(int32_t rc) { return rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_GCONV2; }

const int32_t DERIVATIVE_TECHNIQUES[] = {TECH_DQUANEW, TECH_NEWRAP, TECH_NRRIDG, TECH_TRUREG, TECH_DBLDOG, TECH_CONGRA};

// f(x, y) = (x - y)^2 + y^4/4 + y^3/6 - y^2/2. The gradient (2(x - y), -2(x - y) +
// y^3 + y^2/2 - y) vanishes at the origin, a saddle (f = 0, Hessian [[2, -2], [-2, 1]]
// with eigenvalues (3 +- sqrt 17)/2), and at x = y = (-1 +- sqrt 17)/4, the two minima.
// The lower one is at y = (-1 - sqrt 17)/4.
Problem tiltedSaddle()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* v) {
        const double d = v[0] - v[1], y = v[1];
        return d * d + y * y * y * y / 4 + y * y * y / 6 - y * y / 2;
    };
    p.gradient = [](const double* v, double* g) {
        const double d = v[0] - v[1], y = v[1];
        g[0] = 2 * d;
        g[1] = -2 * d + y * y * y + y * y / 2 - y;
    };
    p.hessian = [](const double* v, double* h) {
        const double y = v[1];
        h[0] = 2;
        h[1] = -2;
        h[2] = 2 + 3 * y * y + y - 1;
    };
    p.start = {0, 0};
    return p;
}

const double LOWER_MINIMUM = (-1 - std::sqrt(17.0)) / 4;
const double UPPER_MINIMUM = (-1 + std::sqrt(17.0)) / 4;

// Gradient criteria tight enough for the solutions to 1e-6.
void tighten(Harness& h)
{
    h.options->gConv = 1e-15;
    h.options->absGConv = 1e-10;
}

TEST_F(Optimizers, EveryDerivativeTechniqueLeavesASaddleWhereTheGradientVanishes)
{
    for (const bool hessianCallback : {true, false}) {
        for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
            Problem p = tiltedSaddle();
            if (!hessianCallback) p.hessian = nullptr;
            Harness h(p, technique);
            tighten(h);
            const int32_t rc = h.run();
            EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
            // Both minima lie on x = y; the run may settle in either, never at the saddle.
            const double y = h.x[1];
            const double nearest = std::fabs(y - LOWER_MINIMUM) < std::fabs(y - UPPER_MINIMUM) ? LOWER_MINIMUM
                                                                                             : UPPER_MINIMUM;
            EXPECT_NEAR(h.x[0], nearest, 1e-6) << "technique " << technique << " Hessian " << hessianCallback;
            EXPECT_NEAR(y, nearest, 1e-6) << "technique " << technique << " Hessian " << hessianCallback;
            EXPECT_LT(h.value(), 0.0) << "technique " << technique;
            EXPECT_GE(h.iterates.size(), 2u) << "technique " << technique;
        }
    }
}

// f(x, y) = x^4/4 - x^2/2 + K (y^4/4 - y). The gradient (x^3 - x, K (y^3 - 1)) and the
// Hessian diag(3x^2 - 1, 3K y^2): from the start (0, 0), where y's curvature is exactly 0
// and x's is -1, the gradient moves y alone to 1, where x = 0 is a saddle (Hessian
// diag(-1, 3K)); the minima are at x = +-1, y = 1, f = -1/4 - 3K/4. Measured by the
// start's curvature, y's curvature at the saddle is 3K times x's: a relative test of the
// eigenvalues against the largest would take x's -1 for rounding.
constexpr double STEEP = 1e7;

Problem saddleBesideAFlatStart()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* v) {
        const double x = v[0], y = v[1];
        return x * x * x * x / 4 - x * x / 2 + STEEP * (y * y * y * y / 4 - y);
    };
    p.gradient = [](const double* v, double* g) {
        g[0] = v[0] * v[0] * v[0] - v[0];
        g[1] = STEEP * (v[1] * v[1] * v[1] - 1);
    };
    p.hessian = [](const double* v, double* h) {
        h[0] = 3 * v[0] * v[0] - 1;
        h[1] = 0;
        h[2] = 3 * STEEP * v[1] * v[1];
    };
    p.start = {0, 0};
    return p;
}

TEST_F(Optimizers, ASaddleIsFoundBesideAParameterWhoseStartCurvatureWasZero)
{
    // At the default criteria: GCONV stops where g'H^-1 g <= 1e-8 |f|, |f| = 7.5e6, so
    // within about 0.04 of the minimum's objective; the saddle, at x = 0, lies 0.25 above it.
    for (const bool hessianCallback : {true, false}) {
        for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
            Problem p = saddleBesideAFlatStart();
            if (!hessianCallback) p.hessian = nullptr;
            Harness h(p, technique);
            const int32_t rc = h.run();
            const std::string where = "technique " + std::to_string(technique) + " Hessian " + std::to_string(hessianCallback);
            EXPECT_TRUE(converged(rc)) << where << " rc " << rc;
            EXPECT_NEAR(std::fabs(h.x[0]), 1.0, 0.1) << where;
            EXPECT_NEAR(h.x[1], 1.0, 1e-4) << where;
            EXPECT_LT(h.value() + 0.75 * STEEP, -0.25 + 0.05) << where;
        }
    }
}

// The tilted saddle with y >= -1: the step out of the saddle toward the lower minimum
// (y = -1.28) meets the bound first. At (-1, -1), f = 1/4 - 1/6 - 1/2 = -5/12 and the
// gradient (0, 1/2) points into the feasible side: the bound's multiplier is positive,
// so that point is the bounded problem's minimum, below the upper minimum (-0.1326). A run
// may end at either, on the feasible side, never at the saddle.
TEST_F(Optimizers, TheStepOutOfASaddleStopsAtABoundBesideIt)
{
    constexpr double FREE = std::numeric_limits<double>::lowest();
    for (const bool hessianCallback : {true, false}) {
        for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
            Problem p = tiltedSaddle();
            p.lower = {FREE, -1.0};
            if (!hessianCallback) p.hessian = nullptr;
            Harness h(p, technique);
            tighten(h);
            const int32_t rc = h.run();
            const std::string where = "technique " + std::to_string(technique) + " Hessian " + std::to_string(hessianCallback);
            EXPECT_TRUE(converged(rc)) << where << " rc " << rc;
            EXPECT_GE(h.x[1], -1.0) << where;
            const bool atBound = std::fabs(h.x[1] + 1.0) < 1e-6;
            const double y = atBound ? -1.0 : UPPER_MINIMUM;
            EXPECT_NEAR(h.x[0], y, 1e-6) << where;
            EXPECT_NEAR(h.x[1], y, 1e-6) << where;
            EXPECT_LT(h.value(), atBound ? -5.0 / 12.0 + 1e-9 : -0.13) << where;
        }
    }
}

TEST_F(Optimizers, TheStepOutOfASaddleTakesTheSignThatLowersTheObjectiveMore)
{
    // Along the eigenvector of the negative eigenvalue, (4, 1 + sqrt 17)/norm, the
    // negative sign leads toward the lower minimum (f = -0.4977) and the positive
    // one toward the upper (f = -0.1326): the quasi-Newton run ends in the lower one.
    Harness h(tiltedSaddle(), TECH_DQUANEW);
    tighten(h);
    EXPECT_TRUE(converged(h.run()));
    EXPECT_NEAR(h.x[1], LOWER_MINIMUM, 1e-6);
    EXPECT_LT(h.iterates[1][1], 0.0);
}

TEST_F(Optimizers, AMinimumIsLeftAsItIsAfterTheCurvatureCheck)
{
    // The quasi-Newton path does not depend on how the Hessian of the final check is
    // had: by the callback or by differences of the gradient, the run ends on the same
    // point, bit for bit, the last one it reported, with the closed-form maximum of a
    // normal sample's likelihood.
    const Vector y = {1.5, -0.3, 2.2, 0.7, 1.1, -1.4, 0.2, 3.0};
    double mean = 0, variance = 0;
    for (double v : y) mean += v / static_cast<double>(y.size());
    for (double v : y) variance += (v - mean) * (v - mean) / static_cast<double>(y.size());
    Problem withHessian = normalSample(y);
    Problem withoutHessian = normalSample(y);
    withoutHessian.hessian = nullptr;
    Harness a(withHessian, TECH_DQUANEW), b(withoutHessian, TECH_DQUANEW);
    tighten(a);
    tighten(b);
    const int32_t rcA = a.run(), rcB = b.run();
    EXPECT_TRUE(converged(rcA)) << rcA;
    EXPECT_EQ(rcA, rcB);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.x, a.iterates.back());
    EXPECT_EQ(b.x, b.iterates.back());
    EXPECT_EQ(a.calls[Harness::HESSIAN], 1);
    // GCONV = 1e-15 stops where g'H^-1 g <= 1e-15 |f| (f about 13.5, the mean's curvature
    // n / variance about 4.7): up to about sqrt(1e-15 * 13.5 / 4.7) = 5e-8 from the maximum.
    EXPECT_NEAR(a.x[0], mean, 1e-7);
    EXPECT_NEAR(a.x[1], variance, 1e-7);
    // The records hold the solution's objective and gradient, not the check's.
    EXPECT_EQ(a.optimizer->evaluation->objective, a.value());
    EXPECT_EQ(*a.optimizer->progress->objective, a.value());
}

TEST_F(Optimizers, ASaddleThatCannotBeLeftIsNotReportedAsConverged)
{
    // A Hessian callback that claims downward curvature in y at the minimum of a bowl:
    // neither sign of y lowers the objective, and the run ends without convergence.
    Problem p;
    p.n = 2;
    p.f = [](const double* v) { return v[0] * v[0] + v[1] * v[1]; };
    p.gradient = [](const double* v, double* g) {
        g[0] = 2 * v[0];
        g[1] = 2 * v[1];
    };
    p.hessian = [](const double*, double* h) {
        h[0] = 2;
        h[1] = 0;
        h[2] = -2;
    };
    p.start = {0, 0};
    Harness h(p, TECH_DQUANEW);
    EXPECT_EQ(h.run(), OPTIM_RC_NO_IMPROVE);
    EXPECT_EQ(h.x, (Vector{0, 0}));
}

TEST_F(Optimizers, TheCurvatureCheckHonoursStopAndFailureOfTheHessianCallback)
{
    // A stop during the check ends the run at the latest iterate; a Hessian that cannot
    // be computed leaves the convergence as the gradient criterion found it.
    Harness stopped(tiltedSaddle(), TECH_DQUANEW);
    stopped.interfere = [](Harness::Call c, const double*) { return c == Harness::HESSIAN ? OPTIM_STOP : OPTIM_CB_OK; };
    EXPECT_EQ(stopped.run(), OPTIM_STOP);
    EXPECT_EQ(stopped.x, stopped.iterates.back());

    Harness failing(tiltedSaddle(), TECH_DQUANEW);
    failing.interfere = [](Harness::Call c, const double*) {
        return c == Harness::HESSIAN ? OPTIM_CB_FAILED : OPTIM_CB_OK;
    };
    EXPECT_EQ(failing.run(), OPTIM_RC_ABSGCONV);
    EXPECT_EQ(failing.x, (Vector{0, 0}));
}

// The search along a direction of negative curvature, given slope s and curvature c:
// the quadratic model s t + c t^2 / 2 falls below 0 only past t = 2 s / -c where s > 0.
// Along f(t) = t, which only rises, the search from t0 = 8 with s = 1, c = -1 halves to 1
// (half of 2) and stops, where a search halved on to the smallest step would evaluate the
// objective some thousand times for nothing. Along f(t) = -t^2 / 2 + t, which the model
// describes exactly, the first trial past 2 lowers it and is taken, then doubled.
TEST(CurvatureSearch, TheRisingSideIsNotSearchedBelowWhereTheModelFalls)
{
    using mh::opt::Outcome;
    constexpr double SLOPE = 1, CURVATURE = -1, SMALLEST = 1e-300;
    std::vector<double> tried;
    Outcome outcome = Outcome::Ok;
    const double none = mh::opt::descentAlong(
        [&](double t, double& f) {
            tried.push_back(t);
            f = t;
            return Outcome::Ok;
        },
        0.0, SLOPE, CURVATURE, 8.0, 100.0, SMALLEST, outcome);
    EXPECT_EQ(none, 0.0);
    EXPECT_EQ(outcome, Outcome::Ok);
    ASSERT_FALSE(tried.empty());
    for (const double t : tried) EXPECT_GE(t, SLOPE / -CURVATURE);

    tried.clear();
    const double taken = mh::opt::descentAlong(
        [&](double t, double& f) {
            tried.push_back(t);
            f = t + 0.5 * CURVATURE * t * t;
            return Outcome::Ok;
        },
        0.0, SLOPE, CURVATURE, 8.0, 100.0, SMALLEST, outcome);
    // 8 lowers f to -24; 16 to -112; 32 to -480; 64 to -1984; 100, the bound, to -4900.
    EXPECT_EQ(taken, 100.0);
    EXPECT_EQ(tried.front(), 8.0);
}

}  // namespace
