// The log densities of one response under one component, by distribution code: the
// cases that likComponentLogDensities runs for each component block of the worker's
// current row, with their derivatives.
//
// Conventions shared by every case:
// - y is the response, n the trials (1 without a trials variable), w the weight (1
//   without a weight variable; always > 0 here), mu the component's mean and phi its
//   scale parameter (1 for a distribution without a scale). Each family's file states
//   what mu and phi are for each of its distributions.
// - lg is the clamped logarithm (numClampedLog with the tolerance epsilon); every
//   derivative treats it as the logarithm. A log density outside the support is
//   logZero, never minus infinity.
// - A case fills a DensityValue that starts all zero: the log density and, when the
//   order asks for them, the exact derivatives of that log density with respect to mu
//   and phi (order 1: first derivatives; order 2: also the second ones). A case that
//   has no derivative, or an observation out of the support, leaves them zero, so no
//   value of an earlier observation survives.
// - A case for a canonical link (Poisson with the log link, binomial and binary with
//   the logit link) gives the derivatives with respect to eta directly and sets byEta.
// - The status is 0, or the status of message 37 when the case cannot be evaluated
//   for this observation (the caller ends its walk over the blocks then).
// None of them allocates, keeps state or reports; all are safe on any thread.
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/status_codes.h"
#include "host/status.h"
#include "likelihood/links.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

struct ComponentBlock;
struct DensityValue;
struct ModelRecord;
struct ModelSpec;
struct WorkerContext;

// The log density of the worker's current row under every component of every response
// model into the workspace's logDensity (by block number), and in the gradient and
// Hessian passes the derivatives of each into its blocks (d1, d2, scaleScratch, and the
// cluster outputs). Every visited block is written afresh: MISSING_DOT where the row
// cannot be evaluated, logZero out of the support, zero for each derivative a case
// does not give. A block whose case fails holds MISSING_DOT, and the walk goes on with
// the next one. 0, or the status of message 37 when the weight is missing or not
// positive (nothing evaluated, every block MISSING_DOT), a case fails, or the last
// component's log density is missing; the status of likCategoryGradient when it fails
// (the first failure's status where several blocks fail). Allocates nothing.
Status likComponentLogDensities(WorkerContext* worker);

// Whether the model's case gives its eta-derivatives directly (the canonical links of
// the Poisson, binomial, binary and multinomial).
bool likCanonicalCase(const ModelRecord* model);

// The derivatives of a multinomial or Dirichlet-multinomial component's log density with
// respect to its category linear predictors, into the d1 of each category block but
// the last (and for the Dirichlet-multinomial the scale derivative into the first
// block's scaleScratch[0]): 0; the status of message 32 for the probability model or
// another code; HOST_NULL_OBJECT when a digamma difference fails; the status of
// message 37 when a cumulative-logit factor is out of range (that d1 is MISSING_DOT).
Status likCategoryGradient(WorkerContext* worker, ModelRecord* model, ComponentBlock* first);

// What a case reads: the observation, the component and the model statement.
struct DensityArgs {
    double y = 0.0;
    double n = 1.0;
    double w = 1.0;
    double mu = 0.0;
    double phi = 1.0;
    double epsilon = 1e-13;                          // clamp of lg
    double logZero = -1e20;                          // log density out of the support
    double optimizerTolerance = 1.110223024625157e-12;  // smallest normal variance
    // The unit of the component's scale in the response's own units (engScaleUnit): the
    // clamp of lg(phi) and the smallest normal variance are that many times epsilon and
    // optimizerTolerance, so that a density is the same in any units of the response.
    double scaleUnit = 1.0;
    double lgPhi = 0.0;                    // lg(phi), when lgPhiKnown
    bool lgPhiKnown = false;               // the caller worked lg(phi) out once for the pass
    double countConstant = 0.0;            // likCountLogConstant(y), when countConstantKnown
    bool countConstantKnown = false;       // the caller worked it out once for the row
    const ModelSpec* statement = nullptr;  // tDf, truncation and uniform bounds, constant
    int32_t order = 0;                     // 0 value, 1 first, 2 second derivatives
    bool withConstant = false;             // parameter-free terms included
    bool canonical = false;                // the model uses its canonical link
};

