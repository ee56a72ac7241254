// Drives the "ostrand" optimizer the way a program does: loads the extension,
// creates an optimizer, writes its options, installs callbacks that evaluate a test
// problem at the optimizer's parameter vector, and runs it.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "host/optimizer.h"
#include "tests/minihost/host_services.h"

namespace opttest {

using Vector = std::vector<double>;

// A problem: objective with optional derivatives, bounds and linear rows
// (coefficients followed by the right-hand side).
struct Problem {
    // Length of start and of x. Bounds, where given, hold n entries, and a linear row n + 1, since
    // its last entry is the right-hand side.
    int n = 0;
    std::function<double(const double*)> f;
    std::function<void(const double*, double*)> gradient;  // empty: no gradient callback
    std::function<void(const double*, double*)> hessian;   // packed; empty: no Hessian callback
    Vector lower, upper;                                    // empty: no bounds
    std::vector<Vector> equalities, inequalities;           // a'x = b and a'x >= b
    Vector start;
};

// Index into a lower triangle stored row by row. The matrix is symmetric, so the arguments may
// come in either order: packed(2, 1) = 2 * 3 / 2 + 1 = 4, and packed(1, 2) is 4 too.
inline int64_t packed(int i, int j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Owns the library and the optimizer, and lends the optimizer raw pointers to its own x, its
// bounds and itself. It therefore has to stay at the address where it was constructed, and code
// that may reallocate x has to set options->parameters again.
class Harness {
public:
    // The values index calls[], so a new kind of callback needs a larger array as well.
    enum Call { OBJECTIVE, GRADIENT, HESSIAN, ITERATION, ROW };

    Harness(Problem problem, int32_t technique) : problem_(std::move(problem))
    {
        library_ = reinterpret_cast<OptimizerLibraryOps*>(hosttest::loadSibling(u"ostrand"));
        EXPECT_NE(library_, nullptr);
        optimizer = library_->createOptimizer(library_, 0);
        EXPECT_NE(optimizer, nullptr);
        ops = optimizer->ops;
        options = optimizer->options;
        // Has to come before the writes below, which could otherwise be overwritten by what it
        // puts into the options.
        EXPECT_EQ(ops->initOptions(optimizer, options), 0u);
        x = problem_.start;
        options->technique = technique;
        options->parameterCount = problem_.n;
        // The optimizer works directly in x's buffer, so a run's result can be read from x without
        // a copy. x must already hold the start here, because the assignment above may allocate
        // that buffer.
        options->parameters = x.data();
        // The callbacks are static functions that receive nothing but the optimizer; of() finds
        // the harness again through this pointer.
        options->context = this;
        // Makes the derivative callbacks store the objective too. Tests that want one callback per
        // quantity set it back to 0 before they run.
        options->gradientGivesObjective = 1;
        // Points into problem_, not into the constructor's argument, which has been moved from and
        // ends with the call.
        if (!problem_.lower.empty()) options->lowerBounds = problem_.lower.data();
        if (!problem_.upper.empty()) options->upperBounds = problem_.upper.data();
        const int rows = static_cast<int>(problem_.equalities.size() + problem_.inequalities.size());
        if (rows > 0) {
            options->hasConstraintRows = 1;
            options->constraintRows = rows;
            // Row numbers count the equalities first, then the inequalities; row() splits its
            // index at the same place.
            options->equalityRows = static_cast<int32_t>(problem_.equalities.size());
            optimizer->callbacks->getConstraintRow = row;
        }
        OptimizerCallbackOps* cb = optimizer->callbacks;
        cb->computeObjective = objective;
        // A derivative the problem lacks leaves its callback uninstalled, which is how a test
        // makes the optimizer find it by differences.
        if (problem_.gradient) cb->computeGradient = gradient;
        if (problem_.hessian) cb->computeHessian = hessian;
        cb->afterIteration = afterIteration;
    }

    ~Harness()
    {
        // A test may have destroyed the optimizer already, which sets the pointer to null. The
        // optimizer goes before the library that created it.
        if (optimizer) ops->destroy(&optimizer);
        if (library_) library_->header.release(&library_->header);
    }

    // Returns the raw termination code. A failed prepare is recorded as a test failure but does
    // not keep optimize from being called. The null start means that the run begins at what x
    // holds now.
    int32_t run()
    {
        EXPECT_EQ(ops->prepare(optimizer), 0u);
        return ops->optimize(optimizer, nullptr);
    }

    // The request travels in a field, not as an argument. The answer is left in the optimizer's
    // records: the matrix for a Hessian or covariance, the progress record for the active set.
    Status request(int32_t what)
    {
        optimizer->request = what;
        return ops->evaluate(optimizer);
    }

    // Computed from the problem itself, past the callbacks, so it neither counts as a call nor
    // depends on the optimizer's records.
    double value() const { return problem_.f(x.data()); }
    Vector gradientAt(const Vector& at) const
    {
        Vector g(static_cast<size_t>(problem_.n));
        problem_.gradient(at.data(), g.data());
        return g;
    }
    // Reads what the latest request left there; Hessian and covariance share this storage.
    double matrix(int i, int j) const { return optimizer->matrix->packed[packed(i, j)]; }

    Optimizer* optimizer = nullptr;
    OptimizerOps* ops = nullptr;
    OptimizerOptions* options = nullptr;
    Vector x;
    int calls[5] = {};
    // Answers a callback before it evaluates: OPTIM_CB_OK lets it go on.
    std::function<int32_t(Call, const double*)> interfere;
    std::vector<Vector> iterates;            // the point at every afterIteration
    std::vector<std::thread::id> threads;    // the thread of every callback

private:
    static Harness* of(Optimizer* o) { return static_cast<Harness*>(o->options->context); }

    // Counts the call and notes its thread before interfere is asked, so a refused call is counted
    // as well. A nonzero answer goes straight back to the optimizer, and the evaluating callbacks
    // then store nothing.
    int32_t enter(Call call)
    {
        calls[call] += 1;
        threads.push_back(std::this_thread::get_id());
        return interfere ? interfere(call, x.data()) : OPTIM_CB_OK;
    }

    void store(double f)
    {
        // The objective lives in two records, and a callback has to fill both and count the
        // evaluation itself. A gradient or Hessian callback that also gives the objective adds one
        // evaluation, not two.
        optimizer->evaluation->objective = f;
        *optimizer->progress->objective = f;
        optimizer->progress->evaluations += 1;
    }

    static int32_t objective(Optimizer* o)
    {
        Harness* h = of(o);
        if (const int32_t r = h->enter(OBJECTIVE)) return r;
        h->store(h->problem_.f(o->options->parameters));
        return OPTIM_CB_OK;
    }

    static int32_t gradient(Optimizer* o)
    {
        Harness* h = of(o);
        if (const int32_t r = h->enter(GRADIENT)) return r;
        const double* at = o->options->parameters;
        if (o->options->gradientGivesObjective) h->store(h->problem_.f(at));
        h->problem_.gradient(at, o->evaluation->gradient);
        return OPTIM_CB_OK;
    }

    static int32_t hessian(Optimizer* o)
    {
        Harness* h = of(o);
        if (const int32_t r = h->enter(HESSIAN)) return r;
        const double* at = o->options->parameters;
        // With gradientGivesObjective every derivative callback stores what lies below it.
        if (o->options->gradientGivesObjective) {
            h->store(h->problem_.f(at));
            if (h->problem_.gradient) h->problem_.gradient(at, o->evaluation->gradient);
        }
        h->problem_.hessian(at, o->matrix->packed);
        return OPTIM_CB_OK;
    }

    static int32_t afterIteration(Optimizer* o)
    {
        Harness* h = of(o);
        // Saved before enter(), so an interfere that stops here already finds this point in
        // iterates: a test for size() == 5 stops at the fifth.
        h->iterates.emplace_back(o->options->parameters, o->options->parameters + h->problem_.n);
        return h->enter(ITERATION);
    }

    static int32_t row(Optimizer* o, int32_t r, double* coefficients, double* rhs)
    {
        Harness* h = of(o);
        // This r is the answer of enter() and hides the row number inside the if alone; below, r
        // is the row again.
        if (const int32_t r = h->enter(ROW)) return r;
        const auto& eq = h->problem_.equalities;
        // With two equalities, row 1 is equalities[1] and row 2 is inequalities[0]. The
        // subtraction is unsigned but cannot wrap, as it is reached only for r >= eq.size().
        const Vector& source = r < static_cast<int32_t>(eq.size()) ? eq[static_cast<size_t>(r)]
                                                                   : h->problem_.inequalities[r - eq.size()];
        for (int k = 0; k < h->problem_.n; ++k) coefficients[k] = source[static_cast<size_t>(k)];
        *rhs = source.back();
        return OPTIM_CB_OK;
    }

    Problem problem_;
    OptimizerLibraryOps* library_ = nullptr;
};

// ---------------------------------------------------------------------------
// Test problems with known solutions.

// Rosenbrock's valley plus a constant: minimum `floor` at (1, 1).
inline Problem rosenbrock(double floor = 0)
{
    Problem p;
    p.n = 2;
    p.f = [floor](const double* x) {
        // At the start (-1.2, 1) this is 100 * 0.44^2 + 2.2^2 = 24.2 plus floor. The constant
        // leaves the derivatives alone and keeps f away from zero at the solution, which matters
        // to criteria relative to f.
        return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) + floor;
    };
    p.gradient = [](const double* x, double* g) {
        g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
        g[1] = 200 * (x[1] - x[0] * x[0]);
    };
    p.hessian = [](const double* x, double* h) {
        // Packed order is (0,0), (1,0), (1,1). At the solution these are 802, -400 and 200 with
        // determinant 400, so the valley is steep across and nearly flat along its floor.
        h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
        h[1] = -400 * x[0];
        h[2] = 200;
    };
    p.start = {-1.2, 1};
    return p;
}

// Hock-Schittkowski 21: a bound is active at the solution (2, 0), f = -99.96;
// the start (-1, -1) is infeasible.
inline Problem hs21()
{
    Problem p;
    p.n = 2;
    p.f = [](const double* x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100; };
    p.gradient = [](const double* x, double* g) {
        g[0] = 0.02 * x[0];
        g[1] = 2 * x[1];
    };
    p.hessian = [](const double*, double* h) {
        h[0] = 0.02;
        h[1] = 0;
        h[2] = 2;
    };
    p.lower = {2, -50};
    p.upper = {50, 50};
    // 10 x0 - x1 >= 10. At the solution it reads 20 >= 10 and is inactive, which leaves the bound
    // x0 = 2 as the one active constraint.
    p.inequalities = {{10, -1, 10}};
    p.start = {-1, -1};
    return p;
}

// Hock-Schittkowski 24: two linear inequalities active at (3, sqrt 3), f = -1.
inline Problem hs24()
{
    const double r3 = std::sqrt(3.0);
    const double c = 27 * r3;
    Problem p;
    p.n = 2;
    p.f = [c](const double* x) { return (std::pow(x[0] - 3, 2) - 9) * std::pow(x[1], 3) / c; };
    p.gradient = [c](const double* x, double* g) {
        g[0] = 2 * (x[0] - 3) * std::pow(x[1], 3) / c;
        g[1] = 3 * (std::pow(x[0] - 3, 2) - 9) * x[1] * x[1] / c;
    };
    p.hessian = [c](const double* x, double* h) {
        h[0] = 2 * std::pow(x[1], 3) / c;
        h[1] = 6 * (x[0] - 3) * x[1] * x[1] / c;
        h[2] = 6 * (std::pow(x[0] - 3, 2) - 9) * x[1] / c;
    };
    p.lower = {0, 0};
    // At (3, sqrt 3) the left sides are 0, 6 and -6: the first and third rows are active, the
    // second is not. The third is x0 + sqrt(3) x1 <= 6 with its signs turned, since rows are read
    // as >=.
    p.inequalities = {{1 / r3, -1, 0}, {1, r3, 0}, {-1, -r3, -6}};
    p.start = {1, 0.5};
    return p;
}

// Hock-Schittkowski 35: the inequality is active at (4/3, 7/9, 4/9), f = 1/9.
inline Problem hs35()
{
    Problem p;
    p.n = 3;
    p.f = [](const double* x) {
        return 9 - 8 * x[0] - 6 * x[1] - 4 * x[2] + 2 * x[0] * x[0] + 2 * x[1] * x[1] + x[2] * x[2] +
               2 * x[0] * x[1] + 2 * x[0] * x[2];
    };
    p.gradient = [](const double* x, double* g) {
        g[0] = -8 + 4 * x[0] + 2 * x[1] + 2 * x[2];
        g[1] = -6 + 4 * x[1] + 2 * x[0];
        g[2] = -4 + 2 * x[2] + 2 * x[0];
    };
    p.hessian = [](const double*, double* h) {
        const double packedH[6] = {4, 2, 4, 2, 0, 2};
        for (int k = 0; k < 6; ++k) h[k] = packedH[k];
    };
    p.lower = {0, 0, 0};
    p.inequalities = {{-1, -1, -2, -3}};
    p.start = {0.5, 0.5, 0.5};
    return p;
}

// Hock-Schittkowski 48: two equalities, solution (1, 1, 1, 1, 1), f = 0.
inline Problem hs48()
{
    Problem p;
    p.n = 5;
    p.f = [](const double* x) {
        return std::pow(x[0] - 1, 2) + std::pow(x[1] - x[2], 2) + std::pow(x[3] - x[4], 2);
    };
    p.gradient = [](const double* x, double* g) {
        g[0] = 2 * (x[0] - 1);
        g[1] = 2 * (x[1] - x[2]);
        g[2] = -2 * (x[1] - x[2]);
        g[3] = 2 * (x[3] - x[4]);
        g[4] = -2 * (x[3] - x[4]);
    };
    p.hessian = [](const double*, double* h) {
        // The assignments below reach seven of the fifteen packed elements; the others must be
        // cleared because the buffer may hold an earlier matrix.
        for (int k = 0; k < 15; ++k) h[k] = 0;
        h[packed(0, 0)] = 2;
        h[packed(1, 1)] = 2;
        h[packed(2, 2)] = 2;
        h[packed(2, 1)] = -2;
        h[packed(3, 3)] = 2;
        h[packed(4, 4)] = 2;
        h[packed(4, 3)] = -2;
    };
    // The Hessian alone is singular, as moving x1 and x2 together, or x3 and x4, leaves f
    // unchanged. The two rows exclude both moves and make the solution unique. The start satisfies
    // them: 3 + 5 - 3 + 2 - 2 = 5 and -3 - 4 + 4 = -3.
    p.equalities = {{1, 1, 1, 1, 1, 5}, {0, 0, 1, -2, -2, -3}};
    p.start = {3, 5, -3, 2, -2};
    return p;
}

// Negative log-likelihood of a normal sample in (mean, variance): the maximum is
// the sample mean and the divide-by-n variance, the covariance diag(v/n, 2v^2/n).
inline Problem normalSample(const Vector& y)
{
    Problem p;
    p.n = 2;
    const double m = static_cast<double>(y.size());
    // Holds its own copy of y, so the problem outlives the caller's vector. At the maximum s1 is 0
    // and s2 is n times the variance, which reduces the Hessian below to diag(n/v, n/(2v^2)).
    auto sums = [y](double mu, double& s1, double& s2) {
        s1 = s2 = 0;
        for (double v : y) {
            s1 += v - mu;
            s2 += (v - mu) * (v - mu);
        }
    };
    p.f = [m, sums](const double* x) {
        double s1, s2;
        sums(x[0], s1, s2);
        return 0.5 * m * std::log(2 * M_PI * x[1]) + s2 / (2 * x[1]);
    };
    p.gradient = [m, sums](const double* x, double* g) {
        double s1, s2;
        sums(x[0], s1, s2);
        g[0] = -s1 / x[1];
        g[1] = 0.5 * m / x[1] - s2 / (2 * x[1] * x[1]);
    };
    p.hessian = [m, sums](const double* x, double* h) {
        double s1, s2;
        sums(x[0], s1, s2);
        h[0] = m / x[1];
        h[1] = s1 / (x[1] * x[1]);
        h[2] = -0.5 * m / (x[1] * x[1]) + s2 / (x[1] * x[1] * x[1]);
    };
    // Bounds are given for the whole vector or not at all, so the free mean gets the lowest
    // double. The variance must stay positive for the logarithm and the divisions.
    p.lower = {std::numeric_limits<double>::lowest(), 1e-8};
    p.start = {0, 1};
    return p;
}

}  // namespace opttest
