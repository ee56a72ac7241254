// The optimizer's techniques on problems whose solutions are known in closed form:
// Rosenbrock's valley, Hock-Schittkowski problems with bounds and linear equality
// and inequality constraints (solution, objective and active set), and a normal
// sample's likelihood whose maximum, Hessian and covariance are known exactly.
#include <cmath>
#include <numeric>

#include "tests/minihost/optimizer/harness.h"

namespace {

using namespace opttest;
using Optimizers = hosttest::HostServices;

// Accepts the whole range of convergence codes, because the techniques may meet different criteria
// first on the same problem.
bool converged(int32_t rc) { return rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_ALL_ACTIVE; }

struct TechniqueCase {
    int32_t technique;
    double tolerance;  // on each coordinate of the solution
};

// Conjugate gradients and the simplex are held to ten times the distance allowed to the others.
const TechniqueCase ALL_TECHNIQUES[] = {
    {TECH_DQUANEW, 1e-5}, {TECH_NEWRAP, 1e-5}, {TECH_NRRIDG, 1e-5}, {TECH_TRUREG, 1e-5},
    {TECH_DBLDOG, 1e-5},  {TECH_CONGRA, 1e-4}, {TECH_NMSIMP, 1e-4},
};

// The simplex is left out: it compares objective values and uses no derivatives.
const int32_t DERIVATIVE_TECHNIQUES[] = {TECH_DQUANEW, TECH_NEWRAP, TECH_NRRIDG, TECH_TRUREG, TECH_DBLDOG, TECH_CONGRA};

void expectNear(const Vector& x, const Vector& expected, double tolerance, const char* what, int32_t technique)
{
    // A failed ASSERT leaves this helper but not the calling test, and it keeps the loop from
    // reading past the shorter vector.
    ASSERT_EQ(x.size(), expected.size());
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(x[i], expected[i], tolerance) << what << " technique " << technique << " coordinate " << i;
}

TEST_F(Optimizers, EveryTechniqueFindsTheMinimumOfRosenbrocksValley)
{
    for (const TechniqueCase& c : ALL_TECHNIQUES) {
        Harness h(rosenbrock(), c.technique);
        // On the valley's floor the gradient is small well before the solution: at (1.01, 1.0201)
        // it is (0.02, 0), though x0 is still off by 0.01. The tight criterion keeps the run
        // going.
        h.options->absGConv = 1e-9;
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << c.technique << " rc " << rc;
        expectNear(h.x, {1, 1}, c.tolerance, "Rosenbrock", c.technique);
        // An unsupported technique is replaced by the default without an error, so the result
        // alone would not show which one ran.
        EXPECT_EQ(*h.optimizer->techniqueInUse, c.technique);
        // The records belong to the solution: the latest objective is the one there.
        EXPECT_NEAR(h.optimizer->evaluation->objective, h.value(), 1e-12);
        EXPECT_NEAR(*h.optimizer->progress->objective, h.value(), 1e-12);
    }
}

TEST_F(Optimizers, DifferencesReplaceMissingDerivativeCallbacks)
{
    for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
        Problem p = rosenbrock();
        // Emptying the function keeps the harness from installing the callback.
        p.hessian = nullptr;
        // These two work from gradients, so the gradient is what has to be replaced for them. The
        // others keep the analytic gradient and lose just the Hessian.
        if (technique == TECH_DQUANEW || technique == TECH_CONGRA) p.gradient = nullptr;
        Harness h(p, technique);
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
        expectNear(h.x, {1, 1}, 1e-3, "Rosenbrock by differences", technique);
        EXPECT_EQ(h.calls[Harness::HESSIAN], 0);
    }
}

// The problem is held as a function so that each run builds a fresh one. activeRows lists
// equalities before inequalities, as the harness numbers them; bounds have no entry there and show
// up in independentActive alone.
struct ConstrainedCase {
    const char* name;
    Problem (*problem)();
    Vector solution;
    double objective;
    std::vector<int32_t> activeRows;  // per constraint row
    int32_t independentActive;        // bounds included
};

// HS21 separates the two counts: its row is inactive, yet one constraint is active, the bound x0 =
// 2. In HS24 two active rows in two dimensions fix a vertex and leave no free direction.
const ConstrainedCase CONSTRAINED[] = {
    {"HS21", hs21, {2, 0}, -99.96, {0}, 1},
    {"HS24", hs24, {3, std::sqrt(3.0)}, -1, {1, 0, 1}, 2},
    {"HS35", hs35, {4.0 / 3, 7.0 / 9, 4.0 / 9}, 1.0 / 9, {1}, 1},
    {"HS48", hs48, {1, 1, 1, 1, 1}, 0, {1, 1}, 2},
};

