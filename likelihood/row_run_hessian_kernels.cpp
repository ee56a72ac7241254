// The two builds of the kernel of a Hessian run (likelihood/row_runs.h): a mixture of
// normal regressions on the identity link, whose rows add their objective, log
// densities and gradient terms as in the normal kernel, and their Hessian terms, the
// elements of row_runs_hessian.cpp, with the block's second derivatives
//   d2 l_k / dmu^2 = -1 / v,   d2 l_k / dmu dphi = -(e / v) / phi,
//   d2 l_k / dphi^2 = 1 / (2 phi^2) - e^2 w / phi^3      (v = phi / w, e = y - mu).
//
// The generic build takes one row at a time. The full build takes four rows at once in
// the lanes of a vector, with the vector exponential, logarithm and log1p of the
// Highway library, and forms the Hessian terms with the same source as a row's (a
// template on the value, one double or four lanes). A group goes into the lanes when
// every value is finite, every weight positive and every variance finite and above the
// optimizer's tolerance; otherwise its rows are taken one at a time, and a row that is
// not ordinary ends the run there.
#include <cmath>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// A value of the kind of the first argument with v in every place.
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

// What a row (V double) or four rows (V the lanes) give their Hessian terms: frequency,
// weight, every component's design values (at its sumAt), residual, precision 1 / v and
// posterior post_k.
template <class V>
struct RowTerms {
    V nu, w;
    const V* x;
    V e[LIK_RUN_COMPONENTS], precision[LIK_RUN_COMPONENTS], post[LIK_RUN_COMPONENTS];
};

// Adds nu E u_a u_b of each element of the plan to sums, in the plan's order.
template <class V>
void addHessianTerms(const LikRunPlan& plan, const LikHessianRunPlan& h, const RowTerms<V>& t, V* sums)
{
    const V zero = constant(V(), 0.0), one = constant(V(), 1.0);
    // Each component's scores and second derivatives: two means, mean and scale, the
    // scale twice.
    V d1[LIK_RUN_COMPONENTS], dPhi[LIK_RUN_COMPONENTS];
    V means[LIK_RUN_COMPONENTS], meanScale[LIK_RUN_COMPONENTS], scales[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < plan.K; ++k) {
        const double inversePhi = plan.c[k].precision;
        const V iP = constant(V(), inversePhi), iP2 = constant(V(), inversePhi * inversePhi);
        const V iP3 = constant(V(), inversePhi * inversePhi * inversePhi);
        const V e = t.e[k], precision = t.precision[k];
        d1[k] = e * precision;
        dPhi[k] = (e * e * precision - one) * constant(V(), 0.5 * inversePhi);
        means[k] = zero - precision;
        meanScale[k] = zero - e * precision * iP;
        scales[k] = constant(V(), 0.5) * iP2 - e * e * t.w * iP3;
    }
    // Each parameter's design factor u and score g.
    V u[LIK_RUN_HESSIAN_PARAMETERS], g[LIK_RUN_HESSIAN_PARAMETERS];
    for (int32_t a = 0; a < h.parameters; ++a) {
        const LikRunParameter& p = h.parameter[a];
        const bool mean = p.kind == LIK_PARAMETER_MEAN, scale = p.kind == LIK_PARAMETER_SCALE;
        u[a] = mean ? t.x[p.at] : constant(V(), scale ? 1.0 : p.factor);
        g[a] = mean ? d1[p.component] : scale ? dPhi[p.component] : zero;
    }
    // The two-component form's logit terms.
    const bool twoByLink = plan.twoComponentMixing;
    V D = zero, link = zero;
    if (twoByLink) {
        D = t.post[0] / constant(V(), plan.c[0].prior) - t.post[1] / constant(V(), plan.c[1].prior);
        link = t.post[0] * t.post[1] * constant(V(), h.inversePriorSum) * constant(V(), h.J);
    }
    const V h2 = constant(V(), h.h2), J = constant(V(), h.J);
    for (int32_t i = 0; i < h.pairs; ++i) {
        const LikRunPair& pair = h.pair[i];
        const int32_t a = pair.a, b = pair.b;
        const int32_t c = h.parameter[a].component, d = h.parameter[b].component;
        V E;
        switch (pair.kind) {
        case LIK_PAIR_MEANS: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + means[c]); break;
        case LIK_PAIR_MEAN_SCALE: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + meanScale[c]); break;
        case LIK_PAIR_SCALES: E = t.post[c] * ((one - t.post[c]) * g[a] * g[b] + scales[c]); break;
        case LIK_PAIR_COMPONENTS: E = (zero - t.post[c] * g[a]) * t.post[d] * g[b]; break;
        case LIK_PAIR_LOGIT_COMPONENT:
            if (twoByLink) E = d == 0 ? link * g[b] : zero - link * g[b];
            else E = t.post[d] * g[b] * (constant(V(), pair.delta) - t.post[c]);
            break;
        default:
            if (twoByLink) E = h2 * D - J * J * D * D;
            else E = t.post[c] * (constant(V(), pair.delta) - t.post[d]) - constant(V(), pair.prior);
            break;
        }
        sums[i] = sums[i] + t.nu * E * u[a] * u[b];
    }
}