// What a case gives: L and its derivatives (first index: mu or eta, second: phi).
struct DensityValue {
    double logDensity = 0.0;
    double dMu = 0.0;
    double dMuMu = 0.0;
    double dPhi = 0.0;
    double dPhiPhi = 0.0;
    double dMuPhi = 0.0;
    bool byEta = false;         // dMu and dMuMu are dL/deta and d2L/deta2
    bool outOfSupport = false;  // logDensity is logZero and every derivative is 0
};

// The status of a block whose density cannot be evaluated: message 37.
inline constexpr Status LIK_DENSITY_FAILED = msgStatus(VARNIX_NAN);

// lg at the tolerance epsilon of the arguments.
inline double likLg(const DensityArgs& a, double x)
{
    return numClampedLog(x, a.epsilon);
}

// lg(phi / w): the caller's lg(phi) when it has one and the weight is 1 (phi / 1 is phi
// exactly), else worked out here.
inline double likLgScaleOverWeight(const DensityArgs& a)
{
    return a.lgPhiKnown && a.w == 1.0 ? a.lgPhi : numClampedLog(a.phi / a.w, a.epsilon * a.scaleUnit);
}

// Smallest mean magnitude at which the negative binomial derivatives are formed.
inline constexpr double LIK_SMALLEST_DERIVATIVE_MEAN = 1.491668147e-154;

// c / d for a derivative's term whose coefficient c may be 0 (a count y, or n - y): that
// term comes from c lg(.), which is 0 whatever the mean when c is, so its derivatives are
// 0 as well, also at a mean where d is 0 (y = 0 at mu = 0, y = n at mu = 1).
inline double likCoefficientOver(double c, double d)
{
    return c == 0.0 ? 0.0 : c / d;
}

// psi(x) - psi(y) and psi'(x) that tell whether they succeeded.
inline bool likDigammaDifference(double x, double y, double* result)
{
    return numDigammaDifference(x, y, result) == 0;
}

// The Dirichlet parameter from which likScaledDigammaGap takes psi's asymptotic series.
inline constexpr double LIK_SCALED_GAP_ASYMPTOTIC_FROM = 1e6;

// x (psi(x + y) - psi(x)), the digamma gap of a Dirichlet parameter x > 0 and a count y
// scaled by x, into *scaled: 0 for y = 0; below x = 1 taken as y / (x + y) + x (psi(1 +
// x + y) - psi(1 + x)) by psi(z) = psi(1 + z) - 1 / z, which stays finite however small
// x is (the difference itself takes an x below 1e-12 for the pole at 0, and 1 / x leaves
// the double range below 1e-308); from LIK_SCALED_GAP_ASYMPTOTIC_FROM on, with s = x + y,
// as x log1p(y / x) + y / (2 s) + y (x + s) / (12 x s^2) by psi(z) = log z - 1 / (2z) -
// 1 / (12 z^2) + O(z^-4) (the terms left out are below y / (30 x^4)), where the
// difference would take x + y for x once y / x is below 1e-12 and give 0. False when the
// digamma difference fails.
inline bool likScaledDigammaGap(double y, double x, double* scaled)
{
    double d = 0.0;
    *scaled = 0.0;
    if (y == 0.0) return true;
    if (x >= LIK_SCALED_GAP_ASYMPTOTIC_FROM) {
        const double s = x + y;
        *scaled = x * std::log1p(y / x) + y / (2.0 * s) + y * (x + s) / (12.0 * x * s * s);
        return true;
    }
    if (x >= 1.0) {
        if (!likDigammaDifference(x + y, x, &d)) return false;
        *scaled = x * d;
        return true;
    }
    if (x + y == 0.0 || !likDigammaDifference(1.0 + x + y, 1.0 + x, &d)) return false;
    *scaled = y / (x + y) + x * d;
    return true;
}

// Whether numLogGamma has a value at x (it fails at or below the smallest normal number
// and at NaN).
inline bool likLogGammaDefined(double x)
{
    return x > NUM_ABOVE_SMALLEST_NORMAL;
}

