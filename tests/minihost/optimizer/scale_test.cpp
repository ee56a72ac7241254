// The optimizer measures its steps, models and criteria by the problem's own sizes: a
// problem written with its parameters in other units, or its objective multiplied by
// a constant, reaches the same solution in those units. And every technique, with or
// without derivative callbacks, checks the curvature where a criterion is met.
#include <cmath>
#include <limits>

#include "tests/minihost/optimizer/harness.h"

namespace {

using namespace opttest;
using Optimizers = hosttest::HostServices;

bool converged(int32_t rc) { return rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_GCONV2; }

const int32_t EVERY_TECHNIQUE[] = {TECH_DQUANEW, TECH_NEWRAP, TECH_NRRIDG, TECH_TRUREG,
                                   TECH_DBLDOG,  TECH_CONGRA, TECH_NMSIMP};

// A problem in units u (its solution and start known there) written in x = s u with the
// objective multiplied by c: f(x) = c F(x / s), g_i = c F_i / s_i, H_ij = c F_ij / (s_i s_j).
Problem rescaled(const Problem& base, const Vector& s, double c)
{
    Problem p = base;
    const int n = base.n;
    auto inUnits = [s, n](const double* x) {
        Vector u(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) u[static_cast<size_t>(i)] = x[i] / s[static_cast<size_t>(i)];
        return u;
    };
    const auto f = base.f;
    const auto g = base.gradient;
    const auto h = base.hessian;
    p.f = [f, inUnits, c](const double* x) { return c * f(inUnits(x).data()); };
    p.gradient = [g, inUnits, c, s, n](const double* x, double* out) {
        g(inUnits(x).data(), out);
        for (int i = 0; i < n; ++i) out[i] *= c / s[static_cast<size_t>(i)];
    };
    p.hessian = [h, inUnits, c, s, n](const double* x, double* out) {
        h(inUnits(x).data(), out);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) out[packed(i, j)] *= c / (s[static_cast<size_t>(i)] * s[static_cast<size_t>(j)]);
    };
    for (int i = 0; i < n; ++i) p.start[static_cast<size_t>(i)] *= s[static_cast<size_t>(i)];
    return p;
}

// A quadratic with correlated parameters: F(u) = (u - m)' A (u - m) / 2 + 3, with
// A = [[4, 1, 0.5], [1, 3, 0.2], [0.5, 0.2, 2]] and m = (1, -2, 0.5); the minimum 3 at m.
Problem quadratic()
{
    static const double A[3][3] = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
    static const double m[3] = {1, -2, 0.5};
    Problem p;
    p.n = 3;
    p.f = [](const double* u) {
        double f = 3;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) f += 0.5 * (u[i] - m[i]) * A[i][j] * (u[j] - m[j]);
        return f;
    };
    p.gradient = [](const double* u, double* g) {
        for (int i = 0; i < 3; ++i) {
            g[i] = 0;
            for (int j = 0; j < 3; ++j) g[i] += A[i][j] * (u[j] - m[j]);
        }
    };
    p.hessian = [](const double*, double* h) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) h[packed(i, j)] = A[i][j];
    };
    p.start = {-1.5, 2.5, 3};
    return p;
}

struct Scaling {
    Vector s;
    double c;
};

// Units from 1e-3 to 1e6, alone and mixed, with objectives from 1e-3 to 1e6 times the
// original.
const Scaling SCALINGS[] = {
    {{1, 1, 1}, 1},          {{1e-3, 1e-3, 1e-3}, 1}, {{1e6, 1e6, 1e6}, 1}, {{1e-3, 1e6, 1}, 1},
    {{1e6, 1, 1e-3}, 1e6},   {{1, 1, 1}, 1e-3},       {{1, 1, 1}, 1e6},     {{1e3, 1e-3, 1e6}, 1e-3},
};

