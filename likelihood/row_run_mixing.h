// The step of a run's row (or four rows) whose mixing probabilities have covariates
// (LikRunMixing): the probability model's predictors z . gamma_j from the design values
// in the row, the probabilities pi_k as likPriorMixingProbabilities forms them, lg(pi_k)
// (the clamped logarithm) for each component's lambda_k, and once the mixture sum is
// formed the probability model's gradient terms, g[gamma_j] -= nu a_j z with
//   a_0 = (post_0 / pi_0 - post_1 / pi_1) dpi_0/deta   two components, both pi_k > 0,
//   a_j = post_j - pi_j                                 otherwise,
// the general path's forms (likelihood/gradient.cpp). The probabilities:
//   two components, logit link     pi_0 = 1 / (1 + e^-eta), dpi_0/deta = pi_0 (1 - pi_0)
//   two components, another link   pi_0 = h(eta), dpi_0/deta = h'(eta)
//   more components                pi_j = e^(eta_j - M) / D, pi_(K-1) = e^-M / D, with M
//                                  the largest of the eta_j and 0, D the sum of the terms.
// A row whose predictor is not finite, or whose probability is missing, is not ordinary:
// the general path decides what it is.
//
// For the files compiled in both builds alone, as likelihood/row_run_lanes.h.
#pragma once
#include <algorithm>
#include <cmath>

#include "likelihood/links.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace runs {

// A row's mixing probabilities, their clamped logarithms and dpi_0/deta (two components;
// in a Hessian pass d2pi_0/deta2 as well).
struct RowPrior {
    double pi[LIK_RUN_COMPONENTS];
    double logPrior[LIK_RUN_COMPONENTS];
    double jacobian;
    double second;
};

// Whether the general path forms a row's probabilities at all: it leaves out a row of
// zero or missing weight, missing response, frequency or trials, or invalid for a
// response component's model, before it looks at the probability model (a point mass's
// mark, 0 on every row off its constant, only decides the mass's own density). A row
// left out must not reach rowPrior, whose links may raise a fault flag on values the
// general path never uses.
inline bool rowTakesPrior(const LikRunPlan& plan, const uint8_t* row)
{
    if (!presentValues(rowValues(plan, row))) return false;
    for (int32_t k = 0; k < plan.K; ++k)
        if (!plan.c[k].pointMass && invalidFor(row, plan.c[k])) return false;
    return true;
}

// The row's probabilities into p: false when they are not ordinary.
inline bool rowPrior(const LikRunPlan& plan, const uint8_t* row, RowPrior* p)
{
    const LikRunMixing& m = plan.mixing;
    const int32_t K = plan.K;
    if (K == 2) {
        const LikRunComponent& c = m.logit[0];
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        if (m.logistic) {
            p->pi[0] = likLogistic(eta);
            p->jacobian = p->pi[0] * (1.0 - p->pi[0]);
        } else {
            p->pi[0] = likInverseLink(m.model, eta, plan.epsilon);
            if (engIsMissing(p->pi[0])) return false;
            p->jacobian = plan.gradient ? likLinkDerivative(m.link, m.power, p->pi[0], eta, plan.epsilon) : 0.0;
            if (!std::isfinite(p->jacobian)) return false;
        }
        p->second = 0.0;
        if (plan.hessian) {
            p->second = likLinkSecondDerivative(m.logistic ? LINK_LOGIT : m.link, m.power, p->pi[0], eta, plan.epsilon);
            if (!std::isfinite(p->second)) return false;
        }
        p->pi[1] = 1.0 - p->pi[0];
    } else {
        // The generalized logits against the last component, around the largest predictor.
        double largest = 0.0;
        for (int32_t j = 0; j < K - 1; ++j) {
            const LikRunComponent& c = m.logit[j];
            p->pi[j] = rowDot(row, c, c.meanParams);
            if (!std::isfinite(p->pi[j]) || p->pi[j] > LIK_EXP_OVERFLOW) return false;
            largest = std::max(largest, p->pi[j]);
        }
        const double reference = likGuardedExp(-largest);
        double total = reference;
        for (int32_t j = 0; j < K - 1; ++j) {
            p->pi[j] = likGuardedExp(p->pi[j] - largest);
            total += p->pi[j];
        }
        const double inverse = 1.0 / total;  // total >= 1: the largest term is e^0
        for (int32_t j = 0; j < K - 1; ++j) p->pi[j] *= inverse;
        p->pi[K - 1] = reference * inverse;
        p->jacobian = p->second = 0.0;
    }
    for (int32_t k = 0; k < K; ++k) p->logPrior[k] = likClampedLog(p->pi[k], plan.epsilon);
    return true;
}

