// The category codes in the row kernel (likelihood/block_kernel.h): the plan of a pass of
// mixtures of multinomial or Dirichlet-multinomial regressions, and the codes' category
// cases over a block's columns.
//
// Per row, with counts y_0 ... y_{m-1} (the last the trials less the others where the
// rows have trials) and total N, w the weight and c the multinomial coefficient
// lgamma(N + 1) - sum lgamma(y_j + 1) when the pass carries it; per component, from its
// predictors eta_0 ... eta_{m-2} (one design product per category block), the category
// probabilities as likCategoryProbabilities forms them: on the generalized logit the
// softmax against the last category
//   p_i = E(eta_i - M) / (E(-M) + sum_j E(eta_j - M)),  M = max(0, eta_j),
// on the cumulative logit the differences of successive logistics
//   p_i = L(eta_i) - L(eta_{i-1}),  L(eta_{-1}) = 0,
// and p_{m-1} = 1 - sum p_i; then, as likCategoryDensity and likCategoryGradient form
// them (lg the clamped logarithm, g_i the derivative of the unweighted log density by
// p_i, p_{m-1} taking up the rest):
//   multinomial:            log f = w (sum_j y_j lg(p_j) + c), from NUM_DEVIANCE_FORM_FROM
//                           counts in all each count's term of its expected count
//                           (likMultinomialTerm) and c as the counts carry it
//                           g_i = y_i lg'(p_i) - y_{m-1} lg'(p_{m-1})
//   Dirichlet-multinomial:  log f = w (lgamma(phi) - lgamma(phi + N)
//                                      + sum_j (lgamma(phi p_j + y_j) - lgamma(phi p_j)) + c)
//     with the scaled gaps T_j = phi p_j (psi(y_j + phi p_j) - psi(phi p_j))
//     (likScaledDigammaGap): g_i = T_i / p_i - T_{m-1} / p_{m-1},
//     d log f / d phi = w (psi(phi) - psi(phi + N) + sum_j T_j / phi);
// the derivative by eta_i through the link:
//   generalized logit:  w (y_i - N p_i) for the multinomial (its canonical form),
//                       w (T_i - p_i sum_j T_j) for the Dirichlet-multinomial
//   cumulative logit:   w (g_i - g_{i+1}) L'(eta_i), g_{m-1} = 0, L' = likLogisticSlope.
// A row is irregular (the general path takes it) where its log density is not finite, a
// Dirichlet-multinomial probability is at or below 0 or a digamma difference fails, or
// on the cumulative logit a slope is missing or a derivative not finite.
#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"

namespace {

// The category probabilities of a component over the first count rows into p[0 .. m-1]
// from its m - 1 predictors, by the plan's link; on the cumulative logit the exponentials
// E(-|eta_j|) into e[j] where e is not null; the scratch column `largest` its own.
void probabilities(const LikBlockPlan& plan, const double* const* eta, int32_t count, double (*p)[LIK_BLOCK_ROWS],
                   double* __restrict largest, double (*e)[LIK_BLOCK_ROWS] = nullptr)
{
    const int32_t n = plan.categories - 1;
    double* __restrict rest = p[n];
    if (plan.categoryLink == LINK_LOGIT) {
        // The softmax against the last category, around the largest predictor or 0.
        std::fill_n(largest, count, 0.0);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < count; ++i) largest[i] = std::max(largest[i], eta[j][i]);
        for (int32_t i = 0; i < count; ++i) rest[i] = -largest[i];
        likArrayGuardedExp(rest, rest, count);
        for (int32_t j = 0; j < n; ++j) {
            double* __restrict e = p[j];
            for (int32_t i = 0; i < count; ++i) e[i] = eta[j][i] - largest[i];
            likArrayGuardedExp(e, e, count);
            for (int32_t i = 0; i < count; ++i) rest[i] += e[i];
        }
        for (int32_t i = 0; i < count; ++i) rest[i] = 1.0 / rest[i];
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < count; ++i) p[j][i] *= rest[i];
    } else {
        // L(eta) = 1 / (1 + E(-eta)) above 0, E(eta) / (1 + E(eta)) below, as likLogistic.
        for (int32_t j = 0; j < n; ++j) {
            double* __restrict c = p[j];
            const double* __restrict x = eta[j];
            for (int32_t i = 0; i < count; ++i) c[i] = -std::fabs(x[i]);
            likArrayGuardedExp(c, c, count);
            if (e) std::copy_n(c, count, e[j]);
            for (int32_t i = 0; i < count; ++i) c[i] = (x[i] > 0.0 ? 1.0 : c[i]) / (1.0 + c[i]);
        }
        // Differences of successive logistics, from the last down.
        for (int32_t j = n - 1; j > 0; --j)
            for (int32_t i = 0; i < count; ++i) p[j][i] -= p[j - 1][i];
    }
    // 1 less the others' sum, as the densities form it.
    std::copy_n(p[0], count, rest);
    for (int32_t j = 1; j < n; ++j)
        for (int32_t i = 0; i < count; ++i) rest[i] += p[j][i];
    for (int32_t i = 0; i < count; ++i) rest[i] = 1.0 - rest[i];
}

