// The two builds of the kernel of a run of count rows (likelihood/row_runs.h): mixtures
// of Poisson regressions on the log link, of binomial and of binary regressions on the
// logit link, and of these and of geometric and exponential regressions through another
// link (see the end of this comment).
//
// Per row and component k, with eta = x.beta_k, w the weight, n the trials (1 without a
// trials column) and c the row's constant (log y! for the Poisson, the log binomial
// coefficient for the binomial, when the pass carries it):
//   Poisson:  mu = E(eta),            log f_k = w (y lg(mu) - mu - c),              d1 = w (y - mu)
//   binomial: mu = 1 / (1 + e^-eta),  log f_k = w (y lg(mu) + (n - y) lg(1 - mu) + c), d1 = w (y - n mu)
//   binary:   as the binomial with n = 1, y the event (y != 0) and no constant
// (the forms of the density cases, lg the clamped logarithm), lambda_k = lg(pi_k) +
// log f_k, the log-sum-exp l of likSumComponents, and with post_k = r_k / sigma and nu
// the frequency g[mean_k] -= nu post_k d1 x, and the mixing terms. A row of a Hessian
// pass adds its Hessian terms as well (runs::addHessianTerms), with d2 l_k / deta2 =
// -w mu for the Poisson and -n w mu (1 - mu) for the binomial (n = 1: binary).
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential, logarithm and log1p of the Highway
// library in place of numExp, numLog and numLog1p; the row constants are worked out a
// row at a time with numLogGamma. A group goes into the lanes when every value is finite,
// every weight positive and every Poisson predictor inside the range of the vector
// exponential; otherwise its rows are taken one at a time, and a row that is not
// ordinary ends the run there.
//
// Through a link (likelihood/row_run_link_lanes.h: mu, x = dmu/deta, x2 = d2mu/deta2), a
// row's log density and its derivatives by mu, L_mu and L_mumu, are those of the
// family's density case, and d1 = x L_mu, d2 = x2 L_mu + x^2 L_mumu (x2 = 0 outside
// a Hessian pass, as the general path takes it). A row takes the case itself; four rows
// in the lanes take its formulas:
//   Poisson:     w (y lg(mu) - mu - c),        L_mu = w (y / mu - 1),  L_mumu = -w y / mu^2
//   binomial:    w (y lg(mu) + (n - y) lg(1 - mu) + c),
//                L_mu = w (y / mu - (n - y) / (1 - mu)),  L_mumu = -w (y / mu^2 + (n - y) / (1 - mu)^2)
//   binary:      w lg(mu) or w lg(1 - mu),     L_mu = w / mu or -w / (1 - mu),
//                L_mumu = -w / mu^2 or -w / (1 - mu)^2
//   geometric:   y lg(mu / w) - (y + w) log1p(mu / w) + c,  c = log Gamma(y + w) -
//                log Gamma(y + 1) - log Gamma(w) with the constants,
//                L_mu = y / mu - (y + w) / (w + mu),  L_mumu = -y / mu^2 + (y + w) / (w + mu)^2
//   exponential: -lg(mu) - y / mu at weight 1, else w lg(w y / mu) - w y / mu - lg(y) -
//                log Gamma(w),  L_mu = w (y / mu - 1) / mu,  L_mumu = w / mu^2 - 2 w y / mu^3
//   zero-truncated Poisson: w (y lg(mu) - lg(e^mu - 1) - c),  with kept = 1 - e^-mu,
//                L_mu = w (y / mu - 1 / kept),  L_mumu = w (e^-mu / kept^2 - y / mu^2)
// with the row terms c (and log Gamma(w)) worked out a row at a time; e^mu - 1 and
// 1 - e^-mu come from the vector expm1, and a mean beyond the vector exponential's range
// sends its group a row at a time.
//
// The uniform (likPlanUniformRun) has no predictor: each component's log density is the
// plan's constant unitTerm in every row it takes, its derivatives 0, its mean left to
// the block as the general path leaves it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/models.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_link_lanes.h"
#include "likelihood/row_runs.h"
#include "likelihood/variants.h"
#include "numeric/gamma.h"
#include "numeric/normal.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The row's constant c of the family; for the exponential at a weight other than 1,
// log Gamma(w), which its log density has whatever the constants.
double rowConstant(const LikRunPlan& plan, double y, double n, double w)
{
    if (plan.family == LIK_RUN_EXPONENTIAL) return w != 1.0 ? numLogGamma(w) : 0.0;
    if (!plan.withConstant) return 0.0;
    switch (plan.family) {
    case LIK_RUN_POISSON:
    case LIK_RUN_TRUNCATED_POISSON: return numLogGamma(y + 1.0);
    case LIK_RUN_BINOMIAL: return numLogGamma(n + 1.0) - numLogGamma(y + 1.0) - numLogGamma(n - y + 1.0);
    case LIK_RUN_GEOMETRIC: return numLogGamma(y + w) - numLogGamma(y + 1.0) - numLogGamma(w);
    default: return 0.0;
    }
}

