// The two builds of the kernel of a run of category rows (likelihood/row_runs.h):
// mixtures of multinomial and of Dirichlet-multinomial regressions on the generalized
// logit or the cumulative logit, each component with a category block per category but
// the last; and of the binomial cluster model (at the end of this comment).
//
// Per row, with counts y_0 ... y_{m-1} (the last n less the others with a trials column)
// and total N, w the weight and c the row's multinomial coefficient lgamma(N + 1) -
// sum lgamma(y_j + 1) when the pass carries it; per component k and its category blocks
// i < m - 1, eta_i = x.beta_i and the probabilities as the predictors form them: on the
// generalized logit the softmax against the last category
//   p_i = e^(eta_i - M) / (e^-M + sum_j e^(eta_j - M)),  M = max(0, eta_j),
// on the cumulative logit the differences of successive logistics
//   p_i = L(eta_i) - L(eta_{i-1}),  L(eta_{-1}) = 0,
// and p_{m-1} = 1 - sum p_i; then, with g_i the derivative of the unweighted log density
// by p_i (p_{m-1} taking up the rest),
//   multinomial:            log f_k = w (sum_j y_j lg(p_j) + c),  g_i = y_i lg'(p_i) - y_{m-1} lg'(p_{m-1})
//   Dirichlet-multinomial:  log f_k = w (lgamma(phi) - lgamma(phi + N)
//                                      + sum_j (lgamma(phi p_j + y_j) - lgamma(phi p_j)) + c),
//     with gaps G_j = psi(y_j + phi p_j) - psi(phi p_j), g_i = phi (G_i - G_{m-1}),
//     d log f_k / d phi = w (psi(phi) - psi(phi + N) + sum_j p_j G_j), all taken from
//     the scaled gaps T_j = phi p_j G_j (likScaledDigammaGap), finite at any p_j > 0
// (lg the clamped logarithm), and d1_i, the derivative by eta_i, through the link:
//   generalized logit:  d1_i = w p_i (g_i - sum_j p_j g_j), for the multinomial
//                       w (y_i - N p_i), for the Dirichlet-multinomial w (T_i - p_i sum_j T_j)
//   cumulative logit:   d1_i = w (g_i - g_{i+1}) L'(eta_i), g_{m-1} = 0, L' = t / (1 + t)^2
//                       with t = e^-eta_i (likLogisticSlope),
// the forms of the category densities and their gradient.
// The mixture, lambda_k = lg(pi_k) + log f_k and its log-sum-exp, and the gradient terms
// g[beta_i] -= nu post_k d1_i x_i, g[phi_k] -= nu post_k d log f_k / d phi and the
// mixing terms, are those of the other runs.
//
// A row that is not ordinary ends the run: a missing or non-positive weight, a missing
// or non-finite count, frequency or trials, a row invalid for the model, a predictor
// that is not finite, a Dirichlet-multinomial probability at or below 0 or a digamma
// difference that fails, a log density or sum that is not finite; in a gradient pass on
// the cumulative logit a multinomial probability of 0 (the gradient divides by it), a
// predictor whose e^-eta overflows or a d1 that is not finite. The generic build
// takes one row at a time; the full build takes the multinomial's rows four at once in
// the lanes of a vector, with the vector exponential and logarithm, and a row at a time
// where a group is not all ordinary (and the Dirichlet-multinomial's rows, whose log
// gammas and digammas have no vector form, always).
//
// Binomial cluster: two components sharing mu = h(eta) of one regression; with pi the
// first mixing probability, component 0 has the success probability q = mu + (1 - mu) pi,
// component 1 q = (1 - mu) pi; log f_k = lgamma(n + 1) - lgamma(y + 1) - lgamma(n - y + 1)
// + y lg(q) + (n - y) lg(1 - q), unweighted; with a = y / q - (n - y) / (1 - q),
// d1 = (dmu/deta) a dq/dmu (dq/dmu = 1 - pi, -pi) and d log f_k / d pi = a (1 - mu). The
// row counts with its frequency nu and weight w: g[beta] -= nu w post_k d1 x, and the
// mixing logit takes nu w J (post_0 (1 / pi_0 + c_0) + post_1 (c_1 - 1 / pi_1)), c_k the
// derivatives by pi. One row at a time in both builds.
//
// Multinomial cluster: K components, one per category of the counts y_0 ... y_{K-1}
// (read as the category rows' counts), sharing rho = h(eta) of one regression on the
// logit link; component c gives category k the probability P_k(c) = (1 - rho) pi_k +
// rho [k = c]; log f_c = sum_k y_k lg(P_k(c)) (+ the multinomial coefficient),
// unweighted, d1_c = rho (1 - rho) sum_k y_k ([k = c] - pi_k) / P_k(c). The row counts
// with nu w: g[beta] -= nu w post_c d1_c x; with C_r[j] = (1 - rho) (y_r / P_r(j) -
// y_{K-1} / P_{K-1}(j)), the derivative of log f_j by pi_r (pi_{K-1} taking up the
// rest), t_r = sum_k e^(lambda_k - l) C_r[k] + e^(log f_r - l) - e^(log f_{K-1} - l) and
// E_r[j] = pi_r ([j = r] - pi_j), logit j takes nu w sum_r t_r E_r[j]. One row at a time
// in both builds.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/row_run_categories.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"
#include "likelihood/variants.h"
#include "numeric/gamma.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