// Runs `base` at every scaling with `technique`: the solution, back in units, is the
// one of the unscaled run up to rounding (`same`), and that one is `solution` up to the
// precision of the default criteria (`near`).
void expectSameSolution(const Problem& base, const Vector& solution, int32_t technique, bool derivatives,
                        double near, double same = 1e-7)
{
    Vector reference;
    for (const Scaling& scaling : SCALINGS) {
        Problem p = rescaled(base, scaling.s, scaling.c);
        if (!derivatives) {
            p.gradient = nullptr;
            p.hessian = nullptr;
        }
        Harness h(p, technique);
        const int32_t rc = h.run();
        const std::string where = "technique " + std::to_string(technique) + " units " + std::to_string(scaling.s[0]) +
                                  "," + std::to_string(scaling.s[1]) + " objective x" + std::to_string(scaling.c);
        EXPECT_TRUE(converged(rc)) << where << " rc " << rc;
        Vector u(static_cast<size_t>(base.n));
        for (size_t i = 0; i < u.size(); ++i) u[i] = h.x[i] / scaling.s[i];
        if (reference.empty()) {
            reference = u;
            for (size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(u[i], solution[i], near) << where << " parameter " << i;
        }
        for (size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(u[i], reference[i], same) << where << " parameter " << i;
    }
}

TEST_F(Optimizers, EveryTechniqueReachesTheSameQuadraticMinimumInAnyUnits)
{
    for (const int32_t technique : EVERY_TECHNIQUE)
        expectSameSolution(quadratic(), {1, -2, 0.5}, technique, technique != TECH_NMSIMP, 1e-4);
}

TEST_F(Optimizers, EveryTechniqueReachesTheRosenbrockMinimumInAnyUnits)
{
    // Rosenbrock's valley has two parameters: the scalings' first two units apply.
    Problem base = rosenbrock(1.0);
    // Units that are powers of ten are not exact in binary: the runs differ by rounding,
    // which the long path through the curved valley carries up to the precision the
    // criteria stop at.
    for (const int32_t technique : EVERY_TECHNIQUE)
        expectSameSolution(base, {1, 1}, technique, technique != TECH_NMSIMP, 1e-3, 1e-6);
}

TEST_F(Optimizers, DifferencesWithoutDerivativeCallbacksFollowTheUnits)
{
    // Forward differences of the objective alone: the steps follow each parameter's
    // size, so a parameter in units of 1e-3 or 1e6 is differenced as accurately as one
    // in units of 1.
    for (const int32_t technique : {TECH_DQUANEW, TECH_NEWRAP, TECH_TRUREG})
        expectSameSolution(quadratic(), {1, -2, 0.5}, technique, false, 1e-4, 1e-5);
}

// f(x, y) = (x - y)^2 + y^4/4 + y^3/6 - y^2/2: a saddle at the origin (f = 0, Hessian
// [[2, -2], [-2, 1]]) between two minima on x = y at y = (-1 +- sqrt 17)/4.
Problem tiltedSaddle()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* v) {
        const double d = v[0] - v[1], y = v[1];
        return d * d + y * y * y * y / 4 + y * y * y / 6 - y * y / 2;
    };
    p.start = {0, 0};
    return p;
}

// The closed-form Hessian of tiltedSaddle at (x, y) is positive definite.
bool curvesUpward(const Vector& v)
{
    const double y = v[1];
    const double a = 2, b = -2, d = 2 + 3 * y * y + y - 1;
    return a > 0 && a * d - b * b > 0;
}

TEST_F(Optimizers, EveryTechniqueWithoutDerivativeCallbacksLeavesASaddle)
{
    // From the saddle itself, where the gradient by differences vanishes: the check by
    // second differences of the objective finds the downward direction. The simplex is
    // given a loose XCONV, met after its first iteration, so that the check, not the
    // simplex's own search, must take it away from the saddle.
    for (const int32_t technique : EVERY_TECHNIQUE) {
        Harness h(tiltedSaddle(), technique);
        if (technique == TECH_NMSIMP) h.options->xConv = 10;
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        EXPECT_LT(h.value(), -0.1) << "technique " << technique;
        EXPECT_TRUE(curvesUpward(h.x)) << "technique " << technique << " at " << h.x[0] << ", " << h.x[1];
    }
}

TEST_F(Optimizers, ASaddleInUnitsOfAMillionIsLeftLikeOneInUnitsOfOne)
{
    // The curvature check judges the scaled Hessian: in units where one parameter's
    // curvature is 1e12 times the other's, the downward direction is still found.
    Problem base = tiltedSaddle();
    base.gradient = [](const double* v, double* g) {
        const double d = v[0] - v[1], y = v[1];
        g[0] = 2 * d;
        g[1] = -2 * d + y * y * y + y * y / 2 - y;
    };
    base.hessian = [](const double* v, double* h) {
        const double y = v[1];
        h[0] = 2;
        h[1] = -2;
        h[2] = 2 + 3 * y * y + y - 1;
    };
    const Vector s = {1e-3, 1e3};
    for (const int32_t technique : EVERY_TECHNIQUE) {
        Harness h(rescaled(base, s, 1e6), technique);
        if (technique == TECH_NMSIMP) h.options->xConv = 10;
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        const Vector u = {h.x[0] / s[0], h.x[1] / s[1]};
        EXPECT_LT(h.value(), -0.1e6) << "technique " << technique;
        EXPECT_TRUE(curvesUpward(u)) << "technique " << technique << " at " << u[0] << ", " << u[1];
    }
}