// The probability model's gradient terms of a row (r_k, 1 / sigma and frequency nu).
inline void addRowMixingGradient(const LikRunPlan& plan, const RowPrior& p, const uint8_t* row, const double* r,
                                 double inverseSigma, double nu, LikRunSums* sums)
{
    const LikRunMixing& m = plan.mixing;
    if (plan.K == 2 && p.pi[0] != 0.0 && p.pi[1] != 0.0) {
        const double D = r[0] * inverseSigma / p.pi[0] - r[1] * inverseSigma / p.pi[1];
        const double a = nu * D * p.jacobian;
        if (a != 0.0) addScaledDesign(row, m.logit[0], m.logit[0].meanParams, -a, sums->gradient + m.logit[0].sumAt);
        return;
    }
    for (int32_t j = 0; j < plan.K - 1; ++j) {
        const double a = nu * (r[j] * inverseSigma - p.pi[j]);
        if (a != 0.0) addScaledDesign(row, m.logit[j], m.logit[j].meanParams, -a, sums->gradient + m.logit[j].sumAt);
    }
}

// The row's probabilities left in the workspace, as the general path leaves them, with
// their derivatives in a gradient pass: the packed Jacobian of the logistic or the
// generalized logits (p_i (1 - p_i) on the diagonal, -p_i p_j below it), or dpi_0/deta
// of two components on another link; in a Hessian pass d2pi_0/deta2 of two components.
inline void keepRowPrior(const LikRunPlan& plan, const RowPrior& p, ThreadWorkspace* ws)
{
    const int32_t K = plan.K;
    for (int32_t k = 0; k < K; ++k) ws->priorMixing[k] = p.pi[k];
    if (!plan.gradient) return;
    if (plan.hessian && K == 2) ws->mixingSecond = p.second;
    double* jacobian = ws->mixingJacobian;
    if (!plan.mixing.logistic) {
        jacobian[0] = p.jacobian;
        return;
    }
    for (int32_t i = 0; i < K; ++i, jacobian += i) {
        for (int32_t j = 0; j < i; ++j) jacobian[j] = -p.pi[i] * p.pi[j];
        jacobian[i] = p.pi[i] * (1.0 - p.pi[i]);
    }
}

// A row's mixing for its Hessian terms, its probability model's design values in z.
inline HessianMixing<double> rowHessianMixing(const LikRunPlan& plan, const RowPrior& p, const uint8_t* row, double* z)
{
    const LikRunComponent& c = plan.mixing.logit[0];
    for (int32_t i = 0; i < c.meanParams; ++i) z[i] = designValue(row, c, i);
    HessianMixing<double> m;
    m.z = z;
    for (int32_t k = 0; k < plan.K; ++k) m.pi[k] = p.pi[k];
    m.J = p.jacobian;
    m.h2 = p.second;
    m.twoByLink = plan.K == 2 && p.pi[0] != 0.0 && p.pi[1] != 0.0;
    return m;
}

#if defined(VARNIX_FULL_VARIANT)
// Four rows' probabilities, their clamped logarithms and dpi_0/deta (two components; in
// a Hessian pass d2pi_0/deta2 as well), with the probability model's design values z.
struct LanePrior {
    Lanes z[LIK_RUN_SUMS];
    Lanes pi[LIK_RUN_COMPONENTS];
    Lanes logPrior[LIK_RUN_COMPONENTS];
    Lanes jacobian;
    Lanes second;
};

// Whether the lanes form the run's probabilities themselves: the logistic or the
// generalized logits, and the cumulative logit of two components, whose probability and
// derivatives are the logistic's.
inline bool lanesFormPrior(const LikRunPlan& plan)
{
    return plan.mixing.logistic || (plan.K == 2 && plan.mixing.link == LINK_CUMULATIVE_LOGIT);
}

// The probabilities of four rows of two components on another link into p, each row's
// as rowPrior forms it: false when one of them is not ordinary. A row the general path
// leaves out ends the group before any probability is formed (rowTakesPrior).
inline bool linkedLanePrior(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LanePrior* p)
{
    const Tag d;
    for (int64_t i = 0; i < kLanes; ++i)
        if (!rowTakesPrior(plan, rows + i * width)) return false;
    HWY_ALIGN double pi[kLanes], logPrior[2][kLanes], jacobian[kLanes], second[kLanes];
    for (int64_t i = 0; i < kLanes; ++i) {
        RowPrior row;
        if (!rowPrior(plan, rows + i * width, &row)) return false;
        pi[i] = row.pi[0];
        logPrior[0][i] = row.logPrior[0];
        logPrior[1][i] = row.logPrior[1];
        jacobian[i] = row.jacobian;
        second[i] = row.second;
    }
    p->pi[0] = hn::Load(d, pi);
    p->pi[1] = hn::Sub(hn::Set(d, 1.0), p->pi[0]);
    p->logPrior[0] = hn::Load(d, logPrior[0]);
    p->logPrior[1] = hn::Load(d, logPrior[1]);
    p->jacobian = hn::Load(d, jacobian);
    p->second = hn::Load(d, second);
    return true;
}

