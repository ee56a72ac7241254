// What the kernels of the row runs share (likelihood/row_runs.h): reading a stored row,
// the mixture's gradient terms of a row, and in the full build the lanes of four rows
// (Highway's vectors of four doubles for the wide target), their log-sum-exp over the
// components and the loop that takes a block group by group.
//
// For the files compiled in both builds alone (see common/processor_variants.h): its
// functions lie in a variant region of their own, so that each build has its copy,
// compiled for its target, in namespace runs of the build's namespace.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "engine/models.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_runs.h"

#if defined(VARNIX_FULL_VARIANT)
// The full build's vector code: Highway's operations for the wide target only (no
// pclmul or aes, which the full vector feature set does not include).
#define HWY_DISABLE_PCLMUL_AES
#define HWY_BASELINE_TARGETS HWY_AVX2
#include <immintrin.h>

#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"
#endif

VARNIX_VARIANT_BEGIN

namespace runs {

inline double valueAt(const uint8_t* row, int64_t offset)
{
    double value;
    std::memcpy(&value, row + offset, sizeof value);
    return value;
}

// A row's response, weight, frequency and trials, 1 where the run has no such column.
struct RowValues {
    double y, w, nu, n;
};

inline double rowFrequency(const LikRunPlan& plan, const uint8_t* row)
{
    return plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
}

inline RowValues rowValues(const LikRunPlan& plan, const uint8_t* row)
{
    RowValues v;
    v.y = valueAt(row, plan.yAt);
    v.w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    v.nu = rowFrequency(plan, row);
    v.n = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
    return v;
}

// The arguments of the plan's density case for a row at mean mu: the pass's tolerances,
// the statement of the run's link model, the order of derivatives the pass needs, and
// the component's scale when `scale` is given (its logarithm the pass's).
inline DensityArgs caseArgs(const LikRunPlan& plan, const LikRunComponent* scale, double y, double n, double w,
                            double mu)
{
    DensityArgs a;
    a.y = y;
    a.n = n;
    a.w = w;
    a.mu = mu;
    a.epsilon = plan.epsilon;
    a.logZero = plan.logZero;
    a.optimizerTolerance = plan.optimizerTolerance;
    if (scale) {
        a.phi = scale->phi;
        a.lgPhi = scale->lgPhi;
        a.lgPhiKnown = true;
    }
    a.statement = plan.linkModel ? &plan.linkModel->spec : nullptr;
    a.order = plan.hessian ? 2 : plan.gradient ? 1 : 0;
    a.withConstant = plan.withConstant;
    return a;
}

// Whether a row's values let it into a run: none missing and the weight positive.
inline bool presentValues(const RowValues& v)
{
    return !engIsMissing(v.w) && v.w > 0.0 && !engIsMissing(v.nu) && !engIsMissing(v.y) && !engIsMissing(v.n);
}

// The design values a component's row holds (rows and their slots are 8-byte aligned,
// as the row buffer is): those after its leading ones.
inline const double* designOf(const uint8_t* row, const LikRunComponent& c)
{
    return reinterpret_cast<const double*>(row + c.xAt);
}

// A component's design value i of a row: 1 for a leading one, which the row does not
// hold. A product with it is the coefficient itself, to the bit, as with a 1 read from
// the row.
inline double designValue(const uint8_t* row, const LikRunComponent& c, int32_t i)
{
    return i < c.leadingOnes ? 1.0 : designOf(row, c)[i - c.leadingOnes];
}

// x . beta over n values, in the pairs numDot sums.
inline double dot(const double* x, const double* beta, int32_t n)
{
    double sum = 0.0;
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) sum += x[i] * beta[i] + x[i + 1] * beta[i + 1];
    if (i < n) sum += x[i] * beta[i];
    return sum;
}

// A component's predictor eta of a row from its x . beta: the row's offset of its
// model added after the sum, as the general path adds it (a missing offset leaves eta
// missing, which ends a run); x . beta itself when its model has no offset.
inline double withOffset(const uint8_t* row, const LikRunComponent& c, double dotted)
{
    return c.offsetAt >= 0 ? dotted + valueAt(row, c.offsetAt) : dotted;
}

// x . beta of a component's first n design values of a row, in the same pairs; a
// leading one's product is its coefficient. Its predictor: its offset in the row added
// (withOffset).
inline double rowDot(const uint8_t* row, const LikRunComponent& c, int32_t n)
{
    const double* x = designOf(row, c);
    const double* beta = c.beta;
    if (c.leadingOnes == 0) return withOffset(row, c, dot(x, beta, n));
    double sum = 0.0;
    if (n < 2) return withOffset(row, c, n == 1 ? sum + beta[0] : sum);
    sum += beta[0] + x[0] * beta[1];
    int32_t i = 2;
    for (; i + 2 <= n; i += 2) sum += x[i - 1] * beta[i] + x[i] * beta[i + 1];
    if (i < n) sum += x[i - 1] * beta[i];
    return withOffset(row, c, sum);
}

// g[i] += x_i m over a component's first n design values of a row; a leading one adds m.
inline void addScaledDesign(const uint8_t* row, const LikRunComponent& c, int32_t n, double m, double* g)
{
    const double* x = designOf(row, c);
    if (c.leadingOnes == 0) {
        for (int32_t i = 0; i < n; ++i) g[i] += x[i] * m;
        return;
    }
    if (n >= 1) g[0] += m;
    for (int32_t i = 1; i < n; ++i) g[i] += x[i - 1] * m;
}


// What a row adds to the components' log likelihoods: each one's log density, or for a
// row known to come from component `known` its lambda alone, as the general path adds
// them.
template <class Sum>
void addComponentLogLiks(int32_t K, int32_t known, const double* logDensity, const double* lambda, Sum* componentLogLik)
{
    if (known >= 0) {
        componentLogLik[known] += lambda[known];
        return;
    }
    for (int32_t k = 0; k < K; ++k) componentLogLik[k] += logDensity[k];
}

// Whether a row is invalid for a component's model: its mark is 0. Rows that carry no
// marks were checked when they were packed.
inline bool invalidFor(const uint8_t* row, const LikRunComponent& c)
{
    return c.validAt >= 0 && row[c.validAt] == 0;
}

// A point mass's log density of a row with response y, as the general path forms it
// (0 where |y - constant| < epsilon and the row is valid for its model, else logZero,
// whatever the weight), into the workspace with its lambda_k, and its derivative d1 = 0:
// false when the row is not ordinary for a run (on the point mass under a continuous
// response family, whose components the general path gives logZero there). Packed rows
// carry no mark: their packing left out those whose mark decides.
inline bool pointMassRow(const LikRunPlan& plan, int32_t k, const uint8_t* row, double y, ThreadWorkspace* ws,
                         double* d1)
{
    const LikRunComponent& c = plan.c[k];
    const bool near = std::fabs(y - c.constant) < plan.epsilon;
    if (near && plan.continuousResponse) return false;
    const bool on = near && !invalidFor(row, c);
    const double logDensity = on ? 0.0 : plan.logZero;
    ws->logDensity[k] = logDensity;
    ws->logJoint[k] = c.logPrior + logDensity;
    d1[k] = 0.0;
    return true;
}