// A component's values of a row: its mean and log density, d l_k / deta and d2 l_k / deta2.
struct CountValue {
    double mean = 0.0, logDensity = 0.0, d1 = 0.0, d2 = 0.0;
};

// The component's values at eta through the plan's link, from the blocks' density case
// as the general path forms them: false when the row is not ordinary for a run (a link
// value at the edge of its formula, a case out of the support or failing, a derivative
// that is not finite).
bool linkCountValue(const LikRunPlan& plan, double eta, double y, double n, double w, double constant, CountValue* v)
{
    LinkValue link;
    if (!linkValue(plan, eta, &link)) return false;
    DensityArgs a = caseArgs(plan, nullptr, y, n, w, link.mu);
    // The Poisson's log y!, worked out once for the row's components.
    a.logFactorial = constant;
    a.logFactorialKnown = plan.withConstant && plan.family == LIK_RUN_POISSON;
    DensityValue value;
    if (plan.densityCase(a, &value) != 0 || value.outOfSupport) return false;
    v->mean = link.mu;
    v->logDensity = value.logDensity;
    v->d1 = link.x * value.dMu;
    // As the general path forms it, whatever the pass; only a Hessian pass reads it.
    v->d2 = link.x2 * value.dMu + link.x * link.x * value.dMuMu;
    return std::isfinite(v->d1) && (!plan.hessian || std::isfinite(v->d2));
}

// Component c's values at eta: false when the mean is missing.
bool countValue(const LikRunPlan& plan, const LikRunComponent& c, double eta, double y, double n, double w,
                double constant, CountValue* v)
{
    if (plan.family == LIK_RUN_UNIFORM) {
        *v = CountValue{0.0, c.unitTerm, 0.0, 0.0};
        return true;
    }
    if (plan.throughLink) return linkCountValue(plan, eta, y, n, w, constant, v);
    const double epsilon = plan.epsilon;
    if (plan.family == LIK_RUN_POISSON) {
        const double mu = likGuardedExp(eta);
        if (engIsMissing(mu)) return false;
        v->mean = mu;
        v->logDensity = w * (y * likClampedLog(mu, epsilon) - mu - constant);
        v->d1 = w * (y - mu);
        v->d2 = -w * mu;
        return true;
    }
    const double mu = likLogistic(eta);
    if (engIsMissing(mu)) return false;
    v->mean = mu;
    if (plan.family == LIK_RUN_BINOMIAL) {
        v->logDensity = w * (y * likClampedLog(mu, epsilon) + (n - y) * likClampedLog(1.0 - mu, epsilon) + constant);
        v->d1 = w * (y - n * mu);
        v->d2 = -n * w * mu * (1.0 - mu);
        return true;
    }
    const bool event = y != 0.0;
    v->logDensity = w * (event ? likClampedLog(mu, epsilon) : likClampedLog(1.0 - mu, epsilon));
    v->d1 = w * ((event ? 1.0 : 0.0) - mu);
    v->d2 = -w * mu * (1.0 - mu);
    return true;
}

