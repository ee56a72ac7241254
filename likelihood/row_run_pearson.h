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
    // A category response (the multinomial and Dirichlet-multinomial, whose run plans
    // are those of row_runs_categories.cpp with categories and blocks, and the
    // multinomial cluster model): its responses n (the counts, the last left out with
    // trials), the residuals d = m - 1 of the quadratic form and the SWEEP's tolerance.
    int32_t responses = 1;
    int32_t residuals = 0;
    double singularity = 0.0;
};

// The responses a category run of the Pearson pass keeps in its own locals.
inline constexpr int32_t LIK_PEARSON_RESPONSES = 16;

// The plan of the worker's Pearson pass over the rows of a category response, stored
// rows of width bytes (row_runs_category_pearson.cpp): false unless its fit is a
// mixture of K multinomial or Dirichlet-multinomial regressions on the generalized or
// the cumulative logit (a single one for K = 1), or the multinomial cluster model, with
// numeric counts in at most LIK_PEARSON_RESPONSES responses.
bool likCategoryPearsonPlan(const WorkerContext* worker, int64_t width, LikPearsonPlan* plan);

// The rows of a block from the first on, for as long as they are ordinary, their terms
// added to *sum in row order (likCategoryPearsonRunRows those of likCategoryPearsonPlan,
// row_run_category_pearson_kernels.cpp) (the full build adds the terms of its groups of four in
// the lanes, then to *sum). Gives the number of rows taken.
#define LIK_PEARSON_VARIANT_FUNCTIONS                                                                      \
    int64_t likPearsonRunRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count, int64_t width, \
                              double* sum);                                                                \
    int64_t likCategoryPearsonRunRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count,       \
                                      int64_t width, double* sum);

namespace generic {
LIK_PEARSON_VARIANT_FUNCTIONS
}
namespace full {
LIK_PEARSON_VARIANT_FUNCTIONS
}
#undef LIK_PEARSON_VARIANT_FUNCTIONS
