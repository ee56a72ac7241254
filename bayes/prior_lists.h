// What the set-ups of the conjugate and the general path share: the variance factor,
// the walk over the host's prior lists, the note on prior values that cannot be used,
// and the filling of a prior's missing parameters with defaults.
#pragma once
#include <cstdint>

#include "engine/parameter_descriptor.h"
#include "host/options.h"

struct EngineState;
struct ParameterPrior;

// The two parameters of a default prior.
struct PriorPair {
    double p1;
    double p2;
};

// A scale's inverse gamma by default: plain, and from the data's variance v (shape
// 1.28, scale 0.36 v) under dataPriors.
inline constexpr PriorPair BAY_PLAIN_SCALE_PRIOR = {2.001, 1.001};
inline constexpr double BAY_DATA_SCALE_SHAPE = 1.28;
inline constexpr double BAY_DATA_SCALE_FACTOR = 0.36;

// The conjugate prior of a mean of a model of `dist` on the conjugate path: normal for a
// normal or t mean, gamma for a Poisson mean, beta for a binomial or binary mean,
// inverse gamma for an exponential mean; 0 for a distribution without one.
int32_t bayConjugateMeanCode(uint32_t dist);

// d: the options' varianceFactor, 1000 when it is missing or 0 (or there is no
// Bayesian option block).
double bayVarianceFactor(const EngineState* state);
// A variance factor was given: present and not 0.
bool bayVarianceFactorGiven(const EngineState* state);

// No prior: PRIOR_NONE with both parameters and both moments MISSING_DOT.
void bayClearPrior(ParameterPrior* prior);
// A prior not yet set: PRIOR_NONE, or a missing parameter.
bool bayPriorIncomplete(const ParameterPrior& prior);
// Copies the four fields of a list entry into the prior.
void bayCopyEntry(ParameterPrior* prior, const PriorEntry& entry);

// The note VARNIX_INVALID_PRIORPARMS for the values (p1, p2) given for a prior of the
// code's distribution.
void bayReportPriorValues(EngineState* state, int32_t code, double p1, double p2);

// Takes the host's entry for the parameter `index`, which has no prior yet, when its
// distribution is `code` (0: any): the entry is copied and checked with the report.
// An entry of another family is reported and the prior stays without one; with
// `dropFailed` an entry that does not check (a missing or invalid value) is dropped
// the same way, else its valid values stay for the defaults to complete.
void bayTakeListEntry(EngineState* state, ParameterPrior* prior, const PriorEntry& entry, int32_t code,
                      bool dropFailed);

// Fills the missing parameters of a checked prior with `defaults` and checks it again
// without the report; when that fails and a `fallback` is given, the filled parameters
// take the fallback's values and the prior is checked once more. runLength becomes 1.
void bayFillMissing(EngineState* state, ParameterPrior* prior, PriorPair defaults, const PriorPair* fallback);

// The walk over one of the host's lists: entry after entry, each runLength times, over
// the `total` parameters of one kind in parameter order. `visit` is called with the
// entry and the parameter's index in the parameter vector while such a parameter is
// left; the walk ends when `total` parameters were counted.
template <typename Visit>
void bayWalkPriorList(const PriorEntry* entries, int32_t count, const ParameterDescriptor* info, int64_t p,
                      int32_t kind, int64_t total, Visit visit)
{
    if (!entries || total <= 0) return;
    int64_t j = 0;     // parameters of the kind counted
    int64_t next = 0;  // where the search for the next one starts
    for (int32_t e = 0; e < count; ++e) {
        for (int32_t r = 0; r < entries[e].runLength; ++r) {
            while (next < p && info[next].kind != kind) ++next;
            if (next < p) visit(entries[e], next++);
            if (++j >= total) return;
        }
    }
}