// One row, stored or packed (then without marks or leading ones), into sums and last:
// false, with nothing added, when it is not ordinary.
bool countRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values)) return false;
    const double y = values.y, w = values.w, nu = values.nu, n = values.n;
    // Through a link the density case works out its own row terms, but for the
    // Poisson's log y!, which it takes from here once for all the row's components.
    const bool caseTerms = plan.throughLink && plan.family != LIK_RUN_POISSON;
    const double constant = caseTerms ? 0.0 : rowConstant(plan, y, n, w);

    double d1[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        CountValue v;
        if (!countValue(plan, c, eta, y, n, w, constant, &v) || engIsMissing(v.logDensity)) return false;
        last->eta[k] = eta;
        last->mean[k] = v.mean;
        last->d1[k] = d1[k] = v.d1;
        last->d2[k] = v.d2;
        ws->logDensity[k] = v.logDensity;
        ws->logJoint[k] = c.logPrior + v.logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(plan, row, ws, nu, sums, last, &inverseSigma)) return false;
    if (plan.gradient) addRowGradient(plan, ws, row, nu, inverseSigma, d1, nullptr, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// The row constants of four rows, worked out a row at a time.
Lanes laneConstants(const LikRunPlan& plan, Lanes y, Lanes n, Lanes w)
{
    const Tag d;
    if (plan.family == LIK_RUN_BINARY) return hn::Zero(d);
    if (plan.family == LIK_RUN_EXPONENTIAL ? hn::AllTrue(d, hn::Eq(w, hn::Set(d, 1.0))) : !plan.withConstant)
        return hn::Zero(d);
    HWY_ALIGN double ys[kLanes], ns[kLanes], ws[kLanes], constants[kLanes];
    hn::Store(y, d, ys);
    hn::Store(n, d, ns);
    hn::Store(w, d, ws);
    for (int64_t i = 0; i < kLanes; ++i) constants[i] = rowConstant(plan, ys[i], ns[i], ws[i]);
    return hn::Load(d, constants);
}

// A component's log density of four rows through the link and its derivatives by the
// predictor (d2 only in a Hessian pass): false when a row is not ordinary or a value is
// not finite.
bool linkCountLanes(const LikRunPlan& plan, Lanes y, Lanes n, Lanes w, Lanes constant, Lanes eta, Lanes* logDensity,
                    Lanes* d1, Lanes* d2)
{
    const Tag d;
    const Lanes one = hn::Set(d, 1.0);
    LaneLink link;
    if (!laneLink(plan, eta, &link)) return false;
    const Lanes mu = link.mu;
    // mu^2 only where the second derivatives use it: a large mean of an identity or power
    // link would overflow it in a pass that needs no second derivative.
    const Lanes mu2 = plan.hessian ? hn::Mul(mu, mu) : one;
    Lanes dMu, dMuMu = hn::Zero(d);
    switch (plan.family) {
    case LIK_RUN_POISSON:
        *logDensity = hn::Mul(w, hn::Sub(hn::Sub(hn::Mul(y, clampedLog(plan, mu)), mu), constant));
        dMu = hn::Mul(w, hn::Sub(hn::Div(y, mu), one));
        if (plan.hessian) dMuMu = hn::Div(hn::Mul(hn::Neg(w), y), mu2);
        break;
    case LIK_RUN_BINOMIAL: {
        const Lanes complement = hn::Sub(one, mu), failures = hn::Sub(n, y);
        const Lanes sum = hn::Add(hn::Mul(y, clampedLog(plan, mu)), hn::Mul(failures, clampedLog(plan, complement)));
        *logDensity = hn::Mul(w, hn::Add(sum, constant));
        dMu = hn::Mul(w, hn::Sub(hn::Div(y, mu), hn::Div(failures, complement)));
        if (plan.hessian)
            dMuMu = hn::Neg(hn::Mul(w, hn::Add(hn::Div(y, mu2), hn::Div(failures, hn::Mul(complement, complement)))));
        break;
    }
    case LIK_RUN_BINARY: {
        const auto event = hn::Ne(y, hn::Zero(d));
        const Lanes complement = hn::Sub(one, mu);
        *logDensity = hn::Mul(w, clampedLog(plan, hn::IfThenElse(event, mu, complement)));
        dMu = hn::IfThenElse(event, hn::Div(w, mu), hn::Neg(hn::Div(w, complement)));
        if (plan.hessian)
            dMuMu = hn::Neg(hn::Div(w, hn::IfThenElse(event, mu2, hn::Mul(complement, complement))));
        break;
    }
    case LIK_RUN_GEOMETRIC: {
        const Lanes ratio = hn::Div(mu, w), total = hn::Add(y, w), wMu = hn::Add(w, mu);
        const Lanes logs = hn::Sub(hn::Mul(y, clampedLog(plan, ratio)), hn::Mul(total, hn::Log1p(d, ratio)));
        *logDensity = plan.withConstant ? hn::Add(logs, constant) : logs;
        dMu = hn::Sub(hn::Div(y, mu), hn::Div(total, wMu));
        if (plan.hessian) dMuMu = hn::Add(hn::Neg(hn::Div(y, mu2)), hn::Div(total, hn::Mul(wMu, wMu)));
        break;
    }
    case LIK_RUN_TRUNCATED_POISSON: {
        if (!insideExpRange(mu)) return false;
        const Lanes kept = hn::Neg(hn::Expm1(d, hn::Neg(mu)));
        const Lanes logs = hn::Sub(hn::Mul(y, clampedLog(plan, mu)), clampedLog(plan, hn::Expm1(d, mu)));
        *logDensity = hn::Mul(w, hn::Sub(logs, constant));
        dMu = hn::Mul(w, hn::Sub(hn::Div(y, mu), hn::Div(one, kept)));
        if (plan.hessian)
            dMuMu = hn::Mul(w, hn::Sub(hn::Div(guardedExp(hn::Neg(mu)), hn::Mul(kept, kept)), hn::Div(y, mu2)));
        break;
    }
    case LIK_RUN_EXPONENTIAL: {
        const Lanes ratio = hn::Div(y, mu);
        const Lanes unit = hn::Sub(hn::Neg(clampedLog(plan, mu)), ratio);
        const auto weighted = hn::Ne(w, one);
        if (hn::AllFalse(d, weighted)) {
            *logDensity = unit;
        } else {
            const Lanes wy = hn::Div(hn::Mul(w, y), mu);
            const Lanes logs = hn::Sub(hn::Sub(hn::Mul(w, clampedLog(plan, wy)), wy), clampedLog(plan, y));
            const Lanes shaped = hn::Sub(logs, constant);
            *logDensity = hn::IfThenElse(weighted, shaped, unit);
        }
        dMu = hn::Div(hn::Mul(w, hn::Sub(ratio, one)), mu);
        if (plan.hessian)
            dMuMu = hn::Sub(hn::Div(w, mu2), hn::Div(hn::Mul(hn::Mul(hn::Set(d, 2.0), w), y), hn::Mul(mu2, mu)));
        break;
    }
    default: return false;
    }
    *d1 = hn::Mul(link.x, dMu);
    *d2 = plan.hessian ? hn::Add(hn::Mul(link.x2, dMu), hn::Mul(hn::Mul(link.x, link.x), dMuMu)) : hn::Zero(d);
    return allFinite(*d1) && allFinite(*d2);
}

// What four rows leave for their Hessian terms: frequency, design values, each
// component's d l_k / deta and d2 l_k / deta2, r_k and 1 / sigma.
struct CountLanes {
    Lanes nu;
    Lanes x[LIK_RUN_SUMS];
    Lanes d1[LIK_RUN_COMPONENTS], d2[LIK_RUN_COMPONENTS];
    Lanes r[LIK_RUN_COMPONENTS], inverseSigma;
};

// Four rows in the lanes, their values in v: false, having added nothing, when a row is
// not ordinary or a value is not finite.
bool countLanes(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums, CountLanes* v)
{
    const Tag d;
    const int32_t K = plan.K;
    const Lanes one = hn::Set(d, 1.0);
    Lanes y, w;
    Lanes& nu = v->nu;
    if (!gatherRowValues(plan, rows, width, &y, &nu, &w)) return false;
    Lanes n;
    if (!gatherTrials(plan, rows, width, &n)) return false;
    const Lanes constant = laneConstants(plan, y, n, w);
    const auto event = hn::Ne(y, hn::Zero(d));

    Lanes* x = v->x;
    Lanes* d1 = v->d1;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, x + c.sumAt, rows, width);
        if (!allFinite(eta)) return false;
        if (plan.family == LIK_RUN_UNIFORM) {
            logDensity[k] = hn::Set(d, c.unitTerm);
            d1[k] = v->d2[k] = hn::Zero(d);
        } else if (plan.throughLink) {
            if (!linkCountLanes(plan, y, n, w, constant, eta, &logDensity[k], &d1[k], &v->d2[k])) return false;
        } else if (plan.family == LIK_RUN_POISSON) {
            if (!insideExpRange(eta)) return false;
            const Lanes mu = guardedExp(eta);
            logDensity[k] = hn::Mul(w, hn::Sub(hn::Sub(hn::Mul(y, clampedLog(plan, mu)), mu), constant));
            d1[k] = hn::Mul(w, hn::Sub(y, mu));
            v->d2[k] = hn::Neg(hn::Mul(w, mu));
        } else {
            const Lanes mu = laneLogistic(eta);
            const Lanes lgMu = clampedLog(plan, mu), lgComplement = clampedLog(plan, hn::Sub(one, mu));
            if (plan.family == LIK_RUN_BINOMIAL) {
                const Lanes sum = hn::Add(hn::Mul(y, lgMu), hn::Mul(hn::Sub(n, y), lgComplement));
                logDensity[k] = hn::Mul(w, hn::Add(sum, constant));
                d1[k] = hn::Mul(w, hn::Sub(y, hn::Mul(n, mu)));
                v->d2[k] = hn::Mul(hn::Mul(hn::Mul(hn::Neg(n), w), mu), hn::Sub(one, mu));
            } else {
                logDensity[k] = hn::Mul(w, hn::IfThenElse(event, lgMu, lgComplement));
                d1[k] = hn::Mul(w, hn::Sub(hn::IfThenElseZero(event, one), mu));
                v->d2[k] = hn::Mul(hn::Mul(hn::Neg(w), mu), hn::Sub(one, mu));
            }
        }
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
    }

    Lanes* r = v->r;
    Lanes& inverseSigma = v->inverseSigma;
    Lanes known;
    if (!addLaneMixture(K, logDensity, lambda, nu, sums, r, &inverseSigma, knownLanes(plan, rows, width, &known)))
        return false;
    if (!plan.gradient) return true;

    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        addLaneMeanGradient(c, x + c.sumAt, hn::Mul(nu, hn::Mul(r[k], inverseSigma)), d1[k], sums);
    }
    addLaneMixingGradient(plan, r, inverseSigma, nu, sums);
    return true;
}