// The categories a run keeps in its own locals.
constexpr int32_t kCategories = LIK_RUN_CATEGORY_BLOCKS + 1;

// A row's category counts and their total, read as the category density reads them.
struct Counts {
    double y[kCategories];
    double total;
};

// The m counts of a row: false when one of them, or the total, is not finite.
bool rowCounts(const LikRunPlan& plan, int32_t m, const uint8_t* row, double trials, Counts* c)
{
    double sum = 0.0;
    for (int32_t j = 0; j + 1 < m; ++j) {
        c->y[j] = valueAt(row, plan.yAt + 8 * int64_t{j});
        sum += c->y[j];
    }
    c->y[m - 1] = plan.trialsAt >= 0 ? trials - sum : valueAt(row, plan.yAt + 8 * int64_t{m - 1});
    c->total = sum + c->y[m - 1];
    for (int32_t j = 0; j < m; ++j)
        if (!std::isfinite(c->y[j])) return false;
    return std::isfinite(c->total);
}

// numLogGamma(k + 1) of the counts k = 0, 1, ... below kTabledCounts, worked out once by
// numLogGamma itself: a count's log factorial from the table has the bits the general
// path's call gives it.
constexpr int32_t kTabledCounts = 256;
const std::array<double, kTabledCounts> kLogFactorials = [] {
    std::array<double, kTabledCounts> table{};
    for (int32_t k = 0; k < kTabledCounts; ++k) table[static_cast<size_t>(k)] = numLogGamma(k + 1.0);
    return table;
}();

// numLogGamma(v + 1): from the table for a whole count below kTabledCounts.
double logFactorial(double v)
{
    if (v >= 0.0 && v < kTabledCounts) {
        const auto k = static_cast<int32_t>(v);
        if (k == v) return kLogFactorials[static_cast<size_t>(k)];
    }
    return numLogGamma(v + 1.0);
}

// lgamma(N + 1) - sum of lgamma(y_j + 1) of m counts.
double logCoefficient(int32_t m, const Counts& c)
{
    double r = logFactorial(c.total);
    for (int32_t j = 0; j < m; ++j) r -= logFactorial(c.y[j]);
    return r;
}

// d1_i = w (g_i - g_{i+1}) L'(eta_i) of the m - 1 categories on the cumulative logit,
// g_{m-1} = 0: false when a slope is missing or a d1 not finite.
bool cumulativeChain(const double* eta, const double* g, int32_t m, double w, double* d1)
{
    const int32_t n = m - 1;
    for (int32_t i = 0; i < n; ++i) {
        const double slope = likLogisticSlope(eta[i]);
        if (engIsMissing(slope)) return false;
        d1[i] = w * (g[i] - (i + 1 < n ? g[i + 1] : 0.0)) * slope;
        if (!std::isfinite(d1[i])) return false;
    }
    return true;
}