// The multinomial coefficient of each of the first count rows into c (0 without the
// constant).
void coefficients(const LikBlockPlan& plan, const LikCategoryColumns& b, double* c)
{
    if (plan.withConstant) std::copy_n(b.constant, b.count, c);
    else std::fill_n(c, b.count, 0.0);
}

// The cumulative logit's chain rule of row i: d_j = w (g_j - g_{j+1}) L'(eta_j), g_{m-1} =
// 0, from g[0 .. m-2]: false when a slope is missing or a derivative not finite.
bool cumulativeChain(const LikBlockPlan& plan, const LikCategoryColumns& b, int32_t i, double w, const double* g)
{
    const int32_t n = plan.categories - 1;
    for (int32_t j = 0; j < n; ++j) {
        const double slope = likLogisticSlope(b.eta[j][i]);
        if (engIsMissing(slope)) return false;
        const double d = w * (g[j] - (j + 1 < n ? g[j + 1] : 0.0)) * slope;
        if (!std::isfinite(d)) return false;
        b.dEta[j][i] = d;
    }
    return true;
}

// The multinomial's derivatives on the cumulative logit over the first count rows, column
// by column: g_j = lg'-terms (likClampedLogTerm) of y_j and y_{m-1}, d_j = w (g_j -
// g_{j+1}) L'(eta_j), the logistic's slope L' = t / (1 + t)^2 (likLogisticSlope, t =
// e^-eta) taken as e / (1 + e)^2 from the probabilities' e = E(-|eta|), the same by the
// slope's symmetry and free of overflow. A row is marked where likLogisticSlope has no
// slope (eta below -LIK_EXP_OVERFLOW) or a derivative is not finite.
void multinomialCumulativeDerivatives(const LikBlockPlan& plan, const LikCategoryColumns& b,
                                      const double (*p)[LIK_BLOCK_ROWS], const double (*e)[LIK_BLOCK_ROWS])
{
    const int32_t n = plan.categories - 1, count = b.count;
    const double epsilon = plan.epsilon;
    // lg'(p) y = y / max(p, epsilon): 0 for y = 0 (p > 0 there) without a branch.
    const auto term = [epsilon](double y, double p) { return y / (p > epsilon ? p : epsilon); };
    double* __restrict last = b.scratch->column[1];
    double* __restrict next = b.scratch->column[2];
    for (int32_t i = 0; i < count; ++i) last[i] = term(b.y[n][i], p[n][i]);
    std::fill_n(next, count, 0.0);  // g_{m-1}
    // A derivative not finite or an eta below -LIK_EXP_OVERFLOW turns the sign bit of
    // `any` on (the bits of |d| above the exponent's), told apart row by row below.
    constexpr uint64_t exponent = 0x7FF0000000000000ull, magnitude = 0x7FFFFFFFFFFFFFFFull;
    uint64_t any = 0;
    // From the last predictor down, g_{j+1} kept from the step before.
    for (int32_t j = n - 1; j >= 0; --j) {
        const double* __restrict eta = b.eta[j];
        const double* __restrict y = b.y[j];
        const double* __restrict pj = p[j];
        const double* __restrict t = e[j];
        double* __restrict d = b.dEta[j];
        for (int32_t i = 0; i < count; ++i) {
            const double g = term(y[i], pj[i]) - last[i];
            const double s = 1.0 + t[i];
            d[i] = (g - next[i]) * (t[i] / (s * s));
            next[i] = g;
        }
        if (b.w)
            for (int32_t i = 0; i < count; ++i) d[i] *= b.w[i];
        // Checked once weighted: a weight above 1 may take a large derivative past the
        // largest double.
        for (int32_t i = 0; i < count; ++i) any |= (exponent - 1) - (std::bit_cast<uint64_t>(d[i]) & magnitude);
        double lowest = 0.0;
        for (int32_t i = 0; i < count; ++i) lowest = std::min(lowest, eta[i]);
        if (-lowest > LIK_EXP_OVERFLOW) any = ~uint64_t{0};
    }
    if (!(any >> 63)) return;
    for (int32_t i = 0; i < count; ++i)
        for (int32_t j = 0; j < n; ++j)
            b.irregular[i] |= !std::isfinite(b.dEta[j][i]) || -b.eta[j][i] > LIK_EXP_OVERFLOW;
}