// A component's mean terms of a row: g[mean_k] -= a d1 x, with a = nu r_k / sigma.
inline void addMeanGradient(const LikRunComponent& c, const uint8_t* row, double a, double d1, LikRunSums* sums)
{
    addScaledDesign(row, c, c.meanParams, -(a * d1), sums->gradient + c.sumAt);
}

// The mixing terms of a row (likAccumulatePlainGradient's forms): the 1 / pi_k form of
// two components, else nu (r_j / sigma - pi_j) for each logit.
inline void addMixingGradient(const LikRunPlan& plan, const double* r, double inverseSigma, double nu, LikRunSums* sums)
{
    if (plan.twoComponentMixing) {
        const double D = r[0] * inverseSigma * plan.c[0].inversePrior - r[1] * inverseSigma * plan.c[1].inversePrior;
        sums->mixing[0] += nu * D * plan.jacobian;
        return;
    }
    for (int32_t j = 0; j < plan.K - 1; ++j) sums->mixing[j] += nu * (r[j] * inverseSigma - plan.c[j].prior);
}

// The components' gradient terms of a row whose mixture sum is formed (r_k in the
// workspace, 1 / sigma in inverseSigma): each component's mean terms (addMeanGradient)
// from its d l_k / deta in d1 and, for a family with a scale (dPhi not null), its scale
// term g[phi_k] -= a dPhi, after its mean sums.
inline void addComponentGradient(const LikRunPlan& plan, const ThreadWorkspace* ws, const uint8_t* row, double nu,
                                 double inverseSigma, const double* d1, const double* dPhi, LikRunSums* sums)
{
    const double* r = ws->relWeight;
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const double a = nu * (r[k] * inverseSigma);
        if (a == 0.0 || c.pointMass) continue;
        addMeanGradient(c, row, a, d1[k], sums);
        if (dPhi) sums->gradient[c.sumAt + c.meanParams] -= a * dPhi[k];
    }
}

// The gradient terms of a row whose mixture sum is formed: the components'
// (addComponentGradient), then the mixing terms.
inline void addRowGradient(const LikRunPlan& plan, const ThreadWorkspace* ws, const uint8_t* row, double nu,
                           double inverseSigma, const double* d1, const double* dPhi, LikRunSums* sums)
{
    addComponentGradient(plan, ws, row, nu, inverseSigma, d1, dPhi, sums);
    addMixingGradient(plan, ws->relWeight, inverseSigma, nu, sums);
}

// Every component's design values of a row into x, at each component's sumAt.
inline void rowDesigns(const LikRunPlan& plan, const uint8_t* row, double* x)
{
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikRunComponent& c = plan.c[k];
        for (int32_t i = 0; i < c.meanParams; ++i) x[c.sumAt + i] = designValue(row, c, i);
    }
}

// The mixture sum of a row whose log densities and lambda_k are in the workspace: adds
// the row's weighted log likelihood and log densities to sums and leaves its values in
// last; false, having added nothing, when the sum is missing or not finite. Gives
// 1 / sigma in inverseSigma. The cluster distributions' rows count with their weight w
// as well.
//
// A row known to come from component `known` (>= 0) takes l = lambda_c alone and a
// posterior of 1 for it (likKnownComponentSum), and adds lambda_c to that component's
// log likelihood alone.
inline bool addRowMixture(int32_t K, ThreadWorkspace* ws, double nu, LikRunSums* sums, LikRunRow* last,
                          double* inverseSigma, double w = 1.0, int32_t known = -1)
{
    LikMixtureSum mixture;
    if (known >= 0) likKnownComponentSum(known, K, ws->logJoint, ws->relWeight, &mixture);
    else if (!likSumComponents(ws->logJoint, ws->relWeight, K, &mixture)) return false;
    const double weighted = mixture.logLik * nu * w;
    if (!std::isfinite(weighted)) return false;
    sums->objective += weighted;
    addComponentLogLiks(K, known, ws->logDensity, ws->logJoint, sums->componentLogLik);
    last->top = mixture.top;
    last->sigma = mixture.sigma;
    last->logLik = mixture.logLik;
    last->weighted = weighted;
    *inverseSigma = 1.0 / mixture.sigma;
    return true;
}

// addRowMixture of a row of the plan, known to come from a component or not.
inline bool addRowMixture(const LikRunPlan& plan, const uint8_t* row, ThreadWorkspace* ws, double nu, LikRunSums* sums,
                          LikRunRow* last, double* inverseSigma)
{
    return addRowMixture(plan.K, ws, nu, sums, last, inverseSigma, 1.0, likRunKnownComponent(plan, row));
}

// A row kernel: one stored row into sums and last, false (nothing added) when the row is
// not ordinary; a group kernel: four rows into the lanes, false (nothing added) when one
// of them is not ordinary or a value is not finite.
struct LaneSums;
using RowKernel = bool (*)(const LikRunPlan&, ThreadWorkspace*, const uint8_t*, LikRunSums*, LikRunRow*);
using GroupKernel = bool (*)(const LikRunPlan&, const uint8_t*, int64_t, LaneSums*);

#if defined(VARNIX_FULL_VARIANT)
namespace hn = hwy::HWY_NAMESPACE;
using Tag = hn::Full256<double>;
using Lanes = hn::Vec<Tag>;
constexpr int64_t kLanes = 4;

// A run's sums in the lanes of the groups it took.
struct LaneSums {
    Lanes objective;
    Lanes componentLogLik[LIK_RUN_COMPONENTS];
    Lanes gradient[LIK_RUN_SUMS];
    Lanes mixing[LIK_RUN_COMPONENTS];
};

inline void clearLanes(const LikRunPlan& plan, LaneSums* sums)
{
    const Tag d;
    sums->objective = hn::Zero(d);
    for (int32_t k = 0; k < plan.K; ++k) sums->componentLogLik[k] = sums->mixing[k] = hn::Zero(d);
    for (int32_t i = 0; i < plan.sums; ++i) sums->gradient[i] = hn::Zero(d);
}

