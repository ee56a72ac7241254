// The optimizer as the program drives it: loading and the records' lifecycle, the
// calls in every order a program may make them (destroy in every state, reset after
// each kind of run, evaluate before prepare), allocation failures, callbacks that
// fail or stop, every limit and termination criterion with its return code, the
// iteration history, and callbacks on the caller's thread.
#include <cmath>
#include <thread>

#include "minihost/optimizer/internal.h"
#include "tests/minihost/optimizer/harness.h"

namespace {

using namespace opttest;
using Optimizers = hosttest::HostServices;

// A strictly convex quadratic with minimum 1 at (1, -2): Newton-Raphson lands there in one step.
Problem bowl()
{
    // At the start (4, 3) f is 60 and the gradient (6, 20). Dividing by the diagonal Hessian (2,
    // 4) gives the step (3, 5), which leads exactly to (1, -2).
    Problem p;
    p.n = 2;
    p.f = [](const double* x) { return 1 + std::pow(x[0] - 1, 2) + 2 * std::pow(x[1] + 2, 2); };
    p.gradient = [](const double* x, double* g) {
        g[0] = 2 * (x[0] - 1);
        g[1] = 4 * (x[1] + 2);
    };
    p.hessian = [](const double*, double* h) {
        h[0] = 2;
        h[1] = 0;
        h[2] = 4;
    };
    p.start = {4, 3};
    return p;
}

TEST_F(Optimizers, TheExtensionHandsOutOptimizersWithEveryRecord)
{
    // Works on the library directly instead of through Harness, which would already have changed
    // the options whose defaults are checked here.
    auto* library = reinterpret_cast<OptimizerLibraryOps*>(hosttest::loadSibling(u"ostrand"));
    ASSERT_NE(library, nullptr);
    uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(library->header.getVersion(&library->header, &a, &b, &c), 0u);
    EXPECT_EQ(a, 1u);
    ASSERT_NE(library->createOptimizer, nullptr);
    Optimizer* o = library->createOptimizer(library, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Optimizer), 1);
    for (const void* record : {static_cast<const void*>(o->ops), static_cast<const void*>(o->callbacks),
                               static_cast<const void*>(o->options), static_cast<const void*>(o->derivatives),
                               static_cast<const void*>(o->evaluation), static_cast<const void*>(o->status),
                               static_cast<const void*>(o->techniqueInUse), static_cast<const void*>(o->termination),
                               static_cast<const void*>(o->progress), static_cast<const void*>(o->matrix)})
        EXPECT_NE(record, nullptr);
    // The objective is reached through a pointer that starts out aimed at the record's own field,
    // which is why the callbacks write it with a dereference.
    EXPECT_EQ(o->progress->objective, &o->progress->currentObjective);
    EXPECT_EQ(o->termination->requiredIterations, o->termination->requiredStorage);
    // The defaults a careful program can rely on.
    EXPECT_EQ(o->options->technique, static_cast<int32_t>(TECH_DQUANEW));
    EXPECT_EQ(o->options->functionCount, 1);
    EXPECT_GT(o->status->strictTolerance, 0);
    EXPECT_GT(o->status->zeroGradient, 0);
    EXPECT_EQ(o->termination->gConv, 1e-8);
    // The gradient's storage depends on the parameter count, which is not known at creation.
    EXPECT_EQ(o->evaluation->gradient, nullptr);  // only after prepare
    // Takes the address of the pointer and clears it, so the caller is not left with a dangling
    // one.
    EXPECT_EQ(o->ops->destroy(&o), 0u);
    EXPECT_EQ(o, nullptr);
    library->header.release(&library->header);
}

TEST_F(Optimizers, DestroyInEveryStateReleasesEverything)
{
    // The order matters. The stages are compared with >=, so each passes through the ones before
    // it, and STOPPED is evaluated and reset too, after a run that a callback ended.
    enum Stage { CREATED, OPTIONS, PREPARED, OPTIMIZED, EVALUATED, RESET, STOPPED };
    for (const Stage stage : {CREATED, OPTIONS, PREPARED, OPTIMIZED, EVALUATED, RESET, STOPPED}) {
        Harness h(hs35(), TECH_NEWRAP);
        if (stage >= PREPARED) {
            ASSERT_EQ(h.ops->prepare(h.optimizer), 0u);
        }
        // Installed before optimize, and stops at the first iteration callback. The covariance
        // request below has to succeed after such a run as well.
        if (stage == STOPPED) h.interfere = [](Harness::Call c, const double*) { return c == Harness::ITERATION ? OPTIM_STOP : 0; };
        if (stage >= OPTIMIZED) h.ops->optimize(h.optimizer, nullptr);
        if (stage >= EVALUATED) {
            ASSERT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
        }
        if (stage >= RESET) {
            ASSERT_EQ(h.ops->reset(h.optimizer), 0u);
        }
        ASSERT_EQ(h.ops->destroy(&h.optimizer), 0u) << "stage " << stage;
        EXPECT_EQ(h.optimizer, nullptr);
        // A second destroy meets the null pointer and has to report it. The call goes through the
        // harness's own ops, since the table can no longer be reached from the optimizer; the
        // destructor then skips its destroy.
        EXPECT_EQ(h.ops->destroy(&h.optimizer), HOST_NULL_OBJECT);
    }
}