// The probabilities of the first count rows for the caller that asks for them.
void keepProbabilities(const LikBlockPlan& plan, const LikCategoryColumns& b, double (*p)[LIK_BLOCK_ROWS])
{
    if (!b.probability) return;
    for (int32_t j = 0; j + 1 < plan.categories; ++j) std::copy_n(p[j], b.count, b.probability[j]);
}

// Marks the rows whose log density is not finite.
void markNotFinite(const LikCategoryColumns& b)
{
    for (int32_t i = 0; i < b.count; ++i) b.irregular[i] |= !std::isfinite(b.logDensity[i]);
}

void multinomialCase(const LikBlockPlan& plan, int32_t, LikCategoryColumns* columns)
{
    const LikCategoryColumns& b = *columns;
    const int32_t m = plan.categories, n = m - 1, count = b.count;
    double (*p)[LIK_BLOCK_ROWS] = b.scratch->p;
    double (*e)[LIK_BLOCK_ROWS] = b.scratch->e;
    probabilities(plan, b.eta, count, p, b.scratch->column[0], e);
    keepProbabilities(plan, b, p);
    double* __restrict l = b.logDensity;
    coefficients(plan, b, l);
    double* __restrict lg = b.scratch->column[0];
    const double* __restrict total = b.y[m];
    // Rows of NUM_DEVIANCE_FORM_FROM counts or more take each count's term of its expected
    // count (likMultinomialTerm), with the total's logarithm; the others the plain sum.
    double* __restrict logTotal = b.scratch->column[1];
    const bool large = likArrayAnyAtLeast(total, count, NUM_DEVIANCE_FORM_FROM);
    if (large)
        for (int32_t i = 0; i < count; ++i) logTotal[i] = total[i] >= NUM_DEVIANCE_FORM_FROM ? numLog(total[i]) : 0.0;
    for (int32_t j = 0; j < m; ++j) {
        likArrayClampedLog(p[j], lg, count, plan.epsilon);
        const double* __restrict y = b.y[j];
        const double* __restrict pj = p[j];
        if (large)
            for (int32_t i = 0; i < count; ++i)
                l[i] += likMultinomialTerm(y[i], total[i], logTotal[i], pj[i], lg[i], plan.epsilon);
        else
            for (int32_t i = 0; i < count; ++i) l[i] += y[i] * lg[i];
    }
    if (b.w)
        for (int32_t i = 0; i < count; ++i) l[i] *= b.w[i];
    markNotFinite(b);
    if (!b.dEta) return;
    std::fill_n(b.dPhi, count, 0.0);
    if (plan.categoryLink == LINK_LOGIT) {
        const double* __restrict total = b.y[m];
        for (int32_t j = 0; j < n; ++j) {
            double* __restrict d = b.dEta[j];
            const double* __restrict y = b.y[j];
            const double* __restrict pj = p[j];
            for (int32_t i = 0; i < count; ++i) d[i] = y[i] - total[i] * pj[i];
            if (b.w)
                for (int32_t i = 0; i < count; ++i) d[i] *= b.w[i];
        }
        return;
    }
    multinomialCumulativeDerivatives(plan, b, p, e);
}

