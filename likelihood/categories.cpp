// Log densities of the category and cluster distributions, whose response is a vector of
// category counts or whose component densities depend on the mixing probabilities.
//
// Parameterization (w the weight; m categories; counts y_0 ... y_{m-1} with total N):
// - multinomial (12): category probabilities p_0 ... p_{m-2}, the means of the
//   component's category blocks; the last category takes p_{m-1} = 1 - the others'
//   sum. The log density is multiplied by w.
// - Dirichlet-multinomial (30): the same probabilities and the precision phi (the
//   Dirichlet parameters phi p_k); multiplied by w. A probability at or below 0, or a
//   precision at or below 0, is out of the support.
// - binomial cluster (15): two components sharing mu; with pi the first mixing
//   probability, the first component has the success probability q = mu + (1 - mu) pi,
//   the second q = (1 - mu) pi; n trials. The weight is applied by the mixture.
// - multinomial cluster (29): K = m components sharing rho = mu; component c gives
//   category k the probability (1 - rho) pi_k + rho [k = c]. The weight is applied by
//   the mixture.
//
// Counts: the response slots hold y_0 ... y_{m-2}; with a trials variable the last count
// is n less their sum, without one it is the next response slot, and a row that holds
// a single classification response (no slot for the last count) counts one observation,
// the last count being 1 less the others. The total N is the sum of the m counts.
#include <algorithm>
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"

namespace {

struct CategoryCounts {
    const double* slots = nullptr;
    int32_t slotCount = 0;
    int32_t m = 0;
    double last = 0.0;
    double total = 0.0;
    bool missing = false;

    double at(int32_t k) const
    {
        if (k == m - 1) return last;
        return k < slotCount ? slots[k] : 0.0;
    }
};

CategoryCounts readCounts(const WorkerContext* worker, int32_t m)
{
    CategoryCounts c;
    c.slots = worker->response;
    c.slotCount = std::max(1, worker->state->responseCount);
    c.m = m;
    double sum = 0.0;
    for (int32_t k = 0; k + 1 < m; ++k) sum += c.at(k);
    if (worker->trials) c.last = *worker->trials - sum;
    else c.last = m - 1 < c.slotCount ? c.slots[m - 1] : 1.0 - sum;
    c.total = sum + c.last;
    c.missing = std::isnan(c.total);
    return c;
}

// lgamma(N + 1) - sum of lgamma(y_k + 1): the multinomial coefficient.
double logCoefficient(const CategoryCounts& c)
{
    double r = numLogGamma(c.total + 1.0);
    for (int32_t k = 0; k < c.m; ++k) r -= numLogGamma(c.at(k) + 1.0);
    return r;
}

// Probability of category k of a component from its first category block.
double probability(const ComponentBlock* first, int32_t m, double lastProbability, int32_t k)
{
    return k == m - 1 ? lastProbability : first[k].mean;
}

double lastProbability(const ComponentBlock* first, int32_t m)
{
    double s = 0.0;
    for (int32_t k = 0; k + 1 < m; ++k) s += first[k].mean;
    return 1.0 - s;
}

int32_t categoryCount(const WorkerContext* worker, const ModelRecord* model)
{
    return engCategoriesBeyondLast(worker->state, model) + 1;
}

// The component's category blocks all lie in the workspace.
bool blocksInside(const WorkerContext* worker, const ComponentBlock* first, int32_t m)
{
    const ThreadWorkspace* ws = worker->workspace;
    return first >= ws->blocks && (first - ws->blocks) + (m - 1) <= ws->blockCount;
}

}  // namespace

Status likCategoryDensity(WorkerContext* worker, ComponentBlock* first, const DensityArgs& a, DensityValue* v)
{
    const ModelRecord* model = first->model;
    const int32_t m = categoryCount(worker, model);
    if (m < 2 || !blocksInside(worker, first, m)) return LIK_DENSITY_FAILED;
    const CategoryCounts c = readCounts(worker, m);
    if (c.missing) {
        v->logDensity = MISSING_DOT;
        return 0;
    }
    const double pLast = lastProbability(first, m);
    double l = 0.0;
    const bool multinomial = model->spec.dist == DIST_MULTINOMIAL;
    if (multinomial) {
        const double logTotal = c.total >= NUM_DEVIANCE_FORM_FROM ? numLog(c.total) : 0.0;
        for (int32_t k = 0; k < m; ++k) {
            const double p = probability(first, m, pLast, k);
            l += likMultinomialTerm(c.at(k), c.total, logTotal, p, likLg(a, p), a.epsilon);
        }
    } else {
        const double phi = a.phi;
        if (!(phi > 0.0)) {
            likOutOfSupport(a, v);
            return 0;
        }
        l = numLogGamma(phi) - numLogGamma(phi + c.total);
        for (int32_t k = 0; k < m; ++k) {
            const double p = probability(first, m, pLast, k);
            if (!(p > 0.0)) {
                likOutOfSupport(a, v);
                return 0;
            }
            l += numLogGamma(phi * p + c.at(k)) - numLogGamma(phi * p);
        }
    }
    if (a.withConstant)
        l += multinomial ? likMultinomialLogConstant(m, [&c](int32_t k) { return c.at(k); }, c.total)
                         : logCoefficient(c);
    v->logDensity = a.w * l;
    return 0;
}