// The lanes' total, added in lane order.
inline double laneTotal(Lanes v)
{
    HWY_ALIGN double lane[kLanes];
    hn::Store(v, Tag(), lane);
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

inline void addLanes(const LikRunPlan& plan, const LaneSums& lanes, LikRunSums* sums)
{
    sums->objective += laneTotal(lanes.objective);
    for (int32_t k = 0; k < plan.K; ++k) {
        sums->componentLogLik[k] += laneTotal(lanes.componentLogLik[k]);
        sums->mixing[k] += laneTotal(lanes.mixing[k]);
    }
    for (int32_t i = 0; i < plan.sums; ++i) sums->gradient[i] += laneTotal(lanes.gradient[i]);
}

// The value at offset of each of the four rows, put together in registers (a vector
// load of four separate stores would wait for them to reach memory).
inline Lanes gather(const uint8_t* rows, int64_t width, int64_t offset)
{
    const uint8_t* at = rows + offset;
    Lanes v;
    v.raw = _mm256_set_pd(valueAt(at + 3 * width, 0), valueAt(at + 2 * width, 0), valueAt(at + width, 0),
                          valueAt(at, 0));
    return v;
}

inline bool allFinite(Lanes v)
{
    return hn::AllTrue(Tag(), hn::IsFinite(v));
}

// E(t) for t <= LIK_EXP_OVERFLOW: 0 below the underflow bound. The vector exponential
// sees no argument below that bound: far below it (a component's log density 1e80 under
// the top one's) its range reduction raises the overflow flag, which a worker would take
// for a fault.
inline Lanes guardedExp(Lanes t)
{
    const Tag d;
    const Lanes bound = hn::Set(d, LIK_EXP_UNDERFLOW);
    return hn::IfThenElseZero(hn::Ge(t, bound), hn::Exp(d, hn::Max(t, bound)));
}

// The logistic 1 / (1 + e^-eta) of four rows, formed on the side where the exponential
// cannot overflow.
inline Lanes laneLogistic(Lanes eta)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0);
    const Lanes e = guardedExp(hn::Neg(hn::Abs(eta)));
    return hn::IfThenElse(hn::Gt(eta, hn::Zero(d)), hn::Div(one, hn::Add(one, e)), hn::Div(e, hn::Add(one, e)));
}

// The largest argument of the vector exponential (Highway documents its range up to
// 706); a larger exponent sends its group a row at a time.
constexpr double LANE_EXP_LARGEST = 706.0;

// Whether every lane of t lies at or below LANE_EXP_LARGEST.
inline bool insideExpRange(Lanes t)
{
    return hn::AllTrue(Tag(), hn::Le(t, hn::Set(Tag(), LANE_EXP_LARGEST)));
}

// Whether every lane of v lies in [low, high].
inline bool allWithin(Lanes v, double low, double high)
{
    const Tag d;
    return hn::AllTrue(d, hn::And(hn::Ge(v, hn::Set(d, low)), hn::Le(v, hn::Set(d, high))));
}

// A value of each of four rows worked out a row at a time: f(lane i) into lane i.
template <class F>
Lanes byRow(F&& f)
{
    HWY_ALIGN double values[kLanes];
    for (int64_t i = 0; i < kLanes; ++i) values[i] = f(i);
    return hn::Load(Tag(), values);
}

// The vector logarithm takes arguments up to LANE_LOG_LARGEST as they are. It scales
// every lane by 2^54 in case one is subnormal, which overflows above 2^970 and raises the
// flag a worker takes for a fault; lanes above the bound take log(x 2^-512) + 512 log 2
// instead. A group without such a lane costs one comparison more.
constexpr double LANE_LOG_LARGEST = 0x1p960;
constexpr double LANE_LOG_DOWNSCALE = 0x1p-512;
constexpr double LANE_LOG_DOWNSCALE_LOG = 512.0 * std::numbers::ln2;

inline Lanes laneLog(Lanes x)
{
    const Tag d;
    const Lanes largest = hn::Set(d, LANE_LOG_LARGEST);
    if (hn::AllTrue(d, hn::Le(x, largest))) return hn::Log(d, x);
    const auto huge = hn::Gt(x, largest);
    const Lanes scaled = hn::IfThenElse(huge, hn::Mul(x, hn::Set(d, LANE_LOG_DOWNSCALE)), x);
    return hn::Add(hn::Log(d, scaled), hn::IfThenElseZero(huge, hn::Set(d, LANE_LOG_DOWNSCALE_LOG)));
}

// lg(x) for finite x: log x above epsilon, else the tangent continuation (likClampedLog).
inline Lanes clampedLog(const LikRunPlan& plan, Lanes x)
{
    const Tag d;
    const Lanes epsilon = hn::Set(d, plan.epsilon);
    // The continuation of x at or below epsilon only: for a large x, (x - epsilon) /
    // epsilon would overflow in a lane whose value is the logarithm's.
    const Lanes continued =
        hn::Add(hn::Set(d, plan.logEpsilon), hn::Div(hn::Sub(hn::Min(x, epsilon), epsilon), epsilon));
    // The logarithm sees 1 in the lanes that continue it, never 0 or a negative number.
    const auto above = hn::Gt(x, epsilon);
    return hn::IfThenElse(above, laneLog(hn::IfThenElse(above, x, hn::Set(d, 1.0))), continued);
}

// Whether one of four rows is invalid for a component's model: the marks looked at
// component by component, none for rows that carry no marks.
inline bool groupInvalid(const LikRunPlan& plan, const uint8_t* rows, int64_t width)
{
    for (int32_t k = 0; k < plan.K; ++k) {
        const int64_t at = plan.c[k].validAt;
        if (at < 0 || plan.c[k].pointMass) continue;  // a point mass reads its own marks
        for (int64_t i = 0; i < kLanes; ++i)
            if (rows[i * width + at] == 0) return true;
    }
    return false;
}

// The response, frequency and weight of four rows (1 where the rows have none): false
// when a row is invalid for a component's model, a value is not finite or a weight not
// positive.
inline bool gatherRowValues(const LikRunPlan& plan, const uint8_t* rows, int64_t width, Lanes* y, Lanes* nu, Lanes* w)
{
    const Tag d;
    if (groupInvalid(plan, rows, width)) return false;
    const Lanes one = hn::Set(d, 1.0);
    *y = gather(rows, width, plan.yAt);
    *nu = plan.frequencyAt >= 0 ? gather(rows, width, plan.frequencyAt) : one;
    *w = plan.weightAt >= 0 ? gather(rows, width, plan.weightAt) : one;
    return allFinite(*y) && allFinite(*nu) && allFinite(*w) && hn::AllTrue(d, hn::Gt(*w, hn::Zero(d)));
}

// The trials of four rows (1 where the rows have none): false when one is not finite.
inline bool gatherTrials(const LikRunPlan& plan, const uint8_t* rows, int64_t width, Lanes* n)
{
    *n = plan.trialsAt >= 0 ? gather(rows, width, plan.trialsAt) : hn::Set(Tag(), 1.0);
    return allFinite(*n);
}