void dirichletMultinomialCase(const LikBlockPlan& plan, int32_t k, LikCategoryColumns* columns)
{
    const LikCategoryColumns& b = *columns;
    const int32_t m = plan.categories, n = m - 1, count = b.count;
    const double phi = plan.c[k].phi;
    double (*p)[LIK_BLOCK_ROWS] = b.scratch->p;
    probabilities(plan, b.eta, count, p, b.scratch->column[0]);
    keepProbabilities(plan, b, p);
    coefficients(plan, b, b.logDensity);
    for (int32_t i = 0; i < count; ++i) {
        const double w = b.w ? b.w[i] : 1.0;
        double l = plan.lgammaPhi[k] - numLogGamma(phi + b.y[m][i]);
        bool inside = true;
        for (int32_t j = 0; j < m; ++j) {
            const double a = phi * p[j][i];
            inside = inside && p[j][i] > 0.0;
            l += numLogGamma(a + b.y[j][i]) - numLogGamma(a);
        }
        b.logDensity[i] = w * (l + b.logDensity[i]);
        if (!inside || !std::isfinite(b.logDensity[i])) {
            b.irregular[i] = 1;
            break;
        }
        if (!b.dEta) continue;
        double scaled[LIK_BLOCK_CATEGORIES];
        double scaledSum = 0.0;
        for (int32_t j = 0; j < m && inside; ++j) {
            inside = likScaledDigammaGap(b.y[j][i], phi * p[j][i], &scaled[j]);
            scaledSum += scaled[j];
        }
        double phiGap = 0.0;
        if (!inside || !likDigammaDifference(phi, phi + b.y[m][i], &phiGap)) {
            b.irregular[i] = 1;
            break;
        }
        b.dPhi[i] = w * (phiGap + scaledSum / phi);
        if (plan.categoryLink == LINK_LOGIT) {
            for (int32_t j = 0; j < n; ++j) b.dEta[j][i] = w * (scaled[j] - p[j][i] * scaledSum);
            continue;
        }
        double g[LIK_BLOCK_CATEGORIES];
        for (int32_t j = 0; j < n; ++j) g[j] = scaled[j] / p[j][i] - scaled[n] / p[n][i];
        if (!cumulativeChain(plan, b, i, w, g)) {
            b.irregular[i] = 1;
            break;
        }
    }
}

// The binomial cluster's components over the first count rows (K = 2, one predictor each,
// both the shared regression's): with mu = h(eta) by the link and pi the first mixing
// probability, component 0's success probability q = mu + (1 - mu) pi, component 1's
// q = (1 - mu) pi; log f = log C(n, y) + y lg(q) + (n - y) lg(1 - q), unweighted (the
// weight counts with the frequency); with a = y / q - (n - y) / (1 - q), the derivative
// by eta h'(eta) a dq/dmu (dq/dmu = 1 - pi, -pi) and by pi a (1 - mu), as
// likBinomialClusterDensity forms them. A row is marked where mu is missing or outside
// [0, 1], the log density is not finite, or h' is missing.
void binomialClusterCase(const LikBlockPlan& plan, int32_t k, LikCategoryColumns* columns)
{
    const LikCategoryColumns& b = *columns;
    const ModelRecord* model = plan.c[k].model;
    const double pi = plan.prior[0], e = plan.epsilon;
    const double dq = k == 0 ? 1.0 - pi : -pi;
    double* __restrict mu = b.scratch->column[0];
    likArrayInverseLink(model, b.eta[0], mu, b.count, e);
    for (int32_t i = 0; i < b.count; ++i) {
        const double y = b.y[0][i], n = b.n[i], m = mu[i];
        const double q = k == 0 ? m + (1.0 - m) * pi : (1.0 - m) * pi;
        if (engIsMissing(m) || likProbabilityOutside(m)) {
            b.irregular[i] = 1;
            break;
        }
        const double l = likLogFactorial(n) - likLogFactorial(y) - likLogFactorial(n - y) + y * numClampedLog(q, e) +
                         (n - y) * numClampedLog(1.0 - q, e);
        b.logDensity[i] = l;
        if (b.probability) b.probability[0][i] = m;
        if (b.location) b.location[i] = q;
        if (!std::isfinite(l)) {
            b.irregular[i] = 1;
            break;
        }
        if (!b.dEta) continue;
        const double x = likInverseLinkDerivative(model, m, b.eta[0][i], e);
        if (engIsMissing(x)) {
            b.irregular[i] = 1;
            break;
        }
        const double a = y / q - (n - y) / (1.0 - q);
        b.dEta[0][i] = x * a * dq;
        b.dPhi[i] = 0.0;
        b.dPrior[i] = a * (1.0 - m);
    }
}

