// The category probabilities of a component of the category families from its
// predictors (likelihood/row_runs.h), in the forms the predictors take them: the
// softmax against the last category on the generalized logit, the differences of
// successive logistics on the cumulative logit, the last category taking up the rest.
// Of one row, and in the full build of four rows in the lanes.
//
// For the files compiled in both builds alone, as likelihood/row_run_lanes.h.
#pragma once
#include <algorithm>

#include "likelihood/row_run_lanes.h"

VARNIX_VARIANT_BEGIN

namespace runs {

// The probabilities of a component's m categories from its m - 1 finite predictors.
inline void softmax(const double* eta, int32_t m, double* p)
{
    const int32_t n = m - 1;
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i) largest = std::max(largest, eta[i]);
    double total = likGuardedExp(-largest);
    for (int32_t i = 0; i < n; ++i) {
        p[i] = likGuardedExp(eta[i] - largest);
        total += p[i];
    }
    const double inverse = 1.0 / total;  // total >= 1: the largest term is e^0
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        p[i] *= inverse;
        sum += p[i];
    }
    p[n] = 1.0 - sum;
}

// The probabilities of m categories on the cumulative logit from m - 1 finite
// predictors: differences of successive logistics, the last taking up the rest.
inline void cumulative(const double* eta, int32_t m, double* p)
{
    const int32_t n = m - 1;
    double below = 0.0, sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double c = likLogistic(eta[i]);
        p[i] = c - below;
        below = c;
        sum += p[i];
    }
    p[n] = 1.0 - sum;
}

// The probabilities of a component's m categories by the plan's link.
inline void probabilities(const LikRunPlan& plan, const double* eta, double* p)
{
    if (plan.link == LINK_LOGIT) softmax(eta, plan.categories, p);
    else cumulative(eta, plan.categories, p);
}

#if defined(VARNIX_FULL_VARIANT)
// The probabilities of four rows' m categories from their finite predictors, as softmax
// and cumulative form them, by the plan's link.
inline void laneProbabilities(const LikRunPlan& plan, const Lanes* eta, Lanes* p)
{
    const Tag d;
    const int32_t n = plan.categories - 1;
    const Lanes one = hn::Set(d, 1.0), zero = hn::Zero(d);
    Lanes shares = zero;
    if (plan.link == LINK_LOGIT) {
        // The softmax against the last category, around the largest predictor or 0.
        Lanes largest = zero;
        for (int32_t i = 0; i < n; ++i) largest = hn::Max(largest, eta[i]);
        Lanes scale = guardedExp(hn::Neg(largest));
        for (int32_t i = 0; i < n; ++i) {
            p[i] = guardedExp(hn::Sub(eta[i], largest));
            scale = hn::Add(scale, p[i]);
        }
        const Lanes inverse = hn::Div(one, scale);
        for (int32_t i = 0; i < n; ++i) {
            p[i] = hn::Mul(p[i], inverse);
            shares = hn::Add(shares, p[i]);
        }
    } else {
        Lanes below = zero;
        for (int32_t i = 0; i < n; ++i) {
            const Lanes c = laneLogistic(eta[i]);
            p[i] = hn::Sub(c, below);
            below = c;
            shares = hn::Add(shares, p[i]);
        }
    }
    p[n] = hn::Sub(one, shares);
}

#endif

}  // namespace runs

VARNIX_VARIANT_END
