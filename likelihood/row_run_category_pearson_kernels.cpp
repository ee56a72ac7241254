// The two builds of the kernel of a run of the Pearson pass over a category response
// (likelihood/row_run_pearson.h, likCategoryPearsonRunRows).
//
// Per row, with the n responses y (the counts of m categories, the last left out with
// trials), their total T = sum y_j, the trials t, the weight w and the frequency nu,
// the predicted moments of the mixture as scrPredictMoments forms them, in its order of
// operations. Component k's mean vector m (n values):
//   multinomial, Dirichlet-multinomial: its category probabilities p_j from its
//     predictors eta_j = x.beta_j (row_run_categories.h), m_j = p_j for j < m - 1 and,
//     without trials, m_{n-1} = max(0, 1 - sum_j p_j) for the last category;
//   multinomial cluster: rho = L(x.beta) (its model's offset added), m_j = pi_j (1 - rho),
//     plus rho for its own category j = k;
// its covariance S (packed n x n) that of the proportions, S_ij = -m_i m_j, S_ii = m_i
// (1 - m_i), times 1 / t with trials, times the Dirichlet-multinomial's (phi_k + N) /
// (phi_k + 1) (N = t, or T without trials); then on the response scale m := t m, S :=
// t^2 S with trials, else m := T m, S := T S. The mixture's
//   M = sum_k pi_k m_k,  V = sum_k pi_k (S_k + m_k m_k') - M M'  (one component: m, S),
//   V := V (1 / w),
// and the row's term r' V^-1 r over the first d = m - 1 residuals r = y - M, by the
// SWEEP of numSweptQuadraticForm (pivot k refused at or below the singularity
// tolerance times |V_kk|; a single response r^2 / V), times nu when the rows carry a
// frequency.
//
// A row that is not ordinary ends the run, and the general path takes it: a response,
// weight, frequency or trials that is not finite, a weight, trials or total that is not
// positive, a row invalid for the model, a predictor that is not finite, a mean or
// covariance element that is not finite, a first variance V_00 of 0, a term that is not
// finite (a row's SWEEP over values that overflow raises the fault there, at the row where
// the general path's SWEEP raises it). The generic build takes one row at a time. The full build takes four rows at
// once in the lanes of a vector, with the vector exponential (its probabilities differ
// from the general path's by a few ulps) and the SWEEP in the lanes, one rounding per
// element as numSweep makes it; a group whose rows would see a pivot refused (or a
// tolerance that is negative or not a number) is taken a row at a time.
#include <algorithm>
#include <cmath>

#include "host/missing.h"
#include "likelihood/row_run_categories.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_run_pearson.h"
#include "likelihood/variants.h"
#include "numeric/sweep.h"

VARNIX_VARIANT_BEGIN