// The log-sum-exp of K finite lambda_k, as likSumComponents forms it: the largest
// lambda (the first of equal ones), r_k and s = the sum of the others' r_k. A single
// component is its own top, with r_0 = 1 and s = 0, and needs no exponential.
inline void laneMixture(int32_t K, const Lanes* lambda, Lanes* top, Lanes* s, Lanes* r)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0);
    if (K == 1) {
        *top = lambda[0];
        *s = hn::Zero(d);
        r[0] = one;
        return;
    }
    if (K == 2) {
        // One exponential: that of the smaller lambda against the larger.
        const auto firstOnTop = hn::Ge(lambda[0], lambda[1]);
        *top = hn::IfThenElse(firstOnTop, lambda[0], lambda[1]);
        *s = guardedExp(hn::Sub(hn::IfThenElse(firstOnTop, lambda[1], lambda[0]), *top));
        r[0] = hn::IfThenElse(firstOnTop, one, *s);
        r[1] = hn::IfThenElse(firstOnTop, *s, one);
        return;
    }
    // Every lambda is finite, so the first comparison takes component 0.
    *top = hn::Set(d, -HUGE_VAL);
    Lanes topIndex = hn::Zero(d);
    for (int32_t k = 0; k < K; ++k) {
        const auto above = hn::Gt(lambda[k], *top);
        *top = hn::IfThenElse(above, lambda[k], *top);
        topIndex = hn::IfThenElse(above, hn::Set(d, k), topIndex);
    }
    *s = hn::Zero(d);
    for (int32_t k = 0; k < K; ++k) {
        const auto isTop = hn::Eq(topIndex, hn::Set(d, k));
        r[k] = hn::IfThenElse(isTop, one, guardedExp(hn::Sub(lambda[k], *top)));
        *s = hn::Add(*s, hn::IfThenZeroElse(isTop, r[k]));
    }
}

// The components four rows are known to come from (likRunKnownComponent of each row, -1
// where the mixture decides) into *known; null where the plan's rows leave every row to
// the mixture.
inline const Lanes* knownLanes(const LikRunPlan& plan, const uint8_t* rows, int64_t width, Lanes* known)
{
    if (plan.componentAt < 0) return nullptr;
    const Tag d;
    const Lanes bound = gather(rows, width, plan.componentAt);
    // A missing bound fails every comparison; truncated only where it is in range.
    const auto inRange = hn::And(hn::Ge(bound, hn::Zero(d)), hn::Lt(bound, hn::Set(d, double{ENG_NO_COMPONENT_BOUND})));
    const Lanes whole = hn::Trunc(hn::IfThenElseZero(inRange, bound));
    *known = hn::IfThenElse(hn::And(inRange, hn::Lt(whole, hn::Set(d, plan.K))), whole, hn::Set(d, -1.0));
    return known;
}

// The mixture sum of four rows from their log densities and finite lambda_k: adds
// their weighted log likelihoods and log densities to sums, and gives r_k and 1 / sigma;
// false, having added nothing, when a weighted log likelihood is not finite. Where known
// (knownLanes) names a row's component, that row takes l = lambda_c, r_k = [k = c] and
// sigma = 1 and adds lambda_c to component c's log likelihood alone, a select per lane.
inline bool addLaneMixture(int32_t K, const Lanes* logDensity, const Lanes* lambda, Lanes nu, LaneSums* sums, Lanes* r,
                           Lanes* inverseSigma, const Lanes* known = nullptr)
{
    const Tag d;
    Lanes top, s;
    laneMixture(K, lambda, &top, &s, r);
    // A single component's l is its lambda (log1p(0) = 0) and its sigma 1.
    const bool single = K == 1;
    const Lanes one = hn::Set(d, 1.0);
    Lanes logLik = single ? top : hn::Add(hn::Log1p(d, s), top);
    *inverseSigma = single ? one : hn::Div(one, hn::Add(s, one));
    if (!known) {
        const Lanes weighted = hn::Mul(logLik, nu);
        if (!allFinite(weighted)) return false;
        sums->objective = hn::Add(sums->objective, weighted);
        for (int32_t k = 0; k < K; ++k) sums->componentLogLik[k] = hn::Add(sums->componentLogLik[k], logDensity[k]);
        return true;
    }
    const auto isKnown = hn::Ge(*known, hn::Zero(d));
    Lanes knownLambda = hn::Zero(d);
    for (int32_t k = 0; k < K; ++k) knownLambda = hn::IfThenElse(hn::Eq(*known, hn::Set(d, k)), lambda[k], knownLambda);
    logLik = hn::IfThenElse(isKnown, knownLambda, logLik);
    const Lanes weighted = hn::Mul(logLik, nu);
    if (!allFinite(weighted)) return false;
    sums->objective = hn::Add(sums->objective, weighted);
    for (int32_t k = 0; k < K; ++k) {
        const auto isK = hn::Eq(*known, hn::Set(d, k));
        const Lanes added = hn::IfThenElse(isKnown, hn::IfThenElseZero(isK, lambda[k]), logDensity[k]);
        sums->componentLogLik[k] = hn::Add(sums->componentLogLik[k], added);
        r[k] = hn::IfThenElse(isKnown, hn::IfThenElseZero(isK, one), r[k]);
    }
    *inverseSigma = hn::IfThenElse(isKnown, one, *inverseSigma);
    return true;
}

// A point mass's log density and lambda_k of four rows (of width bytes from rows:
// pointMassRow's forms, a compare and a select): false when a row lies on the point mass
// under a continuous response family (the rows then go one at a time, and such a row
// ends the run).
inline bool pointMassLanes(const LikRunPlan& plan, const LikRunComponent& c, const uint8_t* rows, int64_t width, Lanes y,
                           Lanes* logDensity, Lanes* lambda)
{
    const Tag d;
    auto on = hn::Lt(hn::Abs(hn::Sub(y, hn::Set(d, c.constant))), hn::Set(d, plan.epsilon));
    if (plan.continuousResponse && !hn::AllFalse(d, on)) return false;
    if (c.validAt >= 0) {
        HWY_ALIGN double marks[kLanes];
        for (int64_t i = 0; i < kLanes; ++i) marks[i] = rows[i * width + c.validAt] != 0 ? 1.0 : 0.0;
        on = hn::And(on, hn::Ne(hn::Load(d, marks), hn::Zero(d)));
    }
    *logDensity = hn::IfThenZeroElse(on, hn::Set(d, plan.logZero));
    *lambda = hn::Add(hn::Set(d, c.logPrior), *logDensity);
    return true;
}

// A component's mean terms of four rows: g[mean_k] -= a d1 x, x its gathered design.
inline void addLaneMeanGradient(const LikRunComponent& c, const Lanes* x, Lanes a, Lanes d1, LaneSums* sums)
{
    const Lanes mean = hn::Neg(hn::Mul(a, d1));
    Lanes* g = sums->gradient + c.sumAt;
    for (int32_t i = 0; i < c.meanParams; ++i) g[i] = hn::Add(g[i], hn::Mul(x[i], mean));
}

