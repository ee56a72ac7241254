// The two builds of the kernel of a run of count rows (likelihood/row_runs.h): mixtures
// of Poisson regressions on the log link, of binomial and of binary regressions on the
// logit link.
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
#include <cmath>
#include <cstring>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"
#include "numeric/gamma.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The row's constant c of the family.
double rowConstant(const LikRunPlan& plan, double y, double n)
{
    if (!plan.withConstant) return 0.0;
    switch (plan.family) {
    case LIK_RUN_POISSON: return numLogGamma(y + 1.0);
    case LIK_RUN_BINOMIAL: return numLogGamma(n + 1.0) - numLogGamma(y + 1.0) - numLogGamma(n - y + 1.0);
    default: return 0.0;
    }
}

// A component's values of a row: its mean and log density, d l_k / deta and d2 l_k / deta2.
struct CountValue {
    double mean = 0.0, logDensity = 0.0, d1 = 0.0, d2 = 0.0;
};

// The component's values at eta: false when the mean is missing.
bool countValue(const LikRunPlan& plan, double eta, double y, double n, double w, double constant, CountValue* v)
{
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
    const double y = valueAt(row, plan.yAt);
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    const double n = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y) || engIsMissing(n)) return false;
    const double constant = rowConstant(plan, y, n);

    double d1[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        CountValue v;
        if (!countValue(plan, eta, y, n, w, constant, &v) || engIsMissing(v.logDensity)) return false;
        last->eta[k] = eta;
        last->mean[k] = v.mean;
        last->d1[k] = d1[k] = v.d1;
        last->d2[k] = v.d2;
        ws->logDensity[k] = v.logDensity;
        ws->logJoint[k] = c.logPrior + v.logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, nu, sums, last, &inverseSigma)) return false;
    if (plan.gradient) addRowGradient(plan, ws, row, nu, inverseSigma, d1, nullptr, sums);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// The largest argument of the vector exponential (Highway documents its range up to
// 706); a Poisson predictor above it sends its group a row at a time.
constexpr double LANE_EXP_LARGEST = 706.0;

// The row constants of four rows, worked out a row at a time.
Lanes laneConstants(const LikRunPlan& plan, Lanes y, Lanes n)
{
    const Tag d;
    if (!plan.withConstant || plan.family == LIK_RUN_BINARY) return hn::Zero(d);
    HWY_ALIGN double ys[kLanes], ns[kLanes], constants[kLanes];
    hn::Store(y, d, ys);
    hn::Store(n, d, ns);
    for (int64_t i = 0; i < kLanes; ++i) constants[i] = rowConstant(plan, ys[i], ns[i]);
    return hn::Load(d, constants);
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
    const Lanes n = plan.trialsAt >= 0 ? gather(rows, width, plan.trialsAt) : one;
    if (!allFinite(n)) return false;
    const Lanes constant = laneConstants(plan, y, n);
    const auto event = hn::Ne(y, hn::Zero(d));

    Lanes* x = v->x;
    Lanes* d1 = v->d1;
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS];
    gatherDesigns(plan, rows, width, x);
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes eta = laneDot(c, x + c.sumAt);
        if (!allFinite(eta)) return false;
        if (plan.family == LIK_RUN_POISSON) {
            if (!hn::AllTrue(d, hn::Le(eta, hn::Set(d, LANE_EXP_LARGEST)))) return false;
            const Lanes mu = guardedExp(eta);
            logDensity[k] = hn::Mul(w, hn::Sub(hn::Sub(hn::Mul(y, clampedLog(plan, mu)), mu), constant));
            d1[k] = hn::Mul(w, hn::Sub(y, mu));
            v->d2[k] = hn::Neg(hn::Mul(w, mu));
        } else {
            // The logistic on the side where the exponential cannot overflow.
            const Lanes e = guardedExp(hn::Neg(hn::Abs(eta)));
            const Lanes mu = hn::IfThenElse(hn::Gt(eta, hn::Zero(d)), hn::Div(one, hn::Add(one, e)), hn::Div(e, hn::Add(one, e)));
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
    if (!addLaneMixture(K, logDensity, lambda, nu, sums, r, &inverseSigma)) return false;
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
    double x[LIK_RUN_SUMS];
    rowDesigns(plan, row, x);
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    addRowHessianTerms(plan, h, nu, x, ws->relWeight, 1.0 / last->sigma, last->d1, last->d2, nullptr, nullptr,
                       nullptr, hessian);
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
#if defined(VARNIX_FULL_VARIANT)
    return takeRows(plan, ws, rows, count, width, sums, last, countRow, countGroup);
#else
    return takeRows(plan, ws, rows, count, width, sums, last, countRow, nullptr);
#endif
}

int64_t likCountHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                               const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                               LikHessianRunSums* hessian, LikRunRow* last)
{
#if defined(VARNIX_FULL_VARIANT)
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last, countHessianRow,
                           countHessianGroup);
#else
    return takeHessianRows(plan, hessianPlan, ws, rows, count, width, sums, hessian, last, countHessianRow, nullptr);
#endif
}

VARNIX_VARIANT_END