bool countGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    CountLanes values;
    return countLanes(plan, rows, width, sums, &values);
}
#endif

// One row of a Hessian pass, stored or packed (then without marks or leading ones), into
// sums, hessian and last: false, with nothing added, when it is not ordinary.
bool countHessianRow(const LikRunPlan& plan, const LikHessianRunPlan& h, ThreadWorkspace* ws, const uint8_t* row,
                     LikRunSums* sums, double* hessian, LikRunRow* last)
{
    if (!countRow(plan, ws, row, sums, last)) return false;
    addTakenRowHessianTerms(plan, h, ws, row, *last, false, hessian);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
bool countHessianGroup(const LikRunPlan& plan, const LikHessianRunPlan& h, const uint8_t* rows, int64_t width,
                       HessianLaneSums* lanes)
{
    CountLanes v;
    if (!countLanes(plan, rows, width, &lanes->run, &v)) return false;
    addRowHessianTerms(plan, h, v.nu, v.x, v.r, v.inverseSigma, v.d1, v.d2, nullptr, nullptr, nullptr, lanes->element);
    return true;
}
#endif

}  // namespace

int64_t likCountRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                        LikRunSums* sums, LikRunRow* last)
{
    return takeRows(plan, ws, rows, count, width, sums, last, countRow, RUN_GROUP_KERNEL(countGroup));
}

int64_t likCountHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                               const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                               LikHessianRunSums* hessian, LikRunRow* last)
{
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last, countHessianRow,
                           RUN_GROUP_KERNEL(countHessianGroup));
}

// Phi of n values as the runs through the probit link take them: four at a time in the
// lanes of the full build (the last group filled up with zeros), one at a time in the
// generic build.
void likRunNormalCdfs(const double* x, int64_t n, double* phi)
{
#if defined(VARNIX_FULL_VARIANT)
    const Tag d;
    for (int64_t i = 0; i < n; i += kLanes) {
        HWY_ALIGN double group[kLanes] = {};
        const int64_t count = std::min<int64_t>(kLanes, n - i);
        std::memcpy(group, x + i, static_cast<size_t>(count) * sizeof(double));
        hn::Store(laneNormalCdf(hn::Load(d, group)), d, group);
        std::memcpy(phi + i, group, static_cast<size_t>(count) * sizeof(double));
    }
#else
    for (int64_t i = 0; i < n; ++i) phi[i] = numNormalCdf(x[i]);
#endif
}

VARNIX_VARIANT_END
