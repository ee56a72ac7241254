// The pieces both prior set-ups share: the variance factor, taking an entry of a host
// list, and completing a prior with defaults.
#include "bayes/prior_lists.h"

#include "bayes/priors.h"
#include "engine/mcmc_buffers.h"
#include "engine/state.h"
#include "host/missing.h"
#include "host/model_spec.h"

namespace {

// The variance of the default normal priors when no factor is given.
constexpr double kDefaultVarianceFactor = 1000.0;

}  // namespace

// A result of 0 also matters to callers: bayTakeListEntry reads code 0 as any family allowed, and
// the refusal of mean families skips such a model.
int32_t bayConjugateMeanCode(uint32_t dist)
{
    switch (dist) {
        case DIST_NORMAL:
        case DIST_T: return DIST_NORMAL;
        case DIST_POISSON: return DIST_GAMMA;
        case DIST_BINOMIAL:
        case DIST_BINARY: return DIST_BETA;
        case DIST_EXPONENTIAL: return DIST_INVERSE_GAMMA;
        default: return 0;
    }
}

bool bayVarianceFactorGiven(const EngineState* state)
{
    const BayesOptions* options = state->options.bayes;
    // A negative factor counts as given; only a missing one or 0 falls back to the default.
    return options && !engIsMissing(options->varianceFactor) && options->varianceFactor != 0.0;
}

double bayVarianceFactor(const EngineState* state)
{
    return bayVarianceFactorGiven(state) ? state->options.bayes->varianceFactor : kDefaultVarianceFactor;
}

void bayClearPrior(ParameterPrior* prior)
{
    prior->distribution = PRIOR_NONE;
    prior->parameter1 = prior->parameter2 = MISSING_DOT;
    prior->priorMean = prior->priorVariance = MISSING_DOT;
}

bool bayPriorIncomplete(const ParameterPrior& prior)
{
    return prior.distribution == PRIOR_NONE || engIsMissing(prior.parameter1) || engIsMissing(prior.parameter2);
}

void bayCopyEntry(ParameterPrior* prior, const PriorEntry& entry)
{
    // The moments are not copied, so they stay stale until bayCheckPrior resets them.
    prior->distribution = entry.distribution;
    prior->runLength = entry.runLength;
    prior->parameter1 = entry.parameter1;
    prior->parameter2 = entry.parameter2;
}

void bayTakeListEntry(EngineState* state, ParameterPrior* prior, const PriorEntry& entry, int32_t code,
                      bool dropFailed)
{
    // Tested before the copy, so values of another family never reach the prior; the note names
    // the wanted family `code`, not the entry's.
    if (code != 0 && entry.distribution != code) {
        // Values meant for another family say nothing about this one: all go.
        bayReportPriorValues(state, code, entry.parameter1, entry.parameter2);
        bayClearPrior(prior);
        return;
    }
    bayCopyEntry(prior, entry);
    // The check turns a value below epsilon into MISSING_DOT. A gamma entry (2, -1) kept here
    // becomes (2, missing), and bayFillMissing later supplies only the second.
    if (bayCheckPrior(state, prior, 1) != 0 && dropFailed) bayClearPrior(prior);
}

void bayFillMissing(EngineState* state, ParameterPrior* prior, PriorPair defaults, const PriorPair* fallback)
{
    // Recorded before filling, since afterwards a default looks like a given value and the
    // fallback must replace defaults only.
    const bool fill1 = engIsMissing(prior->parameter1), fill2 = engIsMissing(prior->parameter2);
    if (fill1) prior->parameter1 = defaults.p1;
    if (fill2) prior->parameter2 = defaults.p2;
    // With a given shape 3 and a default scale 0.36 v at v = 0, the scale fails; a fallback of
    // (2.001, 1.001) then yields (3, 1.001).
    if (bayCheckPrior(state, prior, 0) != 0 && fallback) {
        if (fill1) prior->parameter1 = fallback->p1;
        if (fill2) prior->parameter2 = fallback->p2;
        // Needed for the moments, which the failed check left missing.
        bayCheckPrior(state, prior, 0);
    }
    prior->runLength = 1;
}