// One stored row into sums, hessian and last: false, with nothing added, when it is not
// ordinary.
bool hessianRow(const LikRunPlan& plan, const LikHessianRunPlan& h, ThreadWorkspace* ws, const uint8_t* row,
                LikRunSums* sums, double* hessian, LikRunRow* last)
{
    const int32_t K = plan.K;
    const double y = valueAt(row, plan.yAt);
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y)) return false;

    RowTerms<double> t;
    double x[LIK_RUN_SUMS];
    t.nu = nu;
    t.w = w;
    t.x = x;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (row[c.validAt] == 0) return false;
        const double* design = designOf(row, c);
        const double eta = dot(design, c.beta, c.meanParams);
        if (!std::isfinite(eta)) return false;
        // The variance phi / w; at weight 1 the pass's phi, 1 / phi and lg(phi).
        const bool unit = w == 1.0;
        const double variance = unit ? c.phi : c.phi / w;
        if (plan.optimizerTolerance > variance) return false;
        const double precision = unit ? c.precision : 1.0 / variance;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        const double e = y - eta;
        const double logDensity = -0.5 * (e * e * precision + LIK_LOG_2PI + lgVariance);
        if (engIsMissing(logDensity)) return false;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = c.logPrior + logDensity;
        for (int32_t i = 0; i < c.meanParams; ++i) x[c.sumAt + i] = design[i];
        t.e[k] = e;
        t.precision[k] = precision;
        last->eta[k] = eta;
        last->d1[k] = e * precision;
        last->dPhi[k] = (e * e * precision - 1.0) * (0.5 * c.precision);
        last->d2[k] = -precision;
        last->dMuPhi[k] = -e * precision * c.precision;
        last->dPhiPhi[k] = -e * e * w * (c.precision * c.precision * c.precision) + 0.5 * (c.precision * c.precision);
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, nu, sums, last, &inverseSigma)) return false;

    const double* r = ws->relWeight;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        t.post[k] = r[k] * inverseSigma;
        const double a = nu * t.post[k];
        if (a == 0.0) continue;
        addMeanGradient(c, row, a, last->d1[k], sums);
        sums->gradient[c.sumAt + c.meanParams] -= a * last->dPhi[k];
    }
    addMixingGradient(plan, r, inverseSigma, nu, sums);
    addHessianTerms(plan, h, t, hessian);
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// A Hessian run's sums in the lanes of the groups it took.
struct HessianLanes {
    LaneSums run;
    Lanes element[LIK_RUN_HESSIAN_ELEMENTS];
};

// Four rows in the lanes: false, having added nothing, when a row is not ordinary or a
// value is not finite.
bool hessianGroup(const LikRunPlan& plan, const LikHessianRunPlan& h, const uint8_t* rows, int64_t width,
                  HessianLanes* lanes)
{
    // Rows without weights check their variances once, for the run (unitRowsFit).
    const bool weighted = plan.weightAt >= 0 || !plan.unitRowsFit;
    LaneNormalRows v;
    if (!addLaneNormalRows(plan, rows, width, weighted, &lanes->run, &v)) return false;
    RowTerms<Lanes> t;
    t.nu = v.nu;
    t.w = v.w;
    t.x = v.x;
    for (int32_t k = 0; k < plan.K; ++k) {
        t.e[k] = v.e[k];
        t.precision[k] = v.precision[k];
        t.post[k] = hn::Mul(v.r[k], v.inverseSigma);
    }
    addHessianTerms(plan, h, t, lanes->element);
    return true;
}
#endif

}  // namespace

int64_t likHessianRunRows(const LikRunPlan& plan, const LikHessianRunPlan& hessianPlan, ThreadWorkspace* ws,
                          const uint8_t* rows, int64_t count, int64_t width, LikRunSums* sums,
                          LikHessianRunSums* hessian, LikRunRow* last)
{
    int64_t taken = 0;
#if defined(VARNIX_FULL_VARIANT)
    HessianLanes lanes;
    clearLanes(plan, &lanes.run);
    for (int32_t i = 0; i < hessianPlan.pairs; ++i) lanes.element[i] = hn::Zero(Tag());
    bool lastInLanes = false;
    while (taken < count) {
        if (count - taken >= kLanes && hessianGroup(plan, hessianPlan, rows + taken * width, width, &lanes)) {
            taken += kLanes;
            lastInLanes = true;
            continue;
        }
        // The group a row at a time, up to the first row that is not ordinary.
        const int64_t end = count - taken < kLanes ? count : taken + kLanes;
        while (taken < end && hessianRow(plan, hessianPlan, ws, rows + taken * width, sums, hessian->element, last)) {
            ++taken;
            lastInLanes = false;
        }
        if (taken < end) break;
    }
    addLanes(plan, lanes.run, sums);
    for (int32_t i = 0; i < hessianPlan.pairs; ++i) hessian->element[i] += laneTotal(lanes.element[i]);
    // The last row's values, which the lanes do not keep, from that row once more.
    if (lastInLanes) {
        LikRunSums unused;
        LikHessianRunSums unusedHessian;
        hessianRow(plan, hessianPlan, ws, rows + (taken - 1) * width, &unused, unusedHessian.element, last);
    }
#else
    while (taken < count && hessianRow(plan, hessianPlan, ws, rows + taken * width, sums, hessian->element, last))
        ++taken;
#endif
    return taken;
}

VARNIX_VARIANT_END
