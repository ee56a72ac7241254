// The Pearson pass over blocks of stored rows (likelihood/block_kernel.h): the plan's
// Pearson part and the walk of a run block by block, on a plan likelihood/block_plan.cpp
// made.
//
// A code of one response: per block the columns and each component's mean come from
// likBlockMeans (the binomial cluster's shared mean from its category block,
// likCategoryMeans); then, column by column, the predicted moments as scrPredictMoments
// forms them row by row, with the density slots' variance form (its array case,
// likVarianceArray) for each component's variance, or, where that slot is the
// likelihood's own, over every row and then one check of both columns (where the
// expected response is formed, both columns at once: likMomentsColumn, in the array
// forms of likelihood/variance.h):
//   E_k = mu_k, or likExpectedResponse(mu_k) for a code whose expected response is not
//         its mean (truncated, lognormal, Weibull, folded normal, binomial cluster)
//   S_k = the variance form at E_k and mu_k (its scale, its trials where it reads them)
//   E_k := E_k n, S_k := S_k n^2 for a model that reads trials
//   M = sum_k pi_k E_k, V = sum_k pi_k (E_k^2 + S_k) - M^2 (one component: E_1 and S_1)
//   V := V (1 / w)
//   term = (y - M)^2 / V, times nu when the rows carry a frequency.
// Each step takes only the rows before the first that an earlier step found irregular.
//
// A category code (multinomial, Dirichlet-multinomial, multinomial cluster) of n
// responses y (the m counts, or the first m - 1 and the trials t), their total T: per
// component k, its predictors' design products and its mean vector m_k (likCategoryMeans)
// column by column; then row by row the covariance of the proportions as likVariance
// forms it, S_ij = m_i ([i = j] - m_j), times 1 / t with trials, times the
// Dirichlet-multinomial's (phi_k + N) / (phi_k + 1) (N = t, or T without trials); on the
// response scale m := t m, S := t^2 S with trials, else m := T m, S := T S; the mixture's
// M = sum pi_k m_k, V = sum pi_k (S_k + m_k m_k') - M M' (one component: m, S), V := V / w;
// and the term r' V^-1 r over the first m - 1 residuals r = y - M by the SWEEP of
// numSweptQuadraticForm, as engPearsonTerm takes it, times nu.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/block_sums.h"
#include "likelihood/variance.h"
#include "numeric/sweep.h"