// The mixing terms of four rows (addMixingGradient's forms).
inline void addLaneMixingGradient(const LikRunPlan& plan, const Lanes* r, Lanes inverseSigma, Lanes nu, LaneSums* sums)
{
    const Tag d;
    if (plan.twoComponentMixing) {
        const Lanes D = hn::Sub(hn::Mul(hn::Mul(r[0], inverseSigma), hn::Set(d, plan.c[0].inversePrior)),
                                hn::Mul(hn::Mul(r[1], inverseSigma), hn::Set(d, plan.c[1].inversePrior)));
        sums->mixing[0] = hn::Add(sums->mixing[0], hn::Mul(hn::Mul(nu, D), hn::Set(d, plan.jacobian)));
        return;
    }
    for (int32_t j = 0; j < plan.K - 1; ++j) {
        const Lanes post = hn::Sub(hn::Mul(r[j], inverseSigma), hn::Set(d, plan.c[j].prior));
        sums->mixing[j] = hn::Add(sums->mixing[j], hn::Mul(nu, post));
    }
}

// Design value i of four rows whose design values lie at xAt after leadingOnes leading
// ones: 1 in every lane for a leading one.
inline Lanes gatherDesign(const uint8_t* rows, int64_t width, int64_t xAt, int32_t leadingOnes, int32_t i)
{
    if (i < leadingOnes) return hn::Set(Tag(), 1.0);
    return gather(rows, width, xAt + 8 * int64_t{i - leadingOnes});
}

// Whether two components read the same design values (components of one model).
inline bool sameDesign(const LikRunComponent& a, const LikRunComponent& b)
{
    return a.xAt == b.xAt && a.meanParams == b.meanParams && a.leadingOnes == b.leadingOnes;
}

// Gathers the design values of every component (every category block of a category
// plan) of four rows into x (at each one's sumAt); components of one model share its
// design values, gathered once.
inline void gatherDesigns(const LikRunPlan& plan, const uint8_t* rows, int64_t width, Lanes* x)
{
    const LikRunComponent* designs = likRunDesigns(plan);
    for (int32_t k = 0; k < likRunDesignCount(plan); ++k) {
        const LikRunComponent& c = designs[k];
        Lanes* xk = x + c.sumAt;
        const LikRunComponent* before = k > 0 ? &designs[k - 1] : nullptr;
        const bool shared = before && sameDesign(*before, c);
        for (int32_t i = 0; i < c.meanParams; ++i)
            xk[i] = shared ? x[before->sumAt + i] : gatherDesign(rows, width, c.xAt, c.leadingOnes, i);
    }
}

// x . beta of four rows in the pairs of the scalar dot.
inline Lanes laneDot(const LikRunComponent& c, const Lanes* xk)
{
    const Tag d;
    Lanes eta = hn::Zero(d);
    int32_t i = 0;
    for (; i + 2 <= c.meanParams; i += 2)
        eta = hn::Add(eta, hn::Add(hn::Mul(xk[i], hn::Set(d, c.beta[i])), hn::Mul(xk[i + 1], hn::Set(d, c.beta[i + 1]))));
    if (i < c.meanParams) eta = hn::Add(eta, hn::Mul(xk[i], hn::Set(d, c.beta[i])));
    return eta;
}

// A component's predictor of four rows (of width bytes from rows): laneDot, then the
// rows' offsets of its model added (rowDot's sum). A missing offset leaves its lane
// missing, which sends the group a row at a time.
inline Lanes laneDot(const LikRunComponent& c, const Lanes* xk, const uint8_t* rows, int64_t width)
{
    const Lanes eta = laneDot(c, xk);
    return c.offsetAt >= 0 ? hn::Add(eta, gather(rows, width, c.offsetAt)) : eta;
}

// A normal component's values of four rows at eta on the identity link, as the normal
// kernel forms them with v = phi / w: the residual e = y - eta, the precision 1 / v and
// the log density -(e^2 / v + log 2 pi + lg v) / 2. At weight 1 (every row, when the
// rows carry none) the pass's 1 / phi and lg(phi). False, values unset, when a variance
// is not finite or below the optimizer's tolerance.
struct LaneNormal {
    Lanes e, precision, logDensity;
};
inline bool laneNormal(const LikRunPlan& plan, const LikRunComponent& c, Lanes y, Lanes w, Lanes eta, bool weighted,
                       LaneNormal* v)
{
    const Tag d;
    v->e = hn::Sub(y, eta);
    v->precision = hn::Set(d, c.precision);
    Lanes lgVariance = hn::Set(d, c.lgPhi);
    if (weighted) {
        const Lanes variance = hn::Div(hn::Set(d, c.phi), w);
        if (!allFinite(variance) || !hn::AllTrue(d, hn::Le(hn::Set(d, plan.optimizerTolerance), variance))) return false;
        const auto unit = hn::Eq(w, hn::Set(d, 1.0));
        v->precision = hn::IfThenElse(unit, v->precision, hn::Div(hn::Set(d, 1.0), variance));
        lgVariance = hn::IfThenElse(unit, lgVariance, clampedLog(plan, variance));
    }
    const Lanes quadratic = hn::Mul(hn::Mul(v->e, v->e), v->precision);
    v->logDensity = hn::Mul(hn::Set(d, -0.5), hn::Add(hn::Add(quadratic, hn::Set(d, LIK_LOG_2PI)), lgVariance));
    return true;
}

// What four rows of normal components leave for terms beyond the gradient's: the rows'
// values, every component's design values (at its sumAt), residual and precision, the
// relative weights r_k and 1 / sigma.
struct LaneNormalRows {
    Lanes y, nu, w;
    Lanes x[LIK_RUN_SUMS];
    Lanes e[LIK_RUN_COMPONENTS], precision[LIK_RUN_COMPONENTS];
    Lanes r[LIK_RUN_COMPONENTS], inverseSigma;
};