namespace {

using namespace runs;

constexpr int32_t kResponses = LIK_PEARSON_RESPONSES;
constexpr int32_t kCategories = LIK_PEARSON_RESPONSES + 1;
constexpr int64_t kPacked = numPackedSize(kResponses);

// The operations the moments take of one row (double) and of four (the lanes).
inline bool finite(double v)
{
    return std::isfinite(v);
}
inline double larger(double a, double b)
{
    return std::max(a, b);
}
inline double logistic(double eta)
{
    return likLogistic(eta);
}
inline void categoryProbabilities(const LikRunPlan& plan, const double* eta, double* p)
{
    probabilities(plan, eta, p);
}
#if defined(VARNIX_FULL_VARIANT)
inline bool finite(Lanes v)
{
    return allFinite(v);
}
inline Lanes larger(Lanes a, Lanes b)
{
    return hn::Max(a, b);
}
inline Lanes logistic(Lanes eta)
{
    return laneLogistic(eta);
}
inline void categoryProbabilities(const LikRunPlan& plan, const Lanes* eta, Lanes* p)
{
    laneProbabilities(plan, eta, p);
}
#endif

// What the moments read of a row (V double) or of four (V the lanes): the responses,
// the trials t (1 without) and the total T.
template <class V>
struct Responses {
    V y[kResponses];
    V t, total;
};

// The mixture's mean M and packed covariance of one row or of four as the components
// are added.
template <class V>
struct Mixture {
    V M[kResponses];
    V cov[kPacked];
};

// Component k's mean vector m (n values) from its predictors eta (its m - 1 category
// blocks', or the cluster's one).
template <class V>
void componentMeans(const LikPearsonPlan& p, int32_t k, const V* eta, V* m)
{
    const LikRunPlan& plan = p.run;
    const int32_t n = p.responses;
    const V zero = constant(V(), 0.0), one = constant(V(), 1.0);
    if (plan.family == LIK_RUN_MULTINOMIAL_CLUSTER) {
        const V rho = logistic(eta[0]);
        const V rest = one - rho;
        for (int32_t j = 0; j < n; ++j) {
            m[j] = constant(V(), plan.c[j].prior) * rest;
            if (j == k) m[j] = m[j] + rho;
        }
        return;
    }
    V probability[kCategories];
    categoryProbabilities(plan, eta, probability);
    const int32_t last = plan.categories - 1;
    for (int32_t j = 0; j < last; ++j) m[j] = probability[j];
    if (n > last) m[last] = larger(zero, probability[last]);
}

// Adds component k's moments at its mean vector m to the mixture (a single component
// is the mixture).
template <class V>
void addComponent(const LikPearsonPlan& p, int32_t k, const Responses<V>& r, V* m, Mixture<V>* mix)
{
    const LikRunPlan& plan = p.run;
    const int32_t n = p.responses;
    const int64_t N = numPackedSize(n);
    const V zero = constant(V(), 0.0), one = constant(V(), 1.0);
    const bool trials = plan.trialsAt >= 0;
    V S[kPacked];
    for (int32_t i = 0; i < n; ++i) {
        V* row = S + numPackedRowStart(i);
        for (int32_t j = 0; j < i; ++j) row[j] = zero - m[i] * m[j];
        row[i] = m[i] * (one - m[i]);
    }
    if (trials) {
        const V inverse = one / r.t;
        for (int64_t e = 0; e < N; ++e) S[e] = S[e] * inverse;
    }
    if (plan.family == LIK_RUN_DIRICHLET_MULTINOMIAL) {
        const V phi = constant(V(), plan.c[k].phi);
        const V factor = (phi + (trials ? r.t : r.total)) / (phi + one);
        for (int64_t e = 0; e < N; ++e) S[e] = S[e] * factor;
    }
    const V scale = trials ? r.t : r.total;
    const V covarianceScale = trials ? r.t * r.t : r.total;
    for (int32_t j = 0; j < n; ++j) m[j] = m[j] * scale;
    for (int64_t e = 0; e < N; ++e) S[e] = S[e] * covarianceScale;
    if (plan.K == 1) {
        std::copy_n(m, n, mix->M);
        std::copy_n(S, N, mix->cov);
        return;
    }
    const V pi = constant(V(), plan.c[k].prior);
    for (int32_t j = 0; j < n; ++j) mix->M[j] = mix->M[j] + pi * m[j];
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) S[numPackedIndex(i, j)] = S[numPackedIndex(i, j)] + m[j] * m[i];
    for (int64_t e = 0; e < N; ++e) mix->cov[e] = mix->cov[e] + pi * S[e];
}

// V - M M' (several components), then V / w, and the residuals r = y - M of the form:
// false when a value is not finite.
template <class V>
bool finishMixture(const LikPearsonPlan& p, const Responses<V>& r, V w, Mixture<V>* mix, V* residual)
{
    const int32_t n = p.responses;
    const int64_t N = numPackedSize(n);
    if (p.run.K > 1)
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j)
                mix->cov[numPackedIndex(i, j)] = mix->cov[numPackedIndex(i, j)] - mix->M[i] * mix->M[j];
    const V inverse = constant(V(), 1.0) / w;
    for (int64_t e = 0; e < N; ++e) {
        mix->cov[e] = mix->cov[e] * inverse;
        if (!finite(mix->cov[e])) return false;
    }
    for (int32_t j = 0; j < n; ++j)
        if (!finite(mix->M[j])) return false;
    for (int32_t j = 0; j < p.residuals; ++j) residual[j] = r.y[j] - mix->M[j];
    return true;
}