TEST_F(Optimizers, ResetBringsBackTheStateOfCreation)
{
    Harness h(bowl(), TECH_NEWRAP);
    h.options->maxIterations = 1;
    // Newton-Raphson reaches the minimum in this one step, yet the code is the limit's: the
    // iteration limit wins over a criterion met at the same iteration.
    ASSERT_EQ(h.run(), OPTIM_RC_MAX_ITER);
    // Fills the matrix, so that reset has something to drop besides the arrays from prepare.
    ASSERT_EQ(h.request(OPTIM_EVAL_HESSIAN), 0u);
    ASSERT_EQ(h.ops->reset(h.optimizer), 0u);
    EXPECT_EQ(h.optimizer->callbacks->computeObjective, nullptr);
    EXPECT_EQ(h.optimizer->options->parameters, nullptr);
    EXPECT_EQ(h.optimizer->options->technique, static_cast<int32_t>(TECH_DQUANEW));
    EXPECT_EQ(h.optimizer->evaluation->gradient, nullptr);
    EXPECT_EQ(h.optimizer->matrix->packed, nullptr);
    EXPECT_EQ(h.optimizer->progress->historyCount, 0);
    // After reset the optimizer counts as not prepared, and evaluate answers as it does on a new
    // one.
    EXPECT_EQ(h.request(OPTIM_EVAL_HESSIAN), HOST_NOT_AVAILABLE);
    // And it can be used again like a new one.
    Harness again(bowl(), TECH_DQUANEW);
    EXPECT_GT(again.run(), 0);
    EXPECT_NEAR(again.x[0], 1, 1e-5);
}

TEST_F(Optimizers, RunsAndRequestsRepeatOnOneOptimizer)
{
    Harness h(hs35(), TECH_DQUANEW);
    ASSERT_GT(h.run(), 0);
    const Vector first = h.x;
    // Again from the solution: it is recognized at once, the history starts over.
    EXPECT_GT(h.ops->optimize(h.optimizer, nullptr), 0);
    // x still holds the solution and optimize is given no start, so this run begins where the last
    // one ended.
    EXPECT_LE(h.optimizer->progress->iterations, 1);
    // One entry for the starting point and one per iteration; entries of the first run must not be
    // left in the count.
    EXPECT_EQ(h.optimizer->progress->historyCount, static_cast<int32_t>(h.optimizer->progress->iterations) + 1);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(h.x[i], first[i], 1e-4);
    // Prepared again (the arrays replaced), requested in any order.
    ASSERT_EQ(h.ops->prepare(h.optimizer), 0u);
    EXPECT_EQ(h.request(OPTIM_EVAL_ACTIVE_SET), 0u);
    EXPECT_EQ(h.request(OPTIM_EVAL_HESSIAN), 0u);
    EXPECT_EQ(h.request(OPTIM_EVAL_COVARIANCE), 0u);
    EXPECT_EQ(h.request(OPTIM_EVAL_HESSIAN), 0u);
    // Exactly 4, the constant (0,0) element of the HS35 Hessian. A covariance left over from the
    // request before would show here, because both use the same matrix.
    EXPECT_EQ(h.matrix(0, 0), 4);
    // An unknown request is refused, and the run that follows shows that the optimizer stays
    // usable.
    EXPECT_EQ(h.request(7), HOST_BAD_ARGUMENT);
    EXPECT_GT(h.run(), 0);
}