TEST_F(Optimizers, AParameterStartingAtARoundingErrorTakesItsSizeFromTheCurvature)
{
    // A start of 1e-17 beside parameters of size 1 (a mean centred by a standardization)
    // is no size: difference steps and the gradient criterion measured by it would be
    // rounding. Every technique, with and without derivative callbacks, reaches the
    // quadratic's minimum as from a start of exactly 0.
    Problem p = quadratic();
    p.start = {-1.5, 1e-17, 3};
    for (const bool derivatives : {true, false}) {
        for (const int32_t technique : EVERY_TECHNIQUE) {
            Problem q = p;
            if (!derivatives) {
                q.gradient = nullptr;
                q.hessian = nullptr;
            }
            Harness h(q, technique);
            const int32_t rc = h.run();
            EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
            const Vector m = {1, -2, 0.5};
            for (size_t i = 0; i < 3; ++i)
                EXPECT_NEAR(h.x[i], m[i], 1e-3) << "technique " << technique << " derivatives " << derivatives;
        }
    }
}

// n times the negative log-likelihood of a proportion 0.3 on its logit a, beside a
// normal mean v of 1e13 with standard deviation 1e12 (a response in small units):
// f = n (log(1 + e^a) - 0.3 a) + n ((v - 1e13) / 1e12)^2 / 2. The minimum is at
// a = log(0.3 / 0.7), v = 1e13; a's curvature at its start 0 is n / 4.
constexpr double SAMPLE = 100;
constexpr double CENTRE = 1e13, SPREAD = 1e12;

Problem logitBesideALargeMean()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* x) {
        const double z = (x[1] - CENTRE) / SPREAD;
        return SAMPLE * (std::log1p(std::exp(x[0])) - 0.3 * x[0]) + SAMPLE * z * z / 2;
    };
    p.gradient = [](const double* x, double* g) {
        g[0] = SAMPLE * (1 / (1 + std::exp(-x[0])) - 0.3);
        g[1] = SAMPLE * (x[1] - CENTRE) / (SPREAD * SPREAD);
    };
    p.start = {0, 1.1 * CENTRE};
    return p;
}

TEST_F(Optimizers, AParameterStartingAtZeroIsDifferencedOnItsOwnCurvature)
{
    // Sized by the largest parameter (1.1e13), the logit's difference steps would be
    // 1.5e-8 times that, 1.7e5, where its gradient is flat: its own curvature n / 4 gives
    // it the size 1/sqrt(25) = 0.2 and steps near 3e-9. Every evaluation about the start
    // before the first step (the sizes, then the model's differences) moves it by far less
    // than 1e-6, and the run reaches the minimum.
    // Without a gradient callback the first gradient is a difference too: its steps
    // (and the sizes' own second differences, from size 1) stay below 1e-3 all the same.
    const double start = 1.1 * CENTRE;
    for (const bool withGradient : {true, false})
    for (const int32_t technique : {TECH_DQUANEW, TECH_DBLDOG, TECH_CONGRA, TECH_NEWRAP, TECH_TRUREG}) {
        SCOPED_TRACE(withGradient ? "gradient callback" : "differences only");
        Problem p = logitBesideALargeMean();
        if (!withGradient) p.gradient = nullptr;
        Harness h(p, technique);
        double largestStep = 0;
        h.interfere = [&](Harness::Call c, const double* x) {
            if ((c == Harness::GRADIENT || c == Harness::OBJECTIVE) && h.iterates.size() <= 1 && x[1] == start)
                largestStep = std::max(largestStep, std::fabs(x[0]));
            return OPTIM_CB_OK;
        };
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        EXPECT_GT(largestStep, 0.0) << "technique " << technique;
        EXPECT_LT(largestStep, withGradient ? 1e-6 : 1e-3) << "technique " << technique;
        EXPECT_NEAR(h.x[0], std::log(0.3 / 0.7), 1e-3) << "technique " << technique;
        EXPECT_NEAR(h.x[1] / CENTRE, 1.0, 1e-6) << "technique " << technique;
    }
}

