// The sum over a row's mixture components in log space, shared by every row kernel:
// l = lambda_max + log1p(s) with s the sum of r_k = E(lambda_k - lambda_max) over the
// components other than the largest, so that every exponential has an argument of at
// most 0 and components far apart never underflow the sum.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/observations.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"
#include "numeric/log1p_unit.h"

// The largest component, sigma = s + 1 and l of a row.
struct LikMixtureSum {
    int32_t top = 0;
    double sigma = 0.0;
    double logLik = 0.0;
};

// a where c holds, else b, without a branch: which component of a row is on top follows
// no pattern a predictor could learn.
inline double likSelect(bool c, double a, double b)
{
    const uint64_t mask = 0 - static_cast<uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) | (std::bit_cast<uint64_t>(b) & ~mask));
}

// The log-sum-exp of two components (likSumComponents below), on values: r0 and r1
// without an index into an array or a branch, so that a row kernel keeps them in
// registers. The smaller relative weight s is at most 1, so its log1p is the inline one
// of that interval.
inline bool likSumTwoComponents(double lambda0, double lambda1, double* r0, double* r1, LikMixtureSum* sum)
{
    const bool first = lambda0 >= lambda1;
    const double top = likSelect(first, lambda0, lambda1);
    const double s = likGuardedExp(likSelect(first, lambda1, lambda0) - top);
    *r0 = likSelect(first, 1.0, s);
    *r1 = likSelect(first, s, 1.0);
    if (engIsMissing(s)) return false;
    sum->top = first ? 0 : 1;
    sum->sigma = s + 1.0;
    sum->logLik = numLog1pUnit(s) + top;
    return true;
}

// Log-sum-exp of the K log joint values lambda around their largest (the first of equal
// ones) into sum, and the relative weights r_k into r (1 for the largest): false when a
// relative weight or their sum is missing. A single component's l is its lambda.
inline bool likSumComponents(const double* lambda, double* r, int32_t K, LikMixtureSum* sum)
{
    if (K == 2) return likSumTwoComponents(lambda[0], lambda[1], &r[0], &r[1], sum);
    if (K == 1) {
        r[0] = 1.0;
        sum->top = 0;
        sum->sigma = 1.0;
        sum->logLik = lambda[0];
        return true;
    }
    double s = 0.0;
    int32_t top = 0;
    for (int32_t k = 1; k < K; ++k)
        if (lambda[k] > lambda[top]) top = k;
    for (int32_t k = 0; k < K; ++k) {
        r[k] = k == top ? 1.0 : likGuardedExp(lambda[k] - lambda[top]);
        if (engIsMissing(r[k])) return false;
        if (k != top) s += r[k];
    }
    if (engIsMissing(s)) return false;
    sum->top = top;
    sum->sigma = s + 1.0;
    sum->logLik = numLog1p(s) + lambda[top];
    return true;
}

// The component a row is known to come from, from its component bound (the component
// variable's value as a row stores it): the bound truncated when it is below K, else -1
// (missing, negative, the bound of no component or past the last: the mixture decides).
inline int32_t likComponentOfBound(double bound, int32_t K)
{
    if (K < 2 || engIsMissing(bound) || !(bound >= 0.0) || bound >= ENG_NO_COMPONENT_BOUND) return -1;
    const double whole = std::trunc(bound);
    return whole < K ? static_cast<int32_t>(whole) : -1;
}

// The sum of a row known to come from component c: l = lambda_c alone, and the relative
// weights of a posterior that is 1 for c and 0 for the others (sigma = 1), so that the
// mixture's gradient and Hessian forms give those of lg(pi_c) + log f_c.
inline void likKnownComponentSum(int32_t c, int32_t K, const double* lambda, double* r, LikMixtureSum* sum)
{
    for (int32_t k = 0; k < K; ++k) r[k] = k == c ? 1.0 : 0.0;
    sum->top = c;
    sum->sigma = 1.0;
    sum->logLik = lambda[c];
}