// The probabilities of four rows into p: false when one of them is not ordinary or a
// value is not finite.
inline bool lanePrior(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LanePrior* p)
{
    const Tag d;
    const LikRunMixing& m = plan.mixing;
    const int32_t K = plan.K, n = m.logit[0].meanParams;
    for (int32_t i = 0; i < n; ++i) p->z[i] = gatherDesign(rows, width, m.logit[0].xAt, m.logit[0].leadingOnes, i);
    if (!lanesFormPrior(plan)) return linkedLanePrior(plan, rows, width, p);
    const Lanes one = hn::Set(d, 1.0);
    if (K == 2) {
        const Lanes eta = laneDot(m.logit[0], p->z);
        if (!allFinite(eta)) return false;
        p->pi[0] = laneLogistic(eta);
        p->pi[1] = hn::Sub(one, p->pi[0]);
        p->jacobian = hn::Mul(p->pi[0], p->pi[1]);
        // The logistic's p (1 - p) (1 - 2p).
        p->second = hn::Mul(p->jacobian, hn::Sub(one, hn::Mul(hn::Set(d, 2.0), p->pi[0])));
    } else {
        Lanes largest = hn::Zero(d);
        for (int32_t j = 0; j < K - 1; ++j) {
            p->pi[j] = laneDot(m.logit[j], p->z);
            if (!allFinite(p->pi[j]) || !hn::AllTrue(d, hn::Le(p->pi[j], hn::Set(d, LIK_EXP_OVERFLOW)))) return false;
            largest = hn::Max(largest, p->pi[j]);
        }
        const Lanes reference = guardedExp(hn::Neg(largest));
        Lanes total = reference;
        for (int32_t j = 0; j < K - 1; ++j) {
            p->pi[j] = guardedExp(hn::Sub(p->pi[j], largest));
            total = hn::Add(total, p->pi[j]);
        }
        const Lanes inverse = hn::Div(one, total);
        for (int32_t j = 0; j < K - 1; ++j) p->pi[j] = hn::Mul(p->pi[j], inverse);
        p->pi[K - 1] = hn::Mul(reference, inverse);
        p->jacobian = p->second = hn::Zero(d);
    }
    for (int32_t k = 0; k < K; ++k) p->logPrior[k] = clampedLog(plan, p->pi[k]);
    return true;
}

// Four rows' mixing for their Hessian terms (lanePrior's values): false when two
// components do not all take the two-component form (both pi_k positive) or none does.
inline bool laneHessianMixing(const LikRunPlan& plan, const LanePrior& p, HessianMixing<Lanes>* m)
{
    const Tag d;
    m->z = p.z;
    for (int32_t k = 0; k < plan.K; ++k) m->pi[k] = p.pi[k];
    m->J = p.jacobian;
    m->h2 = p.second;
    m->twoByLink = false;
    if (plan.K != 2) return true;
    const auto both = hn::And(hn::Ne(p.pi[0], hn::Zero(d)), hn::Ne(p.pi[1], hn::Zero(d)));
    m->twoByLink = hn::AllTrue(d, both);
    return m->twoByLink || hn::AllFalse(d, both);
}

// The probability model's gradient terms of four rows (addRowMixingGradient's forms).
inline void addLaneRowMixingGradient(const LikRunPlan& plan, const LanePrior& p, const Lanes* r, Lanes inverseSigma,
                                     Lanes nu, LaneSums* sums)
{
    const Tag d;
    const LikRunMixing& m = plan.mixing;
    const int32_t n = m.logit[0].meanParams;
    const Lanes zero = hn::Zero(d), one = hn::Set(d, 1.0);
    for (int32_t j = 0; j < plan.K - 1; ++j) {
        const Lanes post = hn::Mul(r[j], inverseSigma);
        Lanes a = hn::Mul(nu, hn::Sub(post, p.pi[j]));
        if (plan.K == 2) {
            // The 1 / pi_k form where both probabilities are positive; the divisions see
            // 1 in the other lanes.
            const auto both = hn::And(hn::Ne(p.pi[0], zero), hn::Ne(p.pi[1], zero));
            const Lanes D = hn::Sub(hn::Div(post, hn::IfThenElse(both, p.pi[0], one)),
                                    hn::Div(hn::Mul(r[1], inverseSigma), hn::IfThenElse(both, p.pi[1], one)));
            a = hn::IfThenElse(both, hn::Mul(hn::Mul(nu, D), p.jacobian), a);
        }
        const Lanes minus = hn::Neg(a);
        Lanes* g = sums->gradient + m.logit[j].sumAt;
        for (int32_t i = 0; i < n; ++i) g[i] = hn::Add(g[i], hn::Mul(p.z[i], minus));
    }
}
#endif

}  // namespace runs

VARNIX_VARIANT_END