TEST_F(Optimizers, AllocationFailuresAreReportedAndLeaveNothingBehind)
{
    auto* library = reinterpret_cast<OptimizerLibraryOps*>(hosttest::loadSibling(u"ostrand"));
    ASSERT_NE(library, nullptr);
    // Three creation attempts on one library, failing in turn at the object, at its pool and at an
    // allocation. Each must return null and leave the library fit for the next attempt.
    mh::failNthCreation(mh::ObjectKind::Optimizer, 1);
    EXPECT_EQ(library->createOptimizer(library, 0), nullptr);
    mh::failNthPoolCreation(1);
    EXPECT_EQ(library->createOptimizer(library, 0), nullptr);
    mh::failNthAllocation(1);
    EXPECT_EQ(library->createOptimizer(library, 0), nullptr);
    library->header.release(&library->header);

    // Each of prepare's allocations, and its pool.
    for (int n = 1; n <= 4; ++n) {
        Harness h(hs35(), TECH_DQUANEW);
        // Armed after the harness is built, so n counts prepare's allocations and not those of
        // creation.
        mh::failNthAllocation(n);
        EXPECT_EQ(h.ops->prepare(h.optimizer), HOST_NO_MEMORY) << "allocation " << n;
        // A failed prepare must not leave the gradient pointing at an array that was given up.
        EXPECT_EQ(h.optimizer->evaluation->gradient, nullptr);
        // Disarms the counter. The run then prepares the same optimizer again, which has to
        // succeed as if nothing had failed.
        mh::failNthAllocation(0);
        EXPECT_GT(h.run(), 0);
    }
    Harness h(hs35(), TECH_DQUANEW);
    mh::failNthPoolCreation(1);
    EXPECT_EQ(h.ops->prepare(h.optimizer), HOST_NO_MEMORY);
    // Disarmed before the test ends; the destructor still has to take down an optimizer whose
    // prepare failed.
    mh::failNthPoolCreation(0);
}

TEST_F(Optimizers, PrepareRejectsImpossibleOptions)
{
    struct Case {
        const char* what;
        void (*spoil)(OptimizerOptions*);
    };
    // The bowl has no rows, so a single equality is already one too many. With 30000 parameters
    // the packed Hessian would take 30000 * 30001 / 2 = 450,015,000 doubles, about 3.6 GB, and x
    // has just two elements, so prepare has to refuse before it uses them.
    const Case cases[] = {
        {"negative count", [](OptimizerOptions* o) { o->parameterCount = -1; }},
        {"two functions", [](OptimizerOptions* o) { o->functionCount = 2; }},
        {"more equalities than rows", [](OptimizerOptions* o) { o->equalityRows = o->constraintRows + 1; }},
        {"huge Hessian", [](OptimizerOptions* o) { o->parameterCount = 30000; }},
    };
    for (const Case& c : cases) {
        Harness h(bowl(), TECH_NEWRAP);
        c.spoil(h.options);
        // Any nonzero status will do, as the cases may be refused for different reasons.
        EXPECT_NE(h.ops->prepare(h.optimizer), 0u) << c.what;
    }
}

TEST_F(Optimizers, TechniqueNoneEvaluatesOnceAtTheGivenPoint)
{
    Harness h(bowl(), TECH_NONE);
    EXPECT_EQ(h.run(), OPTIM_RC_NOT_RUN);
    EXPECT_EQ(h.x, (Vector{4, 3}));
    // Compared exactly, because both sides evaluate the same function at the same untouched point.
    EXPECT_EQ(h.optimizer->evaluation->objective, h.value());
    // The program still gets its iteration callback, once, although nothing is iterated.
    EXPECT_EQ(h.calls[Harness::ITERATION], 1);
    // The derivative 2 * (4 - 1) at the start: the single evaluation includes the gradient.
    EXPECT_EQ(h.optimizer->evaluation->gradient[0], 6);
}

TEST_F(Optimizers, AnUnknownTechniqueRunsTheDefault)
{
    // 5 is not the number of a technique. The option is not rejected; the run goes ahead with the
    // default.
    Harness h(bowl(), 5);
    EXPECT_GT(h.run(), 0);
    EXPECT_EQ(*h.optimizer->techniqueInUse, static_cast<int32_t>(TECH_DQUANEW));
}

TEST_F(Optimizers, AStartArgumentIsCopiedIntoTheParameterVector)
{
    Harness h(bowl(), TECH_NEWRAP);
    // Called directly, because run() passes a null start.
    ASSERT_EQ(h.ops->prepare(h.optimizer), 0u);
    const double start[2] = {-5, 7};
    EXPECT_GT(h.ops->optimize(h.optimizer, start), 0);
    EXPECT_NEAR(h.x[0], 1, 1e-8);
    EXPECT_NEAR(h.x[1], -2, 1e-8);
    // The first iterate is the start passed to optimize, not the (4, 3) that x held before. The
    // result is read from h.x, so the constant start array serves as input only.
    EXPECT_EQ(h.iterates.front(), (Vector{-5, 7}));
}