// A multinomial component's log density of a row into *logDensity and its d1 by
// category (each count through lg's slope, likClampedLogTerm): false on the cumulative
// logit when a d1 cannot be formed.
bool multinomial(const LikRunPlan& plan, const Counts& c, double w, double constant, const double* eta,
                 const double* p, double* logDensity, double* d1)
{
    const int32_t m = plan.categories;
    const int32_t n = m - 1;
    double l = 0.0;
    for (int32_t j = 0; j < m; ++j) l += c.y[j] * likClampedLog(p[j], plan.epsilon);
    if (plan.withConstant) l += constant;
    *logDensity = w * l;
    if (!plan.gradient) return true;
    if (plan.link == LINK_LOGIT) {
        for (int32_t i = 0; i < n; ++i) d1[i] = w * (c.y[i] - c.total * p[i]);
        return true;
    }
    const double e = plan.epsilon;
    double g[kCategories];
    for (int32_t i = 0; i < n; ++i) g[i] = likClampedLogTerm(c.y[i], p[i], e) - likClampedLogTerm(c.y[n], p[n], e);
    return cumulativeChain(eta, g, m, w, d1);
}

// A Dirichlet-multinomial component's log density of a row into *logDensity, its d1 by
// category and d log f / d phi, with the scaled gaps T_j = phi p_j G_j of
// likScaledDigammaGap (finite however small p_j is): g_i = T_i / p_i - T_{m-1} / p_{m-1},
// on the generalized logit d1_i = w (T_i - p_i sum_j T_j), and d log f / d phi =
// w (psi(phi) - psi(phi + N) + sum_j T_j / phi). False when a probability is at or
// below 0 or a digamma difference fails.
bool dirichletMultinomial(const LikRunPlan& plan, const LikRunComponent& k, const Counts& c, double w, double constant,
                          const double* eta, const double* p, double* logDensity, double* d1, double* dPhi)
{
    const int32_t m = plan.categories;
    const double phi = k.phi;
    double l = k.logGammaShape - numLogGamma(phi + c.total);
    for (int32_t j = 0; j < m; ++j) {
        if (!(p[j] > 0.0)) return false;
        l += numLogGamma(phi * p[j] + c.y[j]) - numLogGamma(phi * p[j]);
    }
    if (plan.withConstant) l += constant;
    *logDensity = w * l;
    if (!plan.gradient) return true;
    double scaled[kCategories];
    double scaledSum = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        if (!likScaledDigammaGap(c.y[j], phi * p[j], &scaled[j])) return false;
        scaledSum += scaled[j];
    }
    if (plan.link == LINK_LOGIT) {
        for (int32_t i = 0; i + 1 < m; ++i) d1[i] = w * (scaled[i] - p[i] * scaledSum);
    } else {
        double g[kCategories];
        for (int32_t i = 0; i + 1 < m; ++i) g[i] = scaled[i] / p[i] - scaled[m - 1] / p[m - 1];
        if (!cumulativeChain(eta, g, m, w, d1)) return false;
    }
    double phiGap = 0.0;
    if (!likDigammaDifference(phi, phi + c.total, &phiGap)) return false;
    *dPhi = w * (phiGap + scaledSum / phi);
    return true;
}