TEST_F(Optimizers, TheAbsoluteGradientCriterionIsMeasuredInTheProblemsSizes)
{
    // A gradient of 1e-6 is no solution for a parameter whose units make it 1e6 times
    // what it would be in units of 1: the run goes on to the minimum.
    const Vector s = {1e6, 1e6, 1e6};
    Problem p = rescaled(quadratic(), s, 1.0);
    Harness h(p, TECH_NEWRAP);
    EXPECT_TRUE(converged(h.run()));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.x[static_cast<size_t>(i)] / 1e6, (Vector{1, -2, 0.5})[static_cast<size_t>(i)], 1e-8);
}

// Without derivative callbacks, a parameter that starts at 0 takes its size from second
// differences of the objective; at its lower bound of 0 they are taken on the inside
// (f(x), f(x + h), f(x + 2h)), where the objective below the bound cannot be computed.
// f = (u0 - 1)^2 + 3 (u1 - 2)^2 + u0 u1 / 2 has its minimum inside, where the gradient
// (2 (u0 - 1) + u1 / 2, 6 (u1 - 2) + u0 / 2) vanishes: u0 = 24/47, u1 = 92/47. The
// Newton techniques' Hessian at the start, second differences of every pair, is taken
// on the inside too.
TEST_F(Optimizers, AParameterStartingAtItsLowerBoundIsSizedFromTheInside)
{
    constexpr double FREE = std::numeric_limits<double>::lowest();
    for (const int32_t technique : {TECH_DQUANEW, TECH_NEWRAP, TECH_TRUREG, TECH_CONGRA}) {
        Problem p;
        p.n = 2;
        p.f = [](const double* u) { return (u[0] - 1) * (u[0] - 1) + 3 * (u[1] - 2) * (u[1] - 2) + u[0] * u[1] / 2; };
        p.lower = {0.0, FREE};
        p.start = {0.0, 0.5};
        Harness h(p, technique);
        int below = 0;
        h.interfere = [&below](Harness::Call call, const double* x) {
            if (call != Harness::OBJECTIVE || x[0] >= 0) return OPTIM_CB_OK;
            ++below;
            return OPTIM_CB_FAILED;
        };
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        EXPECT_EQ(below, 0) << "technique " << technique;
        EXPECT_NEAR(h.x[0], 24.0 / 47.0, 1e-4) << "technique " << technique;
        EXPECT_NEAR(h.x[1], 92.0 / 47.0, 1e-4) << "technique " << technique;
    }
}

// A variance v estimated from n values of known mean and mean square s2, beside a
// parameter b of unit curvature far from its minimum at 10:
//     f = n/2 log v + n s2 / (2 v) + (b - 10)^2 / 2,
// minimum at b = 10, v = s2, where v's curvature n / (2 s2^2) is some 1e16 times its
// magnitude at the start v = 1.
Problem varianceBeside(double n, double s2)
{
    Problem p;
    p.n = 2;
    p.f = [=](const double* x) { return 0.5 * n * std::log(x[1]) + n * s2 / (2 * x[1]) + 0.5 * (x[0] - 10) * (x[0] - 10); };
    p.gradient = [=](const double* x, double* g) {
        g[0] = x[0] - 10;
        g[1] = n / (2 * x[1]) - n * s2 / (2 * x[1] * x[1]);
    };
    p.hessian = [=](const double* x, double* h) {
        const double v = x[1];
        h[0] = 1;
        h[1] = 0;
        h[2] = -n / (2 * v * v) + n * s2 / (v * v * v);
    };
    return p;
}

// The trust region measures v by its own curvature once that has grown past the
// start's; the Newton techniques reach the minimum however far the curvature has grown
// on the way. The double dogleg's quasi-Newton model of v lags that growth so far that
// its steps stop changing the objective with b still at half its way: the Newton step
// of the true Hessian there would lower it by 14, and the run goes on along it.
TEST_F(Optimizers, AVarianceWhoseCurvatureGrowsFarPastTheStartsReachesItsMinimum)
{
    constexpr double N = 1000, S2 = 1e-8;
    for (const int32_t technique : {TECH_TRUREG, TECH_NRRIDG, TECH_NEWRAP, TECH_DBLDOG}) {
        Problem p = varianceBeside(N, S2);
        p.lower = {std::numeric_limits<double>::lowest(), 1e-12};
        p.start = {0.0, 1.0};
        Harness h(p, technique);
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        EXPECT_NEAR(h.x[0], 10, 1e-6) << "technique " << technique;
        EXPECT_NEAR(h.x[1] / S2, 1.0, 1e-3) << "technique " << technique;
    }
}

}  // namespace
