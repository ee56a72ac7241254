// A minimum on the edge of the objective's domain, an edge the program does not declare
// as a constraint: past it the objective is a huge finite value (as a likelihood gives
// for a component mean outside its family's space), so the gradient's model proposes
// steps that cross it, and a derivative run stops on the edge where its gradient has not
// vanished. The run goes on from there by objective values alone and reaches the edge's
// lowest point. The problem has its solution in closed form.
#include <cmath>

#include "tests/minihost/optimizer/harness.h"

namespace {

using namespace opttest;
using Optimizers = hosttest::HostServices;

bool converged(int32_t rc) { return rc >= OPTIM_RC_ABSCONV && rc <= OPTIM_RC_GCONV2; }

const int32_t DERIVATIVE_TECHNIQUES[] = {TECH_DQUANEW, TECH_NEWRAP, TECH_NRRIDG, TECH_TRUREG, TECH_DBLDOG, TECH_CONGRA};

// The value past the edge: the size of the objective a likelihood gives there.
constexpr double OUTSIDE = 1e20;

// f(x, y) = (x - 1)^2 + (y - 2)^2 on the half-plane x + y <= 1, OUTSIDE beyond it. The
// bowl's centre (1, 2) lies outside; the lowest point of the edge x + y = 1 is the centre's
// projection, (1, 2) - (3 - 1)/2 (1, 1) = (0, 1), where f = 2. There the gradient (-2, -2)
// is the edge's normal times 2, and along the edge f = 2 + 2 t^2 at (t, 1 - t).
Problem bowlBeyondAnEdge()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* v) {
        if (v[0] + v[1] > 1) return OUTSIDE;
        return (v[0] - 1) * (v[0] - 1) + (v[1] - 2) * (v[1] - 2);
    };
    p.gradient = [](const double* v, double* g) {
        g[0] = 2 * (v[0] - 1);
        g[1] = 2 * (v[1] - 2);
    };
    p.hessian = [](const double*, double* h) {
        h[0] = 2;
        h[1] = 0;
        h[2] = 2;
    };
    p.start = {-2, -1};
    return p;
}

TEST_F(Optimizers, ARunStoppedOnTheEdgeOfTheDomainReachesTheEdgesLowestPoint)
{
    for (const bool hessianCallback : {true, false}) {
        for (const int32_t technique : DERIVATIVE_TECHNIQUES) {
            Problem p = bowlBeyondAnEdge();
            if (!hessianCallback) p.hessian = nullptr;
            Harness h(p, technique);
            const int32_t rc = h.run();
            EXPECT_TRUE(converged(rc)) << "technique " << technique << " rc " << rc;
            ASSERT_EQ(h.x.size(), 2u);
            EXPECT_LE(h.x[0] + h.x[1], 1.0) << "technique " << technique;
            EXPECT_NEAR(h.x[0], 0.0, 1e-4) << "technique " << technique << " Hessian " << hessianCallback;
            EXPECT_NEAR(h.x[1], 1.0, 1e-4) << "technique " << technique << " Hessian " << hessianCallback;
            EXPECT_NEAR(h.value(), 2.0, 1e-7) << "technique " << technique;
        }
    }
}

}  // namespace