TEST_F(Optimizers, ConstrainedProblemsReachTheirKnownSolutionsAndActiveSets)
{
    for (const ConstrainedCase& c : CONSTRAINED) {
        for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
            Harness h(c.problem(), technique);
            const int32_t rc = h.run();
            EXPECT_TRUE(converged(rc)) << c.name << " technique " << technique << " rc " << rc;
            expectNear(h.x, c.solution, 1e-4, c.name, technique);
            EXPECT_NEAR(h.value(), c.objective, 1e-6) << c.name << " technique " << technique;
            // Compares the dimensions left free by the active constraints: 3 - 1 = 2 for HS35 and
            // 5 - 2 = 3 for HS48.
            EXPECT_EQ(h.optimizer->status->parameterCount - h.optimizer->status->independentActive,
                      static_cast<int32_t>(c.solution.size()) - c.independentActive)
                << c.name << " technique " << technique;
            // The flags read below are filled by this request. The ASSERT on the count that
            // follows keeps the loop inside them.
            ASSERT_EQ(h.request(OPTIM_EVAL_ACTIVE_SET), 0u);
            ASSERT_EQ(h.optimizer->progress->activeRowCount, static_cast<int32_t>(c.activeRows.size()));
            for (size_t r = 0; r < c.activeRows.size(); ++r)
                EXPECT_EQ(h.optimizer->progress->activeFlags[r] != 0, c.activeRows[r] != 0)
                    << c.name << " technique " << technique << " row " << r;
        }
    }
}

TEST_F(Optimizers, TheSimplexKeepsEqualitiesAndBounds)
{
    for (Problem (*problem)() : {hs48, hs21}) {
        Harness h(problem(), TECH_NMSIMP);
        // A second copy to check against, as the harness keeps its own private.
        const Problem p = problem();
        const int32_t rc = h.run();
        EXPECT_TRUE(converged(rc)) << rc;
        // HS48 has equalities and no bounds, HS21 bounds and no equalities, so each problem
        // exercises one of the two loops.
        for (const Vector& row : p.equalities) {
            double lhs = 0;
            for (int k = 0; k < p.n; ++k) lhs += row[static_cast<size_t>(k)] * h.x[static_cast<size_t>(k)];
            // Far tighter than the 1e-3 allowed on the solution below: the constraints have to
            // hold even where the simplex stops a little short of the minimum.
            EXPECT_NEAR(lhs, row.back(), 1e-9);
        }
        for (size_t i = 0; i < p.lower.size(); ++i) EXPECT_GE(h.x[i], p.lower[i] - 1e-12);
    }
    Harness h(hs48(), TECH_NMSIMP);
    h.run();
    expectNear(h.x, {1, 1, 1, 1, 1}, 1e-3, "HS48", TECH_NMSIMP);
}

TEST_F(Optimizers, BoundsActiveAtTheStartAreReleasedWhenTheSolutionIsInside)
{
    for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
        Problem p;
        p.n = 2;
        p.f = [](const double* x) { return std::pow(x[0] - 0.25, 2) + 3 * std::pow(x[1] - 0.5, 2); };
        p.gradient = [](const double* x, double* g) {
            g[0] = 2 * (x[0] - 0.25);
            g[1] = 6 * (x[1] - 0.5);
        };
        p.hessian = [](const double*, double* h) {
            h[0] = 2;
            h[1] = 0;
            h[2] = 6;
        };
        p.lower = {0, 0};
        p.upper = {1, 1};
        // Both lower bounds are active in this corner. The gradient there is (-0.5, -3), so
        // descent leads away from both, and a technique that never dropped a bound would stay
        // stuck at the start.
        p.start = {0, 0};
        Harness h(p, technique);
        EXPECT_TRUE(converged(h.run()));
        expectNear(h.x, {0.25, 0.5}, 1e-6, "interior", technique);
        EXPECT_EQ(h.optimizer->status->independentActive, 0);
    }
}

// ---------------------------------------------------------------------------
// A normal sample: mean and divide-by-n variance, Hessian and covariance.

const Vector SAMPLE = {4.1, 5.3, 2.2, 6.0, 4.8, 3.9, 5.5, 4.4, 3.1, 5.7, 4.9, 4.0};

