// The length of a chain's sampling phase and which of its iterations are kept: the
// samplers walk it, and the option intake sizes the posterior sample by it.
//
// With thinning t = 1 the phase runs n iterations and keeps them all. Otherwise it
// runs N = t (n div t) + 1 iterations when n mod t != 0, else N = t (n div t - 1) + 1,
// and keeps iteration i (counted from 1) when i mod t = 1: the phase ends on a kept
// iteration and keeps ceil(n / t) of them. n = 10, t = 3: N = 10, kept 1, 4, 7, 10;
// n = 9, t = 3: N = 7, kept 1, 4, 7. A kept iteration i is stored as burn-in + i.
#pragma once
#include <cstdint>

// N for n sampling iterations and thinning t (t below 1 counts as 1); 0 for n <= 0.
inline int64_t bayChainLength(int64_t n, int64_t t)
{
    if (n <= 0) return 0;
    if (t <= 1) return n;
    return n % t != 0 ? t * (n / t) + 1 : t * (n / t - 1) + 1;
}

// Iteration i of the sampling phase (from 1) is kept.
inline bool bayIterationKept(int64_t i, int64_t t)
{
    return t <= 1 || i % t == 1;
}

// The iterations the phase keeps: ceil(n / t) (t below 1 counts as 1); 0 for n <= 0.
// The burn-in does not enter: the phase counts its iterations from 1.
inline int64_t bayKeptIterations(int64_t n, int64_t t)
{
    if (n <= 0) return 0;
    if (t <= 1) return n;
    return n / t + (n % t != 0 ? 1 : 0);
}