// The multinomial cluster's component k over the first count rows (K components, one per
// category, sharing rho = h(eta)): category q's probability P_q(k) = (1 - rho) pi_q +
// rho [q = k], log f = sum_q y_q lg(P_q(k)) (+ the multinomial coefficient), unweighted
// (the weight counts with the frequency), its derivative by eta rho (1 - rho) sum_q
// lg'-term(y_q ([q = k] - pi_q), P_q(k)), as likMultinomialClusterDensity forms them; and
// category k's lg'-terms for the mixing terms. A row is marked where rho is missing or
// outside [0, 1] or a log density or derivative is not finite.
void multinomialClusterCase(const LikBlockPlan& plan, int32_t k, LikCategoryColumns* columns)
{
    const LikCategoryColumns& b = *columns;
    const int32_t K = plan.K;
    const double* pi = plan.prior;
    const double e = plan.epsilon;
    double* __restrict rho = b.probability[0];
    likArrayInverseLink(plan.c[k].model, b.eta[0], rho, b.count, e);
    for (int32_t i = 0; i < b.count; ++i) {
        const double r = rho[i];
        if (engIsMissing(r) || likProbabilityOutside(r)) {
            b.irregular[i] = 1;
            break;
        }
        const auto P = [&](int32_t q) { return (1.0 - r) * pi[q] + (q == k ? r : 0.0); };
        double l = 0.0;
        for (int32_t q = 0; q < K; ++q) l += b.y[q][i] * numClampedLog(P(q), e);
        if (plan.withConstant) l += b.constant[i];
        b.logDensity[i] = l;
        if (!std::isfinite(l)) {
            b.irregular[i] = 1;
            break;
        }
        if (!b.dEta) continue;
        double s = 0.0;
        for (int32_t q = 0; q < K; ++q) s += likClampedLogTerm(b.y[q][i] * ((q == k ? 1.0 : 0.0) - pi[q]), P(q), e);
        const double d = r * (1.0 - r) * s;
        if (!std::isfinite(d)) {
            b.irregular[i] = 1;
            break;
        }
        b.dEta[0][i] = d;
        b.dPhi[i] = 0.0;
        b.clusterBase[i] = likClampedLogTerm(b.y[k][i], (1.0 - r) * pi[k], e);
        b.clusterSelf[i] = likClampedLogTerm(b.y[k][i], P(k), e);
    }
}

// Whether the pass is one of the multinomial cluster model the kernel takes: its
// components a block each, all on the one regression, K categories.
bool multinomialClusterPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const ModelRecord* model = ws && ws->blockCount >= K && K >= 2 ? ws->blocks[0].model : nullptr;
    if (state->modelType != MTYPE_MULC || ws->rowBlocks != K || !model || !ws->posterior) return false;
    if (model->spec.isProbabilityModel || model->spec.dist != DIST_MULTINOMIAL_CLUSTER || !model->hasEffects ||
        model->hasScale || model->spec.link != LINK_LOGIT || K > model->currentComponents)
        return false;
    const ComponentBlock& first = ws->blocks[0];
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (!b.clusterK || b.meanOffset != first.meanOffset || b.meanParams != first.meanParams || b.x != first.x)
            return false;
    }
    return true;
}

// Whether the pass is one of the binomial cluster model the kernel takes.
bool binomialClusterPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* model = ws && ws->blockCount > 1 ? ws->blocks[0].model : nullptr;
    if (state->modelType != MTYPE_BINC || worker->components != 2 || ws->rowBlocks != 2 || !model) return false;
    return !model->spec.isProbabilityModel && model->spec.dist == DIST_BINOMIAL_CLUSTER && model->hasEffects &&
           !model->hasScale && model->spec.link == LINK_LOGIT;
}

// The pass's one category model, null for a pass of another shape.
const ModelRecord* categoryModel(const WorkerContext* worker)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* model = ws && ws->blockCount > 0 ? ws->blocks[0].model : nullptr;
    if (!model || model->spec.isProbabilityModel || !model->hasEffects) return nullptr;
    const uint32_t code = model->spec.dist;
    return code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL ? model : nullptr;
}

// The categories of the model's response, 0 when its counts do not lie in consecutive
// response slots (a levelized classification response, or fewer slots than counts).
int32_t countCategories(const WorkerContext* worker, const ModelRecord* model)
{
    const EngineState* state = worker->state;
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized && response->levelCount) return 0;
    const int32_t m = engCategoriesBeyondLast(state, model) + 1;
    const int32_t slots = worker->trials ? m - 1 : m;
    return m >= 2 && m <= LIK_BLOCK_CATEGORIES && slots <= state->responseCount ? m : 0;
}

}  // namespace

