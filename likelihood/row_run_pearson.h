// What a run of the Pearson pass fixes for all its rows, and the two builds of its kernel
// (see common/processor_variants.h): the generic one takes the rows one at a time in
// plain scalar code; the full one takes four at once with the vector exponential, and a
// row at a time where a group of four is not all ordinary. For the files of the runs
// alone; the likelihood's interface is likelihood/likelihood.h.
#pragma once
#include <cstdint>

#include "likelihood/row_runs.h"

// A run's slots and components in the form of the likelihood runs (family, K, the
// response, weight, frequency and trials slots; each component's coefficients, design
// values, validity mark, prior pi_k and, for a family with a scale, phi_k; the link, its
// power and model, and epsilon), and what the predicted moments of a row depend on
// besides. Each component's mean mu_k = h(eta_k) comes from the link: the identity, log
// and logit links in place, the others through the link (LikRunPlan::throughLink).
struct LikPearsonPlan {
    LikRunPlan run;
    bool levelized = false;  // the response is levelized: a negative value is missing
    bool perTrial = false;   // the binomial variance is per trial, mu (1 - mu) / n
    // What each component's expected response E_k and variance take from its scale alone:
    //   lognormal  shift = phi / 2 (E = E(mu + shift)),  factor = E(phi) - 1
    //   Weibull    shift = E(lgamma(1 + phi)) (E = mu shift),  factor = E(lgamma(2 phi + 1))
    //   t          factor = nu / (nu - 2) phi (the variance itself, nu > 2)
    //   folded normal  shift = sqrt(2 phi / pi),  factor = sqrt(phi)
    //   truncated normal  factor = sqrt(phi)
    //   beta, beta-binomial  factor = 1 + phi
    //   generalized Poisson  factor = E(-2 phi) (at or above epsilon)
    // (0 for the other families).
    double shift[LIK_RUN_COMPONENTS] = {};
    double factor[LIK_RUN_COMPONENTS] = {};
};

// The rows of a block from the first on, for as long as they are ordinary, their terms
// added to *sum in row order (the full build adds the terms of its groups of four in
// the lanes, then to *sum). Gives the number of rows taken.
#define LIK_PEARSON_VARIANT_FUNCTIONS                                                                      \
    int64_t likPearsonRunRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count, int64_t width, \
                              double* sum);

namespace generic {
LIK_PEARSON_VARIANT_FUNCTIONS
}
namespace full {
LIK_PEARSON_VARIANT_FUNCTIONS
}
#undef LIK_PEARSON_VARIANT_FUNCTIONS