// One row, stored or packed (then without marks or leading ones), into sums and last:
// false, with nothing added, when it is not ordinary.
bool categoryRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    const int32_t K = plan.K;
    const int32_t m = plan.categories;
    const int32_t n = m - 1;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values)) return false;
    Counts c;
    if (!rowCounts(plan, m, row, values.n, &c)) return false;
    const double w = values.w, nu = values.nu;
    const double constant = plan.withConstant ? logCoefficient(m, c) : 0.0;

    double d1[LIK_RUN_CATEGORY_BLOCKS] = {}, dPhi[LIK_RUN_COMPONENTS] = {};
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& component = plan.c[k];
        if (invalidFor(row, component)) return false;
        const LikRunComponent* blocks = plan.block + k * n;
        double eta[kCategories], p[kCategories];
        for (int32_t i = 0; i < n; ++i) {
            eta[i] = rowDot(row, blocks[i], blocks[i].meanParams);
            if (!std::isfinite(eta[i])) return false;
        }
        probabilities(plan, eta, p);
        double logDensity;
        const bool formed = plan.family == LIK_RUN_MULTINOMIAL
                                ? multinomial(plan, c, w, constant, eta, p, &logDensity, d1 + k * n)
                                : dirichletMultinomial(plan, component, c, w, constant, eta, p, &logDensity,
                                                       d1 + k * n, &dPhi[k]);
        if (!formed) return false;
        if (!std::isfinite(logDensity)) return false;
        for (int32_t i = 0; i < n; ++i) {
            last->eta[k * n + i] = eta[i];
            last->mean[k * n + i] = p[i];
            last->d1[k * n + i] = d1[k * n + i];
        }
        last->dPhi[k] = dPhi[k];
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = component.logPrior + logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, nu, sums, last, &inverseSigma)) return false;
    if (!plan.gradient) return true;
    const double* r = ws->relWeight;
    for (int32_t k = 0; k < K; ++k) {
        const double a = nu * (r[k] * inverseSigma);
        if (a == 0.0) continue;
        for (int32_t i = 0; i < n; ++i)
            if (d1[k * n + i] != 0.0) addMeanGradient(plan.block[k * n + i], row, a, d1[k * n + i], sums);
        if (plan.family == LIK_RUN_DIRICHLET_MULTINOMIAL) sums->gradient[plan.c[k].sumAt] -= a * dPhi[k];
    }
    addMixingGradient(plan, r, inverseSigma, nu, sums);
    return true;
}

// One row of the binomial cluster model, stored or packed, into sums and last: false,
// with nothing added, when it is not ordinary (as categoryRow, and a mean the link
// cannot give).
bool binomialClusterRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums,
                        LikRunRow* last)
{
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values) || invalidFor(row, plan.c[0])) return false;
    const double y = values.y, n = values.n, w = values.w, nu = values.nu;
    const double pi = plan.c[0].prior, pi1 = 1.0 - pi;
    const double coefficient = logFactorial(n) - logFactorial(y) - logFactorial(n - y);
    double d1[2];
    for (int32_t k = 0; k < 2; ++k) {
        const LikRunComponent& c = plan.c[k];
        const double eta = rowDot(row, c, c.meanParams);
        if (!std::isfinite(eta)) return false;
        const double mu = likInverseLink(plan.linkModel, eta, plan.epsilon);
        if (engIsMissing(mu)) return false;
        const double q = k == 0 ? mu + (1.0 - mu) * pi : (1.0 - mu) * pi;
        const double logDensity =
            coefficient + y * likClampedLog(q, plan.epsilon) + (n - y) * likClampedLog(1.0 - q, plan.epsilon);
        if (!std::isfinite(logDensity)) return false;
        d1[k] = 0.0;
        last->cluster[k] = 0.0;
        if (plan.gradient) {
            const double x = likInverseLinkDerivative(plan.linkModel, mu, eta, plan.epsilon);
            if (engIsMissing(x)) return false;
            const double a = y / q - (n - y) / (1.0 - q);
            d1[k] = x * a * (k == 0 ? pi1 : -pi);
            last->cluster[k] = a * (1.0 - mu);
        }
        last->eta[k] = eta;
        last->mean[k] = mu;
        last->d1[k] = d1[k];
        last->d2[k] = 0.0;
        last->location[k] = q;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = c.logPrior + logDensity;
    }
    double inverseSigma;
    if (!addRowMixture(2, ws, nu, sums, last, &inverseSigma, w)) return false;
    if (!plan.gradient) return true;
    const double factor = nu * w;
    const double* r = ws->relWeight;
    for (int32_t k = 0; k < 2; ++k)
        if (d1[k] != 0.0) addMeanGradient(plan.c[k], row, factor * (r[k] * inverseSigma), d1[k], sums);
    const double post0 = r[0] * inverseSigma, post1 = r[1] * inverseSigma;
    const double D = post0 * (plan.c[0].inversePrior + last->cluster[0]) + post1 * (last->cluster[1] - plan.c[1].inversePrior);
    sums->mixing[0] += plan.jacobian * D * factor;
    return true;
}