// log Gamma(x + m) - log Gamma(x), the log of the rising factorial, for x and x + m where
// likLogGammaDefined holds: 0 for m = 0. Where x is large each log gamma is about x log x
// and their difference only of the size of m log x, so the difference of the two values
// would lose the digits of x log x (at x = 1e13 its second decimal). From
// NUM_STIRLING_FROM on, where numLogGamma itself takes its Stirling form, it is formed
// from the Stirling forms, (x - 1/2) log1p(m / x) + m log(x + m) - m + R(x + m) - R(x)
// with R the series' remainder (numStirlingRemainder), whose terms are each of the size
// of the difference.
inline double likLogRising(double x, double m)
{
    if (m == 0.0) return 0.0;
    if (x < NUM_STIRLING_FROM) return numLogGamma(x + m) - numLogGamma(x);
    return (x - 0.5) * numLog1p(m / x) + m * numLog(x + m) - m + (numStirlingRemainder(x + m) - numStirlingRemainder(x));
}

inline bool likTrigamma(double x, double* result)
{
    int error = 0;
    *result = numTrigamma(x, &error);
    return error == 0;
}

// Whether a mean lies outside its family's parameter space, where the clamped logarithm
// of the mean (or of 1 - mu) would still give a finite log density that grows without
// bound as the mean moves away (a link such as the identity can give such a mean): a
// count mean below 0, a probability below 0 or above 1. The edge itself (mu = 0, and a
// probability of 1) is inside, where lg keeps the value finite and bounded above. A
// missing mean is not outside: it fails as missing.
inline bool likCountMeanOutside(double mu)
{
    return mu < 0.0;
}
inline bool likProbabilityOutside(double mu)
{
    return mu < 0.0 || mu > 1.0;
}
// The generalized Poisson's space: a rate mu t of at least 0 (t = e^-phi / w > 0) and
// b = mu t + (1 - t) y, the other base of its probability, of at least 0 (below it the
// probability is 0, and the formula's -b grows without bound).
inline bool likGeneralizedPoissonOutside(double mu, double b)
{
    return likCountMeanOutside(mu) || b < 0.0;
}

// A truncation bound x >= 0 at weight w > 0 in units of a mean mu > 0, w x / mu, as the
// truncated exponential's window takes it: infinity where the quotient would pass 2^1020,
// without the overflow flag that a quotient or a product past the largest double raises
// (a bound of 1e305 at a mean below 1e-3, or at a weight of 2000).
inline double likWindowQuotient(double x, double w, double mu)
{
    const double q = x / 0x1p1020 > mu ? INFINITY : x / mu;
    return w > 1.0 && q > 0x1p1020 / w ? INFINITY : w * q;
}

// Marks the value as out of the support: logZero with every derivative zero.
inline void likOutOfSupport(const DensityArgs& a, DensityValue* v)
{
    *v = DensityValue{};
    v->logDensity = a.logZero;
    v->outOfSupport = true;
}

// The case of a distribution code: 0 or the status of message 37. A code without a log
// density (the inverse gamma, truncated gamma and truncated Weibull, and any code
// outside 1 to 30) gives logZero without derivatives. The category and cluster codes
// need the whole component and are not cases of this function (logZero as well).
Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v);

// One distribution's case: fills a zero-filled value; 0 or the status of message 37.
using LikDensityCase = Status (*)(const DensityArgs& a, DensityValue* v);

// The case of a code in the continuous, the count and the truncated family, null for a
// code that is not the family's; a pass resolves each block's case once (likPreparePass).
LikDensityCase likContinuousCase(uint32_t code);
LikDensityCase likCountCase(uint32_t code);
LikDensityCase likTruncatedCase(uint32_t code);

// The families; each returns 0 or the status of message 37, and reports the code as not
// its own by returning HOST_NOT_AVAILABLE.
Status likContinuousDensity(uint32_t code, const DensityArgs& a, DensityValue* v);
Status likTruncatedDensity(uint32_t code, const DensityArgs& a, DensityValue* v);
Status likCountDensity(uint32_t code, const DensityArgs& a, DensityValue* v);

// The cases that read the whole component or the mixing probabilities. The category
// case gives the log density of a multinomial or Dirichlet-multinomial component from
// its first category block (derivatives: likCategoryGradient). The cluster cases write
// the component's cluster outputs (location, clusterScratch, clusterK) themselves and
// give d1 and d2 with respect to eta (byEta); x and wx are the link's dmu/deta and
// d2mu/deta2. Each returns 0 or the status of message 37 when the component's blocks,
// categories or mixing probabilities do not fit the workspace.
Status likCategoryDensity(WorkerContext* worker, ComponentBlock* first, const DensityArgs& a, DensityValue* v);
Status likBinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a, double x,
                                 double wx, DensityValue* v);
Status likMultinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a,
                                    DensityValue* v);