// The responses, trials and total of one row: false when one is not finite or the
// trials (the total without them) is not positive.
bool rowResponses(const LikPearsonPlan& p, const uint8_t* row, Responses<double>* r)
{
    const LikRunPlan& plan = p.run;
    double total = 0.0;
    for (int32_t j = 0; j < p.responses; ++j) {
        r->y[j] = valueAt(row, plan.yAt + 8 * int64_t{j});
        if (!std::isfinite(r->y[j])) return false;
        total += r->y[j];
    }
    r->total = total;
    r->t = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
    const double scale = plan.trialsAt >= 0 ? r->t : r->total;
    return std::isfinite(r->t) && std::isfinite(scale) && scale > 0.0;
}

// One row, stored or packed: its term added to *sum; false, with nothing added, when it
// is not ordinary.
bool categoryRow(const LikPearsonPlan& p, const uint8_t* row, double* sum)
{
    const LikRunPlan& plan = p.run;
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = rowFrequency(plan, row);
    if (!std::isfinite(w) || !(w > 0.0) || !std::isfinite(nu)) return false;
    Responses<double> r;
    if (!rowResponses(p, row, &r)) return false;
    Mixture<double> mix;
    std::fill_n(mix.M, kResponses, 0.0);
    std::fill_n(mix.cov, kPacked, 0.0);
    const int32_t perComponent = plan.categories - 1;
    for (int32_t k = 0; k < plan.K; ++k) {
        if (invalidFor(row, plan.c[k])) return false;
        double eta[kCategories], m[kResponses];
        const int32_t count = plan.categories ? perComponent : 1;
        const LikRunComponent* designs = plan.categories ? plan.block + k * perComponent : plan.c + k;
        for (int32_t i = 0; i < count; ++i) {
            eta[i] = rowDot(row, designs[i], designs[i].meanParams);
            if (!std::isfinite(eta[i])) return false;
        }
        componentMeans(p, k, eta, m);
        addComponent(p, k, r, m, &mix);
    }
    double residual[kResponses];
    if (!finishMixture(p, r, w, &mix, residual) || mix.cov[0] == 0.0) return false;
    double term;
    if (p.responses == 1) {
        // A single response takes its square over its variance, without a SWEEP.
        term = residual[0] * residual[0] / mix.cov[0];
    } else {
        double scratch[numSweptFormScratch(kResponses)];
        term = numSweptQuadraticForm(residual, mix.cov, p.residuals, p.singularity, scratch);
    }
    if (plan.frequencyAt >= 0) term *= nu;
    if (!std::isfinite(term)) return false;
    *sum += term;
    return true;
}

#if defined(VARNIX_FULL_VARIANT)
// r' V^-1 r of four rows over their d residuals, as numSweptQuadraticForm forms it when
// every pivot is swept: false when a lane's pivot would be refused, or the tolerance is
// negative or not a number (a row at a time sees those).
bool laneForm(const LikPearsonPlan& p, const Lanes* cov, const Lanes* residual, Lanes* form)
{
    const Tag d;
    const int32_t D = p.residuals, n = D + 1;
    if (!(p.singularity >= 0.0)) return false;
    Lanes a[numPackedSize(kResponses + 1)], work[kResponses + 1], tol[kResponses];
    std::copy_n(cov, numPackedSize(D), a);
    Lanes* last = a + numPackedRowStart(D);
    std::copy_n(residual, D, last);
    last[D] = hn::Zero(d);
    const Lanes tolerance = hn::Set(d, p.singularity);
    for (int32_t k = 0; k < D; ++k) {
        const Lanes diagonal = hn::Abs(a[numPackedIndex(k, k)]);
        tol[k] = hn::IfThenElse(hn::Eq(diagonal, hn::Zero(d)), tolerance, hn::Mul(tolerance, diagonal));
    }
    for (int32_t k = 0; k < D; ++k) {
        Lanes* rowK = a + numPackedRowStart(k);
        const Lanes pivot = rowK[k];
        if (!allFinite(pivot) || !hn::AllTrue(d, hn::Gt(pivot, tol[k]))) return false;
        const Lanes c = hn::Div(hn::Set(d, 1.0), pivot);
        rowK[k] = c;
        // Every earlier pivot is swept and this one was not: row k's elements change sign.
        for (int32_t i = 0; i < k; ++i) {
            work[i] = rowK[i];
            rowK[i] = hn::Neg(hn::Mul(rowK[i], c));
        }
        work[k] = hn::Zero(d);
        for (int32_t i = k + 1; i < n; ++i) {
            Lanes& element = a[numPackedIndex(i, k)];
            work[i] = element;
            element = hn::Mul(element, c);
        }
        for (int32_t i = 0; i < k; ++i) {
            Lanes* row = a + numPackedRowStart(i);
            const Lanes multiple = rowK[i];
            for (int32_t j = 0; j <= i; ++j) row[j] = hn::Sub(row[j], hn::Mul(work[j], multiple));
        }
        for (int32_t i = k + 1; i < n; ++i) {
            Lanes* row = a + numPackedRowStart(i);
            const Lanes multiple = row[k];
            for (int32_t j = 0; j <= i; ++j) row[j] = hn::Sub(row[j], hn::Mul(work[j], multiple));
        }
    }
    Lanes q = hn::Zero(d);
    for (int32_t j = 0; j < D; ++j) q = hn::Add(q, hn::Mul(residual[j], last[j]));
    *form = q;
    return true;
}