// ---------------------------------------------------------------------------
// Callbacks that fail or stop.

TEST_F(Optimizers, StopFromAnyCallbackEndsTheRunWithTheLatestIterate)
{
    for (const Harness::Call where : {Harness::ITERATION, Harness::GRADIENT, Harness::OBJECTIVE, Harness::HESSIAN}) {
        Harness h(rosenbrock(), TECH_NEWRAP);
        // Separates the callbacks. With the objective delivered by the derivative callbacks,
        // Newton-Raphson would make no objective calls here, and the third one would never come.
        h.options->gradientGivesObjective = 0;
        int seen = 0;
        // The order of the operands matters: seen advances only on calls of the kind under test,
        // so the third of that kind is the one that stops.
        h.interfere = [&](Harness::Call c, const double*) { return c == where && ++seen == 3 ? OPTIM_STOP : 0; };
        EXPECT_EQ(h.run(), OPTIM_STOP) << "callback " << where;
        // A stop inside a line search arrives while x holds a trial point; the run has to put the
        // latest accepted iterate back.
        EXPECT_EQ(h.x, h.iterates.back()) << "callback " << where;
        // The stop is final: that callback is not called again.
        EXPECT_EQ(h.calls[where], 3);
    }
    // The simplex too.
    Harness h(rosenbrock(), TECH_NMSIMP);
    // The iterate is stored before interfere is asked, so the size is already 5 at the fifth
    // iteration callback.
    h.interfere = [&](Harness::Call c, const double*) { return c == Harness::ITERATION && h.iterates.size() == 5 ? OPTIM_STOP : 0; };
    EXPECT_EQ(h.run(), OPTIM_STOP);
    EXPECT_EQ(h.x, h.iterates.back());
}

TEST_F(Optimizers, FailuresAtTheStartAndDuringTheRunHaveTheirCodes)
{
    struct Case {
        const char* what;
        bool gradientGivesObjective;
        Harness::Call failing;
        int from;  // the failing call's number (1 = the first)
        int32_t expected;
    };
    // The last two cases fail the same callback at the same call and differ in the flag alone.
    // While the gradient callback also gives the objective, its failure counts as a failed
    // objective; otherwise it is a failed gradient.
    const Case cases[] = {
        {"objective at the start", true, Harness::OBJECTIVE, 1, OPTIM_RC_BAD_START},
        {"gradient at the start", false, Harness::GRADIENT, 1, OPTIM_RC_BAD_GRAD_START},
        {"objective during the run", true, Harness::GRADIENT, 4, OPTIM_RC_BAD_FUNC},
        {"gradient during the run", false, Harness::GRADIENT, 4, OPTIM_RC_BAD_GRAD},
    };
    for (const Case& c : cases) {
        Harness h(rosenbrock(), TECH_DQUANEW);
        h.options->gradientGivesObjective = c.gradientGivesObjective;
        int seen = 0;
        h.interfere = [&](Harness::Call call, const double*) {
            // Fails from the given call onwards, not just once: a single failure could be passed
            // by backing off to a shorter step, and the run would go on.
            return call == c.failing && ++seen >= c.from ? OPTIM_CB_FAILED : OPTIM_CB_OK;
        };
        EXPECT_EQ(h.run(), c.expected) << c.what;
    }
}

// A program whose Hessian callback also stores the objective and the gradient
// (gradientGivesObjective) has the Newton family's start and the first trial of each
// trust-region or ridge step evaluated by that one callback, and a retry by its objective
// alone: the run ends where it ends when every evaluation is its own; the trust region and
// the ridge then call the gradient callback at most once (for the records at the end),
// and the line search of the Newton-Raphson technique needs no objective call.
TEST_F(Optimizers, AHessianCallbackThatGivesTheGradientServesTheTrialsAlone)
{
    for (const int32_t technique : {TECH_TRUREG, TECH_NRRIDG, TECH_NEWRAP}) {
        Harness apart(rosenbrock(), technique);
        // The harness turns the flag on, so "apart" has to clear it and "together" runs as
        // constructed.
        apart.options->gradientGivesObjective = 0;
        EXPECT_GT(apart.run(), 0) << "technique " << technique;
        Harness together(rosenbrock(), technique);
        EXPECT_GT(together.run(), 0) << "technique " << technique;
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(apart.x[static_cast<size_t>(i)], 1, 1e-4) << "technique " << technique;
            EXPECT_NEAR(together.x[static_cast<size_t>(i)], 1, 1e-4) << "technique " << technique;
        }
        if (technique == TECH_NEWRAP) EXPECT_EQ(together.calls[Harness::OBJECTIVE], 0);
        else EXPECT_LE(together.calls[Harness::GRADIENT], 1) << "technique " << technique;
        // With the flag off the Hessian callback fills the matrix and nothing else, so each point
        // where it is called needs a gradient call of its own.
        EXPECT_GE(apart.calls[Harness::GRADIENT], apart.calls[Harness::HESSIAN]) << "technique " << technique;
    }
}

