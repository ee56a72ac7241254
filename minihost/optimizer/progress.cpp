// What both runs of `optimize` share as they go: each iteration's record, the iteration
// floor's postponed criteria, and the limits on iterations, calls and time.
#include <algorithm>
#include <chrono>
#include <type_traits>

#include "minihost/optimizer/internal.h"

namespace mh::opt {

// Results are kept in the program's own sign: the run always minimizes, so under
// OPTIM_OPT_MAXIMIZE the objective and its change are negated on the way into the handle. The run
// records a finished step first, then tests convergence, then asks for limits, so a settled
// criterion wins over a limit reached in the same iteration.
Outcome recordIteration(HostOptimizer* h, Evaluator& eval, const Vec& x, int iteration, double f, double change,
                        double maxGradient, double step)
{
    const bool maximize = (h->options.flags & OPTIM_OPT_MAXIMIZE) != 0;
    OptimizerProgress& p = h->progress;
    p.currentObjective = maximize ? -f : f;
    p.iterations = iteration;
    p.maxGradient = maxGradient;
    // A full history doubles, from at least 32: capacity 0 becomes 64, 64 becomes 128. If
    // allocation fails, the old array stays, this entry is skipped and the run goes on.
    if (p.historyCount == p.historyCapacity && h->arrays) {
        const int32_t capacity = 2 * std::max(p.historyCapacity, 32);
        auto* grown = static_cast<OptimizerHistoryEntry*>(
            h->arrays->allocate(h->arrays, sizeof(OptimizerHistoryEntry) * static_cast<uint64_t>(capacity), 0));
        if (grown) {
            std::copy(p.history, p.history + p.historyCount, grown);
            h->arrays->free(h->arrays, p.history);
            p.history = grown;
            p.historyCapacity = capacity;
        }
    }
    if (p.history && p.historyCount < p.historyCapacity) {
        OptimizerHistoryEntry& e = p.history[p.historyCount++];
        e.iteration = iteration;
        e.functionCalls = p.functionCalls;
        e.objective = p.currentObjective;
        e.change = maximize ? -change : change;
        e.maxGradient = maxGradient;
        e.step = step;
    }
    if (!h->callbacks.afterIteration) return Outcome::Ok;
    // The callback receives only the handle, and the last evaluation may have been at another
    // trial point.
    eval.place(x);
    return h->callbacks.afterIteration(&h->head) == OPTIM_STOP ? Outcome::Stop : Outcome::Ok;
}

int32_t postponedConvergence(HostOptimizer* h, int32_t criterion)
{
    OptimizerTermination& t = h->termination;
    constexpr int32_t slots = std::extent_v<decltype(OptimizerTermination::requiredStorage)>;
    // Codes without a storage slot pass through unchanged; criterion 1 uses slot 0.
    if (criterion < 1 || criterion > slots) return criterion;
    t.requiredStorage[criterion - 1] = t.iterationFloor;
    return OPTIM_RC_CONVERGED_OTHER + criterion;
}

int32_t limitReached(const HostOptimizer* h, int iteration, const Evaluator& eval,
                     std::chrono::steady_clock::time_point started)
{
    const OptimizerTermination& t = h->termination;
    // Limits are inclusive and checked between iterations, so one long iteration can overrun calls
    // or time.
    if (iteration >= t.maxIterations) return OPTIM_RC_MAX_ITER;
    if (static_cast<double>(eval.functionCalls()) >= t.maxFunctionCalls) return OPTIM_RC_MAX_ITER;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed.count() >= t.maxSeconds) return OPTIM_RC_MAX_TIME;
    return 0;
}

}  // namespace mh::opt