int32_t likCategoryPredictors(const WorkerContext* worker)
{
    if (binomialClusterPass(worker) || multinomialClusterPass(worker)) return 1;
    const ModelRecord* model = categoryModel(worker);
    if (!model) return 0;
    const int32_t m = countCategories(worker, model);
    return m >= 2 ? m - 1 : 0;
}

void likCategoryMeans(const LikBlockPlan& plan, int32_t k, const double* const* eta, int32_t count,
                      double (*m)[LIK_BLOCK_ROWS])
{
    if (plan.priorDerivative) {
        likArrayInverseLink(plan.c[k].model, eta[0], m[0], count, plan.epsilon);
        return;
    }
    if (plan.clusterMixing) {
        double rho[LIK_BLOCK_ROWS];
        likArrayInverseLink(plan.c[k].model, eta[0], rho, count, plan.epsilon);
        for (int32_t j = 0; j < plan.responseSlots; ++j) {
            const double pi = plan.prior[j], own = j == k ? 1.0 : 0.0;
            double* __restrict p = m[j];
            for (int32_t i = 0; i < count; ++i) p[i] = pi * (1.0 - rho[i]) + own * rho[i];
        }
        return;
    }
    double largest[LIK_BLOCK_ROWS];
    probabilities(plan, eta, count, m, largest);
    // All m counts: the last category's probability, not below 0.
    const int32_t last = plan.categories - 1;
    if (plan.responseSlots > last)
        for (int32_t i = 0; i < count; ++i) m[last][i] = std::max(0.0, m[last][i]);
}

void likCategoryCoefficients(const LikBlockPlan& plan, int32_t m, const double* const* y, int32_t count, double* c)
{
    if (plan.categoryCase == multinomialCase) {
        for (int32_t i = 0; i < count; ++i)
            c[i] = likMultinomialLogConstant(m, [y, i](int32_t j) { return y[j][i]; }, y[m][i]);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        double r = likLogFactorial(y[m][i]);
        for (int32_t j = 0; j < m; ++j) r -= likLogFactorial(y[j][i]);
        c[i] = r;
    }
}

void likLeaveMultinomialCluster(WorkerContext* worker, const LikBlockPlan& plan, const double* y, double rho)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    const double* pi = plan.prior;
    const double e = plan.epsilon;
    if (!plan.gradient) {
        const int32_t count = std::max(ws->blocks[0].model->currentComponents, 0);
        for (int32_t k = 0; k < K; ++k) {
            std::fill_n(static_cast<double*>(ws->blocks[k].clusterScratch), count, 0.0);
            std::fill_n(ws->blocks[k].clusterK, count, 0.0);
        }
        return;
    }
    for (int32_t r = 0; r < K; ++r) {
        auto* C = static_cast<double*>(ws->blocks[r].clusterScratch);
        for (int32_t j = 0; j < K; ++j) {
            const double pr = (1.0 - rho) * pi[r] + (r == j ? rho : 0.0);
            const double pl = (1.0 - rho) * pi[K - 1] + (K - 1 == j ? rho : 0.0);
            C[j] = (1.0 - rho) * (likClampedLogTerm(y[r], pr, e) - likClampedLogTerm(y[K - 1], pl, e));
        }
    }
    const double l = ws->logLik;
    for (int32_t q = 0; q + 1 < K; ++q) {
        const auto* C = static_cast<const double*>(ws->blocks[q].clusterScratch);
        double t = likGuardedExp(ws->logDensity[q] - l) - likGuardedExp(ws->logDensity[K - 1] - l);
        for (int32_t k = 0; k < K; ++k) t += likGuardedExp(ws->logJoint[k] - l) * C[k];
        ws->posterior[q] = t;
        double* E = ws->blocks[q].clusterK;
        for (int32_t j = 0; j + 1 < K; ++j) E[j] = pi[q] * ((j == q ? 1.0 : 0.0) - pi[j]);
    }
}