// The variance divides by n, not n - 1, because that is where the likelihood has its maximum. For
// SAMPLE the mean is about 4.4917 and the variance about 1.1341.
struct SampleMoments {
    double n, mean, variance;
};

SampleMoments moments(const Vector& y)
{
    const double n = static_cast<double>(y.size());
    // The sample must not be empty, or this is 0 / 0.
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double ss = 0;
    for (double v : y) ss += (v - mean) * (v - mean);
    return {n, mean, ss / n};
}

TEST_F(Optimizers, NormalSampleMaximumHessianAndCovarianceAreTheClosedForms)
{
    const SampleMoments m = moments(SAMPLE);
    struct Variant {
        bool hessianCallback;
        bool maximize;
        double tolerance;
    };
    // Analytic Hessian, Hessian by differences with a looser tolerance, and the negated problem
    // maximized. The last has the Hessian callback, so the wrapper below has a function to call.
    for (const Variant v : {Variant{true, false, 1e-7}, Variant{false, false, 1e-5}, Variant{true, true, 1e-7}}) {
        Problem p = normalSample(SAMPLE);
        if (!v.hessianCallback) p.hessian = nullptr;
        if (v.maximize) {
            // The log-likelihood itself, maximized.
            auto f = p.f;
            auto g = p.gradient;
            auto hs = p.hessian;
            // Calls the copy f taken above; a lambda calling p.f through p would end up calling
            // itself.
            p.f = [f](const double* x) { return -f(x); };
            p.gradient = [g](const double* x, double* out) {
                g(x, out);
                out[0] = -out[0];
                out[1] = -out[1];
            };
            p.hessian = [hs](const double* x, double* out) {
                hs(x, out);
                for (int k = 0; k < 3; ++k) out[k] = -out[k];
            };
        }
        Harness h(p, TECH_NEWRAP);
        h.options->absGConv = 1e-10;
        // Puts the relative gradient criterion, 1e-8 by default, out of reach, so that it cannot
        // end the run before the estimates are good to 1e-7.
        h.options->gConv = 1e-20;
        if (v.maximize) h.options->flags |= OPTIM_OPT_MAXIMIZE;
        ASSERT_TRUE(converged(h.run()));
        EXPECT_NEAR(h.x[0], m.mean, 1e-7);
        EXPECT_NEAR(h.x[1], m.variance, 1e-7);

        // The Hessian request returns the matrix of the function as the program gave it, hence
        // negative diagonals when maximizing. The covariance below carries no sign: it is positive
        // either way.
        const double sign = v.maximize ? -1 : 1;
        ASSERT_EQ(h.request(OPTIM_EVAL_HESSIAN), 0u);
        // About 12 / 1.1341 = 10.58, with a tolerance relative to that size; the expected
        // off-diagonal is zero and needs an absolute one.
        EXPECT_NEAR(h.matrix(0, 0), sign * m.n / m.variance, v.tolerance * m.n / m.variance);
        EXPECT_NEAR(h.matrix(1, 0), 0, 1e-5);
        EXPECT_NEAR(h.matrix(1, 1), sign * m.n / (2 * m.variance * m.variance), 1e-4);

        // Set after the Hessian request, so the differences behind the run and that Hessian use
        // the default settings, and the covariance request uses central ones with this step.
        if (!v.hessianCallback) {
            h.optimizer->derivatives->step = 1e-6;
            h.optimizer->derivatives->mode = OPTIM_FD_CENTRAL;
        }
        ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
        EXPECT_NEAR(h.matrix(0, 0), m.variance / m.n, 1e-5 * m.variance / m.n);
        EXPECT_NEAR(h.matrix(1, 0), 0, 1e-6);
        EXPECT_NEAR(h.matrix(1, 1), 2 * m.variance * m.variance / m.n, 1e-4 * m.variance * m.variance / m.n);
        EXPECT_EQ(h.optimizer->matrix->singular, 0);
        EXPECT_EQ(h.optimizer->matrix->rank, 2);
        // The request leaves the point and the records of the solution in place.
        EXPECT_NEAR(h.x[0], m.mean, 1e-7);
    }
}