Status likCategoryGradient(WorkerContext* worker, ModelRecord* model, ComponentBlock* first)
{
    const uint32_t code = model->spec.dist;
    if (model->spec.isProbabilityModel || (code != DIST_MULTINOMIAL && code != DIST_DIRICHLET_MULTINOMIAL))
        return msgStatus(VARNIX_GRAD_FAILURE);
    const int32_t m = categoryCount(worker, model);
    if (m < 2 || !blocksInside(worker, first, m)) return LIK_DENSITY_FAILED;
    const double w = worker->weight ? *worker->weight : 1.0;
    const double phi = model->hasScale ? worker->workspace->parameters[first->scaleOffset] : 1.0;
    const CategoryCounts c = readCounts(worker, m);
    const double pLast = lastProbability(first, m);
    const double epsilon = worker->state->options.tolerances->epsilon;

    if (code == DIST_MULTINOMIAL && model->canonicalLink) {
        for (int32_t k = 0; k + 1 < m; ++k) first[k].d1 = w * (c.at(k) - c.total * first[k].mean);
        return 0;
    }

    // g_k, the derivative of the unweighted log density in p_k with p_{m-1} = 1 - sum; for
    // the Dirichlet-multinomial phi (G_k - G_{m-1}) with the digamma gaps G_k = psi(y_k +
    // phi p_k) - psi(phi p_k), taken from the scaled gaps T_k = phi p_k G_k
    // (likScaledDigammaGap) as T_k / p_k - T_{m-1} / p_{m-1}, which stay finite however
    // small a probability is.
    bool failed = false;
    auto scaled = [&](int32_t k) {
        const double p = probability(first, m, pLast, k);
        double r = 0.0;
        if (!likScaledDigammaGap(c.at(k), phi * p, &r)) failed = true;
        return r;
    };
    const double lastScaled = code == DIST_DIRICHLET_MULTINOMIAL ? scaled(m - 1) : 0.0;
    auto g = [&](int32_t k) {
        if (k >= m - 1) return 0.0;
        if (code == DIST_MULTINOMIAL)
            return likClampedLogTerm(c.at(k), first[k].mean, epsilon) - likClampedLogTerm(c.last, pLast, epsilon);
        return scaled(k) / first[k].mean - lastScaled / pLast;
    };
    // sum_k T_k = phi sum_k p_k G_k over all m categories.
    double scaledSum = 0.0;
    if (code == DIST_DIRICHLET_MULTINOMIAL)
        for (int32_t k = 0; k < m; ++k) scaledSum += k == m - 1 ? lastScaled : scaled(k);

    if (code == DIST_DIRICHLET_MULTINOMIAL && first->scaleScratch) {
        double phiGap = 0.0;
        if (!likDigammaDifference(phi, phi + c.total, &phiGap)) return HOST_NULL_OBJECT;
        first->scaleScratch[0] = w * (phiGap + scaledSum / phi);
    }

    switch (model->spec.link) {
    case LINK_LOGIT:
    case LINK_GENERALIZED_LOGIT: {
        // d1_i = w p_i (g_i - sum_j p_j g_j); for the Dirichlet-multinomial, where
        // p_i g_i = T_i - p_i T_{m-1} / p_{m-1}, that is w (T_i - p_i sum_k T_k), free of
        // the last category's ratio.
        if (code == DIST_DIRICHLET_MULTINOMIAL) {
            for (int32_t i = 0; i + 1 < m; ++i) first[i].d1 = w * (scaled(i) - first[i].mean * scaledSum);
            break;
        }
        double weighted = 0.0;
        for (int32_t j = 0; j + 1 < m; ++j) weighted += first[j].mean * g(j);
        for (int32_t i = 0; i + 1 < m; ++i) first[i].d1 = w * first[i].mean * (g(i) - weighted);
        break;
    }
    case LINK_CUMULATIVE_LOGIT:
        for (int32_t i = 0; i + 1 < m; ++i) {
            const double f = likLogisticSlope(first[i].eta);
            if (engIsMissing(f)) {
                first[i].d1 = MISSING_DOT;
                return LIK_DENSITY_FAILED;
            }
            first[i].d1 = w * (g(i) - g(i + 1)) * f;
        }
        break;
    default:
        for (int32_t i = 0; i + 1 < m; ++i) first[i].d1 = MISSING_DOT;
        break;
    }
    return failed ? HOST_NULL_OBJECT : 0;
}