namespace {

// The scale a component's moments read (its parameter), or none; the expected response
// reads a missing one where the component has none, as the predicted moments give it.
const double* scaleOf(const LikBlockComponent& c) { return c.scaled ? &c.phi : nullptr; }

constexpr double kNoScale = MISSING_DOT;

// A block's moments: per component its expected responses and variances (on the
// response scale), the mixture's M and V, and the rows' terms.
struct MomentColumns {
    alignas(64) double E[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double S[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double M[LIK_BLOCK_ROWS];
    alignas(64) double V[LIK_BLOCK_ROWS];
    alignas(64) double term[LIK_BLOCK_ROWS];
};

// Whether v is an infinity or NaN (missing values among them): v times 0 is not 0.
inline bool notFinite(double v) { return !(v * 0.0 == 0.0); }

// The number of the first `count` values of x before the first that is not finite: the
// sum of the values times 0 (NaN when one is not finite), a search only then.
int32_t finitePrefix(const double* x, int32_t count)
{
    if (!std::isnan(likBlockLaneSum(count, [x](int32_t i) { return x[i] * 0.0; }))) return count;
    return static_cast<int32_t>(std::find_if(x, x + count, notFinite) - x);
}

// The same of two columns at once: the rows before the first where either is not finite.
int32_t finitePrefix(const double* x, const double* y, int32_t count)
{
    if (!std::isnan(likBlockLaneSum(count, [x, y](int32_t i) { return x[i] * 0.0 + y[i] * 0.0; }))) return count;
    return std::min(finitePrefix(x, count), finitePrefix(y, count));
}

// Component k's expected responses and variances over the first `count` rows into the
// moments' columns (*E: the component's E column, which is its means' column when the
// expected response is the mean and no trials scale it): the number of rows before the
// first whose E or S is not finite.
int32_t componentMoments(const LikBlockPlan& plan, int32_t k, const LikBlockMeanColumns& b, int32_t count,
                         MomentColumns* m, const double** E)
{
    const LikBlockComponent& c = plan.c[k];
    const LikBlockMoments& form = plan.moments[k];
    const double* scale = scaleOf(c);
    const double* mu = b.mu[k];
    double* e = m->E[k];
    double* S = m->S[k];
    const double* trials = form.trials ? b.n : nullptr;
    const double* expected = form.expected ? e : mu;
    if (form.variance == likVariance) {
        // The likelihood's own forms take every row, a row they cannot form missing: both
        // columns at once where the expected response is formed (in one loop, or from one
        // evaluation of a truncated normal's window), then one check of the two.
        if (form.expected)
            likMomentsColumn(c.model, mu, scale, k, plan.prior[0], trials, e, S, count, plan.epsilon);
        else
            form.array(form.variance, c.model, scale, mu, mu, trials, S, count, plan.epsilon);
        count = finitePrefix(expected, S, count);
    } else {
        if (form.expected) {
            const double s = scale ? *scale : kNoScale, pi0 = plan.prior[0];
            likExpectedResponses(c.model, mu, s, k, pi0, plan.epsilon, e, count);
        }
        count = finitePrefix(expected, count);
        form.array(form.variance, c.model, scale, expected, mu, trials, S, count, plan.epsilon);
        count = finitePrefix(S, count);
    }
    *E = expected;
    if (!form.trials) return count;
    // On the response scale of the trials.
    const double* __restrict n = b.n;
    for (int32_t i = 0; i < count; ++i) {
        e[i] = expected[i] * n[i];
        S[i] = S[i] * (n[i] * n[i]);
    }
    *E = e;
    return count;
}

// The terms of the first `count` rows of a block into m->term: the number of rows
// before the first that is not ordinary (its moments or term missing or not finite,
// its variance 0, a negative levelized response).
int32_t blockTerms(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t count, MomentColumns* m)
{
    const int32_t K = plan.K;
    const double* __restrict y = b.y;
    if (plan.levelized) count = static_cast<int32_t>(std::find_if(y, y + count, [](double v) { return v < 0.0; }) - y);
    const double* E[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < K && count > 0; ++k) count = componentMoments(plan, k, b, count, m, &E[k]);
    if (count < 1) return 0;
    // The mixture's M and V, V divided by the weight; one component stands alone.
    double* __restrict M = m->M;
    double* __restrict V = m->V;
    if (K == 1) {
        std::copy_n(E[0], count, M);
        std::copy_n(m->S[0], count, V);
    } else {
        std::fill_n(M, count, 0.0);
        std::fill_n(V, count, 0.0);
        for (int32_t k = 0; k < K; ++k) {
            const double pi = plan.prior[k];
            const double* __restrict e = E[k];
            const double* __restrict S = m->S[k];
            if (pi != 0.0)
                for (int32_t i = 0; i < count; ++i) M[i] += pi * e[i];
            for (int32_t i = 0; i < count; ++i) V[i] += pi * (e[i] * e[i] + S[i]);
        }
        for (int32_t i = 0; i < count; ++i) V[i] -= M[i] * M[i];
    }
    if (plan.weightAt >= 0) {
        const double* __restrict w = b.w;
        for (int32_t i = 0; i < count; ++i) V[i] = V[i] * (1.0 / w[i]);
    }
    // Rows whose M or V is not finite or whose V is 0 end the block: a NaN in the probe's
    // sum, a search only then.
    constexpr double kIrregular = std::numeric_limits<double>::quiet_NaN();
    const double probe = likBlockLaneSum(count, [M, V](int32_t i) {
        return M[i] * 0.0 + V[i] * 0.0 + (V[i] == 0.0 ? kIrregular : 0.0);
    });
    for (int32_t i = 0; std::isnan(probe) && i < count; ++i)
        if (notFinite(M[i]) || notFinite(V[i]) || V[i] == 0.0) {
            count = i;
            break;
        }
    // (y - M)^2 / V, times the frequency.
    double* __restrict term = m->term;
    for (int32_t i = 0; i < count; ++i) {
        const double r = y[i] - M[i];
        term[i] = r * r / V[i];
    }
    if (plan.frequencyAt >= 0) {
        const double* __restrict nu = b.nu;
        for (int32_t i = 0; i < count; ++i) term[i] *= nu[i];
    }
    return finitePrefix(term, count);
}

// The responses a category code's walk takes at most.
constexpr int32_t kResponses = 16;

// Rows of a block a category code's terms take at a time, and the doubles of the packed
// (d + 1) x (d + 1) matrix [V r; r' 0] of at most kResponses residuals.
constexpr int32_t kChunk = 32;
constexpr int64_t kAugmented = numPackedSize(kResponses + 1);

// The work of a chunk of rows (categoryChunk): the mixture's means M and the components'
// m, [V r; r' 0] as it is eliminated, each pivot's tolerance and inverse, x = V^-1 r.
struct ChunkColumns {
    alignas(64) double M[kResponses][kChunk];
    alignas(64) double m[kResponses][kChunk];
    alignas(64) double A[kAugmented][kChunk];
    alignas(64) double scale[kChunk];
    alignas(64) double square[kChunk];
    alignas(64) double perTrial[kChunk];
    alignas(64) double limit[kResponses][kChunk];
    alignas(64) double inverse[kResponses][kChunk];
    alignas(64) double x[kResponses][kChunk];
    alignas(64) uint8_t irregular[kChunk];
};

// A category code's block: its responses, their total, the predictors of the component in
// hand and every component's mean vector (component k's from column k * stride on), and
// the work of its chunks.
struct CategoryColumns {
    alignas(64) double y[kResponses][LIK_BLOCK_ROWS];
    alignas(64) double total[LIK_BLOCK_ROWS];
    alignas(64) double eta[LIK_BLOCK_CATEGORIES][LIK_BLOCK_ROWS];
    alignas(64) double m[LIK_BLOCK_PREDICTORS][LIK_BLOCK_ROWS];
    alignas(64) double term[LIK_BLOCK_ROWS];
    ChunkColumns chunk;
};

// Component k's predictors over the first `count` rows (one per category block, the
// design product of its gathered columns and its coefficients) into eta: the number of
// rows before the first whose predictor is NaN.
int32_t categoryPredictors(const LikBlockPlan& plan, int32_t k, const LikBlockMeanColumns& b, int32_t count,
                           double (*eta)[LIK_BLOCK_ROWS])
{
    for (int32_t j = 0; j < plan.predictors; ++j) {
        const LikBlockPredictor& p = plan.predictor[k * plan.predictors + j];
        const double* beta = plan.parameters + p.parameterAt;
        double* __restrict e = eta[j];
        std::fill_n(e, count, 0.0);
        for (int32_t c = 0; c < p.columns; ++c) {
            const double* __restrict x = b.x[p.designAt + c];
            const double coefficient = beta[c];
            for (int32_t i = 0; i < count; ++i) e[i] += x[i] * coefficient;
        }
        count = likArrayFirstNaN(e, count);
    }
    return count;
}

// The binomial cluster's shared mean of each component over the first `count` rows into
// b->mu (the single-response moments read it as any code's mean): the number of rows
// before the first whose predictor is NaN or mean missing.
int32_t clusterMeans(const LikBlockPlan& plan, LikBlockMeanColumns* b, int32_t count)
{
    for (int32_t k = 0; k < plan.K && count > 0; ++k) {
        // Components on the one predictor share its mean.
        const LikBlockPredictor &p = plan.predictor[k], &before = plan.predictor[k > 0 ? k - 1 : 0];
        if (k > 0 && p.parameterAt == before.parameterAt && p.designAt == before.designAt &&
            p.columns == before.columns && plan.c[k].model == plan.c[k - 1].model) {
            std::copy_n(b->mu[k - 1], count, b->mu[k]);
            continue;
        }
        count = categoryPredictors(plan, k, *b, count, &b->eta);
        const double* eta[1] = {b->eta};
        likCategoryMeans(plan, k, eta, count, &b->mu[k]);
        count = static_cast<int32_t>(std::find_if(b->mu[k], b->mu[k] + count, engIsMissing) - b->mu[k]);
    }
    return count;
}

// A category code's responses of the first `count` rows into c->y (the first from the
// gathered column), their total into c->total: the number of rows before the first
// whose response is not finite or whose scale (the trials, or the total without them)
// is not positive.
int32_t categoryResponses(const LikBlockPlan& plan, const uint8_t* rows, const LikBlockMeanColumns& b, int32_t count,
                          CategoryColumns* c)
{
    const int32_t n = plan.responseSlots;
    std::copy_n(b.y, count, c->y[0]);
    std::copy_n(b.y, count, c->total);
    for (int32_t j = 1; j < n; ++j) {
        double* __restrict y = c->y[j];
        for (int32_t i = 0; i < count; ++i) y[i] = likRowValue(rows + i * plan.width, plan.yAt + 8 * int64_t{j});
        for (int32_t i = 0; i < count; ++i) c->total[i] += y[i];
    }
    // A response that is not finite leaves the total not finite.
    const double* scale = plan.trialsAt >= 0 ? b.n : c->total;
    for (int32_t i = 0; i < count; ++i)
        if (notFinite(c->total[i]) || notFinite(scale[i]) || !(scale[i] > 0.0)) return i;
    return count;
}


// The terms of `count` rows (at most kChunk, from row `first` of the block) of a category
// code into c->term, column by column over the rows: the mixture's M and leading d x d
// block of V (d = m - 1, the residuals the form reads) as scrPredictMoments forms them,
// in its order of operations; then r' V^-1 r with x = V^-1 r: [V r; r' 0] eliminated
// pivot by pivot in order (as the SWEEP of numSweptQuadraticForm sweeps them), x back
// from its rows. A row is irregular, and ends the run for the general way to take, where
// a mean or an element of V is not finite, V_00 is 0, a pivot is not above the tolerance
// times |V_kk| (which the SWEEP refuses), an element of x (the SWEEP's last row) or the
// term is not finite. The number of rows before the first irregular one.
int32_t categoryChunk(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t first, int32_t count,
                      CategoryColumns* c)
{
    const int32_t K = plan.K, d = plan.categories - 1;
    const bool trials = plan.trialsAt >= 0, dirichlet = plan.c[0].scaled;
    const double tolerance = plan.singularityTolerance;
    ChunkColumns& work = c->chunk;
    auto& M = work.M;
    auto& m = work.m;
    auto& A = work.A;  // V, then [V r; r' 0] as it is eliminated
    double* scale = work.scale;
    double* square = work.square;
    double* perTrial = work.perTrial;
    uint8_t* irregular = work.irregular;
    std::fill_n(irregular, kChunk, uint8_t{0});
    const double* __restrict t = b.n + first;
    const double* __restrict total = c->total + first;
    for (int32_t i = 0; i < count; ++i) {
        scale[i] = trials ? t[i] : total[i];
        square[i] = trials ? t[i] * t[i] : total[i];
        perTrial[i] = 1.0 / t[i];
    }
    for (int32_t k = 0; k < K; ++k) {
        const double pi = plan.prior[k], phi = plan.c[k].phi;
        for (int32_t j = 0; j < d; ++j) std::copy_n(c->m[k * plan.categories + j] + first, count, m[j]);
        for (int32_t r = 0; r < d; ++r)
            for (int32_t q = 0; q <= r; ++q) {
                // The proportions' covariance, per trial, overdispersed, on the response
                // scale; with the means' product, into the mixture's.
                const double* __restrict mr = m[r];
                const double* __restrict mq = m[q];
                double* __restrict v = A[numPackedIndex(r, q)];
                for (int32_t i = 0; i < count; ++i) {
                    double e = r == q ? mr[i] * (1.0 - mr[i]) : -mr[i] * mq[i];
                    if (trials) e *= perTrial[i];
                    if (dirichlet) e *= (phi + scale[i]) / (phi + 1.0);
                    e *= square[i];
                    if (K == 1) {
                        v[i] = e;
                        continue;
                    }
                    e += (mq[i] * scale[i]) * (mr[i] * scale[i]);
                    v[i] = k == 0 ? pi * e : v[i] + pi * e;
                }
            }
        for (int32_t j = 0; j < d; ++j) {
            double* __restrict mean = M[j];
            for (int32_t i = 0; i < count; ++i) {
                const double e = m[j][i] * scale[i];
                mean[i] = K == 1 ? e : (k == 0 ? pi * e : mean[i] + pi * e);
            }
        }
    }
    const double* __restrict w = b.w + first;
    for (int32_t r = 0; r < d; ++r)
        for (int32_t q = 0; q <= r; ++q) {
            double* __restrict v = A[numPackedIndex(r, q)];
            if (K > 1)
                for (int32_t i = 0; i < count; ++i) v[i] -= M[r][i] * M[q][i];
            if (plan.weightAt >= 0)
                for (int32_t i = 0; i < count; ++i) v[i] *= 1.0 / w[i];
            for (int32_t i = 0; i < count; ++i) irregular[i] |= notFinite(v[i]);
        }
    for (int32_t i = 0; i < count; ++i) irregular[i] |= A[0][i] == 0.0;
    // The residuals as the last row, 0 at its end.
    for (int32_t j = 0; j < d; ++j) {
        double* __restrict r = A[numPackedIndex(d, j)];
        for (int32_t i = 0; i < count; ++i) {
            irregular[i] |= notFinite(M[j][i]);
            r[i] = c->y[j][first + i] - M[j][i];
        }
    }
    std::fill_n(A[numPackedIndex(d, d)], count, 0.0);
    // Pivot k's tolerance from |V_kk| before the pivots above it; its elimination.
    auto& limit = work.limit;
    for (int32_t k = 0; k < d; ++k)
        for (int32_t i = 0; i < count; ++i) {
            const double diagonal = std::fabs(A[numPackedIndex(k, k)][i]);
            limit[k][i] = diagonal == 0.0 ? tolerance : tolerance * diagonal;
        }
    // A pivot refused leaves its row irregular, divided by 1 in its place: no fault flag
    // is raised for a row the general way takes.
    auto& inverse = work.inverse;
    for (int32_t k = 0; k < d; ++k) {
        const double* __restrict pivot = A[numPackedIndex(k, k)];
        double* __restrict inverseK = inverse[k];
        for (int32_t i = 0; i < count; ++i) {
            const bool refused = !(pivot[i] > limit[k][i]) || notFinite(pivot[i]);
            irregular[i] |= refused;
            inverseK[i] = 1.0 / (refused ? 1.0 : pivot[i]);
        }
        for (int32_t r = k + 1; r <= d; ++r) {
            const double* __restrict ar = A[numPackedIndex(r, k)];
            for (int32_t q = k + 1; q <= r; ++q) {
                const double* __restrict aq = A[numPackedIndex(q, k)];
                double* __restrict e = A[numPackedIndex(r, q)];
                for (int32_t i = 0; i < count; ++i) e[i] -= ar[i] * inverseK[i] * aq[i];
            }
        }
    }
    // x = V^-1 r back from the eliminated rows (the SWEEP's last row, whose elements the
    // general way forms and may find not finite), the term r' x.
    auto& x = work.x;
    for (int32_t k = d - 1; k >= 0; --k) {
        const double* __restrict inverseK = inverse[k];
        const double* __restrict eliminated = A[numPackedIndex(d, k)];
        double* __restrict xk = x[k];
        for (int32_t i = 0; i < count; ++i) xk[i] = eliminated[i];
        for (int32_t r = k + 1; r < d; ++r) {
            const double* __restrict factor = A[numPackedIndex(r, k)];
            const double* __restrict xr = x[r];
            for (int32_t i = 0; i < count; ++i) xk[i] -= factor[i] * xr[i];
        }
        for (int32_t i = 0; i < count; ++i) {
            xk[i] *= inverseK[i];
            irregular[i] |= notFinite(xk[i]);
        }
    }
    double* __restrict term = c->term + first;
    std::fill_n(term, count, 0.0);
    for (int32_t j = 0; j < d; ++j)
        for (int32_t i = 0; i < count; ++i) term[i] += (c->y[j][first + i] - M[j][i]) * x[j][i];
    for (int32_t i = 0; i < count; ++i) {
        term[i] *= b.nu[first + i];
        irregular[i] |= notFinite(term[i]);
    }
    const void* at = std::memchr(irregular, 1, static_cast<size_t>(count));
    return at ? static_cast<int32_t>(static_cast<const uint8_t*>(at) - irregular) : count;
}

// The terms of the first `count` rows of a category code into c->term, a chunk of rows at
// a time: the number of rows before the first that is not ordinary.
int32_t categoryTerms(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t count, CategoryColumns* c)
{
    for (int32_t first = 0; first < count; first += kChunk) {
        const int32_t rows = std::min(kChunk, count - first);
        const int32_t ordinary = categoryChunk(plan, b, first, rows, c);
        if (ordinary < rows) return first + ordinary;
    }
    return count;
}

// The ordinary rows of a category code's block from its first on, their terms in c->term:
// the number taken.
int32_t categoryBlock(const LikBlockPlan& plan, const uint8_t* rows, LikBlockMeanColumns* b, int32_t count,
                      CategoryColumns* c)
{
    count = categoryResponses(plan, rows, *b, count, c);
    for (int32_t k = 0; k < plan.K && count > 0; ++k) {
        count = categoryPredictors(plan, k, *b, count, c->eta);
        const double* eta[LIK_BLOCK_CATEGORIES];
        for (int32_t j = 0; j < plan.predictors; ++j) eta[j] = c->eta[j];
        likCategoryMeans(plan, k, eta, count, c->m + k * plan.categories);
    }
    return count > 0 ? categoryTerms(plan, *b, count, c) : 0;
}

// How a code's expected response follows from its mean mu, as the predicted moments form
// it: mu itself, over the column by likExpectedResponses, or (for the codes the walk
// leaves to the general path) not at all.
enum class Expected { MEAN, FORMED, NONE };

Expected expectedOf(const ModelSpec& spec)
{
    switch (spec.dist) {
    case DIST_NORMAL:
    case DIST_POISSON:
    case DIST_BINOMIAL:
    case DIST_BINARY:
    case DIST_GEOMETRIC:
    case DIST_EXPONENTIAL:
    case DIST_GAMMA:
    case DIST_INVERSE_GAUSSIAN:
    case DIST_NEGATIVE_BINOMIAL:
    case DIST_BETA:
    case DIST_GENERALIZED_POISSON:
    case DIST_BETA_BINOMIAL: return Expected::MEAN;
    case DIST_T: return spec.tDf > 1.0 ? Expected::MEAN : Expected::NONE;
    case DIST_TRUNCATED_NORMAL:
    case DIST_TRUNCATED_POISSON:
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
    case DIST_TRUNCATED_EXPONENTIAL:
    case DIST_TRUNCATED_LOGNORMAL:
    case DIST_LOGNORMAL:
    case DIST_WEIBULL:
    case DIST_FOLDED_NORMAL:
    case DIST_BINOMIAL_CLUSTER: return Expected::FORMED;
    default: return Expected::NONE;
    }
}

// Whether a category code's rows are counts the walk reads as the predicted moments read
// them: the pass's numeric responses (as many as the model's design names and the plan
// reads, at most kResponses), trials exactly when the model reads them, the total where it
// is the scale, and each component's mean vector within the walk's columns.
bool categoryCounts(const WorkerContext* worker, const LikBlockPlan& plan)
{
    const EngineState* state = worker->state;
    const ModelRecord* model = plan.c[0].model;
    const int32_t n = plan.responseSlots;
    const bool trials = plan.trialsAt >= 0;
    if ((model->usesTrials != 0) != trials || (state->trialsVariable != nullptr) != trials) return false;
    if (n != state->responseCount || n > kResponses || !state->responses || (!trials && !worker->responseTotal))
        return false;
    if (!model->spec.design || model->spec.design->responseCount != n) return false;
    if (int64_t{plan.K} * plan.categories > LIK_BLOCK_PREDICTORS) return false;
    // The category blocks' probabilities, every one of them available.
    if (!plan.clusterMixing && engResponseCategories(state, model) < plan.categories - 1) return false;
    for (int32_t j = 0; j < n; ++j)
        if (!state->responses[j] || state->responses[j]->valueType != VALUE_NUMERIC) return false;
    return true;
}

// The walk's columns, in the worker's workspace (the region of the row kernel's block
// columns, which a Pearson pass does not use): the block's values and means, then the
// single-response moments' columns or a category code's.
struct PearsonColumns {
    LikBlockMeanColumns means;
    union Moments {
        MomentColumns single;
        CategoryColumns category;
    } moments;
};

}  // namespace

bool likPlanBlockPearson(const WorkerContext* worker, LikBlockPlan* plan)
{
    const EngineState* state = worker->state;
    if (worker->destandardize || !worker->momentScratch || worker->componentMoments) return false;
    if (!state->constantMixing || plan->K != state->componentCount) return false;
    const ThreadWorkspace* ws = worker->workspace;
    if (!ws || !ws->blockColumns || ws->blockColumnBytes < likPearsonColumnBytes()) return false;
    static_assert(alignof(PearsonColumns) <= CACHE_LINE_BYTES);
    plan->columns = new (ws->blockColumns) PearsonColumns;
    // The walk takes the pass's mixing in every row and a predictor from stored design
    // values: no mixing covariates, known components, point masses or effect levels.
    if (plan->rowMixing || plan->componentAt >= 0 || (state->componentVariable && plan->K >= 2) || plan->masses > 0 ||
        state->constantModelCount != 0 || plan->levelModel || state->effectLevelRows)
        return false;
    const VariableInfo* y = state->responseVariable;
    plan->levelized = y && y->levelized;
    const ToleranceOptions* tol = state->options.tolerances;
    plan->singularityTolerance = tol ? tol->singularityTolerance : TOL_DEFAULT;
    // A category code: its mean vectors (likCategoryMeans) and covariances row by row.
    if (plan->categoryCase && !plan->priorDerivative) return !plan->levelized && categoryCounts(worker, *plan);
    for (int32_t k = 0; k < plan->K; ++k) {
        const ModelRecord* m = plan->c[k].model;
        const Expected expected = expectedOf(m->spec);
        LikBlockMoments& form = plan->moments[k];
        form.variance = engDensitySlots(m->spec.dist)->variance;
        form.expected = expected == Expected::FORMED;
        form.trials = m->usesTrials != 0;
        if (expected == Expected::NONE || !form.variance) return false;
        form.array = likVarianceArray(m->spec.dist, form.variance);
        // A model that reads trials the rows do not carry has no moments: the general way.
        if (form.trials && plan->trialsAt < 0) return false;
    }
    return true;
}

int64_t likPearsonColumnBytes()
{
    return static_cast<int64_t>(sizeof(PearsonColumns));
}

int64_t likBlockPearsonRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    // A plan without the workspace's columns takes no rows: they go the general way.
    if (!plan.columns) return 0;
    PearsonColumns& walk = *static_cast<PearsonColumns*>(plan.columns);
    LikBlockMeanColumns& columns = walk.means;
    likBlockUnstoredColumns(plan, &columns);
    PearsonColumns::Moments& moments = walk.moments;
    double sum = 0.0;
    int64_t taken = 0;
    while (taken < count) {
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - taken, LIK_BLOCK_ROWS));
        const uint8_t* block = rows + taken * plan.width;
        int32_t ordinary = likBlockMeans(plan, block, rowsInBlock, &columns);
        const double* term = moments.single.term;
        if (plan.categoryCase && !plan.priorDerivative) {
            ordinary = categoryBlock(plan, block, &columns, ordinary, &moments.category);
            term = moments.category.term;
        } else {
            if (plan.categoryCase) ordinary = clusterMeans(plan, &columns, ordinary);
            ordinary = blockTerms(plan, columns, ordinary, &moments.single);
        }
        sum += likBlockLaneSum(ordinary, [term](int32_t i) { return term[i]; });
        taken += ordinary;
        if (ordinary < rowsInBlock) break;
    }
    if (taken > 0) worker->workspace->pearsonPart += sum;
    return taken;
}
