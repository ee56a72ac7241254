// FitResult lists the table tests write by hand: the records live in the test (a
// deque keeps their addresses), linked into the state's list as the estimation links
// them, and unlinked again before the instance releases its results.
#pragma once
#include <deque>

#include "engine/fit_result.h"
#include "engine/state.h"

namespace tabletest {

class ResultList {
public:
    // A zero-filled result at the tail of the state's list, numbered on from the tail.
    FitResult& append(EngineState* state)
    {
        FitResult& r = results_.emplace_back();
        r.modelId = state->fitResultsTail ? state->fitResultsTail->modelId + 1 : 1;
        if (state->fitResultsTail) state->fitResultsTail->next = &r;
        else state->fitResultsHead = &r;
        state->fitResultsTail = &r;
        return r;
    }

    // Empties the state's list (and its best fit) and forgets the records.
    void clear(EngineState* state)
    {
        if (state) state->fitResultsHead = state->fitResultsTail = state->bestFit = nullptr;
        results_.clear();
    }

    FitResult& operator[](size_t i) { return results_[i]; }
    const std::deque<FitResult>& all() const { return results_; }

private:
    std::deque<FitResult> results_;
};

}  // namespace tabletest