// Where that Hessian callback fails at the start, the start is evaluated one callback at
// a time, which tells a failed gradient from a failed objective.
TEST_F(Optimizers, AFailedHessianAtTheStartIsJudgedByItsOwnCallbacks)
{
    Harness h(rosenbrock(), TECH_TRUREG);
    h.interfere = [](Harness::Call c, const double*) { return c == Harness::HESSIAN ? OPTIM_CB_FAILED : OPTIM_CB_OK; };
    // The objective and gradient callbacks both succeed here, once each, and the Hessian alone
    // fails. The run still cannot start and ends with the gradient's code.
    EXPECT_EQ(h.run(), OPTIM_RC_BAD_GRAD_START);
    EXPECT_EQ(h.calls[Harness::OBJECTIVE], 1);
    EXPECT_EQ(h.calls[Harness::GRADIENT], 1);
}

TEST_F(Optimizers, ARegionWhereTheObjectiveFailsIsAvoided)
{
    // The objective cannot be computed beyond x1 = 1.05: the line search backs off.
    for (const int32_t technique : {TECH_DQUANEW, TECH_NEWRAP, TECH_TRUREG, TECH_NRRIDG, TECH_CONGRA, TECH_NMSIMP}) {
        Harness h(rosenbrock(), technique);
        // x is the vector the optimizer works in, so it holds the trial point being evaluated. The
        // iteration callback is exempt, so that only evaluations fail. The solution x0 = 1 lies
        // just 0.05 from the forbidden region.
        h.interfere = [](Harness::Call c, const double* x) {
            return c != Harness::ITERATION && x[0] > 1.05 ? OPTIM_CB_FAILED : OPTIM_CB_OK;
        };
        const int32_t rc = h.run();
        EXPECT_GT(rc, 0) << "technique " << technique;
        EXPECT_NEAR(h.x[0], 1, 1e-3) << "technique " << technique;
    }
}

// ---------------------------------------------------------------------------
// Limits and criteria.

TEST_F(Optimizers, EachLimitEndsTheRunWithItsCode)
{
    struct Case {
        const char* what;
        void (*set)(OptimizerOptions*);
        int32_t expected;
    };
    // The limits on iterations and function calls share one code. The time limit is so small that
    // any measurable time exceeds it.
    const Case cases[] = {
        {"iterations", [](OptimizerOptions* o) { o->maxIterations = 3; }, OPTIM_RC_MAX_ITER},
        {"function calls", [](OptimizerOptions* o) { o->maxFunctionCalls = 5; }, OPTIM_RC_MAX_ITER},
        {"seconds", [](OptimizerOptions* o) { o->maxSeconds = 1e-300; }, OPTIM_RC_MAX_TIME},
    };
    for (const int32_t technique : {TECH_DQUANEW, TECH_NMSIMP}) {
        for (const Case& c : cases) {
            Harness h(rosenbrock(), technique);
            c.set(h.options);
            EXPECT_EQ(h.run(), c.expected) << c.what << " technique " << technique;
            // The function pointer tells which case is running; the count of exactly 3 applies to
            // the iteration limit alone.
            if (c.set == cases[0].set) {
                EXPECT_EQ(h.optimizer->progress->iterations, 3);
            }
            // A limit on calls or time can be reached in the middle of a search, and x must still
            // end at the last accepted iterate.
            EXPECT_EQ(h.x, h.iterates.back());
        }
    }
}