// Four rows of normal regressions on the identity link into the lanes (laneNormal's
// values, with weights when weighted): their objective, log densities and, in a
// gradient pass, gradient terms, g[mean_k] -= nu post_k (e / v) x and g[phi_k] -=
// nu post_k (e^2 / v - 1) / (2 phi_k), and the mixing terms. False, having added
// nothing, when a row is not ordinary or a value is not finite. Rows whose mixing
// probabilities have covariates give their lg(pi_k) in logPrior, and their caller adds
// the mixing terms.
inline bool addLaneNormalRows(const LikRunPlan& plan, const uint8_t* rows, int64_t width, bool weighted, LaneSums* sums,
                              LaneNormalRows* v, const Lanes* logPrior = nullptr)
{
    const Tag d;
    const int32_t K = plan.K;
    if (!gatherRowValues(plan, rows, width, &v->y, &v->nu, &v->w)) return false;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, v->x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, v->x + c.sumAt, rows, width);
        LaneNormal normal;
        if (!allFinite(eta) || !laneNormal(plan, c, v->y, v->w, eta, weighted, &normal)) return false;
        v->e[k] = normal.e;
        v->precision[k] = normal.precision;
        logDensity[k] = normal.logDensity;
        lambda[k] = hn::Add(logPrior ? logPrior[k] : hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
    }
    Lanes known;
    if (!addLaneMixture(K, logDensity, lambda, v->nu, sums, v->r, &v->inverseSigma, knownLanes(plan, rows, width, &known)))
        return false;
    if (!plan.gradient) return true;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes a = hn::Mul(v->nu, hn::Mul(v->r[k], v->inverseSigma));
        addLaneMeanGradient(c, v->x + c.sumAt, a, hn::Mul(v->e[k], v->precision[k]), sums);
        const Lanes dPhi = hn::Mul(hn::Sub(hn::Mul(hn::Mul(v->e[k], v->e[k]), v->precision[k]), hn::Set(d, 1.0)),
                                   hn::Set(d, 0.5 * c.precision));
        Lanes& scale = sums->gradient[c.sumAt + c.meanParams];
        scale = hn::Sub(scale, hn::Mul(a, dPhi));
    }
    if (!logPrior) addLaneMixingGradient(plan, v->r, v->inverseSigma, v->nu, sums);
    return true;
}

#endif

// A file's group kernel where the build has one (the full build), else none: its
// entry points hand takeRows or takeHessianRows RUN_GROUP_KERNEL(group).
#if defined(VARNIX_FULL_VARIANT)
#define RUN_GROUP_KERNEL(group) (group)
#else
#define RUN_GROUP_KERNEL(group) nullptr
#endif

#if defined(VARNIX_FULL_VARIANT)
// The rows of a block from the first on, for as long as they are ordinary: groups of
// four through group(first row) where it takes them, else the group's rows one at a time
// through row(row), up to the first row that is not ordinary. Gives the number of rows
// taken; lastInLanes tells whether the last of them went in a group.
template <class Row, class Group>
int64_t takeGroups(const uint8_t* rows, int64_t count, int64_t width, Row&& row, Group&& group, bool* lastInLanes)
{
    int64_t taken = 0;
    *lastInLanes = false;
    while (taken < count) {
        if (count - taken >= kLanes && group(rows + taken * width)) {
            taken += kLanes;
            *lastInLanes = true;
            continue;
        }
        const int64_t end = count - taken < kLanes ? count : taken + kLanes;
        while (taken < end && row(rows + taken * width)) {
            ++taken;
            *lastInLanes = false;
        }
        if (taken < end) break;
    }
    return taken;
}
#endif

// The rows of a block from the first on, for as long as they are ordinary: in the full
// build groups of four in the lanes where group (when not null) takes them, else their
// rows one at a time through row, up to the first row that is not ordinary. The last
// row's values, which the lanes do not keep, come from that row once more.
inline int64_t takeRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                        LikRunSums* sums, LikRunRow* last, RowKernel row, GroupKernel group)
{
#if defined(VARNIX_FULL_VARIANT)
    if (group) {
        LaneSums lanes;
        clearLanes(plan, &lanes);
        bool lastInLanes;
        const int64_t taken = takeGroups(
            rows, count, width, [&](const uint8_t* at) { return row(plan, ws, at, sums, last); },
            [&](const uint8_t* at) { return group(plan, at, width, &lanes); }, &lastInLanes);
        addLanes(plan, lanes, sums);
        if (lastInLanes) {
            LikRunSums unused;
            likClearRunSums(plan, &unused);
            row(plan, ws, rows + (taken - 1) * width, &unused, last);
        }
        return taken;
    }
#endif
    int64_t taken = 0;
    while (taken < count && row(plan, ws, rows + taken * width, sums, last)) ++taken;
    return taken;
}

// The rows of a block from the first on, for as long as they are ordinary, each adding a
// term to *sum (the Pearson pass's): in the full build groups of four in the lanes where
// group(plan, first row, width, lanes) takes them, else their rows one at a time through
// row(plan, row, sum), up to the first row that is not ordinary. The lanes' total is
// added last. A file hands RUN_GROUP_KERNEL(group).
template <class Plan, class RowTerm, class GroupTerm>
int64_t takeTermRows(const Plan& plan, const uint8_t* rows, int64_t count, int64_t width, double* sum, RowTerm row,
                     [[maybe_unused]] GroupTerm group)
{
    double rowSum = *sum;
#if defined(VARNIX_FULL_VARIANT)
    Lanes lanes = hn::Zero(Tag());
    bool lastInLanes;
    const int64_t taken = takeGroups(
        rows, count, width, [&](const uint8_t* at) { return row(plan, at, &rowSum); },
        [&](const uint8_t* at) { return group(plan, at, width, &lanes); }, &lastInLanes);
    *sum = rowSum + laneTotal(lanes);
    return taken;
#else
    int64_t taken = 0;
    while (taken < count && row(plan, rows + taken * width, &rowSum)) ++taken;
    *sum = rowSum;
    return taken;
#endif
}

// A value with v in every place: one double, or in the full build four lanes.
inline double constant(double, double v)
{
    return v;
}
#if defined(VARNIX_FULL_VARIANT)
inline Lanes constant(Lanes, double v)
{
    return hn::Set(Tag(), v);
}
#endif

// The mixing of a row (V double) or of four rows (V the lanes) whose probabilities have
// covariates (LikRunMixing::byRow), for their Hessian terms: the probability model's
// design values z, the probabilities pi_k, and for two components dpi_0/deta (J),
// d2pi_0/deta2 (h2) and whether the rows take the two-component form (both pi_k
// positive; four rows in the lanes all do or none does).
template <class V>
struct HessianMixing {
    const V* z;
    V pi[LIK_RUN_COMPONENTS];
    V J, h2;
    bool twoByLink;
};

// What a row (V double) or four rows (V the lanes) give their Hessian terms: frequency,
// every component's design values (at its sumAt), posterior post_k and the derivatives
// of its log density: by its predictor (d1, d2), and with a scale by the scale (dPhi),
// by both (dMuPhi) and by the scale twice (dPhiPhi); the row's own mixing where its
// probabilities have covariates, else none (the plan's constant mixing).
template <class V>
struct HessianTerms {
    V nu;
    const V* x;
    V post[LIK_RUN_COMPONENTS];
    V d1[LIK_RUN_COMPONENTS], d2[LIK_RUN_COMPONENTS];
    V dPhi[LIK_RUN_COMPONENTS], dMuPhi[LIK_RUN_COMPONENTS], dPhiPhi[LIK_RUN_COMPONENTS];
    const HessianMixing<V>* mixing = nullptr;
};