bool likPlanBlockCategories(const WorkerContext* worker, LikBlockPlan* plan)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const bool cluster = binomialClusterPass(worker), multinomialCluster = multinomialClusterPass(worker);
    const ModelRecord* model = cluster || multinomialCluster ? ws->blocks[0].model : categoryModel(worker);
    const int32_t K = plan->K;
    if (!model || (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && worker->task != TASK_PEARSON))
        return false;
    // Constant mixing, rows of nothing but the model's values.
    if (plan->rowMixing || !ws->constantLogPrior || state->componentVariable || state->effectLevelRows ||
        state->constantModelCount != 0 || worker->offsets)
        return false;
    plan->parameters = ws->parameters;
    if (cluster) {
        // Both mixing probabilities nonzero (their two-component form), trials in the rows.
        if (!plan->twoComponentMixing || plan->trialsAt < 0) return false;
        plan->categoryCase = binomialClusterCase;
        plan->mixtureWeight = plan->priorDerivative = true;
        plan->predictors = 1;
        return true;
    }
    if (multinomialCluster) {
        // A component per category of the counts.
        const int32_t m = countCategories(worker, model);
        if (m != K) return false;
        plan->categoryCase = multinomialClusterCase;
        plan->mixtureWeight = plan->clusterMixing = true;
        plan->categories = m;
        plan->responseSlots = worker->trials ? m - 1 : m;
        plan->predictors = 1;
        return plan->yAt >= 0 && plan->yAt + 8 * int64_t{plan->responseSlots} <= plan->width;
    }
    const uint32_t link = model->spec.link;
    if (link != LINK_LOGIT && link != LINK_CUMULATIVE_LOGIT) return false;
    // The multinomial on the generalized logit takes its canonical derivative.
    const bool multinomial = model->spec.dist == DIST_MULTINOMIAL;
    if (multinomial && link == LINK_LOGIT && !model->canonicalLink) return false;
    if (!multinomial && !model->hasScale) return false;
    const int32_t m = countCategories(worker, model);
    if (m < 2 || K * (m - 1) > LIK_BLOCK_PREDICTORS || K * (m - 1) != ws->rowBlocks || ws->rowBlocks > ws->blockCount)
        return false;
    plan->categoryCase = multinomial ? multinomialCase : dirichletMultinomialCase;
    plan->categories = m;
    plan->predictors = m - 1;
    plan->responseSlots = worker->trials ? m - 1 : m;
    plan->categoryLink = link;
    return plan->yAt >= 0 && plan->yAt + 8 * int64_t{plan->responseSlots} <= plan->width;
}

bool likPlanCategoryComponent(const WorkerContext* worker, int32_t k, int64_t width, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t P = plan->predictors;
    const ComponentBlock* first = ws->blocks + k * P;
    const ModelRecord* model = first->model;
    LikBlockComponent& c = plan->c[k];
    c.model = model;
    c.validAt = worker->valid ? (worker->valid + first->modelIndex) - worker->row : -1;
    if (worker->valid && (c.validAt < 0 || c.validAt >= width)) return false;
    c.logPrior = ws->logPrior[k];
    if (engIsMissing(c.logPrior)) return false;
    for (int32_t j = 0; j < P; ++j) {
        const ComponentBlock& b = first[j];
        LikBlockPredictor& p = plan->predictor[k * P + j];
        if (b.model != model || b.dataScaleMean || b.identityKind6 || !b.x) return false;
        if (plan->mixtureWeight && !b.clusterScratch) return false;
        if (plan->priorDerivative && b.component != k) return false;
        if (b.blockNumber != k || b.category != j || b.meanParams < 1 || b.meanOffset < 0 ||
            int64_t{b.meanOffset} + b.meanParams > ws->parameterCount)
            return false;
        p.parameterAt = b.meanOffset;
        p.columns = b.meanParams;
        p.xAt = reinterpret_cast<const uint8_t*>(b.x) - worker->row;
        p.sumAt = plan->sums;
        plan->sums += b.meanParams;
        if (p.xAt < 0 || p.xAt + 8 * int64_t{p.columns} > width) return false;
    }
    c.sumAt = plan->sums;
    c.scaled = model->spec.dist == DIST_DIRICHLET_MULTINOMIAL;
    if (c.scaled) {
        if (first->scaleOffset < 0 || first->scaleOffset >= ws->parameterCount || !first->scaleScratch) return false;
        c.phi = ws->parameters[first->scaleOffset];
        if (!(c.phi > 0.0) || !std::isfinite(c.phi)) return false;
        plan->scaleAt[k] = first->scaleOffset;
        plan->lgammaPhi[k] = numLogGamma(c.phi);
        if (!std::isfinite(plan->lgammaPhi[k])) return false;
        plan->sums += 1;
    }
    return plan->sums <= LIK_BLOCK_SUMS;
}