// Every criterion alone (the others made unreachable) ends the run with its code at
// a point where its test holds, checked against the problem's own derivatives.
TEST_F(Optimizers, EveryCriterionHasItsCodeAndHoldsWhereTheRunEnds)
{
    // field is a pointer to a member, which lets one loop set any criterion by its place in the
    // options.
    struct Case {
        int32_t code;
        double OptimizerOptions::*field;
        double value;
    };
    const Case cases[] = {
        {OPTIM_RC_ABSCONV, &OptimizerOptions::absConv, 2.0},
        {OPTIM_RC_ABSFCONV, &OptimizerOptions::absFConv, 1e-3},
        {OPTIM_RC_ABSGCONV, &OptimizerOptions::absGConv, 1e-2},
        {OPTIM_RC_ABSXCONV, &OptimizerOptions::absXConv, 1e-2},
        {OPTIM_RC_FCONV, &OptimizerOptions::fConv, 1e-4},
        {OPTIM_RC_GCONV, &OptimizerOptions::gConv, 1e-4},
        {OPTIM_RC_XCONV, &OptimizerOptions::xConv, 1e-2},
        {OPTIM_RC_FCONV2, &OptimizerOptions::fConv2, 1e-4},
        {OPTIM_RC_GCONV2, &OptimizerOptions::gConv2, 1e-2},
    };
    constexpr double NEVER = 1e-300;
    for (const Case& c : cases) {
        // The constant 1 keeps f at 1 or more. Several criteria compare with f, and with a minimum
        // of 0 their thresholds would shrink to nothing near the solution.
        Harness h(rosenbrock(1.0), TECH_NEWRAP);
        // absConv is not in the list: its default is minus infinity, which no objective reaches,
        // as the last check of the loop confirms.
        for (double OptimizerOptions::*f : {&OptimizerOptions::absFConv, &OptimizerOptions::absGConv,
                                            &OptimizerOptions::absXConv, &OptimizerOptions::fConv,
                                            &OptimizerOptions::gConv, &OptimizerOptions::xConv,
                                            &OptimizerOptions::fConv2, &OptimizerOptions::gConv2})
            h.options->*f = NEVER;
        // Must follow the loop above, which would otherwise wipe out the one criterion under test.
        h.options->*c.field = c.value;
        ASSERT_EQ(h.run(), c.code) << "criterion " << c.code;
        const double f = h.value();
        const Vector g = h.gradientAt(h.x);
        const double H[3] = {1200 * h.x[0] * h.x[0] - 400 * h.x[1] + 2, -400 * h.x[0], 200};
        const double det = H[0] * H[2] - H[1] * H[1];
        // g'H^-1 g written out for two parameters, with the inverse [[H2, -H1], [-H1, H0]] / det
        // in packed indices. Half of it is the decrease that the quadratic model predicts for a
        // Newton step.
        const double decrement = (H[2] * g[0] * g[0] - 2 * H[1] * g[0] * g[1] + H[0] * g[1] * g[1]) / det;
        const size_t count = h.optimizer->progress->historyCount;
        // The checks below use the last change and the iterate before the last, so there must be a
        // start and at least one iteration.
        ASSERT_GE(count, 2u);
        const OptimizerHistoryEntry& last = h.optimizer->progress->history[count - 1];
        const Vector& before = h.iterates[h.iterates.size() - 2];
        switch (c.code) {
        case OPTIM_RC_ABSCONV: EXPECT_LE(f, 2.0); break;
        case OPTIM_RC_ABSFCONV: EXPECT_LE(std::fabs(last.change), 1e-3); break;
        case OPTIM_RC_ABSGCONV: {
            // The scaled gradient: each element times the larger of |x_i| and the
            // parameter's size at the start (1.2, 1), over the larger of |f| and f at the
            // start, 25.2.
            const double scaled = std::max(std::fabs(g[0]) * std::max(std::fabs(h.x[0]), 1.2),
                                            std::fabs(g[1]) * std::max(std::fabs(h.x[1]), 1.0));
            EXPECT_LE(scaled / std::max(f, 25.2), 1e-2);
            break;
        }
        case OPTIM_RC_ABSXCONV: EXPECT_LE(std::hypot(h.x[0] - before[0], h.x[1] - before[1]), 1e-2); break;
        case OPTIM_RC_FCONV: EXPECT_LE(std::fabs(last.change), 1e-4 * f); break;
        // The factor 1 + 1e-6 allows for rounding, as the optimizer reaches the same quantity by
        // its own route.
        case OPTIM_RC_GCONV: EXPECT_LE(decrement, 1e-4 * f * (1 + 1e-6)); break;
        case OPTIM_RC_XCONV:
            // Holds for each parameter by itself, with the larger of its old and new size as the
            // scale.
            for (int i = 0; i < 2; ++i)
                EXPECT_LE(std::fabs(h.x[i] - before[i]), 1e-2 * std::max(std::fabs(h.x[i]), std::fabs(before[i])));
            break;
        case OPTIM_RC_FCONV2: EXPECT_LE(0.5 * decrement, 1e-4 * f * (1 + 1e-6)); break;
        case OPTIM_RC_GCONV2:
            // Each gradient element is scaled by f and its own diagonal element of the Hessian;
            // H[2] is the packed place of (1,1).
            EXPECT_LE(std::fabs(g[0]) / std::sqrt(f * H[0]), 1e-2 * (1 + 1e-6));
            EXPECT_LE(std::fabs(g[1]) / std::sqrt(f * H[2]), 1e-2 * (1 + 1e-6));
            break;
        }
        EXPECT_EQ(h.optimizer->termination->absConv, c.code == OPTIM_RC_ABSCONV ? 2.0 : -INFINITY);
    }
}