TEST_F(Optimizers, CovarianceLivesOnTheNullSpaceOfTheActiveConstraints)
{
    // Minimize |x|^2 / 2 with x1 + x2 = 1: the covariance is Z Z' with Z = (1, -1)/sqrt 2.
    Problem p;
    p.n = 2;
    p.f = [](const double* x) { return 0.5 * (x[0] * x[0] + x[1] * x[1]); };
    p.gradient = [](const double* x, double* g) {
        g[0] = x[0];
        g[1] = x[1];
    };
    p.hessian = [](const double*, double* h) {
        h[0] = 1;
        h[1] = 0;
        h[2] = 1;
    };
    p.equalities = {{1, 1, 1}};
    // Violates the row, as 3 - 1 = 2, so the run also has to find its way to a feasible point.
    p.start = {3, -1};
    Harness h(p, TECH_NEWRAP);
    ASSERT_TRUE(converged(h.run()));
    expectNear(h.x, {0.5, 0.5}, 1e-9, "projection", TECH_NEWRAP);
    ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
    // H is the identity, so Z'HZ is 1 and the covariance is ZZ' = [[0.5, -0.5], [-0.5, 0.5]].
    EXPECT_NEAR(h.matrix(0, 0), 0.5, 1e-12);
    EXPECT_NEAR(h.matrix(1, 0), -0.5, 1e-12);
    EXPECT_NEAR(h.matrix(1, 1), 0.5, 1e-12);
    // Two parameters less one active constraint. The matrix is not of full rank but still not
    // flagged singular, because the reduced Hessian can be inverted.
    EXPECT_EQ(h.optimizer->matrix->rank, 1);
    EXPECT_EQ(h.optimizer->matrix->singular, 0);

    // Without the active set the plain inverse of the identity.
    h.options->activeSetCovariance = 0;
    // The option is read at the request: neither a new prepare nor a new run is needed.
    ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
    EXPECT_NEAR(h.matrix(0, 0), 1, 1e-12);
    EXPECT_NEAR(h.matrix(1, 0), 0, 1e-12);
}

TEST_F(Optimizers, ASingularHessianGivesAFlaggedGeneralizedInverse)
{
    // f = (x1 + x2 - 1)^2: H = [[2, 2], [2, 2]], its Moore-Penrose inverse is 1/8 everywhere.
    Problem p;
    p.n = 2;
    p.f = [](const double* x) { return std::pow(x[0] + x[1] - 1, 2); };
    p.gradient = [](const double* x, double* g) { g[0] = g[1] = 2 * (x[0] + x[1] - 1); };
    p.hessian = [](const double*, double* h) { h[0] = h[1] = h[2] = 2; };
    p.start = {0.2, 0.3};
    Harness h(p, TECH_NEWRAP);
    ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), HOST_NOT_AVAILABLE);  // not prepared yet
    ASSERT_EQ(h.ops->prepare(h.optimizer), 0u);
    // No run comes first. The Hessian is the same at each point, so the start serves as well as a
    // solution.
    ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
    // H has the eigenvalues 4 and 0. The inverse keeps 1/4 along (1, 1)/sqrt 2, which gives 1/4 *
    // 1/2 = 0.125 in each element.
    for (auto [i, j] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{1, 1}}) EXPECT_NEAR(h.matrix(i, j), 0.125, 1e-12);
    EXPECT_EQ(h.optimizer->matrix->singular, 1);
    EXPECT_EQ(h.optimizer->matrix->rank, 1);
}

TEST_F(Optimizers, FiniteDifferenceOperationsMatchTheAnalyticDerivatives)
{
    Harness h(rosenbrock(), TECH_DQUANEW);
    h.x = {-0.7, 1.3};
    // The assignment may have moved x's buffer, so the pointer is set again before prepare.
    h.options->parameters = h.x.data();
    ASSERT_EQ(h.ops->prepare(h.optimizer), 0u);
    // Taken before the difference call from the analytic formula: (223.4, 162). Neither element is
    // near zero, so relative tolerances work below.
    const Vector g = h.gradientAt(h.x);
    ASSERT_EQ(h.ops->finiteDifferenceGradient(h.optimizer), 0u);
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(h.optimizer->evaluation->gradient[i], g[static_cast<size_t>(i)], 1e-6 * std::fabs(g[static_cast<size_t>(i)]));
    ASSERT_EQ(h.ops->finiteDifferenceHessian(h.optimizer), 0u);
    // The packed Hessian at (-0.7, 1.3) is 70, 280, 200.
    const double expected[3] = {1200 * 0.49 - 400 * 1.3 + 2, -400 * -0.7, 200};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.optimizer->matrix->packed[k], expected[k], 1e-5 * std::fabs(expected[k]));
    // Compared exactly: a coordinate shifted for a difference must be put back from its saved
    // value, as adding and subtracting the step could leave a rounding error.
    EXPECT_EQ(h.x, (Vector{-0.7, 1.3}));  // the point is left as it was
}

}  // namespace