Status likBinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a, double x,
                                 double wx, DensityValue* v)
{
    const double pi = worker->workspace->priorMixing[0];
    const double pi1 = 1.0 - pi;
    const double mu = a.mu;
    const double y = a.y;
    const double n = a.n;
    const bool first = block->component == 0;
    const double q = first ? mu + (1.0 - mu) * pi : (1.0 - mu) * pi;
    block->location = q;
    // A shared probability outside [0, 1] (a link such as the identity gives one) takes q
    // outside it as well.
    if (likProbabilityOutside(mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    v->logDensity = numLogGamma(n + 1.0) - numLogGamma(y + 1.0) - numLogGamma(n - y + 1.0) + y * likLg(a, q) +
                    (n - y) * likLg(a, 1.0 - q);
    if (a.order == 0) return 0;
    const double da = y / q - (n - y) / (1.0 - q);
    const double db = y / (q * q) + (n - y) / ((1.0 - q) * (1.0 - q));
    const double dq = first ? pi1 : -pi;
    double* out = static_cast<double*>(block->clusterScratch);
    v->byEta = true;
    v->dMu = x * da * dq;
    if (out) out[0] = da * (1.0 - mu);
    if (a.order < 2) return 0;
    v->dMuMu = wx * da * dq - db * dq * dq * x * x;
    if (out) {
        out[1] = -db * (1.0 - mu) * (1.0 - mu);
        out[2] = first ? x * (-db * (1.0 - mu) * pi1 - da) : x * (db * (1.0 - mu) * pi - da);
        out[3] = da * (1.0 - mu);
    }
    return 0;
}

Status likMultinomialClusterDensity(WorkerContext* worker, ComponentBlock* block, const DensityArgs& a,
                                    DensityValue* v)
{
    const ModelRecord* model = block->model;
    const int32_t m = categoryCount(worker, model);
    const int32_t c = block->blockNumber;
    const ThreadWorkspace* ws = worker->workspace;
    if (m < 2 || m > ws->componentSlots || m > model->currentComponents || c < 0 || c >= m) return LIK_DENSITY_FAILED;
    const CategoryCounts y = readCounts(worker, m);
    if (y.missing) {
        v->logDensity = MISSING_DOT;
        return 0;
    }
    const double* pi = ws->priorMixing;
    const double rho = a.mu;
    // A shared probability outside [0, 1] takes some category's probability outside it.
    if (likProbabilityOutside(rho)) {
        likOutOfSupport(a, v);
        return 0;
    }
    auto prob = [&](int32_t k, int32_t component) { return (1.0 - rho) * pi[k] + (k == component ? rho : 0.0); };
    double l = 0.0;
    for (int32_t k = 0; k < m; ++k) l += y.at(k) * likLg(a, prob(k, c));
    if (a.withConstant) l += logCoefficient(y);
    v->logDensity = l;
    if (a.order == 0) return 0;
    double s = 0.0;
    // Each count through lg's slope, as the objective takes lg: finite where a probability
    // rounds to 0 (rho rounding to 1).
    for (int32_t k = 0; k < m; ++k)
        s += likClampedLogTerm(y.at(k) * ((k == c ? 1.0 : 0.0) - pi[k]), prob(k, c), a.epsilon);
    v->byEta = true;
    v->dMu = rho * (1.0 - rho) * s;
    if (auto* out = static_cast<double*>(block->clusterScratch)) {
        for (int32_t j = 0; j < m; ++j)
            out[j] = (1.0 - rho) * (likClampedLogTerm(y.at(c), prob(c, j), a.epsilon) -
                                    likClampedLogTerm(y.last, prob(m - 1, j), a.epsilon));
    }
    if (block->clusterK && c < m - 1) {
        for (int32_t k = 0; k + 1 < m; ++k) block->clusterK[k] = pi[c] * ((k == c ? 1.0 : 0.0) - pi[k]);
    }
    return 0;
}