TEST_F(Optimizers, ACriterionMetBeforeTheIterationFloorEndsAsConvergedForOtherReasons)
{
    Harness h(bowl(), TECH_NEWRAP);
    h.options->iterationFloor = 5;
    // The bowl's minimum is reached after one iteration, well before the floor of 5. The run ends
    // anyway, and the code still names the criterion by its offset.
    EXPECT_EQ(h.run(), OPTIM_RC_CONVERGED_OTHER + OPTIM_RC_ABSGCONV);
    // Slots are numbered from 0 and criteria from 1, hence the - 1.
    EXPECT_EQ(h.optimizer->termination->requiredIterations[OPTIM_RC_ABSGCONV - 1], 5);
    EXPECT_NEAR(h.x[0], 1, 1e-12);
    EXPECT_NEAR(h.x[1], -2, 1e-12);
}

// Codes 101-108 record the iterations their criterion required; GCONV2 (9) has no such
// slot: met before the floor, it ends the run as itself and writes nothing past the record.
TEST(PostponedConvergence, RecordsTheFloorOnlyForCriteriaWithASlot)
{
    // A bare, zeroed object is enough, because the function is called directly: no library is
    // loaded and no run is made.
    mh::opt::HostOptimizer h{};
    h.termination.iterationFloor = 7;
    // Taken from the array itself, so the test follows if the number of slots changes. With eight
    // slots, criterion 9 would index one past the end.
    const int32_t required = std::extent_v<decltype(OptimizerTermination::requiredStorage)>;
    for (int32_t criterion = OPTIM_RC_ABSCONV; criterion <= OPTIM_RC_GCONV2; ++criterion) {
        // Cleared in each round, or the slot filled by the criterion before would fail the check
        // that the other slots are zero. This also clears the floor, which is why it is set again.
        h.termination = OptimizerTermination{};
        h.termination.iterationFloor = 7;
        const int32_t code = mh::opt::postponedConvergence(&h, criterion);
        if (criterion <= required) {
            EXPECT_EQ(code, OPTIM_RC_CONVERGED_OTHER + criterion);
            EXPECT_EQ(h.termination.requiredStorage[criterion - 1], 7);
        } else {
            EXPECT_EQ(code, criterion);
        }
        for (int32_t k = 0; k < required; ++k) {
            if (k != criterion - 1) {
                EXPECT_EQ(h.termination.requiredStorage[k], 0) << criterion << " " << k;
            }
        }
        // Must stay untouched: a write outside the slots could show up here.
        EXPECT_EQ(h.termination.statusWord, 0);
    }
}

