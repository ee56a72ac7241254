// The standard normal distribution function and density of four values in the lanes of
// the full build, for the runs through the probit link:
//   Phi(x) = erfc(|x| / sqrt(2)) / 2 for x <= 0, 1 - that above, with the vector
//            complementary error function of the SLEEF library (libsleef, 1.5-ulp variant)
//   phi(x) = E(-0.5 x x) / sqrt(2 pi)   with the guarded vector exponential,
// in the forms numNormalCdf and the probit link's derivative take them (the argument
// scaled by the same rounded 1 / sqrt(2), -0.5 x x in that order), so that a lane agrees
// with the scalar functions to a few ulps where the value is a normal number.
//
// numNormalCdf is exactly 0 where its tail underflows (-y y below the exponential's
// underflow edge, y = |x| / sqrt(2)); Phi gives 0 there too, in place of the subnormal
// the error function would give. Far on the other side both round to exactly 1.
//
// SLEEF's wide functions exist only for the full build: the generic build never calls
// them (it must run on processors without AVX2). They take and give the register type
// itself, which a Highway vector holds in .raw; they are declared here, inside the wide
// region, since the library's own header declares them only for files compiled for AVX
// throughout.
//
// For the files compiled in both builds alone, like likelihood/row_run_lanes.h.
#pragma once
#include "likelihood/row_run_lanes.h"
#include "numeric/constants.h"
#include "numeric/normal.h"

VARNIX_VARIANT_BEGIN

#if defined(VARNIX_FULL_VARIANT)
extern "C" __m256d Sleef_erfcd4_u15avx2(__m256d);

namespace runs {

// Beyond this magnitude Phi is 0 or 1 in doubles: no row there is ordinary for a run,
// and its group goes a row at a time before any lane function sees it.
constexpr double LANE_NORMAL_LARGEST = 38.5;

inline bool insideNormalRange(Lanes x)
{
    const Tag d;
    return hn::AllTrue(d, hn::Le(hn::Abs(x), hn::Set(d, LANE_NORMAL_LARGEST)));
}

// Below this magnitude erfc(a) = 1 - 2 a / sqrt(pi) rounds to 1. The vector error
// function raises fault flags at 0 and at subnormal arguments (division by zero or
// overflow, and invalid), which a worker would take for a fault: such lanes give it 1
// instead.
constexpr double LANE_ERFC_ONE_BELOW = 1e-17;

// Phi(x) for |x| <= LANE_NORMAL_LARGEST (outside it the error function may raise
// faults); NaN passes through. Formed as numNormalCdf forms it, from c = erfc(|x| /
// sqrt 2): c / 2 for x <= 0 and (1 + (1 - c)) / 2 above, so that near 1 the lanes round
// as the scalar function does and lg(1 - Phi) agrees with it.
// Phi(x) and Phi(-x) as laneNormalCdf gives each, from one error function: c / 2 on the
// side at or below 0 (0 where it underflows), (1 + (1 - c)) / 2 on the other.
inline void laneNormalTails(Lanes x, Lanes* cdf, Lanes* survival)
{
    const Tag d;
    const Lanes scale = hn::Set(d, NUM_INV_SQRT2), one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
    const Lanes y = hn::Mul(hn::Abs(x), scale);
    const auto nearZero = hn::Lt(y, hn::Set(d, LANE_ERFC_ONE_BELOW));
    Lanes c;
    c.raw = Sleef_erfcd4_u15avx2(hn::IfThenElse(nearZero, one, y).raw);
    c = hn::IfThenElse(nearZero, one, c);
    const Lanes upper = hn::Mul(hn::Add(one, hn::Sub(one, c)), half);
    const Lanes lower = hn::IfThenZeroElse(hn::Lt(hn::Neg(hn::Mul(y, y)), hn::Set(d, NUM_EXP_UNDERFLOW_EDGE)),
                                           hn::Mul(c, half));
    *cdf = hn::IfThenElse(hn::Gt(x, hn::Zero(d)), upper, lower);
    *survival = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), upper, lower);
}

inline Lanes laneNormalCdf(Lanes x)
{
    Lanes cdf, survival;
    laneNormalTails(x, &cdf, &survival);
    return cdf;
}

// phi(x) for finite x.
inline Lanes laneNormalDensity(Lanes x)
{
    const Tag d;
    return hn::Mul(hn::Set(d, NUM_INV_SQRT_2PI), guardedExp(hn::Mul(hn::Mul(hn::Set(d, -0.5), x), x)));
}

}  // namespace runs
#endif

VARNIX_VARIANT_END