// Adds nu E u_a u_b of each element of the Hessian plan to sums, in the plan's order
// (the elements of row_runs_hessian.cpp).
template <class V>
void addHessianTerms(const LikRunPlan& plan, const LikHessianRunPlan& h, const HessianTerms<V>& t, V* sums)
{
    const V zero = constant(V(), 0.0), one = constant(V(), 1.0);
    // Each parameter's design factor u and score g.
    V u[LIK_RUN_HESSIAN_PARAMETERS], g[LIK_RUN_HESSIAN_PARAMETERS];
    const HessianMixing<V>* m = t.mixing;
    for (int32_t a = 0; a < h.parameters; ++a) {
        const LikRunParameter& p = h.parameter[a];
        const bool mean = p.kind == LIK_PARAMETER_MEAN, scale = p.kind == LIK_PARAMETER_SCALE;
        u[a] = mean ? t.x[p.at] : p.rowFactor && m ? m->z[p.at] : constant(V(), scale ? 1.0 : p.factor);
        g[a] = mean ? t.d1[p.component] : scale ? t.dPhi[p.component] : zero;
    }
    // The mixing: the row's own where its probabilities have covariates, else the pass's.
    V pi[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < plan.K; ++k) pi[k] = m ? m->pi[k] : constant(V(), plan.c[k].prior);
    const V h2 = m ? m->h2 : constant(V(), h.h2), J = m ? m->J : constant(V(), h.J);
    // The two-component form's logit terms.
    const bool twoByLink = m ? m->twoByLink : plan.twoComponentMixing;
    V D = zero, link = zero;
    if (twoByLink) {
        D = t.post[0] / pi[0] - t.post[1] / pi[1];
        const V inversePriorSum = m ? one / pi[0] + one / pi[1] : constant(V(), h.inversePriorSum);
        link = t.post[0] * t.post[1] * inversePriorSum * J;
    }
    for (int32_t i = 0; i < h.pairs; ++i) {
        const LikRunPair& pair = h.pair[i];
        const int32_t a = pair.a, b = pair.b;
        const int32_t c = h.parameter[a].component, d = h.parameter[b].component;
        V E;
        switch (pair.kind) {
        case LIK_PAIR_MEANS: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + t.d2[c]); break;
        case LIK_PAIR_MEAN_SCALE: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + t.dMuPhi[c]); break;
        case LIK_PAIR_SCALES: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + t.dPhiPhi[c]); break;
        case LIK_PAIR_COMPONENTS: E = (zero - t.post[c] * g[a]) * t.post[d] * g[b]; break;
        case LIK_PAIR_LOGIT_COMPONENT:
            if (twoByLink) E = d == 0 ? link * g[b] : zero - link * g[b];
            else E = t.post[d] * g[b] * (constant(V(), pair.delta) - t.post[c]);
            break;
        default:
            if (twoByLink) E = h2 * D - J * J * D * D;
            else if (m) E = t.post[c] * (constant(V(), pair.delta) - t.post[d]) - pi[c] * (constant(V(), pair.delta) - pi[d]);
            else E = t.post[c] * (constant(V(), pair.delta) - t.post[d]) - constant(V(), pair.prior);
            break;
        }
        sums[i] = sums[i] + t.nu * E * u[a] * u[b];
    }
}

// Adds the Hessian terms of a row (V double) or of four rows (V the lanes) to sums (the
// elements of the plan h): from their frequency nu, design values x, relative weights
// r_k and 1 / sigma, and each component's derivatives by its predictor (d1, d2) and, for
// a family with a scale (dPhi not null), by the scale (dPhi), by both (dMuPhi) and by the
// scale twice (dPhiPhi).
template <class V>
void addRowHessianTerms(const LikRunPlan& plan, const LikHessianRunPlan& h, V nu, const V* x, const V* r,
                        V inverseSigma, const V* d1, const V* d2, std::type_identity_t<const V*> dPhi,
                        std::type_identity_t<const V*> dMuPhi, std::type_identity_t<const V*> dPhiPhi, V* sums,
                        std::type_identity_t<const HessianMixing<V>*> mixing = nullptr)
{
    HessianTerms<V> t;
    t.nu = nu;
    t.x = x;
    t.mixing = mixing;
    for (int32_t k = 0; k < plan.K; ++k) {
        t.post[k] = r[k] * inverseSigma;
        t.d1[k] = d1[k];
        t.d2[k] = d2[k];
        if (!dPhi) continue;
        t.dPhi[k] = dPhi[k];
        t.dMuPhi[k] = dMuPhi[k];
        t.dPhiPhi[k] = dPhiPhi[k];
    }
    addHessianTerms(plan, h, t, sums);
}

// Adds to sums the Hessian terms of a stored row a row kernel has just taken, from what
// it left in last and the workspace; with scaled, the scale's derivatives as well, and
// the row's own mixing where its probabilities have covariates.
inline void addTakenRowHessianTerms(const LikRunPlan& plan, const LikHessianRunPlan& h, const ThreadWorkspace* ws,
                                    const uint8_t* row, const LikRunRow& last, bool scaled, double* sums,
                                    const HessianMixing<double>* mixing = nullptr)
{
    double x[LIK_RUN_SUMS];
    rowDesigns(plan, row, x);
    addRowHessianTerms(plan, h, rowFrequency(plan, row), x, ws->relWeight, 1.0 / last.sigma, last.d1, last.d2,
                       scaled ? last.dPhi : nullptr, scaled ? last.dMuPhi : nullptr, scaled ? last.dPhiPhi : nullptr,
                       sums, mixing);
}

// The Hessian row kernel of a row kernel of a family with a scale per component: the
// row through row, then its Hessian terms (addTakenRowHessianTerms) into hessian.
template <RowKernel row>
bool scaledHessianRowOf(const LikRunPlan& plan, const LikHessianRunPlan& h, ThreadWorkspace* ws, const uint8_t* at,
                        LikRunSums* sums, double* hessian, LikRunRow* last)
{
    if (!row(plan, ws, at, sums, last)) return false;
    addTakenRowHessianTerms(plan, h, ws, at, *last, true, hessian);
    return true;
}

// A Hessian run's row kernel: one stored row into sums, the Hessian's sums and last,
// false (nothing added) when the row is not ordinary; its group kernel: four rows into
// the lanes, false (nothing added) when one of them is not ordinary or a value is not
// finite.
struct HessianLaneSums;
using HessianRowKernel = bool (*)(const LikRunPlan&, const LikHessianRunPlan&, ThreadWorkspace*, const uint8_t*,
                                  LikRunSums*, double*, LikRunRow*);
