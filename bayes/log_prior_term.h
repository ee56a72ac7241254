// Adding a term to the iteration's log prior, the one rule every draw of an iteration
// follows (the mixing draw, the scale draw, the iteration record).
#pragma once
#include "engine/bayes_state.h"
#include "host/missing.h"

// Adds `term` to the iteration's log prior: only for a retained iteration (notKept
// clear) whose log prior is not already missing; a missing term makes it missing.
inline void bayAddLogPriorTerm(BayesState* bayes, double term)
{
    if (bayes->notKept || engIsMissing(bayes->iterationLogPrior)) return;
    bayes->iterationLogPrior = engIsMissing(term) ? MISSING_DOT : bayes->iterationLogPrior + term;
}
