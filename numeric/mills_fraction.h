// Laplace's continued fraction for the Mills ratio (1 - Phi(x)) / phi(x) of the standard
// normal distribution, written once for one value (numNormalMillsRatio) and for a group
// of lanes (the array primitive of the normal tails, which instantiates it with vector
// operations):
//
//   R(x) = 1/(x + 1/(x + 2/(x + 3/(x + ...)))),
//
// evaluated forward, with t = 1/x^2, by the convergents A_k / B_k of
// A_k = A_(k-1) + k t A_(k-2), B_k = B_(k-1) + k t B_(k-2) from A_0 = 1/x, B_0 = 1,
// A_-1 = 0, B_-1 = 1. Meant for x at or above NUM_MILLS_THRESHOLD, where it converges in a
// few dozen steps.
//
// It includes nothing, so that a variant function (common/processor_variants.h) can
// include it inside its region, where the instantiation takes the region's target.
#pragma once

// A lane stops at the first convergent that differs from the one before by at most the
// tolerance relative to it; one that does not stop before the last of the convergents
// has failed.
inline constexpr double NUM_MILLS_TOLERANCE = 5.0 * 1.110223024625157e-16;
inline constexpr int NUM_MILLS_CONVERGENTS = 101;

// R at x in every lane: each lane holds the convergent it stopped at, or the last one
// where it did not stop before it (then false in *converged). Lanes gives the types and
// what the arithmetic operators of Lanes::Value do not:
//   Value, Mask                 a value of the lanes and a flag per lane;
//   set(double)                 every lane at one value;
//   abs(Value)                  |v| lane by lane;
//   atMost(Value a, Value b)    a <= b lane by lane;
//   none()                      no lane flagged;
//   either(Mask, Mask)          the lanes flagged in one or the other;
//   select(Mask m, Value a, Value b)  a where m is flagged, else b;
//   all(Mask)                   whether every lane is flagged.
template <class Lanes>
typename Lanes::Value numMillsFraction(typename Lanes::Value x, typename Lanes::Mask* converged)
{
    using Value = typename Lanes::Value;
    const Value one = Lanes::set(1.0), tolerance = Lanes::set(NUM_MILLS_TOLERANCE);
    const Value t = one / (x * x);
    Value olderA = Lanes::set(0.0), newerA = one / x;
    Value olderB = one, newerB = one;
    Value previous = newerA, ratio = newerA;
    typename Lanes::Mask done = Lanes::none();
    for (int k = 1; k <= NUM_MILLS_CONVERGENTS; ++k) {
        const Value kt = Lanes::set(static_cast<double>(k)) * t;
        const Value a = newerA + kt * olderA;
        const Value b = newerB + kt * olderB;
        olderA = newerA;
        newerA = a;
        olderB = newerB;
        newerB = b;
        const Value current = newerA / newerB;
        ratio = Lanes::select(done, ratio, current);
        if (k == NUM_MILLS_CONVERGENTS) break;
        done = Lanes::either(done, Lanes::atMost(Lanes::abs(current - previous), tolerance * current));
        if (Lanes::all(done)) break;
        previous = current;
    }
    *converged = done;
    return ratio;
}