// Four rows' terms added to the lanes of sum: false, with nothing added, when a row is
// not ordinary or a value is not finite.
bool categoryGroup(const LikPearsonPlan& p, const uint8_t* rows, int64_t width, Lanes* sum)
{
    const Tag d;
    const LikRunPlan& plan = p.run;
    const Lanes zero = hn::Zero(d);
    Lanes first, nu, w;
    if (!gatherRowValues(plan, rows, width, &first, &nu, &w)) return false;
    Responses<Lanes> r;
    Lanes total = zero;
    for (int32_t j = 0; j < p.responses; ++j) {
        r.y[j] = gather(rows, width, plan.yAt + 8 * int64_t{j});
        if (!allFinite(r.y[j])) return false;
        total = hn::Add(total, r.y[j]);
    }
    r.total = total;
    if (!gatherTrials(plan, rows, width, &r.t)) return false;
    const Lanes scale = plan.trialsAt >= 0 ? r.t : r.total;
    if (!allFinite(scale) || !hn::AllTrue(d, hn::Gt(scale, zero))) return false;

    Lanes x[LIK_RUN_SUMS];
    gatherDesigns(plan, rows, width, x);
    Mixture<Lanes> mix;
    std::fill_n(mix.M, kResponses, zero);
    std::fill_n(mix.cov, kPacked, zero);
    const int32_t perComponent = plan.categories - 1;
    for (int32_t k = 0; k < plan.K; ++k) {
        Lanes eta[kCategories], m[kResponses];
        const int32_t count = plan.categories ? perComponent : 1;
        const LikRunComponent* designs = plan.categories ? plan.block + k * perComponent : plan.c + k;
        for (int32_t i = 0; i < count; ++i) {
            eta[i] = laneDot(designs[i], x + designs[i].sumAt, rows, width);
            if (!allFinite(eta[i])) return false;
        }
        componentMeans(p, k, eta, m);
        addComponent(p, k, r, m, &mix);
    }
    Lanes residual[kResponses], term;
    if (!finishMixture(p, r, w, &mix, residual) || !hn::AllTrue(d, hn::Ne(mix.cov[0], zero))) return false;
    if (p.responses == 1) term = hn::Div(hn::Mul(residual[0], residual[0]), mix.cov[0]);
    else if (!laneForm(p, mix.cov, residual, &term)) return false;
    if (plan.frequencyAt >= 0) term = hn::Mul(term, nu);
    if (!allFinite(term)) return false;
    *sum = hn::Add(*sum, term);
    return true;
}
#endif

}  // namespace

int64_t likCategoryPearsonRunRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count, int64_t width,
                                  double* sum)
{
    return takeTermRows(plan, rows, count, width, sum, categoryRow, RUN_GROUP_KERNEL(categoryGroup));
}

VARNIX_VARIANT_END