using HessianGroupKernel = bool (*)(const LikRunPlan&, const LikHessianRunPlan&, const uint8_t*, int64_t,
                                    HessianLaneSums*);

#if defined(VARNIX_FULL_VARIANT)
// A Hessian run's sums in the lanes of the groups it took.
struct HessianLaneSums {
    LaneSums run;
    Lanes element[LIK_RUN_HESSIAN_ELEMENTS];
};
#endif

#if defined(VARNIX_FULL_VARIANT)
// What four rows of a family with a scale per component leave for their gradient and
// Hessian terms: frequency, design values, each component's derivatives through the
// link (by its predictor, its scale and both), r_k and 1 / sigma.
struct ScaledLaneRows {
    Lanes nu;
    Lanes x[LIK_RUN_SUMS];
    Lanes d1[LIK_RUN_COMPONENTS], d2[LIK_RUN_COMPONENTS];
    Lanes dPhi[LIK_RUN_COMPONENTS], dMuPhi[LIK_RUN_COMPONENTS], dPhiPhi[LIK_RUN_COMPONENTS];
    Lanes r[LIK_RUN_COMPONENTS], inverseSigma;
};

// Component k's derivatives of four rows through its link into v, from its mean's
// dmu/deta (slope) and d2mu/deta2 (curve) and the density's derivatives by the mean and
// the scale, as likStoreDerivatives forms them: d1 = slope dMu and dPhi, and in a
// Hessian pass d2 = curve dMu + slope^2 dMuMu, dPhiPhi and slope dMuPhi. False when one
// is not finite: a component whose posterior is 0 in a row adds none of its terms there,
// which the lanes, multiplying every term by its posterior, can only keep for finite
// ones, so such a group goes a row at a time.
inline bool setScaledLaneDerivatives(const LikRunPlan& plan, int32_t k, Lanes slope, Lanes curve, Lanes dMu, Lanes dPhi,
                                     Lanes dMuMu, Lanes dPhiPhi, Lanes dMuPhi, ScaledLaneRows* v)
{
    v->d1[k] = hn::Mul(slope, dMu);
    v->dPhi[k] = dPhi;
    if (!allFinite(v->d1[k]) || !allFinite(v->dPhi[k])) return false;
    if (!plan.hessian) return true;
    v->d2[k] = hn::Add(hn::Mul(curve, dMu), hn::Mul(hn::Mul(slope, slope), dMuMu));
    v->dPhiPhi[k] = dPhiPhi;
    v->dMuPhi[k] = hn::Mul(slope, dMuPhi);
    return allFinite(v->d2[k]) && allFinite(v->dPhiPhi[k]) && allFinite(v->dMuPhi[k]);
}

// The mixture sum of four rows of a family with a scale from their log densities and
// finite lambda_k (addLaneMixture, r_k and 1 / sigma into v, each of rows of width bytes
// known to come from a component or not) and in a gradient pass their
// gradient terms from v's d1 and dPhi: g[mean_k] -= a d1 x and g[phi_k] -= a dPhi with
// a = nu r_k / sigma, then the mixing terms. False, having added nothing, when a
// weighted log likelihood is not finite.
inline bool addScaledLaneRows(const LikRunPlan& plan, const uint8_t* rows, int64_t width, const Lanes* logDensity,
                              const Lanes* lambda, LaneSums* sums, ScaledLaneRows* v)
{
    Lanes known;
    if (!addLaneMixture(plan.K, logDensity, lambda, v->nu, sums, v->r, &v->inverseSigma,
                        knownLanes(plan, rows, width, &known)))
        return false;
    if (!plan.gradient) return true;
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (c.pointMass) continue;
        const Lanes a = hn::Mul(v->nu, hn::Mul(v->r[k], v->inverseSigma));
        addLaneMeanGradient(c, v->x + c.sumAt, a, v->d1[k], sums);
        Lanes& scale = sums->gradient[c.sumAt + c.meanParams];
        scale = hn::Sub(scale, hn::Mul(a, v->dPhi[k]));
    }
    addLaneMixingGradient(plan, v->r, v->inverseSigma, v->nu, sums);
    return true;
}

// The group kernels of a family with a scale whose four rows go into the lanes through
// lanes(plan, rows, width, sums, values): for a pass, and for a Hessian pass, which adds
// the rows' Hessian terms from their values as well.
using ScaledLaneKernel = bool (*)(const LikRunPlan&, const uint8_t*, int64_t, LaneSums*, ScaledLaneRows*);
template <ScaledLaneKernel lanes>
bool scaledLaneGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    ScaledLaneRows values;
    return lanes(plan, rows, width, sums, &values);
}
template <ScaledLaneKernel lanes>
bool scaledLaneHessianGroup(const LikRunPlan& plan, const LikHessianRunPlan& h, const uint8_t* rows, int64_t width,
                            HessianLaneSums* sums)
{
    ScaledLaneRows v;
    if (!lanes(plan, rows, width, &sums->run, &v)) return false;
    addRowHessianTerms(plan, h, v.nu, v.x, v.r, v.inverseSigma, v.d1, v.d2, v.dPhi, v.dMuPhi, v.dPhiPhi, sums->element);
    return true;
}
#endif

// takeRows for a Hessian run: its rows into sums, hessian and last (a null group kernel
// takes them one at a time in the full build too).
inline int64_t takeHessianRows(const LikRunPlan& plan, const LikHessianRunPlan& h, ThreadWorkspace* ws,
                               const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                               LikHessianRunSums* hessian, LikRunRow* last, HessianRowKernel row,
                               HessianGroupKernel group)
{
#if defined(VARNIX_FULL_VARIANT)
    HessianLaneSums lanes;
    clearLanes(plan, &lanes.run);
    for (int32_t i = 0; i < h.pairs; ++i) lanes.element[i] = hn::Zero(Tag());
    bool lastInLanes;
    const int64_t taken = takeGroups(
        rows, count, width, [&](const uint8_t* at) { return row(plan, h, ws, at, sums, hessian->element, last); },
        [&](const uint8_t* at) { return group && group(plan, h, at, width, &lanes); }, &lastInLanes);
    addLanes(plan, lanes.run, sums);
    for (int32_t i = 0; i < h.pairs; ++i) hessian->element[i] += laneTotal(lanes.element[i]);
    if (lastInLanes) {
        LikRunSums unused;
        LikHessianRunSums unusedHessian;
        likClearRunSums(plan, &unused);
        std::fill_n(unusedHessian.element, h.pairs, 0.0);
        row(plan, h, ws, rows + (taken - 1) * width, &unused, unusedHessian.element, last);
    }
    return taken;
#else
    int64_t taken = 0;
    while (taken < count && row(plan, h, ws, rows + taken * width, sums, hessian->element, last)) ++taken;
    return taken;
#endif
}

}  // namespace runs

VARNIX_VARIANT_END