TEST_F(Optimizers, ContradictoryOrUnreachableConstraintsAreReportedAsInfeasible)
{
    struct Case {
        const char* what;
        void (*spoil)(Problem&);
        int32_t expected;
    };
    // In turn: a lower bound of 2 above an upper bound of 1; x0 + x1 = 1 against 2 x0 + 2 x1 = 3;
    // and x0 >= 1 together with x0 <= 0. The first two are contradictions in the bounds or
    // equalities; the third appears when no feasible start can be found and has its own code.
    const Case cases[] = {
        {"crossed bounds", [](Problem& p) { p.lower = {2, 0}; p.upper = {1, 1}; }, OPTIM_RC_INFEASIBLE},
        {"contradicting equalities", [](Problem& p) { p.equalities = {{1, 1, 1}, {2, 2, 3}}; }, OPTIM_RC_INFEASIBLE},
        {"empty inequality region", [](Problem& p) { p.inequalities = {{1, 0, 1}, {-1, 0, 0}}; },
         OPTIM_RC_INFEASIBLE_START},
    };
    for (const Case& c : cases) {
        Problem p = bowl();
        // Spoiled before the harness is built, since the constructor decides from the problem
        // which bounds and rows to hand over.
        c.spoil(p);
        Harness h(p, TECH_DQUANEW);
        EXPECT_EQ(h.run(), c.expected) << c.what;
        EXPECT_EQ(h.optimizer->infeasible, 1) << c.what;
        // Infeasibility has to be found from the constraints alone, before the program is asked to
        // evaluate anything.
        EXPECT_EQ(h.calls[Harness::OBJECTIVE] + h.calls[Harness::GRADIENT], 0) << c.what;
    }
    // A row the program cannot give ends the run before any evaluation, and the request
    // that needs the rows fails.
    Harness rows(hs35(), TECH_DQUANEW);
    rows.interfere = [](Harness::Call c, const double*) { return c == Harness::ROW ? OPTIM_CB_FAILED : OPTIM_CB_OK; };
    EXPECT_EQ(rows.run(), OPTIM_RC_INFEASIBLE);
    EXPECT_EQ(rows.calls[Harness::OBJECTIVE] + rows.calls[Harness::GRADIENT], 0);
    EXPECT_EQ(rows.request(OPTIM_EVAL_ACTIVE_SET), HOST_NOT_AVAILABLE);

    // A feasible run afterwards clears the mark.
    Harness h(bowl(), TECH_DQUANEW);
    // Set by hand to stand for an earlier infeasible run.
    h.optimizer->infeasible = 1;
    EXPECT_GT(h.run(), 0);
    EXPECT_EQ(h.optimizer->infeasible, 0);
}

TEST_F(Optimizers, TheHistoryRecordsEveryIteration)
{
    Harness h(rosenbrock(), TECH_DQUANEW);
    ASSERT_GT(h.run(), 0);
    const OptimizerProgress* p = h.optimizer->progress;
    ASSERT_EQ(p->historyCount, static_cast<int32_t>(p->iterations) + 1);
    // The iteration callback also runs for the starting point, so iterates[k] and history[k]
    // describe the same point. The comparison of objectives below depends on that.
    ASSERT_EQ(h.iterates.size(), static_cast<size_t>(p->historyCount));
    EXPECT_NEAR(p->history[0].objective, 24.2, 1e-12);  // Rosenbrock at (-1.2, 1)
    for (int32_t k = 0; k < p->historyCount; ++k) {
        EXPECT_EQ(p->history[k].iteration, k);
        EXPECT_NEAR(p->history[k].objective, rosenbrock().f(h.iterates[static_cast<size_t>(k)].data()), 1e-12);
        if (k > 0) {
            // Each accepted step of this technique lowers the objective strictly.
            EXPECT_LT(p->history[k].objective, p->history[k - 1].objective);
            // change is the earlier objective minus the new one, so a decrease is recorded as a
            // positive number.
            EXPECT_NEAR(p->history[k].change, p->history[k - 1].objective - p->history[k].objective, 1e-12);
            EXPECT_GE(p->history[k].functionCalls, p->history[k - 1].functionCalls);
        }
    }

    // A long run grows the history past its first block.
    Harness simplex(rosenbrock(), TECH_NMSIMP);
    ASSERT_GT(simplex.run(), 0);
    // Growing the history must keep the count in step with the iterations, which the next line
    // checks.
    EXPECT_GT(simplex.optimizer->progress->historyCount, 64);
    EXPECT_EQ(simplex.optimizer->progress->historyCount, static_cast<int32_t>(simplex.optimizer->progress->iterations) + 1);
}

TEST_F(Optimizers, CallbacksRunOnTheCallersThread)
{
    // HS24 has constraint rows, bounds and a Hessian, so the row callback is covered as well as
    // the evaluations.
    Harness h(hs24(), TECH_TRUREG);
    std::thread::id caller;
    int32_t rc = 0;
    // The optimizer was created on the test's thread but is used on this one, so the check tells
    // the calling thread from the creating one.
    std::thread worker([&] {
        caller = std::this_thread::get_id();
        rc = h.run();
        h.request(OPTIM_EVAL_COVARIANCE);
        h.ops->finiteDifferenceGradient(h.optimizer);
    });
    // caller, rc and the thread list are written without a lock; joining first is what makes
    // reading them here well defined.
    worker.join();
    EXPECT_GT(rc, 0);
    // Without this an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(h.threads.empty());
    for (const std::thread::id id : h.threads) EXPECT_EQ(id, caller);
}

}  // namespace