// One row of the multinomial cluster model (its components sharing one regression),
// stored or packed, into sums and last: false,
// with nothing added, when it is not ordinary (as categoryRow, and a mean the link
// cannot give; in a gradient pass a d1 or t_r not finite). A
// gradient pass leaves the row's derivatives by the mixing probabilities in the blocks'
// clusterScratch and clusterK and its t_r in the workspace's posterior, as the general
// path does.
bool multinomialClusterRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums,
                           LikRunRow* last)
{
    const int32_t K = plan.K;
    const RowValues values = rowValues(plan, row);
    if (!presentValues(values)) return false;
    Counts y;
    if (!rowCounts(plan, K, row, values.n, &y)) return false;
    const double w = values.w, nu = values.nu;
    const double constant = plan.withConstant ? logCoefficient(K, y) : 0.0;
    double pi[LIK_RUN_COMPONENTS], rho[LIK_RUN_COMPONENTS], d1[LIK_RUN_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) pi[k] = plan.c[k].prior;
    // Component c's probability of category k.
    const auto probability = [&](int32_t k, int32_t c) { return (1.0 - rho[c]) * pi[k] + (k == c ? rho[c] : 0.0); };
    // The components share one regression: one predictor and one rho.
    if (invalidFor(row, plan.c[0])) return false;
    const double eta = rowDot(row, plan.c[0], plan.c[0].meanParams);
    if (!std::isfinite(eta)) return false;
    const double shared = likInverseLink(plan.linkModel, eta, plan.epsilon);
    if (engIsMissing(shared)) return false;
    std::fill_n(rho, K, shared);
    for (int32_t c = 0; c < K; ++c) {
        const LikRunComponent& component = plan.c[c];
        double l = 0.0;
        for (int32_t k = 0; k < K; ++k) l += y.y[k] * likClampedLog(probability(k, c), plan.epsilon);
        if (plan.withConstant) l += constant;
        if (!std::isfinite(l)) return false;
        d1[c] = 0.0;
        if (plan.gradient) {
            double s = 0.0;
            for (int32_t k = 0; k < K; ++k) {
                const double p = probability(k, c);
                s += likClampedLogTerm(y.y[k] * ((k == c ? 1.0 : 0.0) - pi[k]), p, plan.epsilon);
            }
            d1[c] = rho[c] * (1.0 - rho[c]) * s;
            if (!std::isfinite(d1[c])) return false;
        }
        last->eta[c] = eta;
        last->mean[c] = rho[c];
        last->d1[c] = d1[c];
        last->d2[c] = 0.0;
        ws->logDensity[c] = l;
        ws->logJoint[c] = component.logPrior + l;
    }
    if (plan.gradient) {
        // C_r[j], the derivative of component j's log density by pi_r (pi_{K-1} taking up
        // the rest), in block r, with block r's rho; the sums' terms below need them.
        for (int32_t r = 0; r < K; ++r) {
            auto* C = static_cast<double*>(ws->blocks[r].clusterScratch);
            for (int32_t j = 0; j < K; ++j) {
                const double pr = (1.0 - rho[r]) * pi[r] + (r == j ? rho[r] : 0.0);
                const double pl = (1.0 - rho[r]) * pi[K - 1] + (K - 1 == j ? rho[r] : 0.0);
                C[j] = (1.0 - rho[r]) * (likClampedLogTerm(y.y[r], pr, plan.epsilon) -
                                         likClampedLogTerm(y.y[K - 1], pl, plan.epsilon));
            }
        }
    }
    double inverseSigma;
    if (!addRowMixture(K, ws, nu, sums, last, &inverseSigma, w)) return false;
    if (!plan.gradient) return true;
    const double factor = nu * w;
    const double* r = ws->relWeight;
    for (int32_t c = 0; c < K; ++c)
        if (d1[c] != 0.0) addMeanGradient(plan.c[c], row, factor * (r[c] * inverseSigma), d1[c], sums);
    // t_r = sum_k e^(lambda_k - l) C_r[k] + e^(log f_r - l) - e^(log f_{K-1} - l), and
    // through E_r[j] = pi_r ([j = r] - pi_j) each logit's G_j = sum_r t_r E_r[j].
    const double l = last->logLik;
    for (int32_t q = 0; q + 1 < K; ++q) {
        const auto* C = static_cast<const double*>(ws->blocks[q].clusterScratch);
        double t = likGuardedExp(ws->logDensity[q] - l) - likGuardedExp(ws->logDensity[K - 1] - l);
        for (int32_t k = 0; k < K; ++k) t += likGuardedExp(ws->logJoint[k] - l) * C[k];
        ws->posterior[q] = t;
        double* E = ws->blocks[q].clusterK;
        for (int32_t j = 0; j + 1 < K; ++j) E[j] = pi[q] * ((j == q ? 1.0 : 0.0) - pi[j]);
    }
    for (int32_t j = 0; j + 1 < K; ++j) {
        double G = 0.0;
        for (int32_t q = 0; q + 1 < K; ++q) G += ws->posterior[q] * ws->blocks[q].clusterK[j];
        sums->mixing[j] += G * factor;
    }
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// The multinomial's d1 of four rows on the cumulative logit (cumulativeChain's forms,
// likLogisticSlope's two ways of dividing by (1 + t)^2, likClampedLogTerm's slope): false
// when an e^-eta leaves the vector exponential's range or a d1 is not finite.
bool laneCumulativeD1(const LikRunPlan& plan, const Lanes* y, const Lanes* eta, const Lanes* p, Lanes w, Lanes* d1)
{
    const Tag d;
    const int32_t m = plan.categories;
    const int32_t n = m - 1;
    const Lanes one = hn::Set(d, 1.0), zero = hn::Zero(d);
    const Lanes largest = hn::Set(d, LIK_LOGISTIC_SQUARE_LARGEST);
    const Lanes epsilon = hn::Set(d, plan.epsilon);
    // likClampedLogTerm by lane.
    auto term = [&](Lanes count, Lanes probability) {
        const Lanes below = hn::IfThenElse(hn::Gt(probability, epsilon), probability, epsilon);
        return hn::IfThenElseZero(hn::Ne(count, zero), hn::Div(count, below));
    };
    Lanes g[kCategories];
    const Lanes lastRatio = term(y[n], p[n]);
    for (int32_t i = 0; i < n; ++i) g[i] = hn::Sub(term(y[i], p[i]), lastRatio);
    for (int32_t i = 0; i < n; ++i) {
        const Lanes minus = hn::Neg(eta[i]);
        if (!insideExpRange(minus)) return false;
        const Lanes t = guardedExp(minus);
        const Lanes s = hn::Add(one, t);
        const Lanes bounded = hn::Min(s, largest);
        const Lanes slope =
            hn::IfThenElse(hn::Lt(s, largest), hn::Div(t, hn::Mul(bounded, bounded)), hn::Div(hn::Div(t, s), s));
        d1[i] = hn::Mul(hn::Mul(w, hn::Sub(g[i], i + 1 < n ? g[i + 1] : zero)), slope);
        if (!allFinite(d1[i])) return false;
    }
    return true;
}

// Four rows of a multinomial mixture in the lanes: false, having added nothing, when a
// row is not ordinary or a value is not finite.
bool multinomialGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    const Tag d;
    const int32_t K = plan.K;
    const int32_t m = plan.categories;
    const int32_t n = m - 1;
    const Lanes zero = hn::Zero(d);
    Lanes first, nu, w;
    if (!gatherRowValues(plan, rows, width, &first, &nu, &w)) return false;
    Lanes trials;
    if (!gatherTrials(plan, rows, width, &trials)) return false;
    Lanes y[kCategories];
    Lanes sum = zero;
    for (int32_t j = 0; j < n; ++j) {
        y[j] = gather(rows, width, plan.yAt + 8 * int64_t{j});
        sum = hn::Add(sum, y[j]);
    }
    y[n] = plan.trialsAt >= 0 ? hn::Sub(trials, sum) : gather(rows, width, plan.yAt + 8 * int64_t{n});
    const Lanes total = hn::Add(sum, y[n]);
    for (int32_t j = 0; j < m; ++j)
        if (!allFinite(y[j])) return false;
    if (!allFinite(total)) return false;
    Lanes constant = zero;
    if (plan.withConstant) {
        HWY_ALIGN double counts[kCategories][kLanes];
        for (int32_t j = 0; j < m; ++j) hn::Store(y[j], d, counts[j]);
        constant = byRow([&](int64_t i) {
            Counts c;
            c.total = 0.0;
            for (int32_t j = 0; j < m; ++j) c.y[j] = counts[j][i];
            double s = 0.0;
            for (int32_t j = 0; j < n; ++j) s += c.y[j];
            c.total = s + c.y[n];
            return logCoefficient(m, c);
        });
    }

    Lanes x[LIK_RUN_SUMS];
    gatherDesigns(plan, rows, width, x);
    Lanes logDensity[LIK_RUN_COMPONENTS], lambda[LIK_RUN_COMPONENTS], d1[LIK_RUN_CATEGORY_BLOCKS];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent* blocks = plan.block + k * n;
        Lanes eta[kCategories], p[kCategories];
        for (int32_t i = 0; i < n; ++i) {
            eta[i] = laneDot(blocks[i], x + blocks[i].sumAt);
            if (!allFinite(eta[i])) return false;
        }
        laneProbabilities(plan, eta, p);
        Lanes l = zero;
        for (int32_t j = 0; j < m; ++j) l = hn::Add(l, hn::Mul(y[j], clampedLog(plan, p[j])));
        logDensity[k] = hn::Mul(w, hn::Add(l, constant));
        lambda[k] = hn::Add(hn::Set(d, plan.c[k].logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
        if (!plan.gradient) continue;
        if (plan.link != LINK_LOGIT) {
            if (!laneCumulativeD1(plan, y, eta, p, w, d1 + k * n)) return false;
            continue;
        }
        for (int32_t i = 0; i < n; ++i) d1[k * n + i] = hn::Mul(w, hn::Sub(y[i], hn::Mul(total, p[i])));
    }
    Lanes r[LIK_RUN_COMPONENTS], inverseSigma;
    if (!addLaneMixture(K, logDensity, lambda, nu, sums, r, &inverseSigma)) return false;
    if (!plan.gradient) return true;
    for (int32_t k = 0; k < K; ++k) {
        const Lanes a = hn::Mul(nu, hn::Mul(r[k], inverseSigma));
        for (int32_t i = 0; i < n; ++i) {
            const LikRunComponent& b = plan.block[k * n + i];
            addLaneMeanGradient(b, x + b.sumAt, a, d1[k * n + i], sums);
        }
    }
    addLaneMixingGradient(plan, r, inverseSigma, nu, sums);
    return true;
}
#endif

}  // namespace

int64_t likCategoryRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                           int64_t width, LikRunSums* sums, LikRunRow* last)
{
    if (plan.family == LIK_RUN_BINOMIAL_CLUSTER)
        return takeRows(plan, ws, rows, count, width, sums, last, binomialClusterRow, nullptr);
    if (plan.family == LIK_RUN_MULTINOMIAL_CLUSTER)
        return takeRows(plan, ws, rows, count, width, sums, last, multinomialClusterRow, nullptr);
    const GroupKernel group = plan.family == LIK_RUN_MULTINOMIAL ? RUN_GROUP_KERNEL(multinomialGroup) : nullptr;
    return takeRows(plan, ws, rows, count, width, sums, last, categoryRow, group);
}

VARNIX_VARIANT_END
